// Kernel report events from the board's report driver: each `boardsim
// report` kind gives its signal once, several bits go in the table's order,
// foreign events are ignored, and the reader ends (without spinning) when it
// cannot open, is closed or loses its device.
#include "ReporterCtrl.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/tick.h"
#include "devices/report_board.h"
#include "testing/testing.h"

using cockpit::testing::runHostTool;

namespace {

// Runs a live reader thread against the simulated board and compares the signals it emits with an
// expected list. SetUp connects a handler to each signal before any thread starts, and the
// handlers append short names to seen_. They run on the reader's thread while the test polls from
// its own, so seen_ is touched only under m_. Tests that inject events call startReader first,
// then write through boardsim or raw, and wait for the list to grow.
class ReporterTest : public cockpit::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    r_.mmcRemovedSignal.connect([this] { add("mmc"); });
    r_.fcamMotionSignal.connect([this] { add("fmotion"); });
    r_.gpsSignal.connect([this](bool on) { add(on ? "gps+" : "gps-"); });
    r_.uartOeSignal.connect([this] { add("uartoe"); });
    r_.rearCameraSignal.connect([this](bool on) { add(on ? "rcam+" : "rcam-"); });
    r_.rearCameraViewSignal.connect([this](bool on) { add(on ? "view+" : "view-"); });
  }
  void add(const std::string& s) {
    std::lock_guard<std::mutex> lk(m_);
    seen_.push_back(s);
  }
  // Returns a copy made under the lock, so the caller can compare it while the reader goes on
  // appending.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lk(m_);
    return seen_;
  }
  // Polls every 2 ms until at least n names are there or the time runs out. Surplus names also
  // satisfy it, so tests compare the whole list afterwards.
  bool waitSeen(size_t n, unsigned ms = 3000) {
    const uint64_t end = dashcam::mono_ms() + ms;
    while (seen().size() < n) {
      if (dashcam::mono_ms() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Starts the reader and waits until it holds the device.
  void startReader() {
    ASSERT_TRUE(r_.start());
    const uint64_t end = dashcam::mono_ms() + 3000;
    // 0x100 has none of the low 8 bits set, so the write that gets through emits nothing and seen_
    // stays empty for the test. Running past the deadline does not fail here.
    while (devices::write_report(board_.root().c_str(), 0x100) != 0 && dashcam::mono_ms() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  static int boardsim(const std::vector<std::string>& args) { return cockpit::testing::runBoardsim("report", args); }
  void raw(uint16_t type, uint16_t code, int32_t value) {
    devices::BoardInputEvent e{1, 2, type, code, value};
    int fd = ::open(at("/dev/input/event1").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, &e, sizeof e), 16);
    ::close(fd);
  }

  ReporterCtrl r_;
  std::mutex m_;
  std::vector<std::string> seen_;
};

TEST_F(ReporterTest, EachKindGivesItsSignalOnce) {
  startReader();
  // The view signal stands before the camera signal because dispatch emits them in that order.
  struct Case {
    const char* kind;
    std::vector<std::string> signals;
  } cases[] = {
      {"rcam-insert", {"view+", "rcam+"}}, {"rcam-remove", {"view-", "rcam-"}}, {"fcam-motion", {"fmotion"}},
      {"mmc-remove", {"mmc"}},             {"gps-conn", {"gps+"}},              {"gps-disconn", {"gps-"}},
      {"uart-oe", {"uartoe"}},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    ASSERT_EQ(boardsim({c.kind}), 0) << c.kind;
    // The expected list grows over the cases, so comparing all of it also catches a signal
    // repeated from an earlier kind.
    want.insert(want.end(), c.signals.begin(), c.signals.end());
    ASSERT_TRUE(waitSeen(want.size())) << c.kind;
    EXPECT_EQ(seen(), want) << c.kind;
  }
  EXPECT_EQ(boardsim({"no-such-report"}), 2);
}

// Pulling the card out on the board reports it like the device's driver.
TEST_F(ReporterTest, CardPulledOutIsReported) {
  startReader();
  ASSERT_EQ(cockpit::testing::runBoardsim("card", {"remove"}), 0);
  ASSERT_TRUE(waitSeen(1));
  EXPECT_EQ(seen(), std::vector<std::string>{"mmc"});
  ASSERT_EQ(cockpit::testing::runBoardsim("card", {"insert"}), 0);
}

TEST_F(ReporterTest, SeveralBitsInTableOrderForeignEventsIgnored) {
  startReader();
  // 0x06 sets the insert and remove bits together, giving four signals: view+, rcam+, view-,
  // rcam-.
  raw(4, 3, 0x06);
  raw(1, 3, 0x10);      // another type
  raw(4, 4, 0x10);      // another code
  raw(4, 3, 0x100);     // only the low 8 bits count
  // The low byte is 0xF1, five bits, but the no-capture bit is only logged, so four signals follow
  // and the total is 8.
  raw(4, 3, 0x1F1);     // every bit but insert/remove and motion, from a value with high bits
  ASSERT_TRUE(waitSeen(8));
  // The extra 100 ms gives a stray ninth signal time to arrive and spoil the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> want{"view+", "rcam+", "view-", "rcam-", "mmc", "gps+", "gps-", "uartoe"};
  EXPECT_EQ(seen(), want);
}

TEST_F(ReporterTest, MissingDeviceEndsTheReaderAtOnce) {
  std::filesystem::remove(at("/dev/input/event1"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(r_.start());
  // The thread writes the message, so it must have ended before the captured text is taken.
  EXPECT_TRUE(r_.wait(1000));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("could not open device: /dev/input/event1"), std::string::npos) << err;
}

TEST_F(ReporterTest, SecondReaderCannotGrab) {
  startReader();
  ReporterCtrl other;
  ::testing::internal::CaptureStderr();
  // Called directly, without starting a second thread; the grab held by r_ makes it return false.
  EXPECT_FALSE(other.ReporterOpen());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("could not grab device"), std::string::npos) << err;
  // The failed attempt closes only its own descriptor, so the first reader must still receive
  // events.
  ASSERT_EQ(boardsim({"gps-conn"}), 0);
  EXPECT_TRUE(waitSeen(1));
}

TEST_F(ReporterTest, CloseFromAnotherThreadEndsABlockedRead) {
  startReader();
  // Gives the reader time to finish with the probe event and wait in its next read, which is the
  // case under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r_.ReporterClose();
  EXPECT_TRUE(r_.wait(1000));
}

TEST_F(ReporterTest, ShortRecordEndsTheReader) {
  startReader();
  const int fd = ::open(at("/dev/input/event1").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // Eight bytes are half a record: the reader gets n = 8 instead of 16 and leaves its loop without
  // calling dispatch.
  ASSERT_EQ(::write(fd, "12345678", 8), 8);
  ::close(fd);
  EXPECT_TRUE(r_.wait(1000));
  EXPECT_TRUE(seen().empty());
}

TEST_F(ReporterTest, RemovedDeviceEndsTheReaderWithoutSpinning) {
  startReader();
  std::filesystem::remove(at("/dev/input/event1"));
  // Either a failing read or the node check after an empty read may end the loop; the test accepts
  // both.
  EXPECT_TRUE(r_.wait(1000));
  EXPECT_TRUE(seen().empty());
}

}  // namespace
