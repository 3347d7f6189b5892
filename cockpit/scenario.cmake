# The whole device through one drive (scenario/): its own program, labelled
# "scenario" so that `ctest -L scenario` runs it alone. It runs the build's
# boardsim, cockpit, fenwix, ctlq and aviinfo as a driver's board would.
# Its minutes run beside the rest of the suite: ctest starts it first.
dashcam_add_test(cockpit_scenario_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scenario/drive_scenario_test.cpp
  LIBS cockpit_testing board_devices LABELS scenario COST 10000)
add_dependencies(cockpit_scenario_test cockpit fenwix boardsim boardstub ctlq aviinfo)
