// The GUI layer's costs: an event from post to handler, a widget change
// until it is on the framebuffer, and widget setters while the screen is
// being redrawn.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "board/testing.h"
#include "gui/testing.h"
#include "mms.h"

namespace {

struct Layer {
  board::testing::TempBoard board;
  MMSDialogManager dm;
  MMSWindow* w = nullptr;
  Layer() {
    if (::chdir(DASHCAM_SOURCE_DIR) != 0) return;
    if (!mmsInit(0, 0, nullptr, "./etc/diskorc_arm.xml")) return;
    w = dm.loadDialog("share/script/demo_main.xml");
    if (w) w->show();
    gui::testing::wait_idle();
  }
  ~Layer() {
    mmsRelease();
    delete w;
  }
};

void BM_EventPostToHandler(benchmark::State& state) {
  Layer l;
  MMSEventSignup su("B.");
  std::mutex m;
  std::condition_variable cv;
  bool got = false;
  su.onSubscription.connect([&](MMSEvent*) {
    std::lock_guard<std::mutex> g(m);
    got = true;
    cv.notify_one();
  });
  su.executeSubscription();
  for (auto _ : state) {
    MMSEvent e("B.X");
    e.setData("status", "rec");
    e.send();
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return got; });
    got = false;
  }
}
BENCHMARK(BM_EventPostToHandler)->UseRealTime();

void BM_LabelChangeOnScreen(benchmark::State& state) {
  Layer l;
  if (!l.w) {
    state.SkipWithError("no layer");
    return;
  }
  MMSWidget* title = l.w->findWidget("demo_title");
  int i = 0;
  const unsigned long f0 = gui::testing::frames_drawn();
  for (auto _ : state) {
    title->setText(std::to_string(i++));
    gui::testing::wait_idle();
  }
  state.counters["frames"] = static_cast<double>(gui::testing::frames_drawn() - f0);
}
BENCHMARK(BM_LabelChangeOnScreen)->UseRealTime()->Iterations(50);

void BM_SetterWhileDrawing(benchmark::State& state) {
  Layer l;
  if (!l.w) {
    state.SkipWithError("no layer");
    return;
  }
  MMSWidget* ok = l.w->findWidget("demo_ok");
  bool on = false;
  for (auto _ : state) {
    ok->setPressed(on = !on);
  }
}
BENCHMARK(BM_SetterWhileDrawing)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
