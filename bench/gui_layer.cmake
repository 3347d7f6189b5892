# The GUI layer's benchmark links the layer.
target_link_libraries(bench_gui_layer PRIVATE gui)
