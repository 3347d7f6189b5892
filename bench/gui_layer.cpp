// The GUI layer's costs: an event from post to handler, a label change until
// its pixels are in the framebuffer, a touch on a popup's button until its
// pressed look is in the framebuffer, and widget setters while the screen is
// being redrawn. The framebuffer times are read from the board's dev/fb0
// itself (a second mapping of the file, polled), not from the layer's own
// bookkeeping, so they include whatever the layer does before the pixels land.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "board/testing.h"
#include "gui/testing.h"
#include "mms.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Layer {
  board::testing::TempBoard board;
  MMSDialogManager dm;
  const uint32_t* fb = nullptr;
  size_t fb_len = 480 * 272 * 4;
  int fd = -1;
  bool ok = false;
  Layer() {
    if (::chdir(DASHCAM_SOURCE_DIR) != 0) return;
    if (!mmsInit(0, 0, nullptr, "./etc/diskorc_arm.xml")) return;
    fd = ::open(board.at("/dev/fb0").c_str(), O_RDONLY);
    if (fd < 0) return;
    void* m = ::mmap(nullptr, fb_len, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return;
    fb = static_cast<const uint32_t*>(m);
    ok = true;
  }
  ~Layer() {
    mmsRelease();
    if (fb) ::munmap(const_cast<uint32_t*>(fb), fb_len);
    if (fd >= 0) ::close(fd);
  }
  uint32_t px(int x, int y) const { return fb[y * 480 + x] & 0xffffff; }
  // The demonstration dialog, shown and drawn; nullptr (the benchmark
  // skipped) when the layer or the dialog is missing.
  MMSWindow* demo(benchmark::State& state) {
    MMSWindow* w = ok ? dm.loadDialog("share/script/demo_main.xml") : nullptr;
    if (!w) {
      state.SkipWithError("no layer");
      return nullptr;
    }
    w->show();
    w->waitUntilShown();
    gui::testing::wait_idle();
    return w;
  }
  // Copies a rectangle of the framebuffer.
  std::vector<uint32_t> grab(const MMSFBRectangle& r) const {
    std::vector<uint32_t> v;
    v.reserve(static_cast<size_t>(r.w) * r.h);
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) v.push_back(fb[y * 480 + x]);
    return v;
  }
  // Spins until pred() holds (at most 2 s); the time it took, in seconds.
  template <class P>
  double until(Clock::time_point t0, P pred) const {
    // Yields between looks: on a loaded machine a pure spin takes the core
    // the drawing thread needs.
    while (!pred()) {
      if (Clock::now() - t0 > std::chrono::seconds(2)) return -1;
      std::this_thread::yield();
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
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

// setText on the demonstration dialog's title until the title bar's pixels
// on the framebuffer differ from what they were.
void BM_LabelChangeToFramebuffer(benchmark::State& state) {
  Layer l;
  MMSWindow* w = l.demo(state);
  if (!w) return;
  MMSWidget* title = w->findWidget("demo_title");
  const MMSFBRectangle bar(0, 0, 480, 40);
  int i = 0;
  double worst = 0;
  for (auto _ : state) {
    const auto before = l.grab(bar);
    const auto t0 = Clock::now();
    title->setText(std::to_string(1000 + i++));
    const double s = l.until(t0, [&] { return l.grab(bar) != before; });
    if (s < 0) {
      state.SkipWithError("the label never reached the framebuffer");
      break;
    }
    worst = std::max(worst, s);
    state.SetIterationTime(s);
    gui::testing::wait_idle();  // the frame is complete before the next change
  }
  state.counters["max_ms"] = worst * 1000;
  delete w;
}
BENCHMARK(BM_LabelChangeToFramebuffer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// A press on the yes button of a shown popup (the popup base window with its
// question dialog, as the program shows them) until the button's pressed
// look is on the framebuffer; then the release, until its normal look.
void BM_PopupButtonPressToFramebuffer(benchmark::State& state) {
  Layer l;
  MMSWindow* base = l.ok ? l.dm.loadDialog("share/script/popup_main.xml") : nullptr;
  MMSWindow* pop = base ? l.dm.loadChildDialog("share/script/popup_l.xml", base) : nullptr;
  MMSWidget* yes = pop ? pop->findWidget("popup_yes") : nullptr;
  if (!yes) {
    state.SkipWithError("no popup");
    return;
  }
  base->show();
  pop->show();
  MMSWindowManager::instance()->setToplevelWindow(base);
  pop->waitUntilShown();
  gui::testing::wait_idle();
  // A point inside the button, on the screen, and its two looks there.
  MMSFBRectangle g = yes->getGeometry();
  const MMSFBRectangle bg = base->getGeometry(), pg = pop->getGeometry();
  const int x = bg.x + pg.x + g.x + 6, y = bg.y + pg.y + g.y + g.h / 2;
  const uint32_t normal = l.px(x, y);
  double worst = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    gui::testing::inject_touch(x, y, true);
    const double s = l.until(t0, [&] { return l.px(x, y) != normal; });
    if (s < 0) {
      state.SkipWithError("the pressed look never reached the framebuffer");
      break;
    }
    worst = std::max(worst, s);
    state.SetIterationTime(s);
    gui::testing::inject_touch(x, y, false);
    l.until(Clock::now(), [&] { return l.px(x, y) == normal; });
    gui::testing::wait_idle();
  }
  state.counters["max_ms"] = worst * 1000;
  delete base;
}
BENCHMARK(BM_PopupButtonPressToFramebuffer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// The whole screen redrawn (a window's refresh marks all of it): the cost of
// a frame that cannot be limited to a small area, with warm glyphs.
void BM_WholeScreenRedraw(benchmark::State& state) {
  Layer l;
  MMSWindow* w = l.demo(state);
  if (!w) return;
  for (auto _ : state) {
    const unsigned long f0 = gui::testing::frames_drawn();
    const auto t0 = Clock::now();
    w->refresh();
    const double s = l.until(t0, [&] { return gui::testing::frames_drawn() > f0; });
    state.SetIterationTime(s);
  }
  delete w;
}
BENCHMARK(BM_WholeScreenRedraw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// A setter from another thread while the screen keeps changing: how long a
// caller is held by the drawing thread's lock.
void BM_SetterWhileDrawing(benchmark::State& state) {
  Layer l;
  MMSWindow* w = l.demo(state);
  if (!w) return;
  MMSWidget* ok = w->findWidget("demo_ok");
  bool on = false;
  for (auto _ : state) {
    ok->setPressed(on = !on);
  }
  delete w;
}
BENCHMARK(BM_SetterWhileDrawing)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
