// Long runs of the real fenwix on a fresh simulated board, judged by the
// files it leaves.
//   bench_record_drive drive MINUTES    record MINUTES of driving, power off,
//                                       then check every Driving file: about
//                                       60 s, closed as NOR, read by ffprobe,
//                                       and the front frames running on from
//                                       one file into the next (no gap of
//                                       more than a frame and a half, no
//                                       overlap)
//                                       and the frame counters the cameras
//                                       draw, decoded from both tracks of
//                                       every file, running on with none
//                                       lost or doubled; with "event" the
//                                       event key is pressed half-way and the
//                                       counters are followed into the event
//                                       file and out of it
//   bench_record_drive cut KILLS        KILLS times: run 5..20 s (random),
//                                       SIGKILL (an event key pressed in
//                                       every other run); after the next
//                                       start (which repairs) every file is
//                                       read by ffprobe and its declared
//                                       duration compared with its frames;
//                                       reports how much footage before each
//                                       kill is missing
//   bench_record_drive poweroff RUNS [LOAD]
//                                       RUNS times: record 4..8 s, then
//                                       MSG_POWER_OFF; the time until
//                                       MSG_UI_CLOSED_FENWIX, and the log's
//                                       order (recordings closed before the
//                                       encoder stops), with LOAD other
//                                       engines recording side by side
//   bench_record_drive load SECONDS     one engine recording (the load of
//                                       poweroff); ends on SIGTERM
//   bench_record_drive fill [SIZE] [RECYCLES] [MINUTES]
//                                       a card laid out at SIZE (default 2G)
//                                       by `boardsim layout --card-size`,
//                                       recorded on until RECYCLES (default
//                                       3) Driving files were recycled or
//                                       MINUTES (default 60) passed: the time
//                                       to fill, each file recycled, the step
//                                       in footage where each new file began
//                                       after a recycle, the card's use
//                                       against its size and the host's free
//                                       space
#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "board/card.h"
#include "board/card_size.h"
#include "board/clock.h"
#include "board/testing.h"
#include "common/msgq.h"
#include "common/tick.h"
#include "encoder/fsh.h"
#include "record/record.avilib.h"
#include "testing/engine.h"
#include "testing/media.h"
#include "devices/video_board.h"

using dashcam::ControlMessage;
using namespace fenwix;
namespace fs = std::filesystem;

namespace {

pid_t start_fenwix(const board::testing::TempBoard& b, int run) {
  fenwix::enginetest::EngineStart how;
  how.log = "/board/fenwix." + std::to_string(run) + ".log";
  how.append = false;
  return fenwix::enginetest::start_engine(b, how);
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

// Frame header times of a file per camera (0 front, 1 rear), in file order.
struct HeaderTimes {
  std::vector<int64_t> ch[2];
};
HeaderTimes header_times(const std::string& host) {
  HeaderTimes out;
  AviFile* a = AVI_scan_host_file(host.c_str(), 1, 0);
  if (a == nullptr) return out;
  FILE* f = std::fopen(host.c_str(), "rb");
  for (int i = 0; f && i < a->index_count; ++i) {
    const AviIndexEntry& e = a->index_entries[i];
    if (std::memcmp(e.id + 2, "tx", 2) != 0) continue;
    uint8_t raw[FSH_SIZE];
    if (fseeko(f, e.offset + 8, SEEK_SET) != 0 || std::fread(raw, 1, FSH_SIZE, f) != FSH_SIZE) break;
    const FSH h = FSH::from(raw);
    out.ch[h.ch() & 1].push_back(h.time_ms());
  }
  if (f) std::fclose(f);
  AVI_close_file(a);
  return out;
}

std::vector<int64_t> front_times(const std::string& host) { return header_times(host).ch[0]; }

std::vector<std::string> avi_files(const board::testing::TempBoard& b, const char* dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(b.at(dir), ec))
    if (e.path().extension() == ".avi") v.push_back(e.path().string());
  std::sort(v.begin(), v.end());
  return v;
}

// One track's counters over a row of files: frames lost and doubled at the
// steps between consecutive frames (within and between files).
struct Track {
  int last = -1;
  long frames = 0, lost = 0, doubled = 0, unreadable = 0, worst_step_lost = 0;
  void add(const std::vector<int>& counters) {
    for (int c : counters) {
      ++frames;
      if (c < 0) {
        ++unreadable;
        continue;
      }
      if (last >= 0) {
        const int step = (c - last + 65536) % 65536;
        if (step == 0 || step > 32768) {
          ++doubled;
        } else if (step > 1) {
          lost += step - 1;
          worst_step_lost = std::max<long>(worst_step_lost, step - 1);
        }
      }
      last = c;
    }
  }
};

// cockpit's start-up burst (ACC on), then fenwix until MSG_UI_REC_READY:
// its pid, or -1 (the engine stopped) when the report does not come.
pid_t start_driving(const board::testing::TempBoard& b, int q) {
  send(q, dashcam::MSG_UI_SET_ACC, 1);
  send(q, dashcam::MSG_UI_CFG_COMPLETE);
  const pid_t pid = start_fenwix(b, 0);
  if (wait_report(q, dashcam::MSG_UI_REC_READY, 30000)) return pid;
  std::printf("no MSG_UI_REC_READY\n");
  wait_exit(pid, 0);
  return -1;
}

int drive(double minutes, bool with_event) {
  board::testing::TempBoard b;
  const int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  const pid_t pid = start_driving(b, q);
  if (pid < 0) return 1;
  const uint64_t t0 = dashcam::mono_ms();
  // Take the reports as cockpit does: left in the queue they would fill it
  // and the engine's later messages would be lost.
  int reports = 0;
  bool pressed = false;
  while (dashcam::mono_ms() - t0 < static_cast<uint64_t>(minutes * 60000)) {
    if (with_event && !pressed && dashcam::mono_ms() - t0 > static_cast<uint64_t>(minutes * 30000)) {
      send(q, dashcam::MSG_UI_SHORT_KEY);
      pressed = true;
    }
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

  // Both tracks' drawn counters, file after file in the order of their
  // footage. With an event, its file sits between the continuous file it
  // cut and the one after it; the continuous file after an event starts a
  // second before the event's end (by design), so that step is judged for
  // loss only.
  struct Rec {
    std::string path;
    int64_t first;
    bool event;
  };
  std::vector<Rec> recs;
  for (const auto& f : files) {
    const auto t = front_times(f);
    if (!t.empty()) recs.push_back({f, t.front(), false});
  }
  for (const auto& f : avi_files(b, "/mnt/SD0/Event")) {
    const auto t = front_times(f);
    if (!t.empty()) recs.push_back({f, t.front(), true});
  }
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& c) { return a.first < c.first; });
  long lost_total = 0, doubled_total = 0;
  for (int stream = 0; stream < 2; ++stream) {
    Track track;
    long event_overlap = 0;
    for (size_t k = 0; k < recs.size(); ++k) {
      AviFile* a = AVI_scan_host_file(recs[k].path.c_str(), 0, 0);
      const int width = a ? (stream == 0 ? a->width : a->ch2_width) : 0;
      const bool has = a && (stream == 0 || a->has_rear);
      if (a) AVI_close_file(a);
      if (!has || width <= 0) continue;
      auto c = testmedia::decoded_counters(recs[k].path, stream, width);
      if (k > 0 && recs[k - 1].event && !c.empty() && track.last >= 0) {
        // After the event file: skip what the event file already holds.
        size_t i = 0;
        while (i < c.size() && c[i] >= 0 && ((track.last - c[i] + 65536) % 65536) < 32768) ++i;
        event_overlap += static_cast<long>(i);
        c.erase(c.begin(), c.begin() + static_cast<long>(i));
      }
      track.add(c);
    }
    std::printf("%s track: %ld frames decoded, %ld lost, %ld doubled, %ld unreadable (largest loss %ld)%s\n",
                stream == 0 ? "front" : "rear", track.frames, track.lost, track.doubled, track.unreadable,
                track.worst_step_lost,
                with_event ? (" ; after the event: " + std::to_string(event_overlap) + " frames repeated by design").c_str()
                           : "");
    lost_total += track.lost;
    doubled_total += track.doubled;
  }
  // With an event the Driving files leave its span to the event file: the
  // counters above judge that step (nothing lost, nothing doubled), not
  // the step between the Driving files' times.
  const bool steps_ok = with_event || worst_gap <= 50;
  return bad == 0 && decode_bad == 0 && closed && steps_ok && overlaps == 0 && lost_total == 0 &&
                 doubled_total == 0
             ? 0
             : 1;
}

// The declared duration of each video stream against what its frames span:
// frames x period within one period of (last - first frame time + period).
struct DurationCheck {
  long files = 0, off = 0;
  double worst_ms = 0;
};

void check_declared_duration(const std::string& host, DurationCheck* d) {
  const HeaderTimes times = header_times(host);
  const std::vector<int64_t>* t = times.ch;
  AviFile* a = AVI_scan_host_file(host.c_str(), 0, 0);
  if (a == nullptr) return;
  const double periods[2] = {a->fps > 0 ? 1000.0 / a->fps : 0, a->ch2_fps > 0 ? 1000.0 / a->ch2_fps : 0};
  const int frames[2] = {a->video_frames, a->ch2_video_frames};
  ++d->files;
  for (int c = 0; c < 2; ++c) {
    if (t[c].size() < 2 || periods[c] <= 0) continue;
    // The declared period as written (whole microseconds).
    const double p = std::floor(periods[c] * 1000.0 + 0.5) / 1000.0;
    const double declared = frames[c] * p;
    // The frames last from the first header's time for one measured period
    // each; a power cut may leave the last frame without its header.
    const double measured_p = static_cast<double>(t[c].back() - t[c].front()) / (t[c].size() - 1);
    const double spanned = measured_p * frames[c];
    const double diff = std::fabs(declared - spanned);
    d->worst_ms = std::max(d->worst_ms, diff);
    if (diff > p) {
      ++d->off;
      std::printf("  %s %s: declared %.0f ms for %.0f ms of frames\n", host.c_str(), c ? "rear" : "front", declared,
                  spanned);
    }
  }
  AVI_close_file(a);
}

std::atomic<bool> g_stop{false};

// One engine recording until SIGTERM (or SECONDS), then powered off: the
// load beside the engine whose power-off is timed.
int load(int seconds) {
  signal(SIGTERM, [](int) { g_stop = true; });
  board::testing::TempBoard b;
  const int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  send(q, dashcam::MSG_UI_SET_ACC, 1);
  send(q, dashcam::MSG_UI_CFG_COMPLETE);
  const pid_t pid = start_fenwix(b, 0);
  const uint64_t t0 = dashcam::mono_ms();
  while (!g_stop && dashcam::mono_ms() - t0 < static_cast<uint64_t>(seconds) * 1000) {
    ControlMessage m{};
    dashcam::msgq_recv_timeout(q, dashcam::MBOX_UI, &m, 200);
  }
  send(q, dashcam::MSG_POWER_OFF);
  wait_report(q, dashcam::MSG_UI_CLOSED_FENWIX, 10000);
  wait_exit(pid, 10000);
  return 0;
}

int poweroff(int runs, int loaders, const char* self) {
  std::vector<pid_t> load_pids;
  for (int i = 0; i < loaders; ++i) {
    const pid_t p = fork();
    if (p == 0) {
      execl(self, self, "load", "3600", static_cast<char*>(nullptr));
      _exit(127);
    }
    load_pids.push_back(p);
  }
  if (loaders > 0) sleep(8);  // the load's engines up and recording
  board::testing::TempBoard b;
  const int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> run_ms(4000, 8000);
  std::vector<uint64_t> took;
  int out_of_order = 0, missing = 0;
  for (int r = 0; r < runs; ++r) {
    dashcam::msgq_drain(q, dashcam::MBOX_UI);
    send(q, dashcam::MSG_UI_SET_ACC, 1);
    send(q, dashcam::MSG_UI_CFG_COMPLETE);
    const pid_t pid = start_fenwix(b, r);
    if (!wait_report(q, dashcam::MSG_UI_REC_READY, 30000)) {
      int st = 0;
      const bool gone = waitpid(pid, &st, WNOHANG) == pid;
      std::printf("run %d: no MSG_UI_REC_READY (%s)\n", r + 1,
                  gone ? ("engine ended, status " + std::to_string(st)).c_str() : "engine still running");
      std::ifstream in(b.at("/board/fenwix." + std::to_string(r) + ".log"));
      std::string line, tail[40];
      long n = 0;
      while (std::getline(in, line)) tail[n++ % 40] = line;
      for (long i = std::max(0L, n - 40); i < n; ++i) std::printf("  | %s\n", tail[i % 40].c_str());
      if (!gone) wait_exit(pid, 0);
      ++missing;
      continue;
    }
    const uint64_t until = dashcam::mono_ms() + static_cast<uint64_t>(run_ms(rng));
    while (dashcam::mono_ms() < until) {
      ControlMessage m{};
      dashcam::msgq_recv_timeout(q, dashcam::MBOX_UI, &m, 100);
    }
    const uint64_t off = dashcam::mono_ms();
    send(q, dashcam::MSG_POWER_OFF);
    const bool closed = wait_report(q, dashcam::MSG_UI_CLOSED_FENWIX, 10000);
    const uint64_t ms = dashcam::mono_ms() - off;
    wait_exit(pid, 10000);
    if (!closed) ++missing;
    took.push_back(closed ? ms : 10000);
    // The order the engine keeps: every file closed before the encoder stops.
    std::ifstream in(b.at("/board/fenwix." + std::to_string(r) + ".log"));
    std::string line;
    long file_close = -1, encoder_stop = -1, n = 0;
    while (std::getline(in, line)) {
      ++n;
      if (line.find("[FILE  CLOSE]") != std::string::npos || line.find("[FILE  Removed]") != std::string::npos)
        file_close = n;
      if (line.find("close capture/encoder") != std::string::npos && encoder_stop < 0) encoder_stop = n;
    }
    const bool ordered = file_close > 0 && encoder_stop > file_close;
    if (!ordered) ++out_of_order;
    std::printf("run %2d: %4llu ms%s\n", r + 1, static_cast<unsigned long long>(took.back()),
                ordered ? "" : "  (recording not closed before the encoder stop)");
  }
  for (pid_t p : load_pids) kill(p, SIGTERM);
  for (pid_t p : load_pids) waitpid(p, nullptr, 0);
  std::sort(took.begin(), took.end());
  if (took.empty()) return 1;
  std::printf("power-off with %d engines beside it, %d runs: median %llu ms, worst %llu ms, over 1 s: %ld, "
              "out of order: %d, no report: %d\n",
              loaders, runs, static_cast<unsigned long long>(took[took.size() / 2]),
              static_cast<unsigned long long>(took.back()),
              static_cast<long>(std::count_if(took.begin(), took.end(), [](uint64_t t) { return t > 1000; })),
              out_of_order, missing);
  return took.back() <= 1000 && out_of_order == 0 && missing == 0 ? 0 : 1;
}

uint64_t host_free(const std::string& path) {
  struct statvfs v{};
  return ::statvfs(path.c_str(), &v) == 0 ? uint64_t(v.f_bavail) * v.f_frsize : 0;
}

// A recording's path without its tag (NNN, NOR, ...), which closing changes.
std::string untagged(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.size() > 19 ? name.substr(0, 16) + name.substr(19) : name;
}

int fill(const std::string& size, int recycles, double minutes) {
  board::testing::TempBoard b;
  if (board::testing::run_boardsim({"layout", b.root(), "--card-size", size}) != 0) {
    std::printf("boardsim layout --card-size %s failed\n", size.c_str());
    return 1;
  }
  const uint64_t card = board::card_size_of(b.root());
  const uint64_t host0 = host_free(b.root());
  std::printf("card of %llu MiB; host free %llu MiB\n", static_cast<unsigned long long>(card >> 20),
              static_cast<unsigned long long>(host0 >> 20));
  const int q = dashcam::msgq_open(dashcam::MSGQ_CONTROL_KEY);
  const pid_t pid = start_driving(b, q);
  if (pid < 0) return 1;
  const uint64_t t0 = dashcam::mono_ms();
  std::vector<std::string> seen;
  struct Recycle {
    std::string name;
    uint64_t at_ms;
  };
  std::vector<Recycle> gone;
  uint64_t min_free = UINT64_MAX, max_used = 0, min_host = host0, next_poll = 0, next_line = 0;
  while (dashcam::mono_ms() - t0 < static_cast<uint64_t>(minutes * 60000)) {
    ControlMessage m{};
    dashcam::msgq_recv_timeout(q, dashcam::MBOX_UI, &m, 200);
    const uint64_t now = dashcam::mono_ms();
    if (now < next_poll) continue;
    next_poll = now + 1000;
    // A file is known by its name without the tag: closing renames the
    // open _NNN_ file to _NOR_.
    const auto files = avi_files(b, "/mnt/SD0/Driving");
    std::vector<std::string> keys;
    for (const auto& f : files) keys.push_back(untagged(f));
    for (const auto& f : seen)
      if (!std::binary_search(keys.begin(), keys.end(), untagged(f))) gone.push_back({f, now - t0});
    seen = files;
    uint64_t capacity = 0, free_bytes = 0;
    if (board::card_space("/mnt/SD0", &capacity, &free_bytes) == 0) min_free = std::min(min_free, free_bytes);
    const uint64_t used = board::card_used_bytes(b.root());
    max_used = std::max(max_used, used);
    min_host = std::min(min_host, host_free(b.root()));
    if (now >= next_line) {
      next_line = now + 60000;
      std::fprintf(stderr, "%3llu min: %zu Driving files, card %llu MiB used, %llu MiB free, %zu recycled\n",
                   static_cast<unsigned long long>((now - t0) / 60000), files.size(),
                   static_cast<unsigned long long>(used >> 20), static_cast<unsigned long long>(free_bytes >> 20),
                   gone.size());
    }
    if (static_cast<int>(gone.size()) >= recycles) break;
  }
  // One more file cut after the last recycle, so the recording is seen to go on.
  const std::string newest = seen.empty() ? "" : seen.back();
  const uint64_t extra_end = dashcam::mono_ms() + 90000;
  while (!gone.empty() && dashcam::mono_ms() < extra_end) {
    ControlMessage m{};
    dashcam::msgq_recv_timeout(q, dashcam::MBOX_UI, &m, 1000);
    const auto files = avi_files(b, "/mnt/SD0/Driving");
    if (!files.empty() && untagged(files.back()) > untagged(newest)) break;
  }
  sleep(3);
  const uint64_t ran = dashcam::mono_ms() - t0;
  send(q, dashcam::MSG_POWER_OFF);
  const bool closed = wait_report(q, dashcam::MSG_UI_CLOSED_FENWIX, 10000);
  wait_exit(pid, 10000);

  // The footage: front frame times of every Driving file left, in order; the
  // step where each file began (the recording gap, a frame period when none).
  const auto files = avi_files(b, "/mnt/SD0/Driving");
  int bad = 0;
  int64_t prev_last = 0, worst_step = 0;
  long overlaps = 0;
  std::vector<std::pair<std::string, int64_t>> steps;
  for (const auto& f : files) {
    const auto streams = testmedia::probe(f);
    const auto t = front_times(f);
    if (streams.empty() || streams[0].codec != "h264" || t.empty()) {
      ++bad;
      std::printf("bad file %s\n", f.c_str());
      continue;
    }
    if (prev_last != 0) {
      const int64_t step = t.front() - prev_last;
      steps.push_back({fs::path(f).filename().string(), step});
      worst_step = std::max(worst_step, step);
      if (step <= 0) ++overlaps;
    }
    prev_last = t.back();
  }
  // The engine's log: each removal and what it said about the card.
  std::ifstream in(b.at("/board/fenwix.0.log"));
  std::string line;
  long removed_lines = 0;
  while (std::getline(in, line))
    if (line.find("[FILE  Removed]") != std::string::npos && line.find("/Driving/") != std::string::npos) {
      ++removed_lines;
      std::printf("  log: %s\n", line.c_str());
    }
  const uint64_t fill_ms = gone.empty() ? 0 : gone.front().at_ms;
  std::printf("card %s: filled (first recycle) after %.1f min; ran %.1f min; %zu Driving files recycled "
              "(%ld removals logged)\n",
              size.c_str(), fill_ms / 60000.0, ran / 60000.0, gone.size(), removed_lines);
  for (const auto& g : gone) std::printf("  recycled at %6.1f s: %s\n", g.at_ms / 1000.0, g.name.c_str());
  std::printf("%zu Driving files left, %d bad; steps between files: largest %lld ms, overlaps %ld\n", files.size(),
              bad, static_cast<long long>(worst_step), overlaps);
  for (const auto& s : steps) std::printf("  %s began %lld ms after the file before\n", s.first.c_str(),
                                          static_cast<long long>(s.second));
  const uint64_t used_end = board::card_used_bytes(b.root());
  std::printf("card use: at most %llu MiB of %llu MiB (at the end %llu MiB); least free read %llu MiB\n",
              static_cast<unsigned long long>(max_used >> 20), static_cast<unsigned long long>(card >> 20),
              static_cast<unsigned long long>(used_end >> 20),
              static_cast<unsigned long long>(min_free == UINT64_MAX ? 0 : min_free >> 20));
  std::printf("host free: %llu MiB at the start, least %llu MiB (the machine is shared: others write too)\n",
              static_cast<unsigned long long>(host0 >> 20), static_cast<unsigned long long>(min_host >> 20));
  std::printf("power-off: MSG_UI_CLOSED_FENWIX %s\n", closed ? "came" : "did NOT come");
  return !gone.empty() && bad == 0 && overlaps == 0 && worst_step <= 50 && max_used <= card && closed ? 0 : 1;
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
    const int run = run_ms(rng);
    if (k % 2 == 1) {
      // An event file open at the cut: the key after the first seconds.
      usleep(3000 * 1000);
      send(q, dashcam::MSG_UI_SHORT_KEY);
      usleep(static_cast<useconds_t>(std::max(500, run - 3000)) * 1000);
    } else {
      usleep(static_cast<useconds_t>(run) * 1000);
    }
    const timespec ts = board::wall_now();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    kill_ms.push_back(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    std::fprintf(stderr, "kill %d of %d\n", k + 1, kills);
  }
  int bad = 0, files = 0;
  std::vector<int64_t> ends;
  DurationCheck durations;
  for (const char* dir : {"/mnt/SD0/Driving", "/mnt/SD0/Event", "/mnt/SD0/Parking"}) {
    for (const auto& f : avi_files(b, dir)) {
      ++files;
      check_declared_duration(f, &durations);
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
  std::printf("declared durations: %ld files, %ld off by more than a frame period (worst %.1f ms)\n", durations.files,
              durations.off, durations.worst_ms);
  return bad == 0 && durations.off == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "drive";
  if (what == "drive")
    return drive(argc > 2 ? std::atof(argv[2]) : 3.0, argc > 3 && std::string(argv[3]) == "event");
  if (what == "cut") return cut(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  if (what == "poweroff")
    return poweroff(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20, argc > 3 ? std::atoi(argv[3]) : 0, argv[0]);
  if (what == "load") return load(argc > 2 ? std::atoi(argv[2]) : 60);
  if (what == "fill")
    return fill(argc > 2 ? argv[2] : "2G", argc > 3 ? std::max(1, std::atoi(argv[3])) : 3,
                argc > 4 ? std::atof(argv[4]) : 60.0);
  std::fprintf(stderr,
               "usage: bench_record_drive drive MINUTES [event] | cut KILLS | poweroff RUNS [LOAD] | load SECONDS | "
               "fill [SIZE] [RECYCLES] [MINUTES]\n");
  return 2;
}
