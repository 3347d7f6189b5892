// The G-sensor test of the factory mode (ProductCtrl.h): per axis the
// activity the worker computes, the largest seen and how often it passed
// the limit; the offsets buttons keep the largest values in memory.
#include <cstdio>

#include "AppState.h"
#include "Log.h"
#include "product/ProductCtrl.h"
#include "product/ThreadCtrl.h"

namespace {

// Activity above this counts as a jolt.
constexpr int32_t kGsensorLimit = 21;
const MMSFBColor kWhite(255, 255, 255, 255);
const MMSFBColor kRed(255, 0, 0, 255);
constexpr const char* kMaxNames[3] = {"xMax", "yMax", "zMax"};
constexpr const char* kValueNames[3] = {"x", "y", "z"};
constexpr const char* kOffsetNames[3] = {"write_offset_x", "write_offset_y", "write_offset_z"};

}  // namespace

void ProductCtrl::gsensorInit() {
  MMSWindow* w = testWindows_[kGsensor];
  if (w == nullptr) return;
  MMSWidget* back = w->findWidget("button_back");
  if (back == nullptr) return;
  back->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onGsensorBackButtonClick));
  for (const char* name : kOffsetNames) {
    MMSWidget* b = w->findWidget(name);
    if (b == nullptr) return;
    b->onClick.connect(sigc::mem_fun(*this, &ProductCtrl::onWriteOffsetButtonClick));
  }
  for (int a = 0; a < 3; ++a) {
    if ((gsensorMaxLabels_[a] = w->findWidget(kMaxNames[a])) == nullptr) CLOG("gsensor label failed");
    if ((gsensorLabels_[a] = w->findWidget(kValueNames[a])) == nullptr) CLOG("gsensor label failed");
  }
  gsensorReady_ = true;
}

void ProductCtrl::showGsensorTest(bool show) {
  MMSWindow* w = testWindows_[kGsensor];
  if (w == nullptr || !gsensorReady_) return;
  for (int a = 0; a < 3; ++a) gsensorMax_[a] = 0, gsensorCount_[a] = 0;
  if (show) {
    for (MMSWidget* l : gsensorMaxLabels_)
      if (l) l->setColor(kWhite);
    w->show();
    w->waitUntilShown();
    startThreadCtrl(ThreadCtrl::kGsensor);
    // A worker of another mode (left open beneath) has no G-sensor reports.
    if (threadCtrl_ && threadCtrl_->mode() == ThreadCtrl::kGsensor)
      gsensorConnection_ =
          threadCtrl_->gsensorSignal.connect(sigc::mem_fun(*this, &ProductCtrl::onGsensorValueCallback));
  } else {
    w->hide();
    w->waitUntilHidden();
    gsensorConnection_.disconnect();
    stopThreadCtrl();
  }
}

void ProductCtrl::onGsensorBackButtonClick(MMSWidget*) {
  showGsensorTest(false);
  showMainMenuWindow(true);
}

// On the worker's thread.
void ProductCtrl::onGsensorValueCallback(int x, int y, int z) {
  const int v[3] = {x, y, z};
  for (int a = 0; a < 3; ++a)
    if (v[a] > gsensorMax_[a]) gsensorMax_[a] = v[a];
  char text[48];
  for (int a = 0; a < 3; ++a) {
    MMSWidget* l = gsensorMaxLabels_[a];
    if (l == nullptr) continue;
    std::snprintf(text, sizeof text, "MAX: %d(%d)", gsensorMax_[a].load(), gsensorCount_[a].load());
    l->setText(text);
    if (gsensorMax_[a] > kGsensorLimit) l->setColor(kRed);
  }
  for (int a = 0; a < 3; ++a) {
    if (gsensorLabels_[a] == nullptr) continue;
    std::snprintf(text, sizeof text, "%d", v[a]);
    gsensorLabels_[a]->setText(text);
  }
  for (int a = 0; a < 3; ++a)
    if (v[a] > kGsensorLimit) ++gsensorCount_[a];
}

// Each of the three buttons keeps all three largest values, in memory only.
void ProductCtrl::onWriteOffsetButtonClick(MMSWidget*) {
  GsensorStorage& g = appState.gsensorStorage;
  g.xOffset = gsensorMax_[0];
  g.yOffset = gsensorMax_[1];
  g.zOffset = gsensorMax_[2];
}
