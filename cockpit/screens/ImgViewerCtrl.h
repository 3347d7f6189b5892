// The image viewer: one JPEG picture stretched over the 480 x 272 display,
// four zoom steps by taps on the picture and, for pictures from the card,
// the previous and next picture. It shows a capture file chosen in the
// browser (showFileImage) or the zoom frame the player has just written
// (showCaptureImage, which removes the frame once shown). The player owns it.
//
// Threads: the entry points on the caller's thread; the two touch filters
// on the GUI layer's input thread; runHandleInput on the input timer's.
// inputBusy lets one touch or load be handled at a time.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "BaseCtrl.h"

class ImgViewerCtrl : public BaseCtrl {
 public:
  static constexpr int kScreenW = 480;
  static constexpr int kScreenH = 272;

  ImgViewerCtrl();
  ~ImgViewerCtrl() override;

  void createInputTimer() override;
  void runHandleInput() override;
  void startInputTimer() override;
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string&, const std::string&) override {}
  void setSysInfo() override {}
  void getSysInfo() override {}
  bool init() override;
  bool loadDialog() override;
  void showCurrWindows(bool show) override;
  bool releaseCurrWindows() override;
  bool loadingCurrentWindows() override;

  bool showFileImage(const std::string& path, int width, int height);
  bool showCaptureImage(const std::string& name, int width, int height);
  bool isLoaded() const { return bodyWindow != nullptr; }

  bool captureBody_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event);
  bool captureBottom_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event);

  sigc::signal<void, bool> nextOrPrevImage;  // true: next picture
  sigc::signal<void> captureClosed;           // the zoom frame's view was left

  // The step's scale, 1..4: a point of the previous step's picture is
  // carried into step s by s / (s - 1), so a tapped point comes to the
  // centre of the screen.
  static int zoomScale(int level) { return level < 1 ? 1 : level > 4 ? 4 : level; }

  // For tests.
  MMSWindow* topWindowOf() const { return topWindow; }
  MMSWindow* bodyWindowOf() const { return bodyWindow; }
  MMSWindow* bottomWindowOf() const { return bottomWindow; }
  int zoomLevelOf() const { return zoomLevel; }
  static int offsetX();
  static int offsetY();
  int imageWidthOf() const { return imageWidth; }
  int imageHeightOf() const { return imageHeight; }
  bool isBusy() const { return inputBusy; }
  // The picture shown on the body, as 0xAARRGGBB (empty when none).
  std::vector<uint32_t> shownPixels() const;

 private:
  bool loadImage(bool file);
  void nextZoomLevel();
  void zoomChangeImagePos(int x, int y);
  bool inZoomMode() const;
  void freeImageSurfaces();

  bool isFileImage = true;
  std::string imagePath;
  std::vector<uint8_t> imageBuffer;  // RGB 5-6-5 at the decoded size
  MMSFBSurface* scaleSurface = nullptr;
  MMSFBSurface* viewSurface = nullptr;
  int imageWidth = 1920;
  int imageHeight = 1080;
  MMSWindow* topWindow = nullptr;
  MMSWindow* bodyWindow = nullptr;
  MMSWindow* bottomWindow = nullptr;
  MMSWidget* filenameLabel = nullptr;
  std::atomic<bool> inputBusy{false};
  sigc::connection bottomConn;
  MMSWidget* zoomButton = nullptr;
  MMSWidget* backButton = nullptr;
  sigc::connection bodyConn;
  std::atomic<int> zoomLevel{0};
};
