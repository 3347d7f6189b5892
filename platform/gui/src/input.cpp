// Touch input: Linux input events from the board's touch device (and
// injected touches), delivered in order on one thread to the topmost shown
// window that takes input; a release goes to the window that got the press.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "board/device.h"
#include "board/node.h"
#include "core.h"
#include "gui/testing.h"

namespace gui {
namespace {

struct Touch {
  int x, y;
  bool pressed;
};

struct Input {
  std::mutex m;
  std::deque<Touch> queue;
  bool running = false;
  bool busy = false;
  int dev = -1;
  bool dev_regular = false;
  int wake = -1;
  std::thread th;
  unsigned long dropped = 0;
  // The finger's last state while the controller was off, not yet
  // reported (guarded by m), and whether the last touch reported was a
  // press (input thread only).
  bool held = false;
  Touch held_at{};
  bool down = false;
  // Device parsing state.
  int x = 0, y = 0;
  int touch = 0, reported = 0;
  std::string partial;
  // Press tracking (input thread only).
  const MMSWindow* press_window = nullptr;
  const MMSWindow* press_widget_window = nullptr;
  const MMSWidget* press_widget = nullptr;
};

Input& I() {
  static Input* i = new Input;
  return *i;
}

bool controller_on() {
  std::string v;
  if (board::read_node(config().touch_controller, &v) != 0) return true;  // no node: no switch
  for (char c : v) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    return c != 'd' && c != 's';
  }
  return true;
}

bool alive(const MMSWindow* w) { return w != nullptr && scene().alive.count(w) != 0; }

std::vector<MMSWindow*> order() {
  Scene& sc = scene();
  std::vector<MMSWindow*> v;
  for (MMSWindow* w : sc.top)
    if (w != sc.toplevel) v.push_back(w);
  if (sc.toplevel) v.push_back(sc.toplevel);
  return v;
}

MMSWindow* pick(int x, int y) {
  auto v = order();
  for (auto it = v.rbegin(); it != v.rend(); ++it) {
    auto& s = MMSWindowAccess::s(*it);
    if (s.shown && s.modal) return *it;
  }
  for (auto it = v.rbegin(); it != v.rend(); ++it) {
    auto& s = MMSWindowAccess::s(*it);
    if (s.shown && s.focusable && s.rect.contains(x, y)) return *it;
  }
  return nullptr;
}

// The deepest shown child window under a point given in w's coordinates;
// *lx, *ly become that window's coordinates.
MMSWindow* deepest(MMSWindow* w, int* lx, int* ly) {
  auto& s = MMSWindowAccess::s(w);
  for (auto it = s.children.rbegin(); it != s.children.rend(); ++it) {
    auto& cs = MMSWindowAccess::s(*it);
    if (cs.shown && cs.rect.contains(*lx, *ly)) {
      *lx -= cs.rect.x;
      *ly -= cs.rect.y;
      return deepest(*it, lx, ly);
    }
  }
  return w;
}

const MMSWidget* button_in(const std::vector<std::unique_ptr<MMSWidget>>& ws, int ox, int oy, int x, int y) {
  for (auto it = ws.rbegin(); it != ws.rend(); ++it) {
    auto& s = MMSWidgetAccess::s(it->get());
    if (!s.visible) continue;
    if (const MMSWidget* c = button_in(s.children, ox + s.rect.x, oy + s.rect.y, x, y)) return c;
    if ((*it)->getType() == MMSWIDGETTYPE_BUTTON && s.activated &&
        MMSFBRectangle(ox + s.rect.x, oy + s.rect.y, s.rect.w, s.rect.h).contains(x, y))
      return it->get();
  }
  return nullptr;
}

bool has_widget(const std::vector<std::unique_ptr<MMSWidget>>& ws, const MMSWidget* w) {
  for (const auto& c : ws)
    if (c.get() == w || has_widget(MMSWidgetAccess::s(c.get()).children, w)) return true;
  return false;
}

bool widget_alive(const MMSWindow* win, const MMSWidget* w) {
  return alive(win) && w != nullptr && has_widget(MMSWindowAccess::s(win).widgets, w);
}

void deliver(const Touch& t) {
  Input& in = I();
  in.down = t.pressed;
  std::lock_guard<std::recursive_mutex> guard(input_mutex());
  MMSWindow* target = nullptr;
  std::shared_ptr<MMSWindow::Signals> sig;
  MMSInputEvent ev;
  {
    std::lock_guard<std::recursive_mutex> l(scene().m);
    if (t.pressed) {
      target = pick(t.x, t.y);
      in.press_window = target;
    } else {
      // Only the window that got the press: a press that hit nothing (or
      // was dropped) gives a release nobody sees.
      target = alive(in.press_window) ? const_cast<MMSWindow*>(in.press_window) : nullptr;
      in.press_window = nullptr;
    }
    if (target == nullptr) return;
    const MMSFBRectangle r = MMSWindowAccess::s(target).rect;
    ev.type = t.pressed ? MMSINPUTEVENTTYPE_BUTTONPRESS : MMSINPUTEVENTTYPE_BUTTONRELEASE;
    ev.posx = static_cast<int16_t>(t.x - r.x);
    ev.posy = static_cast<int16_t>(t.y - r.y);
    sig = MMSSignalAccess::of(target);
  }
  const bool consumed = sig->beforeInput.emit(target, &ev);
  MMSWidget* clicked = nullptr;
  std::shared_ptr<MMSWidget::Signals> click;
  {
    std::lock_guard<std::recursive_mutex> l(scene().m);
    if (!alive(target)) return;  // deleted by its own handler
    if (consumed) {
      if (!t.pressed) in.press_widget = nullptr;
      return;
    }
    int lx = ev.posx, ly = ev.posy;
    MMSWindow* w = deepest(target, &lx, &ly);
    const MMSWidget* hit = button_in(MMSWindowAccess::s(w).widgets, 0, 0, lx, ly);
    if (t.pressed) {
      if (hit) {
        MMSWidgetAccess::s(hit).pressed = true;
        mark_widget(hit);
      }
      in.press_widget = hit;
      in.press_widget_window = w;
    } else {
      const MMSWidget* pw = in.press_widget;
      in.press_widget = nullptr;
      if (widget_alive(in.press_widget_window, pw)) {
        MMSWidgetAccess::s(pw).pressed = false;
        mark_widget(pw);
        if (pw == hit) {
          clicked = const_cast<MMSWidget*>(pw);
          click = MMSSignalAccess::of(clicked);
        }
      }
    }
  }
  if (clicked) click->click.emit(clicked);
}

// When the controller comes on again it reports the finger as it is then,
// as the panel's controller does once it samples again: a finger still
// down is a press, one lifted since its press was reported a release. So a
// screen change (touch is off for its moment) loses no tap begun or ended
// in it; a tap wholly inside it is lost, as on the panel.
void deliver_held() {
  Input& in = I();
  {
    std::lock_guard<std::mutex> lk(in.m);
    if (!in.held) return;
  }
  if (!controller_on()) return;
  Touch t;
  {
    std::lock_guard<std::mutex> lk(in.m);
    if (!in.held) return;
    in.held = false;
    t = in.held_at;
  }
  if (t.pressed != in.down) deliver(t);
}

void dispatch(const Touch& t) {
  Input& in = I();
  if (!controller_on()) {
    std::lock_guard<std::mutex> lk(in.m);
    ++in.dropped;
    in.held = true;
    in.held_at = t;
    return;
  }
  deliver_held();
  deliver(t);
}

void handle_event(const input_event& e, std::vector<Touch>* out) {
  Input& in = I();
  if (e.type == EV_ABS) {
    if (e.code == ABS_X || e.code == ABS_MT_POSITION_X) in.x = e.value;
    if (e.code == ABS_Y || e.code == ABS_MT_POSITION_Y) in.y = e.value;
  } else if (e.type == EV_KEY && e.code == BTN_TOUCH) {
    in.touch = e.value ? 1 : 0;
  } else if (e.type == EV_SYN && e.code == SYN_REPORT) {
    if (in.touch != in.reported) {
      in.reported = in.touch;
      out->push_back(Touch{in.x, in.y, in.touch == 1});
    }
  }
}

void read_device() {
  Input& in = I();
  char buf[sizeof(input_event) * 32];
  for (;;) {
    ssize_t n = ::read(in.dev, buf, sizeof buf);
    if (n <= 0) break;
    in.partial.append(buf, static_cast<size_t>(n));
    std::vector<Touch> got;
    size_t off = 0;
    while (in.partial.size() - off >= sizeof(input_event)) {
      input_event e;
      std::memcpy(&e, in.partial.data() + off, sizeof e);
      handle_event(e, &got);
      off += sizeof e;
    }
    in.partial.erase(0, off);
    if (!got.empty()) {
      std::lock_guard<std::mutex> lk(in.m);
      for (auto& t : got) in.queue.push_back(t);
    }
    if (in.dev_regular && n < static_cast<ssize_t>(sizeof buf)) break;
  }
}

void input_loop() {
  Input& in = I();
  for (;;) {
    pollfd p[2] = {{in.wake, POLLIN, 0}, {in.dev, POLLIN, 0}};
    const int np = in.dev >= 0 && !in.dev_regular ? 2 : 1;
    bool held;
    {
      std::lock_guard<std::mutex> lk(in.m);
      held = in.held;
    }
    // A touch kept while off waits for the controller: its node is read often.
    ::poll(p, np, held ? 5 : in.dev_regular ? 20 : 500);
    if (p[0].revents & POLLIN) {
      uint64_t v;
      ssize_t r = ::read(in.wake, &v, sizeof v);
      (void)r;
    }
    {
      std::lock_guard<std::mutex> lk(in.m);
      if (!in.running) return;
      in.busy = true;
    }
    if (in.dev >= 0) read_device();
    deliver_held();
    for (;;) {
      Touch t;
      {
        std::lock_guard<std::mutex> lk(in.m);
        if (in.queue.empty()) {
          in.busy = false;
          break;
        }
        t = in.queue.front();
        in.queue.pop_front();
      }
      dispatch(t);
    }
  }
}

}  // namespace

bool input_start(std::string* err) {
  (void)err;
  Input& in = I();
  in.dev = board::dev_open(config().touch_device.c_str(), O_RDWR | O_NONBLOCK);
  if (in.dev < 0) {
    std::fprintf(stderr, "[MMS] touch device %s cannot be opened: %s\n", config().touch_device.c_str(),
                 std::strerror(errno));
  } else {
    struct stat st;
    in.dev_regular = ::fstat(in.dev, &st) == 0 && S_ISREG(st.st_mode);
    if (in.dev_regular) ::lseek(in.dev, 0, SEEK_END);  // only what arrives from now on
  }
  in.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  in.x = in.y = in.touch = in.reported = 0;
  in.partial.clear();
  in.press_window = nullptr;
  in.press_widget = nullptr;
  {
    std::lock_guard<std::mutex> lk(in.m);
    in.held = false;
    in.down = false;
    in.running = true;
    in.dropped = 0;
  }
  in.th = std::thread(input_loop);
  return true;
}

void input_stop() {
  Input& in = I();
  {
    std::lock_guard<std::mutex> lk(in.m);
    if (!in.running) return;
    in.running = false;
    in.queue.clear();
  }
  uint64_t one = 1;
  ssize_t r = ::write(in.wake, &one, sizeof one);
  (void)r;
  if (in.th.joinable()) in.th.join();
  if (in.dev >= 0) board::dev_close(in.dev);
  in.dev = -1;
  ::close(in.wake);
  in.wake = -1;
}

bool input_idle() {
  Input& in = I();
  std::lock_guard<std::mutex> lk(in.m);
  if (!in.running) return true;
  if (!in.queue.empty() || in.busy) return false;
  if (in.held && controller_on()) return false;  // about to be reported
  if (in.dev >= 0 && !in.dev_regular) {
    int avail = 0;
    if (::ioctl(in.dev, FIONREAD, &avail) == 0 && avail > 0) return false;
  }
  return true;
}

unsigned long input_dropped() {
  std::lock_guard<std::mutex> lk(I().m);
  return I().dropped;
}

}  // namespace gui

void gui::testing::inject_touch(int x, int y, bool pressed) {
  Input& in = I();
  {
    std::lock_guard<std::mutex> lk(in.m);
    if (!in.running) return;
    in.queue.push_back(Touch{x, y, pressed});
  }
  uint64_t one = 1;
  ssize_t r = ::write(in.wake, &one, sizeof one);
  (void)r;
}

void gui::testing::tap(int x, int y) {
  inject_touch(x, y, true);
  inject_touch(x, y, false);
}

unsigned long gui::testing::touches_dropped() { return gui::input_dropped(); }
