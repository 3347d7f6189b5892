// A quota pass on a card holding 1,000 and 20,000 recordings: the pass works
// from the running counts and the index heads, so its cost must not grow
// with the number of files (no rescan per pass). Also the start-up scan that
// builds the indexes once, for comparison.
#include <chrono>
#include <memory>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <fcntl.h>

#include "board/testing.h"
#include "disk/disk.vonk.h"
#include "system/system.config.h"

namespace {

namespace fs = std::filesystem;

int big_card(const char*, fenwix::DiskSpace* out) {
  *out = fenwix::DiskSpace{256000000000ull, 100000000000ull};
  return 0;
}

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The removals' log lines would drown the figures.
struct QuietStdout {
  int saved;
  QuietStdout() {
    std::fflush(stdout);
    saved = ::dup(1);
    int n = ::open("/dev/null", O_WRONLY);
    ::dup2(n, 1);
    ::close(n);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
};

void run(int files) {
  board::testing::TempBoard board;
  fenwix::SystemConfig* c = fenwix::GetSystemConfig();
  std::memset(c, 0, sizeof *c);
  fenwix::SetSystemConfigDefaults(c, 0, 0);
  fenwix::disk_set_space_probe(big_card);
  fenwix::disk_set_removal_pause_ms(0);
  const std::string dir = board.at("/mnt/SD0/Driving");
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i) {
    char n[64];
    std::snprintf(n, sizeof n, "/%08d-%06d_NOR_D2.avi", 20260101 + i / 86400, i % 86400);
    std::ofstream(dir + n).close();
    fs::resize_file(dir + n, 5000000);  // sparse
  }
  auto quiet = std::make_unique<QuietStdout>();
  double t0 = now_us();
  fenwix::qx_disk_manage_init("/mnt/SD0", 2);
  double scan = now_us() - t0;
  const int passes = 20000;
  t0 = now_us();
  for (int i = 0; i < passes; ++i) fenwix::disk_quota_pass();
  double pass = (now_us() - t0) / passes;
  // One removal per pass while over quota: the cost of recycling one file.
  fenwix::GetSystemConfig()->inf_ratio = 0;
  fenwix::disk_quota_recompute();
  const int removals = 200;
  t0 = now_us();
  for (int i = 0; i < removals; ++i) fenwix::disk_quota_pass();
  double removal = (now_us() - t0) / removals;
  quiet.reset();
  std::printf("  %6d recordings: start scan %8.1f ms, quota pass %6.2f us, pass with one removal %7.1f us\n", files,
              scan / 1000, pass, removal);
  fenwix::disk_set_space_probe(nullptr);
}

}  // namespace

int main() {
  std::printf("quota pass (Driving holds the recordings; statfs stand-in)\n");
  run(1000);
  run(20000);
  return 0;
}
