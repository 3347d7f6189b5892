// The front camera's road with lane markings (see devices/lane_scene.h).
#include "devices/lane_scene.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board/node.h"
#include "board/paths.h"
#include "common/tick.h"

namespace devices::lane {
namespace {

// A small stored state, made of a mode, a start time and a start offset, is turned into grey road
// pictures. The state is read from a text node, combined with the clock into a scene, and the
// scene gives each row the place and width of its markings. Nothing advances the motion step by
// step: the offset is computed anew from the time passed. draw_road paints any picture size, while
// draw_picture adds noise and can leave out a marking; both use the same geometry functions, so
// their markings agree.
struct ModeName {
  Mode mode;
  const char* name;
};
constexpr ModeName kModes[] = {{Mode::Centre, "centre"},         {Mode::DriftLeft, "drift-left"},
                               {Mode::DriftRight, "drift-right"}, {Mode::None, "none"},
                               {Mode::CurveLeft, "curve-left"},   {Mode::CurveRight, "curve-right"}};

// Depth factor of a row: 0 at the horizon, 1 at the picture's bottom edge.
double depth(double y) { return (y - kHorizonY) / (kPicH - kHorizonY); }

}  // namespace

// Spaces count as hyphens, so "drift left" is accepted, and so is the spelling "center". *mode is
// untouched when no name fits.
bool parse_mode(const std::string& text, Mode* mode) {
  std::string t = text;
  std::replace(t.begin(), t.end(), ' ', '-');
  if (t == "center") t = "centre";
  for (const auto& m : kModes) {
    if (t == m.name) {
      *mode = m.mode;
      return true;
    }
  }
  return false;
}

const char* mode_name(Mode mode) {
  for (const auto& m : kModes)
    if (m.mode == mode) return m.name;
  // For a value outside the table, so callers always get a printable name.
  return "centre";
}

bool parse_state(const std::string& line, State* state) {
  char name[32] = {};
  unsigned long long since = 0;
  double from = 0;
  // All three fields must be there. The width of 31 leaves room for the ending zero in name.
  if (std::sscanf(line.c_str(), "%31s %llu %lf", name, &since, &from) != 3) return false;
  State s;
  // %lf also reads "nan" and "inf", and a NaN would pass the size comparison, hence the test for a
  // finite number. *state changes after all checks have passed.
  if (!parse_mode(name, &s.mode) || !std::isfinite(from) || std::fabs(from) > kPicW) return false;
  s.since_ms = since;
  s.from_offset = from;
  *state = s;
  return true;
}

std::string format_state(const State& state) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %llu %.3f\n", mode_name(state.mode),
                static_cast<unsigned long long>(state.since_ms), state.from_offset);
  return buf;
}

// A missing or malformed node gives the default State.
State read_state() {
  std::string text;
  State s;
  if (board::read_node(kLaneNode, &text) == 0) parse_state(text, &s);
  return s;
}

bool write_state(const State& state) {
  const std::string dst = board::path(kLaneNode);
  // Built beside the target and renamed over it, so a reader sees either the old line or the whole
  // new one. The process number keeps two writing processes from sharing a temporary file.
  const std::string tmp = dst + ".tmp." + std::to_string(::getpid());
  const std::string text = format_state(state);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool good = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the expression, so the descriptor is released even when the write failed.
  good = ::close(fd) == 0 && good;
  if (good) good = ::rename(tmp.c_str(), dst.c_str()) == 0;
  if (!good) ::unlink(tmp.c_str());
  return good;
}

// A drift moves at a steady rate from from_offset to its target and stays there. Curves hold the
// offset they began with; the other modes sit at 0.
double offset_at(const State& state, uint64_t now_ms) {
  double target;
  switch (state.mode) {
    case Mode::DriftLeft: target = kDriftTarget; break;  // the car goes left: the markings move right
    case Mode::DriftRight: target = -kDriftTarget; break;
    case Mode::CurveLeft:
    case Mode::CurveRight: return state.from_offset;
    default: return 0;
  }
  // A start time ahead of the clock counts as no time passed; the unsigned difference would wrap
  // to a huge value.
  const double secs = now_ms > state.since_ms ? double(now_ms - state.since_ms) / 1000.0 : 0.0;
  const double step = kDriftRate * secs;
  // The start may lie on either side of the target, so the step is added or subtracted and then
  // limited at the target.
  if (target > state.from_offset) return std::min(target, state.from_offset + step);
  return std::max(target, state.from_offset - step);
}

Scene scene_at(const State& state, uint64_t now_ms, uint64_t frame) {
  Scene s;
  s.markings = state.mode != Mode::None;
  s.offset = offset_at(state, now_ms);
  s.bend = state.mode == Mode::CurveLeft ? -kCurveBend : state.mode == Mode::CurveRight ? kCurveBend : 0;
  s.frame = frame;
  return s;
}

Scene current_scene(uint64_t frame) {
  static std::mutex mu;
  static State cached;
  static uint64_t read_at = 0;
  const uint64_t now = dashcam::mono_ms();
  State s;
  {
    std::lock_guard<std::mutex> lk(mu);
    // Callers share one copy of the state, and the file is read again after 100 ms: a read at 5000
    // serves calls up to 5099. The zero test forces the first read.
    if (read_at == 0 || now - read_at >= 100) {
      cached = read_state();
      read_at = now;
    }
    s = cached;
  }
  return scene_at(s, now, frame);
}

double marking_x(const Scene& scene, int side, double y) {
  const double f = depth(y);
  const double half = side == 0 ? -kHalfLaneBottom : kHalfLaneBottom;
  // At the bottom edge f is 1, so the lane has its full half width and offset and no bend. At the
  // horizon f is 0 and both markings meet at the centre plus the bend. Halfway, half of the width
  // and a quarter of the bend remain.
  return kPicW / 2.0 + (half + scene.offset) * f + scene.bend * (1 - f) * (1 - f);
}

// Near the horizon the scaled width drops below a pixel; the minimum keeps the marking visible.
double marking_width(double y) { return std::max(1.0, kMarkingWidthBottom * depth(y)); }

bool dash_on(const Scene& scene, double y) {
  const double f = depth(y);
  if (f <= 0) return false;
  // Dashes of equal length on the road: equal steps of distance (1 / f).
  const double d = 3.0 / f + double(scene.frame % 64) * (2.0 / 64.0);
  // Each period of 2 is marked for 1.2. In frame 0 the bottom row has d = 3, remainder 1, and is
  // painted; at f = 0.8 d is 3.75, remainder 1.75, and is a gap. 64 frames shift the pattern by
  // exactly one period, so the wrap of the frame number causes no jump.
  return std::fmod(d, 2.0) < 1.2;
}

void draw_road(uint8_t* luma, int width, int height, int stride, const Scene& scene) {
  PictureOptions o;
  const double sx = double(kPicW) / width, sy = double(kPicH) / height;
  for (int row = 0; row < height; ++row) {
    uint8_t* p = luma + size_t(row) * stride;
    const double y = (row + 0.5) * sy;
    if (y < kHorizonY) {
      // The sky darkens from 170 at the top towards 110 at the horizon.
      std::memset(p, 170 - int(60 * y / kHorizonY), size_t(width));
      continue;
    }
    std::memset(p, o.road, size_t(width));
    if (!scene.markings) continue;
    for (int side = 0; side < 2; ++side) {
      if (side == 1 && scene.right_dashed && !dash_on(scene, y)) continue;
      const double c = marking_x(scene, side, y), half = marking_width(y) / 2;
      // Picks the pixels whose centres lie inside the marking: at scale 1 with c = 100 and half =
      // 2, columns 98 to 101. For a marking wholly outside the picture a ends up beyond z and
      // nothing is painted.
      const int a = std::max(0, int(std::ceil((c - half) / sx - 0.5)));
      const int z = std::min(width - 1, int(std::floor((c + half) / sx - 0.5)));
      for (int x = a; x <= z; ++x) p[x] = uint8_t(o.marking);
    }
  }
}

void draw_picture(uint8_t* picture, const Scene& scene, const PictureOptions& options) {
  draw_road(picture, kPicW, kPicH, kPicW, scene);
  // The generator below would stay at 0 for ever if it started there, so 0 is replaced by 1.
  uint32_t seed = options.seed ? options.seed : 1;
  for (size_t i = 0; i < kPicBytes; ++i) {
    const int y = int(i / kPicW), x = int(i % kPicW);
    int v = picture[i];
    if (y + 0.5 >= kHorizonY) {
      // Below the horizon the painted value is replaced, because draw_road knows nothing of the
      // caller's road and marking greys or of a marking left out. The sky keeps what draw_road
      // painted.
      v = options.road;
      if (scene.markings) {
        for (int side = 0; side < 2; ++side) {
          if ((side == 0 && !options.left) || (side == 1 && !options.right)) continue;
          if (side == 1 && scene.right_dashed && !dash_on(scene, y + 0.5)) continue;
          const double c = marking_x(scene, side, y + 0.5), half = marking_width(y + 0.5) / 2;
          if (x + 0.5 >= c - half && x + 0.5 <= c + half + 1e-9) v = options.marking;
        }
      }
    }
    if (options.noise > 0) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      // A noise of 3 gives a remainder of 0 to 6 and so a change of -3 to 3. The seed runs on from
      // pixel to pixel, so the same seed, scene and options give the same picture.
      v += int(seed % uint32_t(2 * options.noise + 1)) - options.noise;
    }
    picture[i] = uint8_t(std::clamp(v, 0, 255));
  }
}

void scale_to_lane_picture(const uint8_t* luma, int width, int height, int stride, uint8_t* picture) {
  // An empty source gives an all-zero picture without reading luma.
  if (width <= 0 || height <= 0) {
    std::memset(picture, 0, kPicBytes);
    return;
  }
  for (int y = 0; y < kPicH; ++y) {
    const uint8_t* src = luma + size_t(std::min(height - 1, int((y + 0.5) * height / kPicH))) * stride;
    // Takes the one source pixel under the centre of each target pixel, without averaging: from a
    // source four times as wide, column 0 takes column 2. The minimum keeps the index inside the
    // row.
    for (int x = 0; x < kPicW; ++x) picture[size_t(y) * kPicW + x] = src[std::min(width - 1, int((x + 0.5) * width / kPicW))];
  }
}

}  // namespace devices::lane
