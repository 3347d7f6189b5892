// Prompts: the touch click, sounds and voice prompts, handed to the prompt
// player. Sounds are under share/, voice prompts under the current
// language's theme folder.
#include "AudioPlayCtrl.h"
#include "BaseCtrl.h"
#include "Log.h"
#include "mmswindowmanager.h"

namespace {

AudioPlayCtrl* player() { return appContext.audioPlayCtrl; }

std::string voice_path(const std::string& file) {
  MMSTranslator* t = appContext.translator ? appContext.translator : MMSWindowManager::instance()->getTranslator();
  return "share/themes/" + BaseCtrl::getLanguageDir(t->getTargetLang()) + file;
}

// Voice prompts are heard unless the speaker is off, and also then while
// the display is off for heat (the prompt is then the only sign of life).
bool voice_allowed() { return appState.sysInfo.speakerVolum != 0 || appState.tempLcdOff == 1; }

}  // namespace

void BaseCtrl::playClick(bool restartTimer) {
  if (appState.sysInfo.touchVolum != 0) {
    CLOG("Off");
  } else if (player() != nullptr) {
    player()->playIfIdle("share/sound/waterdrop.pcm");
  }
  if (restartTimer) displayTimerStart();
}

void BaseCtrl::playSound(const std::string& file) {
  if (appState.sysInfo.speakerVolum != 0 && player() != nullptr) player()->playIfIdle(("share/" + file).c_str());
}

void BaseCtrl::playVoice(const std::string& file) {
  if (voice_allowed() && player() != nullptr) player()->play(voice_path(file).c_str());
}

void BaseCtrl::playVoiceIfIdle(const std::string& file) {
  if (voice_allowed() && player() != nullptr) player()->playIfIdle(voice_path(file).c_str());
}

void BaseCtrl::playLastVoice(const std::string& file) {
  if (player() == nullptr) return;
  player()->closeQueue();
  if (voice_allowed()) player()->playAlways(voice_path(file).c_str());
}
