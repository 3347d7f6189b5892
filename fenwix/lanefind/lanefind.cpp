// The lane finder's search, reference and departure decision, and its
// thread (see lanefind.h).
#include "lanefind/lanefind.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/device.h"
#include "common/control_message.h"
#include "hal/orchard/hal_capture.h"
#include "lanefind/lanefind.audio.h"
#include "record/record.manager.h"
#include "system/system.config.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

constexpr int W = LANE_PIC_W;
constexpr int H = LANE_PIC_H;
constexpr int kAngles = 180;
constexpr int kRhoCells = 753;  // 1505 / 2.0, rounded half up
// A pixel gives a signed distance of at most about 275 cells (the half diagonal of 480 x 272), so
// the index stays within 0..752 after this middle is added, and the voting loop needs no range
// check.
constexpr int kRhoMiddle = (kRhoCells - 1) / 2;
constexpr int kPassAngles = 18;  // 0, 5, ... 85 and 90, 95, ... 175
constexpr int kVoteThreshold = 10;
constexpr int kMinHeight = 5;
// One empty pixel is bridged; two in a row end the walk.
constexpr int kMaxGap = 1;
// Points beyond the newest 1000 cast no votes, but they stay in the mask and can still be walked
// over as part of a line.
constexpr int kMaxPassPoints = 1000;
constexpr int kMaxCandidates = 50;
// The count runs on from the left pass to the right one, so stopping here leaves at least 25 of
// the 50 candidate places for the right pass.
constexpr int kLeftLineLimit = 25;
constexpr int kCalibLeftWheel = 180;
constexpr int kCalibRightWheel = 300;
// Searches in a row that must find both markings; one miss starts the count again.
constexpr int kCalibSearches = 6;
constexpr int kEdgeMark = 250;

enum Kind { kLeft = 1, kRight = 2 };

struct Point {
  int16_t x, y;
};

struct Candidate {
  int kind;
  LaneLine line;
};

// The finder's one instance. The thread alone writes it (tests call the same
// functions from their own thread, one at a time).
struct Finder {
  LaneResult r{};
  // Region columns by row. There is one entry more than the picture has rows because row B may be
  // 272.
  int start[H + 1] = {};
  int end[H + 1] = {};
  int calib_phase = LANE_CALIB_NONE;
  // Stays true after completion until the calibration setting leaves 1. Meanwhile the speed limit
  // is skipped and no reference is established.
  bool calib_active = false;
  int calib_count = 0;
  bool tables = false;
  double cos1[kAngles], sin1[kAngles];
  // The same half-scale factors in 16.16 fixed point, for the voting loop; the double versions
  // give the walk its direction.
  int32_t cos2[kAngles], sin2[kAngles];
  // One row per angle step of a pass, cleared between the passes so that the
  // right pass never counts the left pass's votes.
  int32_t acc[kPassAngles][kRhoCells];
  // Pixels still free to support a line. A walked line clears its own, so its points do not
  // propose it again.
  uint8_t mask[LANE_PIC_SIZE];
  Point points[LANE_PIC_SIZE];
  // Covers both passes: the right pass appends to the left pass's points, and clear_work uses the
  // whole list to empty the mask.
  int npoints = 0;
  Point walk[2 * (W + H) + 8];
  uint8_t copy[LANE_PIC_SIZE];
  uint8_t smooth[LANE_PIC_SIZE];
  uint8_t edge[LANE_PIC_SIZE];
  int32_t gx[LANE_PIC_SIZE];
  int32_t gy[LANE_PIC_SIZE];
  int32_t mag[LANE_PIC_SIZE];
  Candidate cand[kMaxCandidates];
  int ncand = 0;
  void* segment = nullptr;
};

Finder& F() {
  static Finder* f = new Finder;  // lives for the process, like the thread
  return *f;
}

LaneResult& R() { return F().r; }

const char* kSrc = "lanefind/lanefind";

// The packed settings record: copy fields out rather than bind references.
struct LaneSettings {
  int32_t mode, apply, calibration, top, bottom, left_tire, right_tire, left_offset, right_offset;
};
LaneSettings settings() {
  const SystemConfig* c = GetSystemConfig();
  LaneSettings s{};
  s.mode = c->LDWS.nMode;
  s.apply = c->LDWS.bApply;
  s.calibration = c->LDWS.nCalibration;
  s.top = c->LDWS.nTopLineY;
  s.bottom = c->LDWS.nBottomLineY;
  s.left_tire = c->LDWS.nLeftTireX;
  s.right_tire = c->LDWS.nRightTireX;
  s.left_offset = c->LDWS.nLeftOffset;
  s.right_offset = c->LDWS.nRightOffset;
  return s;
}

void build_tables() {
  Finder& f = F();
  if (f.tables) return;
  const double step = 3.14159 / 180;
  double a = 0;
  for (int n = 0; n < kAngles; ++n, a += step) {
    f.cos1[n] = std::cos(a) * 0.5;  // scale 1 / distance step 2.0
    f.sin1[n] = std::sin(a) * 0.5;
    f.cos2[n] = static_cast<int32_t>(f.cos1[n] * 65536);
    f.sin2[n] = static_cast<int32_t>(f.sin1[n] * 65536);
  }
  f.tables = true;
}

// Where the line through (x1, y1), (x2, y2) crosses the one through
// (x3, y3), (x4, y4); false when they are parallel.
bool crossing(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int64_t x3, int64_t y3, int64_t x4, int64_t y4,
              int* x) {
  const double d = double((x1 - x2) * (y3 - y4) - (y1 - y2) * (x3 - x4));
  // The inputs are integers, so this determinant is a whole number and the test is true just for
  // zero.
  if (std::fabs(d) < 0.01) return false;
  // The quotient is truncated toward zero when stored, not rounded.
  const double n = double((x1 * y2 - y1 * x2) * (x3 - x4) - (x1 - x2) * (x3 * y4 - y3 * x4));
  *x = static_cast<int>(n / d);
  return true;
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

size_t at(int x, int y) { return size_t(y) * W + size_t(x); }

// ---- the search's steps ----------------------------------------------------

// Rows y of the band whose 3 x 3 neighbourhood (rows y..y+2) lies inside the
// picture, and the columns of row y whose neighbourhood (x..x+2) does.
int last_neighbourhood_row(int B) { return std::min(B - 1, H - 3); }

void smooth_band(int T, int B) {
  Finder& f = F();
  // Smoothing writes just the columns around the region, so without this the rest of these rows
  // would keep values from an earlier picture.
  for (int y = T; y <= std::min(B - 1, H - 1); ++y) std::memset(f.smooth + at(0, y), 0, W);
  for (int y = T; y <= last_neighbourhood_row(B); ++y) {
    // Wider than the region by a few columns on both sides, so that the gradients' 3 x 3
    // neighbourhoods at the region's border read smoothed pixels.
    const int xs = std::max(0, f.start[y] - 4), xe = std::min(W - 3, f.end[y] + 3);
    const uint8_t* u = f.copy + at(0, y);
    const uint8_t* v = u + W;
    const uint8_t* w = v + W;
    for (int x = xs; x <= xe; ++x) {
      const int sum = u[x] + 2 * u[x + 1] + u[x + 2] + 2 * v[x] + 4 * v[x + 1] + 2 * v[x + 2] + w[x] + 2 * w[x + 1] +
                      w[x + 2];
      // The weights add up to 16, so dividing by 24 also darkens: a flat 240 becomes 160, and the
      // largest result is 170, which fits the byte.
      f.smooth[at(x + 1, y + 1)] = static_cast<uint8_t>(sum / 24);
    }
  }
}

void gradients(int T, int B) {
  Finder& f = F();
  for (int y = T; y <= last_neighbourhood_row(B); ++y) {
    const int xs = std::max(0, f.start[y]), xe = std::min(W - 3, f.end[y] - 1);
    const uint8_t* u = f.smooth + at(0, y);
    const uint8_t* v = u + W;
    const uint8_t* w = v + W;
    for (int x = xs; x <= xe; ++x) {
      // Sobel weights plus one diagonal difference in each direction. The terms still cancel on a
      // flat area, which gives 0.
      const int gx = (u[x + 2] + 2 * v[x + 2] + w[x + 2]) - (u[x] + 2 * v[x] + w[x]) + v[x + 1] - u[x];
      const int gy = (w[x] + 2 * w[x + 1] + w[x + 2]) - (u[x] + 2 * u[x + 1] + u[x + 2]) + v[x] - u[x + 1];
      const size_t p = at(x + 1, y + 1);
      f.gx[p] = gx;
      f.gy[p] = gy;
      // The sum of absolute values stands in for the length, without a square root.
      f.mag[p] = std::abs(gx) + std::abs(gy);
    }
  }
}

// Marks a pixel when its magnitude peaks across the edge, comparing it with the two neighbours
// along the gradient. Magnitudes outside the computed region must read as zero here, which
// clear_work provides after each search.
void thin(int T, int B, int M) {
  Finder& f = F();
  for (int y = T; y <= last_neighbourhood_row(B); ++y) {
    const int xs = std::max(0, f.start[y]), xe = std::min(W - 3, f.end[y] - 1);
    for (int x = xs; x <= xe; ++x) {
      const size_t p = at(x + 1, y + 1);
      const int m = f.mag[p];
      // An early way out; the test for more than 50 further down decides what is marked.
      if (m <= 30) continue;
      const int gx = f.gx[p], gy = f.gy[p];
      int n1, n2;
      bool diagonal = false;
      if (gx == 0) {
        n1 = f.mag[at(x + 1, y)];
        n2 = f.mag[at(x + 1, y + 2)];
      } else {
        // The gradient's slope scaled by 1024. 424 and 2472 are the tangents of 22.5 and 67.5
        // degrees, so the four directions get equal sectors. With gx = 100 and gy = 30, t is 307
        // and the left and right neighbours are compared. The zero gx case is split off above
        // because of this division.
        const int t = (gy * 1024) / gx;
        if (std::abs(t) < 424) {
          n1 = f.mag[at(x, y + 1)];
          n2 = f.mag[at(x + 2, y + 1)];
        } else if (std::abs(t) > 2472) {
          n1 = f.mag[at(x + 1, y)];
          n2 = f.mag[at(x + 1, y + 2)];
        } else if (t > 0) {
          // With this gradient the edge rises to the right, as the left marking does toward the
          // apex, so it counts just in the left half. The other diagonal is treated as the mirror
          // image.
          if (x > M) continue;
          n1 = f.mag[at(x + 2, y + 2)];
          n2 = f.mag[at(x, y)];
          diagonal = true;
        } else {
          if (x < M) continue;
          n1 = f.mag[at(x, y + 2)];
          n2 = f.mag[at(x + 2, y)];
          diagonal = true;
        }
      }
      // Diagonals accept equal neighbours, while the straight directions need a strict peak: two
      // equal pixels side by side there are both dropped.
      const bool keep = diagonal ? (m >= n1 && m >= n2) : (m > n1 && m > n2);
      if (keep && m > 50) f.edge[p] = kEdgeMark;
    }
  }
}

// Works in place. A pixel that is cleared had no marked neighbour, so removing it cannot change
// the outcome for the pixels tested later.
void drop_isolated(int T, int B) {
  Finder& f = F();
  for (int y = T; y <= last_neighbourhood_row(B); ++y) {
    const int xs = std::max(0, f.start[y]), xe = std::min(W - 3, f.end[y] - 1);
    for (int x = xs; x <= xe; ++x) {
      if (!f.edge[at(x + 1, y + 1)]) continue;
      bool alone = true;
      for (int dy = 0; dy <= 2 && alone; ++dy)
        for (int dx = 0; dx <= 2; ++dx)
          if ((dx != 1 || dy != 1) && f.edge[at(x + dx, y + dy)]) {
            alone = false;
            break;
          }
      if (alone) f.edge[at(x + 1, y + 1)] = 0;
    }
  }
}

// The order of calls matters: hough_pass takes the list from its end, so the points added last
// vote first.
void add_point(int x, int y) {
  Finder& f = F();
  f.mask[at(x, y)] = 1;
  f.points[f.npoints++] = Point{int16_t(x), int16_t(y)};
}

// The acceptance test of a line with walk ends (x0, y0) and (x1, y1).
bool accept_line(Point e0, Point e1) {
  LaneResult& r = R();
  Finder& f = F();
  if (e1.x == e0.x) return false;  // vertical: no slope
  const int T = r.top_row, B = r.bottom_row, LW = r.lw, RW = r.rw, M = r.middle;
  const int x0 = e0.x, y0 = e0.y, x1 = e1.x, y1 = e1.y;
  const double k = double(y1 - y0) / double(x1 - x0);
  // hough_pass lets through just lines at least 5 rows high, so k is not zero here.
  const double inv = 1.0 / k;
  const bool departed = lanefind_warning_state() == LANE_DEPARTED;
  const int found = r.found;
  int xt, xb;
  // Where the line, extended, meets row 272, the lower edge of the picture. It measures how far
  // outside the picture the marking runs.
  const int x272 = static_cast<int>(x1 - (y1 - 272) * inv);
  // y grows downward, so a line going down to the right has a positive slope and belongs to the
  // right marking.
  const int kind = k >= 0 ? kRight : kLeft;
  if (kind == kRight) {
    xt = static_cast<int>(x1 - (y1 - T) * inv);
    xb = static_cast<int>(x0 - (y0 - B) * inv);
    // At row T the line must lie between the wheel lines, and it must lean outward on its way
    // down.
    if (xt > RW || xt < LW || xt > xb) return false;
    // After a departure the limit is the picture's edge at 480; while watching, a line may leave
    // by up to 120 columns more.
    if (departed) {
      if (x1 < M) return false;
      if (x272 > 480) {
        r.right_far++;
        return false;
      }
    } else if (x272 > 600) {
      r.right_far++;
      return false;
    }
    // found, left and right still hold the previous search's choice, so a new line must lie near
    // it. With just the opposite marking known, the two sides' distances from the reference are
    // compared: if the left one moved 20 and this one 60, the gap of 40 exceeds 30 and the line is
    // refused. With nothing known, the line must end near the reference or near the wheel line.
    if (r.ref_valid == 1) {
      if (found == LANE_FOUND_BOTH) {
        if (std::abs(xt - r.right.top_x) > 30 || std::abs(r.right.bottom_x - xb) > 30) return false;
      } else if (found == LANE_FOUND_RIGHT) {
        if (std::abs(xt - r.right.top_x) > 15) return false;
      } else if (found == LANE_FOUND_LEFT) {
        if (std::abs(std::abs(r.left.bottom_x - r.ref_left_bottom) - std::abs(xb - r.ref_right_bottom)) > 30)
          return false;
      } else if (std::abs(xb - r.ref_right_bottom) > 30 && std::abs(xb - RW) > 30) {
        return false;
      }
    }
    // During calibration both markings must meet row 272 inside the picture; the left branch has
    // the matching test against 0.
    if (f.calib_active && x272 > 480) return false;
  } else {
    xt = static_cast<int>(x0 - (y0 - T) * inv);
    xb = static_cast<int>(x1 - (y1 - B) * inv);
    if (xt < LW || xt > RW || xt < xb) return false;
    if (departed) {
      if (x1 > M) return false;
      // The mirror of the right side's limits: 0 after a departure, -120 while watching.
      if (x272 < 0) {
        r.left_far++;
        return false;
      }
    } else if (x272 < -120) {
      r.left_far++;
      return false;
    }
    if (r.ref_valid == 1) {
      if (found == LANE_FOUND_BOTH) {
        if (std::abs(xt - r.left.top_x) > 15 || std::abs(xb - r.left.bottom_x) > 30) return false;
      } else if (found == LANE_FOUND_LEFT) {
        if (std::abs(xt - r.left.top_x) > 15) return false;
      } else if (found == LANE_FOUND_RIGHT) {
        if (std::abs(std::abs(r.right.bottom_x - r.ref_right_bottom) - std::abs(xb - r.ref_left_bottom)) > 30)
          return false;
      } else if (std::abs(xb - r.ref_left_bottom) > 30 && std::abs(xb - LW) > 30) {
        return false;
      }
    }
    if (f.calib_active && x272 < 0) return false;
  }
  if (f.ncand >= kMaxCandidates) return false;
  // Stored as extended to rows T and B, not with the walked ends, so that candidates of different
  // length can be compared by their bottom x.
  f.cand[f.ncand++] = Candidate{kind, LaneLine{xt, T, xb, B}};
  if (kind == kRight)
    r.right_accepted++;
  else
    r.left_accepted++;
  return true;
}

// One pass of the probabilistic Hough search over the angles first_angle,
// first_angle + 5, ...; returns the line count, going on from `count`.
int hough_pass(int first_angle, int count, int limit) {
  Finder& f = F();
  std::memset(f.acc, 0, sizeof f.acc);
  // The right pass can reach back into left points when it has fewer than 1000 of its own; those
  // already taken by a line are skipped through the mask.
  const int first = std::max(0, f.npoints - kMaxPassPoints);
  for (int i = f.npoints - 1; i >= first; --i) {
    const int x = f.points[i].x, y = f.points[i].y;
    if (!f.mask[at(x, y)]) continue;
    // Starting one below the threshold makes the tenth vote the first that counts. Between angles
    // with equal votes the smallest wins, since a later one must exceed it.
    int best = kVoteThreshold - 1, best_n = -1;
    for (int k = 0; k < kPassAngles; ++k) {
      const int n = first_angle + 5 * k;
      // For x = 100, y = 0 at angle 0 the factor is 32768, so the shift gives 50 and the cell is
      // 426: one cell spans two pixels of distance.
      const int cell = kRhoMiddle + ((x * f.cos2[n] + y * f.sin2[n]) >> 16);
      // Votes stay for the rest of the pass, even when the pixels that cast them are later taken
      // out of the mask.
      const int v = ++f.acc[k][cell];
      if (v > best) {
        best = v;
        best_n = n;
      }
    }
    if (best_n < 0) continue;
    // The direction along the line, at right angles to its normal (cos, sin). The half scale does
    // not matter because just the ratio is used.
    const double a = -f.sin1[best_n], b = f.cos1[best_n];
    // The walk moves one whole pixel along the longer axis and a 16.16 fraction along the other,
    // so it skips no column or row of the longer axis. The 32768 added to the start is half a
    // pixel.
    const bool xstep = std::fabs(a) > std::fabs(b);
    int x0 = x, y0 = y, dx0, dy0;
    if (xstep) {
      if (a == 0) continue;
      dx0 = a > 0 ? 1 : -1;
      dy0 = static_cast<int>(std::lround(b * 65536 / std::fabs(a)));
      y0 = (y << 16) + 32768;
    } else {
      if (b == 0) continue;
      dy0 = b > 0 ? 1 : -1;
      dx0 = static_cast<int>(std::lround(a * 65536 / std::fabs(b)));
      x0 = (x << 16) + 32768;
    }
    Point ends[2] = {{int16_t(x), int16_t(y)}, {int16_t(x), int16_t(y)}};
    int listed = 0;
    for (int dir = 0; dir < 2; ++dir) {
      int gap = 0;
      const int dx = dir ? -dx0 : dx0, dy = dir ? -dy0 : dy0;
      for (int px = x0, py = y0;; px += dx, py += dy) {
        const int j = xstep ? px : px >> 16;
        const int i2 = xstep ? py >> 16 : py;
        if (j < 0 || j >= W || i2 < 0 || i2 >= H) break;
        if (listed < int(sizeof f.walk / sizeof f.walk[0])) f.walk[listed++] = Point{int16_t(j), int16_t(i2)};
        if (f.mask[at(j, i2)]) {
          gap = 0;
          // The end is the last marked pixel, so a bridged gap at the tip does not lengthen the
          // line.
          ends[dir] = Point{int16_t(j), int16_t(i2)};
        } else if (++gap > kMaxGap) {
          break;
        }
      }
    }
    if (std::abs(ends[1].y - ends[0].y) < kMinHeight) continue;  // too short: clears nothing
    // Reaching the limit returns before this line's pixels are cleared from the mask; clear_work
    // removes them after the search.
    if (accept_line(ends[0], ends[1]) && ++count >= limit) return count;
    // A line that accept_line refused is cleared as well, so its remaining points do not bring it
    // up again.
    for (int p = 0; p < listed; ++p) f.mask[at(f.walk[p].x, f.walk[p].y)] = 0;
  }
  return count;
}

int line_search() {
  Finder& f = F();
  LaneResult& r = R();
  const int T = r.top_row, B = std::min(r.bottom_row, H - 1);
  r.left_accepted = r.left_far = r.right_accepted = r.right_far = 0;
  // Rows go from the bottom up, which puts the upper rows at the list's end; the Hough pass
  // therefore starts near the apex and works downward.
  for (int y = B; y > T; --y)
    for (int x = std::max(0, f.start[y]); x < r.rw && x < W; ++x)
      if (f.edge[at(x, y)]) add_point(x, y);
  r.points_left = f.npoints;
  int count = r.points_left > 0 ? hough_pass(0, 0, kLeftLineLimit) : 0;
  const int before = f.npoints;
  // The right marking is collected from the region's right border inward to LW. Pixels between the
  // wheel lines can enter both passes, because the left one runs up to RW.
  for (int y = B; y > T; --y)
    for (int x = std::min(W - 1, f.end[y]); x > r.lw && x >= 0; --x)
      if (f.edge[at(x, y)]) add_point(x, y);
  r.points_right = f.npoints - before;
  if (r.points_right > 0) count = hough_pass(90, count, kMaxCandidates);
  return count;
}

void history_push(LaneHistory& h, const LaneLine& l) {
  // A ring of five: the sixth line overwrites the first. The clamp keeps a bad index inside the
  // arrays.
  const int s = clampi(h.next, 0, 4);
  h.top[s][0] = l.top_x;
  h.top[s][1] = l.top_y;
  h.bottom[s][0] = l.bottom_x;
  h.bottom[s][1] = l.bottom_y;
  h.next = (s + 1) % 5;
}

// The mean of the five top (or bottom) x without the smallest and the
// largest; an outlier left alone is dropped from the history.
int history_filter(LaneHistory& h, bool top) {
  int32_t(*v)[2] = top ? h.top : h.bottom;
  int mn = 480, mx = 0, imn = -1, imx = -1;
  for (int i = 0; i < 5; ++i) {
    const int x = v[i][0];
    // An x of 0 means an empty slot.
    if (x == 0) continue;
    if (x < mn) {
      mn = x;
      imn = i;
    } else if (x > mx) {
      mx = x;
      imx = i;
    }
  }
  int sum = 0, n = 0;
  for (int i = 0; i < 5; ++i)
    if (v[i][0] != 0 && i != imn && i != imx) {
      sum += v[i][0];
      ++n;
    }
  const int mean = n ? sum / n : 0;
  // Four values remain when all five slots are filled and just one was set aside, as in a falling
  // series where each value is a new minimum. For 200, 190, 180, 170, 100 the mean is 185; 100 is
  // 85 away, so its slot is emptied for both top and bottom.
  if (n == 4) {
    const int aside = imn >= 0 ? imn : imx;
    if (aside >= 0 && std::abs(v[aside][0] - mean) >= 30) {
      h.top[aside][0] = 0;
      h.bottom[aside][0] = 0;
    }
  }
  return mean;
}

void filter_into(LaneHistory& h, bool top, int32_t* word) {
  const int m = history_filter(h, top);
  // A mean of 0 says that too few values remain, as after the first line; the unsmoothed x is then
  // kept.
  if (m != 0) *word = m;
}

// The candidate of one side the selection chooses, or -1.
int choose(int kind) {
  Finder& f = F();
  LaneResult& r = R();
  const bool watching = lanefind_warning_state() == LANE_WATCHING;
  int idx[kMaxCandidates];
  int n = 0;
  for (int i = 0; i < f.ncand && i < kMaxCandidates; ++i) {
    const Candidate& c = f.cand[i];
    if (c.kind != kind) continue;
    const int xb = c.line.bottom_x;
    const int to_lw = std::abs(xb - r.lw), to_rw = std::abs(xb - r.rw);
    if (kind == kLeft) {
      // A left line must end inside the picture, left of the middle and closer to the left wheel
      // line than to the right one.
      if (xb < 1 || xb >= r.middle || to_lw > to_rw) continue;
      // While watching, a line must also end within 30 columns of the side's last choice, if the
      // previous search found that side.
      if (watching && (r.found == LANE_FOUND_LEFT || r.found == LANE_FOUND_BOTH) &&
          std::abs(xb - r.left.bottom_x) > 30)
        continue;
    } else {
      if (xb <= r.middle || xb > 479 || to_rw > to_lw) continue;
      if (watching && (r.found == LANE_FOUND_RIGHT || r.found == LANE_FOUND_BOTH) &&
          std::abs(xb - r.right.bottom_x) > 30)
        continue;
    }
    idx[n++] = i;
  }
  std::stable_sort(idx, idx + n, [&](int a, int b) { return f.cand[a].line.bottom_x < f.cand[b].line.bottom_x; });
  (kind == kLeft ? r.kept_left : r.kept_right) = n;
  // A single line does not make a marking: the side counts as not found.
  if (n < 2) return -1;
  const int64_t ref = r.ref_valid == 1 ? (kind == kLeft ? r.left.bottom_x : r.right.bottom_x)
                                       : (kind == kLeft ? r.lw : r.rw);
  // The result is an index into the sorted lines, weighted by their bottom x. With ref 100 and
  // lines at 90, 100 and 110, it is 420 / 400 = 1, the middle one; with just 90 and 110, it is 210
  // / 300 = 0, the first.
  int64_t num = ref, den = ref;
  for (int j = 0; j < n; ++j) {
    num += int64_t(j) * f.cand[idx[j]].line.bottom_x;
    den += f.cand[idx[j]].line.bottom_x;
  }
  // A wheel line at or past the picture's edge can make the weight zero or
  // negative: then the middle one.
  const int64_t chosen = den > 0 ? num / den : n / 2;
  return idx[clampi(static_cast<int>(chosen), 0, n - 1)];
}

void select_lines() {
  Finder& f = F();
  LaneResult& r = R();
  r.candidates = f.ncand;
  r.kept_left = r.kept_right = 0;
  // Both sides are chosen before either is stored, since choose compares with the previous
  // search's lines and found value.
  const int l = choose(kLeft), rr = choose(kRight);
  if (l >= 0 && rr >= 0) {
    r.left = f.cand[l].line;
    r.right = f.cand[rr].line;
    r.found = LANE_FOUND_BOTH;
    // Runs on the lines as chosen, before the histories smooth them. It can move LW and RW, so the
    // departure decision afterwards uses the new wheel lines.
    lanefind_update_reference(0);
    history_push(r.left_history, r.left);
    history_push(r.right_history, r.right);
    filter_into(r.left_history, true, &r.left.top_x);
    filter_into(r.left_history, false, &r.left.bottom_x);
    filter_into(r.right_history, true, &r.right.top_x);
    filter_into(r.right_history, false, &r.right.bottom_x);
  } else if (l >= 0) {
    // The other side's line keeps its old values; found tells readers which one is current.
    r.left = f.cand[l].line;
    r.found = LANE_FOUND_LEFT;
    history_push(r.left_history, r.left);
    filter_into(r.left_history, true, &r.left.top_x);
    filter_into(r.left_history, false, &r.left.bottom_x);
  } else if (rr >= 0) {
    r.right = f.cand[rr].line;
    r.found = LANE_FOUND_RIGHT;
    history_push(r.right_history, r.right);
    filter_into(r.right_history, true, &r.right.top_x);
    filter_into(r.right_history, false, &r.right.bottom_x);
  } else {
    r.found = LANE_FOUND_NONE;
  }
}

void calibration_step() {
  Finder& f = F();
  LaneResult& r = R();
  // Tested before the counting, so the sixth find in a row raises the count to 6 and the next
  // search completes the calibration.
  if (f.calib_count >= kCalibSearches) {
    f.calib_phase = LANE_CALIB_DONE;
    r.calibration = LANE_CALIB_DONE;
    r.calib_left = r.left;
    r.calib_right = r.right;
    // Moves just the calibration copies inward; the working lines stay as found.
    r.calib_left.bottom_x += 30;
    r.calib_right.bottom_x -= 30;
    std::printf("Calibration Complete: lpoint = %3d rPoint = %3d\n", r.calib_left.bottom_x, r.calib_right.bottom_x);
    // The search has already published its record by now, so the completed phase needs a publish
    // of its own.
    lanefind_publish();
    return;
  }
  f.calib_count = r.found == LANE_FOUND_BOTH ? f.calib_count + 1 : 0;
}

// Clears what one search built, over the band only.
void clear_work(int T, int B) {
  Finder& f = F();
  // Resetting through the point list reaches each pixel that add_point set, without clearing the
  // whole mask.
  for (int i = 0; i < f.npoints; ++i) f.mask[at(f.points[i].x, f.points[i].y)] = 0;
  f.npoints = 0;
  const int y0 = std::max(0, T), y1 = std::min(H - 1, B + 1);
  if (y1 >= y0) {
    const size_t n = size_t(y1 - y0 + 1) * W;
    std::memset(f.gx + at(0, y0), 0, n * sizeof(int32_t));
    std::memset(f.gy + at(0, y0), 0, n * sizeof(int32_t));
    std::memset(f.mag + at(0, y0), 0, n * sizeof(int32_t));
  }
  f.ncand = 0;
}

// Settings that make a lane: false (with the reason) for any other.
bool lane_settings_usable(const LaneSettings& s, const char** why) {
  // The first failing test supplies the reason; why stays untouched on success. The bottom row may
  // be 272 because the band's copy stops one row before it. The crossing test leaves out the -25
  // that both wheel lines share.
  if (s.top < 0 || s.top > H - 1 || s.bottom < 1 || s.bottom > H) *why = "band outside the picture";
  else if (s.top >= s.bottom) *why = "top row not above the bottom row";
  else if (s.left_offset < 0 || s.left_offset > 10 || s.right_offset < 0 || s.right_offset > 10) *why = "offset outside 0..10";
  else if (s.left_tire < 0 || s.left_tire > W || s.right_tire < 0 || s.right_tire > W) *why = "wheel line outside 0..480";
  else if (s.left_tire + 5 * s.left_offset >= s.right_tire + 5 * s.right_offset) *why = "wheel lines crossed";
  else return true;
  return false;
}

// The thread runs for the process's life; tests stop it.
std::atomic<bool> g_stop{false};
pthread_t g_thread{};
bool g_thread_started = false;

// Sleeps up to `ms`, waking early for a stop.
void pause_ms(uint32_t ms) {
  // Slices of 50 ms bound how long a stop has to wait for a pause.
  for (uint32_t t = 0; t < ms && !g_stop; t += 50) sleep_ms(std::min<uint32_t>(50, ms - t));
}

// Waits for the capture device, then the frame map, then the first request to apply settings, so
// no search runs before a geometry was taken over. After that each round either applies settings,
// idles, or asks for one picture.
void* t_lanefind_check(void*) {
  pthread_setname_np(pthread_self(), "lanefind");
  lanefind_attach_segment();
  while (hal_capture_mux_fd() < 0 && !g_stop) pause_ms(1000);
  while (hal_capture_frame_map() == nullptr && !g_stop) pause_ms(1000);
  while (GetSystemConfig()->LDWS.bApply == 0 && !g_stop) pause_ms(1000);
  build_tables();
  while (!g_stop) {
    const LaneSettings s = settings();
    // VONK_ResetAxis clears the request even when it refuses the settings, so this does not loop
    // on the same bad values.
    if (s.apply != 0) {
      VONK_ResetAxis(0);
      continue;
    }
    // Calibration keeps the finder running even when the warning mode is off.
    if (s.mode == 0 && s.calibration == 0) {
      lanefind_warning_idle();
      pause_ms(1000);
      continue;
    }
    if (get_record_switching() != 0 || (get_system_mode() & SYSTEM_MODE_PARKING) != 0) {
      lanefind_warning_idle();
      pause_ms(1000);
      continue;
    }
    const int fd = hal_capture_mux_fd();
    uint32_t ready = 0;
    // Held from the ready request through the search to the hand-back, so the map cannot be
    // changed by another holder of this mutex while it is being read.
    std::unique_lock<std::mutex> map_lock(hal_capture_frame_map_mutex());
    if (board::dev_ioctl(fd, MUX_LANE_READY, &ready) == 0 && ready != 0) {
      lanefind_search();
      uint32_t back = 0;
      // The picture goes back even when the search was skipped for speed.
      board::dev_ioctl(fd, MUX_LANE_RELEASE, &back);
    } else {
      // Released before the sleep, so that others do not wait 5 ms longer for the map.
      map_lock.unlock();
      sleep_ms(5);  // no picture yet: a frame comes every 33 ms
    }
  }
  return nullptr;
}

}  // namespace

// ---- public -------------------------------------------------------------------

LaneResult* lanefind_result() { return &R(); }

void lanefind_attach_segment() {
  // Repeated calls keep the first attachment.
  if (F().segment == nullptr) F().segment = get_shm(dashcam::SHM_LANE_KEY, sizeof(LaneResult));
}

void lanefind_publish() {
  if (F().segment != nullptr) std::memcpy(F().segment, &R(), sizeof(LaneResult));
}

void lanefind_region(int y, int* start, int* end) {
  const int yy = clampi(y, 0, H);
  *start = F().start[yy];
  *end = F().end[yy];
}

void lanefind_compute_region() {
  Finder& f = F();
  LaneResult& r = R();
  r.middle = r.lw + ((r.rw - r.lw) >> 1);
  const int T = clampi(r.top_row, 0, H), B = clampi(r.bottom_row, 0, H), M = r.middle;
  // The borders run from the two bottom corners to the apex. With B = 200, T = 100 and M = 240,
  // row 150 spans 120 to 360; at row T both borders equal M. Rows outside the band keep their
  // earlier values.
  for (int y = T; y <= B; ++y) {
    int x;
    if (crossing(0, y, W, y, 0, B, M, T, &x)) f.start[y] = x;
    if (crossing(0, y, W, y, W, B, M, T, &x)) f.end[y] = x;
  }
}

int VONK_ResetAxis(int keep) {
  LaneResult& r = R();
  int rc = 0;
  if (keep == 0) {
    const LaneSettings s = settings();
    const char* why = nullptr;
    if (!lane_settings_usable(s, &why)) {
      std::printf("[%s] lane settings refused (%s): T:%d B:%d LT:%d RT:%d LO:%d RO:%d\n", kSrc, why, s.top, s.bottom,
                  s.left_tire, s.right_tire, s.left_offset, s.right_offset);
      rc = -1;
    } else {
      r.top_row = s.top;
      r.bottom_row = s.bottom;
      // An offset of 5 is neutral; 0 gives -25 and 10 gives +25. A left wheel at 180 with offset 7
      // puts LW at 190.
      r.left_offset_term = 5 * s.left_offset - 25;
      r.right_offset_term = 5 * s.right_offset - 25;
      r.lw = r.lw_set = s.left_tire + r.left_offset_term;
      r.rw = r.rw_set = s.right_tire + r.right_offset_term;
    }
  }
  if (rc == 0) {
    std::printf("%s: (T:%3d/B:%3d/LT:%3d/RT:%3d)\n", "VONK_ResetAxis", r.top_row, r.bottom_row, r.lw, r.rw);
    // A reference measured with the old geometry no longer applies. The region comes after the
    // wheel lines and the band are set, because it is derived from them.
    lanefind_update_reference(1);
    lanefind_compute_region();
  }
  GetSystemConfig()->LDWS.bApply = 0;
  lanefind_publish();
  return rc;
}

void VONK_ResetInternalVars() {
  LaneResult& r = R();
  r.left_history = LaneHistory{};
  r.right_history = LaneHistory{};
  if (lanefind_warning_state() == LANE_DEPARTED) {
    // Establishing a reference moves the wheel lines, so after a departure they return to the set
    // values and a new reference has to be found.
    r.lw = r.lw_set;
    r.rw = r.rw_set;
    // The pair 30, 30 marks that no earlier distances exist; lanefind_update_reference tests for
    // exactly this.
    r.ref_dl = 30;
    r.ref_dr = 30;
    r.ref_valid = 0;
    r.ref_countdown = 3;
    r.reserved26 = 0;
    lanefind_set_warning_side(LANE_SIDE_NONE);
  }
}

// Empty slots count too: a 0 passes on the left but fails on the right for a positive RW, so the
// result stays 0 until the right history holds five lines.
int lanefind_history_consistent() {
  const LaneResult& r = R();
  for (int i = 0; i < 5; ++i)
    if (r.left_history.bottom[i][0] > r.lw || r.right_history.bottom[i][0] < r.rw) return 0;
  return 1;
}

void lanefind_update_reference(int invalidate) {
  LaneResult& r = R();
  if (invalidate != 0) {
    r.ref_countdown = 3;
    r.ref_valid = 0;
    return;
  }
  if (F().calib_active) return;
  if (lanefind_warning_state() != LANE_WATCHING || r.ref_valid == 1) return;
  const int dl = r.lw - r.left.bottom_x, dr = r.right.bottom_x - r.rw;
  // A marking inside its wheel line gives no lane to measure; countdown and stored distances stay
  // as they are.
  if (dl < 0 || dr < 0) return;
  int cl, cr;
  // The first measurement must itself be within 9 columns of the wheel lines; later ones are
  // compared with the previous distances.
  if (r.ref_dl == 30 && r.ref_dr == 30) {
    cl = std::abs(dl);
    cr = std::abs(dr);
  } else {
    cl = std::abs(r.ref_dl - dl);
    cr = std::abs(r.ref_dr - dr);
  }
  if (cl > 9 || cr > 9) {
    r.ref_countdown = 3;
  } else if (r.ref_countdown > 0) {
    // From 3, three steady searches bring the countdown to 0 and the fourth tries to set the
    // reference. One unsteady search starts again at 3.
    r.ref_countdown -= 1;
  } else {
    // The lane's middle at the bottom minus its middle at the top. A left line from 200 down to
    // 100 and a right one from 280 down to 380 give -100 + 140 - 40 = 0, a car pointing straight
    // along the lane.
    const int off = (r.left.bottom_x - r.left.top_x) + ((r.right.bottom_x - r.left.bottom_x) >> 1) -
                    ((r.right.top_x - r.left.top_x) >> 1);
    if (std::abs(off) <= 14) {
      r.ref_left_bottom = r.left.bottom_x;
      r.ref_right_bottom = r.right.bottom_x;
      r.ref_left_top = r.left.top_x;
      r.ref_right_top = r.right.top_x;
      const int t = 30 * r.bottom_row / 200;
      // Places the wheel lines inside the markings: with B = 200, t is 30, so a left bottom at 100
      // and a zero offset term put LW at 130. M changes with them, hence the new region.
      r.lw = r.left_offset_term + r.left.bottom_x + t;
      r.rw = r.right_offset_term + r.right.bottom_x - t;
      lanefind_compute_region();
      r.ref_valid = 1;
    } else {
      r.ref_countdown = 3;
    }
  }
  r.ref_dsum = dl + dr;
  r.ref_dl = dl;
  r.ref_dr = dr;
}

// Returns the side whose marking has reached its wheel line. The plausibility tests apply just
// while watching with a valid reference, and they return before the previous positions are stored,
// so the next check still compares with the last positions that passed.
int lanefind_departure() {
  LaneResult& r = R();
  const bool departed = lanefind_warning_state() == LANE_DEPARTED;
  if (!departed && r.ref_valid == 1) {
    const int ref_width = r.ref_right_bottom - r.ref_left_bottom;
    const int width = r.right.bottom_x - r.left.bottom_x;
    const int t = 30 * r.bottom_row / 200;
    // More than one and a half times the reference width: for 280 the limit is 420. The side that
    // strayed further from its reference is reported, the right one on a tie.
    if (r.found == LANE_FOUND_BOTH && ref_width + (ref_width >> 1) < width) {
      lanefind_set_departure_counter(3);
      return std::abs(r.ref_left_bottom - r.left.bottom_x) <= std::abs(r.ref_right_bottom - r.right.bottom_x) ? 2 : 1;
    }
    // A lane narrower than the reference by more than t is not judged.
    if (ref_width - t > width) return 0;
    if (r.found == LANE_FOUND_BOTH) {
      const int d1 = r.left.bottom_x - r.prev_left_bottom, d2 = r.right.bottom_x - r.prev_right_bottom;
      if (d1 + d2 > 15 || std::abs(d1) - std::abs(d2) > 15) return 0;
    }
  }
  r.prev_left_bottom = r.left.bottom_x;
  r.prev_right_bottom = r.right.bottom_x;
  switch (r.found) {
    case LANE_FOUND_NONE: return departed ? 3 : 0;
    case LANE_FOUND_LEFT: return r.lw - r.left.bottom_x <= 0 ? 1 : 0;
    case LANE_FOUND_RIGHT: return r.rw - r.right.bottom_x >= 0 ? 2 : 0;
    case LANE_FOUND_BOTH:
      // The left side is tested first and wins when both markings are at or inside the wheel
      // lines.
      if (r.lw - r.left.bottom_x <= 0) return 1;
      return r.rw - r.right.bottom_x >= 0 ? 2 : 0;
    default: return 0;
  }
}

// Runs one whole search: calibration changes first, then the speed limit, the image steps on the
// band, the line choice, publishing, and last the warning or the calibration count. Each image
// step reads what the one before it wrote, so their order is fixed.
int lanefind_search_picture(const uint8_t* picture) {
  Finder& f = F();
  LaneResult& r = R();
  build_tables();
  const LaneSettings s = settings();
  if (s.calibration != 1 && f.calib_active) {
    std::printf("Calibration End...Mode(%d) count = %d\n", r.calibration, f.calib_count);
    f.calib_phase = LANE_CALIB_NONE;
    r.calibration = LANE_CALIB_NONE;
    f.calib_active = false;
    f.calib_count = 0;
    lanefind_publish();
  } else if (s.calibration == 1 && f.calib_phase == LANE_CALIB_NONE) {
    f.calib_phase = LANE_CALIB_RUNNING;
    f.calib_active = true;
    f.calib_count = 0;
    r.calibration = LANE_CALIB_RUNNING;
    // Calibration works with fixed wheel lines, giving M = 240. This call just sets up the
    // geometry and returns; the next picture is the first one searched.
    r.lw = r.lw_set = kCalibLeftWheel;
    r.rw = r.rw_set = kCalibRightWheel;
    r.calib_left = r.left;
    r.calib_right = r.right;
    std::printf("Calibration Start...Mode(%d) count = %d\n", r.calibration, f.calib_count);
    VONK_ResetAxis(1);
    return 1;
  }
  // Calibration is exempt, so it also works below the speed limit.
  if (!f.calib_active && GetGpsSpeed() < LANE_MIN_SPEED_KMH) {
    lanefind_warning_idle();
    return 0;
  }
  // T is at most 271 and B at least one row below it, so the band is not empty whatever the record
  // holds.
  const int T = clampi(r.top_row, 0, H - 1), B = clampi(r.bottom_row, T + 1, H);
  for (int y = T; y <= B - 1; ++y) std::memcpy(f.copy + at(0, y), picture + at(0, y), W);
  smooth_band(T, B);
  // Includes row B, because marks are written one row below the neighbourhood's first row.
  for (int y = T; y <= std::min(B, H - 1); ++y) std::memset(f.edge + at(0, y), 0, W);
  gradients(T, B);
  thin(T, B, r.middle);
  drop_isolated(T, B);
  const int n = line_search();
  if (n > 0)
    select_lines();
  else
    r.found = LANE_FOUND_NONE;
  // Published after every search, found or not: the calibration screen
  // never shows the lines of an older picture as current.
  lanefind_publish();
  // No warning is given while calibration runs; once it is done, the warning works again.
  if (f.calib_phase == LANE_CALIB_RUNNING)
    calibration_step();
  else
    VONK_Warning(n);
  // Comes last, since the selection needs the candidates; it leaves mask and gradients empty for
  // the next picture.
  clear_work(T, B);
  return 1;
}

int lanefind_search() {
  const uint8_t* map = hal_capture_frame_map();
  // A missing map returns 1, so that 0 keeps its meaning of skipped for speed.
  if (map == nullptr) return 1;
  return lanefind_search_picture(map);
}

void lanefind_reset() {
  Finder& f = F();
  f.r = LaneResult{};
  // These fields do not start at zero: 3 is a full countdown, and 30 means no earlier distances.
  f.r.ref_countdown = 3;
  f.r.ref_dl = f.r.ref_dr = 30;
  f.calib_phase = LANE_CALIB_NONE;
  f.calib_active = false;
  f.calib_count = 0;
  std::memset(f.mask, 0, sizeof f.mask);
  std::memset(f.copy, 0, sizeof f.copy);
  std::memset(f.smooth, 0, sizeof f.smooth);
  std::memset(f.edge, 0, sizeof f.edge);
  std::memset(f.gx, 0, sizeof f.gx);
  std::memset(f.gy, 0, sizeof f.gy);
  std::memset(f.mag, 0, sizeof f.mag);
  std::memset(f.start, 0, sizeof f.start);
  std::memset(f.end, 0, sizeof f.end);
  f.npoints = 0;
  f.ncand = 0;
  if (f.segment != nullptr) release_shm(f.segment);
  f.segment = nullptr;
  lanefind_warning_reset();
}

int init_lanefind_check() {
  // Must come before the thread is created, since both use the same unlocked finder.
  lanefind_reset();
  g_stop = false;
  if (pthread_create(&g_thread, nullptr, t_lanefind_check, nullptr) != 0) {
    std::printf("Error. Create Lanefind Check Thread~!!\n");
    return -1;
  }
  g_thread_started = true;
  std::printf("=========================================\n");
  std::printf("|   Create LaneFind Check Thread.       |\n");
  std::printf("=========================================\n");
  return 0;
}

int lanefind_module_init() { return init_lanefind_check() == 0 ? 1 : 0; }

void deinit_lanefind_check() {
  // A call without a running thread, or a second call, does nothing.
  if (!g_thread_started) return;
  g_stop = true;
  // Waits until the thread has finished its current search or pause.
  pthread_join(g_thread, nullptr);
  g_thread_started = false;
}

}  // namespace fenwix
