// Long runs of the real fenwix on a fresh simulated board, judged by the
// files it leaves.
//   bench_record_drive drive MINUTES    record MINUTES of driving, power off,
//                                       then check every Driving file: about
//                                       60 s, closed as NOR, read by ffprobe,
//                                       and the front frames running on from
//                                       one file into the next (no gap of
//                                       more than a frame and a half, no
//                                       overlap)
//   bench_record_drive cut KILLS        KILLS times: run 5..20 s (random),
//                                       SIGKILL; after the next start (which
//                                       repairs) every file is read by
//                                       ffprobe; reports how much footage
//                                       before each kill is missing
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "board/clock.h"
#include "board/testing.h"
#include "common/msgq.h"
#include "common/tick.h"
#include "encoder/fsh.h"
#include "record/record.avilib.h"
#include "record/record.avilib_testutil.h"

using dashcam::ControlMessage;
using namespace fenwix;
namespace fs = std::filesystem;

namespace {

pid_t start_fenwix(const board::testing::TempBoard& b, int run) {
  const std::string log = b.at("/board/fenwix." + std::to_string(run) + ".log");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(b.at("/app").c_str()) != 0) _exit(126);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    unsetenv("LD_PRELOAD");
    execl("./bin/fenwix", "./bin/fenwix", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool wait_report(int q, int32_t code, uint32_t ms) {
  const uint64_t end = dashcam::mono_ms() + ms;
  while (dashcam::mono_ms() < end) {
    ControlMessage m{};
    if (dashcam::msgq_recv_timeout(q, dashcam::MBOX_UI, &m, 100) != dashcam::RecvResult::Ok) continue;
    if (m.code == code) return true;
  }
  return false;
}

void send(int q, int32_t code, int32_t value = 0) {
  ControlMessage m{};
  m.mailbox = dashcam::MBOX_SYSTEM;
  m.code = code;
  m.value = value;
  dashcam::msgq_send(q, m);
}

int wait_exit(pid_t pid, uint32_t ms) {
  const uint64_t end = dashcam::mono_ms() + ms;
  while (dashcam::mono_ms() < end) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return st;
    usleep(5000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Front frame header times of a file, in file order.
std::vector<int64_t> front_times(const std::string& host) {
  std::vector<int64_t> out;
  AviFile* a = AVI_scan_host_file(host.c_str(), 1, 0);
  if (a == nullptr) return out;
  FILE* f = std::fopen(host.c_str(), "rb");
  for (int i = 0; f && i < a->index_count; ++i) {
    const AviIndexEntry& e = a->index_entries[i];
    if (std::memcmp(e.id + 2, "tx", 2) != 0) continue;
    uint8_t raw[FSH_SIZE];
    if (fseeko(f, e.offset + 8, SEEK_SET) != 0 || std::fread(raw, 1, FSH_SIZE, f) != FSH_SIZE) break;
    const FSH h = FSH::from(raw);
    if (h.ch() == 0) out.push_back(h.time_ms());
  }
  if (f) std::fclose(f);
  AVI_close_file(a);
  return out;
}

std::vector<std::string> avi_files(const board::testing::TempBoard& b, const char* dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(b.at(dir), ec))
    if (e.path().extension() == ".avi") v.push_back(e.path().string());
  std::sort(v.begin(), v.end());
  return v;
}

int drive(double minutes) {
  board::testing::TempBoard b;
  const int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  send(q, dashcam::MSG_UI_SET_ACC, 1);
  send(q, dashcam::MSG_UI_CFG_COMPLETE);
  const pid_t pid = start_fenwix(b, 0);
  if (!wait_report(q, dashcam::MSG_UI_REC_READY, 30000)) {
    std::printf("no MSG_UI_REC_READY\n");
    return 1;
  }
  const uint64_t t0 = dashcam::mono_ms();
  // Take the reports as cockpit does: left in the queue they would fill it
  // and the engine's later messages would be lost.
  int reports = 0;
  while (dashcam::mono_ms() - t0 < static_cast<uint64_t>(minutes * 60000)) {
    ControlMessage m{};
    if (dashcam::msgq_recv_timeout(q, dashcam::MBOX_UI, &m, 500) == dashcam::RecvResult::Ok) ++reports;
  }
  std::printf("reports taken during the drive: %d\n", reports);
  const uint64_t off = dashcam::mono_ms();
  send(q, dashcam::MSG_POWER_OFF);
  const bool closed = wait_report(q, dashcam::MSG_UI_CLOSED_FENWIX, 10000);
  const uint64_t off_ms = dashcam::mono_ms() - off;
  wait_exit(pid, 10000);

  const auto files = avi_files(b, "/mnt/SD0/Driving");
  int bad = 0, probed = 0, decode_bad = 0;
  int64_t prev_last = 0;
  std::vector<double> lengths;
  int64_t worst_gap = 0, overlaps = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    const bool nor = files[k].find("NOR") != std::string::npos;
    const auto streams = testmedia::probe(files[k]);
    const bool ok = !streams.empty() && streams[0].codec == "h264" && streams[0].packets > 0;
    probed += ok;
    const auto t = front_times(files[k]);
    const std::string decode = testmedia::decode_errors(files[k]);
    if (!decode.empty()) {
      ++decode_bad;
      std::printf("ffmpeg complains about %s:\n%s", files[k].c_str(), decode.substr(0, 400).c_str());
    }
    if (!nor || !ok || t.empty()) {
      ++bad;
      std::printf("bad file %s (tag %s, ffprobe %s)\n", files[k].c_str(), nor ? "NOR" : "?", ok ? "ok" : "failed");
      continue;
    }
    lengths.push_back((t.back() - t.front()) / 1000.0);
    if (prev_last != 0) {
      const int64_t gap = t.front() - prev_last;
      worst_gap = std::max(worst_gap, gap);
      if (gap <= 0) ++overlaps;
    }
    prev_last = t.back();
  }
  std::printf("drive of %.1f min: %zu Driving files, %d read by ffprobe, %d bad, %d with ffmpeg decode errors\n",
              minutes, files.size(), probed, bad, decode_bad);
  for (size_t k = 0; k < lengths.size(); ++k) std::printf("  file %zu: %.2f s\n", k + 1, lengths[k]);
  std::printf("largest step between files: %lld ms; overlaps: %lld\n", static_cast<long long>(worst_gap),
              static_cast<long long>(overlaps));
  std::printf("power-off: MSG_UI_CLOSED_FENWIX %s after %llu ms\n", closed ? "came" : "did NOT come",
              static_cast<unsigned long long>(off_ms));
  return bad == 0 && decode_bad == 0 && closed && worst_gap <= 50 && overlaps == 0 ? 0 : 1;
}

int cut(int kills) {
  board::testing::TempBoard b;
  const int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> run_ms(5000, 20000);
  std::vector<int64_t> kill_ms;
  for (int k = 0; k <= kills; ++k) {
    dashcam::msgq_drain(q, dashcam::MBOX_UI);
    send(q, dashcam::MSG_UI_SET_ACC, 1);
    send(q, dashcam::MSG_UI_CFG_COMPLETE);
    const pid_t pid = start_fenwix(b, k);
    if (!wait_report(q, dashcam::MSG_UI_REC_READY, 30000)) {
      std::printf("run %d: no MSG_UI_REC_READY\n", k);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return 1;
    }
    if (k == kills) {  // the last start repaired the previous run's files
      sleep(2);
      send(q, dashcam::MSG_POWER_OFF);
      wait_report(q, dashcam::MSG_UI_CLOSED_FENWIX, 10000);
      wait_exit(pid, 10000);
      break;
    }
    usleep(static_cast<useconds_t>(run_ms(rng)) * 1000);
    const timespec ts = board::wall_now();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    kill_ms.push_back(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    std::fprintf(stderr, "kill %d of %d\n", k + 1, kills);
  }
  int bad = 0, files = 0;
  std::vector<int64_t> ends;
  for (const char* dir : {"/mnt/SD0/Driving", "/mnt/SD0/Event", "/mnt/SD0/Parking"}) {
    for (const auto& f : avi_files(b, dir)) {
      ++files;
      const auto streams = testmedia::probe(f);
      if (streams.empty() || streams[0].codec != "h264") {
        ++bad;
        std::printf("unreadable: %s\n", f.c_str());
        continue;
      }
      const auto t = front_times(f);
      if (!t.empty()) ends.push_back(t.back());
    }
  }
  // Footage missing before each kill: the kill time minus the last frame
  // kept before it.
  int64_t worst = 0, sum = 0;
  for (int64_t km : kill_ms) {
    int64_t last = 0;
    for (int64_t e : ends)
      if (e <= km && e > last) last = e;
    const int64_t missing = last ? km - last : -1;
    if (missing < 0) {
      ++bad;
      continue;
    }
    worst = std::max(worst, missing);
    sum += missing;
  }
  std::printf("power cuts: %d kills, %d files, %d unreadable or without footage before a kill\n", kills, files, bad);
  if (!kill_ms.empty())
    std::printf("footage missing before a kill: worst %lld ms, mean %lld ms\n", static_cast<long long>(worst),
                static_cast<long long>(sum / static_cast<int64_t>(kill_ms.size())));
  return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "drive";
  if (what == "drive") return drive(argc > 2 ? std::atof(argv[2]) : 3.0);
  if (what == "cut") return cut(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  std::fprintf(stderr, "usage: bench_record_drive drive MINUTES | cut KILLS\n");
  return 2;
}
