// The board's microcontroller, driven over its pseudo-terminal as the
// system controller drives it.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/journal.h"
#include "board/node.h"
#include "board/paths.h"
#include "board/testing.h"
#include "common/micom.h"
#include "common/tick.h"
#include "devices/micom_board.h"

namespace {

using namespace dashcam;

// Plays the controller's side of the serial link against a running MicomBoard. Each test starts
// the board inside its own TempBoard, opens the port, changes the state through micom_set, sends
// command frames with send and gathers the reply with read_for. The board answers from its own
// thread and reads the state file afresh for each poll, so a setting must be made before the poll
// that should show it. Replies are judged by what arrives inside a time window.
int open_port() {
  int fd = ::open(board::path(MICOM_PORT).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fd;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B19200);
  tcsetattr(fd, TCSANOW, &t);
  // Drops bytes queued before this open, so that a later read sees only replies to what the test
  // sends.
  tcflush(fd, TCIOFLUSH);
  return fd;
}

// The assertion returns from this helper only: after a failed write the calling test still runs
// on, with the failure recorded.
void send(int fd, uint8_t cmd) {
  const MicomCommand c = micom_command(cmd, 0);
  ASSERT_EQ(::write(fd, c.bytes, 4), 4);
}

// Every byte that arrives within `ms`, and how many reads it took.
std::vector<uint8_t> read_for(int fd, int ms, int* reads = nullptr) {
  std::vector<uint8_t> out;
  const uint64_t end = mono_ms() + static_cast<uint64_t>(ms);
  int n_reads = 0;
  // Runs the whole window even after a full frame has come, so surplus bytes show up in the size
  // check and an empty result means silence for all of `ms`.
  while (mono_ms() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    // Larger than a 7-byte status frame, so a frame written in one piece is not split by the
    // buffer and the read count reflects the board's writes.
    uint8_t b[16];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n > 0) {
      out.insert(out.end(), b, b + n);
      ++n_reads;
    }
  }
  if (reads) *reads = n_reads;
  return out;
}

TEST(MicomBoard, AnswersEachPollWithTheStateItIsGiven) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  devices::MicomBoard m;
  std::string err;
  ASSERT_TRUE(m.start(&err)) << err;
  const int fd = open_port();
  ASSERT_GE(fd, 0);

  send(fd, MICOM_CMD_POLL);
  int reads = 0;
  // The board waits out the line time first: 4 + 7 bytes at 10 bits each is 110 bits, about 5.7 ms
  // at 19200 baud, well inside the window.
  std::vector<uint8_t> f = read_for(fd, 200, &reads);
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(reads, 1) << "one frame, one write";
  EXPECT_EQ(f[0], 'C');
  EXPECT_EQ(f[1], MICOM_ST_ACC | MICOM_ST_JACK);
  EXPECT_EQ(micom_status_checksum(f.data()), f[6]);
  MicomStatus s{};
  std::memcpy(s.bytes, f.data(), 7);
  // The voltage and temperature travel as integer raw fields, so converting back gives a nearby
  // value and the checks need a tolerance.
  EXPECT_NEAR(micom_voltage(s.voltageRaw()), 13.2, 0.03);
  EXPECT_NEAR(micom_temperature(s.temperatureRaw()), 35.0, 0.04);

  // The rows build on each other, because a setting stays in the state file. Keys are the
  // exception: the poll in the "power" row uses up that press, so the "event" row expects the
  // short key bit alone beside the two supply bits.
  struct Step {
    const char *what, *value;
    uint8_t bits;
  } steps[] = {
      {"acc", "off", MICOM_ST_JACK},
      {"ext-power", "off", 0},
      {"acc", "on", MICOM_ST_ACC},
      {"ext-power", "on", MICOM_ST_ACC | MICOM_ST_JACK},
      {"key", "power", MICOM_ST_ACC | MICOM_ST_JACK | MICOM_ST_POWER_KEY},
      {"key", "event", MICOM_ST_ACC | MICOM_ST_JACK | MICOM_ST_SHORT_KEY},
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(devices::micom_set(st.what, st.value, &err)) << err;
    send(fd, MICOM_CMD_POLL);
    f = read_for(fd, 150);
    ASSERT_EQ(f.size(), 7u) << st.what;
    EXPECT_EQ(f[1], st.bits) << st.what << " " << st.value;
  }
  // A key is one press: the next frame no longer has it.
  send(fd, MICOM_CMD_POLL);
  f = read_for(fd, 150);
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[1], MICOM_ST_ACC | MICOM_ST_JACK);

  ASSERT_TRUE(devices::micom_set("volt", "24.5", &err));
  ASSERT_TRUE(devices::micom_set("temp", "-5", &err));
  send(fd, MICOM_CMD_POLL);
  f = read_for(fd, 150);
  ASSERT_EQ(f.size(), 7u);
  std::memcpy(s.bytes, f.data(), 7);
  EXPECT_NEAR(micom_voltage(s.voltageRaw()), 24.5, 0.03);
  EXPECT_NEAR(micom_temperature(s.temperatureRaw()), -5.0, 0.04);

  // Any raw temperature field, sent as it is (below zero too); a
  // temperature in degrees replaces it again.
  for (const char* raw : {"0x0320", "0xFFF8", "0xFCE0", "65535", "0"}) {
    // Base 0 parsing on both sides accepts hex and decimal alike: "0xFFF8" and "65535" are both
    // unsigned 16-bit values here, with no sign applied.
    ASSERT_TRUE(devices::micom_set("temp-raw", raw, &err)) << err;
    send(fd, MICOM_CMD_POLL);
    f = read_for(fd, 150);
    ASSERT_EQ(f.size(), 7u);
    std::memcpy(s.bytes, f.data(), 7);
    EXPECT_EQ(s.temperatureRaw(), std::strtoul(raw, nullptr, 0)) << raw;
  }
  ASSERT_TRUE(devices::micom_set("temp", "12.5", &err));
  // -1 marks that no raw field is set, so the next answer would be worked out from the 12.5
  // degrees.
  EXPECT_EQ(devices::micom_read_state().tempRaw, -1);
  // The power key held shows in every frame until let go.
  ASSERT_TRUE(devices::micom_set("power-key", "on", &err));
  // Several polls in a row tell the held key from a single press, which the first answer would
  // have cleared.
  for (int i = 0; i < 3; ++i) {
    send(fd, MICOM_CMD_POLL);
    f = read_for(fd, 150);
    ASSERT_EQ(f.size(), 7u);
    EXPECT_TRUE(f[1] & MICOM_ST_POWER_KEY) << i;
  }
  ASSERT_TRUE(devices::micom_set("power-key", "off", &err));
  send(fd, MICOM_CMD_POLL);
  f = read_for(fd, 150);
  ASSERT_EQ(f.size(), 7u);
  EXPECT_FALSE(f[1] & MICOM_ST_POWER_KEY);

  // A refused setting returns before the state is written back. 0x10000 is one past the 16-bit
  // limit, and -1 is refused although it is the internal mark for "no raw field"; the text for
  // that is "-".
  EXPECT_FALSE(devices::micom_set("acc", "maybe", &err));
  EXPECT_FALSE(devices::micom_set("volt", "abc", &err));
  EXPECT_FALSE(devices::micom_set("fuel", "on", &err));
  EXPECT_FALSE(devices::micom_set("temp-raw", "0x10000", &err));
  EXPECT_FALSE(devices::micom_set("temp-raw", "-1", &err));
  ::close(fd);
}

TEST(MicomBoard, SpoilsTheLinkWhenAsked) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  devices::MicomBoard m;
  std::string err;
  ASSERT_TRUE(m.start(&err)) << err;
  const int fd = open_port();
  ASSERT_GE(fd, 0);

  ASSERT_TRUE(devices::micom_set("silent", "on", &err));
  send(fd, MICOM_CMD_POLL);
  EXPECT_TRUE(read_for(fd, 200).empty());
  // Each fault is switched off before the next, since they persist in the state file and would
  // otherwise combine.
  ASSERT_TRUE(devices::micom_set("silent", "off", &err));

  ASSERT_TRUE(devices::micom_set("bad-checksum", "on", &err));
  send(fd, MICOM_CMD_POLL);
  std::vector<uint8_t> f = read_for(fd, 150);
  ASSERT_EQ(f.size(), 7u);
  // The board flips bits of the right checksum with a non-zero mask, so the sent byte is bound to
  // differ.
  EXPECT_NE(micom_status_checksum(f.data()), f[6]);
  ASSERT_TRUE(devices::micom_set("bad-checksum", "off", &err));

  ASSERT_TRUE(devices::micom_set("split", "on", &err));
  send(fd, MICOM_CMD_POLL);
  int reads = 0;
  f = read_for(fd, 200, &reads);
  ASSERT_EQ(f.size(), 7u);
  // The board sends 3 bytes, pauses 30 ms and sends the other 4. The pause is longer than the 10
  // ms poll in read_for, so the parts are normally picked up separately.
  EXPECT_EQ(reads, 2) << "a frame cut across two writes";
  EXPECT_EQ(micom_status_checksum(f.data()), f[6]);
  ASSERT_TRUE(devices::micom_set("split", "off", &err));

  // A wrong first byte (its checksum right), a frame cut short.
  ASSERT_TRUE(devices::micom_set("bad-id", "on", &err));
  send(fd, MICOM_CMD_POLL);
  f = read_for(fd, 150);
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[0], 'B');
  EXPECT_EQ(micom_status_checksum(f.data()), f[6]);
  EXPECT_EQ(micom_status_check(f.data()), MicomFrameCheck::kBadId);
  ASSERT_TRUE(devices::micom_set("bad-id", "off", &err));
  ASSERT_TRUE(devices::micom_set("short", "on", &err));
  send(fd, MICOM_CMD_POLL);
  f = read_for(fd, 150);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], 'C');
  ::close(fd);
}

TEST(MicomBoard, JournalsCommandsAndCutsThePower) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  devices::MicomBoard m;
  std::string err;
  ASSERT_TRUE(m.start(&err)) << err;
  int fd = open_port();
  ASSERT_GE(fd, 0);
  // Noise before a frame is skipped; a frame with a bad checksum is not a command.
  const uint8_t noise[] = {0x00, 0x32, 0x03, 0x00, 0x00};
  // A command needs 4 bytes, so the board can reject only the first two starting positions of
  // these 5. The last 3 stay in its buffer, across the reopen, until the following poll frame
  // pushes them out.
  ASSERT_EQ(::write(fd, noise, sizeof noise), static_cast<ssize_t>(sizeof noise));
  read_for(fd, 150);
  // The port closed and opened again, as the controller's reopen does.
  ::close(fd);
  fd = open_port();
  ASSERT_GE(fd, 0);
  send(fd, MICOM_CMD_POLL);
  EXPECT_EQ(read_for(fd, 150).size(), 7u);
  send(fd, MICOM_CMD_REBOOT);
  // Sent straight after the reboot, so both may reach the board in one read. Reboot leaves the
  // microcontroller powered, which is why this command is still obeyed.
  send(fd, MICOM_CMD_POWER_OFF);
  read_for(fd, 150);
  send(fd, MICOM_CMD_POLL);
  EXPECT_TRUE(read_for(fd, 150).empty()) << "no answer once the power is cut";

  std::vector<std::string> micom;
  for (const auto& l : board::read_journal())
    if (l.rfind("micom ", 0) == 0) micom.push_back(l);
  // Polls are answered without a journal entry; they appear only in the command log.
  EXPECT_EQ(micom, (std::vector<std::string>{"micom reboot", "micom power-off"}));
  std::string power, log;
  ASSERT_EQ(board::read_node("/board/power", &power), 0);
  EXPECT_EQ(power, "poweroff\n");
  ASSERT_EQ(board::read_node(devices::kMicomLogPath, &log), 0);
  EXPECT_NE(log.find(" poll 01 00\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" reboot 02 00\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" noise "), std::string::npos) << "bytes that made no frame are journalled: " << log;
  // Counts poll, reboot, power-off and the last poll: a command is counted and logged before the
  // power check, even when it gets no answer.
  EXPECT_EQ(m.commands(), 4u) << log;
  ::close(fd);
  // Joins the board's thread before closing the terminal, which also removes the port's link.
  m.stop();
  EXPECT_FALSE(board::node_exists(MICOM_PORT));
}

}  // namespace
