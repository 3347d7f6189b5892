// The window manager with its translator and theme manager.
#pragma once

#include <sigc++/sigc++.h>

#include <map>
#include <mutex>
#include <string>

#include "mmswindow.h"

// Language codes of the translator's target language and their theme
// folders under share/themes/: 1 "Korea", 2 "default", 3 "Japan",
// 12 "China", 16 "Russia" (any other code uses "default").
class MMSTranslator {
 public:
  // Switches the language: loads share/themes/<folder>/translation.xml and
  // redraws every shown text. A missing file leaves every key as it stands.
  void setTargetLang(int code);
  int getTargetLang() const;
  // The translation of key, or key itself when there is none.
  std::string translate(const std::string& key) const;
  static std::string folderOf(int code);

 private:
  mutable std::mutex m_;
  int lang_ = 2;
  std::map<std::string, std::string> table_;
};

class MMSTheme {
 public:
  explicit MMSTheme(const std::string& name) : name_(name) {}
  std::string getName() const { return name_; }
  // "share/themes/<name>/"
  std::string getPath() const { return "share/themes/" + name_ + "/"; }

 private:
  std::string name_;
};

class MMSThemeManager {
 public:
  // Selects the theme folder share/themes/<name>/; false (theme unchanged)
  // when the folder does not exist.
  bool setTheme(const std::string& name);
  std::string getThemeName() const;
  std::string getThemePath() const;

 private:
  mutable std::mutex m_;
  std::string name_ = "default";
};

class MMSWindowManager {
 public:
  static MMSWindowManager* instance();
  MMSTranslator* getTranslator() { return &translator_; }
  MMSThemeManager* getThemeManager() { return &themes_; }
  // The window kept above every other top-level window until another takes
  // its place (nullptr: none).
  void setToplevelWindow(MMSWindow* w);
  MMSWindow* getToplevelWindow() const;

 private:
  MMSTranslator translator_;
  MMSThemeManager themes_;
};
