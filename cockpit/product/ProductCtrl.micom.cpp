// The mode-input, microcontroller-output and temperature tests of the
// factory mode (ProductCtrl.h): they poll the microcontroller through the
// factory link and show the frame it read last.
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "common/micom.h"
#include "product/ProductCtrl.h"
#include "product/SerialCtrl.h"

namespace {

constexpr const char* kModeOff = "share/images/product/mode/btn_nor.png";
constexpr const char* kModeOn = "share/images/product/mode/btn_press.png";
// The order matters: modeTimeOut addresses the indicators by index, 0 lit with ACC on, 1 with ACC
// off and 2 with the power key.
constexpr const char* kModeIndicatorNames[3] = {"button_inf", "button_parking", "button_power"};
constexpr const char* kTempIdle = "MICOM_SHOW_TEMPERATURE";
constexpr unsigned kPollMs = 1000;

// The right and bottom edges are exclusive: with r.x = 10 and r.w = 50, x from 10 to 59 is inside
// and 60 is not.
bool inside(MMSWidget* w, int x, int y) {
  const MMSFBRectangle r = w->getGeometry();
  return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h;
}

}  // namespace

// Both timer handlers start here and then decode micomFrame_. The copied frame is the last one
// read, so it may still answer an earlier poll.
void ProductCtrl::pollMicomFrame() {
  serialCtrl_->serial_tx(dashcam::MICOM_CMD_POLL, 0);
  serialCtrl_->copyFrame(micomFrame_);
  CLOG("%s", dashcam::micom_frame_text(micomFrame_).c_str());
}

// ---- Mode inputs ----

void ProductCtrl::modeInit() {
  MMSWindow* w = testWindows_[kMode];
  if (w == nullptr) return;
  for (int i = 0; i < 3; ++i)
    if ((modeIndicators_[i] = w->findWidget(kModeIndicatorNames[i])) == nullptr) return;
  MMSWidget* back = w->findWidget("button_back");
  if (back == nullptr) return;
  back->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onModeBackButtonClick));
  // Set last, so a non-null modeBack_ means that all three indicators were found too; showModeTest
  // relies on this one check before it uses them.
  modeBack_ = back;
}

void ProductCtrl::showModeTest(bool show) {
  MMSWindow* w = testWindows_[kMode];
  if (w == nullptr || modeBack_ == nullptr) return;
  if (show) {
    w->show();
    for (MMSWidget* b : modeIndicators_) b->setFocusable(false, true);
    // A worker left open beneath (card, GPS or G-sensor) keeps the link
    // free: the indicators then show without polling.
    if (threadCtrl_ == nullptr) {
      // Polling once before the timer starts asks for a frame ahead of the first tick.
      serialCtrl_->serial_tx(dashcam::MICOM_CMD_POLL, 0);
      modeTimer_->start(kPollMs);
    }
  } else {
    w->hide();
    // Reset here, so the next opening does not begin with the states of this visit.
    for (MMSWidget* b : modeIndicators_) b->setImageName(kModeOff);
    modeTimer_->stop();
  }
}

void ProductCtrl::onModeBackButtonClick(MMSWidget*) {
  showModeTest(false);
  showMainMenuWindow(true);
}

void ProductCtrl::modeTimeOut() {
  pollMicomFrame();
  const uint8_t bits = micomFrame_[1];
  // One bit drives two indicators in opposition: ACC set lights the first and darkens the second,
  // ACC clear does the reverse.
  const bool acc = bits & dashcam::MICOM_ST_ACC;
  modeIndicators_[0]->setImageName(acc ? kModeOn : kModeOff);
  modeIndicators_[1]->setImageName(acc ? kModeOff : kModeOn);
  modeIndicators_[2]->setImageName(bits & dashcam::MICOM_ST_POWER_KEY ? kModeOn : kModeOff);
}

bool ProductCtrl::modeWindow_onBeforeHandleInput(MMSWindow*, MMSInputEvent* ev) {
  // A release outside the back button is swallowed below and never reaches it, so a press that
  // slid off is undone here.
  if (ev->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) modeBack_->setPressed(false);
  if (ev->type != MMSINPUTEVENTTYPE_BUTTONPRESS && ev->type != MMSINPUTEVENTTYPE_BUTTONRELEASE) return true;
  // Only the back button takes touches; the indicators never react.
  return !inside(modeBack_, ev->posx, ev->posy);
}

// ---- Microcontroller outputs and temperature ----

void ProductCtrl::micomInit() {
  MMSWindow* w = testWindows_[kMicom];
  if (w == nullptr) return;
  for (int n = 0; n < 5; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "button_%02d", n + 1);
    MMSWidget* b = w->findWidget(name);
    if (b == nullptr) return;
    // n is captured by value, as the loop variable is gone by the time of a click. button_01 to
    // button_05 pass patterns 0 to 4.
    b->onClick.connect([this, n](MMSWidget*) { onLedModeButtonClick(n); });
  }
  MMSWidget* b = nullptr;
  if ((b = w->findWidget("button_06")) == nullptr) return;
  b->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onPowerOffButtonClick));
  if ((b = w->findWidget("button_back")) == nullptr) return;
  b->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onMicomBackButtonClick));
  if ((b = w->findWidget("button_show_temp")) == nullptr) return;
  b->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onMicomTempButtonClick));
}

void ProductCtrl::showMicomTest(bool show) {
  MMSWindow* w = testWindows_[kMicom];
  if (w == nullptr) return;
  if (show) {
    w->show();
    w->waitUntilShown();
    tempValue_ = w->findWidget("temp_value");
  } else {
    w->hide();
    w->waitUntilHidden();
    // tempOff_ is left as it is: after leaving with readings on, the next press of the temperature
    // button turns them off and the one after starts them again. Stopping comes before the label
    // reset, so that later ticks do not overwrite the idle text.
    tempTimer_->stop();
    if (tempValue_) tempValue_->setText(kTempIdle);
  }
}

void ProductCtrl::onLedModeButtonClick(int pattern) { setFrontLedTwinkle(pattern); }

// The microcontroller cuts the power at once: nothing is synced first.
void ProductCtrl::onPowerOffButtonClick(MMSWidget*) { serialCtrl_->serial_tx(dashcam::MICOM_CMD_POWER_OFF, 0); }

void ProductCtrl::onMicomBackButtonClick(MMSWidget*) {
  showMicomTest(false);
  showMainMenuWindow(true);
}

void ProductCtrl::onMicomTempButtonClick(MMSWidget*) {
  if (tempOff_) {
    CLOG("ON");
    tempOff_ = false;
    tempTimer_->start(kPollMs);
  } else {
    CLOG("OFF");
    tempOff_ = true;
    tempTimer_->stop();
    if (tempValue_) tempValue_->setText(kTempIdle);
  }
}

void ProductCtrl::tempButtonTimeOut() {
  CLOG("tempButtonTimeOut");
  pollMicomFrame();
  // The high byte comes first: 0x03 and 0x20 give 0x0320, shown as 3.1. Negative readings arrive
  // as large unsigned values, such as 0xFCE0 for -3.1, and micom_temperature handles the sign.
  const uint16_t raw = static_cast<uint16_t>(micomFrame_[2] << 8 | micomFrame_[3]);
  char text[32];
  std::snprintf(text, sizeof text, "%2.1f", dashcam::micom_temperature(raw));
  if (tempValue_) tempValue_->setText(text);
}
