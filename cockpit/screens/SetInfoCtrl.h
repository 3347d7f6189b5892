// The information page: the user-interface and image-processor versions,
// and the language. Each arrow press steps English -> Korean -> Japanese ->
// English at once: the page is drawn again in the new language, the main
// window takes that theme's background and the choice is stored in tiny
// storage (no sysenv.cfg, no popup).
#pragma once

#include "screens/SettingsScreen.h"

class SetInfoCtrl : public SettingsScreen {
 public:
  static constexpr const char* kDialog = "share/script/qtr-7100_info.xml";
  static constexpr int kMajor = 1, kMinor = 66;  // the user-interface version, 1.66
  SetInfoCtrl();

  void getSysInfo() override;
  bool loadingCurrentWindows() override;
  // Tiny storage written (after each step and on leaving).
  void setSysInfo() override;
  // The stored language's next one, applied.
  void changeLanguage();
  // The framework's language code of a stored language (0 Korean, 1
  // English, 2 Japanese; others as Korean).
  static int languageCode(int language);

 protected:
  bool registerWidgets() override;
  void onButton(const std::string& name) override;

 private:
  void showLanguageIcon(int language);
  void showVersions();
  // The eight widgets hidden and shown again around a language switch.
  MMSWidget* texts_[8] = {};
  MMSWidget* debugVersionLabel_ = nullptr;
  MMSWidget* versionInfoLabel_ = nullptr;
  MMSWidget* ispVersionInfoLabel_ = nullptr;
  MMSWidget* languageIcon_ = nullptr;
};
