// The image processor's model: the read-back of 0xE028 in "sddr", the
// defect-pixel scan started by 0 then 1 in 0xE002, its count by threshold,
// the faults, and the defects drawn into the front picture.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/device.h"
#include "board/node.h"
#include "board/testing.h"
#include "common/tick.h"
#include "devices/isp_board.h"

namespace {

using namespace devices;

// The tests drive the model through its device nodes, as a client would, and set the faults with
// the boardsim program in a child process, so a setting has to travel through the board's files to
// take effect. Each node test sets up its own temporary board before it registers the devices.
// Writes go through this helper, which opens, writes one register line and closes; results come
// back through read_node. The drawing test needs no board and checks pixels directly.
void write_reg(const std::string& text) {
  const int fd = board::dev_open(kIspWriteNode, O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(board::dev_write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << text;
  board::dev_close(fd);
}

// Opens the node anew on each call, because an open node gives its text once and then reports the
// end. "(none)" and "(error)" cannot be mistaken for a hex line.
std::string read_node(const char* node) {
  const int fd = board::dev_open(node, O_RDONLY);
  if (fd < 0) return "(none)";
  char buf[32];
  const ssize_t n = board::dev_read(fd, buf, sizeof buf);
  board::dev_close(fd);
  return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
}

int boardsim(const board::testing::TempBoard& b, std::vector<std::string> args) {
  // The program, its "isp" group and the board's root go in front, so {"scan-ms", "150"} runs as
  // boardsim isp <root> scan-ms 150.
  args.insert(args.begin(), {board::testing::bin_dir() + "/boardsim", "isp", b.root()});
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit leaves without running the test program's exit handlers in
    // the child, and 127 differs from the 0 and 2 the tests expect.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Waits for the scan's end (at most ms); false when it still runs.
bool scan_ends(unsigned ms) {
  const uint64_t until = dashcam::mono_ms() + ms;
  // The done node shows 1 while the scan runs and 0 after it, or when none was started, so a
  // caller that wants to see a scan must check for 1 first.
  while (read_node(kIspDpcDoneNode) != "0\n") {
    if (dashcam::mono_ms() > until) return false;
    usleep(5000);
  }
  return true;
}

TEST(IspBoard, SddrFollowsTheFocusRegisterUnlessStuck) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  register_isp_device();
  EXPECT_EQ(read_node(kIspSddrNode), "1000\n");
  write_reg("E028 31");
  EXPECT_EQ(read_node(kIspSddrNode), "31\n");
  EXPECT_EQ(read_node(kIspWriteNode), "31\n") << "the write node confirms the last value";
  ASSERT_EQ(boardsim(b, {"sddr", "stuck"}), 0);
  write_reg("E028 32");
  EXPECT_EQ(read_node(kIspSddrNode), "31\n");
  ASSERT_EQ(boardsim(b, {"sddr", "follows"}), 0);
  write_reg("E028 33");
  EXPECT_EQ(read_node(kIspSddrNode), "33\n");
  // The write of 32 is in the log although the stuck read-back never showed it.
  EXPECT_EQ(isp_writes(), (std::vector<std::string>{"E028 31", "E028 32", "E028 33"}));
  const int fd = board::dev_open(kIspWriteNode, O_WRONLY);
  EXPECT_EQ(board::dev_write(fd, "E028", 4), -1) << "a write without a value";
  board::dev_close(fd);
  // Status 2 means the arguments were refused. -5 is among them although isp_set_scan_ms takes a
  // negative time: on the command line an endless scan is spelled "never".
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"sddr", "maybe"}, {"scan-ms", "abc"}, {"scan-ms", "-5"}, {"scan-ms"}, {"confirm", "x"}})
    EXPECT_EQ(boardsim(b, bad), 2) << bad[0];
}

TEST(IspBoard, ScanRunsItsTimeThenCountsTheDefectsAboveTheThreshold) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  register_isp_device();
  EXPECT_EQ(read_node(kIspDpcDoneNode), "0\n");
  EXPECT_EQ(read_node(kIspDpcScanNumNode), "0\n") << "no scan yet";
  // The scan must outlast the two reads that follow its start, yet end well inside the 2000 ms
  // that scan_ends allows.
  ASSERT_EQ(boardsim(b, {"scan-ms", "150"}), 0);
  struct Case {
    // Both columns are hex: threshold 14 is 20 and leaves 35 - 20 = 15, or F; C is 12 and leaves
    // 23, or 17. At 0 the count stays at all 31, and 23, which is 35, finds none.
    const char* threshold;
    const char* count;
  } cases[] = {{"4", "1F\n"}, {"C", "17\n"}, {"14", "F\n"}, {"0", "1F\n"}, {"23", "0\n"}};
  for (const Case& c : cases) {
    write_reg(std::string("E001 ") + c.threshold);
    write_reg("E004 4");
    // The round before left the register at 1, and the first round has no stored value yet, so the
    // 0 is needed every time to make the edge.
    write_reg("E002 0");
    write_reg("E002 1");
    EXPECT_EQ(read_node(kIspDpcDoneNode), "1\n") << c.threshold;
    EXPECT_EQ(read_node(kIspDpcScanNumNode), "0\n") << "nothing counted while it runs";
    EXPECT_TRUE(scan_ends(2000)) << c.threshold;
    EXPECT_EQ(read_node(kIspDpcScanNumNode), c.count) << "threshold 0x" << c.threshold;
  }
  // 1 written again without the 0 first starts nothing.
  write_reg("E002 1");
  // The register still holds 1 from the last round, so there is no edge and the finished scan
  // remains the current one.
  EXPECT_EQ(read_node(kIspDpcDoneNode), "0\n");
  // A scan that never ends.
  ASSERT_EQ(boardsim(b, {"scan-ms", "never"}), 0);
  write_reg("E002 0");
  write_reg("E002 1");
  // Waits twice as long as the 150 ms limit used above, so a limit left over from before would
  // show up as a finished scan.
  EXPECT_FALSE(scan_ends(300));
  EXPECT_EQ(read_node(kIspDpcScanNumNode), "0\n");
}

TEST(IspBoard, DefectsDrawnIntoAPictureOfAnySize) {
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{480, 272}, {1280, 720}, {1920, 1080}}) {
    // Mid-grey leaves room in both directions: the expected value below is not clamped, so the
    // strongest defect must not reach 0 or 255.
    std::vector<uint8_t> luma(size_t(w) * h, 128);
    draw_planted_defects(luma.data(), w, h, w);
    for (const PlantedDefect& d : planted_defects()) {
      // The pixel a 480 x 272 panel samples for the defect's place.
      const int x = d.x * w / 480, y = d.y * h / 272;
      const int want = 128 + (d.hot ? 1 : -1) * d.contrast * kDefectLumaPerStep;
      EXPECT_EQ(luma[size_t(y) * w + x], want) << w << "x" << h << " at " << d.x << "," << d.y;
      // Looks 3 pixels to the right at width 480 and 9 at 1920, past a block of 1 or 4 pixels and
      // short of the next defect, which is 10 panel pixels away.
      EXPECT_EQ(luma[size_t(y) * w + x + 2 * w / 480 + 1], 128) << "its neighbour is untouched";
    }
  }
  EXPECT_EQ(planted_defects().size(), 31u);
  EXPECT_EQ(defects_above(4), 31);
  EXPECT_EQ(defects_above(20), 15);
}

}  // namespace
