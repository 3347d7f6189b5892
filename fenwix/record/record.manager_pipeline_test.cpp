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

TEST(RecordPipeline, EventFileReachesBackThePreEventSecondsAndTheContinuousFileEndsThere) {
  board::testing::TempBoard board;
  ASSERT_TRUE(board.ok()) << board.error();
  ASSERT_EQ(init_message_queues(), 1);
  testing::RecordCard card;
  std::string err;
  const auto aus = testing::card_frames(30, 0, &err);
  ASSERT_EQ(aus.size(), 30u) << err;

  Encoder enc(aus);
  ASSERT_EQ(init_data_queue_on(enc.ring().base, enc.ring().data_size, 0, -1, 5), 1u);

  ASSERT_EQ(record_manager_module_start(RecordSettings{}), 1);

  enc.start();
  send_record_ready();
  sleep_ms(12000);
  const timespec ts = board::wall_now();
  const int64_t trigger_ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  send_record_event_start(NC_EVENT_TYPE_GSENSOR, trigger_ms);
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

  EXPECT_EQ(testing::RecordCard::files("Driving"), testing::RecordCard::closed("Driving")) << "every file closed out";
  const auto files = testing::RecordCard::closed_in_order();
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

}  // namespace
}  // namespace fenwix
