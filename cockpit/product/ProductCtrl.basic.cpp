// The display, sound, clock and memory-card tests of the factory mode
// (ProductCtrl.h). All four are judged by eye: nothing is measured or kept.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Log.h"
#include "DeviceUtil.h"
#include "board/clock.h"
#include "board/node.h"
#include "product/ProductCtrl.h"
#include "product/RtcFields.h"
#include "product/ThreadCtrl.h"

namespace {

// Runs the hands-on factory screens, including GPS, on windows that loadDialog has put in
// testWindows_. The init methods look up widgets and connect clicks once; the back handlers hide
// the screen and bring the menu back. GPS and the memory card share the single worker in
// threadCtrl_, so each stops it on leaving. The clock screen uses its label texts as working
// values: a step changes one label, and the six labels together are then written to the system
// clock.
constexpr const char* kLcdBackground = "share/images/product/lcd/lcd_bg.png";
constexpr const char* kMmcOff = "share/images/product/mmc/btn_nor.png";
constexpr const char* kMmcOn = "share/images/product/mmc/btn_active.png";
// Written by the microphone button and played by the speaker button. The file is raw, without a
// header, so both command lines must name the same rate and sample format.
constexpr const char* kTestPcm = "/tmp/test.pcm";
// The order is the field index shared by rtcFields_, rtcLabels_, rtcField_ and formatRtcField. The
// label widgets carry the same names with _label added.
constexpr const char* kRtcFieldNames[6] = {"year", "month", "day", "hour", "minute", "second"};
// The position decides the action in rtcWindow_onBeforeHandleInput: 0 steps up, 1 steps down, 2
// leaves.
constexpr const char* kRtcActionNames[3] = {"up", "down", "button_back"};

// The right and bottom edges are outside: with x 10 and width 5, the columns 10 to 14 hit.
// Neighbours that share an edge therefore never both match.
bool hits(MMSWidget* w, int x, int y) {
  const MMSFBRectangle r = w->getGeometry();
  return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h;
}

// Gives the four states one picture, so selecting or pressing the indicator does not change what
// it reports.
void setAllLooks(MMSWidget* w, const char* image) {
  w->setImageName(image);
  w->setSelImageName(image);
  w->setPressedImageName(image);
  w->setSelPressedImageName(image);
}

}  // namespace

// ---- Display ----

void ProductCtrl::lcdInit() {
  MMSWindow* w = testWindows_[kLcd];
  if (w == nullptr) return;
  // The back button is looked up last, so a set lcdButtons_[2] stands for a complete screen;
  // mainWindow_onBeforeHandleInput relies on that.
  const char* names[3] = {"button_dot", "button_bright", "button_back"};
  for (int i = 0; i < 3; ++i)
    if ((lcdButtons_[i] = w->findWidget(names[i])) == nullptr) return;
  lcdButtons_[0]->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onDotButtonClick));
  lcdButtons_[1]->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onBrightButtonClick));
  lcdButtons_[2]->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onLcdBackButtonClick));
  // White serves the brightness test; red, green and blue are the steps of the colour test, in
  // this order.
  lcdColors_[0] = MMSFBColor(255, 255, 255, 255);
  lcdColors_[1] = MMSFBColor(255, 0, 0, 255);
  lcdColors_[2] = MMSFBColor(0, 255, 0, 255);
  lcdColors_[3] = MMSFBColor(0, 0, 255, 255);
  lcdTestState_ = 0;
}

void ProductCtrl::showLcdButtons(bool show) {
  for (MMSWidget* b : lcdButtons_) b->setVisible(show);
}

// Shows red and enters state 1. The buttons stay hidden until lcdWindow_onBeforeHandleInput has
// gone through green and blue and restores them in state 6.
void ProductCtrl::onDotButtonClick(MMSWidget*) {
  MMSWindow* w = testWindows_[kLcd];
  lcdTestState_ = 1;
  showLcdButtons(false);
  w->setBgImagePath("");
  w->setBgColor(lcdColors_[1]);
}

void ProductCtrl::onBrightButtonClick(MMSWidget*) {
  MMSWindow* w = testWindows_[kLcd];
  lcdTestState_ = 3;
  showLcdButtons(false);
  w->setBgImagePath("");
  w->setBgColor(lcdColors_[0]);
  // The sweep blocks the input thread for its four seconds, as on the device.
  for (int level = 0; level <= 3; ++level) {
    // Level 3 comes last, so the sweep ends at the level the constructor set.
    setBacklight(level);
    ::sleep(1);
  }
  w->setBgImagePath(kLcdBackground);
  showLcdButtons(true);
}

void ProductCtrl::onLcdBackButtonClick(MMSWidget*) {
  testWindows_[kLcd]->hide();
  showMainMenuWindow(true);
}

// Steps the display test on each button release: state 1 turns to green, 2 to blue, 6 back to the
// buttons and state 0. It returns true for a release it has used; in state 0 it returns false, so
// that the buttons can get their clicks.
bool ProductCtrl::lcdWindow_onBeforeHandleInput(MMSWindow* w, MMSInputEvent* ev) {
  if (ev->type != MMSINPUTEVENTTYPE_BUTTONRELEASE) return false;
  switch (lcdTestState_.load()) {
    case 1:
      w->setBgColor(lcdColors_[2]);
      lcdTestState_ = 2;
      return true;
    case 2:
      w->setBgColor(lcdColors_[3]);
      lcdTestState_ = 6;
      return true;
    case 3:
    case 4:
    case 5: {
      // State 3 gives level 1, state 4 level 2 and state 5 level 3, after which the state is 6.
      const int level = lcdTestState_ - 2;
      setBacklight(level);
      lcdTestState_ = lcdTestState_ + 1;
      return true;
    }
    case 6:
      // This button began the colour test; its marks are cleared before it becomes visible again.
      lcdButtons_[0]->setSelected(false);
      lcdButtons_[0]->setPressed(false);
      w->setBgImagePath(kLcdBackground);
      showLcdButtons(true);
      lcdTestState_ = 0;
      return true;
    default:
      return false;
  }
}

// ---- Sound ----

void ProductCtrl::audioInit() {
  MMSWindow* w = testWindows_[kAudio];
  if (w == nullptr) return;
  MMSWidget* back = nullptr;
  // Clicks are connected only after the three widgets are found, so an incomplete window gets
  // none.
  if ((audioMic_ = w->findWidget("button_mic")) == nullptr) return;
  if ((audioSpeaker_ = w->findWidget("button_speaker")) == nullptr) return;
  if ((back = w->findWidget("button_back")) == nullptr) return;
  audioMic_->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onMicButtonClick));
  audioSpeaker_->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onSpeakerButtonClick));
  back->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onAudioBackButtonClick));
}

void ProductCtrl::onMicButtonClick(MMSWidget*) {
  audioMic_->setPressed(true);
  // The Part's command lines, as argument vectors (one blank between words).
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/amixer", "cset", "numid=17", "24"},
      {"/usr/bin/amixer", "cset", "numid=28", "1"},
      {"/usr/bin/amixer", "cset", "numid=29", "1"},
      {"/usr/bin/amixer", "cset", "numid=59", "1"},
      {"/usr/bin/amixer", "cset", "numid=66", "1"},
      {"/bin/rm", "-rf", kTestPcm},
      {"/bin/sync"},
      {"/usr/bin/arecord", "-Dplug:tcc", "-d3", "-traw", "-r22050", "-fS16_LE", kTestPcm},
      {"/bin/sync"},
  };
  // The order matters: the mixer is set before recording, and the old file is removed first so
  // that it cannot be played as the new one. Results are not looked at, so a failed mixer step
  // does not stop the recording.
  for (const auto& argv : steps) runCommand(argv);
  CLOG("Recording End");
  audioMic_->setPressed(false);
}

void ProductCtrl::onSpeakerButtonClick(MMSWidget*) {
  // Without a recording there is nothing to play, and the button does nothing.
  if (!board::node_exists(kTestPcm)) return;
  runCommand({"/usr/bin/aplay", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE", kTestPcm});
}

void ProductCtrl::onAudioBackButtonClick(MMSWidget*) {
  testWindows_[kAudio]->hide();
  showMainMenuWindow(true);
}

// ---- Clock ----

void ProductCtrl::rtcInit() {
  MMSWindow* w = testWindows_[kRtc];
  if (w != nullptr) {
    // Turns false at the first missing widget and skips the remaining lookups. rtcLabels_[5] is
    // the last pointer filled, which is why showRtcTest and the main window's filter test only
    // that one.
    bool whole = true;
    for (int i = 0; i < 3 && whole; ++i)
      if ((rtcActions_[i] = w->findWidget(kRtcActionNames[i])) == nullptr) whole = false;
    for (int i = 0; i < 6 && whole; ++i)
      if ((rtcFields_[i] = w->findWidget(kRtcFieldNames[i])) == nullptr) whole = false;
    for (int i = 0; i < 6 && whole; ++i)
      if ((rtcLabels_[i] = w->findWidget(std::string(kRtcFieldNames[i]) + "_label")) == nullptr) whole = false;
    if (!whole) rtcLabels_[5] = nullptr;  // an incomplete screen is not shown
  }
  // Stands outside the window check, so the start clock is handled even when the screen is
  // missing.
  SetSysDefaultDateTime();
}

void ProductCtrl::showRtcTest(bool show) {
  MMSWindow* w = testWindows_[kRtc];
  if (w == nullptr || rtcLabels_[5] == nullptr) return;
  if (show) {
    // The timer lives only while the screen is shown; hiding stops and deletes it. A second show
    // without a hide reuses it.
    if (rtcTimer_ == nullptr) {
      rtcTimer_ = new MMSTimer(false);
      rtcTimer_->timeOut.connect(sigc::mem_fun(*this, &ProductCtrl::updateRtcLabels));
    }
    // Must agree with the field selected on the next line, since the step buttons act on rtcField_
    // and not on the highlight.
    rtcField_ = 0;
    for (int i = 0; i < 6; ++i) rtcFields_[i]->setSelected(i == 0);
    updateRtcLabels();
    w->show();
    rtcTimer_->stop();
    rtcTimer_->start(1000, 1);
  } else {
    if (rtcTimer_) rtcTimer_->stop();
    w->hide();
    delete rtcTimer_;
    rtcTimer_ = nullptr;
  }
}

void ProductCtrl::updateRtcLabels() {
  const struct tm t = board::wall_tm();
  // struct tm counts years from 1900 and months from 0, so 113 and 6 become 2013 and 7. The values
  // come from one clock reading and belong to the same moment.
  const int v[6] = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
  char text[16];
  for (int i = 0; i < 6; ++i) {
    product::formatRtcField(i, v[i], text, sizeof text);
    rtcLabels_[i]->setText(text);
  }
}

// Handles touches for the whole clock screen and returns true even when nothing was hit. That is
// why rtcInit connects no click handlers: selection, steps and leaving are decided here from the
// coordinates.
bool ProductCtrl::rtcWindow_onBeforeHandleInput(MMSWindow*, MMSInputEvent* ev) {
  const int x = ev->posx, y = ev->posy;
  if (ev->type == MMSINPUTEVENTTYPE_BUTTONPRESS) {
    for (MMSWidget* b : rtcFields_) b->setPressed(hits(b, x, y));
    for (MMSWidget* b : rtcActions_) b->setPressed(hits(b, x, y));
  } else if (ev->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
    for (int i = 0; i < 6; ++i) {
      if (!hits(rtcFields_[i], x, y) || !rtcFields_[i]->isActivated()) continue;
      rtcFields_[i]->setSelected(true);
      rtcFields_[i]->setPressed(false);
      rtcField_ = i;
      for (int j = 0; j < 6; ++j)
        if (j != i) rtcFields_[j]->setSelected(false);
      break;
    }
    for (int i = 0; i < 3; ++i) {
      if (!hits(rtcActions_[i], x, y) || !rtcActions_[i]->isActivated()) continue;
      rtcActions_[i]->setSelected(true);
      rtcActions_[i]->setPressed(false);
      for (int j = 0; j < 3; ++j)
        if (j != i) rtcActions_[j]->setSelected(false);
      if (i == 0) rtcFieldStep(true);
      else if (i == 1) rtcFieldStep(false);
      else onRtcBackButtonClick();
      break;
    }
    // Clears the widgets not under the finger too, because it may have moved off the one it
    // pressed.
    for (MMSWidget* b : rtcFields_) b->setPressed(false);
    for (MMSWidget* b : rtcActions_) b->setPressed(false);
  }
  return true;
}

void ProductCtrl::rtcFieldStep(bool up) {
  MMSWidget* label = rtcLabels_[rtcField_];
  // The step starts from the displayed text, not from the clock. atoi reads decimal, so a leading
  // zero does no harm: 08 gives 8.
  const int v = std::atoi(label->getText().c_str());
  char text[16];
  product::formatRtcField(rtcField_, product::rtcFieldStep(rtcField_, v, up), text, sizeof text);
  label->setText(text);
  // The refresh pauses while the clock is set, because updateRtcLabels writes the same labels that
  // applyRtcLabels reads.
  if (rtcTimer_) rtcTimer_->stop();
  applyRtcLabels();
  if (rtcTimer_) rtcTimer_->start(1000, 1);
}

// Sets the clock from the six labels together, so the seconds also go back to the displayed value.
// The array holds calendar numbers such as 2013 and 7, not struct tm offsets. A negative result
// leaves the clock alone.
void ProductCtrl::applyRtcLabels() {
  int v[6];
  for (int i = 0; i < 6; ++i) v[i] = std::atoi(rtcLabels_[i]->getText().c_str());
  const time_t t = product::clockFromRtcFields(board::wall_tm(), v);
  if (t < 0) return;
  board::set_wall(t);
}

void ProductCtrl::onRtcBackButtonClick() {
  // The steps changed only the system clock; this copies it to the hardware clock, kept in UTC, so
  // that the setting outlasts a restart.
  runCommand({"/sbin/hwclock", "-wu"});
  runCommand({"/bin/sync"});
  showRtcTest(false);
  showMainMenuWindow(true);
}

void ProductCtrl::SetSysDefaultDateTime() {
  const struct tm now = board::wall_tm();
  // Logs the raw struct tm year, so 2013 appears as 113.
  CLOG("year %d", now.tm_year);
  if (product::keepClockAtStart(now)) return;
  const time_t t = product::defaultClock(now);
  if (t < 0) return;
  board::set_wall(t);
  runCommand({"/sbin/hwclock", "-uw"});
  ::sleep(1);
  std::printf("Date & Time Reset to 7, 10, 2013, 00:00:00AM \n");
  std::fflush(stdout);
}

// ---- GPS ----

void ProductCtrl::gpsInit() {
  MMSWindow* w = testWindows_[kGps];
  if (w == nullptr) return;
  MMSWidget* back = w->findWidget("button_back");
  // Without a back button gpsReady_ is not set here and showGpsTest refuses to open the screen.
  // The two text widgets may be missing: that is logged, and the callback skips them.
  if (back == nullptr) return;
  back->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onGpsBackButtonClick));
  if ((gpsText_ = w->findWidget("nmea")) == nullptr) CLOG("gpsTextWidget failed");
  if ((gpsTime_ = w->findWidget("time")) == nullptr) CLOG("gpsTimeWidget failed");
  gpsReady_ = true;
}

void ProductCtrl::showGpsTest(bool show) {
  MMSWindow* w = testWindows_[kGps];
  if (w == nullptr || !gpsReady_) return;
  if (show) {
    w->show();
    startThreadCtrl(ThreadCtrl::kGps);
    // startThreadCtrl keeps a worker that already runs, whatever its mode, so the mode is checked
    // before its sentences are taken.
    if (threadCtrl_ && threadCtrl_->mode() == ThreadCtrl::kGps)
      gpsConnection_ = threadCtrl_->nmeaSignal.connect(sigc::mem_fun(*this, &ProductCtrl::onGetNmeaCallback));
  } else {
    w->hide();
    // Disconnect first: stopThreadCtrl deletes the worker that owns the signal.
    gpsConnection_.disconnect();
    stopThreadCtrl();
  }
}

void ProductCtrl::onGpsBackButtonClick(MMSWidget*) {
  showGpsTest(false);
  showMainMenuWindow(true);
}

// The worker's GPS record is never filled (no fix is parsed), so the
// clock is not set from the receiver in practice; the step stays for a
// record that reports a fix.
void ProductCtrl::onGetNmeaCallback(const char* sentence, const GpsRecord& record) {
  if (gpsText_) gpsText_->setText(sentence);
  if (record.fixMode > 1) {
    const time_t t = product::gpsLocalClock(record.utc);
    if (t >= 0) {
      CLOG("Setting GPS Time to System Time");
      board::set_wall(t);
      runCommand({"/sbin/hwclock", "-wu"});
    }
  }
  // Read after the possible clock change, so the text shows the new time. The format is a 12-hour
  // one: 15:04:05 on 10 July 2013 reads 2013:07:10 - 03:04:05 PM.
  const struct tm now = board::wall_tm();
  char text[64];
  std::strftime(text, sizeof text, "%Y:%m:%d - %I:%M:%S %p", &now);
  if (gpsTime_) gpsTime_->setText(text);
}

// ---- Memory card ----

void ProductCtrl::mmcInit() {
  MMSWindow* w = testWindows_[kMmc];
  if (w == nullptr) return;
  MMSWidget* back = nullptr;
  // The no-card indicator is looked up second, so showMmcTest can test it alone to know that both
  // exist.
  if ((mmcDetect_ = w->findWidget("button_detect")) == nullptr) return;
  if ((mmcNoDetect_ = w->findWidget("button_nodetect")) == nullptr) return;
  if ((back = w->findWidget("button_back")) == nullptr) return;
  back->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onMmcBackButtonClick));
}

void ProductCtrl::showMmcTest(bool show) {
  MMSWindow* w = testWindows_[kMmc];
  if (w == nullptr || mmcNoDetect_ == nullptr) return;
  if (show) {
    w->show();
    startThreadCtrl(ThreadCtrl::kMmc);
    // Only the card worker reports the card; a worker of another mode has
    // no card signal to give.
    if (threadCtrl_ && threadCtrl_->mode() == ThreadCtrl::kMmc)
      mmcConnection_ = threadCtrl_->mmcSignal.connect(sigc::mem_fun(*this, &ProductCtrl::onMmcStateCallback));
  } else {
    w->hide();
    mmcConnection_.disconnect();
    stopThreadCtrl();
  }
}

void ProductCtrl::onMmcBackButtonClick(MMSWidget*) {
  showMmcTest(false);
  showMainMenuWindow(true);
}

// The two indicators are always opposite: a mounted card lights the detect one and darkens the
// other.
void ProductCtrl::onMmcStateCallback(bool mounted) {
  setAllLooks(mmcNoDetect_, mounted ? kMmcOff : kMmcOn);
  setAllLooks(mmcDetect_, mounted ? kMmcOn : kMmcOff);
}
