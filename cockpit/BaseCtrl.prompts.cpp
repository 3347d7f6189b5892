// Prompts of every controller: sounds from share/, voice prompts from the
// theme folder of the current language, through the prompt player.
#include <string>

#include "AppState.h"
#include "AudioPlayCtrl.h"
#include "BaseCtrl.h"

namespace {

std::string voiceFolder() {
  const int lang = appContext.translator ? appContext.translator->getTargetLang() : 2;
  return "share/themes/" + BaseCtrl::getLanguageDir(lang);
}

bool voiceAllowed() { return appState.sysInfo.speakerVolum != 0 || appState.tempLcdOff == 1; }

}  // namespace

__attribute__((weak)) void BaseCtrl::playSound(const std::string& file) {
  if (appState.sysInfo.speakerVolum == 0 || appContext.audioPlayCtrl == nullptr) return;
  appContext.audioPlayCtrl->playIfIdle(("share/" + file).c_str());
}

__attribute__((weak)) void BaseCtrl::playVoice(const std::string& file) {
  if (!voiceAllowed() || appContext.audioPlayCtrl == nullptr) return;
  appContext.audioPlayCtrl->play((voiceFolder() + file).c_str());
}

__attribute__((weak)) void BaseCtrl::playVoiceIfIdle(const std::string& file) {
  if (!voiceAllowed() || appContext.audioPlayCtrl == nullptr) return;
  appContext.audioPlayCtrl->playIfIdle((voiceFolder() + file).c_str());
}

__attribute__((weak)) void BaseCtrl::playLastVoice(const std::string& file) {
  if (appContext.audioPlayCtrl == nullptr) return;
  appContext.audioPlayCtrl->closeQueue();
  if (!voiceAllowed()) return;
  appContext.audioPlayCtrl->playAlways((voiceFolder() + file).c_str());
}
