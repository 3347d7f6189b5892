// The image viewer (ImgViewerCtrl.h).
#include "screens/ImgViewerCtrl.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "AppState.h"
#include "JpegLoader.h"
#include "Log.h"
#include "screens/RecordingNames.h"
#include "board/paths.h"
#include "screens/SetPlayerCtrl.h"
#include "screens/ToRecorder.h"

namespace {

using recnames::baseName;

using screens::popup;

// Decodes a JPEG, stretches it over the display and lets taps step through four magnifications.
// Both entry points lead to loadImage, which builds the surfaces, opens the windows when none are
// open and makes the picture the body window's background. A tap on a button goes through
// pressedWidget and the input timer to runHandleInput, while a tap on the picture in zoom mode is
// worked out at once in the touch filter. inputBusy makes the filters drop touches meanwhile; the
// zoom level, the offsets and the decoded pixels carry one step over to the next.
const char* const kDialogs[3] = {"share/script/capture_top.xml", "share/script/capture_body.xml",
                                 "share/script/capture_bottom.xml"};
// Indexed by zoomLevel. nextZoomLevel never yields 0, so the blank entry only keeps index and
// level equal.
const char* const kStepText[5] = {"  ", "x1", "x2", "x3", "x4"};

// The visible corner inside the zoomed picture; it lives on between taps
// and from one picture to the next.
std::atomic<int> zoomOffsetX{0};
std::atomic<int> zoomOffsetY{0};

bool inside(MMSWidget* w, int x, int y) {
  if (w == nullptr) return false;
  return w->getGeometry().contains(x, y);
}

}  // namespace

int ImgViewerCtrl::offsetX() { return zoomOffsetX; }
int ImgViewerCtrl::offsetY() { return zoomOffsetY; }

ImgViewerCtrl::ImgViewerCtrl() {
  ctrlName = "ImgViewerCtrl";
  appContext.ctrlList.push_back(this);
  disableTimeOutEvent();
  disableInput();
  createInputTimer();
}

ImgViewerCtrl::~ImgViewerCtrl() {
  // The timer's handler uses the windows, so it is stopped before they are deleted.
  inputTimer->stop();
  if (topWindow || bodyWindow || bottomWindow) releaseCurrWindows();
  freeImageSurfaces();
  delete inputTimer;
  // No dangling entry for the event router (tests build several trees).
  auto& l = appContext.ctrlList;
  l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

void ImgViewerCtrl::createInputTimer() {
  inputTimer = new MMSTimer(true);
  inputTimer->timeOut.connect([this] { runHandleInput(); });
}

void ImgViewerCtrl::startInputTimer() {
  // With the timer still running the new touch is dropped, not queued; flag and widget are cleared
  // so that a later touch is accepted.
  if (inputTimer->isRunning()) {
    inputBusy = false;
    pressedWidget = nullptr;
    return;
  }
  // For another input kind no handler will run to clear inputBusy, so it is cleared here.
  if (inputKind == kInputEvent)
    inputTimer->start(1);
  else
    inputBusy = false;
}

// ---- Windows ----

bool ImgViewerCtrl::loadDialog() {
  MMSWindow** slots[3] = {&topWindow, &bodyWindow, &bottomWindow};
  for (int i = 0; i < 3; ++i) {
    try {
      *slots[i] = appContext.dialogManager.loadDialog(kDialogs[i], appContext.dialogTheme);
    } catch (const MMSError&) {
      *slots[i] = nullptr;
      CLOG("(%s) loading XML Error", kDialogs[i]);
    }
    if (*slots[i] == nullptr) return false;
  }
  return true;
}

bool ImgViewerCtrl::init() {
  if (!topWindow || !bodyWindow || !bottomWindow) return false;
  if (!(filenameLabel = topWindow->findWidget("filename"))) return false;
  // Both connections are kept so that releaseCurrWindows can cut them before deleting the windows.
  bodyConn = bodyWindow->onBeforeHandleInput.connect(
      sigc::mem_fun(*this, &ImgViewerCtrl::captureBody_onBeforeHandleInput));
  if (!(zoomButton = bodyWindow->findWidget("capture-zoom")) || !(backButton = bodyWindow->findWidget("capture-back")))
    return false;
  bottomConn = bottomWindow->onBeforeHandleInput.connect(
      sigc::mem_fun(*this, &ImgViewerCtrl::captureBottom_onBeforeHandleInput));
  return setButtonsConn(bottomWindow, "capture-prev", 1) && setButtonsConn(bottomWindow, "capture-next", 1);
}

bool ImgViewerCtrl::loadingCurrentWindows() {
  bool ok = false;
  if (topWindow == nullptr) {
    if (!loadDialog()) CLOG("%s loadDialog() Error", ctrlName.c_str());
    ok = init();
    if (!ok) CLOG("%s init() Error", ctrlName.c_str());
    inputBusy = false;
  }
  enableInput();
  return ok;
}

// Each window is hidden and waited for before it is deleted. The pointers are nulled at the end,
// because showCurrWindows takes a non-null topWindow to mean that the viewer is open.
bool ImgViewerCtrl::releaseCurrWindows() {
  disableInput();
  if (topWindow) {
    topWindow->hide();
    topWindow->waitUntilHidden();
    delete topWindow;
  }
  if (bottomWindow) {
    bottomWindow->hide();
    bottomWindow->waitUntilHidden();
    bottomConn.disconnect();
    setButtonsDisConn("capture-prev");
    setButtonsDisConn("capture-next");
    delete bottomWindow;
  }
  if (bodyWindow) {
    bodyWindow->hide();
    bodyWindow->waitUntilHidden();
    bodyConn.disconnect();
    delete bodyWindow;
  }
  // The body window's background is viewSurface, so the surfaces go only after that window.
  freeImageSurfaces();
  topWindow = bodyWindow = bottomWindow = nullptr;
  filenameLabel = zoomButton = backButton = nullptr;
  return true;
}

void ImgViewerCtrl::showCurrWindows(bool show) {
  if (show) {
    displayTimerStop();
    if (topWindow != nullptr) return;
    loadingCurrentWindows();
    if (!topWindow || !bodyWindow || !bottomWindow) return;
    // A capture has no neighbours to step to, so the bottom window with its two buttons is left
    // out.
    if (isFileImage)
      pushWindows(bodyWindow, bottomWindow, topWindow, nullptr, nullptr, true, true, true, false, false);
    else
      pushWindows(bodyWindow, topWindow, nullptr, nullptr, nullptr, true, true, false, false, false);
    topWindow->raiseToTop();
  } else if (bodyWindow != nullptr) {
    popWindows(true);
    releaseCurrWindows();
  }
}

// ---- Pictures ----

void ImgViewerCtrl::freeImageSurfaces() {
  imageBuffer.clear();
  imageBuffer.shrink_to_fit();
  delete scaleSurface;
  delete viewSurface;
  scaleSurface = viewSurface = nullptr;
}

// The size passed in serves only to log a mismatch with the decoded one, which replaces it once
// the picture is loaded. False means that the picture was not decoded or that there is no body
// window.
bool ImgViewerCtrl::showFileImage(const std::string& path, int width, int height) {
  inputBusy = true;
  imageWidth = width;
  imageHeight = height;
  isFileImage = true;
  imagePath = path;
  const bool ok = loadImage(true);
  inputBusy = false;
  return ok;
}

bool ImgViewerCtrl::showCaptureImage(const std::string& name, int width, int height) {
  inputBusy = true;
  imageWidth = width;
  imageHeight = height;
  isFileImage = false;
  imagePath = name;
  const bool ok = loadImage(false);
  inputBusy = false;
  return ok;
}

bool ImgViewerCtrl::loadImage(bool file) {
  CLOG("%s %s", file ? "loadFileImgToSurface" : "loadCaptureImgToSurface", imagePath.c_str());
  const std::string source = file ? imagePath : std::string(SetPlayerCtrl::kZoomFrame);
  if (!file) {
    // The zoom frame is the player's own file: never a link put in its place.
    struct stat st;
    if (::lstat(board::path(source).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      CLOG("imgBuf == NULL");
      return false;
    }
  }
  void* buf = nullptr;
  int w = 0, h = 0, pitch = 0, size = 0;
  bool alpha = false;
  if (!loadJpegImage(source.c_str(), &buf, &w, &h, &pitch, &size, &alpha) || buf == nullptr) {
    CLOG("imgBuf == NULL");
    return false;
  }
  // The buffer and the zoom take the decoded size: a picture larger or
  // smaller than its name says is neither overrun nor read awry.
  if (w != imageWidth || h != imageHeight) CLOG("picture is %dx%d, not %dx%d", w, h, imageWidth, imageHeight);
  // Two bytes a pixel: 1920 x 1080 takes 4,147,200 bytes. Widening w to size_t first keeps the
  // product out of int range trouble, and the copy lets the decoder's buffer be freed at once.
  std::vector<uint8_t> pixels(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + size_t(w) * h * 2);
  std::free(buf);
  // scale holds the whole stretched picture and grows with the zoom; view is the screen-sized cut
  // that is shown. A failed decode has returned by now and leaves the former surfaces in place.
  auto* scale = new MMSFBSurface(kScreenW, kScreenH, MMSFB_PF_RGB16, false, true);
  auto* view = new MMSFBSurface(kScreenW, kScreenH, MMSFB_PF_ARGB, false, true);
  scale->stretchBlitBuffer(pixels.data(), w * 2, MMSFB_PF_RGB16, w, h);
  view->blit(scale, nullptr, 0, 0);
  if (!file) {
    ::unlink(board::path(source).c_str());
  }
  zoomLevel = 0;
  showCurrWindows(true);
  // The new picture becomes the background before the old one goes.
  if (file) {
    if (bodyWindow) bodyWindow->setBackground(view);
    if (filenameLabel) filenameLabel->setText(baseName(imagePath));
  } else {
    if (filenameLabel) filenameLabel->setText(baseName(imagePath));
    if (bodyWindow) bodyWindow->setBackground(view);
  }
  freeImageSurfaces();
  imageBuffer.swap(pixels);
  imageWidth = w;
  imageHeight = h;
  scaleSurface = scale;
  viewSurface = view;
  if (popup()) popup()->showWindow(false, false);
  return bodyWindow != nullptr;
}

std::vector<uint32_t> ImgViewerCtrl::shownPixels() const {
  return viewSurface ? viewSurface->toARGB() : std::vector<uint32_t>{};
}

// The hidden zoom button is itself the mode flag, so code that shows or hides it also changes what
// taps and the back button do.
bool ImgViewerCtrl::inZoomMode() const { return zoomButton != nullptr && !zoomButton->isVisible(); }

// The steps run 1, 2, 3, 4 and then back to 1; 0 returns only with a newly loaded picture.
void ImgViewerCtrl::nextZoomLevel() {
  const int z = zoomLevel;
  zoomLevel = (z == 0 || z == 4) ? 1 : z + 1;
  if (filenameLabel) filenameLabel->setText(kStepText[zoomLevel]);
}

// x and y are the tap on the screen, and nextZoomLevel must have run before, since the sum uses
// the new level. From step 2 to 3 with offset 240 and a tap at x = 300: 540 * 3 / 2 = 810, less
// half the screen gives 570, within the limit of 1440 - 480 = 960. The point then sits at 810 -
// 570 = 240, the centre.
void ImgViewerCtrl::zoomChangeImagePos(int x, int y) {
  if (!scaleSurface || !viewSurface || imageBuffer.empty()) return;
  const int level = zoomLevel;
  const int s = zoomScale(level);
  const int zwidth = kScreenW * s, zheight = kScreenH * s;
  long ox = zoomOffsetX, oy = zoomOffsetY;
  // Step 1 shows the whole picture, so an offset left by an earlier zoom must not count when step
  // 2 is reached from it.
  if (level <= 2) ox = oy = 0;
  ox += x;
  oy += y;
  // The tapped point of the previous step's picture in this step's: the
  // scales run 1, 2, 3, 4, so the ratios are 2, 3/2 and 4/3.
  if (level >= 2) {
    ox = ox * s / (s - 1);
    oy = oy * s / (s - 1);
  }
  ox -= kScreenW / 2;
  oy -= kScreenH / 2;
  // Near an edge the cut stops at the border instead of centring the tap. At step 1 the limit is
  // 0, so both offsets become 0 again.
  ox = std::max(0L, std::min(ox, static_cast<long>(zwidth - kScreenW)));
  oy = std::max(0L, std::min(oy, static_cast<long>(zheight - kScreenH)));
  zoomOffsetX = static_cast<int>(ox);
  zoomOffsetY = static_cast<int>(oy);
  CLOG("zwidth = %d, zheight = %d", zwidth, zheight);
  scaleSurface->resize(zwidth, zheight);
  // Each step stretches the decoded pixels anew, not the previous step's result, so losses do not
  // add up.
  scaleSurface->stretchBlitBuffer(imageBuffer.data(), imageWidth * 2, MMSFB_PF_RGB16, imageWidth, imageHeight);
  const MMSFBRectangle r(zoomOffsetX, zoomOffsetY, kScreenW, kScreenH);
  viewSurface->blit(scaleSurface, &r, 0, 0);
  if (bodyWindow) {
    bodyWindow->setBackground(viewSurface);
    bodyWindow->refresh();
  }
}

// ---- Touches ----

bool ImgViewerCtrl::captureBody_onBeforeHandleInput(MMSWindow*, MMSInputEvent* event) {
  if (inputBusy || zoomButton == nullptr) return true;
  const int x = event->posx, y = event->posy;
  MMSWidget* const set[2] = {zoomButton, backButton};
  if (event->type == MMSINPUTEVENTTYPE_BUTTONPRESS) {
    // The selected state remembers where the press began; a release counts only on that same
    // button.
    for (MMSWidget* b : set) b->setSelected(inside(b, x, y));
    return true;
  }
  if (event->type != MMSINPUTEVENTTYPE_BUTTONRELEASE) return true;
  pressedWidget = nullptr;
  MMSWidget* hit = nullptr;
  for (MMSWidget* b : set)
    if (hit == nullptr && inside(b, x, y) && b->isSelected()) hit = b;
  if (hit) {
    pressedWidget = hit;
    playClick(false);
  }
  for (MMSWidget* b : set) b->setSelected(false);
  // inside does not ask about visibility, so in zoom mode the hidden zoom button can still be hit;
  // such a tap falls through and counts as one on the picture.
  if (hit && (zoomButton->isVisible() || hit == backButton)) {
    inputBusy = true;
    startInputTimer();
    return true;
  }
  if (!inZoomMode()) return true;
  inputBusy = true;
  if (zoomLevel != 0) {
    nextZoomLevel();
    zoomChangeImagePos(x, y);
  } else {
    zoomButton->setVisible(false);
    if (isFileImage && bottomWindow) {
      bottomWindow->show();
      bottomWindow->waitUntilShown();
    }
    if (topWindow) {
      topWindow->show();
      topWindow->waitUntilShown();
    }
  }
  inputBusy = false;
  return true;
}

bool ImgViewerCtrl::captureBottom_onBeforeHandleInput(MMSWindow* window, MMSInputEvent* event) {
  if (inputBusy) return true;
  if (buttons_handleInput(window, event) != nullptr) {
    inputBusy = true;
    startInputTimer();
  }
  return true;
}

// Runs on the timer and not in the filters, because leaving the viewer deletes the very windows
// whose input signals call them.
void ImgViewerCtrl::runHandleInput() {
  MMSWidget* w = pressedWidget;
  const std::string name = w && bodyWindow ? w->getName() : "";
  const bool zoomMode = inZoomMode();
  if (name == "capture-back") {
    // In zoom mode back only leaves that mode; a further tap on it closes the viewer. zoomLevel is
    // left alone, so the next zoom goes on from the same step.
    if (zoomMode) {
      if (filenameLabel) filenameLabel->setText(baseName(imagePath));
      zoomButton->setVisible(true);
      if (isFileImage && bottomWindow) bottomWindow->show();
    } else {
      if (!isFileImage) captureClosed.emit();
      showCurrWindows(false);
    }
  } else if (name == "capture-zoom") {
    if (isFileImage && bottomWindow) {
      bottomWindow->hide();
      bottomWindow->waitUntilHidden();
    }
    if (zoomLevel == 0) nextZoomLevel();
    zoomButton->setVisible(false);
  } else if (name == "capture-prev" && isFileImage) {
    nextOrPrevImage.emit(false);
  } else if (name == "capture-next" && isFileImage) {
    nextOrPrevImage.emit(true);
  }
  pressedWidget = nullptr;
  inputBusy = false;
}
