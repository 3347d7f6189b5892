# The engine's tests read the sample device description from the source tree.
if(TARGET fenwix_system_test)
  target_compile_definitions(fenwix_system_test PRIVATE DASHCAM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
