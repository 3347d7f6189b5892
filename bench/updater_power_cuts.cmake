# The updater's power-cut run drives the real program with the board's peers.
target_link_libraries(bench_updater_power_cuts PRIVATE board_devices)
add_dependencies(bench_updater_power_cuts updater mkupdate boardstub)
