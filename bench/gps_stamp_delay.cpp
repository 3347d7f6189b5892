// The delay from a GPS sentence written on the receiver's line to its stamp
// in the next frame header: the real fenwix on a fresh board (one 720p front
// camera), this program as the receiver writing one checksummed RMC a
// second, each with its own speed; afterwards the recordings are read and,
// for each sentence, the first front frame carrying its speed gives the
// delay (frame capture time minus write time, both on the board clock).
//   bench_gps_stamp_delay [seconds]   (default 20)
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "board/clock.h"
#include "devices/gps_receiver.h"
#include "testing/engine.h"

using namespace fenwix;
using namespace fenwix::enginetest;
namespace G = devices::gps;

namespace {

int64_t board_ms() {
  const timespec t = board::wall_now();
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  board::testing::TempBoard b;
  if (!b.ok()) {
    std::fprintf(stderr, "no board: %s\n", b.error().c_str());
    return 1;
  }
  use_one_small_camera(b);
  write_config(b, [](SystemConfig& rec) { rec.Run.nUtc = 31; });  // UTC: the clock barely moves
  Cockpit ui;
  ui.burst(1, 1);
  const pid_t pid = start_fenwix(b);
  if (!ui.wait(dashcam::MSG_UI_REC_READY, 20000)) {
    std::fprintf(stderr, "fenwix did not start\n%s", log_tail(b).c_str());
    kill(pid, SIGKILL);
    return 1;
  }
  G::SerialLine line(b.root());
  if (!line.ok()) {
    std::fprintf(stderr, "%s\n", line.error().c_str());
    return 1;
  }
  sleep(2);  // the reader finds the port
  // Speed k+1 km/h in sentence k; the fix and the clock come with the
  // first seven, which are not measured.
  std::map<int, int64_t> written;  // speed -> board ms of the write
  for (int k = 0; k < seconds; ++k) {
    G::Fix f;
    f.lat = 37.5;
    f.lon = 127.25;
    f.speed_kmh = k + 1;
    const std::string rmc = G::fix_group(time(nullptr), f);
    const std::string first = rmc.substr(0, rmc.find('\n') + 1);  // the RMC alone
    const int64_t t = board_ms();
    line.send(first);
    if (k >= 8) written[k + 1] = t;
    usleep(1000 * 1000);
  }
  ui.send(dashcam::MSG_POWER_OFF);
  stop_reaped(pid, 10000);
  std::vector<int64_t> delays;
  std::map<int, int64_t> first_frame;
  for (const std::string& name : recordings(b, "Driving"))
    for (const FrontHeader& h : front_headers(b.at("/mnt/SD0/Driving/" + name))) {
      const int speed = static_cast<int>(h.speed + 0.5f);
      if (h.gps_time != 0 && !first_frame.count(speed)) first_frame[speed] = h.ms;
    }
  for (const auto& [speed, t] : written) {
    auto it = first_frame.find(speed);
    if (it != first_frame.end()) delays.push_back(it->second - t);
  }
  if (delays.empty()) {
    std::fprintf(stderr, "no stamped frames found\n%s", log_tail(b).c_str());
    return 1;
  }
  std::sort(delays.begin(), delays.end());
  std::printf("sentences measured: %zu of %zu\n", delays.size(), written.size());
  std::printf("write -> frame header: min %lld ms, median %lld ms, max %lld ms\n",
              static_cast<long long>(delays.front()), static_cast<long long>(delays[delays.size() / 2]),
              static_cast<long long>(delays.back()));
  return 0;
}
