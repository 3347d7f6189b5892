// Repairing a one-minute two-camera recording cut by a power loss (index
// rebuilt from the chunks, idx1 appended, header rewritten) against reading
// the same file once from start to end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "avi_media.h"
#include "board/testing.h"

// Each of the five runs writes a fresh unclosed file and cuts it, since the repair changes the
// file and a second pass would find it already mended.
int main() {
  board::testing::TempBoard board;
  if (!board.ok()) return 1;
  bench::Footage f;
  if (!bench::footage(&f)) return 1;
  const std::string cut = board.at("/mnt/SD0/cut.avi");
  std::vector<bench::Cost> rep, rd;
  for (int run = 0; run < 5; ++run) {
    bench::write_minute("/mnt/SD0/cut.avi", f, false);
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 12345);  // mid-chunk
    // Read before the repair, so both work on the same cut file and the repair finds its pages in
    // the cache.
    rd.push_back(bench::measure_self([&] {
      int fd = ::open(cut.c_str(), O_RDONLY);
      static char buf[256 * 1024];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }));
    // Scan and close are timed as one, because the close is what writes the index and header.
    rep.push_back(bench::measure_self([&] {
      fenwix::AviFile* a = fenwix::AVI_scan_file("/mnt/SD0/cut.avi", 1, 1);
      if (a) fenwix::AVI_close_file(a);
    }));
  }
  // Picks a whole run by wall time, so the CPU figure printed is that run's own, not a separate
  // CPU median.
  auto med = [](std::vector<bench::Cost> v) {
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.wall_s < b.wall_s; });
    return v[v.size() / 2];
  };
  auto R = med(rep), D = med(rd);
  std::printf("repair of a cut one-minute two-camera file (%.1f MB, warm cache)\n",
              std::filesystem::file_size(cut) / 1e6);
  std::printf("  repair       wall %7.2f ms  cpu %7.2f ms\n", R.wall_s * 1e3, R.cpu_s * 1e3);
  std::printf("  read it once wall %7.2f ms  cpu %7.2f ms\n", D.wall_s * 1e3, D.cpu_s * 1e3);
  std::printf("  repair/read  %.2f\n", D.wall_s > 0 ? R.wall_s / D.wall_s : 0);
  return 0;
}
