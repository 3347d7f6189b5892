// Event manager: merge and release, and whole flows through the real record
// manager, its writers and data queue, and the G-sensor thread on the board;
// the files shown by the disk side's reports.
#include "event/event.manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "board/clock.h"
#include "board/testing.h"
#include "event/event.gsensor.h"
#include "encoder/encoder.data_queue.h"
#include "record/record.manager.h"
#include "record/record.module.h"
#include "testing/pipeline.h"
#include "testing/recording.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

using testing::RecordCard;
using testing::UiReports;
using testing::wait_for;
using Calls = std::vector<std::string>;

class EventManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    ASSERT_EQ(init_message_queues(), 1);
    static const std::vector<std::string> frames = [] {
      std::string err;
      return testing::card_frames(30, 0, &err);
    }();
    ASSERT_EQ(frames.size(), 30u);
    card_ = std::make_unique<RecordCard>(1);
    enc_ = std::make_unique<testpipe::Encoder>(frames);
    ASSERT_EQ(init_data_queue_on(enc_->ring().base, enc_->ring().data_size, 0, -1, 1), 1u);
    enc_->start();
    RecordSettings rs;
    rs.flush_bound_ms = 3000;
    GsensorSettings gs;
    gs.post_s = 1;
    gsensor_configure(gs);
    event_manager_set_post_times(1, 1);
    ASSERT_EQ(record_manager_module_start(rs), 1);
    ASSERT_EQ(init_event_manager(), 1);
    ASSERT_TRUE(wait_for([] { return event_manager_serving(); }, 10000));
  }
  void TearDown() override {
    deinit_event_manager();
    record_manager_module_deinit();
    enc_->stop();
    deinit_data_queue();
    record_manager_set_settings(RecordSettings{});
    card_.reset();
  }
  void ready() {
    send_record_ready();
    ASSERT_EQ(ui_.next(8000), dashcam::MSG_UI_REC_READY);
    ASSERT_EQ(ui_.next(8000), dashcam::MSG_UI_SWITCH_NOR_CFM);
  }
  static void post(int32_t code) {
    ControlMessage m{};
    m.mailbox = dashcam::MBOX_EVENT;
    m.code = code;
    ASSERT_EQ(send_control_message(m), 0);
  }
  // A source's proposal: fill the record, then post.
  static void propose(EventRecord* r, int32_t code, int post_s = 1) {
    const int32_t now = static_cast<int32_t>(board::wall_time());
    r->start_t = now;
    r->end_t = now + post_s;
    post(code);
  }
  bool calls_are(const Calls& c, int ms = 10000) { return ui_.calls_are(c, ms); }
  std::string dump() { return ui_.dump(); }
  board::testing::TempBoard board_;
  std::unique_ptr<RecordCard> card_;
  std::unique_ptr<testpipe::Encoder> enc_;
  UiReports ui_;
};

TEST_F(EventManagerTest, MergeAndRelease) {
  // Nothing is recorded (mode 0), so t_event_manager leaves the state alone.
  const int32_t now = static_cast<int32_t>(board::wall_time());
  EventRecord g, m, k;
  g.kind = NC_EVENT_TYPE_GSENSOR;
  m.kind = NC_EVENT_TYPE_MOTION;
  k.kind = NC_EVENT_TYPE_MANUAL;
  auto set = [](EventRecord& r, int32_t s, int32_t e) {
    r.start_t = s;
    r.end_t = e;
  };

  event_manager_reset();
  set(m, now, now + 10);
  EXPECT_EQ(event_manager_merge(&m), 1) << "first proposal starts an event";
  set(g, now + 1, now + 20);
  EXPECT_EQ(event_manager_merge(&g), 0) << "second kind merges";
  EXPECT_EQ(event_manager_get_flags(), NC_EVENT_TYPE_MOTION | NC_EVENT_TYPE_GSENSOR);
  EXPECT_EQ(event_manager_get_end_time(), now + 20) << "end moves to the later end";
  EXPECT_EQ(event_manager_get_start_time(), now);
  set(m, now, now + 5);
  EXPECT_EQ(event_manager_merge(&m), 0);
  EXPECT_EQ(event_manager_get_end_time(), now + 20) << "an earlier end never shortens it";
  EXPECT_EQ(event_manager_release(&m), 0) << "end not reached";
  EXPECT_EQ(event_manager_get_flags(), NC_EVENT_TYPE_GSENSOR);

  set(k, now, now + 30);
  EXPECT_EQ(event_manager_merge(&k), 1) << "the key replaces the event";
  EXPECT_EQ(event_manager_get_flags(), NC_EVENT_TYPE_MANUAL);
  set(g, now, now + 40);
  EXPECT_EQ(event_manager_merge(&g), 0) << "nothing merges into a manual event";
  EXPECT_EQ(g.start_t, 0);
  EXPECT_EQ(g.end_t, 0);
  EXPECT_EQ(event_manager_get_end_time(), now + 30);
  EXPECT_EQ(event_manager_release(&k), 0) << "manual end not reached";

  event_manager_reset();
  EXPECT_EQ(event_manager_release(&g), 0) << "nothing to stop";
  set(g, now - 5, now - 1);
  EXPECT_EQ(event_manager_merge(&g), 1);
  EXPECT_EQ(event_manager_release(&g), 1) << "end passed: the recording ends now";
  EXPECT_EQ(event_manager_get_flags(), 0u);

  set(k, now - 5, now);
  EXPECT_EQ(event_manager_merge(&k), 1);
  EXPECT_EQ(event_manager_release(&k), 1);
  EXPECT_EQ(event_manager_get_flags(), 0u);
  EXPECT_EQ(event_manager_get_start_time(), 0);
}

TEST_F(EventManagerTest, ProposalsBeforeAnyModeAreDropped) {
  propose(gsensor_event_record(), dashcam::MSG_EVENT_GSENSOR_ON);
  post(dashcam::MSG_EVENT_KEY);
  sleep_ms(500);
  EXPECT_EQ(event_manager_get_flags(), 0u);
  EXPECT_TRUE(ui_.calls().empty());
}

TEST_F(EventManagerTest, ImpactWhileDrivingMakesOneEventFile) {
  GsensorSettings gs;
  gs.post_s = 3;  // long enough to propose again while the file is written
  gsensor_configure(gs);
  ready();
  sleep_ms(1300);  // the G-sensor warm-up
  EventRecord* g = gsensor_event_record();
  ASSERT_EQ(board::testing::run_boardsim({"gsensor", board_.root(), "impact", "2"}), 0);
  ASSERT_TRUE(calls_are({"open", "open_event", "close"})) << dump();
  ASSERT_NE(get_record_status() & RECORD_STATUS_EVENT, 0u);
  EXPECT_EQ(record_manager_event_kind(), NC_EVENT_TYPE_GSENSOR);
  // A second impact while the file is written is dropped, not merged.
  propose(g, dashcam::MSG_EVENT_GSENSOR_ON, 30);
  ASSERT_TRUE(calls_are({"open", "open_event", "close", "open", "close_event"}, 8000)) << dump();
  EXPECT_EQ(get_record_status(), RECORD_STATUS_NORMAL);
  EXPECT_EQ(event_manager_get_flags(), 0u);
}

TEST_F(EventManagerTest, EventKey) {
  event_manager_set_post_times(1, 3);
  ready();
  send_event_key();
  ASSERT_TRUE(calls_are({"open", "open_event", "close"})) << dump();
  EXPECT_EQ(record_manager_event_kind(), NC_EVENT_TYPE_MANUAL);
  send_event_key();  // a second press during the manual event is ignored
  sleep_ms(300);
  EXPECT_EQ(event_manager_get_flags(), NC_EVENT_TYPE_MANUAL);
  ASSERT_TRUE(calls_are({"open", "open_event", "close", "open", "close_event"}, 8000)) << dump();

  // During an impact event the key is not even sent.
  propose(gsensor_event_record(), dashcam::MSG_EVENT_GSENSOR_ON, 2);
  ASSERT_TRUE(wait_for([] { return (get_record_status() & RECORD_STATUS_EVENT) != 0; }, 8000));
  send_event_key();
  sleep_ms(200);
  EXPECT_EQ(event_manager_get_flags(), NC_EVENT_TYPE_GSENSOR);
  EXPECT_EQ(ui_.count("open_event"), 2u) << "the manual file and the impact's, no other";
}

TEST_F(EventManagerTest, ParkingMotionImpactAndKey) {
  event_manager_set_post_times(1, 10);
  ready();
  event_change_system_mode(SYSTEM_MODE_NORMAL, 1);
  ASSERT_EQ(ui_.next(8000), dashcam::MSG_UI_SWITCH_PARK_CFM);
  EXPECT_EQ(get_system_mode(), SYSTEM_MODE_PARKING);
  EventRecord* motion = event_manager_motion_record();
  EventRecord* g = gsensor_event_record();

  // Motion while parked makes a motion file; the impact takes it over.
  propose(motion, dashcam::MSG_EVENT_MOTION_ON, 30);
  ASSERT_TRUE(calls_are({"open", "close", "open_motion"})) << dump();
  propose(g, dashcam::MSG_EVENT_GSENSOR_ON, 1);
  ASSERT_TRUE(calls_are({"open", "close", "open_motion", "close_motion", "open_event"})) << dump();
  ASSERT_TRUE(calls_are({"open", "close", "open_motion", "close_motion", "open_event", "close_event"}, 6000))
      << dump();

  // A key during a motion event stops it and starts a manual one.
  propose(motion, dashcam::MSG_EVENT_MOTION_ON, 30);
  ASSERT_TRUE(wait_for([&] { return ui_.count("open_motion") == 2; }, 10000)) << dump();
  send_event_key();
  ASSERT_TRUE(wait_for([&] { return ui_.count("open_event") == 2; }, 10000)) << dump();
  EXPECT_EQ(event_manager_get_flags(), NC_EVENT_TYPE_MANUAL);

  // A motion proposal during the manual event is refused.
  propose(motion, dashcam::MSG_EVENT_MOTION_ON, 30);
  sleep_ms(200);
  EXPECT_EQ(event_manager_get_flags(), NC_EVENT_TYPE_MANUAL);
  EXPECT_EQ(motion->start_t, 1);
  EXPECT_EQ(motion->end_t, 0);
}

TEST_F(EventManagerTest, MotionWhileDrivingIsRefused) {
  ready();
  propose(event_manager_motion_record(), dashcam::MSG_EVENT_MOTION_ON, 30);
  sleep_ms(300);
  EXPECT_EQ(event_manager_get_flags(), 0u);
  EXPECT_EQ(ui_.count("open_motion"), 0u);
}

TEST_F(EventManagerTest, ProposalsDuringAModeSwitchAreDropped) {
  ready();
  set_record_switching_nowait(1);
  propose(gsensor_event_record(), dashcam::MSG_EVENT_GSENSOR_ON, 30);
  sleep_ms(300);
  set_record_switching_nowait(0);
  EXPECT_EQ(event_manager_get_flags(), 0u);
  EXPECT_EQ(ui_.calls(), (Calls{"open"}));
}

TEST_F(EventManagerTest, AClockStepMovesTheRunningEventAlong) {
  ready();
  propose(gsensor_event_record(), dashcam::MSG_EVENT_GSENSOR_ON, 20);
  ASSERT_TRUE(wait_for([] { return event_manager_get_flags() == NC_EVENT_TYPE_GSENSOR; }, 8000));
  const int32_t end = event_manager_get_end_time();
  const int32_t g_end = gsensor_event_record()->end_t;
  // Step the board clock itself too: with only the notice, the event's end
  // would lie an hour in the past and the 25 ms end check could close it
  // (and reset its record) before the values below are read.
  const time_t before = board::wall_time();
  ASSERT_EQ(board::set_wall(before - 3600), 0);
  EXPECT_TRUE(event_manager_time_jumped(-3600, before - 3600));
  EXPECT_EQ(event_manager_get_end_time(), end - 3600);
  EXPECT_EQ(gsensor_event_record()->end_t, g_end - 3600);
  // The record manager opens the event file on its own thread, after the
  // event manager set its flag.
  EXPECT_TRUE(wait_for([&] { return ui_.count("open_event") == 1u; }, 8000));
}

// The clock stepped back shortly before an impact (the first GPS fix): the
// event's pre-event frames reach back over the step, so its writer sees the
// jump, but the event's times are on the new clock already and its end
// stays where the impact put it.
TEST_F(EventManagerTest, AClockStepBeforeTheEventLeavesItsEnd) {
  ready();
  const time_t step = board::wall_time();
  ASSERT_EQ(board::set_wall(step - 3600), 0);
  propose(gsensor_event_record(), dashcam::MSG_EVENT_GSENSOR_ON, 20);
  ASSERT_TRUE(wait_for([] { return event_manager_get_flags() == NC_EVENT_TYPE_GSENSOR; }, 8000));
  const int32_t end = event_manager_get_end_time();
  EXPECT_FALSE(event_manager_time_jumped(-3600, step - 3600));
  EXPECT_EQ(event_manager_get_end_time(), end);
  EXPECT_TRUE(wait_for([&] { return ui_.count("open_event") == 1u; }, 8000));
  EXPECT_EQ(event_manager_get_flags(), NC_EVENT_TYPE_GSENSOR) << "the event runs on";
}

}  // namespace
}  // namespace fenwix
