# Browser tests of the setup page: Debian's chromium driven by playwright-core
# (scripts/deps installs it under tests/browser/node_modules), against the
# program and tools of this build, each suite inside a network namespace of
# its own (tests/browser/netns.sh). A missing node fails the tests: they are
# never skipped.
find_program(QR_NODE node)
if(NOT QR_NODE)
  set(QR_NODE node)
endif()
set(qr_browser_dir ${CMAKE_SOURCE_DIR}/tests/browser)
foreach(suite page guard faults reprint)
  add_test(NAME browser_${suite}
           COMMAND ${qr_browser_dir}/netns.sh ${QR_NODE} ${qr_browser_dir}/${suite}.test.js
                   --bin ${CMAKE_BINARY_DIR}/bin --shots ${CMAKE_BINARY_DIR}/browser-shots)
  set_tests_properties(browser_${suite} PROPERTIES TIMEOUT 600)
endforeach()
