# Every fuzz target (fuzz/<name>.cpp) is also built with the normal compiler
# around a small replay main (fuzz/replay/) and run as a plain test over its
# seeds (fuzz/seeds/<name>) and its saved corpus (fuzz/corpus/<name>, when
# there is one), so a harness that rots fails CI, not the next fuzzing
# session. The modules a target uses are named on its first line
# ("// fuzz-deps: printer"; a tool's library such as escpos_printer_sim
# counts as one), as scripts/fuzz reads them; what they link follows from
# the qr_module lines of CMakeLists.txt (and the tool's DEPS file).
file(GLOB qr_fuzz_targets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
foreach(src ${qr_fuzz_targets})
  get_filename_component(name ${src} NAME_WE)
  file(STRINGS ${src} first LIMIT_COUNT 1)
  if(NOT first MATCHES "^// fuzz-deps:")
    message(FATAL_ERROR "${src}: the first line must be \"// fuzz-deps: <modules>\"")
  endif()
  string(REGEX REPLACE "^// fuzz-deps:" "" deps "${first}")
  string(REGEX MATCHALL "[a-z_]+" mods "${deps}")
  set(libs "")
  foreach(m ${mods})
    list(APPEND libs qr_${m})
  endforeach()
  add_executable(fuzz_replay_${name} ${src} ${CMAKE_SOURCE_DIR}/fuzz/replay/replay_main.cpp)
  target_include_directories(fuzz_replay_${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  # The same libraries scripts/fuzz links every target with.
  target_link_libraries(fuzz_replay_${name} PRIVATE ${libs} fmt::fmt PkgConfig::RE2 CURL::libcurl OpenSSL::SSL
                                                    OpenSSL::Crypto PkgConfig::HTTPLIB Threads::Threads)
  set_target_properties(fuzz_replay_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-replay)
  set(inputs ${CMAKE_SOURCE_DIR}/fuzz/seeds/${name})
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    list(APPEND inputs ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  add_test(NAME fuzz_replay_${name} COMMAND fuzz_replay_${name} ${inputs})
  set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 120)
endforeach()
