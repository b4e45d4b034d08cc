# The Windows build (mingw-w64, see cmake/mingw-w64.cmake): the libraries
# that scripts/windows-deps cross-built, and what this build makes. Test
# suites, tools and build parts left out here are Linux-only (the README
# says why).

find_package(fmt REQUIRED CONFIG)
find_package(CURL REQUIRED CONFIG)
find_package(GTest REQUIRED CONFIG)
find_package(re2 REQUIRED CONFIG)
find_path(QR_WINDOWS_HEADERS nlohmann/json.hpp REQUIRED)
find_path(QR_HTTPLIB_HEADER httplib.h REQUIRED)
find_library(QR_SODIUM NAMES libsodium.a REQUIRED)
find_path(QR_SODIUM_HEADERS sodium.h REQUIRED)

# Names the rest of the build uses on every OS.
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)
add_library(Boost::headers INTERFACE IMPORTED)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${QR_HTTPLIB_HEADER})
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32 crypt32)
# nlohmann-json and Boost, from a folder that holds only them.
include_directories(SYSTEM ${QR_WINDOWS_HEADERS})

# Windows 10 1703 and later (SIO_TCP_INFO is from 1703).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000003 WIN32_LEAN_AND_MEAN NOMINMAX)

# Winsock, and winmm for the timer resolution.
set(QR_NET_LIBS ws2_32 winmm)
# DPAPI, the adapter list, the shell, dialogs, random names.
set(QR_PLATFORM_LIBS crypt32 iphlpapi ws2_32 shell32 user32 bcrypt)
# libsodium, linked in: the program is one file, with no DLL of ours beside
# it to be found (or planted) in the folder it runs from.
add_library(qr_sodium INTERFACE IMPORTED)
target_link_libraries(qr_sodium INTERFACE ${QR_SODIUM})
target_include_directories(qr_sodium SYSTEM INTERFACE ${QR_SODIUM_HEADERS})
target_compile_definitions(qr_sodium INTERFACE SODIUM_STATIC)
set(QR_CRYPTO_LIBS qr_sodium bcrypt)

set(QR_WINDOWS_MODULES core net crypto printer http platform discovery config logging station/client station/state station/runner station
                       pairing update ui service app)
# Portable sources of those modules that still use POSIX calls.
set(QR_WINDOWS_LINUX_ONLY_SOURCES)
set(QR_WINDOWS_SUITES core net crypto printer discovery platform pairing station_client station_state runner config logging update ui service app)
# Test files of those suites left to Linux (the README says why): they run
# Linux programs (the tool or a crashing child as a process, snmpd,
# ippeveprinter, the openssl tool and tinyproxy, the update part's trial
# build), use POSIX modes, owners and FIFOs, or test the Linux backends.
set(QR_WINDOWS_LINUX_ONLY_TESTS printer/printer_diag_test.cpp discovery/diag_discover_test.cpp
                                discovery/coordinator_test.cpp discovery/scanner_test.cpp
                                platform/file_test.cpp platform/process_test.cpp platform/service_host_test.cpp platform/systemd_test.cpp
                                config/crash_test.cpp config/file_test.cpp config/sealer_test.cpp
                                logging/planted_test.cpp
                                update/update_sign_test.cpp update/updater_test.cpp update/program_version_test.cpp
                                station_client/http_client_test.cpp station_client/fake_service_tool_test.cpp
                                station_client/station_client_test.cpp
                                runner/integration_test.cpp runner/intent_kill_test.cpp
                                service/runtime_test.cpp
                                app/state_file_test.cpp app/update_roundtrip_test.cpp)
set(QR_WINDOWS_TOOLS escpos-printer-sim printer-diag)
# The fake ordering service's library, without its tool: the suites above
# run it in-process.
set(QR_WINDOWS_TOOL_LIBRARIES fake-ordering-service)
set(QR_WINDOWS_PARTS ui_static)
# Test support sources (tests/support/*.cpp) this build compiles.
set(QR_WINDOWS_SUPPORT)

# Tests run under Wine through a wrapper that keeps its prefix in the build.
set(QR_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

# The printer tool as a technician runs it: printer-diag.exe against the
# simulator, both under Wine.
add_test(NAME windows_printer_diag COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/printer_diag.sh ${CMAKE_BINARY_DIR})
set_tests_properties(windows_printer_diag PROPERTIES TIMEOUT 300)
# The program as a command-line suite runs it: QuorvelRudovovov.exe under
# Wine prints its version, usage and errors and exits as the Linux build
# (build/bin, when built) does for the same arguments.
add_test(NAME windows_program_cli COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/program_cli.sh ${CMAKE_BINARY_DIR}
                                          ${CMAKE_SOURCE_DIR}/build/bin/QuorvelRudovovov)
set_tests_properties(windows_program_cli PROPERTIES TIMEOUT 300)

# UTF-8 inside, everywhere: a manifest in every executable makes UTF-8 the
# ANSI code page, so std::string paths, fopen and main's arguments carry
# names such as "ñ" unchanged (UTF-16 stays at the few wide Win32 calls).
enable_language(RC)
function(qr_windows_utf8_manifests)
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/windows/utf8.rc)
    endif()
  endforeach()
endfunction()

# The program as it ships: stripped, with its icon and version block.
set(QR_ICON ${CMAKE_BINARY_DIR}/generated/QuorvelRudovovov.ico)
add_custom_command(OUTPUT ${QR_ICON}
                   COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/windows/make_icon.py ${QR_ICON}
                   DEPENDS ${CMAKE_SOURCE_DIR}/cmake/windows/make_icon.py VERBATIM)
string(REGEX MATCHALL "[0-9]+" _qr_words "${QR_VERSION}.0.0.0.0")
list(SUBLIST _qr_words 0 4 _qr_words)
list(JOIN _qr_words "," QR_VERSION_WORDS)
configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/program.rc.in ${CMAKE_BINARY_DIR}/generated/program.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/program.rc PROPERTIES OBJECT_DEPENDS ${QR_ICON})
function(qr_windows_program)
  target_sources(QuorvelRudovovov PRIVATE ${CMAKE_BINARY_DIR}/generated/program.rc)
  target_link_options(QuorvelRudovovov PRIVATE -s)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qr_windows_program)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qr_windows_utf8_manifests)

# The release as it is published: scripts/release --windows signs the program
# with a throwaway certificate, then the signature, its timestamp, the SHA-256
# file, the imports (Windows' own DLLs only), the version block and icon are
# read back.
add_test(NAME windows_release_sign COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/release_sign.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(windows_release_sign PROPERTIES TIMEOUT 300)

# The installed copy in a fresh Wine prefix: install into its Program Files
# through its service manager, serve, pair and print from there, uninstall
# --purge from the installed copy, restart, and nothing left.
add_test(NAME windows_installed_copy COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/installed_copy.sh ${CMAKE_BINARY_DIR})
set_tests_properties(windows_installed_copy PROPERTIES TIMEOUT 600)
