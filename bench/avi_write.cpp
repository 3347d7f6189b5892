// One minute of two-camera recording from pre-encoded frames: the library
// against ffmpeg muxing the same streams into AVI (-c copy) and against dd
// writing the same bytes, CPU and wall time, median of seven runs each.
//
// Kept fair: every writer writes a new file on the same file system (the
// board root), from a source that is warm (the library and the plain writes
// from memory, dd and ffmpeg from files read just before), the runs are
// interleaved, and each measurement starts with nothing of the previous one
// left dirty in the page cache (fdatasync of every output before it). Two
// ways: into the page cache (what the writer's thread waits for), and with
// the data on the disk at the end (fdatasync / dd conv=fdatasync).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "avi_media.h"
#include "board/testing.h"

namespace {

struct Series {
  std::vector<double> wall, cpu;
  void add(const bench::Cost& c) { wall.push_back(c.wall_s), cpu.push_back(c.cpu_s); }
  static double med(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double w() const { return med(wall); }
  double c() const { return med(cpu); }
};

void sync_file(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  ::close(fd);
}

void warm(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return;
  static char buf[256 * 1024];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // "once": the library writes the minute once and nothing else runs, for
  // strace -c or valgrind --tool=callgrind.
  const bool once = argc > 1 && std::string(argv[1]) == "once";
  const int runs = argc > 1 && !once ? std::max(1, std::atoi(argv[1])) : 7;
  board::testing::TempBoard board;
  if (!board.ok()) return 1;
  bench::Footage f;
  if (!bench::footage(&f)) return 1;
  if (once) return bench::write_minute("/mnt/SD0/lib.avi", f, true) ? 0 : 1;
  const std::string lib = board.at("/mnt/SD0/lib.avi");
  const std::string src = board.at("/mnt/SD0/src.avi");  // dd's input
  const std::string out = board.at("/mnt/SD0/out.avi");
  const std::string raw = board.at("/mnt/SD0/raw.bin");
  bench::write_minute("/mnt/SD0/src.avi", f, true);
  const auto bytes = std::filesystem::file_size(src);
  // The library's calls: one per video and sound chunk (frame headers ride
  // along), the header rewrites and the close.
  const size_t chunks = f.front.size() + f.rear.size() + f.pcm.size() / 4096;
  const size_t mean_call = bytes / chunks / 4096 * 4096;
  const std::string same_bs = "bs=" + std::to_string(mean_call);

  // The floor: the same frames and sound written as they lie in memory, one
  // write each, with no container around them.
  auto plain = [&] {
    int fd = ::open(raw.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    for (size_t i = 0; i < f.front.size(); ++i) {
      (void)!::write(fd, f.ring.data() + f.front_at[i], f.front[i].size());
      (void)!::write(fd, f.ring.data() + f.rear_at[i], f.rear[i].size());
      if (i % 3 == 0 && (i / 3 + 1) * 4096 <= f.pcm.size()) (void)!::write(fd, f.pcm.data() + i / 3 * 4096, 4096);
    }
    ::close(fd);
  };
  auto library = [&](bool durable) {
    bench::write_minute("/mnt/SD0/lib.avi", f, true);
    if (durable) sync_file(lib);
  };
  const std::vector<std::string> ffmpeg = {
      "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-framerate", "30", "-i",
      f.dir + "/front.h264", "-f", "h264", "-framerate", "30", "-i", f.dir + "/rear.h264", "-f", "s16le", "-ar",
      "22050", "-ac", "1", "-i", f.dir + "/audio.pcm", "-map", "0", "-map", "1", "-map", "2", "-c", "copy", out};

  std::map<std::string, Series> s;
  auto clean = [&] {
    for (const auto* p : {&lib, &out, &raw}) {
      sync_file(*p);
      std::filesystem::remove(*p);
    }
    warm(src);
  };
  for (int run = 0; run < runs; ++run) {
    clean();
    s["library"].add(bench::measure_self([&] { library(false); }));
    clean();
    s["dd bs=256k"].add(bench::measure_child({"/usr/bin/dd", "if=" + src, "of=" + out, "bs=256k"}));
    clean();
    s["dd same"].add(bench::measure_child({"/usr/bin/dd", "if=" + src, "of=" + out, same_bs}));
    clean();
    s["plain"].add(bench::measure_self(plain));
    clean();
    for (const auto& in : {"/front.h264", "/rear.h264", "/audio.pcm"}) warm(f.dir + in);
    s["ffmpeg"].add(bench::measure_child(ffmpeg));
    clean();
    s["library+sync"].add(bench::measure_self([&] { library(true); }));
    clean();
    s["dd+sync"].add(bench::measure_child({"/usr/bin/dd", "if=" + src, "of=" + out, "bs=256k", "conv=fdatasync"}));
  }
  clean();
  const Series &L = s["library"], &D = s["dd bs=256k"], &DS = s["dd same"], &P = s["plain"], &M = s["ffmpeg"],
               &LS = s["library+sync"], &DD = s["dd+sync"];
  std::printf("one minute, two cameras 1280x720 @ 8 Mbit/s, 22050 Hz mono, %zu + %zu frames, %.1f MB, median of %d\n",
              f.front.size(), f.rear.size(), bytes / 1e6, runs);
  auto row = [](const char* name, const Series& x) {
    std::printf("  %-34s wall %7.1f ms  cpu %7.1f ms\n", name, x.w() * 1e3, x.c() * 1e3);
  };
  std::printf(" into the page cache:\n");
  row("library", L);
  row("ffmpeg -c copy", M);
  row("dd bs=256k", D);
  row(("dd " + same_bs + " (library's mean call)").c_str(), DS);
  row("plain writes (frames alone)", P);
  std::printf(" on the disk at the end:\n");
  row("library + fdatasync", LS);
  row("dd bs=256k conv=fdatasync", DD);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("  library/ffmpeg cpu %.2f\n", ratio(L.c(), M.c()));
  std::printf("  library/dd wall %.2f (bs=256k), %.2f (same mean call), %.2f (both on the disk)\n", ratio(L.w(), D.w()),
              ratio(L.w(), DS.w()), ratio(LS.w(), DD.w()));
  std::printf("  library/plain wall %.2f\n", ratio(L.w(), P.w()));
  return 0;
}
