// Pre-event margin over a series of events: an encoder ring at 30 frames/s
// on the board clock, the engine's data queue, the record manager and both
// writers as the record module starts them, the disk side naming the files
// on a temporary board's card; every few seconds an impact is started and
// stopped again. For each event file: trigger time minus the first front
// frame's capture time (at least the 5 pre-event seconds, at most one group
// of pictures more), and whether the continuous file before it ends within
// a frame of it.
//   bench_record_pre_event [EVENTS]   (default 20; about 9 s each)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board/testing.h"
#include "event/event.manager.h"
#include "record/record.manager.h"
#include "record/record.module.h"
#include "testing/pipeline.h"
#include "testing/recording.h"

using namespace fenwix;

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  board::testing::TempBoard board;
  if (!board.ok() || init_message_queues() != 1) {
    std::fprintf(stderr, "no board: %s\n", board.error().c_str());
    return 1;
  }
  testing::RecordCard card;
  std::string err;
  const auto aus = testing::card_frames(30, 0, &err);
  if (aus.size() != 30) {
    std::fprintf(stderr, "no test frames: %s\n", err.c_str());
    return 1;
  }
  testpipe::Encoder enc(aus);
  init_data_queue_on(enc.ring().base, enc.ring().data_size, 0, -1, 5);
  record_manager_module_start(record_settings_from_config());

  enc.start();
  send_record_ready();
  sleep_ms(8000);
  std::vector<int64_t> triggers;
  for (int k = 0; k < events; ++k) {
    sleep_ms(7000);
    const timespec ts = board::wall_now();
    const int64_t trigger = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    triggers.push_back(trigger);
    send_record_event_start(NC_EVENT_TYPE_GSENSOR, trigger);
    sleep_ms(1500);
    send_record_event_stop(1);
    for (int i = 0; i < 500 && get_record_status() != RECORD_STATUS_NORMAL; ++i) sleep_ms(10);
    std::fprintf(stderr, "event %d of %d\n", k + 1, events);
  }
  sleep_ms(1500);
  send_record_close();
  for (int i = 0; i < 500 && record_manager_mode() != 0; ++i) sleep_ms(10);
  enc.stop();
  record_manager_module_deinit();
  deinit_data_queue();

  const auto files = testing::RecordCard::closed_in_order();
  int ev = 0, bad = 0, key_bad = 0, trim_bad = 0;
  int64_t mn = INT64_MAX, mx = INT64_MIN, sum = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].first != "event") continue;
    if (ev >= static_cast<int>(triggers.size())) break;
    const auto t = testpipe::front_times(board.at(files[i].second));
    if (t.empty()) {
      ++bad;
      ++ev;
      continue;
    }
    const int64_t margin = triggers[ev++] - t.front();
    mn = std::min(mn, margin);
    mx = std::max(mx, margin);
    sum += margin;
    if (margin < 5000 || margin > 6034) ++bad;
    if (!testpipe::first_frame_is_key(board.at(files[i].second))) ++key_bad;
    if (i > 0 && files[i - 1].first == "normal") {
      const auto b = testpipe::front_times(board.at(files[i - 1].second));
      if (b.empty() || b.back() >= t.front() || b.back() < t.front() - 50) ++trim_bad;
    } else {
      ++trim_bad;
    }
  }
  std::printf("events: %d, event files: %d\n", events, ev);
  if (ev > 0)
    std::printf("pre-event margin ms: min %lld, max %lld, mean %lld; out of [5000, 6034]: %d\n",
                static_cast<long long>(mn), static_cast<long long>(mx), static_cast<long long>(sum / ev), bad);
  std::printf("event files not starting at a key frame: %d; continuous files not ending at the event: %d\n", key_bad,
              trim_bad);
  return bad == 0 && key_bad == 0 && trim_bad == 0 && ev == events ? 0 : 1;
}
