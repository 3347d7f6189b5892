// The menu's and the live view's texts: every key they show exists in every
// language, and no text is wider than its widget at 480 x 272 (measured as
// the GUI layer draws it, in that language's fonts).
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>

#include "mmswindowmanager.h"
#include "screens/MainMenuCtrl.h"
#include "screens/SetBrowseCtrl.h"
#include "screens/SetCamMenuCtrl.h"
#include "screens/SetClockCtrl.h"
#include "screens/SetInfoCtrl.h"
#include "screens/SetLCDCtrl.h"
#include "screens/SetLEDCtrl.h"
#include "screens/SetMemoryCtrl.h"
#include "screens/SetTouchCtrl.h"
#include "screens/SetLiveCtrl.h"
#include "screens/SetSystemCtrl.h"
#include "screens/SetSystemCtrl2.h"
#include "screens/SetVoiceCtrl.h"
#include "screens/SettingsScreen.h"
#include "testing/screens.h"

namespace {

using cockpit::testing::readHostFile;

// The code goes to the translator and the folder leads to the translation.xml under share/themes,
// so both must mean the same language. Otherwise the keys would be looked up in one language and
// the widths measured in another.
struct Language {
  int code;
  const char* folder;
};
const Language kLanguages[] = {{1, "Korea"}, {2, "default"}, {3, "Japan"}, {16, "Russia"}};

// Texts the screens set at run time, and the widget that shows them.
struct Dynamic {
  const char* dialog;
  const char* widget;
  std::vector<const char*> keys;
};
// textsOf only finds texts written in a dialog's XML, so a key that a screen sets from code needs
// a row here to be checked. Rows are independent: a dialog or widget may appear in several of
// them, as popup_save_set.xml does, and its window is then loaded anew for each row.
const Dynamic kDynamic[] = {
    {SetLiveCtrl::kTopDialog, "live_view_state_1",
     {"LIVEVIEW_INF_RECORD", "LIVEVIEW_PARKING_RECORD", "LIVEVIEW_EVT_RECORD"}},
    {"share/script/popup_save_set.xml", "popup-l-x-1", {"POPUP_SAVESETTING_STR", kSaveFailedText}},
    {"share/script/popup_m_gps.xml", "popup-l-x-1", {"POPUP_GPS_ON_STR"}},
    {SetVoiceCtrl::kDialog, "Touch-Volum-value", {"FUNC_ON", "FUNC_OFF"}},
    {SetVoiceCtrl::kDialog, "Mic-Toggle-value", {"FUNC_ON", "FUNC_OFF"}},
    {SetSystemCtrl::kDialog, "driving_impact-value",
     {"SET_SENSITIVITY_01_STR", "SET_SENSITIVITY_02_STR", "SET_SENSITIVITY_03_STR", "SET_SENSITIVITY_04_STR",
      "SET_SENSITIVITY_05_STR", "SET_SENSITIVITY_06_STR"}},
    {SetSystemCtrl2::kDialog, "parking_impact-value",
     {"SET_SENSITIVITY_01_STR", "SET_SENSITIVITY_03_STR", "SET_SENSITIVITY_04_STR", "SET_SENSITIVITY_05_STR",
      "SET_SENSITIVITY_06_STR"}},
    {SetSystemCtrl2::kDialog, "parking_rec_quality-value", {"SET_QUALITY_HIGH", "SET_QUALITY_NORMAL", "SET_QUALITY_LOW"}},
    {SetSystemCtrl2::kDialog, "parking_rec_set-value",
     {"FRONT_RECORDE", "FRONT_REAR_RECORDE", "FRONT_RECORDE_SYSTEMOFF"}},
    {SetLEDCtrl::kDialog, "front_led_twinkle-value",
     {"LED_TWINKLE_01_STR", "LED_TWINKLE_02_STR", "LED_TWINKLE_03_STR", "LED_TWINKLE_04_STR", "LED_TWINKLE_05_STR"}},
    {"share/script/ldws_top.xml", "description",
     {"SET_LDWS_CAR", "SET_SAFEDRIVE_MANUALSETTING", "SET_SAFEDRIVE_BONNET", "SET_SAFEDRIVE_HORIZON",
      "SET_SAFEDRIVE_TIRE", "SET_SAFEDRIVE_LEFT_TIRE", "SET_SAFEDRIVE_RIGHT_TIRE", "SET_SAFEDRIVE_FINDLANE"}},
    {"share/script/ldws_body.xml", "function-value", {"SET_TIRE_POS", "SET_TIRE_WIDTH"}},
    {"share/script/popup_save_set.xml", "popup-l-x-1", {"POPUP_SAVE_MYCAR_STR"}},
    {SetMemoryCtrl::kDialog, "mem_format_week-value", {"MEMORY_WEEK1", "MEMORY_WEEK2"}},
    {"share/script/popup_l.xml", "popup-l-label1", {"SET_FORMAT_NOTI_STR1", "SET_FORMAT_NOTI_STR2"}},
    {"share/script/popup_voltage_cut.xml", "popup-l-label1", {"SET_BATTERY_NOTI_STR1", "SET_BATTERY_NOTI_STR2"}},
    {SetLCDCtrl::kDialog, "parking_rec_time-value",
     {"PARKING_REC_01_STR", "PARKING_REC_02_STR", "PARKING_REC_03_STR", "PARKING_REC_04_STR", "PARKING_REC_05_STR",
      "PARKING_REC_06_STR", "PARKING_REC_07_STR"}},
    {SetLCDCtrl::kDialog, "cut_voltage-value", {"SET_BATTERY_CUT_SET"}},
    {SetLCDCtrl::kDialog, "lcd_bright-value",
     {"SET_DISPLAY_BRIGHTNESS_01", "SET_DISPLAY_BRIGHTNESS_02", "SET_DISPLAY_BRIGHTNESS_03", "SET_DISPLAY_BRIGHTNESS_04"}},
    {SetCamMenuCtrl::kDialog, "setting-front-bright-value",
     {"SET_NIGHT_BRIGHTNESS_01_STR", "SET_NIGHT_BRIGHTNESS_02_STR", "SET_NIGHT_BRIGHTNESS_03_STR",
      "SET_NIGHT_BRIGHTNESS_04_STR"}},
    {SetCamMenuCtrl::kDialog, "setting-front-zoom-value", {"FUNC_OFF", "FUNC_ON"}},
    {SetCamMenuCtrl::kDialog, "setting-back-reversal-value", {"DIRECT_VIEW", "REVERSE_VIEW"}},
    {SetLCDCtrl::kDialog, "lcd_off-value",
     {"SET_LCD_OFF_TIME_01", "SET_LCD_OFF_TIME_02", "SET_LCD_OFF_TIME_03", "SET_LCD_OFF_TIME_04", "SET_LCD_OFF_TIME_05"}},
};

// Scans the file as plain text, not as XML: key must be the first attribute after "<text ", one
// space on, and hold only capitals, digits and underscores. A key written otherwise counts as
// missing. Duplicate keys collapse in the set.
std::set<std::string> keysOf(const std::string& folder) {
  const std::string xml = readHostFile(std::string(DASHCAM_SOURCE_DIR) + "/share/themes/" + folder + "/translation.xml");
  std::set<std::string> out;
  static const std::regex re("<text key=\"([A-Z0-9_]+)\"");
  for (std::sregex_iterator it(xml.begin(), xml.end(), re), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// (widget name, text key) of every widget with a text in a dialog.
std::vector<std::pair<std::string, std::string>> textsOf(const std::string& dialog) {
  const std::string xml = readHostFile(std::string(DASHCAM_SOURCE_DIR) + "/" + dialog);
  std::vector<std::pair<std::string, std::string>> out;
  // [^>]* keeps the match inside one tag, so name has to stand before text in it. The text must
  // begin with a capital and go on in key form, which passes over literals such as "0/0" that need
  // no translation.
  static const std::regex re("name=\"([^\"]+)\"[^>]*text=\"([A-Z][A-Z0-9_]+)\"");
  for (std::sregex_iterator it(xml.begin(), xml.end(), re), end; it != end; ++it) out.emplace_back((*it)[1], (*it)[2]);
  return out;
}

class ScreenTexts : public cockpit::testing::ScreensTest {};

TEST_F(ScreenTexts, EveryKeyInEveryLanguageAndNoTextWiderThanItsWidget) {
  const char* dialogs[] = {MainMenuCtrl::kDialog, SetLiveCtrl::kTopDialog, SetLiveCtrl::kBottomDialog,
                           SetVoiceCtrl::kDialog, SetLEDCtrl::kDialog, SetSystemCtrl::kDialog,
                           SetSystemCtrl2::kDialog, SetBrowseCtrl::kDialog, SetMemoryCtrl::kDialog,
                           SetLCDCtrl::kDialog, SetTouchCtrl::kDialog, SetClockCtrl::kDialog,
                           SetCamMenuCtrl::kDialog, SetInfoCtrl::kDialog, "share/script/ldws_top.xml",
                           "share/script/ldws_body.xml", "share/script/ldws_bottom_main.xml"};
  // Counts the checks that got as far as the width measurement, so that empty lists cannot let the
  // test pass unnoticed.
  size_t measured = 0;
  for (const Language& lang : kLanguages) {
    SCOPED_TRACE(lang.folder);
    const std::set<std::string> keys = keysOf(lang.folder);
    MMSWindowManager::instance()->getTranslator()->setTargetLang(lang.code);
    // A missing key is only an EXPECT, so its width is still measured. The ASSERT on the widget
    // leaves just this lambda, and the loops go on with the next text. An ASSERT in the loops
    // themselves ends the whole test, with the remaining languages unchecked.
    auto check = [&](MMSWindow* w, const std::string& widget, const std::string& key) {
      EXPECT_TRUE(keys.count(key)) << key << " missing in " << lang.folder;
      MMSWidget* x = w->findWidget(widget);
      ASSERT_NE(nullptr, x) << widget;
      x->setText(key);
      // An overflow of 0 passes: the text may fill its widget exactly. The message shows the
      // translated text, since the key alone does not tell which wording is too long.
      EXPECT_LE(gui::testing::text_overflow(x), 0) << key << " in " << widget << ": \"" << x->getTranslatedText() << "\"";
      ++measured;
    };
    for (const char* d : dialogs) {
      MMSWindow* w = appContext.dialogManager.loadDialog(d);
      ASSERT_NE(nullptr, w) << d;
      const auto texts = textsOf(d);
      // With no pairs found the loop below would check nothing, so a dialog whose texts the
      // pattern does not match has to fail here.
      EXPECT_FALSE(texts.empty()) << d;
      for (const auto& [widget, key] : texts) check(w, widget, key);
      delete w;
    }
    {
      // The 99 zone names on the clock page's zone field.
      MMSWindow* w = appContext.dialogManager.loadDialog(SetClockCtrl::kDialog);
      ASSERT_NE(nullptr, w);
      // The number is padded to three digits: z = 7 gives UTC_TIMEZONE_007_STR. That is 20
      // characters and the terminator, well within the 32 of the buffer.
      for (int z = 0; z < SetClockCtrl::kZones; ++z) {
        char key[32];
        std::snprintf(key, sizeof key, "UTC_TIMEZONE_%03d_STR", z);
        check(w, "utc_label", key);
      }
      delete w;
    }
    for (const Dynamic& d : kDynamic) {
      MMSWindow* w = appContext.dialogManager.loadDialog(d.dialog);
      ASSERT_NE(nullptr, w) << d.dialog;
      // The keys of a row share one window, each setText replacing the text before it, so every
      // key is measured alone in the widget.
      for (const char* key : d.keys) check(w, d.widget, key);
      delete w;
    }
  }
  // The floor is 4 * 20 = 80 measurements over the four languages together. It is a lower bound
  // and not the exact count, so adding texts or rows does not call for a change here.
  EXPECT_GE(measured, 4u * (8 + 1 + 5 + 6));
}

}  // namespace
