# A second copy of the real program that reports another (newer) version, so
# the updater's tests can download, try and swap in a program that really
# answers "version". Test-only: it lands in test-bin/, not bin/.
string(REGEX MATCH "^v?([0-9]+)" _qr_major "${QR_VERSION}")
if(_qr_major)
  math(EXPR _qr_next "${CMAKE_MATCH_1} + 1")
else()
  set(_qr_next 2)
endif()
set(QR_TRIAL_VERSION "${_qr_next}.0.0")
set(_qr_trial_gen ${CMAKE_BINARY_DIR}/generated-trial)
set(QR_VERSION_SAVED "${QR_VERSION}")
set(QR_VERSION "${QR_TRIAL_VERSION}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in ${_qr_trial_gen}/build_settings.h @ONLY)
set(QR_VERSION "${QR_VERSION_SAVED}")
file(GLOB _qr_app_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/*.cpp ${CMAKE_SOURCE_DIR}/src/app/linux/*.cpp)
add_executable(QuorvelRudovovov-trial EXCLUDE_FROM_ALL ${_qr_app_srcs})
target_include_directories(QuorvelRudovovov-trial BEFORE PRIVATE ${_qr_trial_gen})
get_target_property(_qr_app_deps qr_app INTERFACE_LINK_LIBRARIES)
target_link_libraries(QuorvelRudovovov-trial PRIVATE ${_qr_app_deps})
set_target_properties(QuorvelRudovovov-trial PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin
                                                        OUTPUT_NAME QuorvelRudovovov)
# Stripped, as a published build is: a sanitizer build of the program is over
# the manifest's 64 MiB limit with its symbols.
target_link_options(QuorvelRudovovov-trial PRIVATE -s)
# The installed program, stripped the same way, for the download that reports
# the running version.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/test-bin/QuorvelRudovovov-same
                   COMMAND ${CMAKE_STRIP} -o ${CMAKE_BINARY_DIR}/test-bin/QuorvelRudovovov-same $<TARGET_FILE:QuorvelRudovovov>
                   DEPENDS QuorvelRudovovov VERBATIM)
add_custom_target(qr_same_program DEPENDS ${CMAKE_BINARY_DIR}/test-bin/QuorvelRudovovov-same)

if(TARGET test_update)
  add_dependencies(test_update QuorvelRudovovov QuorvelRudovovov-trial qr_same_program update-sign)
  target_compile_definitions(test_update PRIVATE QR_TRIAL_BIN="${CMAKE_BINARY_DIR}/test-bin/QuorvelRudovovov"
                                                 QR_SAME_BIN="${CMAKE_BINARY_DIR}/test-bin/QuorvelRudovovov-same"
                                                 QR_TRIAL_VERSION="${QR_TRIAL_VERSION}")
endif()
