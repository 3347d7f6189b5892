# The recording inspection tool's test runs the real program.
dashcam_add_test(aviinfo_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/aviinfo_test.cpp LIBS fenwix_core board_testing)
add_dependencies(aviinfo_test aviinfo)
