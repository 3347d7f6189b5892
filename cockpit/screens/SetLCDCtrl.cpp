// The display and power page (SetLCDCtrl.h).
#include "screens/SetLCDCtrl.h"

#include "Log.h"
#include "PopupCtrl.h"
#include "screens/OptionItems.h"
#include "screens/SetTouchCtrl.h"
#include "screens/ToRecorder.h"

// Offers parking time, battery cut-off, brightness and screen-off time, and opens the touch page
// as a child. The stored words go onto the buttons in getSysInfo and come back in storeChanges,
// which writes the record only when something differs. Brightness is the exception: it acts on the
// backlight as soon as it is tapped. Choosing to turn the cut-off off needs a yes in a popup
// first. The child page is created here and deleted with this one.
SetLCDCtrl::SetLCDCtrl() : SettingsScreen("SetLCDCtrl", kDialog) {
  makeBackSignal();
  touchCtrl_ = new SetTouchCtrl();
  touchCtrl_->backSignal->connect(sigc::mem_fun(*this, &SettingsScreen::hideOwnWindow));
}

SetLCDCtrl::~SetLCDCtrl() { delete touchCtrl_; }

bool SetLCDCtrl::registerWidgets() {
  setButtonsConnWidthLabel(screenWindow, "parking_rec_time", 7, "PARKING_REC_01_STR", "", "PARKING_REC_02_STR", "",
                           "PARKING_REC_03_STR", "", "PARKING_REC_04_STR", "", "PARKING_REC_05_STR", "",
                           "PARKING_REC_06_STR", "", "PARKING_REC_07_STR", "");
  // The vehicle's voltage as the last check found it: the same item is the
  // same step of either list.
  if (appState.is24Volt == 1)
    setButtonsConnWidthLabel(screenWindow, "cut_voltage", 5, "23.0V", "", "23.6V", "", "24.2V", "", "24.8V", "",
                             "SET_BATTERY_CUT_SET", "");
  else
    setButtonsConnWidthLabel(screenWindow, "cut_voltage", 5, "11.5V", "", "11.8V", "", "12.1V", "", "12.4V", "",
                             "SET_BATTERY_CUT_SET", "");
  setButtonsConnWidthLabel(screenWindow, "lcd_bright", 4, "SET_DISPLAY_BRIGHTNESS_01", "", "SET_DISPLAY_BRIGHTNESS_02",
                           "", "SET_DISPLAY_BRIGHTNESS_03", "", "SET_DISPLAY_BRIGHTNESS_04", "");
  setButtonsConnWidthLabel(screenWindow, "lcd_off", 5, "SET_LCD_OFF_TIME_01", "", "SET_LCD_OFF_TIME_02", "",
                           "SET_LCD_OFF_TIME_03", "", "SET_LCD_OFF_TIME_04", "", "SET_LCD_OFF_TIME_05", "");
  setButtonsConn(screenWindow, "system_touch", 1);
  return true;
}

// The stored word is the item position, so a cut-off word means a step in the list and not a
// voltage: the third item is 24.2V or 12.1V.
void SetLCDCtrl::getSysInfo() {
  const SysInfo* r = getSysInfoRecord();
  setButtonsConnItemPos("parking_rec_time", r->parkingRecTime);
  setButtonsConnItemPos("cut_voltage", r->cutVoltage);
  setButtonsConnItemPos("lcd_bright", r->lcdBright);
  setButtonsConnItemPos("lcd_off", r->lcdOff);
}

void SetLCDCtrl::onButton(const std::string& name) {
  if (!initSucceeded()) return;
  if (name == "lcd_bright") {
    // Seen while choosing; stored only on leaving.
    setBacklight(getButtonsConnItemPos("lcd_bright"));
  } else if (name == "system_touch") {
    openChild(touchCtrl_);
  }
}

// Holds the calling thread until the popup is answered, then hides it and reads the answer.
// Without a popup the answer is no, so the cut-off cannot be turned off unasked.
bool SetLCDCtrl::confirmCutOff() {
  PopupCtrl* p = screens::popup();
  if (p == nullptr) return false;
  p->popup_voltage_cut(10, "SET_BATTERY_NOTI_STR1", "SET_BATTERY_NOTI_STR2", "share/images/popup/popup-L/error-reboot.png");
  while (p->isPopupBusy()) {
  }
  p->showWindow(false, true);
  return p->getYesResult();
}

bool SetLCDCtrl::storeChanges(SysInfo* r) {
  const int parking = itemOrWord(*this, "parking_rec_time", r->parkingRecTime);
  const int cut = itemOrWord(*this, "cut_voltage", r->cutVoltage);
  const int bright = itemOrWord(*this, "lcd_bright", r->lcdBright);
  const int off = itemOrWord(*this, "lcd_off", r->lcdOff);
  // Asked only on the change to kCutOff; a cut-off that was already off goes on to the plain
  // comparison. A no drops the other three choices as well, because the record is not written
  // until both checks are passed.
  if (cut == kCutOff && r->cutVoltage != kCutOff) {
    if (!confirmCutOff()) {
      CLOG("%s: the cut-off stays on, nothing stored", ctrlName.c_str());
      return false;
    }
  } else if (parking == r->parkingRecTime && cut == r->cutVoltage && bright == r->lcdBright && off == r->lcdOff) {
    return false;
  }
  r->parkingRecTime = parking;
  r->cutVoltage = cut;
  r->lcdBright = bright;
  r->lcdOff = off;
  // Derived from the screen-off choice, so it has to be set together with the record's word.
  appState.lcdNeverOff = off == kNeverOff ? 1 : 0;
  return true;
}
