// The real fenwix under a crowded control queue: records nobody reads, a
// power-off behind a pile of slow commands, and switches that rewind the
// continuous writer's client. Judged by the reports, the exit, what stays in
// the queue and the files' frame times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/engine.h"
#include "testing/media.h"

namespace fenwix {
namespace {

using namespace enginetest;
namespace M = dashcam;

// Queues records for `mailbox` until the queue is full; how many went in.
// Their code is none the mailbox's reader acts on (it drops them).
constexpr int32_t kIgnoredCode = 1999;
int fill_queue(int q, int32_t mailbox) {
  int n = 0;
  ControlMessage m{};
  m.mailbox = mailbox;
  m.code = kIgnoredCode;
  while (M::msgq_send(q, m) == 0 && n < 100000) ++n;
  return n;
}

// cockpit's send of a command it must get through: tried again while the
// queue is full.
bool send_until_room(Cockpit& ui, int32_t code, uint32_t ms) {
  const uint64_t end = M::mono_ms() + ms;
  while (!ui.send(code)) {
    if (M::mono_ms() >= end) return false;
    usleep(10 * 1000);
  }
  return true;
}

// Mailboxes the engine owns that still hold records.
std::string left_in_engine_mailboxes(int q) {
  std::string left;
  for (int32_t box : {M::MBOX_DISK, M::MBOX_SYSTEM, M::MBOX_EVENT, M::MBOX_AUDIO_REC, M::MBOX_RECORD, M::MBOX_VOICE}) {
    ControlMessage m{};
    int n = 0;
    while (M::msgq_recv_timeout(q, box, &m, 0) == M::RecvResult::Ok) ++n;
    if (n) left += std::to_string(box) + ": " + std::to_string(n) + " ";
  }
  return left;
}

// Every recording of a folder: closed, and no front frame time going back.
void expect_closed_and_forward(const board::testing::TempBoard& b, const char* folder) {
  for (const auto& f : recordings(b, folder)) {
    SCOPED_TRACE(f);
    EXPECT_EQ(f.find("_NNN_"), std::string::npos) << "left open";
    const auto hs = front_headers(b.at(std::string("/mnt/SD0/") + folder + "/" + f));
    for (size_t i = 1; i < hs.size(); ++i)
      ASSERT_GT(hs[i].ms, hs[i - 1].ms) << "frame " << i << " goes back " << hs[i - 1].ms - hs[i].ms << " ms";
  }
}

TEST(QueueEngine, UnreadRecordsNeitherLoseAnImpactNorBlockThePowerOff) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(write_short_event_config(b, 2));
  Cockpit ui;
  const pid_t pid = start_small_driving(b, ui);
  ASSERT_GT(pid, 0);
  std::string failure;
  if (!ui.wait(M::MSG_UI_REC_NOR, 25000)) failure = "no recording; saw " + ui.seen();
  if (failure.empty()) {
    sleep(2);  // the G-sensor's warm-up
    // Records the warning sound's reader has to take and drop fill the
    // queue when the impact comes.
    const int filled = fill_queue(ui.queue(), M::MBOX_VOICE);
    if (filled < 50) failure = "the queue took only " + std::to_string(filled) + " records";
    if (failure.empty() && run_boardsim({"gsensor", b.root(), "impact", "2"}) != 0) failure = "boardsim gsensor";
    if (failure.empty() && !ui.wait(M::MSG_UI_REC_EVT, 8000)) failure = "impact lost: no event file; saw " + ui.seen();
    if (failure.empty() && !ui.wait(M::MSG_UI_REC_EVT_END, 20000)) failure = "no event end; saw " + ui.seen();
  }
  // Full again, then the power-off.
  fill_queue(ui.queue(), M::MBOX_VOICE);
  const uint64_t t0 = M::mono_ms();
  const bool sent = send_until_room(ui, M::MSG_POWER_OFF, 3000);
  const bool clean = stop_reaped(pid, 12000);
  const uint64_t took = M::mono_ms() - t0;
  ASSERT_TRUE(failure.empty()) << failure << "\n" << log_tail(b, 12000);
  EXPECT_TRUE(sent) << "MSG_POWER_OFF found no room";
  EXPECT_TRUE(clean) << log_tail(b);
  EXPECT_LT(took, 9500u) << "the power-off's bound";
  EXPECT_EQ(left_in_engine_mailboxes(ui.queue()), "") << "records left for the engine's own mailboxes";
  EXPECT_EQ(recordings(b, "Event").size(), 1u);
  expect_closed_and_forward(b, "Event");
}

TEST(QueueEngine, PowerOffGoesAheadOfQueuedSlowCommands) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Cockpit ui;
  const pid_t pid = start_small_driving(b, ui);
  ASSERT_GT(pid, 0);
  const bool recording = ui.wait(M::MSG_UI_REC_NOR, 25000);
  // Footage the close keeps (a file under a second of frames is removed).
  const bool footage = recording && !wait_for_footage(b, "Driving", 45).empty();
  // Each restart takes over a second; 150 of them would hold a power-off
  // behind them for minutes.
  int queued = 0;
  for (int i = 0; i < 150; ++i) queued += ui.send(M::MSG_UI_REC_RESTART) ? 1 : 0;
  const uint64_t t0 = M::mono_ms();
  const bool sent = send_until_room(ui, M::MSG_POWER_OFF, 3000);
  const bool clean = stop_reaped(pid, 15000);
  const uint64_t took = M::mono_ms() - t0;
  ASSERT_TRUE(recording) << ui.seen() << "\n" << log_tail(b);
  ASSERT_TRUE(footage) << log_tail(b);
  EXPECT_EQ(queued, 150);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(clean) << log_tail(b);
  EXPECT_LT(took, 9500u) << log_tail(b);
  EXPECT_NE(read_text(b.at("/board/fenwix.log")).find("power-off ahead of"), std::string::npos) << log_tail(b);
  EXPECT_EQ(left_in_engine_mailboxes(ui.queue()), "");
  EXPECT_GE(recordings(b, "Driving").size(), 1u);
  expect_closed_and_forward(b, "Driving");
}

TEST(QueueEngine, RepeatedSwitchesNeverWriteAFrameTwice) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Cockpit ui;
  const pid_t pid = start_small_driving(b, ui);
  ASSERT_GT(pid, 0);
  std::string failure;
  if (!ui.wait(M::MSG_UI_SWITCH_NOR_CFM, 25000)) failure = "not driving; saw " + ui.seen();
  // A switch to driving while driving, and a card eject followed by one:
  // each rewinds the continuous writer's client while its file stays open.
  for (int i = 0; i < 3 && failure.empty(); ++i) {
    usleep(1200 * 1000);
    ui.send(M::MSG_UI_SWITCH_RECMODE, 1);
    if (!ui.wait(M::MSG_UI_SWITCH_NOR_CFM, 10000)) failure = "switch " + std::to_string(i) + "; saw " + ui.seen();
  }
  for (int i = 0; i < 3 && failure.empty(); ++i) {
    usleep(1200 * 1000);
    ui.send(M::MSG_SDCARD_EJECT, 0, M::MBOX_DISK);
    usleep(300 * 1000);
    ui.send(M::MSG_UI_SWITCH_RECMODE, 1);
    if (!ui.wait(M::MSG_UI_SWITCH_NOR_CFM, 10000)) failure = "eject " + std::to_string(i) + "; saw " + ui.seen();
  }
  usleep(1500 * 1000);
  ui.send(M::MSG_POWER_OFF);
  const bool clean = stop_reaped(pid, 12000);
  ASSERT_TRUE(failure.empty()) << failure << "\n" << log_tail(b, 12000);
  EXPECT_TRUE(clean) << log_tail(b);
  EXPECT_GE(recordings(b, "Driving").size(), 1u);
  expect_closed_and_forward(b, "Driving");
}

}  // namespace
}  // namespace fenwix
