// boardsim lane: moves the car in its lane, as the front camera sees it.
//   boardsim lane DIR centre        the car centred between the markings
//   boardsim lane DIR drift left    the car drifts left (40 px/s at the
//                                   picture's bottom) until it is 80 px over,
//                                   and stays there; "drift right" likewise
//   boardsim lane DIR none          a road without markings
//   boardsim lane DIR curve left    a bend to the left; "curve right"
// The state goes to DIR/board/lane (devices/lane_scene.h); a drift starts from
// wherever the car is now.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "boardsim/commands.h"
#include "common/tick.h"
#include "devices/lane_scene.h"

namespace boardsim {

int lane(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string what = argv[1];
  for (int i = 2; i < argc; ++i) what += std::string(" ") + argv[i];
  devices::lane::State s;
  if (!devices::lane::parse_mode(what, &s.mode)) {
    std::fprintf(stderr, "boardsim lane: unknown situation \"%s\"\n", what.c_str());
    return 2;
  }
  if (::setenv("BOARD_ROOT", argv[0], 1) != 0) return 1;
  const uint64_t now = dashcam::mono_ms();
  s.since_ms = now;
  s.from_offset = devices::lane::offset_at(devices::lane::read_state(), now);
  if (!devices::lane::write_state(s)) {
    std::fprintf(stderr, "boardsim lane: cannot write %s/board/lane\n", argv[0]);
    return 1;
  }
  std::printf("lane: %s\n", devices::lane::mode_name(s.mode));
  return 0;
}

}  // namespace boardsim
