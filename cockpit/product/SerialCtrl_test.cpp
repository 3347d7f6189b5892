// The factory microcontroller link against the board's microcontroller:
// the signals of a frame, frames that fail their checks (kept all the same),
// short frames, a hang-up, a port that comes up late, and two threads
// sending at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "board/node.h"
#include "board/testing.h"
#include "common/micom.h"
#include "common/tick.h"
#include "devices/micom_board.h"
#include "product/SerialCtrl.h"
#include "testing/testing.h"

namespace {

using namespace dashcam;

using cockpit::testing::waitUntil;

using cockpit::testing::micomLogCount;

struct Signals {
  explicit Signals(SerialCtrl& s) {
    s.powerKeySignal.connect([this] { ++power; });
    s.shortKeySignal.connect([this] { ++shortKey; });
    s.jackSignal.connect([this](bool on) { jack = on ? 1 : 0; });
  }
  int power = 0, shortKey = 0, jack = -1;
};

TEST(SerialCtrl, StatusBitsBecomeSignals) {
  struct Case {
    uint8_t bits;
    int power, shortKey, jack;
  } cases[] = {
      {0x18, 1, 0, 0},  // the power key wins over the short key
      {0x0C, 0, 0, 0},  // a short key with the version bit is no key
      {0x08, 0, 1, 0},
      {0x40, 0, 0, 1},
      {0xD0, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SerialCtrl s;
    Signals got(s);
    const MicomStatus f = micom_status(c.bits, 0, 0);
    s.serial_rx(f.bytes, sizeof f.bytes);
    EXPECT_EQ(got.power, c.power) << std::hex << int(c.bits);
    EXPECT_EQ(got.shortKey, c.shortKey) << std::hex << int(c.bits);
    EXPECT_EQ(got.jack, c.jack) << std::hex << int(c.bits);
  }
  // The worked example: 0x43 0x18 0 0 0 0 0x5B.
  const uint8_t example[7] = {0x43, 0x18, 0, 0, 0, 0, 0x5B};
  EXPECT_EQ(micom_status_check(example), MicomFrameCheck::kOk);
  // Frames failing a check emit nothing.
  for (const uint8_t first : {uint8_t{0x42}, uint8_t{0x43}}) {
    SerialCtrl s;
    Signals got(s);
    uint8_t f[7] = {first, 0x50, 0, 0, 0, 0, 0};
    f[6] = static_cast<uint8_t>(micom_status_checksum(f) + (first == 0x43 ? 1 : 0));
    ::testing::internal::CaptureStderr();
    s.serial_rx(f, sizeof f);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(first == 0x42 ? "M3-COMMUNICATION : ID ERROR" : "M3-COMMUNICATION : CHECKSUM ERROR"),
              std::string::npos)
        << err;
    EXPECT_EQ(got.power + got.shortKey, 0);
    EXPECT_EQ(got.jack, -1);
  }
}

class SerialCtrlBoard : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(board_.ok()) << board_.error(); }
  void startMicom() {
    std::string err;
    ASSERT_TRUE(micom_.start(&err)) << err;
  }
  void set(const char* what, const char* value) {
    std::string err;
    ASSERT_TRUE(devices::micom_set(what, value, &err)) << err;
  }
  // Polls until the copied frame satisfies pred.
  template <class F>
  bool pollUntil(SerialCtrl& s, F pred, uint8_t out[7]) {
    return waitUntil([&] {
      s.serial_tx(MICOM_CMD_POLL, 0);
      usleep(30 * 1000);
      s.copyFrame(out);
      return pred(out);
    });
  }
  board::testing::TempBoard board_;
  devices::MicomBoard micom_;
};

TEST_F(SerialCtrlBoard, BadFramesAreKeptAndAHungUpPortIsReopened) {
  startMicom();
  set("acc", "on");
  SerialCtrl s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s.start());
  uint8_t f[7] = {};
  EXPECT_TRUE(waitUntil([&] { return s.port() > 0; }));
  EXPECT_TRUE(pollUntil(s, [](const uint8_t* b) { return b[0] == 'C' && (b[1] & MICOM_ST_ACC); }, f));
  // A wrong first byte and a wrong checksum are logged, yet the frame is
  // what the next poll copies.
  set("bad-id", "on");
  EXPECT_TRUE(pollUntil(s, [](const uint8_t* b) { return b[0] == 'B'; }, f));
  set("bad-id", "off");
  set("bad-checksum", "on");
  EXPECT_TRUE(pollUntil(s, [](const uint8_t* b) { return b[0] == 'C' && b[6] != micom_status_checksum(b); }, f));
  set("bad-checksum", "off");
  // Short frames: the port wakes a reader only for seven bytes, so a
  // frame's four run into the next one's start; that frame fails its
  // checksum, the queues are flushed and the link reads on.
  set("short", "on");
  EXPECT_TRUE(pollUntil(s, [](const uint8_t* b) { return b[0] == 'C' && b[4] == 'C'; }, f));
  EXPECT_FALSE(s.broken());
  set("short", "off");
  EXPECT_TRUE(pollUntil(s, [](const uint8_t* b) { return b[0] == 'C' && b[6] == micom_status_checksum(b); }, f));
  // The microcontroller goes away (its end of the line closes): the link
  // is broken and reopened once it is back.
  micom_.stop();
  EXPECT_TRUE(waitUntil([&] { return s.port() == 0; }));
  usleep(600 * 1000);
  startMicom();
  EXPECT_TRUE(pollUntil(s, [](const uint8_t* b) { return b[0] == 'C' && b[6] == micom_status_checksum(b); }, f));
  s.quit();
  EXPECT_TRUE(s.wait(2000));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("M3-COMMUNICATION : ID ERROR"), std::string::npos);
  EXPECT_NE(err.find("M3-COMMUNICATION : CHECKSUM ERROR"), std::string::npos);
  EXPECT_TRUE(err.find("Read Size Error:0.") != std::string::npos || err.find("threadMain:") != std::string::npos)
      << "the hang-up is a short read or a read error";
  EXPECT_NE(err.find("Try ReOpen Serial Port"), std::string::npos);
  EXPECT_NE(err.find("Quit"), std::string::npos);
}

TEST_F(SerialCtrlBoard, APortThatComesLateIsOpenedQuietly) {
  SerialCtrl s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s.start());
  // Nothing is sent while there is no port.
  s.serial_tx(MICOM_CMD_POLL, 0);
  usleep(2000 * 1000);  // the microcontroller's port comes up 2 s late
  EXPECT_EQ(s.port(), 0);
  startMicom();
  EXPECT_TRUE(waitUntil([&] { return s.port() > 0; }, 3000));
  uint8_t f[7] = {};
  EXPECT_TRUE(pollUntil(s, [](const uint8_t* b) { return b[0] == 'C'; }, f));
  s.quit();
  EXPECT_TRUE(s.wait(2000));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Try ReOpen"), std::string::npos) << "the first open tries silently";
  EXPECT_EQ(err.find("Read Size Error"), std::string::npos);
}

TEST_F(SerialCtrlBoard, TwoThreadsSendingAtOnceDeliverWholeFramesOnly) {
  startMicom();
  set("silent", "on");  // no answers: only the commands on the line
  SerialCtrl s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(waitUntil([&] { return s.port() > 0; }));
  constexpr int kEach = 300;
  auto hammer = [&](uint8_t cmd) {
    for (int i = 0; i < kEach; ++i) s.serial_tx(cmd, 0);
  };
  std::thread a(hammer, MICOM_CMD_POLL), b(hammer, MICOM_CMD_START);
  a.join();
  b.join();
  EXPECT_TRUE(waitUntil([&] { return micom_.commands() >= 2 * kEach; })) << micom_.commands();
  EXPECT_EQ(micomLogCount(" poll 01 00"), static_cast<size_t>(kEach));
  EXPECT_EQ(micomLogCount(" start 08 00"), static_cast<size_t>(kEach));
  EXPECT_EQ(micomLogCount(" noise "), 0u) << "torn frames on the line";
}

TEST_F(SerialCtrlBoard, PowerOffFrameCutsTheBoard) {
  startMicom();
  SerialCtrl s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(waitUntil([&] { return s.port() > 0; }));
  s.serial_tx(MICOM_CMD_POWER_OFF, 0);
  EXPECT_TRUE(waitUntil([&] { return micomLogCount(" power-off 03 00") == 1; }));
  std::string power;
  board::read_node("/board/power", &power);
  EXPECT_EQ(power, "poweroff\n");
}

}  // namespace
