// The sound page (SetVoiceCtrl.h).
#include "screens/SetVoiceCtrl.h"

#include "AudioPlayCtrl.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "PopupCtrl.h"
#include "screens/OptionItems.h"

namespace {

// Moves three settings between the record and cycling buttons along two paths. The touch click is
// saved inside the press and rolled back if that fails. Speaker and microphone stay in their
// buttons until storeChanges copies them to the record and applyChanges hands them to the player
// and the capture switch. touchChanged_ joins the paths: a click already saved still counts as a
// change on leaving.
constexpr const char* kMicLooks[2][2] = {
    {"share/images/volum/voice-rec-on-n.png", "share/images/volum/voice-rec-on-p.png"},
    {"share/images/volum/voice-rec-off-n.png", "share/images/volum/voice-rec-off-p.png"}};

}  // namespace

SetVoiceCtrl::SetVoiceCtrl() : SettingsScreen("SetVoiceCtrl", kDialog) {}

bool SetVoiceCtrl::registerWidgets() {
  setButtonsConnWidthLabel(screenWindow, "Touch-Volum", 2, "FUNC_ON", "", "FUNC_OFF", "");
  setButtonsConnWidthImg(screenWindow, "Speaker-Volum", 6, "", "share/images/volum/Volum-Level-0.png", "",
                         "share/images/volum/Volum-Level-1.png", "", "share/images/volum/Volum-Level-2.png", "",
                         "share/images/volum/Volum-Level-3.png", "", "share/images/volum/Volum-Level-4.png", "",
                         "share/images/volum/Volum-Level-5.png");
  setButtonsConnWidthLabel(screenWindow, "Mic-Toggle", 2, "FUNC_ON", "", "FUNC_OFF", "");
  touchVolumButton_ = screenWindow->findWidget("Touch-Volum");
  touchChanged_ = false;
  // Only the click button is required; without the speaker or microphone button the page still
  // opens.
  return touchVolumButton_ != nullptr;
}

void SetVoiceCtrl::getSysInfo() {
  const SysInfo* r = getSysInfoRecord();
  setButtonsConnItemPos("Touch-Volum", r->touchVolum);
  setButtonsConnItemPos("Speaker-Volum", r->speakerVolum);
  setButtonsConnItemPos("Mic-Toggle", r->micToggle);
  setMicToggleImage(r->micToggle);
  CLOG("touch:%d   speak:%d\t  micToggle:%d", r->touchVolum, r->speakerVolum, r->micToggle);
}

void SetVoiceCtrl::onButton(const std::string& name) {
  if (!initSucceeded()) return;
  if (name == "Touch-Volum") {
    setTouchVolum(getButtonsConnItemPos("Touch-Volum"));
  } else if (name == "Speaker-Volum") {
    setSpeakerVolume(getButtonsConnItemPos("Speaker-Volum"));
  } else if (name == "Mic-Toggle") {
    setMicToggleImage(getButtonsConnItemPos("Mic-Toggle"));
  }
}

// The click is stored at once: the next tap already plays by it.
void SetVoiceCtrl::setTouchVolum(int item) {
  SysInfo* r = getSysInfoRecord();
  if (item == r->touchVolum) return;
  const int old = r->touchVolum;
  r->touchVolum = item;
  // The record is changed first because it is what gets saved, so a failure has to undo both the
  // word and the button.
  if (saveSysInfo(settings::kSysEnvPath, r) != 1) {
    CLOG("%s: saveSysInfo failed, the click stays %d", ctrlName.c_str(), old);
    r->touchVolum = old;
    setButtonsConnItemPos("Touch-Volum", old);
    if (appContext.popupCtrl) appContext.popupCtrl->popup_save_check(2, kSaveFailedText);
    return;
  }
  // Two presses, 0 -> 1 -> 0, bring the flag back to false, so leaving sees no change although
  // both were saved.
  touchChanged_ = !touchChanged_;
}

void SetVoiceCtrl::setMicToggleImage(int item) {
  // The item indexes kMicLooks, which has two rows.
  if (item != 0 && item != 1) return;
  MMSWidget* w = screenWindow ? screenWindow->findWidget("Mic-Toggle") : nullptr;
  if (w == nullptr) return;
  w->setImageName(kMicLooks[item][0], false);
  w->setSelImageName(kMicLooks[item][0], false);
  w->setPressedImageName(kMicLooks[item][1], false);
  w->setSelPressedImageName(kMicLooks[item][1]);
}

bool SetVoiceCtrl::storeChanges(SysInfo* r) {
  const int speaker = itemOrWord(*this, "Speaker-Volum", r->speakerVolum);
  const int mic = itemOrWord(*this, "Mic-Toggle", r->micToggle);
  // A stored word that the button cannot show counts as a change too: 9 shows as item 0, differs,
  // and is stored as 0.
  const bool changed = speaker != r->speakerVolum || mic != r->micToggle || touchChanged_;
  r->speakerVolum = speaker;
  r->micToggle = mic;
  return changed;
}

void SetVoiceCtrl::applyChanges() {
  const SysInfo* r = getSysInfoRecord();
  if (appContext.audioPlayCtrl) appContext.audioPlayCtrl->setVolume(r->speakerVolum);
  // Also when it did not change: the capture controls follow the record.
  setMicSwitch(r->micToggle);
}
