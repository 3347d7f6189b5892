// The updater's controller base: the event-kind words its event router
// reads, the controller's name, the option buttons (unused here, kept as
// cockpit's), and the operations with which the update drives the board:
// touch, backlight, speaker level, LEDs, sounds, the display timer and the
// tiny-storage record tinyCfg in NAND.
//
// tinyCfg is cockpit's 1024-byte NAND record (cockpit/SettingsRecords.h).
// The updater reads `language` and writes the image processor's version
// (bytes 12..19); every other byte, from byte 20 on, goes back to NAND as it
// was read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mms.h"

namespace updater {

// The record in memory: 1024 bytes and the 24 after them, as the device's.
struct TinyStorage {
  uint8_t bytes[1048];
  int32_t word(int i) const;
  void setWord(int i, int32_t v);
  int32_t language() const { return word(1); }
  int32_t ispMajor() const { return word(3); }
  int32_t ispMinor() const { return word(4); }
  bool hasTag() const;
  void setDefaults();
};

// The process's one record (the controller is the only user).
TinyStorage& tinyCfg();

struct ButtonConn {
  MMSWidget* widget = nullptr;
  MMSLabelWidget* label = nullptr;
  MMSImageWidget* image = nullptr;
  int32_t item = 0;
  int32_t count = 1;
  std::vector<std::string> labels;
  std::vector<std::string> images;
};

class BaseCtrl {
 public:
  BaseCtrl();
  virtual ~BaseCtrl();
  BaseCtrl(const BaseCtrl&) = delete;
  BaseCtrl& operator=(const BaseCtrl&) = delete;

  // Virtual operations, in the device's order.
  virtual void runHandleInput() = 0;
  virtual void startInputTimer() = 0;
  virtual void postKeyPressEvent() = 0;
  virtual void spareHook() = 0;
  virtual void runRecordEvent(const std::string& status, const std::string& value) = 0;
  virtual void runTimeOutEvent(bool flag);
  virtual void runShutDownEvent();
  virtual void pushWindows(const std::vector<MMSWindow*>& windows);
  virtual void popWindows(bool pop);
  virtual bool init() = 0;
  virtual bool loadDialog() = 0;
  virtual void showCurrWindows(bool show) = 0;
  virtual bool releaseCurrWindows() = 0;
  virtual bool loadingCurrentWindows() = 0;
  virtual void buttons_init(int selected);
  virtual void buttons_getPress(int x, int y);
  virtual MMSWidget* buttons_getRelese(int x, int y);
  virtual void buttons_getRect(MMSWidget* widget, MMSFBRectangle* rect);

  // The board.
  static void setTouchEnable(bool on);
  // 0..3: 500, 1600, 2900, 5000; any other level: 0 (off).
  static void setBacklight(int level);
  // 0..5; any other level runs nothing.
  static void setSpeakerVolume(int level);
  static void setFrontRearLed(int value);
  // share/<file> on the prompt player, dropped when it is busy.
  static void playSound(const std::string& file);
  // The updater's voice prompts stay silent.
  static void playPrompt(const std::string& file) { (void)file; }
  // The display timer's expiry (never started in the updater).
  static void displayTimeOut();

  bool tinyStorageToSysConfig();
  bool loadTinyStorage();
  bool saveTinyStorage();
  void readTinyStorage();
  void writeTinyStorage();

  int32_t micomEventKind = 0;
  int32_t recordEventKind = 0;
  int32_t timeOutEventKind = 0;
  int32_t shutDownEventKind;  // set by the derived class
  std::string ctrlName;
  MMSWidget* pressedWidget = nullptr;
  std::vector<std::unique_ptr<ButtonConn>> buttons;

 private:
  void logRecord(const uint8_t* b);
  std::vector<std::vector<MMSWindow*>> screens_;
};

}  // namespace updater
