// CPU and memory of the recording engine's own video-path threads per
// recorded minute, with two cameras: the data-queue readers (two clients
// copying every entry out, as the writers do), the elapsed-time thread and
// the overlay thread. The stand-in hardware (cameras and encoder, threads
// named hw_*) is measured apart: it stands for the SoC's codec.
//
//   bench_video_path [seconds] [resolution index]   (default 20 s, index 1)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board/node.h"
#include "board/testing.h"
#include "devices/video_board.h"
#include "encoder/encoder.data_queue.h"
#include "encoder/encoder.overlay.h"
#include "encoder/encoder.video.h"
#include "hal/orchard/hal_capture.h"
#include "nca_malloc.h"
#include "testing/settings.h"

namespace {

// User plus system CPU time of one thread since it started. The name is no key: threads may share
// one, and main adds those up.
struct ThreadCpu {
  std::string name;
  double seconds;
};

// utime + stime of every thread of this process, by name.
std::vector<ThreadCpu> thread_cpu() {
  std::vector<ThreadCpu> out;
  long hz = sysconf(_SC_CLK_TCK);
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream cf(base + "/comm");
    std::string name;
    std::getline(cf, name);
    std::ifstream sf(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(sf)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself hold spaces or a ')', so the split
    // starts after the last one. That makes fields[0] the state, third in the stat line, and
    // fields[11] and fields[12] utime and stime, the 14th and 15th.
    size_t p = stat.rfind(')');
    // A thread can end between the directory listing and this read; its stat then comes back empty
    // and it is left out.
    if (p == std::string::npos) continue;
    std::istringstream is(stat.substr(p + 2));
    std::string f;
    std::vector<std::string> fields;
    while (is >> f) fields.push_back(f);
    if (fields.size() < 13) continue;
    // The kernel counts in clock ticks: at 100 per second, 150 user and 50 system ticks make 2.0
    // s.
    double s = (std::stod(fields[11]) + std::stod(fields[12])) / double(hz);
    out.push_back({name, s});
  }
  closedir(d);
  return out;
}

// Resident memory in KiB, or 0 when no VmRSS line can be read.
long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  int resol = argc > 2 ? std::atoi(argv[2]) : 1;
  // Text that is no number reads as 0 and gets the default too; the rates below divide by this
  // value.
  if (seconds <= 0) seconds = 20;
  board::testing::TempBoard tb;
  if (!tb.ok()) {
    std::fprintf(stderr, "board: %s\n", tb.error().c_str());
    return 1;
  }
  board::write_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check", "1\n");
  long rss0 = rss_kb();
  fenwix::EncoderVideoConfig cfg;
  cfg.cameras = 2;
  cfg.cam[0].resol = uint32_t(resol);
  cfg.cam[1].resol = uint32_t(resol);
  fenwix::testsettings::use_video_settings(cfg);
  // Drops what is printed to stdout during the run; the report itself goes to stderr.
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
  (void)quiet;
  if (fenwix::init_encoder() != 1 || fenwix::init_overlay_manager() != 1) {
    std::fprintf(stderr, "bring-up failed\n");
    return 1;
  }
  std::atomic<bool> run{true};
  std::atomic<uint64_t> bytes{0}, entries{0};
  // Each reader opens its own queue client and reuses one buffer of the largest entry size. An
  // empty pop counts nothing and leads back to the check of run, which ends the loop.
  auto reader = [&](uint32_t mask, fenwix::PopRole role, const char* name) {
    pthread_setname_np(pthread_self(), name);
    int32_t id = fenwix::data_queue_pop_create(mask, role);
    std::vector<uint8_t> buf(fenwix::DQ_MAX_ENTRY);
    while (run.load()) {
      uint32_t n = fenwix::data_queue_pop(id, buf.data(), uint32_t(buf.size()));
      if (n) {
        bytes += n;
        entries++;
      }
    }
    fenwix::data_queue_pop_close(id);
  };
  std::thread a(reader, 0xF, fenwix::PopRole::Continuous, "rec_cont");
  std::thread b(reader, 0xF, fenwix::PopRole::Event, "rec_event");
  auto before = thread_cpu();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Sampled while the readers still run: a thread that has ended is gone from /proc/self/task, and
  // its time with it.
  auto after = thread_cpu();
  long rss1 = rss_kb();
  run = false;
  // Both readers must have left data_queue_pop before the queue is torn down.
  a.join();
  b.join();
  fenwix::deinit_overlay_manager();
  fenwix::deinit_data_queue();
  fenwix::hal_capture_forget();
  fenwix::hal_encoder_close();
  devices::video_testing::reset();

  std::map<std::string, double> used;
  // Same-named threads are summed: 1.5 s and 2.7 s after, less 1.0 s and 2.0 s before, leave 1.2
  // s.
  for (const auto& t : after) used[t.name] += t.seconds;
  for (const auto& t : before) used[t.name] -= t.seconds;
  double own = 0, hw = 0;
  double per_min = 60.0 / seconds;
  std::fprintf(stderr, "video path, two cameras at resolution index %d, %d s (figures per recorded minute):\n",
               resol, seconds);
  for (const auto& [name, s] : used) {
    bool is_hw = name.rfind("hw_", 0) == 0;
    (is_hw ? hw : own) += s;
    std::fprintf(stderr, "  %-16s %8.3f CPU s%s\n", name.c_str(), s * per_min, is_hw ? "  (stand-in hardware)" : "");
  }
  std::fprintf(stderr, "  fenwix threads:  %8.3f CPU s/min (%.2f %% of one core)\n", own * per_min,
               own / seconds * 100);
  std::fprintf(stderr, "  stand-in codec:  %8.3f CPU s/min\n", hw * per_min);
  // Both readers add to the same counters, so half is one reader's share.
  std::fprintf(stderr, "  entries read:    %8.0f /min, %.1f MiB/min per reader\n", entries.load() / 2.0 * per_min,
               bytes.load() / 2.0 / 1048576.0 * per_min);
  // Read after the teardown, so it counts blocks still held then, whereas rss1 was taken before
  // it.
  auto st = fenwix::nca_malloc_stats();
  std::fprintf(stderr, "  RSS growth:      %ld KiB (stand-in ring and frames included); fenwix blocks live: %zu\n",
               rss1 - rss0, st.live_blocks);
  return 0;
}
