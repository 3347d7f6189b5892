// CPU cost of the recording writers: one 720p front frame (and its frame
// header) through the continuous writer and the event writer, with the
// header rewrite at every key frame and a new file every minute of frames,
// named and closed out by the disk side on a temporary board's card; the
// writers set up by the record module as the device does.
// At 30 frames/s per camera the CPU share of a writer is
// 30 x (time per frame) per camera.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board/paths.h"
#include "board/testing.h"
#include "record/record.module.h"
#include "system/system.config.h"
#include "testing/media.h"
#include "testing/recording.h"
#include "record/record.write_avi1.h"
#include "record/record.write_avi1_event.h"

namespace {

using namespace fenwix;

struct Setup {
  board::testing::TempBoard board;
  fenwix::testing::RecordCard card;
  std::vector<std::vector<uint8_t>> entries;  // one GOP of 720p frames with headers
  Setup() {
    // The writers declare the configured 720p streams.
    for (CameraConfig& cam : GetSystemConfig()->Camera) cam.Record.nResol = 1;
    std::string err;
    auto aus = testmedia::make_h264(1280, 720, 30, 30, 1, &err);
    for (size_t i = 0; i < aus.size(); ++i) {
      auto h = testmedia::make_fsh(0, 0, 0, testmedia::is_key(aus[i]) ? 1 : 0, 30, static_cast<int>(i),
                                   static_cast<uint32_t>(aus[i].size()), 0, 0);
      std::vector<uint8_t> e(h.size() + aus[i].size());
      std::memcpy(e.data(), h.data(), h.size());
      std::memcpy(e.data() + h.size(), aus[i].data(), aus[i].size());
      entries.push_back(std::move(e));
    }
  }
};

// Stamps the entry's time and hands it to a writer.
void run(benchmark::State& state, bool event) {
  Setup s;
  if (s.entries.empty()) {
    state.SkipWithError("no test frames (ffmpeg)");
    return;
  }
  record_manager_module_start(RecordSettings{});
  if (event)
    write_avi1_event_open(1);
  else
    write_avi1_open();
  uint64_t t = 1767225600000ull;
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t>& e = s.entries[i % s.entries.size()];
    const uint32_t sec = static_cast<uint32_t>(t / 1000);
    const uint16_t ms = static_cast<uint16_t>(t % 1000);
    std::memcpy(&e[12], &sec, 4);
    std::memcpy(&e[26], &ms, 2);
    if (event)
      write_avi1_event_write(e.data(), e.data());
    else
      write_avi1_write(e.data(), e.data());
    bytes += static_cast<int64_t>(e.size());
    t += 1000 / 30 + (i % 3 == 0 ? 1 : 0);
    ++i;
  }
  if (event)
    write_avi1_event_close();
  else
    write_avi1_close();
  record_manager_module_deinit();
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_ContinuousWriter720p(benchmark::State& state) { run(state, false); }
void BM_EventWriter720p(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_ContinuousWriter720p)->Iterations(3600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventWriter720p)->Iterations(3600)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
