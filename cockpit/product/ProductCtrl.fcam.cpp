// The front-camera and defect-pixel tests of the factory mode
// (ProductCtrl.h): the focus value written to the image processor and read
// back, and the processor's defect-pixel scan over the live picture. Both
// block the input thread while they run, as on the device: the live picture
// and the log are the operator's feedback meanwhile.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "AppState.h"
#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "SystemMsgQ.h"
#include "common/tick.h"
#include "product/ProductCtrl.h"

namespace {

constexpr uint32_t kRegThreshold = 0xE001;
constexpr uint32_t kRegScanStart = 0xE002;
constexpr uint32_t kRegScanMode = 0xE004;
constexpr uint32_t kRegFocus = 0xE028;
constexpr int32_t kFocusFirst = 48, kFocusLast = 56;
constexpr int kThresholdMin = 4, kThresholdMax = 20;
constexpr int kWriteTries = 5;
// The scan poll's pause: the processor answers within milliseconds, and a
// poll without one would keep a core busy for the whole scan.
constexpr unsigned kScanPollMs = 10;
constexpr const char* kScanError = "SCAN ERROR";

// An attribute node's hexadecimal value (at most size - 1 characters read);
// false when it cannot be read or holds no number.
bool readHexNode(const char* node, size_t size, unsigned* value, std::string* text = nullptr) {
  char buf[16];
  if (size > sizeof buf) size = sizeof buf;
  if (readSysfs(node, buf, size) != 0) return false;
  if (text) {
    *text = buf;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  }
  return std::sscanf(buf, "%X", value) == 1;
}

MMSWidget* connectButton(MMSWindow* w, const char* name, sigc::slot<void, MMSWidget*> slot) {
  MMSWidget* b = w->findWidget(name);
  if (b) b->onClick.connect(slot);
  return b;
}

}  // namespace

// ---- Front camera ----

void ProductCtrl::fcamInit() {
  MMSWindow* w = testWindows_[kFcam];
  if (w == nullptr) return;
  if (!connectButton(w, "button_focus", sigc::mem_fun(*this, &ProductCtrl::onFocusButtonClick)) ||
      !connectButton(w, "button_dpc", sigc::mem_fun(*this, &ProductCtrl::onSDDRGetButtonClick)) ||
      !connectButton(w, "button_write", sigc::mem_fun(*this, &ProductCtrl::onWriteButtonClick)) ||
      !connectButton(w, "button_back", sigc::mem_fun(*this, &ProductCtrl::onFcamBackButtonClick)))
    return;
  if ((fcamFocusStr_ = w->findWidget("button_focus_str")) == nullptr) return;
  if ((fcamWriteStr_ = w->findWidget("button_write_str")) == nullptr) return;
  // Its touch filter passes every touch on: nothing to install.
  showSddr(fcamWriteStr_);
  fdpcInit();
  ispInit();
}

void ProductCtrl::fdpcInit() {
  videoShown_ = 0;
  MMSWindow* w = fdpcWindow_;
  if (w == nullptr) return;
  if ((dpcValue_ = w->findWidget("dpc_value_label")) == nullptr) return;
  if ((dpcResult_ = w->findWidget("dpc_result")) == nullptr) return;
  MMSWidget* status = w->findWidget("rec_status");
  if (status == nullptr) return;
  if (!connectButton(w, "button_up", sigc::mem_fun(*this, &ProductCtrl::onDpcUpButtonClick)) ||
      !connectButton(w, "button_down", sigc::mem_fun(*this, &ProductCtrl::onDpcDownButtonClick)) ||
      !connectButton(w, "button_ready", sigc::mem_fun(*this, &ProductCtrl::onReadyButtonClick)) ||
      !connectButton(w, "button_light_leak", sigc::mem_fun(*this, &ProductCtrl::onLightLeakButtonClick)) ||
      !connectButton(w, "button_start", sigc::mem_fun(*this, &ProductCtrl::onFdpcStartButtonClick)))
    return;
  status->setImageName("");
  if (!connectButton(w, "button_back", sigc::mem_fun(*this, &ProductCtrl::onFdpcBackButtonClick))) return;
  // The video window's filter is reached through the main window's (the
  // layer offers touches to top-level windows only).
}

void ProductCtrl::ispInit() {
  if (ispWindow_ == nullptr) return;
  connectButton(ispWindow_, "button_back", [this](MMSWidget*) {
    ispWindow_->hide();
    showFcamWindow(true);
  });
}

void ProductCtrl::showFcamWindow(bool show) {
  MMSWindow* w = testWindows_[kFcam];
  if (w == nullptr) return;
  if (show) {
    w->show();
    w->waitUntilShown();
  } else {
    w->hide();
    w->waitUntilHidden();
  }
}

void ProductCtrl::onFcamBackButtonClick(MMSWidget*) {
  showFcamWindow(false);
  showMainMenuWindow(true);
  stopRecorder();
}

void ProductCtrl::onFocusButtonClick(MMSWidget*) {
  if (++focusValue_ > kFocusLast) focusValue_ = kFocusFirst;
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(focusValue_));
  fcamFocusStr_->setText(text);
}

void ProductCtrl::onWriteButtonClick(MMSWidget*) {
  const unsigned want = static_cast<unsigned>(focusValue_);
  for (int attempt = 0; attempt < kWriteTries; ++attempt) {
    nv2421_write(nodes::kIspWrite, kRegFocus, want);
    ::usleep(fcamTimings_.settleMs * 1000);
    unsigned got = 0;
    const bool read = readHexNode(nodes::kIspSddr, 16, &got);
    if (read && got == want) break;
    CLOG("SET : 0x%X GET : 0x%X", want, got);
  }
  showSddr(fcamWriteStr_);
  CLOG("End");
}

void ProductCtrl::showSddr(MMSWidget* label) {
  unsigned v = 0;
  if (readHexNode(nodes::kIspSddr, 16, &v)) {
    std::printf("sddr = %d\n", v);
    std::fflush(stdout);
  } else {
    v = 0;
  }
  char text[24];
  std::snprintf(text, sizeof text, "[SDDR] 0x%02X", v);
  label->setText(text);
}

void ProductCtrl::onSDDRGetButtonClick(MMSWidget*) {
  // At most one recorder: a press while one runs starts none.
  startRecorder();
  CLOG("Running DPC");
  if (fdpcWindow_ == nullptr) return;
  fdpcWindow_->show();
  fdpcWindow_->waitUntilShown();
}

// ---- Defect pixels ----

void ProductCtrl::stepDpcThreshold(int step) {
  int v = std::atoi(dpcValue_->getText().c_str()) + step;
  v = v < kThresholdMin ? kThresholdMin : v > kThresholdMax ? kThresholdMax : v;
  dpcValue_->setText(std::to_string(v));
}

void ProductCtrl::onDpcUpButtonClick(MMSWidget*) { stepDpcThreshold(1); }
void ProductCtrl::onDpcDownButtonClick(MMSWidget*) { stepDpcThreshold(-1); }

void ProductCtrl::onReadyButtonClick(MMSWidget*) { msgQ_->sendBlendIfChanged(1, appState.blendCache); }

void ProductCtrl::showVideoOnTop() {
  if (videoWindow_ == nullptr) return;
  videoWindow_->show();
  videoWindow_->raiseToTop();
  videoWindow_->waitUntilShown();
}

void ProductCtrl::onLightLeakButtonClick(MMSWidget*) {
  // The LED only leaks into a running camera's picture.
  if (appContext.recorderPid == 0) return;
  setFrontLedTwinkle(3);
  videoShown_ = 1;
  showVideoOnTop();
}

bool ProductCtrl::videoWindow_onBeforeHandleInput(MMSWindow* w, MMSInputEvent* ev) {
  if (ev->type != MMSINPUTEVENTTYPE_BUTTONRELEASE) return false;
  if (videoShown_ == 1) setFrontLedTwinkle(0);
  w->hide();
  w->waitUntilHidden();
  videoShown_ = 0;
  return false;
}

bool ProductCtrl::chkDPCDone(bool logBusy) {
  unsigned v = 0;
  if (!readHexNode(nodes::kIspDpcDone, 8, &v)) v = 0;
  if (v != 0) {
    if (logBusy) CLOG("Processing .....");
    return false;
  }
  CLOG("Done .....");
  return true;
}

void ProductCtrl::showDpcScanNum() {
  unsigned n = 0;
  std::string text;
  if (!readHexNode(nodes::kIspDpcScanNum, 16, &n, &text)) {
    CLOG("cannot read the defect count");
    dpcResult_->setText(kScanError);
    return;
  }
  std::printf("%s:%d\n", text.c_str(), n);
  std::fflush(stdout);
  dpcResult_->setText(std::to_string(n));
}

void ProductCtrl::onFdpcStartButtonClick(MMSWidget*) {
  CLOG("Running FDPC");
  const int threshold = std::atoi(dpcValue_->getText().c_str());
  nv2421_write(nodes::kIspWrite, kRegThreshold, static_cast<uint32_t>(threshold));
  nv2421_write(nodes::kIspWrite, kRegScanMode, 4);
  nv2421_write(nodes::kIspWrite, kRegScanStart, 0);
  ::usleep(5 * 1000);
  nv2421_write(nodes::kIspWrite, kRegScanStart, 1);
  showVideoOnTop();
  ::usleep(200 * 1000);
  // A processor that never reports done must not hold the input thread
  // for ever; "Processing" is logged once a second, not at every poll.
  const uint64_t start = dashcam::mono_ms();
  bool done = false;
  for (unsigned polls = 0;; ++polls) {
    if ((done = chkDPCDone(polls % (1000 / kScanPollMs) == 0))) break;
    if (dashcam::mono_ms() - start >= fcamTimings_.scanLimitMs) break;
    ::usleep(kScanPollMs * 1000);
  }
  if (done) {
    showDpcScanNum();
  } else {
    CLOG("defect-pixel scan not done after %u ms: stopped waiting", fcamTimings_.scanLimitMs);
    dpcResult_->setText(kScanError);
  }
  if (videoWindow_) {
    videoWindow_->hide();
    videoWindow_->waitUntilHidden();
  }
  msgQ_->sendBlendIfChanged(0, appState.blendCache);
}

void ProductCtrl::onFdpcBackButtonClick(MMSWidget*) {
  CLOG("Checking Kill Recorder");
  if (videoWindow_) {
    videoWindow_->hide();
    videoWindow_->waitUntilHidden();
  }
  fdpcWindow_->hide();
  showFcamWindow(true);
  // The recorder runs on: the front-camera screen's back button stops it.
  CLOG("Killed Recorder");
}
