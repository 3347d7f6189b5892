// The base of every controller of cockpit. Beside the screen-controller part
// (subscriptions, the virtual interface, option buttons, screen stack and
// display timer) it carries, as members, the operations on the program-wide
// settings records and the small device and prompt operations every
// controller uses. Those act on program-wide data and need nothing of the
// controller they are called on, so most are static.
#pragma once

#include <cstdint>
#include <string>

#include "AppState.h"
#include "SettingsRecords.h"

class BaseCtrl {
 public:
  // ==== Controller base: subscriptions, virtual interface, option buttons,
  // ==== screen stack, display timer (BaseCtrl.cpp) ====

  // The class name printed by the log macro and searched by name.
  std::string ctrlName;

  // ==== Settings records (BaseCtrl.settings.cpp) ====

  // The program-wide SysInfo.
  static SysInfo* getSysInfoRecord();
  // 1 when sysenv.cfg was loaded into SysInfo, else 0 (record unchanged).
  static int readSysInfo();
  // Whether the next four bytes of an open file are SYSENV_MAGIC.
  static bool checkSysInfoMagic(int fd);
  // Writes the magic and the record to `path` through a temporary file,
  // fsync and rename, so a power cut leaves the old file or the new one.
  // 1 when everything was written, 0 otherwise (the old file stays).
  static int saveSysInfo(const char* path, const SysInfo* record);
  // 1 when the settings came from the card, 0 when the in-memory record (the
  // defaults) was written to a new file.
  static int loadSysInfo();
  // 1 when the scratch file could be opened (the record then loaded or reset
  // to defaults), 0 when not.
  static int loadTinyStorage();
  // 1 when tinyCfg was written to the scratch file and copied to NAND.
  static int saveTinyStorage();
  // The same pair for the G-sensor offsets.
  static int loadGsensorStorage();
  static int saveGsensorStorage();
  // Lane calibration: tinyCfg (flash) to SysInfo (card) and back.
  static int tinyStorageToSysConfig();
  static int SysConfigToTinyStorage();
  // Applies tinyCfg's language (setLanguage).
  static int tinyStorageToLanguage();
  // Whether the card-format reminder is due.
  static bool isReserveFormatTime();

  // ==== Device settings helpers (BaseCtrl.device.cpp) ====

  static void setFrontLed(int state);
  static void setFrontLedTwinkle(int pattern);
  static void setRearLed(int state);
  static void setRearLedTwinkle(int pattern);
  static void setBacklight(int level);
  static void setTouchEnable(bool on);
  static void setTouchResume(bool on);
  static void setGpsEnable(bool on);
  static void setRearCameraMirror(bool on);
  static void setRearCameraPlugOutCheck(bool on);
  static void setRearCameraPlugInCheck(bool on);
  static void setMicSwitch(int toggle);
  static std::string getLanguageDir(int code);
  static void setLanguage(int code);
  // Format the card from the running system / at start-up, then reboot.
  // They return only when the formatter could not be started or failed.
  static void runDiskFormat();
  static void runDiskFormatBootSys(int probe);

  // ==== Prompts (BaseCtrl.prompts.cpp) ====

  // The touch click; restartTimer keeps the display awake.
  void playClick(bool restartTimer);
  static void playSound(const std::string& file);
  static void playVoice(const std::string& file);
  static void playVoiceIfIdle(const std::string& file);
  static void playLastVoice(const std::string& file);
};
