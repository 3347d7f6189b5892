// The whole device on the board, as `boardsim run` brings it up: cockpit
// starts and configures fenwix, drives and parks it from the
// microcontroller's ACC line, and ends each power protection in the
// shutdown order the board's journal shows; fenwix's death reboots it.
#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <thread>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BaseCtrl.h"
#include "SettingsRecords.h"
#include "board/ipc.h"
#include "board/journal.h"
#include "board/testing.h"
#include "common/control_message.h"
#include "common/tick.h"
#include "devices/lane_scene.h"
#include "devices/micom_board.h"
#include "testing/device.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using cockpit::testing::readHostFile;
using cockpit::testing::waitUntil;
using cockpit::testing::writeHostFile;

using Device = cockpit::testing::DeviceRun;

// The handshake lines fenwix printed, in their order.
std::vector<std::string> handshake(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex re("handshake: (MSG_[A-Z_]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

const std::vector<std::string> kConfig = {
    "MSG_UI_SET_UTC",         "MSG_UI_SET_PARK_REC",      "MSG_UI_SET_MEMORYRATIO",  "MSG_UI_SET_PARK_QUALITY",
    "MSG_UI_SET_CHANNELS",    "MSG_UI_SET_ACC",           "MSG_LDWS_SET_TOP_LINE",   "MSG_LDWS_SET_BOTTOM_LINE",
    "MSG_LDWS_SET_LEFT_TIRE", "MSG_LDWS_SET_RIGHT_TIRE",  "MSG_LDWS_SET_LEFT_OFFSET", "MSG_LDWS_SET_RIGHT_OFFSET",
    "MSG_LDWS_SET_APPLY",     "MSG_LDWS_SET_ENABLE",      "MSG_UI_CFG_COMPLETE",
};

TEST(CockpitDevice, StartsFenwixWithTheStartUpConfigurationAndRecords) {
  for (bool debug : {false, true}) {
    board::testing::TempBoard b;
    ASSERT_TRUE(b.ok()) << b.error();
    Device d(b);
    d.settings([](SysInfo&) {});
    if (debug) d.debug("<func name=\"debugGensor\" enable=\"true\"/>");
    d.start();
    ASSERT_NE(d.waitFor("handshake: MSG_UI_CFG_COMPLETE", 20000), std::string::npos) << d.text();
    std::vector<std::string> want = kConfig;
    if (debug) want.insert(want.begin() + 1, "MSG_UI_SET_GSENSOR_DEBUG");
    // The live view tells the lane-warning mode when it is built, before
    // fenwix is started; the queue keeps it for the engine.
    want.insert(want.begin(), "MSG_LDWS_SET_ENABLE");
    EXPECT_EQ(handshake(d.text()), want) << d.text();
    ASSERT_NE(d.waitFor("MSG_UI_SWITCH_NOR_CFM", 20000), std::string::npos) << d.text();
    std::printf("start to the drive report: %llu ms\n", static_cast<unsigned long long>(d.sinceStartMs()));
    // Recording: a file is being written in Driving.
    const uint64_t end = dashcam::mono_ms() + 10000;
    while (d.files("Driving").empty() && dashcam::mono_ms() < end) usleep(50000);
    EXPECT_FALSE(d.files("Driving").empty()) << d.text();
    EXPECT_EQ(readHostFile(b.at("/sys/devices/platform/vonk-gpio/m3watchdog")), "1\n") << "the watchdog is enabled";
    // The supply voltage for the video stamp, in segment 1577 at byte 4.
    const int id = shmget(board::ipc_key(dashcam::SHM_OVERLAY_KEY), dashcam::SHM_OVERLAY_SIZE, 0);
    ASSERT_GE(id, 0);
    void* p = shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(p, reinterpret_cast<void*>(-1));
    EXPECT_STREQ(static_cast<const char*>(p) + 4, "[V:1.66] 13.1V");
    shmdt(p);
    d.interrupt();
    EXPECT_EQ(d.wait(40000), 0) << d.text();
  }
}

pid_t fenwixOf(const board::testing::TempBoard& b) { return cockpit::testing::deviceProcess(b, "fenwix"); }
using cockpit::testing::procStat;
using cockpit::testing::panelPixel;
using cockpit::testing::waitForPixel;

// The shutdown order in the journal: sync, unmount, hardware clock, then
// only power-off commands, and no reboot anywhere after the sync.
void expectShutdownOrder(const std::string& context) {
  const std::vector<std::string> j = board::read_journal();
  auto find = [&](const std::string& l, size_t from) {
    for (size_t i = from; i < j.size(); ++i)
      if (j[i] == l) return i;
    return j.size();
  };
  const size_t sync = find("/bin/sync", 0);
  const size_t umount = find("/bin/umount /mnt/SD0", sync);
  const size_t clock = find("/sbin/hwclock -wu", umount);
  const size_t off = find("micom power-off", clock);
  ASSERT_LT(off, j.size()) << context << "\n" << testing::PrintToString(j);
  for (size_t i = sync; i < j.size(); ++i) EXPECT_EQ(j[i].find("reboot"), std::string::npos) << context << ": " << j[i];
}

// Every recording on the card was closed (no file still carries the open tag).
void expectRecordingsClosed(Device& d, const std::string& context) {
  for (const char* folder : {"Driving", "Event", "Parking"})
    for (const auto& f : d.files(folder))
      EXPECT_TRUE(f.find("_NNN_") == std::string::npos && f.find("_EEE_") == std::string::npos &&
                  f.find("_MMM_") == std::string::npos)
          << context << ": " << folder << "/" << f;
  // fenwix closed the recording it was writing (the engine may still drop a
  // file it judges unusable, which a loaded machine can make happen).
  EXPECT_NE(d.text().find(">>MSG_CLOSE_AVI"), std::string::npos) << context;
}

struct Protection {
  const char* name;
  const char* debug;  // debug.xml switches
  std::vector<std::pair<const char*, const char*>> board;
  const char* logLine;  // in the card's event log
};

// Each power protection ends in the orderly power-off: fenwix closes its
// files, the card is synced and unmounted, the clock written, the power cut.
void PrintTo(const Protection& p, std::ostream* os) { *os << p.name; }

class ProtectionTest : public ::testing::TestWithParam<Protection> {};

constexpr const char* kFastFrames =
    "<func name=\"temperature\" enable=\"true\"/><func name=\"tempCheckTimeSet\" enable=\"250\"/>";

INSTANTIATE_TEST_SUITE_P(
    CockpitDevice, ProtectionTest,
    ::testing::Values(Protection{"LowVoltage12V", kFastFrames, {{"volt", "11.0"}, {"acc", "off"}}, "VOLT-OFF"},
                      Protection{"LowVoltage24V", kFastFrames, {{"volt", "23.9"}, {"acc", "off"}}, "VOLT-OFF"},
                      Protection{"Heat", "", {{"temp", "100"}}, "TEMP-POWEROFF"},
                      Protection{"ExternalPower", "", {{"ext-power", "off"}, {"acc", "off"}}, "JACK-TIMEOUT"},
                      Protection{"PowerKey", "", {{"key", "power"}}, "KEY-POWER"}),
    [](const ::testing::TestParamInfo<Protection>& i) { return std::string(i.param.name); });

TEST_P(ProtectionTest, EndsInTheShutdownOrder) {
  const Protection& c = GetParam();
  {
    board::testing::TempBoard b;
    ASSERT_TRUE(b.ok()) << b.error();
    Device d(b);
    d.settings([](SysInfo&) {});
    if (c.debug[0]) d.debug(c.debug);
    if (std::string(c.name) == "LowVoltage24V") d.micom("volt", "24.5");
    // Frames cut across two writes all along: joined, never a broken link.
    const bool split = std::string(c.name) == "PowerKey";
    if (split) d.micom("split", "on");
    d.start();
    ASSERT_NE(d.waitFor("MSG_UI_SWITCH_NOR_CFM", 20000), std::string::npos) << c.name << "\n" << d.text();
    d.recordAWhile();
    const uint64_t t0 = dashcam::mono_ms();
    for (const auto& [what, value] : c.board) d.micom(what, value);
    EXPECT_EQ(d.wait(60000), 0) << c.name << "\n" << d.text();
    std::printf("%s: to the power-off in %llu ms\n", c.name, static_cast<unsigned long long>(dashcam::mono_ms() - t0));
    EXPECT_NE(d.text().find("boardsim run: power off"), std::string::npos) << c.name << "\n" << d.text();
    EXPECT_NE(d.text().find("MSG_UI_CLOSED_FENWIX"), std::string::npos) << c.name << ": fenwix closed its files";
    expectShutdownOrder(c.name);
    expectRecordingsClosed(d, c.name);
    std::string log;
    for (const auto& e : fs::directory_iterator(b.at("/mnt/SD0/log"))) log += readHostFile(e.path().string());
    EXPECT_NE(log.find(c.logLine), std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.find("PREREQ-SHUTDOWN"), std::string::npos) << c.name << "\n" << log;
    if (split) {
      EXPECT_EQ(d.text().find("Read Size Error"), std::string::npos) << d.text();
      EXPECT_EQ(d.text().find("Try ReOpen"), std::string::npos) << d.text();
    }
  }
}

// Counts occurrences of `what` in `text`.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// ACC off, then on again, for each parking setting: the mode reports echoed
// back to fenwix (it prints each echo), and with the front-camera-only
// setting the rear camera re-enabled while fenwix is held still.
TEST(CockpitDevice, AccOffAndOnSwitchParkingAndDrivingForEachSetting) {
  for (int parkRecSet : {1, 0}) {
    board::testing::TempBoard b;
    ASSERT_TRUE(b.ok()) << b.error();
    // The rear camera's enable node becomes a pipe, so the test sees the
    // moment it is read and what fenwix does meanwhile.
    const std::string enable = b.at("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/enable");
    fs::remove(enable);
    ASSERT_EQ(mkfifo(enable.c_str(), 0644), 0);
    struct Read {
      bool fenwix, stopped, still;
    };
    std::vector<Read> reads;
    std::atomic<bool> quit{false};
    std::thread server([&] {
      while (!quit) {
        const int fd = open(enable.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) {  // no reader yet
          usleep(5000);
          continue;
        }
        Read r{false, false, false};
        if (const pid_t f = fenwixOf(b)) {
          char st1 = 0, st2 = 0;
          unsigned long long t1 = 0, t2 = 0;
          r.fenwix = procStat(f, &st1, &t1);
          usleep(300 * 1000);
          procStat(f, &st2, &t2);
          r.stopped = st1 == 'T' && st2 == 'T';
          r.still = t1 == t2;
        }
        (void)!write(fd, "1\n", 2);
        close(fd);
        reads.push_back(r);
        usleep(20 * 1000);
      }
    });
    Device d(b);
    d.settings(parkRecSet == 1 ? [](SysInfo& s) { s.parkRecSet = 1; } : [](SysInfo& s) { s.parkRecSet = 0; });
    d.start();
    const size_t drive = d.waitFor("Driving : MSG_UI_SWITCH_NOR_CFM", 20000);
    ASSERT_NE(drive, std::string::npos) << d.text();
    const uint64_t t0 = dashcam::mono_ms();
    d.micom("acc", "off");
    const size_t park = d.waitFor("Parking : MSG_UI_SWITCH_PARK_CFM", 15000, drive);
    ASSERT_NE(park, std::string::npos) << parkRecSet << "\n" << d.text();
    std::printf("parkRecSet %d: ACC off to the parking echo %llu ms\n", parkRecSet,
                static_cast<unsigned long long>(dashcam::mono_ms() - t0));
    d.micom("acc", "on");
    ASSERT_NE(d.waitFor("Driving : MSG_UI_SWITCH_NOR_CFM", 20000, park), std::string::npos) << d.text();
    quit = true;
    server.join();
    const std::string t = d.text();
    if (parkRecSet == 0) {
      EXPECT_NE(t.find("Parking : Capture Starting"), std::string::npos) << "the front-camera restart\n" << t;
      EXPECT_NE(t.find("===== rear enable"), std::string::npos) << t;
      // The read during the restart found fenwix stopped and making no progress.
      bool held = false;
      for (const auto& r : reads) held = held || (r.fenwix && r.stopped && r.still);
      EXPECT_TRUE(held) << reads.size() << " reads of the enable node";
    }
    d.interrupt();
    EXPECT_EQ(d.wait(40000), 0) << d.text();
    expectRecordingsClosed(d, "key off");
  }
}

// The unit-off parking setting: ACC off powers the unit down in order.
// The live view's side of a whole park-and-drive cycle with the engine: the
// event recorded while parked is offered (with its file in the window the
// browser will list) when driving resumes; an event while driving chimes
// and blinks the LEDs.
TEST(CockpitDevice, ParkingEventsAreOfferedWhenDrivingResumes) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Device d(b);
  d.settings([](SysInfo& s) { s.parkRecSet = 1; });
  d.start();
  const size_t drive = d.waitFor("Driving : MSG_UI_SWITCH_NOR_CFM", 20000);
  ASSERT_NE(drive, std::string::npos) << d.text();
  d.micom("acc", "off");
  const size_t park = d.waitFor("Parking : MSG_UI_SWITCH_PARK_CFM", 15000, drive);
  ASSERT_NE(park, std::string::npos) << d.text();
  // A whole second after the parking began, the event key.
  usleep(1500 * 1000);
  d.micom("key", "event");
  std::vector<std::string> parked;
  const uint64_t end = dashcam::mono_ms() + 15000;
  while (parked.empty() && dashcam::mono_ms() < end) {
    usleep(100 * 1000);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(b.at("/mnt/SD0/Event"), ec)) parked.push_back(e.path().filename());
  }
  ASSERT_FALSE(parked.empty()) << "no event file while parked\n" << d.text();
  usleep(1200 * 1000);
  d.micom("acc", "on");
  const size_t offered = d.waitFor("EVT FILES = ", 20000, park);
  ASSERT_NE(offered, std::string::npos) << d.text();
  // The count line comes first and the files' lines after it: wait for
  // each rather than read the log at the moment the count came.
  for (const std::string& f : parked) {
    // The name as it was when driving resumed (the open file's tag may
    // have changed since): its time part.
    EXPECT_NE(d.waitFor("EVT FILE " + f.substr(0, 15), 5000, offered), std::string::npos)
        << f << "\n" << d.text().substr(offered);
  }
  const std::string t = d.text();
  EXPECT_EQ(t.compare(offered, 13, "EVT FILES = 1"), 0) << t.substr(offered, 40);
  // The prompts play one after another; a played one is in the journal.
  auto played = [](const std::string& file, unsigned ms) {
    const uint64_t until = dashcam::mono_ms() + ms;
    for (;;) {
      for (const std::string& l : cockpit::testing::journalLines("/usr/bin/aplay"))
        if (l.find(file) != std::string::npos) return true;
      if (dashcam::mono_ms() > until) return false;
      usleep(100 * 1000);
    }
  };
  EXPECT_TRUE(played("/sound/013.pcm", 10000)) << "the parking-events prompt";
  // An event while driving: the chime (once the prompt has ended: a sound
  // is dropped while another plays) and the blinking LEDs.
  sleep(5);
  d.micom("key", "event");
  EXPECT_TRUE(played("share/sound/event.pcm", 10000)) << d.text();
  EXPECT_EQ(readHostFile(b.at("/sys/devices/platform/vonk-gpio/mode")), "3\n") << "front LED blinking";
  d.interrupt();
  EXPECT_EQ(d.wait(40000), 0) << d.text();
}

TEST(CockpitDevice, AccOffWithTheUnitOffSettingPowersOff) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Device d(b);
  d.settings([](SysInfo& s) { s.parkRecSet = 2; });
  d.start();
  ASSERT_NE(d.waitFor("Driving : MSG_UI_SWITCH_NOR_CFM", 20000), std::string::npos) << d.text();
  d.recordAWhile();
  const uint64_t t0 = dashcam::mono_ms();
  d.micom("acc", "off");
  EXPECT_EQ(d.wait(60000), 0) << d.text();
  std::printf("ACC off to the power-off: %llu ms\n", static_cast<unsigned long long>(dashcam::mono_ms() - t0));
  expectShutdownOrder("unit off while parked");
  expectRecordingsClosed(d, "unit off while parked");
}

// fenwix dies: 5 s later "Fenwix Process Died" and a reboot, after which
// cockpit starts again and brings fenwix back.
TEST(CockpitDevice, FenwixKilledRebootsTheUnit) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Device d(b);
  d.settings([](SysInfo&) {});
  d.start();
  ASSERT_NE(d.waitFor("Driving : MSG_UI_SWITCH_NOR_CFM", 20000), std::string::npos) << d.text();
  const pid_t f = fenwixOf(b);
  ASSERT_GT(f, 0);
  const uint64_t t0 = dashcam::mono_ms();
  kill(f, SIGKILL);
  const size_t died = d.waitFor("Fenwix Process Died", 10000);
  ASSERT_NE(died, std::string::npos) << d.text();
  const uint64_t dt = dashcam::mono_ms() - t0;
  EXPECT_GE(dt, 4900u);
  ASSERT_NE(d.waitFor("boot 2", 30000, died), std::string::npos) << d.text();
  ASSERT_NE(d.waitFor("Driving : MSG_UI_SWITCH_NOR_CFM", 30000, d.text().find("boot 2")), std::string::npos)
      << d.text();
  std::vector<std::string> micom;
  for (const auto& l : board::read_journal())
    if (l.rfind("micom ", 0) == 0) micom.push_back(l);
  EXPECT_EQ(micom, std::vector<std::string>{"micom reboot"});
  d.interrupt();
  usleep(200 * 1000);
  d.interrupt();
  d.wait(20000);
}

// The factory marker: the factory controller instead of the system start;
// fenwix is not started, the watchdog not enabled, the program stays.
TEST(CockpitDevice, FactoryMarkerStartsTheFactoryModeOnly) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(writeHostFile(b.at("/mnt/SD0/PRODUCT.txt"), ""));
  Device d(b);
  d.start();
  ASSERT_NE(d.waitFor("Gsensor xOffset=", 10000), std::string::npos) << d.text();
  sleep(3);
  const std::string t = d.text();
  EXPECT_EQ(t.find("handshake"), std::string::npos) << t;
  EXPECT_EQ(t.find("Creator"), std::string::npos) << t;
  EXPECT_EQ(fenwixOf(b), 0);
  EXPECT_NE(readHostFile(b.at("/sys/devices/platform/vonk-gpio/m3watchdog")), "1\n") << "no watchdog in factory mode";
  EXPECT_FALSE(std::filesystem::exists(b.at("/mnt/SD0/Configs/sysenv.cfg"))) << "no settings file in factory mode";
  EXPECT_EQ(readHostFile(b.at("/sys/devices/platform/vonk-gpio/backlight")), "210\n");
  EXPECT_EQ(d.wait(10), -1) << "still running";
  d.interrupt();
  usleep(200 * 1000);
  d.interrupt();
  EXPECT_EQ(d.wait(10000), 0);
}

int boardsim(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {board::testing::bin_dir() + "/boardsim"};
  argv.insert(argv.end(), args.begin(), args.end());
  return cockpit::testing::runHostTool(argv);
}

// Without a card the unit reminds the driver; a card inserted meanwhile
// reboots it into a normal start.
TEST(CockpitDevice, NoCardAtStartUpACardInsertedInTimeReboots) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Device d(b);
  d.settings([](SysInfo&) {});
  ASSERT_EQ(boardsim({"card", b.root(), "remove"}), 0);
  d.start();
  ASSERT_NE(d.waitFor("sound/009.pcm", 15000), std::string::npos) << d.text();
  EXPECT_EQ(d.text().find("handshake"), std::string::npos) << "no recording without a card";
  ASSERT_EQ(boardsim({"card", b.root(), "insert"}), 0);
  const size_t boot2 = d.waitFor("boot 2", 15000);
  ASSERT_NE(boot2, std::string::npos) << d.text();
  EXPECT_NE(d.waitFor("Driving : MSG_UI_SWITCH_NOR_CFM", 20000, boot2), std::string::npos) << d.text();
  d.interrupt();
  EXPECT_EQ(d.wait(40000), 0) << d.text();
}

// No card for the whole reminder: the unit asks for its power-off.
TEST(CockpitDevice, NoCardAtStartUpPowersOffAfterTheReminders) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Device d(b);
  ASSERT_EQ(boardsim({"card", b.root(), "remove"}), 0);
  d.start();
  EXPECT_EQ(d.wait(90000), 0) << d.text();
  EXPECT_NE(d.text().find("boardsim run: power off"), std::string::npos) << d.text();
  EXPECT_GE(count(d.text(), "sound/009.pcm\r\n"), 10u) << d.text();
  EXPECT_EQ(d.text().find("handshake"), std::string::npos);
}

// A card the unit cannot use: the format offer answered yes formats it and
// reboots into a normal start; answered no, the unit powers off for certain
// and never records on it.
void unusableCard(bool yes) {
  {
    board::testing::TempBoard b;
    ASSERT_TRUE(b.ok()) << b.error();
    Device d(b);
    d.settings([](SysInfo&) {});
    ASSERT_EQ(boardsim({"card", b.root(), "image", "fat32-32k"}), 0);
    d.start();
    ASSERT_NE(d.waitFor("sound/024.pcm", 15000), std::string::npos) << d.text();
    usleep(500 * 1000);
    // The offer's buttons: yes on the left, no on the right.
    ASSERT_EQ(boardsim({"touch", b.root(), yes ? "155" : "325", "206", "tap"}), 0);
    if (yes) {
      const size_t boot2 = d.waitFor("boot 2", 40000);
      ASSERT_NE(boot2, std::string::npos) << d.text();
      // The formatted card holds no settings: the language question, then the start.
      EXPECT_NE(d.waitFor("Driving : MSG_UI_SWITCH_NOR_CFM", 40000, boot2), std::string::npos) << d.text();
      bool formatted = false;
      // A 16 GiB card becomes FAT32 with 64 KiB clusters.
      for (const auto& l : board::read_journal()) formatted = formatted || l.find("/nand1/mkdosfs") == 0;
      EXPECT_TRUE(formatted) << testing::PrintToString(board::read_journal());
      d.interrupt();
      EXPECT_EQ(d.wait(40000), 0) << d.text();
    } else {
      EXPECT_EQ(d.wait(90000), 0) << d.text();
      EXPECT_NE(d.text().find("boardsim run: power off"), std::string::npos) << d.text();
      EXPECT_EQ(d.text().find("handshake"), std::string::npos) << "never recording on an unusable card";
      EXPECT_EQ(d.text().find("boot 2"), std::string::npos);
    }
  }
}

TEST(CockpitDevice, UnusableCardFormattedOnYes) { unusableCard(true); }
TEST(CockpitDevice, UnusableCardRefusedPowersOffForCertain) { unusableCard(false); }


// A tap on the panel; given again while nothing reads the touch device
// (cockpit not started yet).
void touch(int x, int y) {
  int rc = 1;
  for (int i = 0; i < 100 && rc != 0; ++i) {
    rc = cockpit::testing::runBoardsim("touch", {std::to_string(x), std::to_string(y), "tap"});
    if (rc != 0) usleep(20 * 1000);
  }
  ASSERT_EQ(rc, 0);
}

// A tap until `taken` holds (each try waits `ms` for it), given again only
// while `still` holds (the screen it is for still shows): a screen drops a
// touch that comes while it is busy with the last one.
bool tapUntil(int x, int y, const std::function<bool()>& taken, const std::function<bool()>& still,
              unsigned ms = 5000) {
  for (int i = 0; i < 5; ++i) {
    if (i > 0 && !still()) break;
    touch(x, y);
    if (waitUntil(taken, ms)) return true;
  }
  return taken();
}

// The recordings with the real engine, by touches: record, open the
// browser from the live view, play the newest recording, switch to the
// rear camera where the file has one, pause, capture the still into Images
// and keep the file into Keeping. The screenshots show the played picture
// under the player's controls (kept under $SCREENSHOT_DIR for a look).
// Long enough for the player's buttons, with time to press four of them.
constexpr int kPlayableSeconds = 7;

// The frame rate the front camera's frame headers carry, 0 when none is
// found: the player divides the file's frames by it.
int frameHeaderFps(const std::string& hostPath) {
  const std::string bytes = readHostFile(hostPath);
  const std::string start("\xFF\x01\x00\x00\x0A\x26\x03", 7);  // a frame header's first bytes
  constexpr size_t kHeader = 72, kChannel = 8, kFps = 28;
  for (size_t p = bytes.find(start); p != std::string::npos && p + kHeader <= bytes.size(); p = bytes.find(start, p + 1))
    if ((bytes[p + kChannel] & 0x0F) == 0) return (static_cast<uint8_t>(bytes[p + kFps]) >> 2) & 0x1F;
  return 0;
}

// A closed recording's length as the player counts it: the front video's
// frames (ffprobe) at the rate its frame headers carry, 0 when unreadable.
// Not the stream's rate: that is the rate measured while recording, lower
// than the headers' when the encoder falls behind (the sanitizer build
// under load), and the player goes by the headers.
double recordingSeconds(const std::string& hostPath) {
  std::string out;
  cockpit::testing::runHostTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=nb_frames", "-of", "csv=p=0", hostPath},
                                &out);
  const int fps = frameHeaderFps(hostPath);
  return fps > 0 ? std::atof(out.c_str()) / fps : 0;
}

TEST(CockpitDevice, BrowsePlayCaptureAndKeepARecording) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Device d(b);
  d.settings([](SysInfo&) {});
  d.start();
  ASSERT_NE(d.waitFor("MSG_UI_SWITCH_NOR_CFM", 20000), std::string::npos) << d.text();
  d.recordAWhile();
  auto touch = [&](int x, int y) {
    ASSERT_EQ(boardsim({"touch", b.root(), std::to_string(x), std::to_string(y), "tap"}), 0);
  };
  const char* dir = std::getenv("SCREENSHOT_DIR");
  const std::string shots = dir ? dir : b.at("/tmp");
  fs::create_directories(shots);
  auto shot = [&](const std::string& name) {
    const std::string out = shots + "/" + name;
    EXPECT_EQ(boardsim({"screenshot", b.root(), out}), 0);
    return out;
  };
  // The menu, then the browser tile (recording stops and its file closes),
  // until the newest closed recording is long enough for the player's
  // buttons (they act from a file's first second to two before its end). A
  // slow build under load encodes fewer frames a second, so the file's
  // length decides, not the time recorded: too short, and home and the live
  // tile record again, for as long as the rate seen asks.
  auto closed = [&](std::string* newest) {
    newest->clear();
    for (const auto& f : d.files("Driving")) {
      if (f.find("_NNN_") != std::string::npos) return false;
      *newest = f;
    }
    return !newest->empty();
  };
  std::string newest;
  double lasting = 0;
  size_t listed = std::string::npos;
  uint64_t from = dashcam::mono_ms() - 3000;  // the file began about 3 s ago
  unsigned recordMs = 5000;
  for (int round = 0; round < 4 && lasting < kPlayableSeconds; ++round) {
    if (round > 0) {
      // The browser's home (the menu), then the live tile (recording
      // again); each given again while its screen still shows.
      auto menuShown = [&] { return panelPixel(b, 420, 60) == "28,126,214"; };
      ASSERT_TRUE(tapUntil(48, 245, menuShown, [&] { return !menuShown(); }, 8000)) << "the menu";
      const size_t menu = d.text().size();
      ASSERT_TRUE(tapUntil(60, 74, [&] { return d.text().find("waterdrop.pcm", menu) != std::string::npos; },
                           menuShown))
          << d.text();
      ASSERT_TRUE(waitUntil([&] { return !closed(&newest); }, 20000)) << d.text();
      from = dashcam::mono_ms();
    }
    usleep(recordMs * 1000);
    const size_t before = d.text().size();
    touch(48, 229);
    ASSERT_NE(d.waitFor("waterdrop.pcm", 10000, before), std::string::npos) << d.text();
    sleep(2);
    const double wall = (dashcam::mono_ms() - from) / 1000.0;
    touch(180, 202);
    listed = d.waitFor("MSG_UI_PLAYER_READY", 15000, before);
    ASSERT_NE(listed, std::string::npos) << d.text();
    ASSERT_TRUE(waitUntil([&] { return closed(&newest); }, 15000)) << d.text();
    lasting = recordingSeconds(b.at("/mnt/SD0/Driving/" + newest));
    std::printf("%s: %.1f s of recording in %.1f s\n", newest.c_str(), lasting, wall);
    // Long enough next time at the rate seen (within a minute).
    const double rate = std::max(lasting / wall, 0.1);
    recordMs = static_cast<unsigned>(std::min(60000.0, 1000 * (kPlayableSeconds + 2) / rate));
  }
  ASSERT_GE(lasting, kPlayableSeconds) << newest;
  // The list may have been read before the newest file closed: the Driving
  // tab reads it again (its click taken).
  const size_t tab = d.text().size();
  ASSERT_TRUE(tapUntil(143, 26, [&] { return d.text().find("waterdrop.pcm", tab) != std::string::npos; },
                       [] { return true; }))
      << d.text();
  sleep(1);
  shot("device-browser.png");
  // The newest recording: the list runs oldest first, four to a page, and
  // opens on its last page (tapped again when the list was still being
  // read or a popup held the touch).
  size_t recordings = 0;
  for (const std::string& f : d.files("Driving")) recordings += f.find("_NOR_") != std::string::npos;
  const int newestRow = recordings > 0 ? static_cast<int>((recordings - 1) % 4) : 0;
  size_t started = std::string::npos;
  for (int i = 0; i < 4 && started == std::string::npos; ++i) {
    touch(240, 74 + 40 * newestRow);
    started = d.waitFor("MSG_UI_PLAYER_START", 5000, listed);
  }
  ASSERT_NE(started, std::string::npos) << d.text();
  const size_t fps = d.waitFor(" fps: ", 10000, started);
  ASSERT_NE(fps, std::string::npos) << d.text();
  // The player plays the recording chosen above, as long as ffprobe says.
  const int seconds = std::atoi(d.text().c_str() + fps + 6);
  EXPECT_GE(seconds, kPlayableSeconds - 1) << d.text().substr(started, 300);
  EXPECT_NE(d.text().substr(started, 300).find(newest), std::string::npos) << newest;
  sleep(2);  // past the first seconds, in which the buttons do not act
  const std::string playing = shot("device-player.png");
  // The video shows through the body: the middle of the panel is not the
  // colour key's magenta.
  std::string mean;
  ASSERT_EQ(cockpit::testing::runHostTool({"/usr/bin/convert", playing, "-crop", "200x100+140+60", "-format",
                                           "%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]", "info:"},
                                          &mean),
            0);
  double r = 0, g = 0, bl = 0;
  std::sscanf(mean.c_str(), "%lf %lf %lf", &r, &g, &bl);
  EXPECT_FALSE(r > 0.9 && g < 0.1 && bl > 0.9) << "the colour key shows instead of the video: " << mean;
  const std::string played = d.text().substr(started, 200);
  const bool twoCamera = played.find("2.avi") != std::string::npos;
  // A button acts only once the player takes it (not in a file's first
  // second, nor while a popup is up): tapped again until its log shows.
  auto press = [&](int x, int y, const char* taken) {
    const size_t from = d.text().size();
    for (int i = 0; i < 5; ++i) {
      touch(x, y);
      if (d.waitFor(taken, 3000, from) != std::string::npos) return true;
    }
    return false;
  };
  if (twoCamera) {
    ASSERT_TRUE(press(34, 138, "Switching Rear")) << d.text();  // btn-rearcam
    EXPECT_NE(d.waitFor("current play chnnel", 8000, started), std::string::npos) << d.text();
    sleep(1);
  }
  touch(240, 243);  // btn-play: pause
  sleep(1);
  ASSERT_TRUE(press(438, 243, "showloadingWindow")) << d.text();  // btn-keep
  ASSERT_NE(d.waitFor("Complete Keeping", 15000, started), std::string::npos) << d.text();
  std::vector<std::string> kept = d.files("Keeping");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].find("_KEP_"), std::string::npos);
  std::string streams;
  cockpit::testing::runHostTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                                 "csv=p=0", b.at("/mnt/SD0/Keeping/" + kept[0])},
                                &streams);
  EXPECT_NE(streams.find("h264"), std::string::npos) << "the kept copy is a playable recording: " << streams;
  ASSERT_TRUE(press(446, 138, "btn-capture")) << d.text();
  ASSERT_NE(d.waitFor("Capture ending", 15000, started), std::string::npos) << d.text();
  std::vector<std::string> images = d.files("Images");
  ASSERT_EQ(images.size(), 1u) << d.text();
  std::string size;
  cockpit::testing::runHostTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                                 "csv=p=0", b.at("/mnt/SD0/Images/" + images[0])},
                                &size);
  EXPECT_EQ(size, twoCamera ? "1280,720\n" : "1920,1080\n") << images[0];
  EXPECT_NE(images[0].find(twoCamera ? "_IMG_C2.jpg" : "_IMG_C1.jpg"), std::string::npos);
  sleep(1);
  shot("device-player-kept.png");
  d.interrupt();
  EXPECT_EQ(d.wait(40000), 0) << d.text();
}

}  // namespace

namespace {

// A sysenv.cfg word as the card holds it.
int32_t cardWord(const std::string& bytes, int i) {
  int32_t v = 0;
  if (bytes.size() >= static_cast<size_t>(8 + 4 * i)) std::memcpy(&v, bytes.data() + 4 + 4 * i, 4);
  return v;
}

}  // namespace

// The lane calibration with the real fenwix and lane finder, by touches:
// the menu's lane-warning tile, "auto"; the stored tire positions are the
// board's lane lines at the bonnet line, L + 15 and R - 25. Then, at 80 km/h,
// a drift to the left gives one warning against the saved axes.
TEST(CockpitDevice, AutomaticLaneCalibrationPlacesTheTiresOnTheBoardsLanes) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  Device d(b);
  d.settings([](SysInfo& s) {
    s.SetCalibration = 1;
    s.ldwsOnSwitch = 1;
  });
  ASSERT_EQ(boardsim({"lane", b.root(), "centre"}), 0);
  d.start();
  const size_t drive = d.waitFor("Driving : MSG_UI_SWITCH_NOR_CFM", 30000);
  ASSERT_NE(drive, std::string::npos) << d.text();
  sleep(2);
  ASSERT_EQ(boardsim({"touch", b.root(), "48", "228", "tap"}), 0);  // the live view's menu button
  usleep(1500 * 1000);
  ASSERT_EQ(boardsim({"touch", b.root(), "420", "202", "tap"}), 0);  // the lane-warning tile
  // The screen asks for colour key 0 once it is up (after the menu's 2 s).
  const size_t open = d.waitFor("red:0x4b, green:0x51, blue:0x61", 15000, drive);
  ASSERT_NE(open, std::string::npos) << d.text().substr(drive);
  usleep(800 * 1000);
  const uint64_t pressed = dashcam::mono_ms();
  ASSERT_EQ(boardsim({"touch", b.root(), "83", "248", "tap"}), 0);  // "auto"
  const size_t done = d.waitFor("Calibration Complete", 10000, open);
  ASSERT_NE(done, std::string::npos) << d.text().substr(open);
  const size_t saved = d.waitFor("SysConfigToTinyStorage", 10000, done);
  ASSERT_NE(saved, std::string::npos) << d.text().substr(done);
  EXPECT_LT(dashcam::mono_ms() - pressed, 6000u) << "auto completes within a few seconds";
  const std::string card = readHostFile(b.at(settings::kSysEnvPath));
  const devices::lane::Scene centred = devices::lane::scene_at({}, 0, 0);
  const double L = devices::lane::marking_x(centred, 0, 200), R = devices::lane::marking_x(centred, 1, 200);
  // The finder's lines end 3 to 6 px inside the painted markings at the
  // bonnet line of the default band (130..200) on this picture.
  EXPECT_NEAR(cardWord(card, 35), L + 15, 8) << "left tire, the left line at " << L;
  EXPECT_NEAR(cardWord(card, 36), R - 25, 8) << "right tire, the right line at " << R;
  EXPECT_EQ(cardWord(card, 37), 5);
  EXPECT_EQ(cardWord(card, 38), 5);
  EXPECT_NE(d.waitFor("VONK_ResetAxis", 5000, saved), std::string::npos) << "fenwix took the axes";

  // Back on the main bar closes the screen; then a drift at 80 km/h.
  ASSERT_EQ(boardsim({"touch", b.root(), "448", "24", "tap"}), 0);
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizers on a loaded machine the finder searches a few
  // pictures a second, and the board's drift (40 px/s) moves the markings
  // further between two searches than the finder follows: it then holds two
  // lines some 35 px apart, not the lane, and judges no departure (4 of 8
  // runs side by side, whether or not the lane was watched before the
  // drift). The drift is therefore judged in the normal build only.
  d.interrupt();
  EXPECT_EQ(d.wait(40000), 0) << d.text();
  return;
#endif
  // The receiver: a fix at 80 km/h, above the lane warning's gate.
  pid_t gpsPid = fork();
  if (gpsPid == 0) {
    const std::string bin = board::testing::bin_dir() + "/boardsim";
    execl(bin.c_str(), bin.c_str(), "gps", b.root().c_str(), "fix", "37.5665", "126.9780", "80", nullptr);
    _exit(127);
  }
  const size_t enabled = d.waitFor("status: ldenable, value: 1", 20000, saved);
  EXPECT_NE(enabled, std::string::npos) << d.text().substr(saved);
  // The drift counts once the finder holds its reference lines (word 24 of
  // segment 1588) and watches the lane (word 23 back to 0: it starts as
  // departed and needs a clean lane first): a loaded machine searches slower.
  const int seg = shmget(board::ipc_key(dashcam::SHM_LANE_KEY), dashcam::SHM_LANE_SIZE, 0);
  ASSERT_GE(seg, 0);
  const auto* lane = static_cast<const int32_t*>(shmat(seg, nullptr, SHM_RDONLY));
  ASSERT_NE(lane, reinterpret_cast<const int32_t*>(-1));
  auto word = [&](int i) { return __atomic_load_n(&lane[i], __ATOMIC_RELAXED); };
  const uint64_t until = dashcam::mono_ms() + 20000;
  while ((word(24) != 1 || word(23) != 0) && dashcam::mono_ms() < until) usleep(50 * 1000);
  EXPECT_EQ(word(24), 1) << "the finder's reference";
  EXPECT_EQ(word(23), 0) << "the finder watches the lane";
  const size_t before = d.text().size();
  ASSERT_EQ(boardsim({"lane", b.root(), "drift", "left"}), 0);
  const size_t warned = d.waitFor("status: ldwarning, value: 1", 15000, before);
  // The finder's lines and those of its last departure check, on a miss.
  EXPECT_NE(warned, std::string::npos) << "left " << word(11) << " (" << word(19) << "), right " << word(15) << " ("
                                       << word(20) << "), state " << word(23) << "\n"
                                       << d.text().substr(before);
  shmdt(lane);
  sleep(3);
  const std::string after = d.text().substr(before);
  size_t warnings = 0;
  for (size_t p = after.find("status: ldwarning"); p != std::string::npos; p = after.find("status: ldwarning", p + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << after;
  kill(gpsPid, SIGTERM);
  waitpid(gpsPid, nullptr, 0);
  d.interrupt();
  EXPECT_EQ(d.wait(40000), 0) << d.text();
}

namespace {


// The grey levels (mean of R, G, B) of a row of a screenshot, from x0 for n
// pixels, read by ImageMagick.
std::vector<int> screenshotRow(const std::string& png, int x0, int y, int n) {
  std::string out;
  cockpit::testing::runHostTool({"/usr/bin/convert", png, "-crop", std::to_string(n) + "x1+" + std::to_string(x0) + "+" +
                                 std::to_string(y), "-depth", "8", "txt:-"}, &out);
  std::vector<int> grey;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    int x = 0, yy = 0, r = 0, g = 0, b = 0;
    if (std::sscanf(line.c_str(), "%d,%d: (%d,%d,%d", &x, &yy, &r, &g, &b) == 5) grey.push_back((r + g + b) / 3);
  }
  return grey;
}

// fenwix processes of this board, running or not yet collected.
int fenwixCount(const board::testing::TempBoard& b, bool* zombie) {
  int n = 0;
  *zombie = false;
  std::error_code ec;
  const fs::path app = b.at("/app");
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readHostFile(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (stat.find("(fenwix)") == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
    // A zombie has no working directory left: its parent's tells the board.
    const fs::path cwd =
        fs::read_symlink(state == 'Z' ? fs::path("/proc/" + std::to_string(ppid) + "/cwd") : e.path() / "cwd", ec);
    if (ec || cwd != app) continue;
    ++n;
    if (state == 'Z') *zombie = true;
  }
  return n;
}

// The factory mode's front-camera test on the whole device: one fenwix for
// three presses of the defect-pixel button, the live picture with the
// sensor's planted defects through the video window, LED mode 4 for the
// light leak, and after back fenwix closed and collected, nothing recorded.
TEST(CockpitDevice, FactoryFrontCameraTestRunsOneRecorder) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(writeHostFile(b.at("/mnt/SD0/PRODUCT.txt"), ""));
  ASSERT_TRUE(writeHostFile(b.at("/app/etc/DEV_KRX4410_FH1HD1.cfg"),
                            readHostFile(std::string(DASHCAM_SOURCE_DIR) + "/etc/DEV_FRONT720.cfg")));
  ASSERT_TRUE(writeHostFile(b.at("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check"), "0\n"));
  Device d(b);
  d.start({"--factory"});
  ASSERT_NE(d.waitFor("Gsensor xOffset=", 15000), std::string::npos) << d.text();
  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (sampling) {
      bool z = false;
      most = std::max(most.load(), fenwixCount(b, &z));
      usleep(20 * 1000);
    }
  });
  auto tap = [&](int x, int y) { touch(x, y); };
  tap(239, 78);   // menu: F-CAM
  tap(120, 224);  // DPC: the recorder starts, the defect-pixel screen shows
  ASSERT_NE(d.waitFor("Running DPC", 15000), std::string::npos) << d.text();
  ASSERT_NE(d.waitFor("handshake: MSG_UI_CFG_COMPLETE", 15000), std::string::npos) << d.text();
  tap(90, 182);   // READY: blending on
  tap(395, 182);  // LIGHT LEAK
  const uint64_t until = dashcam::mono_ms() + 15000;
  while (readHostFile(b.at("/sys/devices/platform/vonk-gpio/mode")) != "4\n" && dashcam::mono_ms() < until)
    usleep(20 * 1000);
  EXPECT_EQ(readHostFile(b.at("/sys/devices/platform/vonk-gpio/mode")), "4\n") << "LED mode 4 for the light leak";
  // The strongest planted defects: a hot pixel at (450, 44), a dead one at
  // (460, 24), each standing out of the sky beside it.
  const std::string png = b.at("/board/fcam.png");
  bool seen = false;
  std::vector<int> hot, dead;
  while (!seen && dashcam::mono_ms() < until) {
    ASSERT_EQ(boardsim({"screenshot", b.root(), png}), 0);
    hot = screenshotRow(png, 447, 44, 7);
    dead = screenshotRow(png, 457, 24, 7);
    seen = hot.size() == 7 && dead.size() == 7 && hot[3] > hot[0] + 20 && hot[3] > hot[6] + 20 &&
           dead[3] + 20 < dead[0] && dead[3] + 20 < dead[6] && hot[0] > 20;
    if (!seen) usleep(200 * 1000);
  }
  if (const char* dir = std::getenv("COCKPIT_SCREENSHOTS")) fs::copy_file(png, std::string(dir) + "/factory_fcam_light_leak.png", fs::copy_options::overwrite_existing);
  EXPECT_TRUE(seen) << "hot row " << ::testing::PrintToString(hot) << " dead row " << ::testing::PrintToString(dead);
  tap(240, 136);  // a release closes the video, the LED goes out
  // Back, DPC, back, DPC: still the one recorder.
  tap(425, 242);
  tap(120, 224);
  tap(425, 242);
  tap(120, 224);
  size_t at = d.waitFor("a recorder runs already", 15000);
  ASSERT_NE(at, std::string::npos) << d.text();
  ASSERT_NE(d.waitFor("a recorder runs already", 15000, at + 1), std::string::npos) << d.text();
  EXPECT_EQ(readHostFile(b.at("/sys/devices/platform/vonk-gpio/mode")), "0\n");
  tap(425, 242);  // the defect-pixel screen's back
  tap(425, 242);  // the front-camera screen's back: the recorder stops
  ASSERT_NE(d.waitFor("Post System Shutdown", 15000), std::string::npos) << d.text();
  bool zombie = true;
  const uint64_t closeBy = dashcam::mono_ms() + 8000;
  while ((fenwixCount(b, &zombie) != 0) && dashcam::mono_ms() < closeBy) usleep(50 * 1000);
  EXPECT_EQ(fenwixCount(b, &zombie), 0) << "fenwix closed and collected";
  EXPECT_FALSE(zombie);
  sampling = false;
  sampler.join();
  EXPECT_EQ(most.load(), 1) << "never two recorders";
  std::vector<std::string> recorded;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(b.at("/mnt/SD0"), ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string ext = it->path().extension().string();
    if (ext == ".avi" || ext == ".AVI" || ext == ".mp4") recorded.push_back(it->path().string());
  }
  EXPECT_EQ(recorded, std::vector<std::string>{}) << "the factory flag records nothing";
  d.interrupt();
  usleep(200 * 1000);
  d.interrupt();
  EXPECT_EQ(d.wait(15000), 0) << d.text();
}


// The card split chosen on the memory screen by touches: stored, sent to
// fenwix's disk manager, and still chosen after the next power-on (the
// screen shows it and fenwix is configured with it); the driving impact
// chosen on the system page reaches fenwix too.
TEST(CockpitDevice, CardSplitChosenByTouchReachesFenwixAndSurvivesThePowerCycle) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // Where the split bar (x 244..460, y 166..206) is blue under preset 2
  // (80 % continuous) and red under preset 3 (50 % event).
  constexpr int kBarX = 400, kBarY = 186;
  const std::string kBlue = "77,171,247", kRed = "255,107,107";
  // The menu (its card tile's blue icon at 420,60), then the memory tile;
  // the screen opens once fenwix has stopped recording. The live view may
  // take touches a little after the first drive report: its menu button is
  // tapped until the menu shows.
  const std::string kMenuBlue = "28,126,214", kPageKey = "248,249,250";
  auto on = [&](int x, int y, const std::string& rgb) { return [&b, x, y, rgb] { return panelPixel(b, x, y) == rgb; }; };
  auto after = [](Device& d, const std::string& what) {
    const size_t from = d.text().size();
    return [&d, what, from] { return d.text().find(what, from) != std::string::npos; };
  };
  auto openMemoryScreen = [&](Device& d) {
    bool menu = false;
    for (int i = 0; i < 5 && !menu; ++i) {
      touch(48, 229);
      menu = waitForPixel(b, 420, 60, kMenuBlue, 3000);
    }
    ASSERT_TRUE(menu) << "the menu shown";
    ASSERT_TRUE(tapUntil(420, 74, after(d, "stopRecording"), on(420, 60, kMenuBlue))) << "the memory tile taken";
  };
  {
    Device d(b);
    d.settings([](SysInfo&) {});
    d.start();
    const size_t drive = d.waitFor("Driving : MSG_UI_SWITCH_NOR_CFM", 20000);
    ASSERT_NE(drive, std::string::npos) << d.text();
    openMemoryScreen(d);
    ASSERT_TRUE(waitForPixel(b, kBarX, kBarY, kBlue, 15000)) << "preset 2 shown\n" << panelPixel(b, kBarX, kBarY);
    // The split: 2 -> 3.
    ASSERT_TRUE(tapUntil(352, 186, on(kBarX, kBarY, kRed), on(kBarX, kBarY, kBlue))) << "preset 3 shown";
    // Back; the disk manager's own line (its line number is no part of it).
    ASSERT_TRUE(tapUntil(448, 28, after(d, " >> MSG_UI_SET_MEMORYRATIO"), on(kBarX, kBarY, kRed), 10000)) << d.text();
    SysInfo stored{};
    const std::string bytes = readHostFile(b.at("/mnt/SD0/Configs/sysenv.cfg"));
    ASSERT_GE(bytes.size(), 4 + sizeof stored);
    std::memcpy(&stored, bytes.data() + 4, sizeof stored);
    EXPECT_EQ(stored.memDiskRatio, 3);
    // Back on the menu: system page 1, the driving impact 3 -> 4, back;
    // fenwix takes the new sensitivity.
    ASSERT_TRUE(waitForPixel(b, 420, 60, kMenuBlue, 10000)) << "the menu again";
    // The system tile; its page once fenwix stopped (the page's home key).
    ASSERT_TRUE(tapUntil(60, 202, after(d, "stopRecording"), on(420, 60, kMenuBlue))) << "the system tile taken";
    ASSERT_TRUE(waitForPixel(b, 30, 30, kPageKey, 15000)) << "a settings page (its home key)";
    // "driving_impact" (its click taken), then back.
    ASSERT_TRUE(tapUntil(352, 92, after(d, "waterdrop.pcm"), on(30, 30, kPageKey))) << d.text();
    EXPECT_TRUE(tapUntil(448, 28, after(d, "MSG_UI_GSENSOR_SENSORTIVITY changed : 4"), on(30, 30, kPageKey), 10000))
        << d.text();
    d.interrupt();
    EXPECT_EQ(d.wait(40000), 0) << d.text();
  }
  {
    Device d(b);
    d.start();
    const size_t drive = d.waitFor("Driving : MSG_UI_SWITCH_NOR_CFM", 20000);
    ASSERT_NE(drive, std::string::npos) << d.text();
    EXPECT_NE(d.text().find("handshake: MSG_UI_SET_MEMORYRATIO"), std::string::npos) << d.text();
    openMemoryScreen(d);
    EXPECT_TRUE(waitForPixel(b, kBarX, kBarY, kRed, 15000)) << "preset 3 after the power cycle";
    d.interrupt();
    EXPECT_EQ(d.wait(40000), 0) << d.text();
  }
}

}  // namespace
