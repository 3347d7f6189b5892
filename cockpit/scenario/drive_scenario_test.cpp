// The whole device through one drive on one fresh board, as `boardsim run`
// brings it up, driven only from the outside as a driver and the car would:
// the microcontroller (ACC, keys, supply voltage), the G-sensor, the GPS
// receiver on the board's shipped drive, the lane drift, touches on the
// screen, the card's power. Every recording on the card is then judged by
// ffprobe, ffmpeg's decode (the frame counters the board's cameras draw) and
// the project's aviinfo.
//
// One front camera (etc/DEV_FRONT720.cfg): the picture matters to the live
// view's screenshot and the frame counters, not its size.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/clock.h"
#include "board/journal.h"
#include "SettingsRecords.h"
#include "board/testing.h"
#include "common/tick.h"
#include "devices/gps_receiver.h"
#include "devices/video_board.h"
#include "testing/device.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using cockpit::testing::DeviceRun;
using cockpit::testing::readHostFile;
using cockpit::testing::runHostTool;
using cockpit::testing::writeHostFile;

// fenwix prints the live view's echo of each mode report.
constexpr const char* kDriving = "Driving : MSG_UI_SWITCH_NOR_CFM";
constexpr const char* kParking = "Parking : MSG_UI_SWITCH_PARK_CFM";
constexpr const char* kRecordingFolders[] = {"Driving", "Event", "Parking", "Keeping"};
constexpr int kPreEventS = 5, kPostEventS = 30;
// The GPS receiver's drive begins at this second of its route (`boardsim
// run --gps-from`), so that its main road (90 km/h from second 105) comes
// while the second event records, not a minute later.
constexpr long kGpsFrom = 45;

std::string bin(const char* name) { return board::testing::bin_dir() + "/" + name; }

size_t count(const std::string& text, const std::string& what, size_t from = 0) {
  size_t n = 0;
  for (size_t p = text.find(what, from); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// What aviinfo and ffprobe say of one recording.
struct Frame {
  int ch;
  int64_t ms;
  bool key;
  uint32_t gps_time;
  double speed, lat, lon;
};
struct Recording {
  std::string folder, name, host;
  int boot = 0;
  std::string info;           // aviinfo's summary
  std::vector<Frame> frames;  // its frame headers
  std::vector<int> counters;  // the front picture's frame counters, decoded
  std::string probe;          // ffprobe's streams
  double probe_duration = 0;  // of the video stream
  std::string probe_errors;  // "" when the whole file decodes cleanly
};

// The frame counters of the front stream, read from the picture's top-left
// corner as ffmpeg decodes it (every frame once), in the same pass as a
// decode of the sound; the pass stops at the first error of either.
std::vector<int> decodedCounters(const std::string& host, int width, std::string* err) {
  const int b = devices::frame_counter_block(width);
  const int cw = 17 * b, ch = 2 * b;
  std::string out;
  const std::string crop = "crop=" + std::to_string(cw) + ":" + std::to_string(ch) + ":0:0,format=gray";
  if (runHostTool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", host, "-map", "0:v:0", "-vf", crop,
                   "-fps_mode", "passthrough", "-f", "rawvideo", "-", "-map", "0:a:0", "-f", "null", "/dev/null"},
                  &out) != 0)
    *err += "ffmpeg's decode failed; ";
  std::vector<int> v;
  const size_t frame = static_cast<size_t>(cw) * ch;
  for (size_t off = 0; off + frame <= out.size(); off += frame)
    v.push_back(devices::read_frame_counter(reinterpret_cast<const uint8_t*>(out.data() + off), width, ch, cw));
  if (v.empty()) *err += "ffmpeg decoded nothing";
  return v;
}

Recording inspect(const std::string& root, const std::string& folder, const std::string& name, int boot) {
  Recording r;
  r.folder = folder;
  r.name = name;
  r.boot = boot;
  r.host = root + "/mnt/SD0/" + folder + "/" + name;
  std::string out;
  runHostTool({bin("aviinfo"), "--frames", r.host}, &out);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("fsh ", 0) != 0) {
      r.info += line + "\n";
      continue;
    }
    Frame f{};
    char k = 0;
    std::istringstream l(line.substr(4));
    l >> f.ch >> f.ms >> k >> f.gps_time >> f.speed >> f.lat >> f.lon;
    f.key = k == 'K';
    r.frames.push_back(f);
  }
  runHostTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
               "stream=codec_type,codec_name,width,height,sample_rate,channels:stream=duration", "-of",
               "compact=p=0:nk=1", r.host},
              &r.probe);
  std::istringstream p(r.probe);
  for (std::string line; std::getline(p, line);)
    if (line.find("|video|") != std::string::npos && r.probe_duration == 0)
      r.probe_duration = std::atof(line.substr(line.rfind('|') + 1).c_str());
  r.counters = decodedCounters(r.host, 1280, &r.probe_errors);
  return r;
}

std::vector<Frame> front(const Recording& r) {
  std::vector<Frame> f;
  for (const Frame& x : r.frames)
    if (x.ch == 0) f.push_back(x);
  return f;
}

// The scenario's board and its steps; every step asserts what a driver
// would see or hear, the recordings are judged at the end.
class DriveScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b_.ok()) << b_.error();
    ASSERT_TRUE(writeHostFile(b_.at("/app/etc/DEV_KRX4410_FH1HD1.cfg"),
                              readHostFile(std::string(DASHCAM_SOURCE_DIR) + "/etc/DEV_FRONT720.cfg")));
    ASSERT_TRUE(writeHostFile(b_.at("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check"), "0\n"));
    const char* keep = std::getenv("SCREENSHOT_DIR");
    shots_ = keep ? keep : b_.at("/board");
  }

  // One power-on: `boardsim run` with the board's GPS receiver on its drive.
  void powerOn() {
    ++boot_;
    run_ = std::make_unique<DeviceRun>(b_, "/board/boot" + std::to_string(boot_) + ".txt");
    journalFrom_ = board::read_journal().size();
    hostStart_ = std::time(nullptr);
    hostStarts_[boot_] = hostStart_;
    run_->start({"--gps-from", std::to_string(kGpsFrom)}, true);
  }
  // Where the scenario is, with its time since the start (its figures).
  void step(const char* what) {
    std::printf("step %s at %.0f s\n", what, (dashcam::mono_ms() - scenarioStart_) / 1000.0);
    std::fflush(stdout);
  }
  std::string text() const { return run_->text(); }
  std::string context() const {
    const std::string t = text();
    return "boot " + std::to_string(boot_) + ":\n" + (t.size() > 6000 ? t.substr(t.size() - 6000) : t);
  }
  int boardsim(std::vector<std::string> args) {
    args.insert(args.begin() + 1, b_.root());
    args.insert(args.begin(), bin("boardsim"));
    return runHostTool(args);
  }
  int ctlq(const std::vector<std::string>& args) {
    std::vector<std::string> a = {bin("ctlq")};
    a.insert(a.end(), args.begin(), args.end());
    return runHostTool(a);
  }
  // A popup's button: given again (a touch just after the popup came up
  // may find no reader) while neither its answer line `taken` nor the line
  // of the screen it opens, `opened`, has come.
  void tapPopup(int x, int y, const std::string& taken, const std::string& opened, size_t from) {
    for (int i = 0; i < 4; ++i) {
      if (text().find(taken, from) != std::string::npos || text().find(opened, from) != std::string::npos) return;
      ASSERT_EQ(boardsim({"touch", std::to_string(x), std::to_string(y), "tap"}), 0);
      run_->waitFor(taken, 4000, from);
    }
    ASSERT_NE(text().find(taken, from), std::string::npos) << "tap at " << x << "," << y << " not taken\n" << context();
  }
  // Waits for a line after the output's current end.
  size_t mark() const { return text().size(); }
  void expectLine(const std::string& what, unsigned ms, size_t from) {
    ASSERT_NE(run_->waitFor(what, ms, from), std::string::npos) << "no \"" << what << "\"\n" << context();
  }
  std::string shot(const std::string& name) {
    const std::string png = shots_ + "/scenario-" + name + ".png";
    EXPECT_EQ(boardsim({"screenshot", png}), 0);
    return png;
  }
  // The menu's memory-card tile, tapped again while the menu still shows
  // (a touch just after the menu came up may find no reader), until the
  // memory screen shows its split bar in `colour` (it opens once fenwix
  // has stopped recording).
  bool openMemoryScreen(const char* colour) {
    return tapUntil(420, 74, [&] { return menuShown(); }, [&] { return splitShows(colour); });
  }
  // A tap given again only while the screen it is for still shows (`here`),
  // until `done`: a tap just after a screen came up may find no touch
  // reader, and a tap given blindly lands on the next screen.
  bool tapUntil(int x, int y, const std::function<bool()>& here, const std::function<bool()>& done) {
    for (int i = 0; i < 5; ++i) {
      if (done()) return true;
      if (here()) boardsim({"touch", std::to_string(x), std::to_string(y), "tap"});
      const uint64_t end = dashcam::mono_ms() + 6000;
      while (dashcam::mono_ms() < end) {
        if (done()) return true;
        usleep(100 * 1000);
      }
    }
    return done();
  }
  bool menuShown() const { return cockpit::testing::panelPixel(b_, 420, 60) == kMenuBlue; }
  bool splitShows(const char* colour) const { return cockpit::testing::panelPixel(b_, kSplitX, kSplitY) == colour; }
  // From the menu home (its key under the "saved" popup until that hides):
  // the live view, recording again.
  void menuToLiveView(const char* when) {
    const size_t from = mark();
    ASSERT_TRUE(tapUntil(32, 28, [&] { return menuShown(); },
                         [&] { return text().find(kDriving, from) != std::string::npos; }))
        << when << ": home from the menu " << shot(std::string(when) + "-no-live-view") << "\n" << context();
  }
  // Mean and spread of the grey levels (0..1) in a part of a screenshot.
  std::pair<double, double> grey(const std::string& png, const std::string& geometry) {
    std::string out;
    runHostTool({"/usr/bin/convert", png, "-crop", geometry, "+repage", "-colorspace", "Gray", "-format",
                 "%[fx:mean] %[fx:standard_deviation]", "info:"},
                &out);
    double m = -1, s = -1;
    std::istringstream(out) >> m >> s;
    return {m, s};
  }
  // A recording that appears in a folder and, once closed, carries `tag`.
  std::string waitRecording(const char* folder, const std::string& tag, const std::set<std::string>& before,
                            unsigned ms) {
    const uint64_t end = dashcam::mono_ms() + ms;
    while (dashcam::mono_ms() < end) {
      for (const std::string& f : run_->files(folder))
        if (!before.count(f) && f.find(tag) != std::string::npos) return f;
      usleep(100 * 1000);
    }
    return "";
  }
  std::set<std::string> listing(const char* folder) const {
    const auto v = run_->files(folder);
    return {v.begin(), v.end()};
  }
  int64_t boardMs() const {
    const timespec t = board::wall_now();
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }
  // The second of the GPS receiver's route (it starts with the run).
  long driveSecond() const { return static_cast<long>(std::time(nullptr) - hostStart_) + kGpsFrom; }
  // The files of a folder made during this boot.
  void noteBoot() {
    for (const char* folder : kRecordingFolders)
      for (const std::string& f : run_->files(folder))
        if (!bootOf_.count(std::string(folder) + "/" + f)) bootOf_[std::string(folder) + "/" + f] = boot_;
  }

  // CPU of a process over a span, apart from its threads named hw_* (the
  // board's stand-in cameras, codec and display), and its resident memory.
  struct Cpu {
    double own_ticks = 0, hw_ticks = 0;
  };
  static Cpu threads(pid_t pid) {
    Cpu c;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::string name = readHostFile(e.path().string() + "/comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      // The thread's own utime and stime (fields 14 and 15).
      const std::string st = readHostFile(e.path().string() + "/stat");
      const size_t p = st.rfind(')');
      if (p == std::string::npos) continue;
      std::istringstream in(st.substr(p + 2));
      std::string f[13];
      for (auto& x : f) in >> x;
      const double ticks = std::atof(f[11].c_str()) + std::atof(f[12].c_str());
      (name.rfind("hw_", 0) == 0 ? c.hw_ticks : c.own_ticks) += ticks;
    }
    return c;
  }
  static long rssKiB(pid_t pid) {
    const std::string s = readHostFile("/proc/" + std::to_string(pid) + "/status");
    const size_t p = s.find("VmRSS:");
    return p == std::string::npos ? -1 : std::atol(s.c_str() + p + 6);
  }
  void measureDriving(unsigned seconds) {
    const pid_t f = cockpit::testing::deviceProcess(b_, "fenwix"), c = cockpit::testing::deviceProcess(b_, "cockpit");
    ASSERT_GT(f, 0);
    ASSERT_GT(c, 0);
    const Cpu f0 = threads(f), c0 = threads(c);
    const uint64_t t0 = dashcam::mono_ms();
    sleep(seconds);
    const Cpu f1 = threads(f), c1 = threads(c);
    const double span = (dashcam::mono_ms() - t0) / 1000.0, hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("figure: while driving (%.1f s): fenwix %.1f %% CPU of a core apart from the stand-ins (stand-ins "
                "%.1f %%), RSS %ld KiB; cockpit %.1f %% CPU, RSS %ld KiB\n",
                span, 100 * (f1.own_ticks - f0.own_ticks) / hz / span, 100 * (f1.hw_ticks - f0.hw_ticks) / hz / span,
                rssKiB(f), 100 * ((c1.own_ticks + c1.hw_ticks) - (c0.own_ticks + c0.hw_ticks)) / hz / span, rssKiB(c));
  }
  // The shutdown order in the journal since this boot began: sync,
  // unmount, hardware clock, the power-off command, and no reboot.
  void expectShutdownOrder() {
    const std::vector<std::string> j = board::read_journal();
    auto find = [&](const std::string& l, size_t from) {
      for (size_t i = from; i < j.size(); ++i)
        if (j[i] == l) return i;
      return j.size();
    };
    size_t sync = j.size();
    // The last sync before the unmount is the shutdown's.
    const size_t umount = find("/bin/umount /mnt/SD0", journalFrom_);
    for (size_t i = journalFrom_; i < umount; ++i)
      if (j[i] == "/bin/sync") sync = i;
    ASSERT_LT(sync, j.size()) << testing::PrintToString(j);
    const size_t clock = find("/sbin/hwclock -wu", umount);
    const size_t off = find("micom power-off", clock);
    ASSERT_LT(off, j.size()) << testing::PrintToString(std::vector<std::string>(j.begin() + journalFrom_, j.end()));
    for (size_t i = journalFrom_; i < j.size(); ++i) EXPECT_EQ(j[i].find("reboot"), std::string::npos) << j[i];
  }
  void expectAllClosed(const std::string& when) {
    for (const char* folder : {"Driving", "Event", "Parking"})
      for (const auto& f : run_->files(folder))
        EXPECT_TRUE(f.find("_NNN_") == std::string::npos && f.find("_EEE_") == std::string::npos &&
                    f.find("_MMM_") == std::string::npos)
            << when << ": " << folder << "/" << f << " left open";
  }

  board::testing::TempBoard b_;
  std::unique_ptr<DeviceRun> run_;
  int boot_ = 0;
  size_t journalFrom_ = 0;
  time_t hostStart_ = 0;
  std::string shots_;
  std::map<std::string, int> bootOf_;  // "Folder/name" -> the boot that made it
  std::map<int, time_t> hostStarts_;  // each boot's GPS receiver start
  const uint64_t scenarioStart_ = dashcam::mono_ms();
  // Board times (ms) of the triggers, by the event file they gave.
  std::map<std::string, int64_t> triggers_;
  std::vector<std::string> firstDrive_;  // Driving files of the first drive, before ACC off
  std::vector<std::string> cutDrive_;    // Driving files of the second power-on, from the live view to the cut
  std::string cutEvent_;                 // the event file the power cut left open
  // Where the memory screen's split bar is blue under preset 2 and red under 3.
  static constexpr int kSplitX = 400, kSplitY = 186;
  static constexpr const char* kSplitBlue = "77,171,247";
  static constexpr const char* kSplitRed = "255,107,107";
  // The menu's card tile icon.
  static constexpr const char* kMenuBlue = "28,126,214";
};

TEST_F(DriveScenario, ADriverLivesOneDriveStartToEnd) {
  // 1. Power-on with a usable card: the language question (a fresh card),
  //    the live view, recording, the GPS fix and the clock from it.
  step("1");
  powerOn();
  uint64_t firstFrameMs = 0;
  expectLine("showLangOptionWindow", 20000, 0);
  usleep(500 * 1000);
  for (int i = 0; i < 3 && text().find("Hide popupWindow->getName() = popup_language_window") == std::string::npos; ++i) {
    boardsim({"touch", "335", "108", "tap"});  // English
    run_->waitFor("Hide popupWindow->getName() = popup_language_window", 2000);
  }
  expectLine("Hide popupWindow->getName() = popup_language_window", 1000, 0);
  {
    // The first frame on the card: a Driving file grown past its header block.
    const uint64_t end = dashcam::mono_ms() + 20000;
    bool written = false;
    while (!written && dashcam::mono_ms() < end) {
      for (const std::string& f : run_->files("Driving")) {
        std::error_code ec;
        written = written || fs::file_size(b_.at("/mnt/SD0/Driving/" + f), ec) > 2048 + 8;
      }
      if (!written) usleep(10 * 1000);
    }
    ASSERT_TRUE(written) << context();
    firstFrameMs = dashcam::mono_ms();
    std::printf("figure: first power-on (language answered) to the first frame on the card: %llu ms\n",
                static_cast<unsigned long long>(run_->sinceStartMs()));
  }
  expectLine(kDriving, 30000, 0);
  expectLine("GPS : FIXED", 30000, 0);
  {
    const uint64_t end = dashcam::mono_ms() + 5000;
    std::string offset;
    while ((offset = readHostFile(b_.at("/board/clock_offset"))).empty() || std::atol(offset.c_str()) == 0) {
      ASSERT_LT(dashcam::mono_ms(), end) << "the board clock was not set from the fix\n" << context();
      usleep(50 * 1000);
    }
    // The fix's UTC plus the unit's zone: whole quarter hours off the host's UTC.
    EXPECT_EQ(std::atol(offset.c_str()) % 900, 0) << offset;
    // fenwix writes the RTC from the new clock (just after setting it).
    std::vector<std::string> j;
    for (;;) {
      j = board::read_journal();
      if (std::find(j.begin() + journalFrom_, j.end(), "hwclock -wu") != j.end()) break;
      ASSERT_LT(dashcam::mono_ms(), end) << testing::PrintToString(j);
      usleep(50 * 1000);
    }
  }
  usleep(1500 * 1000);
  {
    const std::string png = shot("live-view");
    // The body shows the camera's road (sky, asphalt, markings), not a flat colour.
    const auto [mean, spread] = grey(png, "480x150+0+45");
    EXPECT_GT(mean, 0.1) << png;
    EXPECT_LT(mean, 0.9) << png;
    EXPECT_GT(spread, 0.05) << png;
  }
  // The lane settings a calibration gives on this board's road, and the
  // warning on (the lane screens are another branch's: by the control queue).
  for (const auto& [code, value] : std::vector<std::pair<const char*, const char*>>{
           {"MSG_LDWS_SET_TOP_LINE", "105"}, {"MSG_LDWS_SET_BOTTOM_LINE", "230"}, {"MSG_LDWS_SET_APPLY", "0"},
           {"MSG_LDWS_SET_ENABLE", "1"}})
    ASSERT_EQ(ctlq({"send", "MBOX_SYSTEM", code, "--value", value}), 0) << code;
  ASSERT_EQ(boardsim({"lane", "centre"}), 0);

  // 2. An impact gives an event file; the event key another. The impact
  //    comes once the unit has recorded for longer than the pre-event
  //    seconds (an event reaches back no further than the power-on).
  while (dashcam::mono_ms() < firstFrameMs + (kPreEventS + 3) * 1000) usleep(100 * 1000);
  step("2");
  std::string keyEvent;
  for (const char* how : {"impact", "key"}) {
    const auto before = listing("Event");
    int64_t at = boardMs();
    if (std::string(how) == "impact") {
      ASSERT_EQ(boardsim({"gsensor", "impact", "2"}), 0);
    } else {
      // The key reaches the unit with cockpit's next poll of the
      // microcontroller (once a second): the event's time is fenwix's.
      const size_t from = mark();
      run_->micom("key", "event");
      expectLine(">>Event Key(Manual record )", 5000, from);
      at = boardMs();
    }
    keyEvent = waitRecording("Event", "_EEE_D", before, 10000);
    ASSERT_FALSE(keyEvent.empty()) << how << ": no event file\n" << context();
    triggers_[keyEvent] = at;
    if (std::string(how) == "key") break;  // closed after step 3
    const std::string closed = waitRecording("Event", "_EVT_D", before, (kPostEventS + 20) * 1000);
    ASSERT_FALSE(closed.empty()) << how << ": the event file was not closed\n" << context();
    triggers_[closed] = at;
  }

  // 3. While the key's event records, the drive reaches its main road
  //    (90 km/h from its 105th second): a drift out of the lane above the
  //    warning's speed sounds one warning.
  while (driveSecond() < 104) usleep(200 * 1000);
  step("3");
  ASSERT_LT(driveSecond(), 125) << "the main road's 90 km/h is behind";
  {
    const size_t from = mark();
    ASSERT_EQ(boardsim({"lane", "drift", "left"}), 0);
    // cockpit's router logs fenwix's warning report (side 1: left).
    expectLine("status: ldwarning, value: 1", 10000, from);
    sleep(4);
    EXPECT_EQ(count(text(), "status: ldwarning", from), 1u) << text().substr(from);
    ASSERT_EQ(boardsim({"lane", "centre"}), 0);
  }
  ASSERT_NO_FATAL_FAILURE(measureDriving(10));
  {
    const std::string closed = waitRecording("Event", keyEvent.substr(0, keyEvent.find("_EEE_")) + "_EVT_", {},
                                             (kPostEventS + 20) * 1000);
    ASSERT_FALSE(closed.empty()) << "the key's event file was not closed\n" << context();
    triggers_[closed] = triggers_[keyEvent];
  }

  // 4. ACC off: parking. Motion, then an impact while parked: their P files.
  step("4");
  firstDrive_ = run_->files("Driving");
  {
    const size_t from = mark();
    run_->micom("acc", "off");
    expectLine(kParking, 20000, from);
    sleep(8);  // the pre-event seconds reach back no further than the switch
    auto before = listing("Parking");
    ASSERT_EQ(boardsim({"report", "fcam-motion"}), 0);
    const int64_t motionAt = boardMs();
    const std::string mot = waitRecording("Parking", "_MOT_P", before, (kPostEventS + 20) * 1000);
    ASSERT_FALSE(mot.empty()) << "no closed motion file\n" << context();
    triggers_[mot] = motionAt;
    before = listing("Event");
    const int64_t at = boardMs();
    ASSERT_EQ(boardsim({"gsensor", "impact", "2"}), 0);
    const std::string evt = waitRecording("Event", "_EVT_P", before, (kPostEventS + 20) * 1000);
    ASSERT_FALSE(evt.empty()) << "no closed parking event file\n" << context();
    triggers_[evt] = at;
  }

  // 5. ACC on: driving, the parking event offered; "yes" opens the browser on it.
  step("5");
  {
    const size_t from = mark();
    run_->micom("acc", "on");
    expectLine("EVT FILES = 1", 20000, from);
    expectLine("sound/013.pcm", 10000, from);
    usleep(800 * 1000);
    ASSERT_NO_FATAL_FAILURE(tapPopup(155, 206, "release yes:1", "TopDir = /mnt/SD0/Event", from));  // yes
    expectLine("TopDir = /mnt/SD0/Event", 20000, from);
    std::string parked;
    for (const auto& [f, at] : triggers_)
      if (f.find("_EVT_P") != std::string::npos) parked = f;
    EXPECT_NE(text().find("EVT FILE " + parked, from), std::string::npos) << "the browser's window holds " << parked;
    usleep(1000 * 1000);
    const std::string png = shot("browser-parking-events");
    // One entry (icon, date, time) in the list, the rest of it empty.
    EXPECT_GT(grey(png, "420x40+20+52").second, grey(png, "420x40+20+100").second + 0.02) << png;
    // Played: the list's one entry (again while the list is still read).
    const size_t listed = mark();
    size_t started = std::string::npos;
    for (int i = 0; i < 4 && started == std::string::npos; ++i) {
      ASSERT_EQ(boardsim({"touch", "240", "74", "tap"}), 0);
      started = run_->waitFor("MSG_UI_PLAYER_START", 5000, listed);
    }
    ASSERT_NE(started, std::string::npos) << context();
    EXPECT_NE(text().find(parked, started), std::string::npos) << "the parked event is the one played";
    expectLine(" fps: ", 10000, started);
    sleep(2);  // past the first seconds, in which the buttons do not act
    {
      // The picture shows through the body, not the colour key's magenta.
      const std::string playing = shot("player-parking-event");
      std::string mean;
      ASSERT_EQ(runHostTool({"/usr/bin/convert", playing, "-crop", "200x100+140+60", "-format",
                             "%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]", "info:"},
                            &mean),
                0);
      double r = 0, g = 0, bl = 0;
      std::sscanf(mean.c_str(), "%lf %lf %lf", &r, &g, &bl);
      EXPECT_FALSE(r > 0.9 && g < 0.1 && bl > 0.9) << "the colour key instead of the picture: " << mean;
      EXPECT_GT(grey(playing, "200x100+140+60").second, 0.03) << playing;
    }
    // A player button acts once the player takes it: given again until its line shows.
    auto press = [&](int x, int y, const char* taken) {
      const size_t at = mark();
      for (int i = 0; i < 5; ++i) {
        if (boardsim({"touch", std::to_string(x), std::to_string(y), "tap"}) != 0) continue;
        if (run_->waitFor(taken, 3000, at) != std::string::npos) return true;
      }
      return false;
    };
    // Pause: the button's pause bars become the play triangle, whose
    // middle is lit where the bars leave a gap (given again only while
    // the bars show).
    auto lit = [&](int x, int y) {
      int r = 0;
      return std::sscanf(cockpit::testing::panelPixel(b_, x, y).c_str(), "%d", &r) == 1 && r > 120;
    };
    ASSERT_TRUE(tapUntil(240, 243, [&] { return lit(234, 243) && !lit(240, 243); }, [&] { return lit(240, 243); }))
        << "paused: " << shot("step5-pause") << "\n" << context();
    shot("player-paused");
    ASSERT_TRUE(press(438, 243, "showloadingWindow")) << context();  // keep
    expectLine("Complete Keeping", 15000, started);
    // The one file a folder holds, and what ffprobe says of its streams.
    auto onlyFile = [&](const char* folder, const char* entries, std::string* probed) {
      const auto v = run_->files(folder);
      if (v.size() != 1) return std::string();
      runHostTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0",
                   b_.at(std::string("/mnt/SD0/") + folder + "/" + v[0])},
                  probed);
      return v[0];
    };
    std::string streams, size;
    const std::string kept = onlyFile("Keeping", "stream=codec_name", &streams);
    EXPECT_NE(kept.find("_KEP_"), std::string::npos) << "one kept copy: " << kept << "\n" << context();
    EXPECT_NE(streams.find("h264"), std::string::npos) << "the kept copy plays: " << streams;
    ASSERT_TRUE(press(446, 138, "btn-capture")) << context();  // the still
    expectLine("Capture ending", 15000, started);
    const std::string image = onlyFile("Images", "stream=width,height", &size);
    EXPECT_NE(image.find("_IMG_C1.jpg"), std::string::npos) << "one still: " << image << "\n" << context();
    EXPECT_EQ(size, "1920,1080\n") << image;
    sleep(1);
    // Back to the list (its home key white where the player's back key is),
    // then home: the menu. Each tap is given again only while the screen it
    // was for is still shown: a tap given blindly lands on the next screen
    // (the menu's system tile lies under the list's home key).
    using cockpit::testing::panelPixel;
    auto shownWithin = [&](unsigned ms, auto shown) {
      const uint64_t end = dashcam::mono_ms() + ms;
      while (!shown()) {
        if (dashcam::mono_ms() > end) return false;
        usleep(100 * 1000);
      }
      return true;
    };
    auto menuShown = [&] { return panelPixel(b_, 420, 60) == kMenuBlue; };
    auto listShown = [&] { return panelPixel(b_, 48, 244) == "248,249,250"; };
    for (int i = 0; i < 4 && !shownWithin(3000, [&] { return listShown() || menuShown(); }); ++i)
      ASSERT_EQ(boardsim({"touch", "42", "243", "tap"}), 0);
    for (int i = 0; i < 4 && !menuShown(); ++i) {
      if (listShown()) {
        ASSERT_EQ(boardsim({"touch", "48", "244", "tap"}), 0);
      }
      shownWithin(5000, menuShown);
    }
    ASSERT_TRUE(menuShown()) << shot("step5-no-menu") << "\n" << context();
    usleep(800 * 1000);
  }

  // 6. A setting changed on a settings screen reaches fenwix; it is still
  //    there after the next power-on (checked there).
  step("6");
  {
    // The memory tile: the card's split between continuous and event
    // recordings, preset 2 (80 % continuous, the split bar blue there) to
    // preset 3 (50 % event, red); back: the disk manager takes it.
    ASSERT_TRUE(cockpit::testing::waitForPixel(b_, 420, 60, kMenuBlue, 10000))
        << "the menu (its card tile's blue icon): " << shot("step6-no-menu") << "\n" << context();
    ASSERT_TRUE(openMemoryScreen(kSplitBlue))
        << "preset 2 shown: " << cockpit::testing::panelPixel(b_, kSplitX, kSplitY) << " " << shot("step6-memory")
        << "\n" << context();
    const size_t from = mark();
    // The split: the next preset (tapped again only while preset 2 shows).
    ASSERT_TRUE(tapUntil(352, 186, [&] { return splitShows(kSplitBlue); }, [&] { return splitShows(kSplitRed); }))
        << "preset 3 shown: " << shot("step6-split") << "\n" << context();
    shot("card-split-set");
    // Back: saved.
    ASSERT_TRUE(tapUntil(448, 28, [&] { return splitShows(kSplitRed); }, [&] { return menuShown(); }))
        << "the menu again: " << shot("step6-back") << "\n" << context();
    expectLine(" >> MSG_UI_SET_MEMORYRATIO", 10000, from);
    {
      SysInfo stored{};
      const std::string bytes = readHostFile(b_.at("/mnt/SD0/Configs/sysenv.cfg"));
      ASSERT_GE(bytes.size(), 4 + sizeof stored);
      std::memcpy(&stored, bytes.data() + 4, sizeof stored);
      EXPECT_EQ(stored.memDiskRatio, 3);
    }
    ASSERT_NO_FATAL_FAILURE(menuToLiveView("step6"));
  }

  // 7. Low voltage while parked: the orderly shutdown, every file closed.
  step("7");
  {
    sleep(3);
    size_t from = mark();
    run_->micom("acc", "off");
    expectLine(kParking, 20000, from);
    from = mark();
    run_->micom("volt", "11.0");
    // A minute of frames below the cut-off voltage.
    const size_t decided = run_->waitFor("requestShutDown", 90000, from);
    ASSERT_NE(decided, std::string::npos) << context();
    const uint64_t decisionMs = dashcam::mono_ms();
    EXPECT_EQ(run_->wait(60000), 0) << context();
    EXPECT_NE(text().find("boardsim run: power off"), std::string::npos) << context();
    EXPECT_NE(text().find("MSG_UI_CLOSED_FENWIX"), std::string::npos) << "fenwix closed its files";
    // The power-off command's moment in the microcontroller's log (monotonic ms).
    const std::string micom = readHostFile(b_.at("/board/micom.log"));
    const size_t p = micom.rfind(" power-off ");
    ASSERT_NE(p, std::string::npos) << micom;
    const size_t line = micom.rfind('\n', p);
    const uint64_t offMs = std::stoull(micom.substr(line == std::string::npos ? 0 : line + 1));
    std::printf("figure: low-voltage decision to the power-off command: %lld ms\n",
                static_cast<long long>(offMs) - static_cast<long long>(decisionMs));
    std::string log;
    for (const auto& e : fs::directory_iterator(b_.at("/mnt/SD0/log"))) log += readHostFile(e.path().string());
    EXPECT_NE(log.find("VOLT-OFF"), std::string::npos) << log;
    ASSERT_NO_FATAL_FAILURE(expectShutdownOrder());
    expectAllClosed("after the low-voltage shutdown");
    noteBoot();
    run_->micom("volt", "13.2");
    run_->micom("acc", "on");
  }

  // 8. The next power-on repairs nothing; the setting is still there. Then
  //    the power is cut in the middle of an event, and the power-on after
  //    that repairs it.
  step("8");
  {
    powerOn();
    size_t from = 0;
    const uint64_t end = dashcam::mono_ms() + 20000;
    const auto before = listing("Driving");
    bool written = false;
    while (!written && dashcam::mono_ms() < end) {
      for (const std::string& f : run_->files("Driving")) {
        std::error_code ec;
        written = written || (!before.count(f) && fs::file_size(b_.at("/mnt/SD0/Driving/" + f), ec) > 2048 + 8);
      }
      if (!written) usleep(10 * 1000);
    }
    ASSERT_TRUE(written) << context();
    std::printf("figure: power-on to the first frame on the card: %llu ms\n",
                static_cast<unsigned long long>(run_->sinceStartMs()));
    expectLine(kDriving, 30000, from);
    EXPECT_EQ(text().find("AVI RECOVERY INFO"), std::string::npos) << "nothing to repair\n" << context();
    EXPECT_EQ(text().find("[FILE  Removed]"), std::string::npos) << context();
    // fenwix is handed the card split chosen before, and the memory
    // screen shows it.
    EXPECT_NE(text().find("handshake: MSG_UI_SET_MEMORYRATIO"), std::string::npos) << context();
    from = mark();
    // The menu (the GPS popup of the fix may still cover the live view):
    // its key tapped again only while the menu is not shown (under it lies
    // the menu's system tile).
    bool menu = false;
    for (int i = 0; i < 5 && !menu; ++i) {
      ASSERT_EQ(boardsim({"touch", "48", "228", "tap"}), 0);
      menu = cockpit::testing::waitForPixel(b_, 420, 60, kMenuBlue, 4000);
    }
    ASSERT_TRUE(menu) << "the menu: " << shot("step8-no-menu") << "\n" << context();
    EXPECT_TRUE(openMemoryScreen(kSplitRed)) << "preset 3 after the power-off: " << shot("step8-memory");
    shot("card-split-after-boot");
    // Back: the menu; home: the live view, recording again.
    ASSERT_TRUE(tapUntil(448, 28, [&] { return splitShows(kSplitRed); }, [&] { return menuShown(); }))
        << "the menu again: " << shot("step8-back") << "\n" << context();
    const auto driving = listing("Driving");
    ASSERT_NO_FATAL_FAILURE(menuToLiveView("step8"));
    sleep(8);  // recording again for longer than the pre-event seconds
    const auto events = listing("Event");
    const int64_t at = boardMs();
    ASSERT_EQ(boardsim({"gsensor", "impact", "2"}), 0);
    cutEvent_ = waitRecording("Event", "_EEE_D", events, 10000);
    ASSERT_FALSE(cutEvent_.empty()) << context();
    triggers_[cutEvent_] = at;
    sleep(4);
    // The power cut: the key off, and at once the power gone.
    run_->interrupt();
    usleep(100 * 1000);
    run_->interrupt();
    EXPECT_EQ(run_->wait(20000), 0) << context();
    EXPECT_NE(text().find("boardsim run: power cut"), std::string::npos) << context();
    ASSERT_TRUE(fs::exists(b_.at("/mnt/SD0/Event/" + cutEvent_))) << "the cut left the open event file";
    for (const std::string& f : run_->files("Driving"))
      if (!driving.count(f)) cutDrive_.push_back(f);
    noteBoot();

    powerOn();
    expectLine(kDriving, 30000, 0);
    expectLine("AVI RECOVERY INFO : /mnt/SD0/Event/" + cutEvent_, 1000, 0);
    expectLine("Recovery OK : ", 1000, 0);
    sleep(3);
    run_->interrupt();  // the key off: the orderly power-off
    EXPECT_EQ(run_->wait(60000), 0) << context();
    EXPECT_NE(text().find("boardsim run: power off"), std::string::npos) << context();
    expectAllClosed("after the repair");
    noteBoot();
  }

  // Every recording on the card: ffprobe, the decode, aviinfo. Each one
  // seen at the end of its boot is still there (the cut event under its
  // repaired name).
  step("checks");
  const std::string repaired = cutEvent_.substr(0, cutEvent_.find("_EEE_")) + "_EVT_" +
                               cutEvent_.substr(cutEvent_.find("_EEE_") + 5);
  bootOf_.erase("Event/" + cutEvent_);
  bootOf_["Event/" + repaired] = 2;
  triggers_[repaired] = triggers_[cutEvent_];
  std::vector<Recording> all;
  for (const auto& [key, boot] : bootOf_) {
    const size_t slash = key.find('/');
    const std::string folder = key.substr(0, slash), name = key.substr(slash + 1);
    if (!fs::exists(b_.at("/mnt/SD0/" + key))) {
      ADD_FAILURE() << key << " (boot " << boot << ") is gone";
      continue;
    }
    all.push_back(inspect(b_.root(), folder, name, boot));
  }
  std::printf("%zu recordings on the card\n", all.size());

  std::map<std::string, const Recording*> byName;
  for (const Recording& r : all) {
    SCOPED_TRACE(r.folder + "/" + r.name + "\n" + r.info + r.probe);
    byName[r.name] = &r;
    const bool repairedFile = r.name == repaired;
    // Streams: H.264 1280x720 and 22050 Hz mono sound, read without errors.
    EXPECT_NE(r.probe.find("h264|video|"), std::string::npos);
    EXPECT_NE(r.probe.find("pcm_s16le|audio|22050|1"), std::string::npos);
    EXPECT_EQ(r.probe_errors, "");
    EXPECT_NE(r.info.find("index: yes"), std::string::npos);
    EXPECT_NE(r.info.find("tail: clean"), std::string::npos);
    const auto f = front(r);
    ASSERT_GE(f.size(), 2u);
    // The span of the frames on one clock: a step of the clock inside the
    // file (the first fix, reached by an event's pre-event seconds) counts
    // as one frame period.
    std::vector<int64_t> steps;
    for (size_t i = 1; i < f.size(); ++i) steps.push_back(f[i].ms - f[i - 1].ms);
    std::vector<int64_t> sorted = steps;
    std::sort(sorted.begin(), sorted.end());
    const int64_t period = sorted[sorted.size() / 2];
    int64_t spanMs = 0;
    for (int64_t d : steps) spanMs += (d < 0 || d > 2000) ? period : d;
    const double span = spanMs / 1000.0;
    const int64_t firstMs = f.back().ms - spanMs;  // the first frame on the last frame's clock
    // Durations: ffprobe's (frames times the measured period the header
    // declares) and the frame headers' span agree.
    EXPECT_NEAR(r.probe_duration, span + period / 1000.0, 0.25) << span;
    // Every frame decodes (a power cut may leave the last frame without its header).
    EXPECT_GE(r.counters.size(), f.size());
    EXPECT_LE(r.counters.size(), f.size() + (repairedFile ? 1 : 0));
    // Counters run on by one within the file: no frame lost or repeated.
    for (size_t i = 1; i < r.counters.size(); ++i)
      if (r.counters[i] != ((r.counters[i - 1] + 1) & 0xFFFF)) {
        ADD_FAILURE() << "frame counter " << r.counters[i - 1] << " then " << r.counters[i] << " at frame " << i;
        break;
      }
    // An event: its pre-event margin before the trigger and its post time after.
    if (triggers_.count(r.name)) {
      const int64_t at = triggers_.at(r.name);
      std::printf("event %s: from %lld ms before its trigger to %lld ms after\n", r.name.c_str(),
                  static_cast<long long>(at - firstMs), static_cast<long long>(f.back().ms - at));
      // Back to the key frame at least the pre-event seconds before (a
      // group of pictures is a second or two on a loaded machine).
      EXPECT_LE(firstMs, at - (kPreEventS - 1) * 1000) << "pre-event margin";
      EXPECT_GE(firstMs, at - (kPreEventS + 5) * 1000) << "pre-event margin";
      if (!repairedFile) {
        EXPECT_GE(f.back().ms, at + (kPostEventS - 1) * 1000) << "post-event time";
      }
    }
  }

  // A stretch of recording: its continuous files and its events (which
  // take the continuous recording's place while they last, their pre-event
  // seconds included) hold every frame the camera drew from the first kept
  // one to the last; no frame is in two continuous files, and a continuous
  // file and an event share at most the groups of pictures the continuous
  // file is cut back to.
  auto seamless = [&](const char* what, const std::vector<std::string>& names, int boot, const char* events) {
    std::vector<const Recording*> drive;
    for (std::string n : names) {
      const size_t open = n.find("_NNN_");  // open when listed, closed since
      if (open != std::string::npos) n.replace(open + 1, 3, "NOR");
      if (byName.count(n)) drive.push_back(byName[n]);
    }
    ASSERT_GE(drive.size(), 1u) << what;
    std::set<int> continuous, held;
    for (const Recording* r : drive) {
      std::printf("%s: %s, frames %d..%d\n", what, r->name.c_str(), r->counters.front(), r->counters.back());
      for (int c : r->counters)
        if (!continuous.insert(c).second) {
          ADD_FAILURE() << what << ": frame " << c << " twice, " << r->name;
          break;
        }
    }
    for (const Recording& r : all)
      if (r.boot == boot && r.folder == "Event" && r.name.find(events) != std::string::npos) {
        held.insert(r.counters.begin(), r.counters.end());
        // The continuous file ends at a group of pictures: it may hold up
        // to two groups (60 frames) of the event's first seconds.
        long both = 0;
        for (int c : r.counters) both += continuous.count(c);
        EXPECT_LE(both, 60) << what << ": " << r.name << ": frames also in a continuous file";
      }
    held.insert(continuous.begin(), continuous.end());
    ASSERT_FALSE(held.empty());
    const int first = *held.begin(), last = *held.rbegin();
    // The frame header's time of each frame held.
    std::map<int, int64_t> ms;
    for (const Recording& r : all)
      if (r.boot == boot) {
        const auto f = front(r);
        for (size_t i = 0; i < f.size() && i < r.counters.size(); ++i) ms[r.counters[i]] = f[i].ms;
      }
    long lost = 0;
    for (int c = first; c <= last; ++c) {
      if (held.count(c)) continue;
      int end = c;
      while (end < last && !held.count(end + 1)) ++end;
      const long n = end - c + 1;
      const int64_t step = ms.count(c - 1) && ms.count(end + 1) ? ms[end + 1] - ms[c - 1] : 0;
      // Known loss, kept as the writer's rule has it: at a clock step the
      // continuous file ends and the next begins with the next I-frame, so
      // the rest of that group of pictures is in no file (less than a
      // second, once a run, at the first fix).
      if (n < 30 && std::llabs(step) > 60000) {
        std::printf("%s: frames %d..%d lost at the clock step (%lld ms)\n", what, c, end, static_cast<long long>(step));
      } else {
        ADD_FAILURE() << what << ": frames " << c << ".." << end << " held by no file";
        lost += n;
      }
      c = end;
    }
    EXPECT_EQ(lost, 0) << what << ": frames " << first << ".." << last;
    std::printf("%s: frames %d..%d in %zu continuous files and the events\n", what, first, last, drive.size());
  };
  // The first drive, from the power-on to ACC off, across the one-minute
  // cut and the clock step of the first fix, with its two events.
  seamless("the first drive", firstDrive_, 1, "_D1");
  // The second power-on's drive from the live view on, to the power cut in
  // its event: nothing lost but what the cut took.
  seamless("the drive cut off", cutDrive_, 2, repaired.c_str());
  {
    // One picture of a recording as a player shows it (the stamp at its foot).
    std::string n = firstDrive_.back();
    if (n.find("_NNN_") != std::string::npos) n.replace(n.find("_NNN_") + 1, 3, "NOR");
    runHostTool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", b_.at("/mnt/SD0/Driving/" + n), "-map",
                 "0:v:0", "-frames:v", "1", shots_ + "/scenario-recording-frame.png"});
  }

  // Events of one boot share at most the later one's pre-event seconds
  // (an event begins before its trigger even where the one before ended).
  for (int boot = 1; boot <= boot_; ++boot)
    for (const Recording& a : all)
      for (const Recording& b : all) {
        if (&a >= &b || a.boot != boot || b.boot != boot || a.folder == "Keeping" || b.folder == "Keeping" ||
            a.folder == "Driving" || b.folder == "Driving")
          continue;
        const std::set<int> frames(a.counters.begin(), a.counters.end());
        long both = 0;
        for (int c : b.counters) both += frames.count(c);
        EXPECT_LE(both, (kPreEventS + 2) * 30) << a.name << " and " << b.name << " share " << both << " frames";
      }

  // The kept copy is the parked event played: the same frames with the
  // same headers.
  {
    const Recording *kept = nullptr, *played = nullptr;
    for (const Recording& r : all) {
      if (r.folder == "Keeping") kept = &r;
      if (r.folder == "Event" && r.name.find("_EVT_P") != std::string::npos) played = &r;
    }
    ASSERT_TRUE(kept && played);
    EXPECT_EQ(kept->counters, played->counters) << kept->name << " and " << played->name;
    ASSERT_EQ(kept->frames.size(), played->frames.size());
    for (size_t i = 0; i < kept->frames.size(); ++i)
      EXPECT_TRUE(kept->frames[i].ms == played->frames[i].ms && kept->frames[i].gps_time == played->frames[i].gps_time)
          << "frame header " << i;
  }

  // The GPS blocks of every boot are the drive its receiver played (second
  // n of the route at the fix's UTC), allowing a second of start-up either
  // side; the first drive holds half a minute and more of them.
  for (const auto& [boot, hostStart] : hostStarts_) {
    long best = -1, bestMatched = -1, fixed = 0;
    for (long start = hostStart - 2; start <= hostStart + 3; ++start) {
      long matched = 0, n = 0;
      for (const Recording& r : all)
        if (r.boot == boot && r.folder != "Keeping")
          for (const Frame& x : front(r)) {
            if (x.gps_time == 0) continue;
            ++n;
            const devices::gps::Fix want = devices::gps::drive_at(static_cast<long>(x.gps_time) - start + kGpsFrom);
            matched += want.valid && std::fabs(want.lat - x.lat) < 2e-5 && std::fabs(want.lon - x.lon) < 2e-5 &&
                       std::fabs(want.speed_kmh - x.speed) < 0.6;
          }
      if (matched > bestMatched) best = start, bestMatched = matched, fixed = n;
    }
    std::printf("boot %d: %ld frames with a GPS block\n", boot, fixed);
    EXPECT_GT(fixed, boot == 1 ? 30 * 30 : 0) << "boot " << boot << ": frames with a fix";
    EXPECT_EQ(bestMatched, fixed) << "boot " << boot << ": GPS blocks off the drive (receiver start " << best << ")";
  }
}

}  // namespace
