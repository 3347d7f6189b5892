// The memory-card page (SetMemoryCtrl.h).
#include "screens/SetMemoryCtrl.h"

#include <unistd.h>

#include <string>

#include "DeviceUtil.h"
#include "Log.h"
#include "PopupCtrl.h"
#include "SysCtrl.h"
#include "screens/OptionItems.h"
#include "screens/ToRecorder.h"

namespace {

// The shares shown for each preset, rounded; fenwix's own quotas for a
// preset are in its disk manager.
constexpr const char* kShares[SetMemoryCtrl::kPresets][3] = {
    {"60%", "30%", "10%"}, {"30%", "60%", "10%"}, {"80%", "10%", "10%"}, {"40%", "10%", "50%"}};
// Same order as the columns of kShares, so one index picks both a label and its text.
constexpr const char* kShareNames[3] = {"inf_ratio", "mot_ratio", "evt_ratio"};
constexpr const char* kFormatImage = "share/images/popup/popup-L/format.png";

}  // namespace

SetMemoryCtrl::SetMemoryCtrl() : SettingsScreen("SetMemoryCtrl", kDialog) {}

// Fails when one of the three share labels is missing from the dialog. The labels are looked up
// once here and kept in shares_ for showDiskRatio.
bool SetMemoryCtrl::registerWidgets() {
  setButtonsConn(screenWindow, "mem_format", 1);
  setButtonsConnWidthLabel(screenWindow, "mem_format_week", 2, "MEMORY_WEEK1", "", "MEMORY_WEEK2", "");
  setButtonsConn(screenWindow, "mem_disk_ratio", kPresets);
  for (int i = 0; i < 3; ++i) {
    shares_[i] = screenWindow->findWidget(kShareNames[i]);
    if (shares_[i] == nullptr) return false;
  }
  return true;
}

// Puts both buttons at their stored positions, then draws the pictures and shares that belong to
// the stored preset.
void SetMemoryCtrl::getSysInfo() {
  const SysInfo* r = getSysInfoRecord();
  setButtonsConnItemPos("mem_format_week", r->memFormatWeek);
  setButtonsConnItemPos("mem_disk_ratio", r->memDiskRatio);
  showDiskRatio(screenWindow->findWidget("mem_disk_ratio"), r->memDiskRatio);
}

void SetMemoryCtrl::showDiskRatio(MMSWidget* ratio, int32_t preset) {
  // The preset indexes kShares, so a stored value outside 0..3 must stop here.
  if (preset < 0 || preset >= kPresets) return;
  if (ratio != nullptr) {
    // Picture files count from 1 and presets from 0: preset 2 loads 3-n.png and 3-p.png, and its
    // labels read 80%, 10% and 10%.
    const std::string base = "share/images/memory/" + std::to_string(preset + 1);
    ratio->setImageName(base + "-n.png", false);
    ratio->setSelImageName(base + "-n.png", false);
    ratio->setPressedImageName(base + "-p.png", false);
    ratio->setSelPressedImageName(base + "-p.png");
  }
  for (int i = 0; i < 3; ++i)
    if (shares_[i] != nullptr) shares_[i]->setText(kShares[preset][i]);
}

bool SetMemoryCtrl::sendMemoryRatio(int32_t preset) {
  if (appContext.systemMsgQ) appContext.systemMsgQ->sendQ(dashcam::MBOX_DISK, dashcam::MSG_UI_SET_MEMORYRATIO, preset);
  return true;
}

// A new split is only drawn here. Storing it and telling the recorder wait for storeChanges and
// applyChanges, and the reminder period needs no drawing of its own.
void SetMemoryCtrl::onButton(const std::string& name) {
  if (!initSucceeded()) return;
  if (name == "mem_disk_ratio") {
    showDiskRatio(screenWindow->findWidget("mem_disk_ratio"), getButtonsConnItemPos("mem_disk_ratio"));
  } else if (name == "mem_format") {
    formatNow();
  }
}

// Asks first, and returns with nothing touched unless the answer is yes. After a yes, touch is
// turned off and the main window hidden before the formatter runs, and neither is restored here,
// because the way out is a restart.
void SetMemoryCtrl::formatNow() {
  PopupCtrl* p = screens::popup();
  if (p == nullptr) return;
  p->show_L2_Window(10, "SET_FORMAT_NOTI_STR1", "SET_FORMAT_NOTI_STR2", kFormatImage);
  while (p->isPopupBusy()) {
  }
  p->showWindow(false, true);
  if (!p->getYesResult()) return;
  setTouchEnable(false);
  if (appContext.mainWindow) appContext.mainWindow->hide();
  runDiskFormat();
  // Back here only when the formatter never started: the card is unmounted
  // and fenwix stopped. Said, then the unit restarts.
  CLOG("%s: the card format did not start", ctrlName.c_str());
  p->showWindow(false, true);
  p->popup_save_check(3, kSaveFailedText);
  rebootAfterFailedFormat();
}

// Does not return: after the direct request it runs the reboot command again every second until
// the unit goes down.
void SetMemoryCtrl::rebootAfterFailedFormat() {
  if (appContext.sysCtrl) appContext.sysCtrl->requestDirectReboot();
  for (;;) {
    runCommand({"/sbin/reboot"});
    ::sleep(1);
  }
}

bool SetMemoryCtrl::storeChanges(SysInfo* r) {
  const int week = itemOrWord(*this, "mem_format_week", r->memFormatWeek);
  const int preset = itemOrWord(*this, "mem_disk_ratio", r->memDiskRatio);
  // Compared before the record is overwritten below; afterwards both sides would be equal and no
  // change would ever be reported.
  const bool changed = week != r->memFormatWeek || preset != r->memDiskRatio;
  r->memFormatWeek = week;
  r->memDiskRatio = preset;
  return changed;
}

// Also when only the reminder changed: fenwix is always told the preset.
void SetMemoryCtrl::applyChanges() { sendMemoryRatio(getSysInfoRecord()->memDiskRatio); }
