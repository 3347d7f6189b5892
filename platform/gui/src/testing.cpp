// Test support: idle waits and the scene as text.
#include "gui/testing.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "common/tick.h"
#include "core.h"

namespace {

// Lets tests wait until the program has settled and then read the scene as indented text, one line
// per window or widget. The dump and describe functions take the scene lock once and call the line
// builders under it; nested calls such as getGeometry lock again, which the recursive mutex
// permits. Hidden windows and widgets are left out of a dump together with everything below them,
// whereas describe still prints them, marked as hidden.
const char* type_name(MMSWIDGETTYPE t) {
  switch (t) {
    case MMSWIDGETTYPE_LABEL: return "label";
    case MMSWIDGETTYPE_IMAGE: return "image";
    case MMSWIDGETTYPE_BUTTON: return "button";
    case MMSWIDGETTYPE_TEXTBOX: return "textbox";
    case MMSWIDGETTYPE_MENU: return "menu";
    case MMSWIDGETTYPE_ITEM: return "item";
  }
  return "?";
}

std::string rect(const MMSFBRectangle& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" + std::to_string(r.h);
}

std::string widget_line(const MMSWidget* w) {
  auto& s = MMSWidgetAccess::s(w);
  std::string l = std::string(type_name(w->getType())) + " " + (s.name.empty() ? "-" : s.name) + " " +
                  rect(w->getGeometry());
  if (!s.visible) l += " hidden";
  if (s.pressed) l += " pressed";
  if (s.selected) l += " selected";
  if (!s.activated) l += " deactivated";
  if (!s.text.empty()) l += " \"" + gui::translate(s.text) + "\"";
  // Index into the four images: 3 for pressed and selected, 2 for pressed, 1 for selected. An
  // empty slot falls back to image 0, so a pressed and selected widget without image 3 does not
  // show image 2.
  const int look = s.pressed && s.selected ? 3 : s.pressed ? 2 : s.selected ? 1 : 0;
  std::string img = s.images[look].empty() ? s.images[0] : s.images[look];
  if (!img.empty()) l += " image=" + img;
  return l;
}

std::string window_line(const MMSWindow* w) {
  auto& s = MMSWindowAccess::s(w);
  std::string l = "window " + s.name + " " + rect(s.rect);
  if (!s.shown) l += " hidden";
  if (s.modal) l += " modal";
  return l;
}

void dump_widgets(std::ostringstream& o, const std::vector<std::unique_ptr<MMSWidget>>& ws, int depth) {
  for (const auto& w : ws) {
    auto& s = MMSWidgetAccess::s(w.get());
    if (!s.visible) continue;
    o << std::string(depth * 2, ' ') << widget_line(w.get()) << "\n";
    dump_widgets(o, s.children, depth + 1);
  }
}

void dump_window(std::ostringstream& o, const MMSWindow* w, int depth) {
  auto& s = MMSWindowAccess::s(w);
  if (!s.shown) return;
  o << std::string(depth * 2, ' ') << window_line(w) << "\n";
  dump_widgets(o, s.widgets, depth + 1);
  // Children are printed from the last in the list to the first, the same direction dump_scene
  // uses for the top windows.
  for (auto it = s.children.rbegin(); it != s.children.rend(); ++it) dump_window(o, *it, depth + 1);
}

}  // namespace

bool gui::testing::wait_idle(unsigned int timeout_ms) {
  const uint64_t end = dashcam::mono_ms() + timeout_ms;
  int quiet = 0;
  // With a timeout of 0 the loop is not entered and the result is false, even when all is idle.
  while (dashcam::mono_ms() < end) {
    bool drawn;
    {
      std::lock_guard<std::recursive_mutex> l(gui::scene().m);
      // While drawing is inactive no frame can catch up with the changes, so the counters are
      // ignored. The lock covers only this comparison and is free during the sleep.
      drawn = !gui::scene().drawing_active || gui::scene().drawn >= gui::scene().changed;
    }
    if (gui::input_idle() && gui::events_idle() && drawn) {
      // Twice in a row: a handler may have posted or drawn once more.
      if (++quiet >= 2) return true;
    } else {
      quiet = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::string gui::testing::dump_scene() {
  std::lock_guard<std::recursive_mutex> l(gui::scene().m);
  Scene& sc = gui::scene();
  std::ostringstream o;
  std::vector<const MMSWindow*> v;
  for (const MMSWindow* w : sc.top)
    if (w != sc.toplevel) v.push_back(w);
  // The toplevel window is moved to the end so that the reversed loop prints it first: top A, B, C
  // with toplevel B gives B, C, A.
  if (sc.toplevel) v.push_back(sc.toplevel);
  for (auto it = v.rbegin(); it != v.rend(); ++it) dump_window(o, *it, 0);
  return o.str();
}

std::string gui::testing::describe(MMSWindow* w) {
  std::lock_guard<std::recursive_mutex> l(gui::scene().m);
  // The pointer is looked up among the living windows before it is followed, so a test may ask
  // about a window that was deleted.
  if (w == nullptr || gui::scene().alive.count(w) == 0) return "window (deleted)";
  return window_line(w);
}

std::string gui::testing::describe(MMSWidget* w) {
  std::lock_guard<std::recursive_mutex> l(gui::scene().m);
  // Only null is caught here; the widget itself must still exist.
  if (w == nullptr) return "widget (none)";
  return widget_line(w);
}

unsigned long gui::testing::frames_drawn() { return gui::render_frames(); }

size_t gui::testing::windows_alive() {
  std::lock_guard<std::recursive_mutex> l(gui::scene().m);
  return gui::scene().alive.size();
}

int gui::testing::text_overflow(MMSWidget* w) {
  auto& s = MMSWidgetAccess::s(w);
  // Positive when the translated text is too wide: 110 pixels of text in a widget 100 wide give
  // 110 - 96 = 14. Negative values are room to spare.
  return gui::render_text_width(gui::translate(s.text), s.font_size) - (w->getGeometry().w - 4);
}
