# The core's tests drive the microcontroller link against the board's own
# microcontroller (board_devices); the test target exists only after this
# folder's files are read, hence the deferred call.
cmake_language(DEFER CALL target_link_libraries cockpit_core_test PRIVATE board_devices)
