# The simulated BNG interface driver (SIOCIFCREATE2, SIOCIFDESTROY, SIOC[SG]IFGENERIC).
target_sources(simkernel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bng_driver.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/bng_state.cpp)
