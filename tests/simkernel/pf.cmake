# The simulated "/dev/pf" with ALTQ, for vestrel's tests.
target_sources(simkernel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pf_device.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/pf_scenario.cpp)
