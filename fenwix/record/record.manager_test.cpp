// Record manager: the mode word, mailbox 600 and the reports to cockpit,
// against writers and a data queue that log what they were asked.
#include "record/record.manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <vector>

#include "board/testing.h"
#include "testing/record_fakes.h"
#include "system/system.io.wdt.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

using testing::FakeQueue;
using testing::FakeWriters;
using testing::next_code;
using testing::wait_for;
using Calls = std::vector<std::string>;

std::atomic<int> g_alive{1};
std::vector<int> g_encoder_modes;
std::mutex g_encoder_mu;

class RecordManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    ASSERT_EQ(init_message_queues(), 1);
    FakeWriters::get().reset();
    FakeQueue::get().reset();
    g_alive = 1;
    {
      std::lock_guard<std::mutex> g(g_encoder_mu);
      g_encoder_modes.clear();
    }
    RecordEnvironment p = FakeQueue::platform();
    p.system_alive = [] { return g_alive.load(); };
    p.encoder_apply_mode = [](int driving) {
      std::lock_guard<std::mutex> g(g_encoder_mu);
      g_encoder_modes.push_back(driving);
    };
    record_manager_set_environment(p);
    record_manager_set_writers(FakeWriters::ops());
    record_manager_set_acc(1);
  }
  void TearDown() override {
    deinit_recoding();
    record_manager_set_settings(RecordSettings{});
    record_manager_set_environment(RecordEnvironment{});
    record_manager_set_writers(RecordWriterOps{});
  }
  void start(RecordSettings s = RecordSettings{}) {
    record_manager_set_settings(s);
    ASSERT_EQ(init_recoding(), 1);
    drain_control_messages(dashcam::MBOX_UI);
  }
  // Ready, and the two reports it gives.
  void ready() {
    send_record_ready();
    ASSERT_EQ(next_code(dashcam::MBOX_UI, 8000), dashcam::MSG_UI_REC_READY);
    ASSERT_NE(next_code(dashcam::MBOX_UI, 8000), -1);
  }
  bool status_is(uint32_t st, int ms = 3000) {
    return wait_for([&] { return get_record_status() == st; }, ms);
  }
  board::testing::TempBoard board_;
};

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
    FakeWriters::get().reset();
    start();
    if (c.acc_before >= 0) {
      record_manager_set_acc(c.acc_before);
      reset_system_mode();
    }
    record_manager_set_acc(c.acc_at_ready);
    send_record_ready();
    EXPECT_EQ(next_code(dashcam::MBOX_UI, 8000), dashcam::MSG_UI_REC_READY);
    EXPECT_EQ(next_code(dashcam::MBOX_UI, 8000), c.report);
    EXPECT_EQ(record_manager_mode(), c.mode);
    EXPECT_EQ(FakeWriters::get().count("open"), c.opens ? 1u : 0u);
    EXPECT_EQ(next_code(dashcam::MBOX_UI, 100), -1) << "no further report";
    deinit_recoding();
  }
}

TEST_F(RecordManagerTest, RepeatedReadyReusesItsClients) {
  start();
  ready();
  ready();
  EXPECT_EQ(FakeQueue::get().creates, 2);
  EXPECT_EQ(FakeQueue::get().masks, (std::vector<uint32_t>{3, 3}));
  send_record_close();
  ASSERT_TRUE(wait_for([] { return record_manager_mode() == 0; }, 3000));
  EXPECT_EQ(FakeQueue::get().closes, 2);
  ready();
  EXPECT_EQ(FakeQueue::get().creates, 4) << "closed clients are created anew";
}

TEST_F(RecordManagerTest, SubStreamSplitsTheClients) {
  RecordSettings s;
  s.sub_stream = 1;
  start(s);
  ready();
  EXPECT_EQ(FakeQueue::get().masks, (std::vector<uint32_t>{0xC, 0x3}));
}

TEST_F(RecordManagerTest, EventInDrivingClosesAndReopensTheContinuousFile) {
  start();
  ready();
  const int64_t trigger_ms = int64_t(board::wall_time()) * 1000 - 1234;
  send_record_event_start(1, trigger_ms);
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT));
  EXPECT_EQ(FakeQueue::get().last_reset_ms, trigger_ms) << "rewound from the trigger's own time";
  ASSERT_TRUE(wait_for([] { return FakeWriters::get().count("close") == 1; }, 2000));
  EXPECT_EQ(FakeWriters::get().snapshot(), (Calls{"open", "open_event:1", "close"}));
  EXPECT_GE(FakeQueue::get().resets, 1) << "event client rewound for the pre-event seconds";
  const int writes_before = FakeWriters::get().writes;
  ASSERT_TRUE(wait_for([] { return FakeWriters::get().event_writes > 2; }, 3000));
  EXPECT_EQ(FakeWriters::get().writes, writes_before) << "the continuous thread idles during the event";

  send_record_event_stop(1);  // end at the next event entry
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL));
  EXPECT_EQ(FakeWriters::get().snapshot(), (Calls{"open", "open_event:1", "close", "open", "close_event"}));
  EXPECT_EQ(FakeQueue::get().resets, 2) << "continuous client rewound for the new file";
  ASSERT_TRUE(wait_for([] { return FakeWriters::get().writes > 0; }, 3000));
}

TEST_F(RecordManagerTest, EventStopWithoutEventChangesNothing) {
  start();
  ready();
  send_record_event_stop(0);
  send_record_event_stop(1);
  sleep_ms(300);
  EXPECT_EQ(get_record_status(), RECORD_STATUS_NORMAL);
  EXPECT_EQ(FakeWriters::get().snapshot(), (Calls{"open"}));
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
    FakeWriters::get().reset();
    FakeQueue::get().reset();
    g_alive = c.alive;
    RecordSettings s;
    s.network_mode = c.network_mode;
    start(s);
    if (c.ready) ready();
    if (c.second_start) {
      send_record_event_start(1, 0);
      ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT));
    }
    send_record_event_start(4, 0);
    sleep_ms(400);
    EXPECT_EQ(FakeWriters::get().count("open_event:4"), 0u);
    EXPECT_EQ(FakeWriters::get().count("open_event:1"), c.second_start ? 1u : 0u);
    deinit_recoding();
  }
}

TEST_F(RecordManagerTest, EventWithoutKindIsFiledAsAnEvent) {
  start();
  ready();
  send_record_event_start(0, 0);
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT));
  EXPECT_EQ(FakeWriters::get().count("open_event:4"), 1u);
  EXPECT_EQ(FakeWriters::get().count("open_event:2"), 0u) << "never a parking motion file";
}

TEST_F(RecordManagerTest, FlushEndsWithinItsBoundWhenNoEntriesCome) {
  RecordSettings s;
  s.flush_bound_ms = 300;
  start(s);
  ready();
  send_record_event_start(1, 0);
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT));
  FakeQueue::get().stopped = true;  // the encoder stopped
  const uint64_t t0 = dashcam::mono_ms();
  send_record_event_stop(0);
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL, 3000));
  EXPECT_LT(dashcam::mono_ms() - t0, 2000u);
  EXPECT_EQ(FakeWriters::get().count("close_event"), 1u);
  // The manager serves again.
  send_record_change_mode(SYSTEM_MODE_PARKING);
  EXPECT_EQ(next_code(dashcam::MBOX_UI, 8000), dashcam::MSG_UI_SWITCH_PARK_CFM);
}

TEST_F(RecordManagerTest, ChangeModeSwitchesFilesEncoderAndReports) {
  start();
  ready();
  send_record_change_mode(SYSTEM_MODE_PARKING);
  EXPECT_EQ(next_code(dashcam::MBOX_UI, 8000), dashcam::MSG_UI_SWITCH_PARK_CFM);
  EXPECT_EQ(record_manager_mode(), SYSTEM_MODE_PARKING);
  send_record_change_mode(SYSTEM_MODE_NORMAL);
  EXPECT_EQ(next_code(dashcam::MBOX_UI, 8000), dashcam::MSG_UI_SWITCH_NOR_CFM);
  EXPECT_EQ(record_manager_mode(), SYSTEM_MODE_NORMAL | RECORD_STATUS_NORMAL);
  send_control_value_from(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_SET_MODE, 0, SYSTEM_MODE_PARKING, "test", 0);
  EXPECT_EQ(next_code(dashcam::MBOX_UI, 8000), dashcam::MSG_UI_SWITCH_PARK_CFM);
  EXPECT_EQ(FakeWriters::get().snapshot(), (Calls{"open", "close", "open", "close"}));
  std::lock_guard<std::mutex> g(g_encoder_mu);
  EXPECT_EQ(g_encoder_modes, (std::vector<int>{0, 1})) << "set-mode leaves the encoder alone";
}

TEST_F(RecordManagerTest, EventAcrossAModeChangeEndsInTheNewMode) {
  start();
  ready();
  send_record_event_start(1, 0);
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT));
  send_record_change_mode(SYSTEM_MODE_PARKING);
  EXPECT_EQ(next_code(dashcam::MBOX_UI, 8000), dashcam::MSG_UI_SWITCH_PARK_CFM);
  EXPECT_EQ(record_manager_mode(), SYSTEM_MODE_PARKING | RECORD_STATUS_EVENT);
  send_record_event_stop(1);
  ASSERT_TRUE(wait_for([] { return record_manager_mode() == SYSTEM_MODE_PARKING; }, 3000));
  EXPECT_EQ(FakeWriters::get().count("close_event"), 1u);
  EXPECT_EQ(FakeWriters::get().count("open"), 1u) << "no continuous file while parked";
}

TEST_F(RecordManagerTest, CloseStopsTheThreadsBeforeItsClients) {
  start();
  ready();
  send_record_event_start(1, 0);
  ASSERT_TRUE(status_is(RECORD_STATUS_NORMAL | RECORD_STATUS_EVENT));
  g_alive = 0;  // no 1 s pause after each close
  send_record_close();  // closes both files while the event is written
  ASSERT_TRUE(wait_for([] { return record_manager_mode() == 0; }, 3000));
  EXPECT_EQ(FakeWriters::get().snapshot(), (Calls{"open", "open_event:1", "close", "close_event"}));
  for (int i = 0; i < 5; ++i) {
    send_record_close();
    ASSERT_TRUE(wait_for([] { return record_manager_mode() == 0; }, 3000));
    send_record_ready();
    ASSERT_TRUE(wait_for([] { return record_manager_mode() != 0; }, 3000));
    sleep_ms(60);
  }
  send_record_close();
  ASSERT_TRUE(wait_for([] { return record_manager_mode() == 0; }, 3000));
  EXPECT_EQ(FakeQueue::get().bad_pops, 0) << "a thread popped from a closed client";
  EXPECT_EQ(FakeQueue::get().creates, FakeQueue::get().closes);
  // Close with nothing recorded only logs.
  const size_t calls = FakeWriters::get().snapshot().size();
  send_record_close();
  sleep_ms(300);
  EXPECT_EQ(FakeWriters::get().snapshot().size(), calls);
}

TEST_F(RecordManagerTest, ChannelFilterOfTheContinuousThread) {
  struct Entry {
    int ch;
    uint32_t vl, al;
    uint32_t start;
  };
  struct Case {
    const char* name;
    int sub_stream;
    std::vector<Entry> entries;
    std::vector<int> written;
  };
  const uint32_t ok = FSH_START_CODE;
  const Case cases[] = {
      {"one camera: rear video dropped, rear sound kept, bad start code dropped",
       0,
       {{0, 100, 0, ok}, {1, 100, 0, ok}, {1, 0, 64, ok}, {0, 100, 0, 0x12345678}, {0, 100, 0, ok}},
       {0, 1, 0}},
      {"sub-stream: channel 2 written as 0, main stream only with sound",
       1,
       {{2, 100, 0, ok}, {0, 100, 0, ok}, {0, 0, 64, ok}, {3, 100, 0, ok}},
       {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWriters::get().reset();
    FakeQueue::get().reset();
    FakeQueue::get().stopped = true;
    RecordSettings s;
    s.sub_stream = c.sub_stream;
    start(s);
    ready();
    for (const Entry& e : c.entries) FakeQueue::get().push_script(e.ch, e.vl, e.al, 0, e.start);
    ASSERT_TRUE(wait_for(
        [&] {
          std::lock_guard<std::mutex> g(FakeQueue::get().mu);
          return FakeQueue::get().script.empty();
        },
        5000));
    sleep_ms(100);
    std::vector<int> written;
    {
      std::lock_guard<std::mutex> g(FakeWriters::get().mu);
      written = FakeWriters::get().written_channels;
    }
    EXPECT_EQ(written, c.written);
    deinit_recoding();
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

}  // namespace
}  // namespace fenwix

namespace fenwix {
namespace {

using testing::FakeQueue;
using testing::FakeWriters;
using testing::wait_for;

// A write that the card holds until the test lets it go.
std::mutex g_card_mu;
std::condition_variable g_card_cv;
bool g_card_stuck = false;
std::atomic<int> g_stuck_writes{0};

int stuck_write(const uint8_t* fsh, const uint8_t* entry) {
  {
    std::unique_lock<std::mutex> lk(g_card_mu);
    if (g_card_stuck) ++g_stuck_writes;
    g_card_cv.wait(lk, [] { return !g_card_stuck; });
  }
  return FakeWriters::ops().write(fsh, entry);
}

void set_card_stuck(bool on) {
  {
    std::lock_guard<std::mutex> lk(g_card_mu);
    g_card_stuck = on;
  }
  g_card_cv.notify_all();
}

// A continuous write stuck on the card passes its watchdog limit and is
// reported under the writer's section; let go, the writer goes on and no
// further report comes.
TEST_F(RecordManagerTest, WriterStuckOnTheCardIsReportedByTheWatchdog) {
  watchdog_init();
  watchdog_start_checker(10);
  RecordWriterOps ops = FakeWriters::ops();
  ops.write = stuck_write;
  record_manager_set_writers(ops);
  start();
  set_card_stuck(true);
  ready();
  ASSERT_TRUE(wait_for([] { return g_stuck_writes.load() > 0; }, 3000));
  EXPECT_TRUE(wait_for([] { return watchdog_report_count() > 0; }, 3000));
  EXPECT_NE(watchdog_last_report().find("CRITICAL_SECTION_RECORD_NORMAL"), std::string::npos)
      << watchdog_last_report();
  const int before = FakeWriters::get().writes;
  set_card_stuck(false);
  // The fake queue's live entries come at most every 33 ms, and an idle step
  // pauses up to 500 ms: a few writes show the writer going on.
  EXPECT_TRUE(wait_for([&] { return FakeWriters::get().writes > before + 2; }, 8000)) << "the writer goes on";
  sleep_ms(100);
  const uint32_t reports = watchdog_report_count();
  sleep_ms(300);
  EXPECT_EQ(watchdog_report_count(), reports) << "no report once the writes pass again";
  watchdog_stop_checker();
}

// A recording thread waiting for the encoder does not hold up the close: the
// pop runs outside the writer's step, and the close wakes it.
TEST_F(RecordManagerTest, CloseDoesNotWaitForAPopWaitingOnTheEncoder) {
  static std::atomic<bool> slow{false};
  static std::atomic<int> woken{0};
  RecordEnvironment p = FakeQueue::platform();
  static uint32_t (*live)(int, uint8_t*, uint32_t) = p.pop;
  p.pop = [](int id, uint8_t* buf, uint32_t size) -> uint32_t {
    // The encoder's wait: up to its 500 ms time-out, or until woken.
    for (int i = 0; i < 50 && slow; ++i) {
      if (woken.exchange(0)) break;
      sleep_ms(10);
    }
    return live(id, buf, size);
  };
  p.wake_pops = [] { woken = 1; };
  p.system_alive = [] { return 0; };
  record_manager_set_environment(p);
  start();
  ready();
  ASSERT_TRUE(wait_for([] { return FakeWriters::get().writes > 1; }, 8000));
  slow = true;
  sleep_ms(50);
  for (int i = 0; i < 5; ++i) {
    const uint64_t t0 = dashcam::mono_ms();
    send_record_close();
    ASSERT_TRUE(wait_for([] { return record_manager_mode() == 0; }, 3000));
    const uint64_t took = dashcam::mono_ms() - t0;
    EXPECT_LT(took, 250u) << "round " << i;
    ready();
    sleep_ms(30);
  }
  slow = false;
}

}  // namespace
}  // namespace fenwix
