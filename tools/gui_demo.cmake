# gui_demo draws with the GUI layer.
target_link_libraries(gui_demo PRIVATE gui)
