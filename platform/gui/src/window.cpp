// Windows and popups: visibility, z-order, geometry and deletion.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core.h"
#include "gui/testing.h"
#include "mmstimer.h"
#include "mmswindow.h"
#include "mmswindowmanager.h"

using gui::scene;
using gui::Scene;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace gui {

// Keeps the windows and their state in one shared scene, guarded by the recursive mutex scene().m,
// and turns changes to them into damaged areas for drawing. A mark steps the counter changed;
// show() and hide() store the value they reached, and the waits compare it with drawn to learn
// when the change is out. The order of a sibling list is the z-order, with the last window on top.
// Popups add a timer that calls hide(). Hooks and the hide signal run after show() and hide() have
// given up their own lock.
Scene& scene() {
  static Scene* s = new Scene;  // outlives every static window
  return *s;
}

// Damages the whole screen. While damage_all is set, the overload below stores no further areas,
// because they are covered already.
void mark_dirty() {
  Scene& sc = scene();
  Lock l(sc.m);
  sc.damage_all = true;
  ++sc.changed;
  sc.dirty_cv.notify_all();
}

// An empty rectangle adds no area but still steps the counter and wakes the waiters, which
// mark_widget uses for widgets that are not on screen.
void mark_dirty(const MMSFBRectangle& r) {
  Scene& sc = scene();
  Lock l(sc.m);
  if (r.w > 0 && r.h > 0 && !sc.damage_all) {
    // Many small changes in one frame: their bounding box.
    if (sc.damage.size() >= 8) {
      // With eight areas stored, the ninth folds them all into one box, so the list never grows
      // past eight and the next area becomes the second entry.
      MMSFBRectangle u = r;
      for (const auto& d : sc.damage) u = unite(u, d);
      sc.damage.assign(1, u);
    } else {
      sc.damage.push_back(r);
    }
  }
  ++sc.changed;
  sc.dirty_cv.notify_all();
}

// A window's rectangle is relative to its parent, so the origins are summed up the chain: a child
// at (20,60) in a base at (90,60) lands at (110,120). It takes no lock; the caller has to hold the
// scene mutex.
MMSFBRectangle screen_rect(const MMSWindow* w) {
  MMSFBRectangle r = MMSWindowAccess::s(w).rect;
  for (const MMSWindow* p = w->getParent(); p != nullptr; p = p->getParent()) {
    r.x += MMSWindowAccess::s(p).rect.x;
    r.y += MMSWindowAccess::s(p).rect.y;
  }
  return r;
}

// The whole chain must be shown: a shown child of a hidden parent is not on screen. The caller has
// to hold the scene mutex here too.
bool on_screen(const MMSWindow* w) {
  for (; w != nullptr; w = w->getParent())
    if (!MMSWindowAccess::s(w).shown) return false;
  return true;
}

void mark_window(const MMSWindow* w) {
  Lock l(scene().m);
  // Shown or just hidden: the area it covers changes either way.
  mark_dirty(screen_rect(w));
}

namespace {
// A widget's area with its children's (they may reach outside it), in
// the coordinates its own rectangle is given in.
MMSFBRectangle subtree(const MMSWidget* w) {
  const auto& s = MMSWidgetAccess::s(w);
  MMSFBRectangle r = s.rect;
  for (const auto& c : s.children) {
    MMSFBRectangle cr = subtree(c.get());
    // Children are placed relative to this widget. With the widget at (10,10) sized 20x20 and a
    // child at (15,0) of the same size, the child becomes (25,10) and the union is (10,10) sized
    // 35x20.
    cr.x += s.rect.x;
    cr.y += s.rect.y;
    r = unite(r, cr);
  }
  return r;
}
}  // namespace

void mark_widget(const MMSWidget* w) {
  Lock l(scene().m);
  const MMSWindow* win = w->getRootWindow();
  // The pointer is looked up in alive before anything reads through it. Without a living window
  // there is no position to work out, so the whole screen is damaged.
  if (win == nullptr || scene().alive.count(win) == 0) {
    mark_dirty();
    return;
  }
  if (!on_screen(win)) {
    mark_dirty(MMSFBRectangle());  // a new generation, nothing to draw
    return;
  }
  MMSFBRectangle r = subtree(w);
  // The subtree area is already in the parent's coordinates, so the sum starts at the parent;
  // adding the widget's own origin would count it twice.
  for (const MMSWidget* p = MMSWidgetAccess::s(w).parent; p != nullptr; p = MMSWidgetAccess::s(p).parent) {
    r.x += MMSWidgetAccess::s(p).rect.x;
    r.y += MMSWidgetAccess::s(p).rect.y;
  }
  const MMSFBRectangle o = screen_rect(win);
  r.x += o.x;
  r.y += o.y;
  mark_dirty(r);
}

// Held for the whole of a window's destructor and taken there before the scene mutex; code that
// needs both has to keep that order. Never deleted, so windows destroyed at program exit can still
// lock it.
std::recursive_mutex& input_mutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

std::recursive_mutex& event_mutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

}  // namespace gui

namespace {

void erase_ptr(std::vector<MMSWindow*>& v, const MMSWindow* w) {
  v.erase(std::remove(v.begin(), v.end(), w), v.end());
}

// The sibling list a window lives in.
std::vector<MMSWindow*>& siblings(MMSWindow* w) {
  if (w->getParent() != nullptr) return MMSWindowAccess::s(w->getParent()).children;
  return scene().top;
}

// Takes plain digits with an optional "px": "177px" gives 177 and "40" gives 40, while "", "px",
// "12pt" and "-3px" are refused. On failure *out is left unwritten.
bool parse_px(const std::string& text, int* out) {
  if (text.empty()) return false;
  size_t i = 0;
  int v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + (text[i] - '0');
    // Checked after each digit, so v is at most 100000 before the next multiplication and cannot
    // overflow an int.
    if (v > 100000) return false;
    ++i;
  }
  if (i == 0) return false;
  const std::string rest = text.substr(i);
  if (!rest.empty() && rest != "px") return false;
  *out = v;
  return true;
}

}  // namespace

MMSWindow::MMSWindow(const std::string& name, const MMSFBRectangle& geom, MMSWindow* parent)
    : parent_(parent), s_(std::make_unique<State>()) {
  s_->name = name;
  s_->rect = geom;
  // Name and rectangle are set before the window enters the lists, so a thread that finds it there
  // under the lock sees them filled in.
  Lock l(scene().m);
  scene().alive.insert(this);
  if (parent_ != nullptr)
    MMSWindowAccess::s(parent_).children.push_back(this);
  else
    scene().top.push_back(this);
}

MMSWindow::~MMSWindow() {
  // The input thread may be inside this window's handlers; wait for it
  // (recursive: a handler on the input thread may delete its own window).
  std::lock_guard<std::recursive_mutex> in(gui::input_mutex());
  std::vector<MMSWindow*> kids;
  {
    Lock l(scene().m);
    // A copy, because each child's destructor removes itself from this list. The children go
    // first, while the parent state they reach through siblings() still exists.
    kids = s_->children;
  }
  for (MMSWindow* k : kids) delete k;
  Lock l(scene().m);
  Scene& sc = scene();
  erase_ptr(siblings(this), this);
  sc.alive.erase(this);
  if (sc.toplevel == this) sc.toplevel = nullptr;
  s_->widgets.clear();
  gui::mark_dirty();
}

std::string MMSWindow::getName() const {
  Lock l(scene().m);
  return s_->name;
}

MMSWINDOWTYPE MMSWindow::getType() const {
  return parent_ ? MMSWINDOWTYPE_CHILDWINDOW : MMSWINDOWTYPE_MAINWINDOW;
}

// Searches depth first and returns the first match, so of two equal names the earlier one wins.
// The window still owns the widget.
MMSWidget* MMSWindow::findWidget(const std::string& name) const {
  Lock l(scene().m);
  for (const auto& w : s_->widgets) {
    if (MMSWidgetAccess::s(w.get()).name == name) return w.get();
    if (MMSWidget* c = w->findWidget(name)) return c;
  }
  return nullptr;
}

std::vector<MMSWindow*> MMSWindow::getChildWindows() const {
  Lock l(scene().m);
  return s_->children;
}

bool MMSWindow::show() {
  {
    Lock l(scene().m);
    // A second show() neither raises the window nor runs onShown(), so it does not restart a
    // popup's time.
    if (s_->shown) return true;
    s_->shown = true;
    if (!s_->static_z) {
      auto& sib = siblings(this);
      erase_ptr(sib, this);
      sib.push_back(this);
    }
    gui::mark_window(this);
    // Read after mark_window() has stepped the counter, under the same lock: if changed went from
    // 7 to 8, waitUntilShown() needs drawn to reach 8.
    s_->shown_gen = scene().changed;
  }
  onShown();
  return true;
}

bool MMSWindow::hide() {
  {
    Lock l(scene().m);
    if (!s_->shown) return true;
    s_->shown = false;
    gui::mark_window(this);
    s_->hidden_gen = scene().changed;
  }
  auto sig = MMSSignalAccess::of(this);  // a handler may delete the window
  // The hook comes before the signal, as a handler may delete the window. After the emit no member
  // may be touched.
  onHidden();
  sig->hide.emit(this);
  return true;
}

bool MMSWindow::isShown() const {
  Lock l(scene().m);
  return s_->shown;
}

// A hidden window fails at once, and without active drawing there is no frame to wait for. Do not
// call it with the scene mutex held: the wait releases only one level of the recursive lock, which
// would keep other threads out until the timeout.
bool MMSWindow::waitUntilShown(unsigned int timeout_ms) {
  Scene& sc = scene();
  std::unique_lock<std::recursive_mutex> l(sc.m);
  if (!s_->shown) return false;
  if (!sc.drawing_active) return true;
  const uint64_t want = s_->shown_gen;
  sc.drawn_cv.wait_for(l, std::chrono::milliseconds(timeout_ms),
                       [&] { return sc.drawn >= want || !sc.drawing_active || !s_->shown; });
  return s_->shown && (sc.drawn >= want || !sc.drawing_active);
}

bool MMSWindow::waitUntilHidden(unsigned int timeout_ms) {
  Scene& sc = scene();
  std::unique_lock<std::recursive_mutex> l(sc.m);
  if (s_->shown) {
    // Wait for somebody else to hide it, within the time.
    sc.drawn_cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return !s_->shown; });
    if (s_->shown) return false;
  }
  if (!sc.drawing_active) return true;
  // Read only now, since a hide() during the wait above has just set it; an earlier read would
  // give the number of a former hide.
  const uint64_t want = s_->hidden_gen;
  sc.drawn_cv.wait_for(l, std::chrono::milliseconds(timeout_ms),
                       [&] { return sc.drawn >= want || !sc.drawing_active; });
  return !s_->shown;
}

// Moves the window even with static_z set, which only keeps show() from reordering.
void MMSWindow::raiseToTop() {
  Lock l(scene().m);
  auto& sib = siblings(this);
  erase_ptr(sib, this);
  sib.push_back(this);
  if (gui::on_screen(this)) gui::mark_window(this);
}

void MMSWindow::lowerToBottom() {
  Lock l(scene().m);
  auto& sib = siblings(this);
  erase_ptr(sib, this);
  sib.insert(sib.begin(), this);
  if (gui::on_screen(this)) gui::mark_window(this);
}

void MMSWindow::refresh() { gui::mark_dirty(); }

MMSFBRectangle MMSWindow::getGeometry() const {
  Lock l(scene().m);
  return s_->rect;
}

void MMSWindow::moveTo(int x, int y, bool) {
  Lock l(scene().m);
  const bool vis = gui::on_screen(this);
  // Marked before and after the change, so that both the old place and the new one are redrawn.
  // The setters for size do the same.
  if (vis) gui::mark_window(this);
  s_->rect.x = x;
  s_->rect.y = y;
  if (vis) gui::mark_window(this);
}

void MMSWindow::resize(int w, int h, bool) {
  Lock l(scene().m);
  const bool vis = gui::on_screen(this);
  if (vis) gui::mark_window(this);
  // Negative sizes become 0.
  s_->rect.w = std::max(0, w);
  s_->rect.h = std::max(0, h);
  if (vis) gui::mark_window(this);
}

bool MMSWindow::setWidth(const std::string& text) {
  int v;
  if (!parse_px(text, &v)) return false;
  Lock l(scene().m);
  const bool vis = gui::on_screen(this);
  if (vis) gui::mark_window(this);
  s_->rect.w = v;
  if (vis) gui::mark_window(this);
  return true;
}

bool MMSWindow::setHeight(const std::string& text) {
  int v;
  if (!parse_px(text, &v)) return false;
  Lock l(scene().m);
  const bool vis = gui::on_screen(this);
  if (vis) gui::mark_window(this);
  s_->rect.h = v;
  if (vis) gui::mark_window(this);
  return true;
}

void MMSWindow::setBgColor(const MMSFBColor& c, bool) {
  Lock l(scene().m);
  s_->bg = c;
  if (gui::on_screen(this)) gui::mark_window(this);
}

MMSFBColor MMSWindow::getBgColor() const {
  Lock l(scene().m);
  return s_->bg;
}

void MMSWindow::setBgImagePath(const std::string& path, bool) {
  Lock l(scene().m);
  s_->bgimage = path;
  if (gui::on_screen(this)) gui::mark_window(this);
}

std::string MMSWindow::getBgImagePath() const {
  Lock l(scene().m);
  return s_->bgimage;
}

void MMSWindow::setBackground(MMSFBSurface* surface, bool) {
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  if (surface != nullptr) {
    // The pixels are fetched before the lock is taken, so other threads need not wait for the
    // conversion. A null surface leaves the vector empty and the size 0x0, which removes the
    // background.
    px = surface->toARGB();
    w = surface->getWidth();
    h = surface->getHeight();
  }
  Lock l(scene().m);
  s_->bgpix = std::move(px);
  s_->bgw = w;
  s_->bgh = h;
  if (gui::on_screen(this)) gui::mark_window(this);
}

void MMSWindow::setStaticZOrder(bool on) {
  Lock l(scene().m);
  s_->static_z = on;
}
bool MMSWindow::getStaticZOrder() const {
  Lock l(scene().m);
  return s_->static_z;
}
void MMSWindow::setModal(bool on) {
  Lock l(scene().m);
  s_->modal = on;
}
bool MMSWindow::getModal() const {
  Lock l(scene().m);
  return s_->modal;
}
void MMSWindow::setFocusable(bool on) {
  Lock l(scene().m);
  s_->focusable = on;
}
bool MMSWindow::getFocusable() const {
  Lock l(scene().m);
  return s_->focusable;
}

// Popups ---------------------------------------------------------------------

struct MMSPopupWindow::Popup {
  // In seconds; 0 means the popup does not hide itself.
  unsigned int duration = 0;
  MMSTimer timer{true};
};

MMSPopupWindow::MMSPopupWindow(const std::string& name, const MMSFBRectangle& geom)
    : MMSWindow(name, geom, nullptr), p_(std::make_unique<Popup>()) {
  p_->timer.timeOut.connect([this] { hide(); });
}

MMSPopupWindow::~MMSPopupWindow() {
  // Deleting a shown popup does not go through hide(), so onHidden() cannot be relied on to stop
  // the timer, whose handler uses this object.
  p_->timer.stop();
}

// For a hidden popup the value is only stored, and onShown() starts the timer later.
void MMSPopupWindow::setDuration(unsigned int seconds) {
  Lock l(scene().m);
  p_->duration = seconds;
  if (seconds == 0) p_->timer.stop();
  // On a shown popup the new time counts from now: a popup shown again
  // while it is still up gets its full time.
  else if (MMSWindowAccess::s(this).shown) p_->timer.start(seconds * 1000);
}

unsigned int MMSPopupWindow::getDuration() const {
  Lock l(scene().m);
  return p_->duration;
}

void MMSPopupWindow::onShown() {
  unsigned int d = getDuration();
  if (d > 0) p_->timer.start(d * 1000);
}

void MMSPopupWindow::onHidden() { p_->timer.stop(); }

bool gui::testing::fire_popup_timer(MMSPopupWindow* p) {
  return p != nullptr && p->isShown() && fire_timer(&p->p_->timer);
}

// Window manager ---------------------------------------------------------------

MMSWindowManager* MMSWindowManager::instance() {
  static MMSWindowManager* wm = new MMSWindowManager;
  return wm;
}

void MMSWindowManager::setToplevelWindow(MMSWindow* w) {
  Lock l(scene().m);
  Scene& sc = scene();
  // Only living windows without a parent are accepted; others leave the present choice as it is.
  // Null clears the choice without reordering.
  if (w != nullptr && (w->getParent() != nullptr || sc.alive.count(w) == 0)) return;
  sc.toplevel = w;
  if (w != nullptr) {
    erase_ptr(sc.top, w);
    sc.top.push_back(w);
  }
  gui::mark_dirty();
}

MMSWindow* MMSWindowManager::getToplevelWindow() const {
  Lock l(scene().m);
  return scene().toplevel;
}
