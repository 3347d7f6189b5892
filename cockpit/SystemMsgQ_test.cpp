// The control queue in the user interface: every mailbox-2000 report sent by
// an independent peer becomes its framework event; sends are typed, refused
// when they cannot be whole, and a full queue is reported.
#include "SystemMsgQ.h"

#include <sys/msg.h>

#include <cstdio>

#include "AppState.h"
#include "board/ipc.h"
#include "common/msgq.h"
#include "testing/testing.h"

using cockpit::testing::EventLog;
using cockpit::testing::runPeer;

namespace {

// SetUp opens the queue but does not start the receiving thread. Only the event test starts it;
// the others act as the receiver themselves or let the peer do it.
class SystemMsgQTest : public cockpit::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    startGui();
    q_.openQ();
  }
  void TearDown() override {
    // The thread waits in a blocking receive, so it is ended through its own closing message. This
    // has to happen before the base class takes the board down, while the queue can still deliver.
    if (q_.isRunning()) {
      q_.sendQ(dashcam::MBOX_UI, dashcam::MSG_UI_CLOSED_FENWIX, 0);
      q_.wait(2000);
    }
    BoardTest::TearDown();
  }
  std::string key() const { return std::to_string(board::ipc_key(dashcam::MSGQ_CONTROL_KEY)); }
  void peerSend(int32_t code, int32_t value) {
    ASSERT_EQ(runPeer({"send", key(), "2000", std::to_string(code), std::to_string(value), "0", ""}), 0);
  }
  SystemMsgQ q_;
};

TEST_F(SystemMsgQTest, EveryReportBecomesItsEvent) {
  // The codes are written as numbers and not through the constants, so a constant changed by
  // mistake shows up as a failure. The odd values 9 and 77 check that a value is not passed on
  // where the event has none or a fixed word.
  struct Case {
    int32_t code;
    int32_t value;
    const char* heading;  // nullptr: no event
    const char* status;
    const char* value_text;  // nullptr: no "value" data
  } cases[] = {
      {2000, 0, nullptr, nullptr, nullptr},  // MSG_UI_CFG_COMPLETE: ignored
      {2003, 9, "RECORDER", "accnotequal", nullptr},
      {2005, 0, "RECORDER", "stopcfm", nullptr},
      {2008, 0, "RECORDER", "startcfm", nullptr},
      {2027, 0, "RECORDER", "rrestartcfm", nullptr},
      {2031, 0, "RECORDER", "parking", nullptr},
      {2032, 0, "RECORDER", "drive", nullptr},
      {2036, 2, "PLAYER", "switch", "2"},
      {2037, 0, "PLAYER", "stop", nullptr},
      {2038, 0, "PLAYER", "quit", nullptr},
      {2040, -1234, "PLAYER", "pos", "-1234"},
      {2042, 30, "PLAYER", "fps", "30"},
      {2043, 1800, "PLAYER", "frames", "1800"},
      {2045, -1, "PLAYER", "capture", "-1"},  // the failure value reaches the player
      {2047, 0, "RECORDER", "readonly", nullptr},
      {2048, 0, "RECORDER", "ready", nullptr},
      {2049, 77, "RECORDER", "rec", "nor"},
      {2050, 0, "RECORDER", "rec", "norend"},
      {2051, 0, "RECORDER", "rec", "mot"},
      {2052, 0, "RECORDER", "rec", "motend"},
      {2053, 0, "RECORDER", "rec", "evt"},
      {2054, 0, "RECORDER", "rec", "evtend"},
      {2055, 0, nullptr, nullptr, nullptr},  // MSG_UI_REC_CAP: ignored
      {2056, 0, "RECORDER", "rec", "capend"},
      {7011, 1, "LDWS", "ldenable", "1"},
      {7012, 3, "LDWS", "ldwarning", "3"},
      {2099, 0, nullptr, nullptr, nullptr},  // unknown: dropped
      {2004, 0, nullptr, nullptr, nullptr},  // a command code on the wrong mailbox
  };
  // The log exists before the thread starts, so the first event cannot slip past it.
  EventLog log("VONKINPUTEVENT");
  ASSERT_TRUE(q_.start());
  size_t expected = 0;
  for (const Case& c : cases) {
    peerSend(c.code, c.value);
    // The count comes to 24 of the 28 cases. With the closing SHUTDOWN event the log must end at
    // 25.
    if (c.heading) ++expected;
  }
  // The end of the stream: one SHUTDOWN, then nothing more even if reports
  // follow.
  peerSend(dashcam::MSG_UI_CLOSED_FENWIX, 0);
  ASSERT_TRUE(log.waitFor(expected + 1));
  ASSERT_TRUE(q_.wait(2000));
  // This report would make an event if the thread were still receiving. The 200 ms wait for one
  // more event must therefore run out.
  peerSend(dashcam::MSG_UI_REC_READY, 0);
  EXPECT_FALSE(log.waitFor(expected + 2, 200));

  const auto evs = log.events();
  ASSERT_EQ(evs.size(), expected + 1);
  size_t i = 0;
  for (const Case& c : cases) {
    if (!c.heading) continue;
    SCOPED_TRACE(c.code);
    // The index moves on only for cases that make an event, so an event that is missing, extra or
    // out of order makes the comparisons fail. The trace names the code concerned.
    const auto& e = evs[i++];
    EXPECT_EQ(e.heading, std::string("VONKINPUTEVENT.") + c.heading);
    EXPECT_TRUE(e.hasStatus);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.hasValue, c.value_text != nullptr);
    if (c.value_text) {
      EXPECT_EQ(e.value, c.value_text);
    }
  }
  EXPECT_EQ(evs.back().heading, "VONKINPUTEVENT.SHUTDOWN");
  EXPECT_FALSE(evs.back().hasStatus);
}

TEST_F(SystemMsgQTest, SendsReachThePeerWhole) {
  // A negative value checks that the sign survives the trip, and len=76 that the peer gets the
  // whole record.
  q_.sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_UI_SET_UTC, -5);
  std::string out;
  ASSERT_EQ(runPeer({"recv", key(), "200", "1000"}, &out), 0);
  EXPECT_NE(out.find("len=76 code=2002 value=-5 param=0"), std::string::npos) << out;

  q_.sendQText(dashcam::MBOX_SYSTEM, dashcam::MSG_UI_PLAYER_START, "/mnt/SD0/Driving/x.avi");
  ASSERT_EQ(runPeer({"recv", key(), "200", "1000"}, &out), 0);
  // value and param are 0 because sendQText fills only mailbox, code and text. The match covers
  // just the beginning of the text.
  EXPECT_NE(out.find("code=2034 value=0 param=0 text=2f6d6e742f534430"), std::string::npos) << out;

  // 64 characters do not fit with the NUL: refused, nothing sent.
  q_.sendQText(dashcam::MBOX_SYSTEM, dashcam::MSG_UI_PLAYER_START, std::string(64, 'a'));
  // The peer finds nothing within 100 ms and returns 1, which shows that the refused text was not
  // sent in a shortened form.
  EXPECT_EQ(runPeer({"recv", key(), "200", "100"}, &out), 1);
}

TEST_F(SystemMsgQTest, BlendIsSentOnlyOnChange) {
  std::atomic<uint8_t> cache{0};
  // The cache starts at 0, so of the values 1, 1, 0 the first and the last are changes and the
  // middle one is not: two messages in all.
  q_.sendBlendIfChanged(1, cache);
  q_.sendBlendIfChanged(1, cache);
  q_.sendBlendIfChanged(0, cache);
  dashcam::ControlMessage m;
  ASSERT_EQ(q_.recvQ(&m, dashcam::MBOX_SYSTEM, true), 76);
  EXPECT_EQ(m.code, dashcam::MSG_UI_SET_BLEND);
  EXPECT_EQ(m.value, 1);
  ASSERT_EQ(q_.recvQ(&m, dashcam::MBOX_SYSTEM, true), 76);
  EXPECT_EQ(m.value, 0);
  // The third receive finds the mailbox empty, which proves the repeated 1 sent nothing. It must
  // be a nowait receive, or the test would hang here.
  EXPECT_EQ(q_.recvQ(&m, dashcam::MBOX_SYSTEM, true), -1);
  EXPECT_EQ(errno, ENOMSG);
  EXPECT_EQ(cache.load(), 0);
}

TEST_F(SystemMsgQTest, FullQueueLosesTheMessageAndSaysSo) {
  int n = 0;
  ::testing::internal::CaptureStderr();
  // The queue is filled through mailbox 300, so the filling cannot be mistaken for the message
  // under test. The bound of 100000 ends the loop if the queue never reports itself full, and the
  // EXPECT_LT below then fails.
  for (; n < 100000; ++n) {
    dashcam::ControlMessage m;
    m.mailbox = 300;
    m.code = 1;
    if (q_.putQ(m) != 0) break;
  }
  q_.sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_UI_SET_UTC, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(n, 100000);
  EXPECT_NE(err.find("[sendQ:"), std::string::npos);
  EXPECT_NE(err.find("] msgsnd error\r\n\033[0m"), std::string::npos);
  dashcam::ControlMessage m;
  // The mailbox is empty although the queue is full: the failed send was dropped and not kept for
  // later.
  EXPECT_EQ(q_.recvQ(&m, dashcam::MBOX_SYSTEM, true), -1);
}

}  // namespace
