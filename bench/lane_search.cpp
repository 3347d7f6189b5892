// Lane search cost: one search (smoothing, gradients, thinning, the two Hough
// passes, acceptance, selection and the warning's step) on the board's
// 480 x 272 lane pictures, against the 33.3 ms a frame lasts at 30 frames a
// second. As an anchor, OpenCV (python3-opencv: blur, Canny, HoughLinesP) on
// the same band of the same picture, when it is installed.
//   bench_lane_search [searches]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "board/testing.h"
#include "devices/lane_scene.h"
#include "lanefind/lanefind.h"
#include "system/system.config.h"
#include "system/system.manager.h"

namespace {

using namespace fenwix;
namespace lane = devices::lane;

// Microseconds on the monotonic clock, so a change of the wall time during a run can't distort a
// measurement. Only differences between two readings mean anything.
double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

struct Figures {
  double median, p99;
};

// Times each search on its own and sorts the times, so one slow outlier can't shift the median as
// it would a mean. Needs at least one picture and one search: the index is taken modulo the
// picture count and the results are read from the sorted list.
Figures measure(const std::vector<std::vector<uint8_t>>& pictures, int searches) {
  std::vector<double> us;
  us.reserve(size_t(searches));
  for (int i = 0; i < searches; ++i) {
    const auto& p = pictures[size_t(i) % pictures.size()];
    const double t0 = now_us();
    lanefind_search_picture(p.data());
    us.push_back(now_us() - t0);
  }
  std::sort(us.begin(), us.end());
  // With 2000 searches these are entries 1000 and 1980 of the sorted times; with 10 they are
  // entries 5 and 9, so p99 is then simply the slowest search.
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Draws n pictures of one scene, differing in frame number and seed. The seed replaces any set in
// the options and depends only on i (1, 7920, 15839, ...), so every run measures the same
// pictures.
std::vector<std::vector<uint8_t>> pictures_of(const lane::Scene& s, const lane::PictureOptions& o, int n) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> p(LANE_PIC_SIZE);
    lane::Scene f = s;
    f.frame = uint64_t(i);
    lane::PictureOptions q = o;
    q.seed = uint32_t(i * 7919 + 1);
    lane::draw_picture(p.data(), f, q);
    out.push_back(std::move(p));
  }
  return out;
}

// OpenCV on the band: median microseconds, or a negative value without it.
double opencv_anchor(const std::vector<uint8_t>& picture, int top, int bottom, int runs) {
  // The process id keeps benchmarks running side by side from overwriting each other's picture.
  const std::string pgm = "/tmp/bench_lane_" + std::to_string(getpid()) + ".pgm";
  FILE* f = std::fopen(pgm.c_str(), "wb");
  if (!f) return -1;
  std::fprintf(f, "P5 %d %d 255\n", LANE_PIC_W, LANE_PIC_H);
  std::fwrite(picture.data(), 1, picture.size(), f);
  std::fclose(f);
  // The picture is loaded before the loop, so file reading is not in the times. The median is
  // printed first because the caller parses only the leading number.
  const std::string script =
      "import sys,time,cv2,numpy as np\n"
      "img=cv2.imread(sys.argv[1],cv2.IMREAD_GRAYSCALE)\n"
      "t,b,n=int(sys.argv[2]),int(sys.argv[3]),int(sys.argv[4])\n"
      "ts=[]\n"
      "for i in range(n):\n"
      "  s=time.perf_counter()\n"
      "  band=cv2.GaussianBlur(img[t:b],(3,3),0)\n"
      "  e=cv2.Canny(band,50,150)\n"
      "  l=cv2.HoughLinesP(e,2,np.pi/36,10,minLineLength=5,maxLineGap=1)\n"
      "  ts.append((time.perf_counter()-s)*1e6)\n"
      "ts.sort()\n"
      "print('%.1f %d'%(ts[len(ts)//2],0 if l is None else len(l)))\n";
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const std::string a2 = std::to_string(top), a3 = std::to_string(bottom), a4 = std::to_string(runs);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    // Debian's interpreter, where python3-opencv lives (not a private one on PATH).
    execl("/usr/bin/python3", "python3", "-c", script.c_str(), pgm.c_str(), a2.c_str(), a3.c_str(), a4.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when the interpreter can't be started. _exit skips the exit handlers and stdio
    // buffers inherited from the parent, and the non-zero status makes the parent return -1.
    _exit(127);
  }
  // The parent must drop its write end before reading, or a child that dies without output would
  // leave read() waiting forever.
  close(fds[1]);
  char buf[128] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  unlink(pgm.c_str());
  // A failed import of cv2 also lands here, since an uncaught Python exception ends the
  // interpreter with a non-zero status.
  if (n <= 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return std::atof(buf);
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that isn't a number becomes 0 and is raised to 10.
  const int searches = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  board::testing::TempBoard b;
  if (!b.ok() || init_message_queues() != 1) {
    std::fprintf(stderr, "no board: %s\n", b.error().c_str());
    return 1;
  }
  // Line buffering shows each case's result as soon as it is measured, even when the output goes
  // to a file or pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto& l = GetSystemConfig()->LDWS;
  // The same band is repeated as plain numbers in the heading and in the OpenCV call below; change
  // them together or the comparison no longer covers the same rows.
  l.nTopLineY = 105;
  l.nBottomLineY = 230;
  l.nLeftTireX = 180;
  l.nRightTireX = 300;
  l.nLeftOffset = l.nRightOffset = 5;
  l.nMode = 1;
  SetGpsRun(GpsRunFields{80, 1, 8});
  lanefind_reset();
  l.bApply = 1;
  VONK_ResetAxis(0);

  lane::Scene centred;
  lane::PictureOptions clean, noisy;
  noisy.noise = 12;
  lane::Scene bare;
  bare.markings = false;
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> random(16, std::vector<uint8_t>(LANE_PIC_SIZE));
  for (auto& p : random)
    for (auto& v : p) v = uint8_t(rng());
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> pictures;
  };
  // All pictures are made before the first measurement, so drawing them costs the timed searches
  // nothing.
  const Case cases[] = {{"lane, clean", pictures_of(centred, clean, 16)},
                        {"lane, noise +-12", pictures_of(centred, noisy, 16)},
                        {"no markings, noise +-12", pictures_of(bare, noisy, 16)},
                        {"random pixels (worst case)", random}};
  constexpr double kFrameUs = 1e6 / 30;
  std::printf("lane search, %d searches a case, band 105..230 (frame time %.0f us)\n", searches, kFrameUs);
  for (const Case& c : cases) {
    const Figures f = measure(c.pictures, searches);
    std::printf("  %-28s median %7.1f us  p99 %7.1f us  = %.2f %% of a frame\n", c.name, f.median, f.p99,
                100.0 * f.median / kFrameUs);
  }
  // Index 1 is the noisy lane case, so reordering the table changes what OpenCV is given.
  const double cv = opencv_anchor(cases[1].pictures[0], 105, 230, 300);
  if (cv >= 0)
    std::printf("  anchor: OpenCV blur+Canny+HoughLinesP on the same band: median %.1f us\n", cv);
  else
    std::printf("  anchor: python3-opencv not available\n");
  lanefind_reset();
  return 0;
}
