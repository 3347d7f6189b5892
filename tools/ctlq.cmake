# The control-queue tool's test runs the real program.
dashcam_add_test(ctlq_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ctlq_test.cpp LIBS common board_testing)
add_dependencies(ctlq_test ctlq boardstub)
