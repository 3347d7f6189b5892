// The player's screen: windows, reports, touches and buttons
// (SetPlayerCtrl.h). Capture, zoom and keep are in SetPlayerCtrl.capture.cpp.
#include "screens/SetPlayerCtrl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "AppState.h"
#include "Log.h"
#include "screens/RecordingNames.h"
#include "screens/ImgViewerCtrl.h"
#include "screens/ToRecorder.h"

namespace {

using recnames::baseName;

using screens::popup;
using screens::send;

const char* const kDialogs[5] = {"share/script/player_top.xml", "share/script/player_body.xml",
                                 "share/script/player_bottom.xml", "share/script/player_progressbar.xml",
                                 "share/script/player_ball.xml"};

// The colour key: body pixels of this colour show the video layer.
const MMSFBColor kVideoKey(255, 0, 255, 255);

// Looks for the text anywhere in the name: "20261223-120000_NOR_F2.avi" counts as two cameras,
// "..._NOR_D1.avi" as one.
bool isTwoCamera(const std::string& s) { return s.find("2.avi") != std::string::npos; }

// lround(frames / fps), and 0 for a rate that is not positive.
int durationOf(int frames, int fps) {
  // 1500 frames at 25 fps give 60 s; 1513 give 60.52, rounded to 61. The cast keeps the fraction
  // that an integer division would drop before rounding.
  return fps > 0 ? static_cast<int>(std::lround(static_cast<double>(frames) / fps)) : 0;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

SetPlayerCtrl::SetPlayerCtrl() {
  ctrlName = "SetPlayerCtrl";
  appContext.ctrlList.push_back(this);
  // Reports and input stay off until loadingCurrentWindows turns them on, because the event router
  // can reach this object through ctrlList from here on.
  disableTimeOutEvent();
  disablePlayerEvent();
  disableInput();
  createInputTimer();
  posTimer = new MMSTimer(false);
  posTimer->timeOut.connect([this] { queryPosition(); });
  imgViewer = new ImgViewerCtrl();
  imgViewer->captureClosed.connect([this] { onViewerBack(); });
  imgViewer->nextOrPrevImage.connect([this](bool next) { onViewerNextOrPrev(next); });
}

SetPlayerCtrl::~SetPlayerCtrl() {
  // Both timers stop before the windows and the viewer go, since their callbacks use this object.
  posTimer->stop();
  inputTimer->stop();
  if (topWindow) releaseCurrWindows();
  delete imgViewer;
  delete posTimer;
  delete inputTimer;
  // No dangling entry for the event router (tests build several trees).
  auto& l = appContext.ctrlList;
  l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

void SetPlayerCtrl::createInputTimer() {
  inputTimer = new MMSTimer(true);
  inputTimer->timeOut.connect([this] { runHandleInput(); });
}

void SetPlayerCtrl::startInputTimer() {
  // An action is still on the timer, so the new one is dropped. Its marks are cleared too, or
  // inputPending would keep the bottom buttons ignored.
  if (inputTimer->isRunning()) {
    inputPending = false;
    pressedWidget = nullptr;
    viewerReturn = 0;
    return;
  }
  if (inputKind == kInputEvent) {
    // One millisecond is enough: the point is to leave the touch filter at once and run the action
    // on the timer's thread, where it may sleep or delete windows.
    inputTimer->start(1);
  } else {
    // No input (the windows went): nothing will run the action.
    inputPending = false;
  }
}

void SetPlayerCtrl::runTimeOutEvent() { CLOG("Call Error Function"); }

void SetPlayerCtrl::startPosTimer() { posTimer->start(kPollMs); }
void SetPlayerCtrl::stopPosTimer() { posTimer->stop(); }

void SetPlayerCtrl::lockPlayer() {
  while (!playerLock.try_lock()) sleepMs(1);
}

// ---- Windows ----

bool SetPlayerCtrl::loadDialog() {
  MMSWindow** slots[5] = {&topWindow, &bodyWindow, &bottomWindow, &progressWindow, &ballWindow};
  // A null result ends the loading at once, while an exception is logged and the remaining windows
  // are still tried. Either way the result is true only when all five slots are filled.
  for (int i = 0; i < 5; ++i) {
    try {
      *slots[i] = appContext.dialogManager.loadDialog(kDialogs[i], appContext.dialogTheme);
      if (*slots[i] == nullptr) return false;
    } catch (const MMSError&) {
      *slots[i] = nullptr;
      CLOG("(%s) loading XML Error", kDialogs[i]);
    }
  }
  for (MMSWindow** s : slots)
    if (*s == nullptr) return false;
  return true;
}

bool SetPlayerCtrl::init() {
  if (!topWindow || !bodyWindow || !bottomWindow) return false;
  if (!(filenameLabel = topWindow->findWidget("filename"))) return false;
  // The filters are connected before the buttons are looked up, so each filter first checks one of
  // its button pointers and does nothing while that is null.
  bodyFilterConn =
      bodyWindow->onBeforeHandleInput.connect(sigc::mem_fun(*this, &SetPlayerCtrl::bodyWindow_onBeforeHandleInput));
  if (!(btnZoom = bodyWindow->findWidget("btn-zoom")) || !(btnCapture = bodyWindow->findWidget("btn-capture")) ||
      !(btnFrontCam = bodyWindow->findWidget("btn-frontcam")) || !(btnRearCam = bodyWindow->findWidget("btn-rearcam")))
    return false;
  bottomFilterConn = bottomWindow->onBeforeHandleInput.connect(
      sigc::mem_fun(*this, &SetPlayerCtrl::bottomWindow_onBeforeHandleInput));
  auto find = [&](const char* n) { return bottomWindow->findWidget(n); };
  return (btnBack = find("btn-back")) && (btnRewind = find("btn-rewind")) && (btnPlay = find("btn-play")) &&
         (btnWind = find("btn-wind")) && (btnKeep = find("btn-keep")) && (currTimeLabel = find("currtime")) &&
         (allTimeLabel = find("alltime")) && (progressBar = find("progress_bar"));
}

// Returns true only when this call built the windows and init found every widget; with the windows
// already there it just enables reports and input again and returns false.
bool SetPlayerCtrl::loadingCurrentWindows() {
  controlsShown = true;
  bool ok = false;
  if (topWindow == nullptr) {
    if (!loadDialog()) CLOG("%s loadDialog() Error", ctrlName.c_str());
    ok = init();
    if (!ok) CLOG("%s init() Error", ctrlName.c_str());
    inputPending = false;
  }
  enablePlayerEvent();
  enableInput();
  captureMode = 0;
  return ok;
}

bool SetPlayerCtrl::releaseCurrWindows() {
  // Reports and input go off before the first window is deleted. Each pointer is nulled after its
  // delete, so a second call finds nothing to drop.
  disablePlayerEvent();
  disableInput();
  captureMode = 0;
  auto drop = [](MMSWindow*& w) {
    if (w == nullptr) return;
    w->hide();
    w->waitUntilHidden();
    delete w;
    w = nullptr;
  };
  drop(topWindow);
  // The filter is disconnected while the window that owns the signal still exists; the bottom
  // window below follows the same order.
  bodyFilterConn.disconnect();
  drop(bodyWindow);
  drop(progressWindow);
  drop(ballWindow);
  if (bottomWindow) {
    bottomWindow->hide();
    bottomWindow->waitUntilHidden();
  }
  bottomFilterConn.disconnect();
  drop(bottomWindow);
  filenameLabel = currTimeLabel = allTimeLabel = progressBar = nullptr;
  btnBack = btnRewind = btnPlay = btnWind = btnKeep = nullptr;
  btnZoom = btnCapture = btnFrontCam = btnRearCam = nullptr;
  controlsShown = true;
  return true;
}

void SetPlayerCtrl::showCurrWindows(bool show) {
  // Held over the whole change. The mutex is recursive, so a thread that already holds it can
  // enter again.
  lockPlayer();
  if (show) {
    // With both times at 0, picture touches and button actions are skipped until an "fps" and a
    // "pos" report have filled them for the new file.
    totalSeconds = 0;
    currentSeconds = 0;
    displayTimerStop();
    if (topWindow == nullptr) {
      loadingCurrentWindows();
      if (topWindow && bodyWindow && bottomWindow && progressWindow && ballWindow)
        pushWindows(topWindow, bodyWindow, bottomWindow, progressWindow, ballWindow, true, true, true, true, true);
    }
    if (topWindow) topWindow->raiseToTop();
  } else {
    // The viewer lies above the player on the screen stack, so it closes first and the player's
    // own windows are then the ones to pop.
    if (imgViewer->isLoaded()) imgViewer->showCurrWindows(false);
    if (bodyWindow != nullptr) {
      popWindows(true);
      stopPosTimer();
      releaseCurrWindows();
    }
  }
  seekPending = 0;
  playerLock.unlock();
}

// ---- Own operations ----

void SetPlayerCtrl::playFile(const std::string& path) {
  if (topWindow == nullptr || filenameLabel == nullptr) return;
  // The text field holds 63 characters and its end: a longer path would
  // arrive cut, naming another file.
  if (path.size() >= sizeof(dashcam::ControlMessage{}.text)) {
    // A path of 63 characters passes, one of 64 is refused. Returning here leaves playPath, the
    // title and the running file as they were.
    CLOG("path too long for MSG_UI_PLAYER_START (%zu): %s", path.size(), path.c_str());
    return;
  }
  // A new file starts on the front camera; the camera buttons compare against this flag to decide
  // whether a switch is due.
  frontChannel = true;
  const bool two = isTwoCamera(path);
  CLOG("%s", two ? "2-Channel" : "1-Channel");
  btnFrontCam->setVisible(two);
  btnRearCam->setVisible(two);
  playPath = path;
  filenameLabel->setText(baseName(path));
  // The answers come back as "frames" and then "fps" reports, and the second one sets the times
  // and starts the position poll.
  if (appContext.systemMsgQ) appContext.systemMsgQ->sendQText(dashcam::MBOX_SYSTEM, dashcam::MSG_UI_PLAYER_START, path);
  playing = true;
  updatePlayButton();
  // The new file is on its way, so the next "stop" report is again taken as a natural end.
  fileChangeRequested = 0;
}

bool SetPlayerCtrl::showImageFile(const std::string& path, int width, int height) {
  imgViewer->showFileImage(path, width, height);
  return true;
}

// One message both pauses and resumes, so `playing` is this side's record of the state and must
// flip with every send. The button's picture is redrawn later by runHandleInput, under btnPlay.
void SetPlayerCtrl::togglePause() {
  send(dashcam::MSG_UI_PLAYER_PAUSE, 0);
  playing = !playing;
  pressedWidget = btnPlay;
  inputPending = true;
  startInputTimer();
}

// Sends only on a difference: an extra message would turn the playback the wrong way.
void SetPlayerCtrl::setPlaying(bool wanted) {
  if (playing != wanted) togglePause();
}

void SetPlayerCtrl::queryPosition() { send(dashcam::MSG_UI_PLAYER_POS, 0); }

void SetPlayerCtrl::waitInputIdle() {
  // Waits about 51 ms at the most for a running action, then goes on even if it has not ended.
  for (int i = 0; i < 51 && inputPending; ++i) sleepMs(1);
}

void SetPlayerCtrl::onViewerBack() {
  if (popup()) popup()->showloadingWindow(3);
  waitInputIdle();
  inputPending = true;
  // runHandleInput recognises the return from the viewer by this flag together with a null
  // pressedWidget, so both are set before the timer starts.
  viewerReturn = 1;
  pressedWidget = nullptr;
  startInputTimer();
}

void SetPlayerCtrl::onViewerNextOrPrev(bool next) { nextOrPrevImgFile.emit(next); }

void SetPlayerCtrl::updatePlayButton() {
  if (btnPlay == nullptr) return;
  // The button shows what a tap will do: the pause picture while playing, the play picture while
  // paused. The pressed picture is the opposite one.
  btnPlay->setImageName(playing ? "share/images/Player/pause-n.png" : "share/images/Player/play-n.png");
  btnPlay->setPressedImageName(playing ? "share/images/Player/play-p.png" : "share/images/Player/pause-p.png");
  if (!playing) screens::blend(0);
}

void SetPlayerCtrl::showTime(MMSWidget* label, int seconds) {
  if (label == nullptr) return;
  char buf[8];
  // 75 s shows as "01:15". Minutes wrap at 100, so 6000 s shows as "00:00" and the text stays
  // within the buffer.
  std::snprintf(buf, sizeof buf, "%02d:%02d", seconds / 60 % 100, seconds % 60);
  label->setText(buf);
}

// ---- Reports ----

void SetPlayerCtrl::runRecordEvent(const std::string& status, const std::string& value) {
  const int v = std::atoi(value.c_str());
  if (status == "frames") {
    // Only stored here: the duration is worked out when "fps" arrives, so "frames" has to come
    // first.
    frames = v;
  } else if (status == "fps") {
    fps = v;
    totalSeconds = durationOf(frames, fps);
    CLOG("%d frames at %d fps: %d s", frames.load(), fps.load(), totalSeconds.load());
    showTime(currTimeLabel, 0);
    showTime(allTimeLabel, totalSeconds);
    startPosTimer();
    playing = true;
    updatePlayButton();
    if (bodyWindow) {
      // The key colour lets the video through only where the body is plain, so the background
      // picture is removed as well, before blending is turned on.
      bodyWindow->setBgColor(kVideoKey);
      bodyWindow->setBgImagePath("");
    }
    screens::blend(1);
  } else if (status == "switch") {
    CLOG("current play chnnel = %s", value.c_str());
    if (popup()) popup()->showWindow(false, false);
  } else if (status == "pos") {
    // A position that arrives during a capture is dropped whole, so a pending seek also stays
    // pending.
    if (captureMode != 0) return;
    // Never waits: while showCurrWindows holds the lock the report is dropped, and the next poll
    // brings a fresh one.
    if (!playerLock.try_lock()) return;
    if (v >= 100) {
      // At 100 % the bar, the ball and the time keep their last values; only the poll stops.
      stopPosTimer();
    } else {
      if (progressWindow) {
        // 50 % gives 354 * 50 / 100 = 177 px and puts the ball at x = 227. At 0 % the bar is still
        // 2 px wide.
        const int w = std::max(kBarWidth * v / 100, 2);
        progressWindow->setWidth(std::to_string(w) + "px");
        progressWindow->refresh();
        if (ballWindow) {
          ballWindow->moveTo(w + kBarLeft, kBallY);
          ballWindow->refresh();
        }
      }
      // Whole seconds, rounded down: 99 % of 60 s is 59.
      currentSeconds = v * durationOf(frames, fps) / 100;
      if (bottomWindow) showTime(currTimeLabel, currentSeconds);
    }
    seekPending = 0;
    playerLock.unlock();
  } else if (status == "stop") {
    screens::blend(0);
    stopPosTimer();
    CLOG("MSG-STOP");
    // Rewind or wind already asked for another file, so this end must not move on once more.
    if (fileChangeRequested) return;
    setTouchEnable(false);
    CLOG("emit");
    nextOrPrevFile.emit(true);
    setTouchEnable(true);
  } else if (status == "capture") {
    onCaptureReport(value.empty() ? 0 : v);
  }
}

// ---- Touches ----

bool SetPlayerCtrl::inside(MMSWidget* w, int x, int y) const {
  if (w == nullptr) return false;
  const MMSFBRectangle r = w->getGeometry();
  // The right and bottom edges are outside, so touching neighbours never both claim a point.
  return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h;
}

// A tap counts only when the finger is released on the button it pressed; sliding off gives null.
// All marks are cleared afterwards, hit or not, so that no button stays drawn as pressed.
MMSWidget* SetPlayerCtrl::hitPressed(MMSWidget* const* set, int n, int x, int y) {
  MMSWidget* hit = nullptr;
  for (int i = 0; i < n; ++i)
    if (hit == nullptr && inside(set[i], x, y) && set[i]->isPressed()) hit = set[i];
  if (hit) playClick(false);
  for (int i = 0; i < n; ++i)
    if (set[i]) set[i]->setPressed(false);
  return hit;
}

bool SetPlayerCtrl::bodyWindow_onBeforeHandleInput(MMSWindow*, MMSInputEvent* event) {
  if (btnZoom == nullptr) return true;
  MMSWidget* const set[4] = {btnZoom, btnCapture, btnFrontCam, btnRearCam};
  const int x = event->posx, y = event->posy;
  if (event->type == MMSINPUTEVENTTYPE_BUTTONPRESS) {
    if (controlsShown)
      for (MMSWidget* b : set) b->setPressed(inside(b, x, y));
  } else if (event->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
    // With 60 s in all, a release at 58 s still counts and one at 59 s does not. runHandleInput
    // tests the same again, as time passes in between.
    if (totalSeconds - currentSeconds < 2 || currentSeconds <= 0) {
      CLOG("skip");
      return true;
    }
    MMSWidget* hit = nullptr;
    if (controlsShown && !inputPending) {
      pressedWidget = nullptr;
      hit = hitPressed(set, 4, x, y);
      if (hit) {
        pressedWidget = hit;
        inputPending = true;
        startInputTimer();
      }
    }
    // A release that hit no button is a tap on the picture. The argument means "hide", so passing
    // the present state flips it.
    if (hit == nullptr && !inputPending) showControls(controlsShown);
  }
  return true;
}

void SetPlayerCtrl::showControls(bool hide) {
  // The body window is left out: it carries the key colour and has to receive the tap that brings
  // the controls back.
  MMSWindow* const ws[4] = {topWindow, bottomWindow, progressWindow, ballWindow};
  if (hide) {
    controlsShown = false;
    for (MMSWidget* b : {btnZoom, btnCapture, btnFrontCam, btnRearCam}) b->setVisible(false);
    for (MMSWindow* w : ws) {
      w->hide();
      w->waitUntilHidden();
    }
  } else {
    controlsShown = true;
    btnZoom->setVisible(true);
    btnCapture->setVisible(true);
    // Hiding turned both camera buttons off, so the title decides again whether they belong to
    // this file.
    const bool two = isTwoCamera(filenameLabel->getText());
    btnFrontCam->setVisible(two);
    btnRearCam->setVisible(two);
    for (MMSWindow* w : ws) {
      w->show();
      w->waitUntilShown();
    }
  }
}

bool SetPlayerCtrl::bottomWindow_onBeforeHandleInput(MMSWindow*, MMSInputEvent* event) {
  if (btnBack == nullptr) return true;
  const int x = event->posx, y = event->posy;
  const bool touch =
      event->type == MMSINPUTEVENTTYPE_BUTTONPRESS || event->type == MMSINPUTEVENTTYPE_BUTTONRELEASE;
  // A kept copy cannot be kept again: its button is not the player's.
  if (touch && playPath.find("KEP") != std::string::npos && inside(btnKeep, x, y)) {
    btnKeep->setPressed(false);
    return false;
  }
  // Touches are ignored while an action is pending, which keeps pressedWidget unchanged until it
  // has been read.
  if (inputPending) return true;
  MMSWidget* const set[5] = {btnBack, btnRewind, btnPlay, btnWind, btnKeep};
  if (event->type == MMSINPUTEVENTTYPE_BUTTONPRESS) {
    for (MMSWidget* b : set) b->setPressed(inside(b, x, y));
  } else if (event->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
    pressedWidget = nullptr;
    MMSWidget* hit = hitPressed(set, 5, x, y);
    if (hit) {
      pressedWidget = hit;
      inputPending = true;
      // togglePause sends the message and starts the timer itself; starting it here too would find
      // it running and clear the action.
      if (hit == btnPlay)
        togglePause();
      else
        startInputTimer();
      return true;
    }
    if (seekPending == 0) {
      const MMSFBRectangle r = progressBar->getGeometry();
      // Coordinates are relative to the bottom window. The touch band is 20 px high, and the width
      // test also guards the division below.
      if (r.w > 0 && x >= r.x && x < r.x + r.w && y >= 10 && y <= 29) {
        // On a bar 200 px wide, an offset of 9 gives 4 % and is refused, while 10 gives 5 % and is
        // sent. seekPending then blocks further seeks until a position report clears it.
        const int p = 100 * (x - r.x) / r.w;
        if (p >= 5 && p <= 95 && playing) {
          seekPending = 1;
          send(dashcam::MSG_UI_PLAYER_SEEK, p);
          CLOG("Percent = %d", p);
        }
      }
    }
  }
  return true;
}

// ---- Buttons ----

void SetPlayerCtrl::runHandleInput() {
  // Copied first, because togglePause and startInputTimer, called from the branches below, change
  // pressedWidget.
  MMSWidget* w = pressedWidget;
  const bool returning = viewerReturn == 1 && w == nullptr;
  if (topWindow == nullptr && !returning) {
    // The windows went while the action waited.
  } else if (popup() && popup()->isPopupBusy() && !returning) {
  } else if (totalSeconds - currentSeconds < 2 || currentSeconds <= 0) {
    CLOG("skip");
  } else {
    // No polling during the action. The play, camera and viewer-return branches restart it; after
    // rewind or wind the new file's "fps" report does.
    stopPosTimer();
    if (returning) {
      displayTimerStop();
      enablePlayerEvent();
      setPlaying(true);
      screens::blend(1);
      startPosTimer();
      if (popup()) popup()->showWindow(false, false);
    } else if (w == btnBack) {
      disablePlayerEvent();
      // A paused file is resumed here and paused again below, so Back sends two messages when
      // paused and one when playing.
      if (!playing) {
        togglePause();
        sleepMs(100);
      }
      screens::blend(0);
      setPlaying(false);
      // Resets the record without a message, ready for the next file.
      playing = true;
      updatePlayButton();
      showCurrWindows(false);
    } else if (w == btnKeep) {
      keepPlayedFile();
    } else if (w == btnRewind || w == btnWind) {
      setTouchEnable(false);
      playing = true;
      // Set before the emit, so that a "stop" from the old file cannot skip a second file;
      // playFile clears it.
      fileChangeRequested = 1;
      updatePlayButton();
      CLOG("emit");
      nextOrPrevFile.emit(w == btnWind);
      setTouchEnable(true);
    } else if (w == btnPlay) {
      // The message went out when the button was released; what remains is the picture and the
      // poll, which runs while paused too.
      updatePlayButton();
      sleepMs(100);
      startPosTimer();
    } else if (w == btnZoom || w == btnCapture) {
      requestFrame(w == btnZoom);
    } else if (w == btnFrontCam) {
      CLOG("btn-frontcam");
      // The switch message names no camera, so it goes out only when the rear one is showing. The
      // "switch" report later closes the loading popup.
      if (btnFrontCam->isVisible() && playing && !frontChannel) {
        CLOG("Switching Front");
        if (popup()) popup()->showloadingWindow(3);
        frontChannel = true;
        send(dashcam::MSG_UI_PLAYER_SWITCH, 0);
      }
      startPosTimer();
    } else if (w == btnRearCam) {
      CLOG("btn-rearcam");
      if (btnRearCam->isVisible() && playing && frontChannel) {
        CLOG("Switching Rear");
        frontChannel = false;
        if (popup()) popup()->showloadingWindow(3);
        send(dashcam::MSG_UI_PLAYER_SWITCH, 0);
      }
      startPosTimer();
    }
  }
  // Cleared last, on every path including the skipped ones: once inputPending is false, the next
  // touch may start an action.
  viewerReturn = 0;
  inputPending = false;
}
