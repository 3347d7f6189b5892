# The board's ALSA plugins (the sound codec's PCM and its controls): shared
# objects that libasound loads by the full path the board's ALSA
# configuration names. They live next to boardstub, where the board layout
# looks for them.
foreach(_kind pcm ctl)
  add_library(asound_module_${_kind}_boardsnd MODULE ${CMAKE_CURRENT_LIST_DIR}/sound_${_kind}_plugin.c)
  target_compile_definitions(asound_module_${_kind}_boardsnd PRIVATE PIC)
  target_include_directories(asound_module_${_kind}_boardsnd PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../include)
  target_link_libraries(asound_module_${_kind}_boardsnd PRIVATE PkgConfig::ALSA)
  set_target_properties(asound_module_${_kind}_boardsnd PROPERTIES
    PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${DASHCAM_BIN_DIR})
  # Whatever uses the board's devices needs the plugins built.
  add_dependencies(board_devices asound_module_${_kind}_boardsnd)
endforeach()
