// The item of an option button as a settings word: a button this showing
// could not register (its widget missing from the dialog) keeps the stored
// word, where getButtonsConnItemPos would give 0 and store it.
#pragma once

#include <string>

#include "BaseCtrl.h"

inline bool isButtonRegistered(const BaseCtrl& screen, const std::string& name) {
  for (const ButtonConn* b : screen.buttons)
    if (b->widget != nullptr && b->widget->getName() == name) return true;
  return false;
}

inline int32_t itemOrWord(BaseCtrl& screen, const std::string& name, int32_t word) {
  return isButtonRegistered(screen, name) ? screen.getButtonsConnItemPos(name) : word;
}
