// The information page (SetInfoCtrl.h).
#include "screens/SetInfoCtrl.h"

#include <cstdio>

#include "Log.h"

namespace {

// Hidden and shown again around a switch, in this order.
constexpr const char* kTexts[8] = {"info-language-box", "title",        "setlanguage",  "qtrinfo",
                                   "version",           "isp_version", "version_info", "isp_version_info"};
constexpr const char* kIcon = "share/images/info/info-language-icon.png";
constexpr const char* kJapanIcon = "share/images/info/japan/info-language-icon.png";

}  // namespace

SetInfoCtrl::SetInfoCtrl() : SettingsScreen("SetInfoCtrl", kDialog) {}

// Stored 0, 1 and 2 become 1, 2 and 3; anything else becomes 1, as for Korean. Keep the two
// numberings apart: tiny storage holds the first, setLanguage takes the second.
int SetInfoCtrl::languageCode(int language) { return language == 1 ? 2 : language == 2 ? 3 : 1; }

bool SetInfoCtrl::registerWidgets() {
  setButtonsConn(screenWindow, "info_next", 1);
  setButtonsConn(screenWindow, "info_back", 1);
  // Set only in debug mode, and showVersions tests it for null. The same widget is also in kTexts,
  // so the page needs it in both modes.
  debugVersionLabel_ = appState.versionDebug ? screenWindow->findWidget("version") : nullptr;
  for (int i = 0; i < 8; ++i)
    if ((texts_[i] = screenWindow->findWidget(kTexts[i])) == nullptr) return false;
  // Tied to the order of kTexts: entry 6 is "version_info", entry 7 "isp_version_info".
  versionInfoLabel_ = texts_[6];
  ispVersionInfoLabel_ = texts_[7];
  languageIcon_ = screenWindow->findWidget("info-language-icon");
  return languageIcon_ != nullptr;
}

void SetInfoCtrl::getSysInfo() { showLanguageIcon(appState.tinyCfg.language); }

// A value other than 0, 1 or 2 leaves the picture as it is.
void SetInfoCtrl::showLanguageIcon(int language) {
  if (language == 0 || language == 1) languageIcon_->setImageName(kIcon);
  if (language == 2) languageIcon_->setImageName(kJapanIcon);
}

bool SetInfoCtrl::loadingCurrentWindows() {
  const bool ok = SettingsScreen::loadingCurrentWindows();
  if (ok) showVersions();
  return ok;
}

// Debug mode shows the fixed texts "B:017:K:030" and "A:170:R:015" and leaves the image
// processor's label alone. Otherwise the labels get "1.66" and the record's two numbers, unpadded.
void SetInfoCtrl::showVersions() {
  char text[32];
  if (appState.versionDebug && debugVersionLabel_ != nullptr) {
    std::snprintf(text, sizeof text, "B:%03d:K:%03d", 17, 30);
    debugVersionLabel_->setText(text);
    std::snprintf(text, sizeof text, "A:%03d:R:%03d", 170, 15);
    versionInfoLabel_->setText(text);
    return;
  }
  std::snprintf(text, sizeof text, "%d.%02d", kMajor, kMinor);
  versionInfoLabel_->setText(text);
  const SysInfo* r = getSysInfoRecord();
  CLOG("ISP version: %d.%d", r->ispMajorVersion, r->ispMinorVersion);
  std::snprintf(text, sizeof text, "%d.%d", r->ispMajorVersion, r->ispMinorVersion);
  ispVersionInfoLabel_->setText(text);
}

void SetInfoCtrl::onButton(const std::string& name) {
  if (!initSucceeded()) return;
  // Both arrows step the same way round, and each step is stored at once.
  if (name == "info_next" || name == "info_back") {
    changeLanguage();
    setSysInfo();
  }
}

void SetInfoCtrl::changeLanguage() {
  const int now = appState.tinyCfg.language;
  // The cycle is 1, 0, 2 and back to 1; an unknown value starts again at 0.
  const int next = now == 1 ? 0 : now == 0 ? 2 : now == 2 ? 1 : 0;
  const int code = languageCode(next);
  appState.tinyCfg.language = next;
  if (appContext.mainWindow)
    appContext.mainWindow->setBgImagePath("share/themes/" + getLanguageDir(code) + "image/main_bg.png");
  languageIcon_->setImageName(next == 2 ? kJapanIcon : kIcon);
  // The texts are hidden and the window redrawn before the language changes, then shown and
  // redrawn after it, so the switch happens while they are out of sight.
  for (MMSWidget* w : texts_) w->setVisible(false, false);
  screenWindow->refresh();
  setLanguage(code);
  for (MMSWidget* w : texts_) w->setVisible(true, false);
  screenWindow->refresh();
}

void SetInfoCtrl::setSysInfo() {
  if (!initSucceeded()) {
    CLOG("%s: not shown whole, nothing stored", ctrlName.c_str());
    return;
  }
  CLOG("Language = %d", appState.tinyCfg.language);
  if (saveTinyStorage() != 1) CLOG("%s: the language %d not stored", ctrlName.c_str(), appState.tinyCfg.language);
}
