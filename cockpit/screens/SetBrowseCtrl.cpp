// The recordings browser (SetBrowseCtrl.h).
#include "screens/SetBrowseCtrl.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AppState.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "board/paths.h"
#include "screens/RecordingNames.h"
#include "screens/SetPlayerCtrl.h"
#include "screens/ToRecorder.h"

namespace {

using recnames::baseName;

using screens::popup;
using screens::send;

// Tabs in hit-test order, with their folders and type keys.
const char* const kTabNames[5] = {"play_list_a", "play_list_n", "play_list_e", "play_list_m", "play_list_c"};
// Read by the all tab only. The order does not run parallel to kTabNames (index 1 is play_list_n
// there and Event here), so the two must not be indexed together. These are board paths;
// loadDirectory maps them through board::path when it touches the disk.
const char* const kAllDirs[5] = {"/mnt/SD0/Driving", "/mnt/SD0/Event", "/mnt/SD0/Parking", "/mnt/SD0/Keeping",
                                 "/mnt/SD0/Images"};

// Returns null for a tag without an icon, such as NNN, which is still a valid recording name.
// fillPage then leaves the item's own image alone.
const char* iconOf(const std::string& tag) {
  if (tag == "NOR") return "share/images/Playlist/image-drive-n.png";
  if (tag == "EVT") return "share/images/Playlist/image-event-n.png";
  if (tag == "MOT") return "share/images/Playlist/image-motion-n.png";
  if (tag == "IMG") return "share/images/Playlist/image-capture-n.png";
  if (tag == "KEP") return "share/images/Playlist/k.png";
  return nullptr;
}

// The right and bottom edges are outside: x = 10 with w = 20 covers 10 to 29, so two widgets that
// touch do not both claim the shared edge. A null widget contains no point.
bool inside(MMSWidget* w, int x, int y) {
  if (w == nullptr) return false;
  const MMSFBRectangle r = w->getGeometry();
  return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h;
}

// The length is compared first because s.size() - n would wrap around for a string shorter than
// the tail. The comparison is case-sensitive.
bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

// Events and input stay off until loadingCurrentWindows turns them on with a window. The player is
// created once and lives as long as the browser, so its two signals may capture this; through them
// it asks for a neighbour, as only the browser knows the list.
SetBrowseCtrl::SetBrowseCtrl() {
  ctrlName = "SetBrowseCtrl";
  appContext.ctrlList.push_back(this);
  disableTimeOutEvent();
  disablePlayerEvent();
  disableInput();
  createInputTimer();
  player = new SetPlayerCtrl();
  player->nextOrPrevFile.connect([this](bool next) { onPlayNextOrPrevFile(next); });
  player->nextOrPrevImgFile.connect([this](bool next) { onPlayNextOrPrevImgFile(next); });
}

// The timer goes first because its callback uses this object, the player and the window. The
// filter is disconnected before its window is deleted. Unlike releaseCurrWindows, this sends no
// message.
SetBrowseCtrl::~SetBrowseCtrl() {
  if (inputTimer) inputTimer->stop();
  delete inputTimer;
  delete player;
  if (listWindow) {
    disablePlayerEvent();
    disableTimeOutEvent();
    disableInput();
    inputFilterConn.disconnect();
    delete listWindow;
    listWindow = nullptr;
  }
  // No dangling entry for the event router (tests build several trees).
  auto& l = appContext.ctrlList;
  l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

void SetBrowseCtrl::createInputTimer() {
  inputTimer = new MMSTimer(true);
  inputTimer->timeOut.connect([this] { runHandleInput(); });
}

// The filter calls this after setting pressedWidget and inputPending. If the timer is still
// running, the new tap is dropped and both are reset, so that later releases are not refused as
// pending.
void SetBrowseCtrl::startInputTimer() {
  if (inputTimer->isRunning()) {
    inputPending = false;
    pressedWidget = nullptr;
    return;
  }
  if (inputKind == kInputEvent) inputTimer->start(1);
}

void SetBrowseCtrl::runRecordEvent(const std::string& status, const std::string&) {
  // The chosen video's first report: its loading popup has done its work.
  if (status == "fps" && popup()) popup()->showWindow(false, false);
}

// The player (and with it the viewer) closes first, so each screen pops
// its own stack entry and the position poll stops.
void SetBrowseCtrl::runTimeOutEvent() {
  player->showCurrWindows(false);
  showCurrWindows(false);
}

// Returns true even after a throw. The failure shows as a null listWindow, which makes init return
// false.
bool SetBrowseCtrl::loadDialog() {
  try {
    listWindow = appContext.dialogManager.loadDialog(kDialog, appContext.dialogTheme);
  } catch (const MMSError&) {
    // A dialog that throws is a failed load: init must not run on it.
    listWindow = nullptr;
    CLOG("(%s) loading XML Error", kDialog);
  }
  return true;
}

bool SetBrowseCtrl::init() {
  if (listWindow == nullptr) return false;
  inputFilterConn = listWindow->onBeforeHandleInput.connect(
      sigc::mem_fun(*this, &SetBrowseCtrl::listWindow_onBeforeHandleInput));
  auto find = [&](const char* n) { return listWindow->findWidget(n); };
  if (!(homeButton = find("common_home")) || !(nextButton = find("next_page")) || !(frontButton = find("front_page")))
    return false;
  for (int i = 0; i < 5; ++i)
    if (!(tabs[i] = find(kTabNames[i]))) return false;
  if (!(filesLabel = find("files"))) return false;
  // Looked up last on purpose of order: a non-null items means that the buttons, the tabs and the
  // label were all found. The touch filter relies on this and tests items alone before using the
  // others.
  items = dynamic_cast<MMSMenuWidget*>(find("file_items"));
  return items != nullptr;
}

// True only when this call built the window; with a window already open it returns false though
// nothing failed. openShown therefore tests listWindow instead of the result. Clearing
// inputPending keeps a tap left over from the previous window from blocking the new one.
bool SetBrowseCtrl::loadingCurrentWindows() {
  bool ok = false;
  if (listWindow == nullptr) {
    if (!loadDialog()) CLOG("%s loadDialog() Error", ctrlName.c_str());
    ok = init();
    if (!ok) CLOG("%s init() Error", ctrlName.c_str());
    inputPending = false;
  }
  enableTimeOutEvent();
  enablePlayerEvent();
  enableInput();
  return ok;
}

// The window is hidden and its filter disconnected before it is deleted, and the widget pointers
// are cleared because they pointed into it. The quit message goes out even without a window, so
// closing through showCurrWindows(false) sends it twice, with the live layout between.
bool SetBrowseCtrl::releaseCurrWindows() {
  disablePlayerEvent();
  disableTimeOutEvent();
  disableInput();
  if (listWindow != nullptr) {
    listWindow->hide();
    listWindow->waitUntilHidden();
    inputFilterConn.disconnect();
    delete listWindow;
    listWindow = nullptr;
    homeButton = nextButton = frontButton = filesLabel = nullptr;
    for (MMSWidget*& t : tabs) t = nullptr;
    items = nullptr;
  }
  send(dashcam::MSG_UI_PLAYER_QUIT, 0);
  return true;
}

// Both ways of opening come through here and fill the list afterwards, since the label and the
// items can only be written once init has found them. The recorder is told the player is ready
// before it gets the zoom.
void SetBrowseCtrl::openShown() {
  loadingCurrentWindows();
  if (listWindow != nullptr) pushWindows(listWindow, nullptr, nullptr, nullptr, nullptr, true, true, true, true, true);
  send(dashcam::MSG_UI_PLAYER_READY, 0);
  send(dashcam::MSG_UI_SET_ZOOM, 0);
}

void SetBrowseCtrl::showCurrWindows(bool show) {
  if (show) {
    openShown();
    loadAllFileLists();
  } else if (listWindow != nullptr) {
    // popWindows must run while listWindow still exists, as releaseCurrWindows deletes it. A
    // second close finds no window and sends nothing.
    send(dashcam::MSG_UI_PLAYER_QUIT, 0);
    send(dashcam::MSG_UI_SET_LIVE_LAYOUT, appState.displayMode);
    popWindows(true);
    releaseCurrWindows();
  }
}

void SetBrowseCtrl::showEvtFileLists(time_t from, time_t to) {
  openShown();
  loadDirEvtFileLists("/mnt/SD0/Event", from, to);
}

// Returns a copy taken under the lock, so the caller can walk it while a tab reloads the list.
std::vector<std::string> SetBrowseCtrl::files() const {
  std::lock_guard<std::recursive_mutex> lock(listMutex_);
  return fileList;
}

// ---- Listing ----

void SetBrowseCtrl::clearFileList() {
  // The caller holds listMutex_. vPlayPos is left as it was, so it may lie past the end of the
  // next list and the next/previous handlers have to check it. The "0/0" stays on screen when the
  // new list is empty, because showLastPage then returns at once.
  fileList.clear();
  pageNumber = 0;
  pageStart = 0;
  if (items) items->clear();
  if (filesLabel) filesLabel->setText("0/0");
}

void SetBrowseCtrl::markTab(const std::string& name) {
  for (MMSWidget* t : tabs)
    if (t) t->setPressed(t->getName() == name);
}

// Appends the folder's recordings (regular files whose name has the
// recording form and, with a key, whose path holds it). False when the
// folder cannot be read.
void SetBrowseCtrl::loadDirectory(const std::string& dir, const std::string& key) {
  struct dirent** names = nullptr;
  // alphasort puts the names in order, and as they begin with yyyymmdd-hhmmss that is also time
  // order. The single-folder lists rely on it and do not sort again.
  const int n = scandir(board::path(dir).c_str(), &names, nullptr, alphasort);
  if (n < 0) {
    CLOG("Empty Directory");
    return;
  }
  for (int i = 0; i < n; ++i) {
    // The name is copied before its entry is freed, so the continue below leaks nothing. The array
    // itself is freed after the loop.
    const std::string name = names[i]->d_name;
    std::free(names[i]);
    if (name == "." || name == ".." || !recnames::isRecordingName(name)) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat: a link on the card is not one of our recordings.
    if (lstat(board::path(path).c_str(), &st) != 0) {
      std::printf("stat error for %s ---> %s\n", path.c_str(), std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
      std::printf("Directory : %s\n", path.c_str());
    } else if (S_ISREG(st.st_mode) && (key.empty() || path.find(key) != std::string::npos)) {
      // The key was searched in the whole path, which works because the capital tags do not occur
      // in the folder names. The path is stored in its board form, without board::path.
      fileList.push_back(path);
    }
  }
  std::free(names);
}

void SetBrowseCtrl::loadAllFileLists() {
  std::lock_guard<std::recursive_mutex> lock(listMutex_);
  clearFileList();
  markTab("play_list_a");
  for (const char* d : kAllDirs) loadDirectory(d, "");
  // Each folder arrives sorted, but one after the other; the sort merges them by time across
  // folders.
  std::sort(fileList.begin(), fileList.end(), compareFileName);
  showLastPage();
}

void SetBrowseCtrl::loadDirFileLists(const std::string& dir, const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(listMutex_);
  clearFileList();
  static const std::pair<const char*, const char*> kTabOfKey[] = {
      {"ALL", "play_list_a"}, {"NOR", "play_list_n"}, {"EVT", "play_list_e"}, {"MOT", "play_list_m"}, {"KEP", "play_list_c"}};
  for (const auto& [k, tab] : kTabOfKey)
    if (key == k) markTab(tab);
  // "ALL" becomes the empty key, which lets every recording through. A key that is not in the
  // table filters as usual but leaves the tab marks unchanged.
  loadDirectory(dir, key == "ALL" ? "" : key);
  showLastPage();
}

void SetBrowseCtrl::loadDirEvtFileLists(const std::string& dir, time_t from, time_t to) {
  std::lock_guard<std::recursive_mutex> lock(listMutex_);
  clearFileList();
  CLOG("TopDir = %s", dir.c_str());
  loadDirectory(dir, "EVT");
  // The name's time on the board clock's own local base, as the live view
  // takes the window: no host zone or daylight saving comes in.
  std::vector<std::string> inWindow;
  for (const std::string& p : fileList) {
    time_t t;
    // Both bounds count: with a window from 12:00:00 to 12:05:00 a file of 12:05:00 is kept and
    // one of 12:05:01 is not. A name whose time cannot be read is left out. No tab is marked for
    // this view.
    if (recnames::nameTime(baseName(p), &t) && t >= from && t <= to) inWindow.push_back(p);
  }
  fileList.swap(inWindow);
  showLastPage();
}

void SetBrowseCtrl::showLastPage() {
  const int n = static_cast<int>(fileList.size());
  if (n == 0) return;
  // Start of the last page: 5 files give 5 - 5 % 4 = 4, a page with one item; 8 files give 8 - 4 =
  // 4, a full page. Without the special case, 8 files would start at 8 and show nothing.
  pageStart = n % kPerPage == 0 ? n - kPerPage : n - n % kPerPage;
  pageNumber = (n + kPerPage - 1) / kPerPage;
  fillPage(pageStart);
  showPageLabel();
}

void SetBrowseCtrl::showPageLabel() {
  const int n = static_cast<int>(fileList.size());
  if (filesLabel) filesLabel->setText(std::to_string(pageNumber) + "/" + std::to_string((n + kPerPage - 1) / kPerPage));
}

// Appends to the menu without emptying it, so callers clear the items first. The second loop bound
// cuts the last page short.
void SetBrowseCtrl::fillPage(int start) {
  if (items == nullptr) return;
  const int n = static_cast<int>(fileList.size());
  for (int i = start; i < start + kPerPage && i <= n - 1; ++i) {
    // yyyymmdd-hhmmss_TAG_Xn.ext: the pattern guarantees the positions.
    const std::string base = baseName(fileList[i]);
    // For 20261223-120400_NOR_D1.avi this gives 2026/12/23, then 12:04:00 from position 9 and NOR
    // from position 16.
    const std::string date = base.substr(0, 4) + "/" + base.substr(4, 2) + "/" + base.substr(6, 2);
    const std::string time = base.substr(9, 2) + ":" + base.substr(11, 2) + ":" + base.substr(13, 2);
    const std::string tag = base.substr(16, 3);
    MMSWidget* item = items->newItem();
    if (item == nullptr) return;
    if (MMSWidget* w = item->findWidget("type"); w && iconOf(tag)) w->setImageName(iconOf(tag));
    if (MMSWidget* w = item->findWidget("prefix")) w->setText(date);
    if (MMSWidget* w = item->findWidget("surfix")) w->setText(time);
    // The item carries its index in the whole list, not its place on the page: the first item of
    // page 2 holds "4". playSelectedFile takes it from there.
    item->setData(std::to_string(i));
  }
}

void SetBrowseCtrl::nextPage() {
  std::lock_guard<std::recursive_mutex> lock(listMutex_);
  const int n = static_cast<int>(fileList.size());
  if (n == 0) return;
  const int pages = (n + kPerPage - 1) / kPerPage;
  // The page number is derived from pageStart, then compared with the last page to wrap. With 5
  // files and pageStart 4 it is 2 of 2, so the next page starts at 0.
  pageNumber = pageStart / kPerPage + 1;
  pageStart = pageNumber == pages ? 0 : pageStart + kPerPage;
  items->clear();
  fillPage(pageStart);
  pageNumber = pageStart / kPerPage + 1;
  showPageLabel();
}

void SetBrowseCtrl::prevPage() {
  std::lock_guard<std::recursive_mutex> lock(listMutex_);
  const int n = static_cast<int>(fileList.size());
  if (n == 0) return;
  // The first page wraps to the last, with the same start as in showLastPage: 5 files go from 0 to
  // 4.
  if (pageStart != 0)
    pageStart -= kPerPage;
  else
    pageStart = n % kPerPage == 0 ? n - kPerPage : n - n % kPerPage;
  items->clear();
  fillPage(pageStart);
  pageNumber = pageStart / kPerPage + 1;
  showPageLabel();
}

// ---- Touch ----

bool SetBrowseCtrl::listWindow_onBeforeHandleInput(MMSWindow*, MMSInputEvent* event) {
  if (items == nullptr) return true;
  if (popup() && popup()->isPopupBusy()) return true;
  const int x = event->posx, y = event->posy;
  MMSWidget* buttons[3] = {homeButton, nextButton, frontButton};
  if (event->type == MMSINPUTEVENTTYPE_BUTTONPRESS) {
    // A press only marks widgets; the action waits for the release. The tab marks move only if a
    // tab was hit, so a touch elsewhere keeps the current tab lit.
    int hit = -1;
    for (int i = 0; i < 5 && hit < 0; ++i)
      if (inside(tabs[i], x, y)) hit = i;
    if (hit >= 0)
      for (int i = 0; i < 5; ++i) tabs[i]->setPressed(i == hit);
    for (MMSWidget* b : buttons) b->setPressed(inside(b, x, y));
    for (unsigned i = 0; i < items->getSize(); ++i)
      if (MMSWidget* it = items->getItem(i); inside(it, x, y)) it->setPressed(true);
  } else if (event->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
    // While an earlier tap waits for the timer, releases are dropped, so pressedWidget cannot
    // change before runHandleInput reads it.
    if (inputPending) return true;
    pressedWidget = nullptr;
    for (MMSWidget* b : buttons)
      if (pressedWidget == nullptr && inside(b, x, y) && b->isPressed()) {
        pressedWidget = b;
        playClick(true);
      }
    for (MMSWidget* b : buttons) b->setPressed(false);
    if (pressedWidget == nullptr) {
      for (int i = 0; i < 5 && pressedWidget == nullptr; ++i)
        if (inside(tabs[i], x, y) && tabs[i]->isPressed()) {
          pressedWidget = tabs[i];
          playClick(true);
          for (int j = 0; j < 5; ++j)
            if (j != i) tabs[j]->setPressed(false);
        }
    }
    if (pressedWidget != nullptr) {
      // Buttons and tabs act on the timer because common_home deletes this very window, which must
      // not happen inside its own input filter. The flag is set before the start, since
      // runHandleInput clears it and a later set would leave it stuck.
      inputPending = true;
      startInputTimer();
      return true;
    }
    for (unsigned i = 0; i < items->getSize(); ++i) {
      MMSWidget* it = items->getItem(i);
      if (inside(it, x, y) && it->isPressed()) {
        playClick(true);
        it->setPressed(false);
        playSelectedFile(it->getData());
        break;
      }
    }
  }
  return true;
}

void SetBrowseCtrl::runHandleInput() {
  MMSWidget* w = pressedWidget;
  // The name is copied because closing the window deletes the widget. A null widget gives an empty
  // name, which matches no branch.
  const std::string name = w ? w->getName() : "";
  if (name == "common_home") {
    showCurrWindows(false);
  } else if (name == "play_list_a") {
    loadAllFileLists();
  } else if (name == "play_list_n") {
    loadDirFileLists("/mnt/SD0/Driving", "NOR");
  } else if (name == "play_list_e") {
    loadDirFileLists("/mnt/SD0/Event", "EVT");
  } else if (name == "play_list_m") {
    loadDirFileLists("/mnt/SD0/Parking", "MOT");
  } else if (name == "play_list_c") {
    loadDirFileLists("/mnt/SD0/Keeping", "KEP");
  } else if (name == "next_page") {
    nextPage();
  } else if (name == "front_page") {
    prevPage();
  }
  // The widget is cleared before the flag. Once the flag is down the filter may store a new tap,
  // which clearing the widget afterwards would wipe out.
  pressedWidget = nullptr;
  inputPending = false;
}

// ---- Playing ----

void SetBrowseCtrl::playSelectedFile(const std::string& indexText) {
  // The next/previous handlers call this with the lock already held, which the recursive mutex
  // allows. Holding it to the end also keeps path, a reference into fileList, valid against a
  // reload on another thread.
  std::lock_guard<std::recursive_mutex> lock(listMutex_);
  char* end = nullptr;
  const long index = std::strtol(indexText.c_str(), &end, 10);
  // An item's data is the list index it was made from; anything else (a
  // stale item, an emptied list) is not played.
  if (indexText.empty() || *end != '\0' || index < 0 || index >= static_cast<long>(fileList.size())) {
    CLOG("no list entry %s", indexText.c_str());
    return;
  }
  vPlayPos = static_cast<int>(index);
  const std::string& path = fileList[vPlayPos];
  if (endsWith(path, ".avi")) {
    lastPlayed = path;
    // The popup first: the engine's "fps", which takes it away, may come
    // before playFile returns.
    if (popup()) popup()->showloadingWindow(10);
    player->showCurrWindows(true);
    player->playFile(path);
  } else if (endsWith(path, ".jpg")) {
    lastShownImage = path;
    // The size follows from the camera in the name: _C1 gives 1920 x 1080, any other capture, such
    // as _C2, 1280 x 720.
    const bool c1 = path.find("_C1") != std::string::npos;
    lastImageW = c1 ? 1920 : 1280;
    lastImageH = c1 ? 1080 : 720;
    if (popup()) popup()->showloadingWindow(15);
    player->showImageFile(path, lastImageW, lastImageH);
  }
}

// Only a video player's step forward passes true, which also turns the blend off and marks the
// player as not playing before it closes.
void SetBrowseCtrl::closePlayer(bool pause) {
  if (pause) {
    screens::blend(0);
    player->setPlaying(false);
  }
  player->showCurrWindows(false);
  displayTimerStart();
}

void SetBrowseCtrl::onPlayNextOrPrevFile(bool next) {
  std::lock_guard<std::recursive_mutex> lock(listMutex_);
  const int n = static_cast<int>(fileList.size());
  CLOG("vPlayPos = %d", vPlayPos);
  CLOG("end      = %d", n);
  if (next) {
    // n serves as the position past the end: from 2 of 3 entries it becomes 3, is set back to 2
    // and the player closes. On an empty list it ends at 0. Landing on a picture also closes the
    // player, with the position left on it.
    vPlayPos = std::min(vPlayPos + 1, n);
    if (vPlayPos >= n) {
      CLOG("Next End");
      vPlayPos = std::max(n - 1, 0);
      closePlayer(true);
    } else if (endsWith(fileList[vPlayPos], ".jpg")) {
      closePlayer(true);
    } else {
      playSelectedFile(std::to_string(vPlayPos));
    }
  } else {
    // Stops at 0, so going back from the first video plays it again. The position can still be
    // past the end if a reload shortened the list, hence the check against n.
    vPlayPos = std::max(vPlayPos - 1, 0);
    if (n == 0 || vPlayPos >= n) {
      closePlayer(false);
    } else if (endsWith(fileList[vPlayPos], ".jpg")) {
      closePlayer(false);
    } else {
      playSelectedFile(std::to_string(vPlayPos));
    }
  }
}

void SetBrowseCtrl::onPlayNextOrPrevImgFile(bool next) {
  std::lock_guard<std::recursive_mutex> lock(listMutex_);
  const int n = static_cast<int>(fileList.size());
  vPlayPos = next ? std::min(vPlayPos + 1, n) : std::max(vPlayPos - 1, 0);
  // Reached by stepping past the last entry, or in either direction when the list has shrunk. A
  // video as neighbour closes the viewer; it is not skipped in search of the next picture.
  if (vPlayPos >= n) {
    if (next) CLOG("Next End");
    vPlayPos = std::max(n - 1, 0);
    closePlayer(false);
  } else if (endsWith(fileList[vPlayPos], ".avi")) {
    closePlayer(false);
  } else {
    playSelectedFile(std::to_string(vPlayPos));
  }
}
