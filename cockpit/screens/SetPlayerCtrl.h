// The player: plays a recording chosen in the browser. fenwix decodes and
// shows the video on the video layer; the player sends it the control
// messages, polls the position every 250 ms and draws its controls in five
// windows above the video (file name; camera, zoom and capture buttons over
// the picture; back, rewind, play/pause, wind, keep, the times and a
// progress bar with its ball). A tap on the picture hides or shows the
// controls. The capture, zoom and keep actions (SetPlayerCtrl.capture.cpp)
// work on the paused frame and on the played file.
//
// Threads: the two touch filters on the GUI layer's input thread,
// runHandleInput (every button action, the keep included) on the input
// timer's thread, runRecordEvent (the PLAYER reports, the still's
// conversion and file) on the event thread, queryPosition on posTimer's.
// playerLock keeps the "pos" handling off the windows while
// showCurrWindows creates or deletes them; inputPending keeps a second
// button from starting before the first one's action has ended.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "BaseCtrl.h"

class ImgViewerCtrl;

class SetPlayerCtrl : public BaseCtrl {
 public:
  static constexpr const char* kImagesDir = "/mnt/SD0/Images";
  static constexpr const char* kKeepingDir = "/mnt/SD0/Keeping";
  static constexpr const char* kZoomFrame = "/tmp/zoom.jpg";
  static constexpr int kKeepLimit = 5;
  static constexpr int kBarWidth = 354;  // the filled bar at 100 %
  static constexpr int kBarLeft = 50;    // where the filled bar starts on the screen
  static constexpr int kBallY = 192;
  static constexpr int kPollMs = 250;

  SetPlayerCtrl();
  ~SetPlayerCtrl() override;

  void createInputTimer() override;
  void runHandleInput() override;
  void startInputTimer() override;
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string& status, const std::string& value) override;
  void runTimeOutEvent() override;
  void setSysInfo() override {}
  void getSysInfo() override {}
  bool init() override;
  bool loadDialog() override;
  void showCurrWindows(bool show) override;
  bool releaseCurrWindows() override;
  bool loadingCurrentWindows() override;

  void playFile(const std::string& path);
  bool showImageFile(const std::string& path, int width, int height);
  void togglePause();
  void setPlaying(bool wanted);
  void queryPosition();
  void onViewerBack();
  void onViewerNextOrPrev(bool next);

  bool bodyWindow_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event);
  bool bottomWindow_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event);

  // True: next file; false: previous.
  sigc::signal<void, bool> nextOrPrevFile;
  sigc::signal<void, bool> nextOrPrevImgFile;

  // ---- Frame capture and kept recordings (SetPlayerCtrl.capture.cpp) ----

  // Converts the frame in the capture segment and writes it (the zoom
  // frame or a capture file in Images); detaches the segment. The path
  // written, "" when nothing was.
  std::string saveImages(bool zoom);
  // The keep copy: 0 nothing copied, 1 copied into a folder with room,
  // 2 the folder was emptied first, 3 its first file was removed first.
  int keepRunning();
  // -1 when the played file is already kept, else the number of entries in
  // Keeping (0 when it cannot be read); sets firstKeepFileName.
  int keepDirFileCount();
  // The frame (luma, then the two quarter-size chroma planes) to RGB,
  // three bytes a pixel; false when there is nothing to convert.
  static bool yuvToRgb(const uint8_t* frame, uint8_t* rgb, int w, int h);
  // A quality-`quality` baseline JPEG of an RGB buffer; false when the
  // file could not be written whole (a partial file is removed).
  static bool writeJpeg(const std::string& hostPath, const uint8_t* rgb, int w, int h, int quality);
  // "YYYYMMDD-HHMMSS_IMG_C1.jpg" (C2 for the rear camera) on the board
  // clock's local time.
  std::string makeCaptureName() const;
  // The kept copy's path: the played name with NOR, EVT and MOT made KEP.
  std::string keepPathOf(const std::string& played) const;

  // For tests.
  MMSWindow* topWindowOf() const { return topWindow; }
  MMSWindow* bodyWindowOf() const { return bodyWindow; }
  MMSWindow* bottomWindowOf() const { return bottomWindow; }
  MMSWindow* progressWindowOf() const { return progressWindow; }
  MMSWindow* ballWindowOf() const { return ballWindow; }
  ImgViewerCtrl* viewer() const { return imgViewer; }
  MMSTimer* positionTimer() const { return posTimer; }
  bool isPlaying() const { return playing; }
  bool isFront() const { return frontChannel; }
  bool areControlsShown() const { return controlsShown; }
  bool isSeekPending() const { return seekPending; }
  bool isInputPending() const { return inputPending; }
  int captureModeOf() const { return captureMode; }
  int totalSecondsOf() const { return totalSeconds; }
  int currentSecondsOf() const { return currentSeconds; }
  const std::string& playPathOf() const { return playPath; }
  // The last capture file written ("" until one was).
  std::string lastCapture() const;

 private:
  void updatePlayButton();
  void showControls(bool hide);
  void startPosTimer();
  void stopPosTimer();
  void requestFrame(bool zoom);
  void onCaptureReport(int32_t value);
  void keepPlayedFile();
  bool copyToKeeping(const std::string& dest);
  void removeKeptRecordings();
  void waitInputIdle();
  void lockPlayer();
  bool inside(MMSWidget* w, int x, int y) const;
  void showTime(MMSWidget* label, int seconds);
  // A mark of the control buttons: they are looked up once per load.
  MMSWidget* hitPressed(MMSWidget* const* set, int n, int x, int y);

  std::recursive_mutex playerLock;
  ImgViewerCtrl* imgViewer = nullptr;
  std::atomic<int> fps{0};
  std::atomic<int> frames{0};
  std::atomic<int> seekPending{0};
  std::atomic<int> captureMode{0};
  std::atomic<int> viewerReturn{0};
  std::atomic<int> fileChangeRequested{0};
  MMSWindow* topWindow = nullptr;
  MMSWindow* bodyWindow = nullptr;
  MMSWindow* bottomWindow = nullptr;
  MMSWindow* progressWindow = nullptr;
  MMSWindow* ballWindow = nullptr;
  MMSWidget* filenameLabel = nullptr;
  MMSWidget* currTimeLabel = nullptr;
  MMSWidget* allTimeLabel = nullptr;
  std::atomic<bool> inputPending{false};
  MMSWidget* progressBar = nullptr;
  MMSWidget* btnBack = nullptr;
  MMSWidget* btnRewind = nullptr;
  MMSWidget* btnPlay = nullptr;
  MMSWidget* btnWind = nullptr;
  MMSWidget* btnKeep = nullptr;
  MMSWidget* btnZoom = nullptr;
  MMSWidget* btnCapture = nullptr;
  MMSWidget* btnFrontCam = nullptr;
  MMSWidget* btnRearCam = nullptr;
  sigc::connection bodyFilterConn;
  sigc::connection bottomFilterConn;
  MMSTimer* posTimer = nullptr;
  std::string playPath;
  std::string firstKeepFileName;
  std::atomic<bool> controlsShown{true};
  std::atomic<bool> playing{false};
  std::atomic<bool> frontChannel{true};
  std::atomic<int> totalSeconds{0};
  std::atomic<int> currentSeconds{0};
  void* captureShm = nullptr;
  mutable std::mutex lastCaptureMutex_;
  std::string lastCapture_;
};
