// Internals shared by the layer's sources: the scene (every window, the
// top-level z-order, the scene lock), the configuration and the threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mmswidget.h"
#include "mmswindow.h"

namespace gui {

struct Config {
  int width = 480;
  int height = 272;
  int bpp = 32;  // 32: ARGB8888, 16: RGB565
  std::string framebuffer = "/dev/fb0";
  std::string touch_device = "/dev/input/event0";
  std::string touch_controller = "/proc/ak4184";
  struct Font {
    std::string file;
    int lang = 0;  // the translator language it is preferred for, 0: none
  };
  std::vector<Font> fonts;
  int font_size = 18;
  std::string theme = "default";
  std::string themes_dir = "share/themes";
};

// Reads the configuration file; false with *err on a missing or bad file.
bool read_config(const std::string& file, Config* cfg, std::string* err);

// Every window and the top-level z-order, under one lock that every widget
// and window call takes. The drawing thread holds it while it draws.
struct Scene {
  std::recursive_mutex m;
  std::vector<MMSWindow*> top;  // top-level windows, bottom first
  std::set<const MMSWindow*> alive;
  MMSWindow* toplevel = nullptr;
  // Change and drawing generations: a window is on screen once drawn >=
  // the generation of its show.
  uint64_t changed = 0;
  uint64_t drawn = 0;
  // What the next frame must redraw, in screen coordinates: a few
  // rectangles, or the whole screen. A change nobody can see (a widget of a
  // hidden window) adds none, and its frame costs nothing.
  std::vector<MMSFBRectangle> damage;
  bool damage_all = false;
  std::condition_variable_any drawn_cv;
  std::condition_variable_any dirty_cv;
  bool drawing_active = false;  // a drawing thread runs
};
Scene& scene();
// The smallest rectangle holding both (an empty one holds nothing).
inline MMSFBRectangle unite(const MMSFBRectangle& a, const MMSFBRectangle& b) {
  if (a.w <= 0 || a.h <= 0) return b;
  if (b.w <= 0 || b.h <= 0) return a;
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return MMSFBRectangle(x0, y0, x1 - x0, y1 - y0);
}

// Marks the whole screen for redrawing; call with the scene lock held or not.
void mark_dirty();
// Marks what a change can touch: a screen rectangle, a shown window's
// area, a widget's area with its children (scene lock held or not).
void mark_dirty(const MMSFBRectangle& screen);
void mark_window(const MMSWindow* w);
void mark_widget(const MMSWidget* w);
// A window's position on the screen, and whether it and every window it
// sits in are shown (scene lock held).
MMSFBRectangle screen_rect(const MMSWindow* w);
bool on_screen(const MMSWindow* w);
// Serialises the input thread's calls into windows and their destruction.
std::recursive_mutex& input_mutex();
// Serialises event delivery and signup removal.
std::recursive_mutex& event_mutex();

// The active configuration (defaults before mmsInit).
const Config& config();
bool initialised();

// Drawing (render.cpp).
bool render_start(std::string* err);
void render_stop();
// The width in pixels of a text drawn at a size (0: the configured one) in
// the current language's faces.
int render_text_width(const std::string& text, int size);
unsigned long render_frames();
// Text of a widget after translation.
std::string translate(const std::string& key);

// Input (input.cpp).
bool input_start(std::string* err);
void input_stop();
bool input_idle();
unsigned long input_dropped();

// Events (event.cpp).
bool events_start();
void events_stop();
bool events_idle();

}  // namespace gui

// Windows and widgets, for the layer's own code (scene lock held).
struct MMSWindowAccess {
  static MMSWindow::State& s(const MMSWindow* w) { return *w->s_; }
};
struct MMSSignalAccess {
  static std::shared_ptr<MMSWindow::Signals> of(const MMSWindow* w) { return w->sig_; }
  static std::shared_ptr<MMSWidget::Signals> of(const MMSWidget* w) { return w->sig_; }
};
struct MMSWidgetAccess {
  static MMSWidget::State& s(const MMSWidget* w) { return *w->s_; }
  static MMSWidget* make(MMSWindow* win, MMSWIDGETTYPE type, const std::string& name);
  static std::unique_ptr<MMSWidget> clone(const MMSWidget* src, MMSWindow* win);
};

// State records (defined here so every source of the layer sees them).
struct MMSWidget::State {
  std::string name;
  MMSFBRectangle rect;  // relative to the parent widget or the window
  MMSWidget* parent = nullptr;
  std::vector<std::unique_ptr<MMSWidget>> children;
  bool visible = true, pressed = false, selected = false, activated = true, focusable = true;
  std::string images[4];
  std::string text;
  MMSFBColor color{255, 255, 255, 255};
  MMSFBColor bgcolor{0, 0, 0, 0};
  MMSFBColor selbgcolor{0, 0, 0, 0};
  MMSFBColor pressedbgcolor{0, 0, 0, 0};
  int font_size = 0;  // 0: the configured size
  int align = 1;      // 0 left, 1 centre, 2 right
  std::string data;
  int bindata = 0;
  // Menus: the item template and the columns per row.
  std::unique_ptr<MMSWidget> item_template;
  int cols = 1;
};

struct MMSWindow::State {
  std::string name;
  MMSFBRectangle rect;
  bool shown = false;
  bool static_z = false, modal = false, focusable = true;
  MMSFBColor bg{0, 0, 0, 0};
  std::string bgimage;
  std::vector<uint32_t> bgpix;
  int bgw = 0, bgh = 0;
  std::vector<std::unique_ptr<MMSWidget>> widgets;
  std::vector<MMSWindow*> children;  // bottom first
  uint64_t shown_gen = 0, hidden_gen = 0;
};
