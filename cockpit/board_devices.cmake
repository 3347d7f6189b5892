# The core reaches the board's report driver through its stand-in device.
target_link_libraries(cockpit_core PUBLIC board_devices)
