// The factory test mode: the clock arithmetic as a table, and the controller
// on a board driven by injected touches (menu, display, sound, clock and
// memory-card tests, the recorder's start and stop).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <thread>
#include <ctime>
#include <mutex>

#include "AppState.h"
#include "DeviceNodes.h"
#include "board/card.h"
#include "board/clock.h"
#include "board/journal.h"
#include "board/paths.h"
#include "board/node.h"
#include "common/tick.h"
#include "gui/testing.h"
#include "product/ProductCtrl.h"
#include "product/SerialCtrl.h"
#include "product/RtcFields.h"
#include "product/ThreadCtrl.h"
#include "testing/testing.h"

namespace {

using cockpit::testing::BoardTest;
using cockpit::testing::journalLines;
using cockpit::testing::readHostFile;
using cockpit::testing::tapWidget;
using namespace product;

using cockpit::testing::dateAt;

TEST(RtcFields, UpAndDownSteps) {
  struct Case {
    int field, v;
    bool up;
    int want;
  } cases[] = {
      {kYear, 2013, true, 2014}, {kYear, 0, false, 0},    {kMonth, 12, true, 0},  {kMonth, 1, false, 0},
      {kMonth, 0, false, 12},    {kDay, 30, true, 0},     {kDay, 31, true, 1},    {kDay, 0, false, 31},
      {kHour, 23, true, 0},      {kHour, 0, false, 24},   {kMinute, 59, true, 0}, {kMinute, 0, false, 60},
      {kSecond, 59, true, 0},    {kSecond, 0, false, 60}, {kSecond, 10, false, 9},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rtcFieldStep(c.field, c.v, c.up), c.want) << "field " << c.field << " v " << c.v << " up " << c.up;
}

// The values the labels ask for, normalised as the clock does.
TEST(RtcFields, FieldsNormaliseIntoTheNeighbouringUnits) {
  const struct tm now = dateAt(2013, 11, 5, 10, 20, 30);
  struct Case {
    int v[6];
    struct tm want;
  } cases[] = {
      {{2013, 11, 5, 24, 20, 30}, dateAt(2013, 11, 6, 0, 20, 30)},   // hour 24: next day
      {{2013, 11, 5, 10, 60, 30}, dateAt(2013, 11, 5, 11, 0, 30)},   // minute 60: next hour
      {{2013, 11, 5, 10, 20, 60}, dateAt(2013, 11, 5, 10, 21, 0)},   // second 60: next minute
      {{2013, 11, 0, 10, 20, 30}, dateAt(2013, 10, 31, 10, 20, 30)}, // day 0: last of the month before
      {{2013, 0, 5, 10, 20, 30}, dateAt(2013, 1, 5, 10, 20, 30)},    // month 0: January
  };
  for (const Case& c : cases) {
    struct tm w = c.want;
    EXPECT_EQ(clockFromRtcFields(now, c.v), timegm(&w)) << c.v[0] << "-" << c.v[1] << "-" << c.v[2];
  }
  const int year1900[6] = {1900, 1, 1, 0, 0, 0};
  EXPECT_EQ(clockFromRtcFields(now, year1900), -1) << "a year at or below 1900 leaves the clock";
}

TEST(RtcFields, StartUpResetKeepsOnlyLateClocks) {
  struct Case {
    struct tm t;
    bool keep;
  } cases[] = {
      {dateAt(2012, 6, 1, 0, 0, 0), false}, {dateAt(2016, 1, 1, 0, 0, 0), false}, {dateAt(2013, 10, 31, 23, 0, 0), false},
      {dateAt(2013, 11, 1, 0, 0, 0), true}, {dateAt(2013, 12, 15, 0, 0, 0), true}, {dateAt(2015, 7, 1, 0, 0, 0), true},
      {dateAt(2014, 1, 1, 0, 0, 0), true},  {dateAt(2026, 12, 26, 0, 0, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(keepClockAtStart(c.t), c.keep) << c.t.tm_year + 1900 << "/" << c.t.tm_mon + 1;
  struct tm want = dateAt(2013, 11, 1, 0, 0, 0);
  EXPECT_EQ(defaultClock(dateAt(2016, 3, 4, 5, 6, 7)), timegm(&want));
}

TEST(RtcFields, GpsFixTimeIsNineHoursLaterCarriedIntoTheNextDay) {
  struct Case {
    struct tm utc, want;
  } cases[] = {
      {dateAt(2013, 12, 31, 16, 30, 0), dateAt(2014, 1, 1, 1, 30, 0)},
      {dateAt(2013, 11, 1, 0, 0, 5), dateAt(2013, 11, 1, 9, 0, 5)},
      {dateAt(2016, 2, 28, 20, 0, 0), dateAt(2016, 2, 29, 5, 0, 0)},
  };
  for (Case& c : cases) EXPECT_EQ(gpsLocalClock(c.utc), timegm(&c.want)) << c.utc.tm_mday << " " << c.utc.tm_hour;
}

// Waits until pred holds (at most ms); its last value.
template <class F>
bool waitUntil(F pred, unsigned ms = 3000) {
  const uint64_t until = dashcam::mono_ms() + ms;
  while (!pred()) {
    if (dashcam::mono_ms() > until) return false;
    usleep(5000);
  }
  return true;
}

class ProductTest : public BoardTest {
 protected:
  static void tapAt(int x, int y) {
    gui::testing::tap(x, y);
    ASSERT_TRUE(gui::testing::wait_idle(8000));
  }
  std::string backlight() { return readHostFile(at(nodes::kBacklight)); }
};

// One controller per program: it lives until the power goes.
TEST_F(ProductTest, FactoryScreensByTouch) {
  if (!cockpit::testing::firstProductCtrl()) GTEST_SKIP() << "one factory controller per program";
  // A clock of 2016 is reset at start-up; the reset writes the hardware clock.
  struct tm t2016 = dateAt(2016, 5, 5, 12, 0, 0);
  ASSERT_EQ(board::set_wall(timegm(&t2016)), 0);
  startGui();
  ProductCtrl* p = new ProductCtrl();
  p->showMainMenuWindow(true);
  ASSERT_TRUE(gui::testing::wait_idle());
  {
    const struct tm now = board::wall_tm();
    EXPECT_EQ(now.tm_year, 113);
    EXPECT_EQ(now.tm_mon, 10);
    EXPECT_EQ(now.tm_mday, 1);
    EXPECT_EQ(journalLines("/sbin/hwclock"), std::vector<std::string>{"/sbin/hwclock -uw"});
  }
  EXPECT_EQ(backlight(), "210\n");
  EXPECT_FALSE(board::node_exists("/mnt/SD0/Configs/sysenv.cfg"));
  MMSWindow* menu = p->testWindow(ProductCtrl::kMenu);
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->isShown());

  // Display: the dot test, red, green, blue, back to idle on the third touch.
  tapWidget(menu->findWidget("button_lcd"));
  MMSWindow* lcd = p->testWindow(ProductCtrl::kLcd);
  EXPECT_TRUE(lcd->isShown());
  EXPECT_FALSE(menu->isShown()) << "the display test replaces the menu";
  tapWidget(lcd->findWidget("button_dot"));
  EXPECT_EQ(p->lcdTestState(), 1);
  EXPECT_FALSE(lcd->findWidget("button_back")->isVisible());
  for (int want : {2, 6, 0}) {
    tapAt(240, 20);
    EXPECT_EQ(p->lcdTestState(), want);
  }
  EXPECT_TRUE(lcd->findWidget("button_back")->isVisible());
  // The brightness sweep: 80, 130, 170, 210, then three touches 130, 170, 210.
  std::vector<std::string> seen;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const std::string v = backlight();
      if (!v.empty() && (seen.empty() || seen.back() != v)) seen.push_back(v);  // skip a write in progress
      usleep(20 * 1000);
    }
  });
  tapWidget(lcd->findWidget("button_bright"));
  sampling = false;
  sampler.join();
  if (!seen.empty() && seen.front() == "210\n") seen.erase(seen.begin());  // before the sweep
  EXPECT_EQ(seen, (std::vector<std::string>{"80\n", "130\n", "170\n", "210\n"}));
  EXPECT_EQ(p->lcdTestState(), 3);
  for (const char* want : {"130\n", "170\n", "210\n"}) {
    tapAt(240, 20);
    EXPECT_EQ(backlight(), want);
  }
  EXPECT_EQ(p->lcdTestState(), 6);
  tapAt(240, 20);
  EXPECT_EQ(p->lcdTestState(), 0);
  tapWidget(lcd->findWidget("button_back"));
  EXPECT_TRUE(menu->isShown());

  // Sound: the microphone's three seconds land in test.pcm, rm before arecord.
  tapWidget(menu->findWidget("button_audio"));
  MMSWindow* audio = p->testWindow(ProductCtrl::kAudio);
  EXPECT_TRUE(audio->isShown());
  tapWidget(audio->findWidget("button_mic"));
  const std::string pcm = readHostFile(at("/tmp/test.pcm"));
  EXPECT_EQ(pcm.size(), 132300u);
  if (pcm.size() >= 20) {
    // The board's microphone ramp: sample n is (int16)(n * 37).
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm.data());
    for (int n = 1; n < 10; ++n) EXPECT_EQ(static_cast<int16_t>(s[n] - s[n - 1]), 37) << n;
  }
  {
    std::vector<std::string> j;
    for (const std::string& l : board::read_journal())
      if (l.find("/bin/rm") == 0 || l.find("/usr/bin/arecord") == 0 || l.find("/bin/sync") == 0) j.push_back(l);
    ASSERT_GE(j.size(), 4u);
    EXPECT_EQ(j[j.size() - 4], "/bin/rm -rf /tmp/test.pcm");
    EXPECT_EQ(j[j.size() - 2], "/usr/bin/arecord -Dplug:tcc -d3 -traw -r22050 -fS16_LE /tmp/test.pcm");
  }
  tapWidget(audio->findWidget("button_speaker"));
  EXPECT_GT(readHostFile(at("/board/sound/speaker.wav")).size(), 132300u) << "the playback reached the speaker";
  tapWidget(audio->findWidget("button_back"));

  // Clock: "down" on the hour of 00 moves to 00 of the next day; leaving
  // writes the hardware clock.
  struct tm midnight = dateAt(2013, 12, 15, 0, 30, 0);
  ASSERT_EQ(board::set_wall(timegm(&midnight)), 0);
  tapWidget(menu->findWidget("button_rtc"));
  MMSWindow* rtc = p->testWindow(ProductCtrl::kRtc);
  EXPECT_TRUE(rtc->isShown());
  EXPECT_TRUE(menu->isShown()) << "the clock test lies above the menu";
  ASSERT_NE(p->rtcTimer(), nullptr);
  EXPECT_EQ(rtc->findWidget("year_label")->getText(), "2013");
  tapWidget(rtc->findWidget("hour"));
  EXPECT_TRUE(rtc->findWidget("hour")->isSelected());
  EXPECT_FALSE(rtc->findWidget("year")->isSelected());
  tapWidget(rtc->findWidget("down"));
  {
    const struct tm now = board::wall_tm();
    EXPECT_EQ(now.tm_mday, 16);
    EXPECT_EQ(now.tm_hour, 0);
  }
  EXPECT_TRUE(waitUntil([&] { return rtc->findWidget("day_label")->getText() == "16"; }));
  const size_t hw = journalLines("/sbin/hwclock").size();
  tapWidget(rtc->findWidget("button_back"));
  EXPECT_EQ(journalLines("/sbin/hwclock").size(), hw + 1);
  EXPECT_EQ(journalLines("/sbin/hwclock").back(), "/sbin/hwclock -wu");
  EXPECT_FALSE(rtc->isShown());
  EXPECT_EQ(p->rtcTimer(), nullptr);

  // Memory card: the lit lamp follows the card within 300 ms.
  tapWidget(menu->findWidget("button_mmc"));
  MMSWindow* mmc = p->testWindow(ProductCtrl::kMmc);
  ASSERT_NE(p->threadCtrl(), nullptr);
  EXPECT_EQ(p->threadCtrl()->mode(), ThreadCtrl::kMmc);
  MMSWidget* detect = mmc->findWidget("button_detect");
  const std::string on = "share/images/product/mmc/btn_active.png";
  EXPECT_TRUE(waitUntil([&] { return detect->getImage(MMSLOOK_NORMAL) == on; }, 1000));
  std::string err;
  ASSERT_EQ(board::card_remove(board::root(), &err), 0) << err;
  ASSERT_EQ(board::write_node("/proc/mounts", ""), 0);
  uint64_t t0 = dashcam::mono_ms();
  EXPECT_TRUE(waitUntil([&] { return detect->getImage(MMSLOOK_NORMAL) != on; }, 1000));
  EXPECT_LT(dashcam::mono_ms() - t0, 300u);
  EXPECT_EQ(mmc->findWidget("button_nodetect")->getImage(MMSLOOK_PRESSED), on);
  tapWidget(mmc->findWidget("button_back"));
  EXPECT_EQ(p->threadCtrl(), nullptr);

  // GPS: each sentence shown with the local time; back stops the worker.
  const int gpsMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(gpsMaster, 0);
  ASSERT_EQ(::grantpt(gpsMaster), 0);
  ASSERT_EQ(::unlockpt(gpsMaster), 0);
  ASSERT_EQ(::symlink(::ptsname(gpsMaster), at("/dev/ttyTCC1").c_str()), 0);
  struct tm gpsNow = dateAt(2013, 11, 1, 0, 0, 5);
  ASSERT_EQ(board::set_wall(timegm(&gpsNow)), 0);
  tapWidget(menu->findWidget("button_gps"));
  MMSWindow* gps = p->testWindow(ProductCtrl::kGps);
  EXPECT_TRUE(gps->isShown());
  ASSERT_NE(p->threadCtrl(), nullptr);
  const std::string sentence = "$GPRMC,000005,V,,,,,,,011113,,,N*4C";
  ASSERT_EQ(::write(gpsMaster, (sentence + "\r\n").data(), sentence.size() + 2), static_cast<ssize_t>(sentence.size() + 2));
  // The callback sets the sentence, then the time.
  EXPECT_TRUE(waitUntil([&] {
    return gps->findWidget("nmea")->getText() == sentence && !gps->findWidget("time")->getText().empty();
  }));
  EXPECT_EQ(gps->findWidget("time")->getText().substr(0, 18), "2013:11:01 - 12:00") << "12-hour clock, AM";
  EXPECT_NE(gps->findWidget("time")->getText().find("AM"), std::string::npos);
  tapWidget(gps->findWidget("button_back"));
  EXPECT_EQ(p->threadCtrl(), nullptr);
  ::close(gpsMaster);

  // The recorder: a start while none could run fails cleanly here (no
  // ./bin/fenwix in the source tree): nothing is sent, recorderPid stays 0.
  EXPECT_FALSE(p->startRecorder());
  EXPECT_EQ(appContext.recorderPid.load(), 0);
  p->stopRecorder();
  EXPECT_EQ(readHostFile(at(nodes::kRearLinkDisable)), "0\n");

  // With a recorder that takes 0.5 s to close: never two at once, the
  // stopped one collected (no zombie) before the next starts.
  const std::string app = at("/fakeapp");
  ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((app + "/bin").c_str(), 0755), 0);
  ASSERT_TRUE(cockpit::testing::writeHostFile(app + "/bin/fenwix", "#!/bin/sh\nexec /bin/sleep 0.5\n"));
  ASSERT_EQ(::chmod((app + "/bin/fenwix").c_str(), 0755), 0);
  ASSERT_EQ(::chdir(app.c_str()), 0);
  ASSERT_TRUE(p->startRecorder());
  const pid_t first = appContext.recorderPid;
  EXPECT_GT(first, 0);
  EXPECT_FALSE(p->startRecorder()) << "a second recorder while one runs";
  EXPECT_EQ(appContext.recorderPid.load(), first);
  p->stopRecorder();
  EXPECT_EQ(appContext.recorderPid.load(), 0);
  ASSERT_TRUE(p->startRecorder()) << "the closing one is waited for";
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), -1) << "the first recorder was collected";
  EXPECT_EQ(errno, ECHILD);
  const pid_t second = appContext.recorderPid;
  EXPECT_NE(second, first);
  p->stopRecorder();
  // The microcontroller link retries its port while no peer answers: ended
  // here, before the board it opens on goes away with the test (a reopen
  // after that is refused by the board and ends the program).
  p->serialCtrl()->quit();
  EXPECT_TRUE(p->serialCtrl()->wait(3000));
  ASSERT_EQ(::chdir(DASHCAM_SOURCE_DIR), 0);
}

}  // namespace

namespace {

// The GPS worker against a pseudo-terminal standing for the receiver.
class GpsWorkerTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    ASSERT_EQ(::symlink(::ptsname(master_), at("/dev/ttyTCC1").c_str()), 0);
  }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
    BoardTest::TearDown();
  }
  void send(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  int master_ = -1;
};

TEST_F(GpsWorkerTest, SentencesShownLongLinesDroppedHangUpEndsQuietly) {
  std::mutex m;
  std::vector<std::string> got;
  auto* w = new ThreadCtrl(ThreadCtrl::kGps);
  w->nmeaSignal.connect([&](const char* s, const GpsRecord&) {
    std::lock_guard<std::mutex> l(m);
    got.push_back(s);
  });
  ASSERT_TRUE(w->start());
  const std::string longLine = "$GPXXX," + std::string(300 - 7, 'A');
  send("$GPRMC,first\r\n");
  send("\n");
  send(longLine + "\r\n");
  send("$GPGGA,nocr\n");
  send("not a sentence\n");
  send("$" + std::string(254, 'B') + "\n");  // 255 characters: kept
  auto count = [&] {
    std::lock_guard<std::mutex> l(m);
    return got.size();
  };
  EXPECT_TRUE(waitUntil([&] { return count() >= 3; }));
  {
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "$GPRMC,first");
    EXPECT_EQ(got[1], "$GPGGA,nocr");
    EXPECT_EQ(got[2].size(), 255u);
  }
  // The receiver hangs up: the worker idles (little CPU) and still stops
  // within about a second.
  ::close(master_);
  master_ = -1;
  clock_t c0 = clock();
  usleep(500 * 1000);
  EXPECT_LT(static_cast<double>(clock() - c0) / CLOCKS_PER_SEC, 0.025) << "the worker spins on a hung-up port";
  const uint64_t t0 = dashcam::mono_ms();
  w->cancel();
  w->wait();
  delete w;
  EXPECT_LT(dashcam::mono_ms() - t0, 1200u);
}

}  // namespace
