// Record manager: the mode word, mailbox 600 and the reports to cockpit,
// through the real AVI writers, the engine's data queue on an encoder ring
// of real frames, and the files and reports the disk side makes of them on
// a temporary board's card.
#include "record/record.manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board/card.h"
#include "board/testing.h"
#include "devices/video_board.h"
#include "encoder/encoder.data_queue.h"
#include "encoder/encoder.video.h"
#include "hal/orchard/hal_encoder.h"
#include "record/record.avilib.h"
#include "record/record.module.h"
#include "record/record.write_avi1.h"
#include "record/record.write_avi1_event.h"
#include "system/system.io.wdt.h"
#include "system/system.manager.h"
#include "testing/pipeline.h"
#include "testing/recording.h"
#include "testing/settings.h"

namespace fenwix {
namespace {

namespace tm = testmedia;
using testing::RecordCard;
using testing::UiReports;
using testing::wait_for;
using Calls = std::vector<std::string>;

// Front frames, video and sound of a closed recording.
struct Streams {
  int front = -1, rear = -1, sound_bytes = -1;
};
Streams streams_of(const std::string& logical) {
  Streams s;
  AviFile* a = AVI_scan_file(logical.c_str(), 0, 0);
  if (a == nullptr) return s;
  s = Streams{a->video_frames, a->ch2_video_frames, a->audio_bytes};
  AVI_close_file(a);
  return s;
}

class RecordManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    frames_ = testing::card_frames(30, 0, &err);
    ASSERT_EQ(frames_.size(), 30u) << err;
  }
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    ASSERT_EQ(init_message_queues(), 1);
    card_ = std::make_unique<RecordCard>(1);
    encoder_video_set_switch_pause_ms(0);
    enc_ = std::make_unique<testpipe::Encoder>(frames_);
    // One pre-event second: an event's rewind shows within a short test.
    ASSERT_EQ(init_data_queue_on(enc_->ring().base, enc_->ring().data_size, 0, -1, 1), 1u);
    ui_.clear();
  }
  void TearDown() override {
    record_manager_module_deinit();
    enc_->stop();
    deinit_data_queue();
    record_manager_set_settings(RecordSettings{});
    card_.reset();
  }
  void start(RecordSettings s = RecordSettings{}) {
    ASSERT_EQ(record_manager_module_start(s), 1);
    ui_.clear();
  }
  // Ready, and the two reports it gives.
  void ready() {
    send_record_ready();
    ASSERT_EQ(ui_.next(8000), dashcam::MSG_UI_REC_READY);
    ASSERT_NE(ui_.next(8000), -1);
  }
  bool status_is(uint32_t st, int ms = 3000) {
    return wait_for([&] { return get_record_status() == st; }, ms);
  }
  // The open file of a writer has reached `bytes` on the card (a second of
  // frames is about 120 KB).
  static bool recorded(std::string (*name)(), uintmax_t bytes, int ms = 8000) {
    return wait_for(
        [&] {
          std::error_code ec;
          const std::string n = name();
          return !n.empty() && std::filesystem::file_size(board::path(n), ec) >= bytes && !ec;
        },
        ms);
  }
  // Closes the recordings without the second's pause after the close.
  static void close_all() {
    set_system_alive(0);
    send_record_close();
    ASSERT_TRUE(wait_for([] { return record_manager_mode() == 0; }, 5000));
    set_system_alive(1);
  }
  // Entries as the encoder hands them over, stamped from `t0_ms` on.
  static std::vector<uint8_t> entry(int ch, uint64_t t_ms, const std::string& au, int fc, uint32_t al = 0,
                                    uint32_t start = FSH_START_CODE) {
    std::vector<uint8_t> e = tm::make_fsh(ch, static_cast<uint32_t>(t_ms / 1000), static_cast<uint16_t>(t_ms % 1000),
                                          tm::is_key(au) ? 1 : 0, 30, fc, static_cast<uint32_t>(au.size()), al, fc);
    e.insert(e.end(), au.begin(), au.end());
    e.resize(e.size() + al, 0x22);
    if (start != FSH_START_CODE)
      for (int i = 0; i < 4; ++i) e[i] = static_cast<uint8_t>(start >> (8 * i));
    return e;
  }
  static std::vector<uint8_t> sound(int ch, uint64_t t_ms, uint32_t al, int seq) {
    std::vector<uint8_t> e = tm::make_fsh(ch, static_cast<uint32_t>(t_ms / 1000), static_cast<uint16_t>(t_ms % 1000),
                                          0, 30, 0, 0, al, static_cast<uint8_t>(seq));
    e.resize(e.size() + al, 0x22);
    return e;
  }

  static std::vector<std::string> frames_;
  board::testing::TempBoard board_;
  std::unique_ptr<RecordCard> card_;
  std::unique_ptr<testpipe::Encoder> enc_;
  UiReports ui_;
};
std::vector<std::string> RecordManagerTest::frames_;

TEST_F(RecordManagerTest, ReadyReportsTheModeAgainstAcc) {
  struct Case {
    const char* name;
    int acc_before;  // -1: no reset_system_mode, else ACC when the mode is set
    int acc_at_ready;
    int32_t report;
    bool opens;
    uint32_t mode;
  };
  const Case cases[] = {
      {"driving, ACC on", -1, 1, dashcam::MSG_UI_SWITCH_NOR_CFM, true, SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL},
      {"driving, ACC off", -1, 0, dashcam::MSG_UI_ACC_NOTEQUAL, false, SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL},
      {"parking, ACC off", 0, 0, dashcam::MSG_UI_SWITCH_PARK_CFM, false, SYSTEM_MODE_PARKING},
      {"parking, ACC on", 0, 1, dashcam::MSG_UI_ACC_NOTEQUAL, false, SYSTEM_MODE_PARKING},
      {"reset with ACC on", 1, 1, dashcam::MSG_UI_SWITCH_NOR_CFM, true, SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (c.acc_before >= 0) {
      RecordCard::set_acc(c.acc_before);
      reset_system_mode();
    }
    RecordCard::set_acc(c.acc_at_ready);
    send_record_ready();
    EXPECT_EQ(ui_.next(8000), dashcam::MSG_UI_REC_READY);
    EXPECT_EQ(ui_.next(8000), c.report);
    EXPECT_EQ(record_manager_mode(), c.mode);
    EXPECT_EQ(ui_.calls(), c.opens ? Calls{"open"} : Calls{});
    EXPECT_EQ(RecordCard::files("Driving").size(), c.opens ? 1u : 0u) << "the file is on the card";
    EXPECT_EQ(ui_.next(100), -1) << "no further report";
    record_manager_module_deinit();
  }
}

// Ten data-queue clients in all: a repeated ready that made new ones would
// leave none after five, and a close that kept its own none after five more.
TEST_F(RecordManagerTest, RepeatedReadyAndCloseKeepTheDataQueuesClients) {
  start();
  enc_->start();
  for (int i = 0; i < 6; ++i) ready();
  EXPECT_TRUE(recorded(write_avi1_file_name, 200000)) << "frames still reach the file";
  close_all();
  for (int i = 0; i < 6; ++i) {
    ready();
    close_all();
  }
  ready();
  EXPECT_TRUE(recorded(write_avi1_file_name, 200000)) << "closed clients are made anew";
  close_all();
  // The quick rounds' files are too short to keep; the first and the last
  // file hold the frames.
  const auto files = RecordCard::closed("Driving");
  ASSERT_GE(files.size(), 2u);
  EXPECT_GE(streams_of(files.front()).front, 30) << files.front();
  EXPECT_GE(streams_of(files.back()).front, 30) << files.back();
}

TEST_F(RecordManagerTest, EventInDrivingClosesAndReopensTheContinuousFile) {
  start();
  enc_->start();
  ready();
  // Long enough that the continuous file before the event keeps frames.
  ASSERT_TRUE(wait_for([&] { return enc_->frames() > 150; }, 10000));
  const int64_t trigger_ms = testing::wall_ms() - 1234;
  send_record_event_start(NC_EVENT_TYPE_GSENSOR, trigger_ms);
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT));
  ASSERT_TRUE(ui_.calls_are({"open", "open_event", "close"}, 3000)) << ui_.dump();
  EXPECT_TRUE(recorded(write_avi1_event_file_name, 250000));
  EXPECT_EQ(ui_.calls(), (Calls{"open", "open_event", "close"})) << "the continuous thread idles during the event";

  const int64_t stop_ms = testing::wall_ms();
  send_record_event_stop(1);  // end at the next event entry
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL));
  EXPECT_EQ(ui_.calls(), (Calls{"open", "open_event", "close", "open", "close_event"}));
  EXPECT_TRUE(recorded(write_avi1_file_name, 250000));
  close_all();

  const auto events = RecordCard::closed("Event");
  ASSERT_EQ(events.size(), 1u);
  const auto ev = testpipe::front_times(board::path(events[0]));
  ASSERT_FALSE(ev.empty());
  // The rewind reaches the pre-event second before the trigger itself, not
  // before the moment the start was handled.
  EXPECT_GE(trigger_ms - ev.front(), 1000);
  EXPECT_LE(trigger_ms - ev.front(), 1000 + 1034) << "at most one group of pictures more";
  const auto driving = RecordCard::closed("Driving");
  ASSERT_FALSE(driving.empty());
  const auto after = testpipe::front_times(board::path(driving.back()));
  ASSERT_FALSE(after.empty());
  // Rewound for the new file by a second, not back to where the continuous
  // client stopped when the event began.
  EXPECT_GE(after.front(), stop_ms - 1000 - 1034);
}

TEST_F(RecordManagerTest, EventStopWithoutEventChangesNothing) {
  start();
  ready();
  send_record_event_stop(0);
  send_record_event_stop(1);
  sleep_ms(300);
  EXPECT_EQ(get_record_status(), RECORD_STATUS_NORMAL);
  EXPECT_EQ(ui_.calls(), (Calls{"open"}));
}

TEST_F(RecordManagerTest, EventStartsAreRefused) {
  struct Case {
    const char* name;
    int network_mode;
    int alive;
    bool ready;
    bool second_start;
  };
  const Case cases[] = {
      {"before any mode", 0, 1, false, false},
      {"while an event is written", 0, 1, true, true},
      {"during a power-off", 0, 0, true, false},
      {"streaming unit without event writer", 1, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordSettings s;
    s.network_mode = c.network_mode;
    start(s);
    set_system_alive(c.alive);
    if (c.ready) ready();
    if (c.second_start) {
      send_record_event_start(NC_EVENT_TYPE_GSENSOR, 0);
      ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT));
    }
    send_record_event_start(NC_EVENT_TYPE_MANUAL, 0);
    sleep_ms(400);
    EXPECT_EQ(ui_.count("open_event"), c.second_start ? 1u : 0u);
    if (c.second_start) {
      EXPECT_EQ(record_manager_event_kind(), NC_EVENT_TYPE_GSENSOR) << "the first one's";
    }
    set_system_alive(1);
    record_manager_module_deinit();
  }
}

TEST_F(RecordManagerTest, EventWithoutKindIsFiledAsAnEvent) {
  start();
  ready();
  send_record_event_start(0, 0);
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT));
  EXPECT_EQ(record_manager_event_kind(), NC_EVENT_TYPE_MANUAL);
  EXPECT_EQ(ui_.count("open_event"), 1u);
  EXPECT_EQ(ui_.count("open_motion"), 0u) << "never a parking motion file";
  EXPECT_EQ(RecordCard::files("Event").size(), 1u);
  EXPECT_TRUE(RecordCard::files("Parking").empty());
}

TEST_F(RecordManagerTest, FlushEndsWithinItsBoundWhenNoEntriesCome) {
  RecordSettings s;
  s.flush_bound_ms = 300;
  start(s);
  ready();  // the encoder never hands anything over
  send_record_event_start(NC_EVENT_TYPE_GSENSOR, 0);
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT));
  // The continuous file closed for the event (after its drain, which ends
  // when no entries come): the start is handled.
  ASSERT_TRUE(wait_for([&] { return ui_.count("close") == 1; }, 5000));
  const uint64_t t0 = dashcam::mono_ms();
  send_record_event_stop(0);
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL, 3000));
  EXPECT_LT(dashcam::mono_ms() - t0, 2000u);
  EXPECT_EQ(ui_.count("close_event"), 1u);
  // The manager serves again.
  send_record_change_mode(SYSTEM_MODE_PARKING);
  EXPECT_EQ(ui_.next(8000), dashcam::MSG_UI_SWITCH_PARK_CFM);
}

// The mode switch reaches the encoder (its rate change on the board's video
// stand-in: the parking rate, then the driving rate); a set-mode does not.
TEST_F(RecordManagerTest, ChangeModeSwitchesFilesEncoderAndReports) {
  devices::register_video_devices();
  devices::video_testing::reset();
  EncoderVideoConfig cfg;
  cfg.cam[0].fps = 30;
  cfg.cam[0].park_fps = 10;
  testsettings::use_video_settings(cfg);
  ASSERT_GE(hal_encoder_open(), 0);
  devices::video_testing::clear_calls();
  start();
  ready();
  send_record_change_mode(SYSTEM_MODE_PARKING);
  EXPECT_EQ(ui_.next(8000), dashcam::MSG_UI_SWITCH_PARK_CFM);
  EXPECT_EQ(record_manager_mode(), SYSTEM_MODE_PARKING);
  send_record_change_mode(SYSTEM_MODE_NORMAL);
  EXPECT_EQ(ui_.next(8000), dashcam::MSG_UI_SWITCH_NOR_CFM);
  EXPECT_EQ(record_manager_mode(), SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL);
  send_control_value_from(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_SET_MODE, 0, SYSTEM_MODE_PARKING, "test", 0);
  EXPECT_EQ(ui_.next(8000), dashcam::MSG_UI_SWITCH_PARK_CFM);
  EXPECT_EQ(ui_.calls(), (Calls{"open", "close", "open", "close"}));
  std::vector<std::string> rates;
  for (const auto& c : devices::video_testing::calls())
    if (c.rfind("vpu_enc 38", 0) == 0) rates.push_back(c.substr(0, c.find("fps") + 3));
  EXPECT_EQ(rates, (std::vector<std::string>{"vpu_enc 38 [0 10fps", "vpu_enc 38 [0 30fps"}))
      << "set-mode leaves the encoder alone";
  hal_encoder_close();
  devices::video_testing::reset();
  testsettings::use_video_settings(EncoderVideoConfig{});
}

TEST_F(RecordManagerTest, EventAcrossAModeChangeEndsInTheNewMode) {
  start();
  enc_->start();
  ready();
  send_record_event_start(NC_EVENT_TYPE_GSENSOR, 0);
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT));
  send_record_change_mode(SYSTEM_MODE_PARKING);
  EXPECT_EQ(ui_.next(8000), dashcam::MSG_UI_SWITCH_PARK_CFM);
  EXPECT_EQ(record_manager_mode(), SYSTEM_MODE_PARKING | RECORD_STATUS_EVENT);
  send_record_event_stop(1);
  ASSERT_TRUE(wait_for([] { return record_manager_mode() == SYSTEM_MODE_PARKING; }, 3000));
  EXPECT_EQ(ui_.count("close_event"), 1u);
  EXPECT_EQ(ui_.count("open"), 1u) << "no continuous file while parked";
}

TEST_F(RecordManagerTest, CloseStopsTheThreadsBeforeItsClients) {
  start();
  enc_->start();
  ready();
  send_record_event_start(NC_EVENT_TYPE_GSENSOR, 0);
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT));
  close_all();  // closes both files while the event is written
  EXPECT_EQ(ui_.calls(), (Calls{"open", "open_event", "close", "close_event"}));
  // Closes racing the recording threads (the sanitizer build sees a write
  // or a pop on a closed writer or client).
  set_system_alive(0);
  for (int i = 0; i < 5; ++i) {
    send_record_close();
    ASSERT_TRUE(wait_for([] { return record_manager_mode() == 0; }, 3000));
    send_record_ready();
    ASSERT_TRUE(wait_for([] { return record_manager_mode() != 0; }, 3000));
    sleep_ms(60);
  }
  send_record_close();
  ASSERT_TRUE(wait_for([] { return record_manager_mode() == 0; }, 3000));
  // Close with nothing recorded only logs.
  const size_t calls = ui_.calls().size();
  send_record_close();
  sleep_ms(300);
  EXPECT_EQ(ui_.calls().size(), calls);
  EXPECT_EQ(RecordCard::files("Driving"), RecordCard::closed("Driving")) << "every file closed out";
  EXPECT_EQ(RecordCard::files("Event"), RecordCard::closed("Event"));
}

// What the continuous thread hands to its writer, judged by the file: the
// data queue's client filter and the manager's own channel filter together.
TEST_F(RecordManagerTest, ChannelFilterOfTheContinuousThread) {
  struct Case {
    const char* name;
    int sub_stream;
    int video_ch;         // the channel of the GOP of pictures
    int other_video_ch;   // one more key frame on this channel (-1: none)
    int sound_ch;         // the channel of the sound blocks
    Streams want;
  };
  const Case cases[] = {
      {"one camera: rear video dropped, rear sound kept, bad start code dropped", 0, 0, 1, 1, {30, 0, 4 * 2048}},
      {"sub-stream: channel 2 written as the front, main stream only with sound", 1, 2, 0, 0, {30, 0, 4 * 2048}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordSettings s;
    s.sub_stream = c.sub_stream;
    start(s);
    ready();
    // A lead-in of two and a half groups of pictures: the client's first pop
    // rewinds by a second of entries and takes the entry after that, and the
    // file starts at the next key frame.
    const uint64_t lead = static_cast<uint64_t>(testing::wall_ms());
    for (int i = 0; i < 75; ++i)
      enc_->push(entry(c.video_ch, lead + static_cast<uint64_t>(i) * 1000 / 30, frames_[i % 30], i % 30));
    ASSERT_TRUE(recorded(write_avi1_file_name, 15 * 4096));
    const uint64_t t0 = lead + 75 * 1000 / 30;
    for (int i = 0; i < 30; ++i) {
      const uint64_t t = t0 + static_cast<uint64_t>(i) * 1000 / 30;
      enc_->push(entry(c.video_ch, t, frames_[i], i));
      if (i == 3) enc_->push(entry(c.video_ch, t + 1, frames_[4], 4, 0, 0x12345678));
      if (i == 5 && c.other_video_ch >= 0) enc_->push(entry(c.other_video_ch, t + 2, frames_[0], 0));
      if (i % 7 == 6) enc_->push(sound(c.sound_ch, t + 3, 2048, i));
    }
    // One more frame after them: once the continuous client (the first one
    // made, 0) has taken it, every entry before it went through the writer.
    const uint64_t tail = t0 + 30 * 1000 / 30;
    enc_->push(entry(c.video_ch, tail, frames_[1], 1));
    const uint32_t last = enc_->ring().ctl()->push_id - 1;
    ASSERT_TRUE(wait_for([&] { return data_queue_pop_index(0) == last; }, 8000));
    close_all();
    const auto files = RecordCard::closed("Driving");
    ASSERT_EQ(files.size(), 1u);
    const Streams got = streams_of(files[0]);
    const auto times = testpipe::front_times(board::path(files[0]));
    EXPECT_EQ(std::count_if(times.begin(), times.end(), [&](int64_t t) { return t >= int64_t(t0) && t < int64_t(tail); }), c.want.front)
        << "the scripted group of pictures, without the entry of a bad start code";
    EXPECT_EQ(got.rear, c.want.rear);
    EXPECT_EQ(got.sound_bytes, c.want.sound_bytes);
    record_manager_module_deinit();
    for (const auto& f : files) std::filesystem::remove(board::path(f));
  }
}

TEST(RecordManagerAccessors, ZeroWithoutTheManager) {
  EXPECT_EQ(record_manager_exists(), 0);
  EXPECT_EQ(get_record_status(), 0u);
  EXPECT_EQ(get_system_mode(), 0u);
  EXPECT_EQ(is_recording(), 0);
  EXPECT_EQ(is_event_recording(), 0);
  EXPECT_EQ(get_voice_record(), 0);
}

// A continuous write stuck on the card (the board's card stalls every
// write) passes its watchdog limit and is reported under the writer's
// section; let go, the writer goes on and no further report comes.
TEST_F(RecordManagerTest, WriterStuckOnTheCardIsReportedByTheWatchdog) {
  watchdog_init();
  watchdog_start_checker(10);
  start();
  enc_->start();
  ready();
  ASSERT_TRUE(recorded(write_avi1_file_name, 150000));
  // Asked now: a stuck writer holds its lock, and with it its file name.
  const std::string host = board::path(write_avi1_file_name());
  std::string err;
  ASSERT_EQ(board::card_set_fault(board_.root(), "stall", true, &err), 0) << err;
  EXPECT_TRUE(wait_for([] { return watchdog_report_count() > 0; }, 5000));
  EXPECT_NE(watchdog_last_report().find("CRITICAL_SECTION_RECORD_NORMAL"), std::string::npos)
      << watchdog_last_report();
  std::error_code ec;
  const uintmax_t before = std::filesystem::file_size(host, ec);
  ASSERT_EQ(board::card_set_fault(board_.root(), "stall", false, &err), 0) << err;
  EXPECT_TRUE(wait_for([&] { return std::filesystem::file_size(host, ec) >= before + 100000; }, 8000))
      << "the writer goes on";
  sleep_ms(100);
  const uint32_t reports = watchdog_report_count();
  sleep_ms(300);
  EXPECT_EQ(watchdog_report_count(), reports) << "no report once the writes pass again";
  watchdog_stop_checker();
}

// A recording thread waiting for the encoder does not hold up the close: the
// pop runs outside the writer's step, and the close wakes it.
TEST_F(RecordManagerTest, CloseDoesNotWaitForAPopWaitingOnTheEncoder) {
  start();
  enc_->start();
  ready();
  ASSERT_TRUE(recorded(write_avi1_file_name, 100000));
  enc_->stop();  // the pops now wait for output that does not come
  sleep_ms(50);
  set_system_alive(0);
  for (int i = 0; i < 5; ++i) {
    const uint64_t t0 = dashcam::mono_ms();
    send_record_close();
    ASSERT_TRUE(wait_for([] { return record_manager_mode() == 0; }, 3000));
    EXPECT_LT(dashcam::mono_ms() - t0, 250u) << "round " << i;
    ready();
    sleep_ms(30);
  }
}

}  // namespace
}  // namespace fenwix
