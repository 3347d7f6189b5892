// The lane finder: looks for the two lane markings in the multiplexer's
// 480 x 272 luminance picture of the front camera, keeps a reference of the
// lane relative to the car's wheels, decides after every search whether a
// wheel has reached a marking (the lane-departure warning acts on it, see
// lanefind.audio.h), runs the camera calibration cockpit starts, and
// publishes its working record LaneResult in segment 1588 after every
// search, for cockpit's calibration screen.
//
// One search, on the band of rows T..B and the triangle whose base is row B
// and whose apex is (M, T):
//   copy the band; smooth it (3 x 3, 1 2 1 / 2 4 2 / 1 2 1, / 24); Sobel-like
//   gradients; thinning along the gradient with thresholds 30 and 50; drop
//   isolated edge pixels; a probabilistic Hough search in two passes (left
//   of RW at 0..85 degrees, right of LW at 90..175 degrees, votes >= 10,
//   height >= 5 rows, gap <= 1); accept lines by slope, band and the
//   reference; choose one line a side by a weighted middle of the sorted
//   bottom x; smooth the choice over a history of five.
// Every loop keeps to the 480 x 272 buffers whatever band the settings give:
// pixels whose 3 x 3 neighbourhood leaves the picture are not computed.
//
// Settings come from SystemConfig's LDWS block (the system loop writes them
// from MSG_LDWS_SET_*); LDWS.bApply makes the finder take a new band and new
// wheel lines, and a band or wheel lines that make no lane (top row not above
// the bottom row, wheel lines crossed, offsets outside 0..10) are refused
// with a log line and the previous geometry kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenwix {

constexpr int LANE_PIC_W = 480;
constexpr int LANE_PIC_H = 272;
constexpr size_t LANE_PIC_SIZE = size_t(LANE_PIC_W) * LANE_PIC_H;
// Multiplexer requests: 2322 writes a word, non-zero when a picture is
// ready at the frame map's start; 2321 (argument 0) hands it back.
constexpr unsigned long MUX_LANE_RELEASE = 2321;
constexpr unsigned long MUX_LANE_READY = 2322;
constexpr double LANE_MIN_SPEED_KMH = 40.0;

// Calibration phases (LaneResult word 2).
constexpr int32_t LANE_CALIB_NONE = 0;
constexpr int32_t LANE_CALIB_RUNNING = 176;
constexpr int32_t LANE_CALIB_DONE = 240;

// Markings found (word 1).
constexpr int32_t LANE_FOUND_NONE = 0;
constexpr int32_t LANE_FOUND_LEFT = 1;
constexpr int32_t LANE_FOUND_RIGHT = 2;
constexpr int32_t LANE_FOUND_BOTH = 4;

// A line through the band: x where it crosses row T and row B.
struct LaneLine {
  int32_t top_x, top_y, bottom_x, bottom_y;
};

struct LaneHistory {
  int32_t next;
  int32_t top[5][2];     // (x, y)
  int32_t bottom[5][2];  // (x, y)
};

// The finder's working record, 91 signed 32-bit words, copied whole into
// segment 1588 (little-endian on the device and here).
struct LaneResult {
  int32_t candidates;   // 0: lines of the last search that found any
  int32_t found;        // 1: LANE_FOUND_*
  int32_t calibration;  // 2: LANE_CALIB_*
  LaneLine calib_left;  // 3-6 (word 5 raised by 30 at completion)
  LaneLine calib_right; // 7-10 (word 9 lowered by 30)
  LaneLine left;        // 11-14
  LaneLine right;       // 15-18
  int32_t prev_left_bottom, prev_right_bottom;  // 19, 20: at the previous departure check
  int32_t top_row;        // 21: T
  int32_t bottom_row;     // 22: B
  int32_t warn_state;     // 23: 0 watching, 1 departed
  int32_t ref_valid;      // 24
  int32_t ref_countdown;  // 25
  int32_t reserved26;     // 26
  int32_t lw, rw;         // 27, 28: wheel lines
  int32_t left_offset_term, right_offset_term;  // 29, 30: 5 x offset - 25
  int32_t lw_set, rw_set;  // 31, 32: wheel lines from the settings (or calibration defaults)
  int32_t ref_left_bottom, ref_right_bottom;  // 33, 34
  int32_t ref_left_top, ref_right_top;        // 35, 36
  int32_t ref_dsum;  // 37: DL + DR
  int32_t ref_dl;    // 38: LW - left bottom x
  int32_t ref_dr;    // 39: right bottom x - RW
  int32_t kept_left, kept_right;      // 40, 41: candidates kept by the selection
  int32_t points_left, points_right;  // 42, 43: edge points of each pass
  int32_t middle;                     // 44: M
  int32_t left_accepted, left_far;    // 45, 46
  int32_t right_accepted, right_far;  // 47, 48
  LaneHistory left_history;           // 49-69
  LaneHistory right_history;          // 70-90
};
static_assert(sizeof(LaneResult) == 364);
static_assert(offsetof(LaneResult, left) == 44);
static_assert(offsetof(LaneResult, prev_left_bottom) == 76);
static_assert(offsetof(LaneResult, warn_state) == 92);
static_assert(offsetof(LaneResult, lw) == 108);
static_assert(offsetof(LaneResult, ref_left_bottom) == 132);
static_assert(offsetof(LaneResult, ref_dsum) == 148);
static_assert(offsetof(LaneResult, middle) == 176);
static_assert(offsetof(LaneResult, left_accepted) == 180);
static_assert(offsetof(LaneResult, left_history) == 196);
static_assert(offsetof(LaneResult, right_history) == 280);

// Starts t_lanefind_check. 0, or -1 when the thread cannot be created.
int init_lanefind_check();
// The start-up step: 1 when the thread runs.
int lanefind_module_init();
// Stops and joins the thread (tests; the device never stops it).
void deinit_lanefind_check();

// One search on the multiplexer's current picture: 0 when skipped for
// speed, else 1.
int lanefind_search();
// The same on a given 480 x 272 picture (the thread and tests).
int lanefind_search_picture(const uint8_t* picture);

// 0: take the band, offsets and wheel lines from the settings; 1: keep the
// current geometry. Recomputes M and the region, clears LDWS.bApply and
// publishes the record. Returns 0, or -1 when the settings were refused.
int VONK_ResetAxis(int keep);
void VONK_ResetInternalVars();
// 0 none, 1 left, 2 right, 3 nothing found while departed.
int lanefind_departure();
// 0: try to establish the reference; 1: invalidate it.
void lanefind_update_reference(int invalidate);
int lanefind_history_consistent();
// The region's column range of row y (T..B).
void lanefind_region(int y, int* start, int* end);
void lanefind_compute_region();

// The record as it stands (the thread's copy; tests read it).
LaneResult* lanefind_result();
// Publishes the record into segment 1588 when attached.
void lanefind_publish();
// Attaches the segment (0 when missing: nothing is published).
void lanefind_attach_segment();
// Back to the state of a fresh start: record, histories, calibration, the
// warning's state; the segment detached (tests).
void lanefind_reset();

}  // namespace fenwix
