// Control record layout, code names and the typed queue wrappers.
#include <sys/msg.h>

#include <cstring>

#include <gtest/gtest.h>

#include "board/ipc.h"
#include "board/testing.h"
#include "common/control_message.h"
#include "common/msgq.h"
#include "common/tick.h"

namespace dashcam {
namespace {

TEST(CodeNames, RoundTripAndNumbers) {
  EXPECT_STREQ(msg_code_name(MSG_UI_REC_READY), "MSG_UI_REC_READY");
  EXPECT_EQ(msg_code_from_name("MSG_POWER_OFF"), 201);
  EXPECT_EQ(msg_code_from_name("7012"), 7012);
  EXPECT_FALSE(msg_code_from_name("MSG_NOPE").has_value());
  EXPECT_EQ(msg_code_default_mailbox(MSG_RECORD_CLOSE), MBOX_RECORD);
  EXPECT_EQ(mailbox_from_name("MBOX_UI"), 2000);
}

TEST(Tick, ElapsedAcrossWrap) {
  EXPECT_EQ(get_elapsed_ms(999900, 100), 200u);
  EXPECT_EQ(get_elapsed_ms(5, 5), 0u);
  EXPECT_LT(get_tick_ms(), TICK_WRAP_MS);
}

TEST(Msgq, TypedReceiveTakesOnlyItsMailboxWithFieldsIntact) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  int q = msgq_open(MSGQ_CONTROL_KEY);
  ASSERT_GE(q, 0);
  ControlMessage a{};
  a.mailbox = MBOX_EVENT;
  a.code = MSG_EVENT_KEY;
  ControlMessage s{};
  s.mailbox = MBOX_SYSTEM;
  s.code = MSG_UI_PLAYER_START;
  std::strcpy(s.text, "/mnt/SD0/Driving/20260101-000000_NOR_D2.avi");
  s.value = -7;
  s.param = 99;
  ASSERT_EQ(msgq_send(q, a), 0);
  ASSERT_EQ(msgq_send(q, s), 0);
  ControlMessage r{};
  ASSERT_EQ(msgq_recv(q, MBOX_SYSTEM, &r, true), RecvResult::Ok);
  EXPECT_EQ(r.mailbox, MBOX_SYSTEM);
  EXPECT_EQ(r.code, MSG_UI_PLAYER_START);
  EXPECT_STREQ(r.text, s.text);
  EXPECT_EQ(r.value, -7);
  EXPECT_EQ(r.param, 99);
  EXPECT_EQ(msgq_recv(q, MBOX_SYSTEM, &r, true), RecvResult::Empty);
  ASSERT_EQ(msgq_recv(q, MBOX_EVENT, &r, true), RecvResult::Ok);
  EXPECT_EQ(r.code, MSG_EVENT_KEY);
}

TEST(Msgq, OversizedAndShortRecordsAreDroppedNotWedged) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  int q = msgq_open(MSGQ_CONTROL_KEY);
  ASSERT_GE(q, 0);
  struct {
    long t;
    char d[200];
  } big{MBOX_SYSTEM, {}};
  ASSERT_EQ(msgsnd(q, &big, sizeof big.d, IPC_NOWAIT), 0);
  ASSERT_EQ(msgsnd(q, &big, 10, IPC_NOWAIT), 0);
  ControlMessage m{};
  m.mailbox = MBOX_SYSTEM;
  m.code = MSG_POWER_OFF;
  ASSERT_EQ(msgq_send(q, m), 0);
  ControlMessage r{};
  testing::internal::CaptureStderr();
  ASSERT_EQ(msgq_recv(q, MBOX_SYSTEM, &r, false), RecvResult::Ok);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, MSG_POWER_OFF);
  EXPECT_NE(err.find("dropped"), std::string::npos);
}

TEST(Msgq, BlockingReceiveStopsWhenQueueRemoved) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  int q = msgq_open(MSGQ_CONTROL_KEY);
  ASSERT_GE(q, 0);
  ASSERT_EQ(msgctl(q, IPC_RMID, nullptr), 0);
  ControlMessage r{};
  EXPECT_EQ(msgq_recv(q, MBOX_SYSTEM, &r, false), RecvResult::Gone);
}

}  // namespace
}  // namespace dashcam
