// The updater's controller: the whole update runs inside its constructor, on
// the main thread: the background picture for the stored language, the
// debug switches, the image-processor download (SysCtrl.isp.cpp), then the
// system images' check, flashing, clean-up and reboot (SysCtrl.flash.cpp).
// With nothing to install, or after a failed or refused update, it ends in a
// wait that only a signal interrupts; its thread (threadMain, started by
// main afterwards) keeps the microcontroller link alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "BaseCtrl.h"
#include "mms.h"

namespace updater {

class PopupCtrl;
class SerialCtrl;

// The debug switches of /mnt/SD0/Configs/debug.xml.
struct SysStatRecord {
  int32_t temperature = 0;
  int32_t displayTimeoutDisable = 0;
  int32_t nodelete = 0;
  int32_t highTempNoCheck = 0;
  int32_t tempCheckTimeSet = 250;
  int32_t versionDebug = 0;
};
SysStatRecord& SysStat();
void loadDebugConfig();
void parseDebugFunc(const char* name, const char* enable);

// The image processor's file types, by keyword in the file name.
enum IspMode : int {
  MODE_REG_FIRMWARE = 0,
  MODE_REG_NORMAL = 1,
  MODE_REG_FACTORY = 2,
  MODE_REG_MT = 3,
  MODE_REG_ICON = 4,
  MODE_REG_LOGO = 5,
  MODE_REG_FONT = 6,
  MODE_REG_MCU0 = 7,
  MODE_REG_MCU1 = 8,
  MODE_NONE = 255,
};
IspMode ispGetMode(const std::string& path);
const char* ispModeName(int mode);
// Fills the 25 header bytes into out (32 bytes).
void ispMakeHeader(uint8_t modeByte, uint32_t length, uint16_t checksum, char out[32]);
// Major and minor of a REGN file name ("..._V1.023.bin" gives 1 and 23);
// false when the name holds no "_V" or no "." after it.
bool ispParseVersion(const std::string& path, int32_t* major, int32_t* minor);

// Fatal signals: back-trace and name on stderr; the reboot is handed to a
// thread, which defers it while the system images are being flashed.
void installSignalHandlers();
void restoreSignalHandlers();
void sig_handler(int signo);
void printBackTrace(const char* title);
// The flashing phase, during which a signal's reboot waits for the update.
void setFlashing(bool on);

void* get_shm(int32_t key);

class SysCtrl : public BaseCtrl, public MMSThread {
 public:
  SysCtrl();
  ~SysCtrl() override;

  void runHandleInput() override {}
  void startInputTimer() override {}
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string&, const std::string&) override {}
  void runTimeOutEvent(bool) override {}
  void runShutDownEvent() override;
  bool init() override;
  bool loadDialog() override;
  void showCurrWindows(bool) override {}
  bool releaseCurrWindows() override { return true; }
  bool loadingCurrentWindows() override { return true; }
  void threadMain() override;

  void onEvent(MMSEvent* event);

  // The download (SysCtrl.isp.cpp).
  bool ispUpgradeMain();
  int listDir(const std::string& dir);
  static int ispSerialOpen(const std::string& device, int baud);
  uint32_t ispBinaryOpen(const std::string& path);
  void ispUpdateVersion(const std::string& path);
  static int readNoEraseFirmware();

  // The flashing and the reboot (SysCtrl.flash.cpp).
  bool systemUpgrade();
  [[noreturn]] void systemReboot();
  static bool isSdCardMounted();

 private:
  void showFailure();
  bool waitPopup();

  void* overlayShm = nullptr;
  bool threadQuit = false;
  bool ispDone = false;
  std::vector<std::string> ispFileList;
  std::vector<uint8_t> ispFileBuffer;
  // Logical paths of the image-processor files that were taken.
  std::set<std::string> ispTaken;
};

// Program-wide objects of the updater.
struct UpdaterApp {
  MMSDialogManager dialogManager;
  MMSDialogManager popupDialogManager;
  MMSTheme* dialogTheme = nullptr;
  MMSWindow* mainWindow = nullptr;
  PopupCtrl* popupCtrl = nullptr;
  SerialCtrl* serialCtrl = nullptr;
  std::vector<BaseCtrl*> ctrlList;
  MMSTimer* displayTimer = nullptr;
  MMSEventSignup* signup = nullptr;
};
UpdaterApp& app();

}  // namespace updater
