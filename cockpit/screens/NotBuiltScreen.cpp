// A screen of the tree not built yet (NotBuiltScreen.h).
#include "screens/NotBuiltScreen.h"

#include <algorithm>

#include "Log.h"

NotBuiltScreen::NotBuiltScreen(const std::string& name) {
  ctrlName = name;
  appContext.ctrlList.push_back(this);
  disableTimeOutEvent();
  disableInput();
}

void NotBuiltScreen::showCurrWindows(bool show) {
  if (show) CLOG("%s is not built yet", ctrlName.c_str());
}

// Takes the object back out of ctrlList, so that no pointer to a deleted screen stays there; if it
// is absent, nothing is erased.
NotBuiltScreen::~NotBuiltScreen() {
  auto& l = appContext.ctrlList;
  l.erase(std::remove(l.begin(), l.end(), this), l.end());
}
