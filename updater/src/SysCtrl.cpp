// The updater's controller: the update run in the constructor, the event
// router, the keep-alive thread and the debug switches (see SysCtrl.h).
#include "SysCtrl.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "AudioPlayCtrl.h"
#include "Log.h"
#include "PopupCtrl.h"
#include "SerialCtrl.h"
#include "board/ipc.h"
#include "board/node.h"
#include "board/paths.h"
#include "common/control_message.h"
#include "common/micom.h"

namespace updater {
namespace {

// Runs the whole update from the SysCtrl constructor: it sets up shared memory, the prompt player,
// the main window, the serial link and events, loads the settings, prepares the board, then calls
// ispUpgradeMain and systemUpgrade in that order and pauses. Events arrive through onEvent, which
// passes them to the controllers in ctrlList, and threadMain keeps the microcontroller link alive.
// The parts find each other through app(), so the order in which the constructor fills it matters.
constexpr const char* kMainDialog = "share/script/main.xml";
constexpr const char* kDebugPath = "/mnt/SD0/Configs/debug.xml";

// xmlGetProp returns an allocated copy that must be freed here. A missing attribute and an empty
// one both come back as an empty string.
std::string attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, BAD_CAST name);
  if (!v) return "";
  std::string s(reinterpret_cast<char*>(v));
  xmlFree(v);
  return s;
}

}  // namespace

// Created on first use, so it does not depend on the order in which globals are constructed.
UpdaterApp& app() {
  static UpdaterApp a;
  return a;
}

SysStatRecord& SysStat() {
  static SysStatRecord s;
  return s;
}

void parseDebugFunc(const char* name, const char* enable) {
  const std::string n = name ? name : "";
  const std::string e = enable ? enable : "";
  SysStatRecord& s = SysStat();
  // Only the exact word "true" switches on; "1" or "True" counts as off.
  const int32_t on = e == "true" ? 1 : 0;
  if (n == "temperature") s.temperature = on;
  else if (n == "displayTimeoutDisable") s.displayTimeoutDisable = on;
  else if (n == "nodelete") s.nodelete = on;
  else if (n == "highTempNoCheck") s.highTempNoCheck = on;
  else if (n == "versionDebug") s.versionDebug = on;
  else if (n == "tempCheckTimeSet") {
    const long v = std::strtol(e.c_str(), nullptr, 10);
    // Here enable holds milliseconds, kept within 250 to 60000: "100" and text that is no number
    // give 250, "70000" gives 60000. threadMain uses the value as its wait, so the lower bound
    // also limits how often it polls.
    s.tempCheckTimeSet = v < 250 ? 250 : v > 60000 ? 60000 : static_cast<int32_t>(v);
  }
}

void loadDebugConfig() {
  const std::string path = board::path(kDebugPath);
  // Without the file the switches keep their values.
  if (::access(path.c_str(), F_OK) != 0) return;
  LIBXML_TEST_VERSION
  // No network, no entity expansion: the card is outside input.
  xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
  if (!doc) {
    ULOG_AS("SysCtrl", "Could not parse file: %s", kDebugPath);
    return;
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  if (!root || xmlStrcmp(root->name, BAD_CAST "debug") != 0) ULOG_AS("SysCtrl", "invalid mapfile %s", kDebugPath);
  for (xmlNode* f = root ? root->children : nullptr; f; f = f->next) {
    if (f->type != XML_ELEMENT_NODE || xmlStrcmp(f->name, BAD_CAST "function") != 0) continue;
    // Switches are taken from the func children of a function element named "active"; other groups
    // are skipped.
    if (attr(f, "name") != "active") continue;
    for (xmlNode* c = f->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE || xmlStrcmp(c->name, BAD_CAST "func") != 0) continue;
      const std::string n = attr(c, "name"), e = attr(c, "enable");
      parseDebugFunc(n.c_str(), e.c_str());
    }
  }
  xmlFreeDoc(doc);
}

// The overlay's voltage segment at the size cockpit and fenwix attach it
// with (a smaller segment would make their attach fail).
void* get_shm(int32_t key) {
  // IPC_CREAT makes the segment or opens the one already there; its contents are zeroed below in
  // either case.
  const int id = ::shmget(board::ipc_key(key), dashcam::SHM_OVERLAY_SIZE, IPC_CREAT | board::kIpcMode);
  if (id < 0) {
    ULOG_AS("SysCtrl", "shmget Error");
    return nullptr;
  }
  void* p = ::shmat(id, nullptr, 0);
  // shmat reports failure as -1, not as a null pointer.
  if (p == reinterpret_cast<void*>(-1)) {
    ULOG_AS("SysCtrl", "shmat Error");
    return nullptr;
  }
  std::memset(p, 0, dashcam::SHM_OVERLAY_SIZE);
  return p;
}

SysCtrl::SysCtrl() : MMSThread("MMSThread") {
  ctrlName = "SysCtrl";
  shutDownEventKind = 5;
  UpdaterApp& a = app();
  overlayShm = get_shm(dashcam::SHM_OVERLAY_KEY);
  MMSWindowManager::instance()->getTranslator();
  MMSWindowManager::instance()->getThemeManager();
  promptPlayer() = new AudioPlayCtrl();
  promptPlayer()->start();
  // Failures here are logged and the update goes on, which is why mainWindow is tested before use
  // further down.
  if (!loadDialog()) ULOG("%s loadDialog() Error", "SysCtrl");
  if (!init()) ULOG("%s init() Error", "SysCtrl");
  // The record must be loaded before its language picks the background below; a default record has
  // language 0 and so gets kor.png.
  tinyStorageToSysConfig();
  a.popupCtrl = new PopupCtrl(&a.popupDialogManager, a.dialogTheme);
  const int lang = tinyCfg().language();
  if (a.mainWindow)
    a.mainWindow->setBgImagePath(lang == 1   ? "share/images/eng.png"
                                 : lang == 2 ? "share/images/jpn.png"
                                             : "share/images/kor.png");
  setTouchEnable(true);
  setBacklight(2);
  setSpeakerVolume(3);
  setFrontRearLed(0);
  // Read before the upgrade steps, so the switches are in place when those run.
  loadDebugConfig();
  ispUpgradeMain();
  // Lets the popup run out before the next step starts, though not longer than waitPopupEnd
  // allows.
  if (ispDone) waitPopup();
  systemUpgrade();
  ULOG("Creator ... Complete");
  ::pause();
}

SysCtrl::~SysCtrl() = default;

bool SysCtrl::waitPopup() { return app().popupCtrl->waitPopupEnd(); }

bool SysCtrl::loadDialog() {
  UpdaterApp& a = app();
  try {
    a.mainWindow = a.dialogManager.loadDialog(kMainDialog, a.dialogTheme);
  } catch (const MMSError&) {
    ULOG("(%s) loading XML Error", kMainDialog);
    return false;
  }
  if (!a.mainWindow) return false;
  a.mainWindow->setStaticZOrder(true);
  a.mainWindow->show();
  return true;
}

bool SysCtrl::init() {
  UpdaterApp& a = app();
  threadQuit = false;
  // The link is created before the event subscription because runShutDownEvent uses serialCtrl
  // without a null test.
  a.serialCtrl = new SerialCtrl();
  a.serialCtrl->start();
  a.ctrlList.push_back(this);
  a.signup = new MMSEventSignup("VONKINPUTEVENT");
  a.signup->onSubscription.connect(sigc::mem_fun(*this, &SysCtrl::onEvent));
  a.signup->executeSubscription();
  a.displayTimer = new MMSTimer(false);
  a.displayTimer->timeOut.connect(sigc::ptr_fun(&BaseCtrl::displayTimeOut));
  return true;
}

// A controller receives a kind of event when its matching field holds that kind's number: 1 micom,
// 3 recorder, 4 timeout, 5 shutdown. BaseCtrl starts the first three at 0, so they are off until a
// controller sets them.
void SysCtrl::onEvent(MMSEvent* ev) {
  UpdaterApp& a = app();
  const std::string h = ev->getHeading();
  if (h == "VONKINPUTEVENT.MICOM")
    for (BaseCtrl* c : a.ctrlList)
      if (c->micomEventKind == 1) c->postKeyPressEvent();
  if (h == "VONKINPUTEVENT.TIMEOUT") {
    try {
      // Events can arrive before the constructor has made popupCtrl, and isShown throws if the
      // base window is missing. Hiding the popup also ends a wait in waitPopupEnd, through onHide.
      if (a.popupCtrl && a.popupCtrl->isShown()) a.popupCtrl->showWindow(false);
    } catch (const PopupError& e) {
      ULOG("%s", e.what());
    }
    // Timeouts go to the controller added last first, the reverse of the other events.
    for (auto it = a.ctrlList.rbegin(); it != a.ctrlList.rend(); ++it)
      if ((*it)->timeOutEventKind == 4) (*it)->runTimeOutEvent(false);
    // Undoes the touch lock that displayTimeOut set before it sent the event.
    setTouchEnable(true);
  }
  if (h == "VONKINPUTEVENT.RECORDER")
    for (BaseCtrl* c : a.ctrlList)
      if (c->recordEventKind == 3) c->runRecordEvent(ev->getData("status"), ev->getData("value"));
  if (h == "VONKINPUTEVENT.SHUTDOWN")
    for (BaseCtrl* c : a.ctrlList)
      if (c->shutDownEventKind == 5) c->runShutDownEvent();
}

void SysCtrl::runShutDownEvent() {
  ULOG("Post System Shutdown");
  app().serialCtrl->serial_tx(dashcam::MICOM_CMD_REBOOT, 0);
  ULOG("Post System Shutdown");
}

// Sends the start command, then polls only after a period without a valid frame. With temperature
// on and tempCheckTimeSet 250, a poll follows 250 ms of silence; otherwise it takes 1000 ms. init
// must have set serialCtrl before this thread starts.
void SysCtrl::threadMain() {
  SerialCtrl* link = app().serialCtrl;
  std::unique_lock<std::mutex> lock(link->mutex);
  link->serial_tx(dashcam::MICOM_CMD_START, 0);
  while (!threadQuit) {
    const int ms = SysStat().temperature == 1 ? SysStat().tempCheckTimeSet : 1000;
    // Read with the mutex held, which wait_for gives up only while waiting, so a frame arriving in
    // between still changes the count and ends the wait. Comparing counts also filters out
    // spurious wake-ups.
    const unsigned long seen = link->frames;
    const bool frame = link->frameCond.wait_for(lock, std::chrono::milliseconds(ms),
                                                [&] { return link->frames != seen; });
    if (!frame) link->serial_tx(dashcam::MICOM_CMD_POLL, 0);
  }
}

}  // namespace updater
