# The soak tool runs the fake ordering service and the printer simulators in
# its own process, so it builds their sources in.
if(TARGET soak)
  target_sources(soak PRIVATE ${CMAKE_SOURCE_DIR}/tools/escpos-printer-sim/escpos_sim.cpp
                              ${CMAKE_SOURCE_DIR}/tools/fake-ordering-service/fake_service.cpp)
  # The whole program under faults, small: a few hundred orders, a few kills,
  # one fixed fault plan so that every CI run meets the same faults (the long
  # soak in scripts/bench draws a fresh seed). Fails on a lost order or
  # outcome, a wrong outcome or an unexplained second copy.
  add_test(NAME soak_small
           COMMAND soak --orders 240 --stations 4 --kills 4 --time-limit 110 --seed 20261215
                        --program $<TARGET_FILE:QuorvelRudovovov>)
  set_tests_properties(soak_small PROPERTIES TIMEOUT 170 RUN_SERIAL TRUE)
endif()
