# The lane-departure warning sound is made at build time by a generator of
# our own and compiled into the engine as data.
add_executable(make_warning_sound ${CMAKE_CURRENT_SOURCE_DIR}/lanefind/tools/make_warning_sound.cpp)
set(_lane_sound ${CMAKE_CURRENT_BINARY_DIR}/lanefind_warning_sound.cpp)
add_custom_command(OUTPUT ${_lane_sound}
  COMMAND make_warning_sound ${_lane_sound}
  DEPENDS make_warning_sound
  COMMENT "Making the lane-departure warning sound" VERBATIM)
target_sources(fenwix_core PRIVATE ${_lane_sound})
