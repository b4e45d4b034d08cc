# The service runtime speaks systemd's notify protocol and writes to the
# journal (libsystemd).
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(qr_platform PUBLIC PkgConfig::SYSTEMD)

# The program's black-box tests run the real program and, for the update
# round trip, the test-only copy that reports the next version.
# Deferred to the end of the configuration, after the update part has made
# that copy and its version.
function(qr_service_app_tests)
  if(TARGET test_app AND TARGET QuorvelRudovovov-trial)
    add_dependencies(test_app QuorvelRudovovov QuorvelRudovovov-trial)
    target_compile_definitions(test_app PRIVATE QR_TRIAL_BIN="${CMAKE_BINARY_DIR}/test-bin/QuorvelRudovovov"
                                                QR_TRIAL_VERSION="${QR_TRIAL_VERSION}")
  endif()
endfunction()
cmake_language(DEFER CALL qr_service_app_tests)
