// The screen-controller part of BaseCtrl: subscriptions, the default bodies
// of the virtual interface, option buttons with their hit-testing, the
// screen stack and the display timer.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "BaseCtrl.h"
#include "Log.h"
#include "SystemMsgQ.h"

namespace {

const char* const kLog = "BaseCtrl";
const char* const kValueSuffix = "-value";
// The screens' back and home keys: the top corners, whatever the widgets'
// own size (the display is 480 pixels wide).
const MMSFBRectangle kBackRect(416, 0, 64, 55);
const MMSFBRectangle kHomeRect(0, 0, 64, 55);

std::recursive_mutex& stackMutex() {
  static std::recursive_mutex m;
  return m;
}

// fenwix closes its files on MSG_POWER_OFF_ALL_INSTANTLY; give it that long.
constexpr int kRecorderCloseMs = 10000;

bool processGone(pid_t pid) {
  int st;
  if (::waitpid(pid, &st, WNOHANG) == pid) return true;  // ours, reaped now
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

BaseCtrl::BaseCtrl() = default;

BaseCtrl::~BaseCtrl() {
  std::lock_guard<std::recursive_mutex> l(buttonsMutex_);
  for (ButtonConn* b : buttons) delete b;
  buttons.clear();
}

// ---- Default bodies ------------------------------------------------------------

void BaseCtrl::runTimeOutEvent() { showCurrWindows(false); }
void BaseCtrl::runShutDownEvent() {}
void BaseCtrl::setSysInfo() {}
void BaseCtrl::getSysInfo() {}
void BaseCtrl::setVisible(bool) {}

// ---- Screen stack ------------------------------------------------------------------

void BaseCtrl::showAndWait(const std::vector<MMSWindow*>& screen) {
  for (MMSWindow* w : screen) {
    w->show();
    w->waitUntilShown();
  }
}

void BaseCtrl::hideAndWait(const std::vector<MMSWindow*>& screen) {
  for (MMSWindow* w : screen) {
    w->hide();
    w->waitUntilHidden();
  }
}

void BaseCtrl::pushWindows(MMSWindow* w1, MMSWindow* w2, MMSWindow* w3, MMSWindow* w4, MMSWindow* w5, bool show1,
                           bool show2, bool show3, bool show4, bool show5) {
  setTouchEnable(false);
  {
    std::lock_guard<std::recursive_mutex> l(stackMutex());
    std::vector<MMSWindow*> screen;
    MMSWindow* const ws[5] = {w1, w2, w3, w4, w5};
    const bool shows[5] = {show1, show2, show3, show4, show5};
    for (int i = 0; i < 5; ++i) {
      if (ws[i] == nullptr) continue;
      screen.push_back(ws[i]);
      if (shows[i]) showAndWait({ws[i]});
    }
    auto& stack = appContext.screenStack;
    if (!stack.empty()) hideAndWait(stack.back());
    stack.push_back(screen);
  }
  setTouchEnable(true);
}

void BaseCtrl::popWindows(bool pop) {
  setTouchEnable(false);
  {
    std::lock_guard<std::recursive_mutex> l(stackMutex());
    auto& stack = appContext.screenStack;
    if (stack.size() > 1) showAndWait(stack[stack.size() - 2]);
    if (!stack.empty()) {
      hideAndWait(stack.back());
      if (pop) stack.pop_back();
    }
  }
  setTouchEnable(true);
}

void BaseCtrl::reshowWindows() {
  setTouchEnable(false);
  {
    std::lock_guard<std::recursive_mutex> l(stackMutex());
    if (!appContext.screenStack.empty()) showAndWait(appContext.screenStack.back());
  }
  setTouchEnable(true);
}

// ---- Option buttons ------------------------------------------------------------------

bool BaseCtrl::contains(MMSWidget* w, int x, int y) {
  MMSFBRectangle r = w->getGeometry();
  buttons_getRect(w, &r);
  return r.contains(x, y);
}

void BaseCtrl::buttons_getRect(MMSWidget* widget, MMSFBRectangle* rect) {
  const std::string n = widget->getName();
  if (n == "common_back") *rect = kBackRect;
  else if (n == "common_home") *rect = kHomeRect;
}

void BaseCtrl::buttons_init(int selected) {
  std::lock_guard<std::recursive_mutex> l(buttonsMutex_);
  for (size_t i = 0; i < buttons.size(); ++i) {
    ButtonConn* b = buttons[i];
    if (!b->images.empty() && static_cast<size_t>(b->itemIndex) < b->images.size())
      b->widget->setImageName(b->images[b->itemIndex]);
    b->widget->setFocusable(false);
    b->widget->setSelected(static_cast<int>(i) == selected);
  }
}

void BaseCtrl::buttons_getPress(MMSWindow* window, int x, int y) {
  std::lock_guard<std::recursive_mutex> l(buttonsMutex_);
  for (ButtonConn* b : buttons)
    if (b->widget->getRootWindow() == window) b->widget->setPressed(contains(b->widget, x, y));
}

namespace {
// Shows a record's current item in its companion (lists shorter than the
// count leave it as it is rather than read past their end).
void showItem(ButtonConn* b) {
  const size_t i = static_cast<size_t>(b->itemIndex);
  if (!b->labels.empty() && b->valueLabel != nullptr && i < b->labels.size()) b->valueLabel->setText(b->labels[i]);
  if (!b->images.empty() && b->valueImage != nullptr && i < b->images.size())
    b->valueImage->setImageName(b->images[i]);
}
}  // namespace

MMSWidget* BaseCtrl::buttons_getRelese(MMSWindow* window, int x, int y) {
  MMSWidget* found = nullptr;
  {
    std::lock_guard<std::recursive_mutex> l(buttonsMutex_);
    for (ButtonConn* b : buttons) {
      if (b->widget->getRootWindow() != window || !contains(b->widget, x, y) || !b->widget->isPressed()) continue;
      found = b->widget;
      b->widget->setSelected(true);
      b->widget->setPressed(false);
      b->itemIndex = b->itemIndex + 1 > b->itemCount - 1 ? 0 : b->itemIndex + 1;
      showItem(b);
      break;
    }
    for (ButtonConn* b : buttons) {
      b->widget->setSelected(false);
      b->widget->setPressed(false);
    }
  }
  // Outside the records' lock: the click queues a sound and restarts the
  // display timer.
  if (found != nullptr) playClick(true);
  return found;
}

MMSWidget* BaseCtrl::buttons_handleInput(MMSWindow* window, MMSInputEvent* event) {
  pressedWidget = nullptr;
  if (event == nullptr) return nullptr;
  const int x = event->posx, y = event->posy;
  if (event->type == MMSINPUTEVENTTYPE_BUTTONPRESS) {
    buttons_getPress(window, x, y);
  } else if (event->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
    pressedWidget = buttons_getRelese(window, x, y);
  }
  return pressedWidget;
}

bool BaseCtrl::registerButton(MMSWindow* window, const std::string& name, int count, Companion companion,
                              const std::vector<std::string>& pairs) {
  MMSWidget* w = window != nullptr ? window->findWidget(name) : nullptr;
  if (w == nullptr) {
    if (companion == Companion::None) CLOG("Not Exist Current Widget");
    return false;
  }
  auto* b = new ButtonConn;
  b->widget = w;
  b->itemCount = count;
  if (companion != Companion::None) {
    MMSWidget* v = window->findWidget(name + kValueSuffix);
    if (v == nullptr) {
      delete b;
      brokenDialog(name);
    }
    // A companion of the other kind is no companion: the record is then
    // not updated.
    if (companion == Companion::Label) b->valueLabel = dynamic_cast<MMSLabelWidget*>(v);
    else b->valueImage = dynamic_cast<MMSImageWidget*>(v);
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].empty()) continue;
    (i % 2 == 0 ? b->labels : b->images).push_back(pairs[i]);
  }
  std::lock_guard<std::recursive_mutex> l(buttonsMutex_);
  buttons.push_back(b);
  return true;
}


void BaseCtrl::brokenDialog(const std::string& name) {
  CLOG("Not Exist Button's Label [%s %s-label]", name.c_str(), name.c_str());
  // A broken dialog file ends the program, but not silently and not with
  // fenwix left running on its own: it is told to close its files first,
  // and the end is a failure.
  appState.recorderExitExpected = 1;
  const pid_t pid = appContext.recorderPid.load();
  if (pid > 0) {
    if (appContext.systemMsgQ != nullptr)
      appContext.systemMsgQ->sendQ(dashcam::MBOX_SYSTEM, dashcam::MSG_POWER_OFF_ALL_INSTANTLY, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRecorderCloseMs);
    while (!processGone(pid) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!processGone(pid)) {
      CLOG("fenwix (pid %d) did not close: killed", static_cast<int>(pid));
      ::kill(pid, SIGKILL);
    }
  }
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

void BaseCtrl::setButtonsDisConn(const std::string& name) {
  ButtonConn* gone = nullptr;
  {
    std::lock_guard<std::recursive_mutex> l(buttonsMutex_);
    for (auto it = buttons.begin(); it != buttons.end(); ++it) {
      if ((*it)->widget->getName() == name) {
        gone = *it;
        buttons.erase(it);
        break;
      }
    }
  }
  // No longer in the list, and the lock above waited out any walk of it.
  delete gone;
}

int BaseCtrl::getButtonsConnItemPos(const std::string& name) {
  std::lock_guard<std::recursive_mutex> l(buttonsMutex_);
  for (ButtonConn* b : buttons)
    if (b->widget->getName() == name) return b->itemIndex;
  return 0;
}

void BaseCtrl::setButtonsConnItemPos(const std::string& name, int pos) {
  std::lock_guard<std::recursive_mutex> l(buttonsMutex_);
  for (ButtonConn* b : buttons) {
    if (b->widget->getName() != name) continue;
    if (pos < 0 || pos > b->itemCount - 1) {
      CLOG("Over the Max Item Pos");
      b->itemIndex = 0;
    } else {
      b->itemIndex = pos;
    }
    showItem(b);
    return;
  }
}

BaseCtrl* BaseCtrl::findCtrlByName(const std::string& name) {
  for (BaseCtrl* c : appContext.ctrlList)
    if (c->ctrlName == name) return c;
  return nullptr;
}

// ---- Display timer -------------------------------------------------------------------

void BaseCtrl::displayTimerStart() {
  MMSTimer* t = appContext.displayTimer;
  if (t == nullptr) return;
  if (appState.lcdNeverOff != 0) {
    t->start(kNeverOffSeconds * 1000);
    return;
  }
  // lcdOff comes from the card's settings file: a value outside the table
  // gets the default time-out rather than a read past the table.
  int off = getSysInfoRecord()->lcdOff;
  if (off < 0 || off > 3) off = settings::default_sysinfo().lcdOff;
  if (off < 0 || off > 3) off = 0;
  t->stop();
  t->start(static_cast<unsigned>(kDisplayTimeOuts[off]) * 1000);
}

void BaseCtrl::displayTimerStop() {
  CLOG_AS(kLog, "Stop");
  if (appContext.displayTimer != nullptr) appContext.displayTimer->stop();
}

void BaseCtrl::displayTimeOut() {
  displayTimerStop();
  MMSEvent e("VONKINPUTEVENT.TIMEOUT");
  e.setData("TIMEOUT", "DISPLAY");
  e.send();
}

void BaseCtrl::goHome() { displayTimeOut(); }
