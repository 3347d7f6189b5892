// The recording path end to end inside one process: an encoder ring fed with
// real H.264 frames at 30 frames/s on the board clock, the engine's data
// queue, the record manager and both AVI writers as the record module starts
// them, and the disk side naming and closing the files on the card. Judged
// by the files: the event file's first frame lies at least the pre-event
// seconds before the trigger, the continuous file before it ends where the
// event begins, and every front frame is in exactly one continuous or event
// file position.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "board/clock.h"
#include "board/testing.h"
#include "encoder/encoder.data_queue.h"
#include "event/event.manager.h"
#include "record/record.avilib.h"
#include "testing/media.h"
#include "record/record.manager.h"
#include "record/record.module.h"
#include "testing/pipeline.h"
#include "testing/recording.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

namespace tm = testmedia;
using testpipe::Encoder;
using testpipe::first_frame_is_key;
using testpipe::front_times;

using Files = std::vector<std::pair<std::string, std::string>>;

// Records through the whole path: 12 s of driving, an impact event of 2 s
// (`at_trigger` runs right after the event's start is sent, with the
// trigger's time), 1.5 s of driving again; the files kept, in order.
Files record_an_event(Encoder& enc, int cameras,
                      const std::function<void(int64_t)>& at_trigger = {}) {
  testing::RecordCard card(cameras);
  if (init_data_queue_on(enc.ring().base, enc.ring().data_size, 0, -1, 5) != 1) return {};
  if (cameras == 2)
    data_queue_set_rate_source([] {
      DataQueueRates r;
      r.cameras = 2;
      return r;
    });
  RecordSettings settings;
  settings.camera_count = cameras;
  if (record_manager_module_start(settings) != 1) return {};

  enc.start();
  send_record_ready();
  sleep_ms(12000);
  const timespec ts = board::wall_now();
  const int64_t trigger_ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  send_record_event_start(NC_EVENT_TYPE_GSENSOR, trigger_ms);
  if (at_trigger) at_trigger(trigger_ms);
  sleep_ms(2000);
  send_record_event_stop(1);
  for (int i = 0; i < 300 && get_record_status() != RECORD_STATUS_NORMAL; ++i) sleep_ms(10);
  EXPECT_EQ(get_record_status(), RECORD_STATUS_NORMAL);
  sleep_ms(1500);
  send_record_close();
  for (int i = 0; i < 500 && record_manager_mode() != 0; ++i) sleep_ms(10);
  enc.stop();
  record_manager_module_deinit();
  deinit_data_queue();
  data_queue_set_rate_source(nullptr);
  record_manager_set_settings(RecordSettings{});
  EXPECT_EQ(testing::RecordCard::files("Driving"), testing::RecordCard::closed("Driving")) << "every file closed out";
  return testing::RecordCard::closed_in_order();
}

// A board and 30 frames of real H.264 (one group of pictures) at the size
// the card's configuration records.
class RecordPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board.ok()) << board.error();
    ASSERT_EQ(init_message_queues(), 1);
    std::string err;
    aus = testing::card_frames(30, 0, &err);
    ASSERT_EQ(aus.size(), 30u) << err;
  }
  board::testing::TempBoard board;
  std::vector<std::string> aus;
};

TEST_F(RecordPipeline, EventFileReachesBackThePreEventSecondsAndTheContinuousFileEndsThere) {
  Encoder enc(aus);
  int64_t trigger_ms = 0;
  const Files files = record_an_event(enc, 1, [&](int64_t t) { trigger_ms = t; });
  ASSERT_EQ(files.size(), 3u) << "continuous, event, continuous";
  EXPECT_EQ(files[0].first, "normal");
  EXPECT_EQ(files[1].first, "event");
  EXPECT_EQ(files[2].first, "normal");

  const auto before = front_times(board.at(files[0].second));
  const auto event = front_times(board.at(files[1].second));
  const auto after = front_times(board.at(files[2].second));
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(event.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(first_frame_is_key(board.at(files[1].second)));
  const int64_t margin = trigger_ms - event.front();
  std::printf("pre-event margin: %lld ms\n", static_cast<long long>(margin));
  EXPECT_GE(margin, 5000);
  EXPECT_LE(margin, 6000 + 34) << "at most one group of pictures more";
  EXPECT_LT(before.back(), event.front());
  // Frames are 33 or 34 ms apart on the millisecond clock.
  EXPECT_GE(before.back(), event.front() - 50) << "the continuous file ends where the event begins";
  // A stop "at once" ends the file at the entry the event thread reaches next.
  EXPECT_GE(event.back(), trigger_ms + 1000);
  EXPECT_TRUE(first_frame_is_key(board.at(files[2].second)));
  for (const auto& p : files) {
    const auto streams = tm::probe(board.at(p.second));
    ASSERT_FALSE(streams.empty()) << p.second;
    EXPECT_EQ(streams[0].codec, "h264") << p.second;
  }
}

// The rear encoder falls behind from the middle of a group of pictures,
// before the event's first frame, until after the event began: its frames
// reach the queue only once the continuous file is being closed for the
// event, and the event file's rear starts at the next rear key frame. The
// rear frames between must still be in the continuous file, and none in
// both files.
TEST_F(RecordPipeline, ARearHeldBackOverTheEventCutRunsOnIntoTheEventFile) {
  Encoder enc(aus, true);
  std::thread hold([&] {
    // Rear frame 110 of 30-frame groups: 10 frames after a key frame, some
    // 3.7 s in, over 2 s before the event's first front key frame (7 s in).
    while (enc.rear_frames() < 110) sleep_ms(1);
    enc.hold_rear(true);
  });
  const Files files = record_an_event(enc, 2, [&](int64_t) {
    sleep_ms(300);
    enc.hold_rear(false);
  });
  hold.join();
  ASSERT_EQ(files.size(), 3u) << "continuous, event, continuous";
  ASSERT_EQ(files[1].first, "event");
  // The rear frames' numbers (their headers' sequence numbers, mod 256).
  const auto before = testpipe::frame_headers(board.at(files[0].second), 1);
  const auto event = testpipe::frame_headers(board.at(files[1].second), 1);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(event.empty());
  auto step = [](const FSH& from, const FSH& to) { return (to.seqnum() - from.seqnum() + 256) % 256; };
  std::printf("rear: continuous file %zu frames to %d, event file from %d\n", before.size(), before.back().seqnum(),
              event.front().seqnum());
  for (size_t i = 1; i < before.size(); ++i)
    ASSERT_EQ(step(before[i - 1], before[i]), 1) << "rear frames of the continuous file in order, none missing, at " << i;
  EXPECT_EQ(step(before.back(), event.front()), 1) << "each rear frame at the event cut in one file, in neither "
                                                      "(step over 1) nor both (step 0 or back)";
  for (const auto& p : files) {
    const auto streams = tm::probe(board.at(p.second));
    ASSERT_GE(streams.size(), 2u) << p.second;
    EXPECT_EQ(streams[0].codec, "h264") << p.second;
    EXPECT_EQ(streams[1].codec, "h264") << p.second;
  }
}

}  // namespace
}  // namespace fenwix
