# The containment test's driver: every engine service once, run under strace.
add_executable(services_driver ${CMAKE_CURRENT_SOURCE_DIR}/system/containment/services_driver.cpp)
target_link_libraries(services_driver PRIVATE fenwix_core)
add_dependencies(fenwix_system_test services_driver boardsim boardstub)
