// The updater's pieces on their own: the download header and types, the
// version in a REGN name, the image check, debug.xml, tinyCfg's pass-through,
// the popup pictures and the bar's ticks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>
#include <fstream>

#include "BaseCtrl.h"
#include "PopupCtrl.h"
#include "SysCtrl.h"
#include "board/node.h"
#include "board/testing.h"
#include "common/update_image.h"
#include "gui/testing.h"

namespace updater {
namespace {

TEST(IspHeader, MatchesTheProcessorsFormat) {
  char h[32] = {};
  // The header is text of fixed width: two hex digits of mode, eight of length, four of checksum,
  // then a carriage return. Here 300 becomes 0000012C and 500 becomes 01F4, 25 characters in all.
  // Comparing by length leaves open what follows them in the buffer.
  ispMakeHeader(0x80, 300, 500, h);
  EXPECT_EQ(std::string(h, 25), std::string("#DOWNLOAD=800000012C01F4\r"));
  ispMakeHeader(0x85, 0xDEADBEEF, 0xABCD, h);
  EXPECT_EQ(std::string(h, 25), std::string("#DOWNLOAD=85DEADBEEFABCD\r"));
}

TEST(IspMode, FirstKeywordOfTheTableDecides) {
  // The first path contains both "REGN" and "FW" and must come out as firmware, so the order of
  // the table matters and not the position in the name.
  const struct {
    const char* path;
    int mode;
  } cases[] = {
      {"/mnt/SD0/ISP_REGN_FW.bin", MODE_REG_FIRMWARE}, {"/mnt/SD0/ISP_REGN_V1.023.bin", MODE_REG_NORMAL},
      {"/mnt/SD0/ISP_REGF.bin", MODE_REG_FACTORY},     {"/mnt/SD0/ISP_MENUT.bin", MODE_REG_MT},
      {"/mnt/SD0/ISP_ICON.bin", MODE_REG_ICON},        {"/mnt/SD0/ISP_LOGO.bin", MODE_REG_LOGO},
      {"/mnt/SD0/ISP_FONT.bin", MODE_REG_FONT},        {"/mnt/SD0/ISP_MCU0.bin", MODE_REG_MCU0},
      {"/mnt/SD0/ISP_MCU1.bin", MODE_REG_MCU1},        {"/mnt/SD0/ISP_data.bin", MODE_NONE},
      {"/mnt/SD0/ISP_fw.bin", MODE_NONE},  // case counts
  };
  for (const auto& c : cases) EXPECT_EQ(ispGetMode(c.path), c.mode) << c.path;
  // The logo type has a mode but no name of its own, which is why the run test looks for "Unknown
  // Mode" in a logo download that succeeds. The names carry their padding, so the comparison
  // includes the tab and the spaces.
  EXPECT_STREQ(ispModeName(MODE_REG_LOGO), "Unknown Mode");
  EXPECT_STREQ(ispModeName(MODE_REG_MT), "MODE_REG_MT\t   ");
}

TEST(IspVersion, TakenFromTheNameOrKept) {
  // The digits are read as decimal even with a leading zero: "023" gives 23, not the octal 19.
  // Parts that are not numbers give 0 and still count as a version, as in "Vx.y".
  const struct {
    const char* path;
    bool ok;
    int major, minor;
  } cases[] = {
      {"/mnt/SD0/ISP_REGN_V1.023.bin", true, 1, 23},
      {"/mnt/SD0/ISP_REGN_V12.7.dat", true, 12, 7},
      {"/mnt/SD0/ISP_REGN_Vx.y.bin", true, 0, 0},
      {"/mnt/SD0/ISP_REGN.bin", false, 0, 0},       // no "_V"
      {"/mnt/SD0/ISP_REGN_V9.bin", false, 0, 0},    // no "." after it
      {"/mnt/SD0/ISP_REGN_V1.023", false, 0, 0},    // the ".023" is taken as the extension
  };
  for (const auto& c : cases) {
    // The starting value -1 appears in none of the expected results, so a number the parser failed
    // to write would be noticed.
    int32_t ma = -1, mi = -1;
    EXPECT_EQ(ispParseVersion(c.path, &ma, &mi), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(ma, c.major) << c.path;
      EXPECT_EQ(mi, c.minor) << c.path;
    }
  }
}

TEST(UpdateImage, RefusesEverySpoiledImage) {
  const std::string body(5000, 'x');
  const std::string good = dashcam::make_update_image(dashcam::kImageModel, "mtd", body);
  std::string out;
  EXPECT_EQ(dashcam::check_update_image(good, "mtd", &out), "");
  EXPECT_EQ(out, body);
  std::string corrupt = good;
  // One bit of the payload is flipped. The length and the header stay right, so only the checksum
  // can give it away.
  corrupt[dashcam::kImageHeaderSize + 10] ^= 1;
  // One byte too few and one too many are both refused as "length", while 20 bytes end inside the
  // header and give "short file". For a wrong target the reason names the image's own target, not
  // the one asked for.
  const struct {
    std::string file, target, why;
  } cases[] = {
      {corrupt, "mtd", "CRC"},
      {good.substr(0, good.size() - 1), "mtd", "length"},
      {good + "z", "mtd", "length"},
      {good.substr(0, 20), "mtd", "short file"},
      {"XXXX" + good.substr(4), "mtd", "bad magic"},
      {dashcam::make_update_image("QTR-9999", "mtd", body), "mtd", "model QTR-9999"},
      {good, "nand1", "target mtd"},
  };
  for (const auto& c : cases) EXPECT_EQ(dashcam::check_update_image(c.file, c.target), c.why) << c.why;
  // The CRC is zlib's.
  EXPECT_EQ(dashcam::crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
}

class DebugXml : public ::testing::Test {
 protected:
  // SysStat() is shared by the whole process, so it is put back to its defaults before each test.
  void SetUp() override {
    ASSERT_TRUE(b_.ok());
    SysStat() = SysStatRecord{};
  }
  void write(const std::string& text) { board::write_node("/mnt/SD0/Configs/debug.xml", text); }
  board::testing::TempBoard b_;
};

TEST_F(DebugXml, SwitchesAsTheDeviceReadsThem) {
  const struct {
    const char* name;
    std::string xml;
    // The values follow the field order of the record: the first is temperature, the third
    // nodelete, the fifth tempCheckTimeSet and the sixth versionDebug. The second and fourth are
    // not compared.
    SysStatRecord want;
  } cases[] = {
      {"100 -> 250",
       "<debug><function name=\"active\"><func name=\"tempCheckTimeSet\" enable=\"100\"/>"
       "<func name=\"temperature\" enable=\"true\"/></function></debug>",
       {1, 0, 0, 0, 250, 0}},
      {"TRUE is off",
       "<debug><function name=\"active\"><func name=\"nodelete\" enable=\"TRUE\"/>"
       "<func name=\"versionDebug\" enable=\"true\"/></function></debug>",
       {0, 0, 0, 0, 250, 1}},
      {"another root still applies",
       "<config><function name=\"active\"><func name=\"nodelete\" enable=\"true\"/>"
       "<func name=\"tempCheckTimeSet\" enable=\"600\"/></function></config>",
       {0, 0, 1, 0, 600, 0}},
      {"not active", "<debug><function name=\"other\"><func name=\"nodelete\" enable=\"true\"/></function></debug>",
       {}},
      {"garbage", "<debug><function name=\"active\"><func name=", {}},
  };
  for (const auto& c : cases) {
    // Reset for every case, since loading changes only what the file sets. A switch turned on by
    // one case would otherwise still be on in the next, and the cases expecting the defaults would
    // fail.
    SysStat() = SysStatRecord{};
    write(c.xml);
    loadDebugConfig();
    const SysStatRecord& s = SysStat();
    EXPECT_EQ(s.temperature, c.want.temperature) << c.name;
    EXPECT_EQ(s.nodelete, c.want.nodelete) << c.name;
    EXPECT_EQ(s.tempCheckTimeSet, c.want.tempCheckTimeSet) << c.name;
    EXPECT_EQ(s.versionDebug, c.want.versionDebug) << c.name;
  }
}

// A controller for the base's tinyCfg operations.
struct Probe : BaseCtrl {
  // The overrides do nothing, which leaves the base class's own storage and geometry code as the
  // thing under test.
  Probe() { ctrlName = "Probe"; }
  void runHandleInput() override {}
  void startInputTimer() override {}
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string&, const std::string&) override {}
  bool init() override { return true; }
  bool loadDialog() override { return true; }
  void showCurrWindows(bool) override {}
  bool releaseCurrWindows() override { return true; }
  bool loadingCurrentWindows() override { return true; }
};

// Opens the file anew on every call, so it shows what reached the storage and not the copy held in
// memory.
std::string nandBlock(const std::string& root) {
  std::ifstream f(root + "/dev/ndda1", std::ios::binary);
  f.seekg(93323264);
  std::string s(1024, '\0');
  f.read(s.data(), 1024);
  return s;
}

TEST(TinyStorage, VersionWrittenEveryOtherByteCarriedThrough) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok());
  std::string block(1024, '\0');
  std::memcpy(block.data(), "VONK", 4);
  block[4] = 2;  // Japanese
  // The pattern covers everything from byte 20 to the end, so a save that wrote only the known
  // fields and zeros after them would be caught.
  for (int i = 20; i < 1024; ++i) block[i] = static_cast<char>(i * 7);
  {
    std::fstream f(b.root() + "/dev/ndda1", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(93323264);
    f.write(block.data(), 1024);
  }
  Probe p;
  ASSERT_TRUE(p.loadTinyStorage());
  EXPECT_EQ(tinyCfg().language(), 2);
  // Word n lies at byte 4n: word 3 at byte 12 and word 4 at byte 16, the two places checked after
  // the save.
  tinyCfg().setWord(3, 1);
  tinyCfg().setWord(4, 23);
  ASSERT_TRUE(p.saveTinyStorage());
  const std::string after = nandBlock(b.root());
  EXPECT_EQ(after.substr(0, 12), block.substr(0, 12));
  EXPECT_EQ(after[12], 1);
  EXPECT_EQ(after[16], 23);
  EXPECT_EQ(after.substr(20), block.substr(20));

  // A block without the tag: the defaults stay and NAND is not touched.
  std::string foreign = block;
  std::memcpy(foreign.data(), "XXXX", 4);
  {
    std::fstream f(b.root() + "/dev/ndda1", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(93323264);
    f.write(foreign.data(), 1024);
  }
  // The earlier load left language 2 in the shared configuration. Going back to the defaults first
  // means the 0 and the 81 below show that the foreign block was not taken over, although the load
  // still reports success.
  tinyCfg().setDefaults();
  ASSERT_TRUE(p.loadTinyStorage());
  EXPECT_EQ(tinyCfg().language(), 0);
  EXPECT_EQ(tinyCfg().word(2), 81);
  EXPECT_EQ(nandBlock(b.root()), foreign);
}

TEST(Board, HelpersWriteTheDevicesValues) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok());
  // The value written is not the level itself: 0 gives 500 and 3 gives 5000. Both 255 and -1 give
  // 0.
  const struct {
    int level;
    const char* want;
  } cases[] = {{0, "500\n"}, {3, "5000\n"}, {255, "0\n"}, {-1, "0\n"}};
  for (const auto& c : cases) {
    BaseCtrl::setBacklight(c.level);
    std::string v;
    board::read_node("/sys/devices/platform/vonk-gpio/backlight", &v);
    EXPECT_EQ(v, c.want) << c.level;
  }
  // The rectangle starts with other numbers so that all four must be overwritten. The result
  // touches the right edge of the 480-pixel window: 416 + 64 = 480.
  MMSFBRectangle r(1, 2, 3, 4);
  Probe p;
  MMSWindow w("w", MMSFBRectangle(0, 0, 480, 272));
  MMSButtonWidget back(&w, "common_back");
  p.buttons_getRect(&back, &r);
  EXPECT_EQ(r, MMSFBRectangle(416, 0, 64, 55));
}

TEST(PopupPictures, ByLanguage) {
  EXPECT_EQ(PopupCtrl::picture("ispup", 1), "share/images/popup/upgrade/English/ispup.png");
  EXPECT_EQ(PopupCtrl::picture("sysup", 2), "share/images/popup/upgrade/Japan/sysup.png");
  // Only 1 and 2 select another directory; negative and unknown numbers fall back to the Korean
  // pictures.
  for (int lang : {0, 5, -1, 3})
    EXPECT_EQ(PopupCtrl::picture("sysdown", lang), "share/images/popup/upgrade/Korea/sysdown.png") << lang;
  for (const char* dir : {"English", "Japan", "Korea"})
    for (const char* n : {"ispup", "sysup", "sysdown", "upfail"}) {
      const std::string p = std::string(DASHCAM_SOURCE_DIR) + "/share/images/popup/upgrade/" + dir + "/" + n + ".png";
      EXPECT_EQ(::access(p.c_str(), R_OK), 0) << p;
    }
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

TEST(ProgressBar, WidthPerTick) {
  // The expected widths equal count * percent / 100 rounded down, but never below 2. So 5 ticks at
  // 50 percent give 2, 6 give 3, 599 give 299, and 2 ticks at 25 percent are raised from 0 to 2.
  const struct {
    int count, percent, width;
  } cases[] = {{2, 50, 2}, {3, 50, 2}, {5, 50, 2}, {6, 50, 3}, {598, 50, 299}, {599, 50, 299},
               {2, 25, 2}, {11, 25, 2}, {12, 25, 3}, {1199, 25, 299}};
  for (const auto& c : cases) EXPECT_EQ(PopupCtrl::barWidth(c.count, c.percent), c.width) << c.count << " " << c.percent;
}

// The bar on the screen's own clock, shortened 20 times by the board's test
// setting: 2 px at its first tick, 299 px at its last, then the popup hides
// itself and clears busy.
TEST(ProgressPopup, BarRunsFrom2To299AndThePopupEnds) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok());
  // The configuration and picture paths are relative, so the process has to stand in the source
  // directory before mmsInit.
  ASSERT_EQ(0, ::chdir(DASHCAM_SOURCE_DIR));
  std::filesystem::create_directories(b.root() + "/board/updater");
  board::write_node("/board/updater/speedup", "20\n");
  ASSERT_TRUE(mmsInit(0x33D, 0, nullptr, "./etc/diskorc_arm.xml", "Norvelle", "VONK Solution"));
  {
    // The inner scope destroys the popup and then the dialog manager before mmsRelease() shuts the
    // toolkit down.
    MMSDialogManager dm;
    PopupCtrl p(&dm, nullptr);
    ASSERT_TRUE(p.popup_isp_upgrade(60, 0));
    EXPECT_TRUE(p.busy());
    EXPECT_EQ(p.currentPicture(), "share/images/popup/upgrade/Korea/ispup.png");
    std::vector<int> seen;
    const auto start = std::chrono::steady_clock::now();
    // Sixty seconds shortened 20 times leave 3 s for 600 ticks, about 5 ms each, so a poll every
    // millisecond can follow the bar. The 10 s limit ends the loop if busy is never cleared.
    while (p.busy() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      const int w = p.progressWidth();
      if (w != 0 && (seen.empty() || seen.back() != w)) seen.push_back(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(p.busy());
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.front(), 3);  // 2 px unless a loaded machine delays the first tick
    EXPECT_EQ(p.progressWidth(), 299);
    // The counter ends at 600 while the bar stays at 299, the width of tick 599.
    EXPECT_EQ(p.progressCount(), 600);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    // The flashing popup: a quarter of a pixel a tick, the same 299 px.
    ASSERT_TRUE(p.popup_firmware_upgrade(120, 2));
    EXPECT_EQ(p.currentPicture(), "share/images/popup/upgrade/Japan/sysup.png");
    // Blocks until the popup has hidden itself, so the next popup does not start while this one is
    // still busy.
    EXPECT_TRUE(p.waitPopupEnd());
    EXPECT_EQ(p.progressWidth(), 299);
    // Hidden by hand, a popup without a bar clears busy too.
    ASSERT_TRUE(p.popup_sys_off(60, 1));
    EXPECT_TRUE(p.busy());
    p.showWindow(false);
    EXPECT_TRUE(p.waitPopupEnd());
    EXPECT_FALSE(p.isShown());
  }
  mmsRelease();
}

}  // namespace
}  // namespace updater
