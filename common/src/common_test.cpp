// Control record layout, code names and the typed queue wrappers, checked
// against an independent peer in python (common/src/peer.py).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/ipc.h"
#include "board/testing.h"
#include "common/control_message.h"
#include "common/msgq.h"
#include "common/tick.h"

// Checks the queue wrappers from two sides. The PythonPeer tests start a python process for each
// step through peer() and swap numbers and hex text with it, so the bytes on the queue are judged
// without the C++ structs; the Msgq tests stay in this process and reach past the wrappers to
// msgsnd, msgrcv and msgctl where they need a state the wrappers cannot make. A queue test builds
// its TempBoard before it opens the queue, because the board decides how far the key is shifted.
extern char** environ;

namespace dashcam {
namespace {

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with sysv_ipc

// Runs the python peer; returns its exit status and standard output.
int peer(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv{kPython, std::string(DASHCAM_SOURCE_DIR) + "/common/src/peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers refer into the strings of argv, so argv must not change between here and the
  // spawn.
  std::vector<char*> c;
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the python process; the copy made on descriptor 1
  // does not carry the flag and survives as its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kPython, &fa, nullptr, c.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before the reading starts: while it is open, read() never
  // reports the end and the loop would hang.
  close(fds[1]);
  std::string o;
  char buf[4096];
  ssize_t n;
  // The output is read to its end before waitpid, since a child blocked on a full pipe would never
  // exit.
  while (rc == 0 && ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) o.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = o;
  // A peer killed by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Two lower-case digits a byte, high half first: bytes 0x01 0xAB give "01ab", and no bytes give
// "".
std::string hex(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // Taken as unsigned, because a negative char would index before the digit table.
    unsigned char b = static_cast<const unsigned char*>(p)[i];
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// Low byte first whatever the host's order: 2034 is 0x07F2 and becomes "f2070000".
std::string le32(uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return hex(b, 4);
}


// Gives each test its own board with the control queue open on it. key_ is the shifted key as
// decimal text, ready for the peer's command line, so that both processes meet on the same queue.
class PythonPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    // A skip in SetUp also keeps the test body from running, so q_ and key_ are not used unset.
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " missing (scripts/setup installs it)";
    q_ = msgq_open(MSGQ_CONTROL_KEY);
    ASSERT_GE(q_, 0);
    key_ = std::to_string(board::ipc_key(MSGQ_CONTROL_KEY));
  }
  board::testing::TempBoard board_;
  int q_ = -1;
  std::string key_;
};

TEST_F(PythonPeer, CppRecordArrivesWithLittleEndianLayout) {
  ControlMessage m{};
  m.mailbox = MBOX_SYSTEM;
  m.code = MSG_UI_PLAYER_START;
  const std::string path(63, 'p');  // the longest text the record carries
  // Only 63 bytes are copied; the zeroed 64th stays as the terminator and shows up as the "00"
  // after the text.
  std::memcpy(m.text, path.data(), path.size());
  m.value = -123456789;
  // Four different bytes make a wrong byte order visible: they must arrive as 04 03 02 01, which
  // is 16909060 in decimal.
  m.param = 0x01020304;
  ASSERT_EQ(msgq_send(q_, m), 0);
  std::string out;
  ASSERT_EQ(peer({"recv", key_, "200", "2000"}, &out), 0);
  // The expected bytes are built here by hand, not from the struct.
  const std::string raw = le32(2034) + hex(path.data(), 63) + "00" + le32(static_cast<uint32_t>(-123456789)) +
                          "04030201";
  EXPECT_EQ(out, "mtype=200 len=76 code=2034 value=-123456789 param=16909060 text=" + hex(path.data(), 63) +
                     "00 raw=" + raw + "\n");
}

// The cases cover negative numbers, both ends of the 32-bit range and a text of 64 bytes without a
// terminator, of which the receive keeps 63.
TEST_F(PythonPeer, PeerRecordsArriveWhole) {
  struct Case {
    int32_t mailbox, code, value, param;
    std::string text;      // as sent: may fill all 64 bytes
    std::string expected;  // as received: terminated within 64 bytes
  } cases[] = {
      {MBOX_SYSTEM, MSG_UI_SET_UTC, 98, 0, "", ""},
      {MBOX_RECORD, MSG_RECORD_CHANGE_MODE, 0, 0x20000000, "", ""},
      {MBOX_UI, MSG_LDWS_WARNING, -2, -1, "left", "left"},
      {MBOX_SYSTEM, MSG_UI_PLAYER_START, 0, 0, std::string(64, 'z'), std::string(63, 'z')},
      {MBOX_UI, 9999, INT32_MIN, INT32_MAX, "/mnt/SD0/Event/x.avi", "/mnt/SD0/Event/x.avi"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(peer({"send", key_, std::to_string(c.mailbox), std::to_string(c.code), std::to_string(c.value),
                    std::to_string(c.param), hex(c.text.data(), c.text.size())}),
              0);
    ControlMessage r{};
    // The peer has already exited, so its record is waiting; nowait turns a lost one into a
    // failure instead of a hang.
    ASSERT_EQ(msgq_recv(q_, c.mailbox, &r, true), RecvResult::Ok) << c.code;
    EXPECT_EQ(r.mailbox, c.mailbox);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.param, c.param);
    EXPECT_EQ(std::string(r.text), c.expected);
    // Looked at directly, because the string comparison above stops at the first zero byte.
    EXPECT_EQ(r.text[63], '\0');
  }
}

TEST_F(PythonPeer, TypedReceiveTakesOnlyItsMailbox) {
  // Peer queues event, system, event; C++ takes system first, then the events in order.
  ASSERT_EQ(peer({"send", key_, "300", "300", "1", "0", ""}), 0);
  ASSERT_EQ(peer({"send", key_, "200", "2004", "0", "0", ""}), 0);
  ASSERT_EQ(peer({"send", key_, "300", "301", "2", "0", ""}), 0);
  ControlMessage r{};
  ASSERT_EQ(msgq_recv(q_, MBOX_SYSTEM, &r, true), RecvResult::Ok);
  EXPECT_EQ(r.code, MSG_UI_REC_STOP);
  // Two event records are still queued here, and the receive must report Empty rather than hand
  // one over.
  EXPECT_EQ(msgq_recv(q_, MBOX_SYSTEM, &r, true), RecvResult::Empty);
  ASSERT_EQ(msgq_recv(q_, MBOX_EVENT, &r, true), RecvResult::Ok);
  EXPECT_EQ(r.value, 1);
  ASSERT_EQ(msgq_recv(q_, MBOX_EVENT, &r, true), RecvResult::Ok);
  EXPECT_EQ(r.value, 2);
  // And the other way: the peer's typed receive sees only its mailbox.
  r = {};
  r.mailbox = MBOX_UI;
  r.code = MSG_UI_REC_READY;
  ASSERT_EQ(msgq_send(q_, r), 0);
  // The waiting record is for 2000, so a peer asking for 2001 finds nothing and exits with 1.
  EXPECT_EQ(peer({"recv", key_, "2001", "30"}), 1);
  std::string out;
  ASSERT_EQ(peer({"recv", key_, "2000", "2000"}, &out), 0);
  // The first 31 characters hold the type, the length and the code, and end inside the word
  // "value".
  EXPECT_EQ(out.substr(0, 31), "mtype=2000 len=76 code=2048 val");
}

TEST_F(PythonPeer, BadRecordsFromPeerAreDroppedOneLineEach) {
  ASSERT_EQ(peer({"raw", key_, "200", std::string(400, 'a')}), 0);  // 200 bytes
  ASSERT_EQ(peer({"raw", key_, "200", "0102"}), 0);                 // 2 bytes
  ASSERT_EQ(peer({"send", key_, "200", "201", "0", "0", ""}), 0);
  // Capturing starts after the peer runs, so the lines counted below come from the receive alone.
  testing::internal::CaptureStderr();
  ControlMessage r{};
  // One call must step over both bad records, which were queued first, and return the third.
  ASSERT_EQ(msgq_recv(q_, MBOX_SYSTEM, &r, true), RecvResult::Ok);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, MSG_POWER_OFF);
  EXPECT_NE(err.find("dropped a record of 200 bytes"), std::string::npos) << err;
  EXPECT_NE(err.find("dropped a record of 2 bytes"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST(CodeNames, RoundTripAndNumbers) {
  EXPECT_STREQ(msg_code_name(MSG_UI_REC_READY), "MSG_UI_REC_READY");
  EXPECT_EQ(msg_code_from_name("MSG_POWER_OFF"), 201);
  // Decimal text is parsed when no name matches.
  EXPECT_EQ(msg_code_from_name("7012"), 7012);
  EXPECT_FALSE(msg_code_from_name("MSG_NOPE").has_value());
  EXPECT_EQ(msg_code_default_mailbox(MSG_RECORD_CLOSE), MBOX_RECORD);
  EXPECT_EQ(mailbox_from_name("MBOX_UI"), 2000);
}

TEST(Tick, ElapsedAcrossWrap) {
  // The later tick is the smaller, so one wrap is added: 100 + 1,000,000 - 999,900 = 200.
  EXPECT_EQ(get_elapsed_ms(999900, 100), 200u);
  // Equal ticks mean no time passed, not a full wrap.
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
  // The event goes in first, so the system receive below has to pass over an older record.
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
  // Laid out as msgsnd expects, a long type and then the data; the size passed to msgsnd leaves
  // out the long.
  struct {
    long t;
    char d[200];
  } big{MBOX_SYSTEM, {}};
  // A record larger than the receiver's buffer makes a plain msgrcv fail with E2BIG and stays
  // queued, so a receive that merely tried again would meet it for ever.
  ASSERT_EQ(msgsnd(q, &big, sizeof big.d, IPC_NOWAIT), 0);
  ASSERT_EQ(msgsnd(q, &big, 10, IPC_NOWAIT), 0);
  ControlMessage m{};
  m.mailbox = MBOX_SYSTEM;
  m.code = MSG_POWER_OFF;
  ASSERT_EQ(msgq_send(q, m), 0);
  ControlMessage r{};
  testing::internal::CaptureStderr();
  // Blocking on purpose: the good record must come out even though two bad ones lie ahead of it.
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
  // Removed before the receive starts, so the id is already invalid; the removal under a waiting
  // receiver has its own test below.
  ASSERT_EQ(msgctl(q, IPC_RMID, nullptr), 0);
  ControlMessage r{};
  EXPECT_EQ(msgq_recv(q, MBOX_SYSTEM, &r, false), RecvResult::Gone);
}

TEST(Msgq, FullQueueFailsAtOnceAndLosesTheMessage) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  int q = msgq_open(MSGQ_CONTROL_KEY);
  ASSERT_GE(q, 0);
  msqid_ds ds{};
  // IPC_SET also writes the owner and the mode, so the current values are read first and only the
  // size limit is changed.
  ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
  // The limit counts record bodies without the type word: 152 bytes hold two records of 76, and a
  // third would need 228.
  ds.msg_qbytes = 2 * CONTROL_MSG_SIZE;
  ASSERT_EQ(msgctl(q, IPC_SET, &ds), 0);
  ControlMessage m{};
  m.mailbox = MBOX_UI;
  for (int i = 0; i < 3; ++i) {
    m.value = i;
    int rc = msgq_send(q, m);
    if (i < 2) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EAGAIN);
    }
  }
  ControlMessage r{};
  ASSERT_EQ(msgq_recv(q, MBOX_UI, &r, true), RecvResult::Ok);
  EXPECT_EQ(r.value, 0);
  ASSERT_EQ(msgq_recv(q, MBOX_UI, &r, true), RecvResult::Ok);
  EXPECT_EQ(r.value, 1);
  // The refused record was not kept for later.
  EXPECT_EQ(msgq_recv(q, MBOX_UI, &r, true), RecvResult::Empty);
}

TEST(Msgq, SendForcesTheTerminatorAndRefusesBadMailbox) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  int q = msgq_open(MSGQ_CONTROL_KEY);
  ASSERT_GE(q, 0);
  ControlMessage m{};
  m.mailbox = MBOX_SYSTEM;
  std::memset(m.text, 'x', sizeof m.text);
  ASSERT_EQ(msgq_send(q, m), 0);
  // Read with msgrcv itself, because msgq_recv terminates the text too and would hide whether the
  // send had done it.
  ControlMessageWire w{};
  ASSERT_EQ(msgrcv(q, &w, sizeof w.body, MBOX_SYSTEM, IPC_NOWAIT), static_cast<ssize_t>(CONTROL_MSG_SIZE));
  EXPECT_EQ(w.body.text[63], '\0');
  EXPECT_EQ(std::string(w.body.text), std::string(63, 'x'));
  for (int32_t bad : {0, -200}) {
    m.mailbox = bad;
    EXPECT_EQ(msgq_send(q, m), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

// Atomic, as the handler runs in the receiving thread while the test thread resets and reads the
// count.
std::atomic<int> g_signals{0};
void on_signal(int) { g_signals.fetch_add(1); }

TEST(Msgq, BlockingReceiveSurvivesSignals) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  int q = msgq_open(MSGQ_CONTROL_KEY);
  ASSERT_GE(q, 0);
  struct sigaction sa{}, old{};
  sa.sa_handler = on_signal;  // no SA_RESTART: msgrcv fails with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  g_signals = 0;
  std::atomic<bool> done{false};
  RecvResult res = RecvResult::Error;
  ControlMessage r{};
  std::thread t([&] {
    res = msgq_recv(q, MBOX_RECORD, &r, false);
    done = true;
  });
  // The pauses give the thread time to get into msgrcv and, after each signal, back into it.
  for (int i = 0; i < 5; ++i) {
    usleep(20 * 1000);
    // Aimed at the receiving thread; a signal to the whole process could be handled by the other
    // one and interrupt nothing.
    pthread_kill(t.native_handle(), SIGUSR1);
  }
  usleep(20 * 1000);
  EXPECT_FALSE(done.load()) << "a signal ended the receive";
  ControlMessage m{};
  m.mailbox = MBOX_RECORD;
  m.code = MSG_RECORD_CLOSE;
  ASSERT_EQ(msgq_send(q, m), 0);
  // res and r are plain variables written by the thread, so they may be read only after the join.
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  // Not five, because signals of one kind merge while one is still pending.
  EXPECT_GE(g_signals.load(), 1);
  EXPECT_EQ(res, RecvResult::Ok);
  EXPECT_EQ(r.code, MSG_RECORD_CLOSE);
}

TEST(Msgq, QueueRemovedUnderABlockedReceiverEndsIt) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  int q = msgq_open(MSGQ_CONTROL_KEY);
  ASSERT_GE(q, 0);
  // Starts at a value other than the expected one, so a result that was never stored fails the
  // test.
  RecvResult res = RecvResult::Ok;
  std::thread t([&] {
    ControlMessage r{};
    res = msgq_recv(q, MBOX_SYSTEM, &r, false);
  });
  // Lets the thread block first; should it be late, it finds the id invalid, which also counts as
  // Gone.
  usleep(50 * 1000);
  ASSERT_EQ(msgctl(q, IPC_RMID, nullptr), 0);
  t.join();
  EXPECT_EQ(res, RecvResult::Gone);
}

TEST(Msgq, UntypedReceiveIsRefused) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  int q = msgq_open(MSGQ_CONTROL_KEY);
  ASSERT_GE(q, 0);
  ControlMessage m{};
  m.mailbox = MBOX_EVENT;
  ASSERT_EQ(msgq_send(q, m), 0);
  ControlMessage r{};
  // To msgrcv, 0 means a record of any type and -300 the lowest type up to 300, so each of these
  // would have taken the event record.
  for (int32_t bad : {0, -300, -2000}) {
    EXPECT_EQ(msgq_recv(q, bad, &r, true), RecvResult::Error) << bad;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(msgq_recv(q, MBOX_EVENT, &r, true), RecvResult::Ok);  // still there
}

TEST(Msgq, DrainEmptiesOnlyItsMailbox) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  int q = msgq_open(MSGQ_CONTROL_KEY);
  ASSERT_GE(q, 0);
  msgq_drain(q, MBOX_UI);  // empty: returns at once
  ControlMessage m{};
  // The system record lies between the two UI records, so the drain has to reach past it.
  for (int32_t mb : {MBOX_UI, MBOX_SYSTEM, MBOX_UI}) {
    m.mailbox = mb;
    ASSERT_EQ(msgq_send(q, m), 0);
  }
  msgq_drain(q, MBOX_UI);
  ControlMessage r{};
  EXPECT_EQ(msgq_recv(q, MBOX_UI, &r, true), RecvResult::Empty);
  EXPECT_EQ(msgq_recv(q, MBOX_SYSTEM, &r, true), RecvResult::Ok);
}

TEST(Msgq, QueueIsCreatedOwnerAndGroupOnlyUnderTheShiftedKey) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  int q = msgq_open(MSGQ_CONTROL_KEY);
  ASSERT_GE(q, 0);
  msqid_ds ds{};
  ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0660);
  EXPECT_EQ(ds.msg_perm.__key, MSGQ_CONTROL_KEY + b.ipc_offset());
  // Without IPC_CREAT msgget only finds an existing queue, so the same id proves that it lies
  // under the shifted key.
  EXPECT_EQ(msgget(board::ipc_key(MSGQ_CONTROL_KEY), 0), q);
}

}  // namespace
}  // namespace dashcam
