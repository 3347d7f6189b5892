// One minute of two-camera recording from pre-encoded frames: the library
// against ffmpeg muxing the same streams into AVI (-c copy) and against dd
// writing the same bytes, CPU and wall time, median of five runs each.
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>

#include "avi_media.h"
#include "board/testing.h"

namespace {

bench::Cost median(std::vector<bench::Cost> v) {
  std::sort(v.begin(), v.end(), [](const bench::Cost& a, const bench::Cost& b) { return a.wall_s < b.wall_s; });
  bench::Cost m = v[v.size() / 2];
  std::vector<double> cpu;
  for (auto& c : v) cpu.push_back(c.cpu_s);
  std::sort(cpu.begin(), cpu.end());
  m.cpu_s = cpu[cpu.size() / 2];
  return m;
}

}  // namespace

int main() {
  board::testing::TempBoard board;
  if (!board.ok()) return 1;
  bench::Footage f;
  if (!bench::footage(&f)) return 1;
  const std::string lib = board.at("/mnt/SD0/lib.avi");
  const std::string ff = board.at("/mnt/SD0/ffmpeg.avi");
  const std::string dd = board.at("/mnt/SD0/dd.avi");
  // The floor: the same frames and sound written as they lie in memory, one
  // write each, with no container around them.
  const std::string raw = board.at("/mnt/SD0/raw.bin");
  auto plain = [&] {
    int fd = ::open(raw.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    for (size_t i = 0; i < f.front.size(); ++i) {
      (void)!::write(fd, f.ring.data() + f.front_at[i], f.front[i].size());
      (void)!::write(fd, f.ring.data() + f.rear_at[i], f.rear[i].size());
      if (i % 3 == 0 && (i / 3 + 1) * 4096 <= f.pcm.size()) (void)!::write(fd, f.pcm.data() + i / 3 * 4096, 4096);
    }
    ::close(fd);
  };
  std::vector<bench::Cost> l, m, d, p;
  for (int run = 0; run < 5; ++run) {
    std::filesystem::remove(lib);
    l.push_back(bench::measure_self([&] { bench::write_minute("/mnt/SD0/lib.avi", f, true); }));
    std::filesystem::remove(ff);
    m.push_back(bench::measure_child({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-framerate",
                                      "30", "-i", f.dir + "/front.h264", "-f", "h264", "-framerate", "30", "-i",
                                      f.dir + "/rear.h264", "-f", "s16le", "-ar", "22050", "-ac", "1", "-i",
                                      f.dir + "/audio.pcm", "-map", "0", "-map", "1", "-map", "2", "-c", "copy", ff}));
    std::filesystem::remove(dd);
    d.push_back(bench::measure_child({"/usr/bin/dd", "if=" + lib, "of=" + dd, "bs=256k"}));
    std::filesystem::remove(raw);
    p.push_back(bench::measure_self(plain));
  }
  auto L = median(l), M = median(m), D = median(d), P = median(p);
  std::printf("one minute, two cameras 1280x720 @ 8 Mbit/s, 22050 Hz mono, %zu + %zu frames\n", f.front.size(),
              f.rear.size());
  std::printf("  library     %9.1f MB  wall %6.3f s  cpu %6.3f s\n", std::filesystem::file_size(lib) / 1e6, L.wall_s,
              L.cpu_s);
  std::printf("  ffmpeg copy %9.1f MB  wall %6.3f s  cpu %6.3f s\n", std::filesystem::file_size(ff) / 1e6, M.wall_s,
              M.cpu_s);
  std::printf("  dd bs=256k  %9.1f MB  wall %6.3f s  cpu %6.3f s\n", std::filesystem::file_size(dd) / 1e6, D.wall_s,
              D.cpu_s);
  std::printf("  plain writes %8.1f MB  wall %6.3f s  cpu %6.3f s  (frames alone, no container)\n",
              std::filesystem::file_size(raw) / 1e6, P.wall_s, P.cpu_s);
  std::printf("  library/ffmpeg cpu %.2f, library/dd wall %.2f\n", M.cpu_s > 0 ? L.cpu_s / M.cpu_s : 0,
              D.wall_s > 0 ? L.wall_s / D.wall_s : 0);
  std::printf("  library/plain wall %.2f\n", P.wall_s > 0 ? L.wall_s / P.wall_s : 0);
  return 0;
}
