# The soak tool runs the fake ordering service and the printer simulators in
# its own process, so it builds their sources in.
if(TARGET soak)
  target_sources(soak PRIVATE ${CMAKE_SOURCE_DIR}/tools/escpos-printer-sim/escpos_sim.cpp
                              ${CMAKE_SOURCE_DIR}/tools/fake-ordering-service/fake_service.cpp)
endif()
