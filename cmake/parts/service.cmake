# The service runtime speaks systemd's notify protocol and writes to the
# journal (libsystemd); the installer asks the update module about builds.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(qr_platform PUBLIC PkgConfig::SYSTEMD)
target_link_libraries(qr_service PUBLIC qr_update qr_config)
