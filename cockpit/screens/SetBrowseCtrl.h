// The recordings browser: the card's recordings and captures under five
// tabs (all, driving, event, parking, kept), four to a page, newest page
// first; the parking-event view lists the event files of a time window.
// It hit-tests its own touches in a filter on its window and acts on them
// on its single-shot input timer.
//
// Threads: the filter on the GUI layer's input thread, runHandleInput on the
// input timer's, runRecordEvent / runTimeOutEvent on the event thread. The
// list is guarded by listMutex_, so a player's next/previous request that
// comes while a tab reloads sees either the old list or the new one.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "BaseCtrl.h"

class SetPlayerCtrl;

class SetBrowseCtrl : public BaseCtrl {
 public:
  static constexpr const char* kDialog = "share/script/play_list.xml";
  static constexpr int kPerPage = 4;

  SetBrowseCtrl();
  ~SetBrowseCtrl() override;

  void createInputTimer() override;
  void runHandleInput() override;
  void startInputTimer() override;
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string& status, const std::string& value) override;
  void runTimeOutEvent() override;
  bool init() override;
  bool loadDialog() override;
  void showCurrWindows(bool show) override;
  bool releaseCurrWindows() override;
  bool loadingCurrentWindows() override;

  // The event files of /mnt/SD0/Event whose name time lies in [from, to].
  void showEvtFileLists(time_t from, time_t to);
  // The player's requests for the neighbouring video or picture.
  void onPlayNextOrPrevFile(bool next);
  void onPlayNextOrPrevImgFile(bool next);

  bool listWindow_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event);

  // For tests.
  MMSWindow* window() const { return listWindow; }
  std::vector<std::string> files() const;
  int page() const { return pageNumber; }
  int playPos() const { return vPlayPos; }
  SetPlayerCtrl* playerOf() const { return player; }
  // What the last chosen entry asked of the player: the path and, for a
  // picture, its size ("" until one was chosen).
  std::string lastPlayed, lastShownImage;
  int lastImageW = 0, lastImageH = 0;

  // Listing (also the tabs' actions).
  void loadAllFileLists();
  void loadDirFileLists(const std::string& dir, const std::string& key);
  void loadDirEvtFileLists(const std::string& dir, time_t from, time_t to);
  void nextPage();
  void prevPage();

 private:
  void clearFileList();
  void loadDirectory(const std::string& dir, const std::string& key);
  void showLastPage();
  void fillPage(int start);
  void showPageLabel();
  void markTab(const std::string& name);
  void playSelectedFile(const std::string& indexText);
  void closePlayer(bool pause);
  void openShown();

  SetPlayerCtrl* player = nullptr;
  MMSWindow* listWindow = nullptr;
  std::atomic<bool> inputPending{false};
  sigc::connection inputFilterConn;
  MMSWidget* homeButton = nullptr;
  MMSWidget* nextButton = nullptr;
  MMSWidget* frontButton = nullptr;
  MMSWidget* tabs[5] = {};
  MMSWidget* filesLabel = nullptr;
  MMSMenuWidget* items = nullptr;
  mutable std::recursive_mutex listMutex_;
  std::vector<std::string> fileList;
  int pageNumber = 0;
  int pageStart = 0;
  int vPlayPos = 0;
};
