// Engine services: debug levels, sleeps, attribute files, queue wrappers.
#include "system/system.manager.h"

#include <fcntl.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "board/ipc.h"
#include "board/testing.h"
#include "common/tick.h"

namespace fenwix {
namespace {

TEST(DebugLevels, SwitchTable) {
  set_debug_level("1", "0");
  for (int l = 1; l <= 9; ++l) EXPECT_TRUE(debug_level_on(l)) << l;
  // Level 5 is still on from the first call, so it would read as off here if 12 were taken as 0,
  // which addresses all nine levels.
  set_debug_level("0", "12");  // out of range: unchanged
  EXPECT_TRUE(debug_level_on(5));
  set_debug_level("0", "5");
  EXPECT_FALSE(debug_level_on(5));
  testing::internal::CaptureStdout();
  dbg_printf_src("x", 1, 0, "never\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  set_debug_level("0", "0");
}

TEST(SleepMs, SleepsAtLeastTheTime) {
  uint64_t t0 = dashcam::mono_ms();
  sleep_ms(120);
  // Only a lower bound is checked, because the scheduler may wake the thread late.
  EXPECT_GE(dashcam::mono_ms() - t0, 120u);
}

TEST(SysfsFiles, ReadBoundsAndErrors) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // The two helpers report differently: the write gives 1 or 0, the read 0 or -1.
  ASSERT_EQ(write_sysfs_file("/sys/test_node", "12345678"), 1);
  char buf[8];
  // Eight characters meet an eight-byte buffer: seven fit beside the terminator, the final 8 is
  // cut off, and the read still counts as a success.
  ASSERT_EQ(read_sysfs_file("/sys/test_node", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1234567");
  // Read errors are printed on stdout and write errors on stderr, hence the two separate captures.
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_sysfs_file("/sys/test_node", buf, 0), -1);
  EXPECT_EQ(read_sysfs_file("/sys/missing", buf, sizeof buf), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Error opening /sys/missing"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_sysfs_file("/sys/no/such/dir/node", "1"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("FAILED: Cannot open"), std::string::npos);
}

TEST(QueueWrappers, SendAndReceiveThroughTheProcessQueue) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(init_message_queues(), 1);
  EXPECT_EQ(send_control_code(dashcam::MBOX_UI, dashcam::MSG_UI_REC_READY), 1);
  EXPECT_EQ(send_control_value_from(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_EVENT_STOP, 0, 1, "event/x", 1), 1);
  ControlMessage m{};
  // A receive returns the record's size, 76, where a send returns 1. With true it does not wait,
  // so an empty mailbox gives -1 at once.
  ASSERT_EQ(recv_control_message(&m, dashcam::MBOX_UI, true), 76);
  EXPECT_EQ(m.code, dashcam::MSG_UI_REC_READY);
  // The record for MBOX_RECORD is still queued at this point, so -1 shows that a receive takes
  // only its own mailbox's records.
  EXPECT_EQ(recv_control_message(&m, dashcam::MBOX_UI, true), -1);
  ASSERT_EQ(recv_control_message_timeout(&m, dashcam::MBOX_RECORD, 1000), 76);
  EXPECT_EQ(m.param, 1);
  EXPECT_EQ(recv_control_message_timeout(&m, dashcam::MBOX_RECORD, 10), -1);
  EXPECT_EQ(drain_control_messages(dashcam::MBOX_UI), 1);  // empty: at once
}

// Lowers the queue's byte limit so it holds exactly `records` records.
void limit_queue(int records) {
  msqid_ds ds{};
  // IPC_SET also writes the owner and mode from this struct, so it is filled with the current
  // values before the limit is changed.
  ASSERT_EQ(msgctl(control_queue_id(), IPC_STAT, &ds), 0);
  ds.msg_qbytes = records * dashcam::CONTROL_MSG_SIZE;
  ASSERT_EQ(msgctl(control_queue_id(), IPC_SET, &ds), 0);
}

TEST(QueueWrappers, FullQueueLosesTheMessageWithOneLogLine) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(init_message_queues(), 1);
  limit_queue(2);
  ASSERT_EQ(send_control_code(dashcam::MBOX_UI, dashcam::MSG_UI_REC_NOR), 1);
  ASSERT_EQ(send_control_code(dashcam::MBOX_UI, dashcam::MSG_UI_REC_NOR_END), 1);
  testing::internal::CaptureStderr();
  // The log tag carries the line of the send call, so that call must stay directly below this one.
  const int line = __LINE__ + 1;
  EXPECT_EQ(send_control_code(dashcam::MBOX_UI, dashcam::MSG_UI_REC_EVT), -1);
  // The limit belongs to the whole queue: MBOX_DISK holds nothing, yet its send is refused too.
  // The file and line passed here appear unchanged in the log.
  EXPECT_EQ(send_control_value_from(dashcam::MBOX_DISK, dashcam::MSG_DISK_MAN_CLOSE, 0, 0, "disk/disk.manager", 77),
            -1);
  ControlMessage m{};
  m.mailbox = dashcam::MBOX_UI;
  EXPECT_EQ(send_control_message(m), -1);  // the raw sender logs nothing
  EXPECT_EQ(errno, EAGAIN);
  // send_control_code tags the line with its caller's file.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "system/system.manager_test:" + std::to_string(line) +
                                                        "::msgsnd error : \n"
                                                        "disk/disk.manager:77::msgsnd error : \n");
  // The two that fitted are there, in order; the lost ones are gone.
  ASSERT_EQ(recv_control_message(&m, dashcam::MBOX_UI, true), 76);
  EXPECT_EQ(m.code, dashcam::MSG_UI_REC_NOR);
  ASSERT_EQ(recv_control_message(&m, dashcam::MBOX_UI, true), 76);
  EXPECT_EQ(m.code, dashcam::MSG_UI_REC_NOR_END);
  EXPECT_EQ(recv_control_message(&m, dashcam::MBOX_UI, true), -1);
  EXPECT_EQ(recv_control_message(&m, dashcam::MBOX_DISK, true), -1);
}

TEST(QueueWrappers, BlockingReceiveOnRemovedQueueDoesNotSpin) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(init_message_queues(), 1);
  std::atomic<int> rc{0};
  std::thread t([&] {
    ControlMessage m{};
    rc = recv_control_message(&m, dashcam::MBOX_SYSTEM, false);
  });
  // Gives the thread time to block in the receive, so that the removal has to wake it.
  usleep(50 * 1000);
  ASSERT_EQ(msgctl(control_queue_id(), IPC_RMID, nullptr), 0);
  t.join();
  EXPECT_EQ(rc.load(), -1);
  // A receiving loop that simply tries again (as the system loop does) is
  // paced by the wrapper instead of burning a core.
  int calls = 0;
  const uint64_t end = dashcam::mono_ms() + 300;
  ControlMessage m{};
  while (dashcam::mono_ms() < end) {
    EXPECT_EQ(recv_control_message(&m, dashcam::MBOX_SYSTEM, false), -1);
    ++calls;
  }
  // A call counts if it starts within the 300 ms, so five calls at most means about 60 ms or more
  // for each. A pace of 100 ms would give three.
  EXPECT_LE(calls, 5);
}

TEST(QueueWrappers, InitFailsWhenTheQueueCannotBeOpened) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // A queue under the key that this process may not use: created with no
  // permissions; root is made an ordinary user first, as root passes any mode.
  int foreign = msgget(board::ipc_key(dashcam::MSGQ_CONTROL_KEY), IPC_CREAT | IPC_EXCL | 0600);
  // IPC_EXCL makes msgget fail if the key is already in use, so this queue is new and belongs to
  // the parent's user.
  ASSERT_GE(foreign, 0);
  const std::string err_file = b.at("/tmp/init.err");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Opened before the rights are dropped, as the ordinary user might not be allowed to create
    // the file.
    int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(3);
    if (geteuid() == 0) {
      // The group goes first: once setuid has given up root, setgid would be refused.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    } else {
      msqid_ds ds{};  // our own queue: take our own rights away
      if (msgctl(foreign, IPC_STAT, &ds) != 0) _exit(3);
      ds.msg_perm.mode = 0;
      if (msgctl(foreign, IPC_SET, &ds) != 0) _exit(3);
    }
    // Status 0 means init failed as expected and left no queue id, 1 means it did not, and 3 is
    // kept for a failed set-up. _exit skips the exit handlers and buffered output copied from the
    // parent.
    _exit(init_message_queues() == 0 && control_queue_id() == -1 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_NE(WEXITSTATUS(st), 3) << "could not set up the foreign queue";
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::ifstream f(err_file);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(err.find("msgget control queue failed: Permission denied"), std::string::npos) << err;
}

}  // namespace
}  // namespace fenwix
