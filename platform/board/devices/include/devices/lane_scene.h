// The road the front camera sees: two lane markings on a flat road,
// converging towards the horizon as a dash camera sees them, with the car
// centred, drifting towards one side, on a bend or on a road without
// markings. The geometry is stated in the 480 x 272 picture the multiplexer
// hands to the lane finder; a camera of any size draws it scaled, so the true
// line positions of every picture are known (marking_x).
//
// The car's situation lives in the board node /board/lane, one line
// "MODE SINCE_MS FROM_OFFSET" (MODE centre, drift-left, drift-right, none,
// curve-left, curve-right; SINCE_MS the monotonic clock when it was set;
// FROM_OFFSET the offset a drift starts from). `boardsim lane` writes it;
// the camera stand-in reads it. A missing node is a centred car.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace devices::lane {

constexpr int kPicW = 480;
constexpr int kPicH = 272;
constexpr size_t kPicBytes = size_t(kPicW) * kPicH;
constexpr const char* kLaneNode = "/board/lane";

// Road geometry in the 480 x 272 picture.
constexpr double kHorizonY = 108.8;      // vanishing row
constexpr double kHalfLaneBottom = 140;  // half the lane's width at the picture's bottom edge (row 272)
constexpr double kMarkingWidthBottom = 3;
constexpr double kDriftTarget = 80;  // a drift ends with the markings this far over at row 272
constexpr double kDriftRate = 40;    // pixels a second at row 272
constexpr double kCurveBend = 20;    // a bend's shift at the horizon

enum class Mode { Centre, DriftLeft, DriftRight, None, CurveLeft, CurveRight };

struct State {
  Mode mode = Mode::Centre;
  uint64_t since_ms = 0;
  double from_offset = 0;
};

// "centre", "drift left" / "drift-left", ...; false for anything else.
bool parse_mode(const std::string& text, Mode* mode);
const char* mode_name(Mode mode);
bool parse_state(const std::string& line, State* state);
std::string format_state(const State& state);
// The node under the board root (a missing or unreadable node: centre).
State read_state();
// Replaces the node atomically; false on a write error.
bool write_state(const State& state);

// What one picture shows.
struct Scene {
  bool markings = true;
  // How far the markings are moved sideways at row 272 (positive: to the
  // right, the car has drifted left); the shift shrinks with depth.
  double offset = 0;
  // The bend's shift at the horizon (positive: the road bends right).
  double bend = 0;
  // The right marking is dashed; the dashes move down the picture with
  // the frame number.
  bool right_dashed = true;
  uint64_t frame = 0;
};

Scene scene_at(const State& state, uint64_t now_ms, uint64_t frame);
// The scene of the front camera's frame now: the node is read again at
// most every 100 ms.
Scene current_scene(uint64_t frame);
// The offset a state has reached at now_ms.
double offset_at(const State& state, uint64_t now_ms);

// The true centre x of the left (side 0) or right (side 1) marking at row y
// of the 480 x 272 picture; valid below the horizon.
double marking_x(const Scene& scene, int side, double y);
double marking_width(double y);
// True where the dashed marking is painted at row y.
bool dash_on(const Scene& scene, double y);

// Draws sky, road and markings into a luma plane of any size.
void draw_road(uint8_t* luma, int width, int height, int stride, const Scene& scene);

// Test pictures: the same road at 480 x 272 with a chosen contrast, sensor
// noise, a missing marking.
struct PictureOptions {
  int road = 70;
  int marking = 200;
  int noise = 0;  // +-noise, uniform
  bool left = true;
  bool right = true;
  uint32_t seed = 1;
};
void draw_picture(uint8_t* picture, const Scene& scene, const PictureOptions& options);

// Nearest-neighbour scaling of a luma plane to the 480 x 272 lane picture.
void scale_to_lane_picture(const uint8_t* luma, int width, int height, int stride, uint8_t* picture);

}  // namespace devices::lane
