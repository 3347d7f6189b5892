// ctlq, run as a program against a private queue: what it sends arrives whole,
// what it receives is printed as one line, and every failure has a status.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/ipc.h"
#include "board/testing.h"
#include "common/control_message.h"
#include "common/msgq.h"

// Runs the ctlq binary as a child process and checks its exit status, both output streams and what
// it leaves on the queue. The fixture sets up a board and opens the control queue for each test;
// the test then plants or takes messages directly through msgq_send and msgq_recv, while ctlq
// works on the same queue from its own process. The codes listing needs no queue, so its test goes
// without the fixture.
extern char** environ;

namespace {

using namespace dashcam;

struct Result {
  // Stays -1 when the pipes or the spawn fail, a value no finished child can give.
  int status = -1;
  std::string out, err;
};

// Runs build/bin/ctlq with the test's environment (BOARD_IPC_OFFSET).
Result ctlq(const std::vector<std::string>& args) {
  std::vector<std::string> argv{board::testing::bin_dir() + "/ctlq"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // posix_spawn wants mutable, null-terminated pointers. They point into argv's strings, so argv
  // must not change from here on.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int o[2], e[2];
  Result r;
  // Close-on-exec keeps the pipe ends out of ctlq, except for the copies that adddup2 makes as
  // descriptors 1 and 2.
  if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reads below would never see end of file and the
  // loop would hang.
  close(o[1]);
  close(e[1]);
  if (rc == 0) {
    // Both pipes are drained together. Reading one to its end first could block ctlq on the other
    // once that pipe fills up.
    pollfd p[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0 && poll(p, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          // poll skips negative descriptors, so a finished pipe is left out while the other is
          // still read.
          p[i].fd = -1;
          --open_fds;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gives 128 plus its number, as in a shell: 6 becomes 134, which
    // can't be mistaken for statuses 0 to 2.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  close(o[0]);
  close(e[0]);
  return r;
}

class Ctlq : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    q_ = msgq_open(MSGQ_CONTROL_KEY);
    ASSERT_GE(q_, 0);
  }
  board::testing::TempBoard board_;
  int q_ = -1;
};

TEST_F(Ctlq, SendByNameDeliversEveryField) {
  const std::string path = "/mnt/SD0/Driving/20260101-120000_NOR_D2.avi";
  // The param is the largest 32-bit value and must still pass the range check in parse_i32.
  Result r = ctlq({"send", "MBOX_SYSTEM", "MSG_UI_PLAYER_START", "--value", "-3", "--param", "2147483647", "--text",
                   path});
  ASSERT_EQ(r.status, 0) << r.err;
  ControlMessage m{};
  // The last argument asks for no waiting, so a message that never arrived shows up as Empty
  // instead of hanging the test.
  ASSERT_EQ(msgq_recv(q_, MBOX_SYSTEM, &m, true), RecvResult::Ok);
  EXPECT_EQ(m.mailbox, 200);
  EXPECT_EQ(m.code, 2034);
  EXPECT_EQ(m.value, -3);
  EXPECT_EQ(m.param, 2147483647);
  EXPECT_EQ(std::string(m.text), path);

  // Numbers and short names do the same.
  ASSERT_EQ(ctlq({"send", "600", "605"}).status, 0);
  // Neither word is a number or a full name. They are upper-cased and looked up again with a
  // prefix: record becomes MBOX_RECORD, record_ready becomes MSG_RECORD_READY.
  ASSERT_EQ(ctlq({"send", "record", "record_ready"}).status, 0);
  ASSERT_EQ(msgq_recv(q_, MBOX_RECORD, &m, true), RecvResult::Ok);
  EXPECT_EQ(m.code, MSG_RECORD_CLOSE);
  EXPECT_EQ(m.text[0], '\0');
  ASSERT_EQ(msgq_recv(q_, MBOX_RECORD, &m, true), RecvResult::Ok);
  EXPECT_EQ(m.code, MSG_RECORD_READY);
}

TEST_F(Ctlq, RecvPrintsOneLineWithNameAndEscapedText) {
  ControlMessage m{};
  m.mailbox = MBOX_UI;
  m.code = MSG_UI_REC_READY;
  ASSERT_EQ(msgq_send(q_, m), 0);
  m.code = 4242;  // not in the table
  m.value = 5;
  m.param = -1;
  std::strcpy(m.text, "a \"b\"\n\\");
  ASSERT_EQ(msgq_send(q_, m), 0);
  Result r = ctlq({"recv", "MBOX_UI", "--timeout", "2000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "mailbox=2000 code=MSG_UI_REC_READY(2048) value=0 param=0 text=\"\"\n");
  // With no time-out this receive would wait for ever, but the second message is already queued.
  r = ctlq({"recv", "2000"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Quotes and the backslash gain a backslash and the newline becomes \x0a, so the record still
  // fills one line.
  EXPECT_EQ(r.out, "mailbox=2000 code=UNKNOWN(4242) value=5 param=-1 text=\"a \\\"b\\\"\\x0a\\\\\"\n");
}

TEST_F(Ctlq, WatchTakesOnlyItsMailboxInOrder) {
  ControlMessage m{};
  // Queued ahead of the UI messages, so a watch that took whatever came first would print it and
  // fail the comparison below.
  m.mailbox = MBOX_SYSTEM;
  m.code = MSG_POWER_OFF;
  ASSERT_EQ(msgq_send(q_, m), 0);
  for (int32_t c : {MSG_UI_REC_NOR, MSG_UI_REC_NOR_END, MSG_UI_REC_EVT}) {
    m.mailbox = MBOX_UI;
    m.code = c;
    ASSERT_EQ(msgq_send(q_, m), 0);
  }
  Result r = ctlq({"watch", "UI", "--count", "3", "--timeout", "5000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "mailbox=2000 code=MSG_UI_REC_NOR(2049) value=0 param=0 text=\"\"\n"
            "mailbox=2000 code=MSG_UI_REC_NOR_END(2050) value=0 param=0 text=\"\"\n"
            "mailbox=2000 code=MSG_UI_REC_EVT(2053) value=0 param=0 text=\"\"\n");
  ASSERT_EQ(msgq_recv(q_, MBOX_SYSTEM, &m, true), RecvResult::Ok);  // left alone
  EXPECT_EQ(m.code, MSG_POWER_OFF);

  // A watch without a count ends at its time-out, successfully.
  r = ctlq({"watch", "UI", "--timeout", "50"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Ctlq, FailuresHaveStatusAndMessage) {
  // 64 bytes would fill the whole text field and leave no room for the terminating zero; 63 is the
  // longest text accepted.
  const std::string long_text(64, 'x');
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"send", "MBOX_NOPE", "MSG_POWER_OFF"}, 2, "unknown mailbox MBOX_NOPE"},
      {{"send", "0", "MSG_POWER_OFF"}, 2, "unknown mailbox 0"},
      {{"send", "MBOX_SYSTEM", "MSG_NOPE"}, 2, "unknown message code MSG_NOPE"},
      {{"send", "MBOX_SYSTEM", "MSG_POWER_OFF", "--value", "12x"}, 2, "--value: not a 32-bit number"},
      {{"send", "MBOX_SYSTEM", "MSG_POWER_OFF", "--value", "4294967296"}, 2, "--value: not a 32-bit number"},
      {{"send", "MBOX_SYSTEM", "MSG_POWER_OFF", "--text", long_text}, 2, "at most 63"},
      {{"send", "MBOX_SYSTEM", "MSG_POWER_OFF", "--count", "1"}, 2, "unexpected argument --count"},
      {{"send", "MBOX_SYSTEM"}, 2, "needs MAILBOX and CODE"},
      {{"recv", "MBOX_UI", "--timeout"}, 2, "--timeout needs a value"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"recv", "MBOX_UI", "--timeout", "30"}, 1, "no message for mailbox 2000 within 30 ms"},
      {{"watch", "MBOX_UI", "--count", "2", "--timeout", "30"}, 1, "0 of 2 messages"},
  };
  // Status 2 marks a command line refused before the queue is opened; the last two cases reach the
  // queue and fail with 1 when their time runs out. 12x fails on its leftover x, while 4294967296
  // parses as a number but lies beyond 32 bits.
  for (const auto& c : cases) {
    Result r = ctlq(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.err << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // None of the refused sends reached the queue.
  ControlMessage m{};
  EXPECT_EQ(msgq_recv(q_, MBOX_SYSTEM, &m, true), RecvResult::Empty);
}

TEST_F(Ctlq, FullQueueIsAFailure) {
  msqid_ds ds{};
  ASSERT_EQ(msgctl(q_, IPC_STAT, &ds), 0);
  // The first send uses up the byte limit, so the second gets EAGAIN, which ctlq reports as a full
  // queue instead of waiting for room.
  ds.msg_qbytes = CONTROL_MSG_SIZE;  // room for exactly one record
  ASSERT_EQ(msgctl(q_, IPC_SET, &ds), 0);
  ASSERT_EQ(ctlq({"send", "MBOX_UI", "MSG_UI_REC_READY"}).status, 0);
  Result r = ctlq({"send", "MBOX_UI", "MSG_UI_REC_NOR"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("queue full"), std::string::npos) << r.err;
}

TEST_F(Ctlq, RemovedQueueEndsABlockingReceive) {
  // With the old queue gone, the one the child process finds below can only be the one ctlq has
  // created.
  ASSERT_EQ(msgctl(q_, IPC_RMID, nullptr), 0);
  // ctlq creates the queue again, so remove it while ctlq waits on it.
  pid_t killer = fork();
  ASSERT_GE(killer, 0);
  if (killer == 0) {
    // Looks every 10 ms for about 5 seconds. The zero flags make msgget find a queue without
    // creating one.
    for (int i = 0; i < 500; ++i) {
      int q = msgget(board::ipc_key(MSGQ_CONTROL_KEY), 0);
      if (q >= 0) {
        // Gives ctlq time to get from opening the queue to blocking in its receive.
        usleep(100 * 1000);
        msgctl(q, IPC_RMID, nullptr);
        // _exit skips the exit handlers and stdio buffers copied from the test process by fork.
        _exit(0);
      }
      usleep(10 * 1000);
    }
    _exit(1);
  }
  Result r = ctlq({"recv", "MBOX_UI"});
  int st = 0;
  waitpid(killer, &st, 0);
  // Proves that the queue was removed by the child process and that ctlq did not fail for another
  // reason.
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("removed"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The listing is what a person reads instead of the code table: every code of
// the mailbox asked for, each resolvable back by name, and nothing else.
TEST(CtlqCodes, ListsTheMailboxCodesByNumberAndName) {
  Result r = ctlq({"codes", "RECORD"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    // Splitting on blanks undoes the column padding of the listing.
    std::istringstream f(line);
    int number = 0;
    std::string name, mbox;
    f >> number >> name >> mbox;
    EXPECT_EQ(mbox, "MBOX_RECORD(600)") << line;
    EXPECT_EQ(dashcam::msg_code_from_name(name), number) << line;
    ++rows;
  }
  EXPECT_EQ(rows, 6) << r.out;  // 600 to 605
  Result all = ctlq({"codes"});
  ASSERT_EQ(all.status, 0);
  EXPECT_NE(all.out.find("MSG_UI_REC_READY"), std::string::npos);
  EXPECT_NE(all.out.find("MSG_RECORD_CLOSE"), std::string::npos);
  EXPECT_EQ(ctlq({"codes", "NOWHERE"}).status, 2);
}

}  // namespace
