// The software renderer: the shown windows, back to front, drawn with
// FreeType text and PNG images into a canvas that is copied to the
// framebuffer, so that a screenshot of dev/fb0 shows what the driver sees.
//
// Speed: a frame redraws only the damaged rectangles that the changes
// marked (a label change repaints the label, not the screen), copies only
// those to the framebuffer (and converts only those to RGB16), and takes
// every glyph from a cache: FreeType's hinting and rasterising a glyph costs
// far more than blending it, and the screens show the same few hundred
// glyphs all day. A frame is drawn as soon as a change is marked; a burst of
// changes made while a frame is being drawn costs one more frame.
#include <fcntl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "board/device.h"
#include "board/paths.h"
#include "core.h"
#include "mmswindowmanager.h"

namespace gui {
namespace {

struct Image {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // 0xAARRGGBB
};

// A rendered glyph: its coverage bitmap and where it sits on the pen.
struct Glyph {
  int left = 0, top = 0, w = 0, h = 0, advance = 0;
  std::vector<uint8_t> cov;
};

struct Renderer {
  bool running = false;
  std::thread th;
  std::vector<uint32_t> canvas;
  int w = 0, h = 0, bpp = 32;
  int fd = -1;
  void* map = nullptr;
  size_t len = 0;
  FT_Library ft = nullptr;
  std::vector<FT_Face> faces;
  std::vector<int> face_lang;  // beside faces
  int lang = 0;                // the language of the frame being drawn
  std::map<std::string, std::shared_ptr<Image>> images;
  // Glyphs by (character, size, language): the language picks the face.
  std::map<uint64_t, Glyph> glyphs;
  std::atomic<unsigned long> frames{0};  // read without the scene lock
};

Renderer& R() {
  static Renderer* r = new Renderer;
  return *r;
}

struct Clip {
  int x0, y0, x1, y1;  // x1, y1 exclusive
  Clip cut(int x, int y, int w, int h) const {
    return Clip{std::max(x0, x), std::max(y0, y), std::min(x1, x + w), std::min(y1, y + h)};
  }
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

inline void blend(uint32_t* d, uint32_t s) {
  const uint32_t a = s >> 24;
  if (a == 0) return;
  if (a == 255) {
    *d = s;
    return;
  }
  const uint32_t da = *d >> 24;
  auto ch = [&](int sh) {
    const uint32_t sc = (s >> sh) & 0xff, dc = (*d >> sh) & 0xff;
    return ((sc * a + dc * (255 - a)) / 255) << sh;
  };
  const uint32_t oa = a + da * (255 - a) / 255;
  *d = (oa << 24) | ch(16) | ch(8) | ch(0);
}

uint32_t argb(const MMSFBColor& c) { return (uint32_t(c.a) << 24) | (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b; }

void fill(const Clip& c, int x, int y, int w, int h, uint32_t col) {
  if ((col >> 24) == 0) return;
  Clip k = c.cut(x, y, w, h);
  Renderer& r = R();
  for (int j = k.y0; j < k.y1; ++j)
    for (int i = k.x0; i < k.x1; ++i) blend(&r.canvas[static_cast<size_t>(j) * r.w + i], col);
}

// Stretches pixels over a rectangle (nearest pixel). The source column of
// each canvas column is worked out once per call, not once per pixel.
void stretch(const Clip& c, int x, int y, int w, int h, const uint32_t* px, int pw, int ph) {
  if (w <= 0 || h <= 0 || pw <= 0 || ph <= 0) return;
  Clip k = c.cut(x, y, w, h);
  if (k.empty()) return;
  Renderer& r = R();
  thread_local std::vector<int> cols;
  cols.resize(static_cast<size_t>(k.x1 - k.x0));
  for (int i = k.x0; i < k.x1; ++i) cols[i - k.x0] = static_cast<int>(static_cast<long long>(i - x) * pw / w);
  for (int j = k.y0; j < k.y1; ++j) {
    const int sy = static_cast<int>(static_cast<long long>(j - y) * ph / h);
    const uint32_t* src = px + static_cast<size_t>(sy) * pw;
    uint32_t* d = &r.canvas[static_cast<size_t>(j) * r.w + k.x0];
    for (int i = 0; i < k.x1 - k.x0; ++i) blend(d + i, src[cols[i]]);
  }
}

std::shared_ptr<Image> load_image(const std::string& path) {
  if (path.empty()) return nullptr;
  Renderer& r = R();
  auto it = r.images.find(path);
  if (it != r.images.end()) return it->second;
  auto img = std::make_shared<Image>();
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  bool ok = false;
  // Absolute picture paths (the card's images) are board paths.
  const std::string file = path[0] == '/' ? board::path(path) : path;
  if (png_image_begin_read_from_file(&pi, file.c_str()) != 0) {
    pi.format = PNG_FORMAT_BGRA;  // little-endian 0xAARRGGBB words
    if (pi.width > 0 && pi.height > 0 && pi.width <= 4096 && pi.height <= 4096) {
      img->w = static_cast<int>(pi.width);
      img->h = static_cast<int>(pi.height);
      img->px.resize(static_cast<size_t>(img->w) * img->h);
      ok = png_image_finish_read(&pi, nullptr, img->px.data(), 0, nullptr) != 0;
    }
    png_image_free(&pi);
  }
  if (!ok) {
    std::fprintf(stderr, "[MMS] image %s cannot be read\n", path.c_str());
    img.reset();
  }
  r.images[path] = img;  // a bad file is reported once
  return img;
}

// UTF-8 to code points; a bad sequence becomes U+FFFD.
std::vector<uint32_t> decode(const std::string& s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 99;
    if (n == 99 || i + n >= s.size() + (n == 0 ? 1 : 0) || (n > 0 && i + n > s.size() - 1)) {
      out.push_back(n == 0 ? c : 0xfffd);
      ++i;
      continue;
    }
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1f) : n == 2 ? (c & 0x0f) : (c & 0x07);
    bool bad = false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) bad = true;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (bad) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

// The first face that has the character: the current language's own faces
// first, then all in the configured order.
FT_Face face_for(uint32_t cp, FT_UInt* idx) {
  Renderer& r = R();
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < r.faces.size(); ++i) {
      if (pass == 0 && (r.face_lang[i] == 0 || r.face_lang[i] != r.lang)) continue;
      FT_UInt g = FT_Get_Char_Index(r.faces[i], cp);
      if (g != 0) {
        *idx = g;
        return r.faces[i];
      }
    }
  }
  *idx = 0;
  return R().faces.empty() ? nullptr : R().faces.front();
}

// The glyph of a character at a size in the current language, rendered
// once; nullptr when no face can render it.
const Glyph* glyph(uint32_t cp, int size) {
  Renderer& r = R();
  const uint64_t key = (uint64_t(cp) << 32) | (uint64_t(size & 0xffff) << 16) | uint64_t(r.lang & 0xffff);
  auto it = r.glyphs.find(key);
  if (it != r.glyphs.end()) return &it->second;
  if (r.glyphs.size() >= 8192) r.glyphs.clear();  // bounded: a long day of changing texts
  FT_UInt g;
  FT_Face f = face_for(cp, &g);
  if (f == nullptr) return nullptr;
  FT_Set_Pixel_Sizes(f, 0, static_cast<FT_UInt>(size));
  Glyph out;
  if (FT_Load_Glyph(f, g, FT_LOAD_RENDER) == 0) {
    FT_GlyphSlot gs = f->glyph;
    const FT_Bitmap& bm = gs->bitmap;
    out.left = gs->bitmap_left;
    out.top = gs->bitmap_top;
    out.w = static_cast<int>(bm.width);
    out.h = static_cast<int>(bm.rows);
    out.advance = static_cast<int>(gs->advance.x >> 6);
    out.cov.resize(static_cast<size_t>(out.w) * out.h);
    for (int j = 0; j < out.h; ++j)
      std::memcpy(&out.cov[static_cast<size_t>(j) * out.w], bm.buffer + static_cast<ptrdiff_t>(j) * bm.pitch,
                  static_cast<size_t>(out.w));
  }
  return &r.glyphs.emplace(key, std::move(out)).first->second;
}

int advance_of(uint32_t cp, int size) {
  const Glyph* g = glyph(cp, size);
  return g ? g->advance : 0;
}

int text_width(const std::vector<uint32_t>& cps, int size) {
  int w = 0;
  for (uint32_t cp : cps) w += advance_of(cp, size);
  return w;
}

void draw_glyphs(const Clip& c, int x, int baseline, const std::vector<uint32_t>& cps, int size, uint32_t col) {
  Renderer& r = R();
  for (uint32_t cp : cps) {
    const Glyph* g = glyph(cp, size);
    if (g == nullptr) return;
    const int gx = x + g->left, gy = baseline - g->top;
    x += g->advance;
    // Only the part of the glyph inside the clip.
    const int j0 = std::max(0, c.y0 - gy), j1 = std::min(g->h, c.y1 - gy);
    const int i0 = std::max(0, c.x0 - gx), i1 = std::min(g->w, c.x1 - gx);
    for (int j = j0; j < j1; ++j) {
      const uint8_t* cov = &g->cov[static_cast<size_t>(j) * g->w];
      uint32_t* d = &r.canvas[static_cast<size_t>(gy + j) * r.w + static_cast<size_t>(gx + i0)];
      for (int i = i0; i < i1; ++i) {
        if (cov[i] == 0) continue;
        const uint32_t a = ((col >> 24) * cov[i]) / 255;
        blend(d + (i - i0), (a << 24) | (col & 0xffffff));
      }
    }
  }
}

void draw_line(const Clip& c, int x, int y, int w, int h, const std::string& text, int size, int align,
               uint32_t col) {
  auto cps = decode(text);
  const int tw = text_width(cps, size);
  int tx = align == 0 ? x + 2 : align == 2 ? x + w - tw - 2 : x + (w - tw) / 2;
  const int baseline = y + (h - size) / 2 + size * 4 / 5;
  draw_glyphs(c.cut(x, y, w, h), tx, baseline, cps, size, col);
}

// A text box: words wrapped to the width, lines from the top.
void draw_wrapped(const Clip& c, int x, int y, int w, int h, const std::string& text, int size, uint32_t col) {
  auto cps = decode(text);
  std::vector<std::vector<uint32_t>> lines(1);
  int lw = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == '\n') {
      lines.emplace_back();
      lw = 0;
      continue;
    }
    const int a = advance_of(cps[i], size);
    if (lw + a > w - 4 && !lines.back().empty()) {
      // Break at the last blank of the line when there is one.
      auto& cur = lines.back();
      auto sp = std::find(cur.rbegin(), cur.rend(), uint32_t(' '));
      std::vector<uint32_t> carry;
      if (sp != cur.rend()) {
        auto pos = sp.base();
        carry.assign(pos, cur.end());
        cur.erase(pos - 1, cur.end());
      }
      lines.push_back(carry);
      lw = text_width(carry, size);
    }
    lines.back().push_back(cps[i]);
    lw += a;
  }
  const int lh = size * 5 / 4;
  Clip k = c.cut(x, y, w, h);
  for (size_t i = 0; i < lines.size(); ++i)
    draw_glyphs(k, x + 2, y + 2 + static_cast<int>(i) * lh + size * 4 / 5, lines[i], size, col);
}

void draw_widget(const Clip& clip, int ox, int oy, const MMSWidget* w) {
  const auto& s = MMSWidgetAccess::s(w);
  if (!s.visible) return;
  const int x = ox + s.rect.x, y = oy + s.rect.y;
  MMSFBColor bg = s.bgcolor;
  if (s.pressed && s.pressedbgcolor.a) bg = s.pressedbgcolor;
  else if (s.selected && s.selbgcolor.a) bg = s.selbgcolor;
  fill(clip, x, y, s.rect.w, s.rect.h, argb(bg));
  const std::string* look = &s.images[MMSLOOK_NORMAL];
  auto pick = [&](MMSImageLook l) {
    if (!s.images[l].empty()) look = &s.images[l];
  };
  if (s.pressed && s.selected) {
    pick(MMSLOOK_SELECTED);
    pick(MMSLOOK_PRESSED);
    pick(MMSLOOK_SELPRESSED);
  } else if (s.pressed) {
    pick(MMSLOOK_PRESSED);
  } else if (s.selected) {
    pick(MMSLOOK_SELECTED);
  }
  if (auto img = load_image(*look)) stretch(clip, x, y, s.rect.w, s.rect.h, img->px.data(), img->w, img->h);
  if (!s.text.empty()) {
    const std::string t = translate(s.text);
    const int size = s.font_size > 0 ? s.font_size : config().font_size;
    if (w->getType() == MMSWIDGETTYPE_TEXTBOX)
      draw_wrapped(clip, x, y, s.rect.w, s.rect.h, t, size, argb(s.color));
    else
      draw_line(clip, x, y, s.rect.w, s.rect.h, t, size, s.align, argb(s.color));
  }
  for (const auto& c : s.children) draw_widget(clip, x, y, c.get());
}

void draw_window(const Clip& parent, int ox, int oy, const MMSWindow* win) {
  const auto& s = MMSWindowAccess::s(win);
  if (!s.shown) return;
  const int x = ox + s.rect.x, y = oy + s.rect.y;
  Clip clip = parent.cut(x, y, s.rect.w, s.rect.h);
  if (clip.empty()) return;
  fill(clip, x, y, s.rect.w, s.rect.h, argb(s.bg));
  if (auto img = load_image(s.bgimage)) stretch(clip, x, y, s.rect.w, s.rect.h, img->px.data(), img->w, img->h);
  if (!s.bgpix.empty()) stretch(clip, x, y, s.rect.w, s.rect.h, s.bgpix.data(), s.bgw, s.bgh);
  for (const auto& w : s.widgets) draw_widget(clip, x, y, w.get());
  for (const MMSWindow* c : s.children) draw_window(clip, x, y, c);
}

// Copies a rectangle of the canvas to the framebuffer, converting it to
// RGB565 on a 16-bit screen.
void output(const Clip& k) {
  Renderer& r = R();
  if (r.map == nullptr || k.empty()) return;
  const size_t n = static_cast<size_t>(k.x1 - k.x0);
  for (int j = k.y0; j < k.y1; ++j) {
    const size_t at = static_cast<size_t>(j) * r.w + k.x0;
    if (r.bpp == 32) {
      std::memcpy(static_cast<uint32_t*>(r.map) + at, &r.canvas[at], n * 4);
    } else {
      uint16_t* d = static_cast<uint16_t*>(r.map) + at;
      const uint32_t* s = &r.canvas[at];
      for (size_t i = 0; i < n; ++i) {
        const uint32_t v = s[i];
        d[i] = static_cast<uint16_t>((((v >> 16) & 0xf8) << 8) | (((v >> 8) & 0xfc) << 3) | ((v & 0xf8) >> 3));
      }
    }
  }
}

// Redraws one rectangle of the screen: cleared, then every shown window
// back to front, clipped to it.
void redraw(const Clip& k) {
  Scene& sc = scene();
  Renderer& r = R();
  if (k.empty()) return;
  for (int j = k.y0; j < k.y1; ++j)
    std::fill(r.canvas.begin() + static_cast<ptrdiff_t>(j) * r.w + k.x0,
              r.canvas.begin() + static_cast<ptrdiff_t>(j) * r.w + k.x1, 0u);
  for (const MMSWindow* w : sc.top)
    if (w != sc.toplevel) draw_window(k, 0, 0, w);
  if (sc.toplevel) draw_window(k, 0, 0, sc.toplevel);
  output(k);
}

void render_loop() {
  Scene& sc = scene();
  Renderer& r = R();
  std::unique_lock<std::recursive_mutex> l(sc.m);
  while (r.running) {
    sc.dirty_cv.wait(l, [&] { return !r.running || sc.changed > sc.drawn; });
    if (!r.running) break;
    const uint64_t gen = sc.changed;
    r.lang = MMSWindowManager::instance()->getTranslator()->getTargetLang();
    const Clip screen{0, 0, r.w, r.h};
    if (sc.damage_all) {
      redraw(screen);
    } else {
      for (const MMSFBRectangle& d : sc.damage) redraw(screen.cut(d.x, d.y, d.w, d.h));
    }
    sc.damage.clear();
    sc.damage_all = false;
    sc.drawn = gen;
    ++r.frames;
    sc.drawn_cv.notify_all();
    // Writers waiting for the scene lock get it before the next frame.
    l.unlock();
    std::this_thread::yield();
    l.lock();
  }
}

std::string font_file(const std::string& p) {
  if (!p.empty() && p[0] == '/') {
    const std::string mapped = board::path(p);
    if (::access(mapped.c_str(), R_OK) == 0) return mapped;
  }
  return p;
}

}  // namespace

bool render_start(std::string* err) {
  Renderer& r = R();
  const Config& cfg = config();
  r.w = cfg.width;
  r.h = cfg.height;
  r.bpp = cfg.bpp;
  r.canvas.assign(static_cast<size_t>(r.w) * r.h, 0u);
  r.len = static_cast<size_t>(r.w) * r.h * (r.bpp / 8);
  r.fd = board::dev_open(cfg.framebuffer.c_str(), O_RDWR);
  if (r.fd < 0) {
    *err = "cannot open the framebuffer " + cfg.framebuffer + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (board::dev_instance(r.fd) == nullptr && ::fstat(r.fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) < r.len) {
    *err = "the framebuffer " + cfg.framebuffer + " is smaller than " + std::to_string(r.w) + "x" +
           std::to_string(r.h) + " at " + std::to_string(r.bpp) + " bits";
    board::dev_close(r.fd);
    r.fd = -1;
    return false;
  }
  void* m = board::dev_mmap(nullptr, r.len, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0);
  if (m == MAP_FAILED || m == nullptr) {
    *err = "cannot map the framebuffer " + cfg.framebuffer;
    board::dev_close(r.fd);
    r.fd = -1;
    return false;
  }
  r.map = m;
  if (FT_Init_FreeType(&r.ft) != 0) {
    *err = "FreeType cannot start";
    return false;
  }
  for (const auto& f : cfg.fonts) {
    FT_Face face;
    if (FT_New_Face(r.ft, font_file(f.file).c_str(), 0, &face) == 0) {
      r.faces.push_back(face);
      r.face_lang.push_back(f.lang);
    } else {
      std::fprintf(stderr, "[MMS] font %s cannot be loaded\n", f.file.c_str());
    }
  }
  if (r.faces.empty()) std::fprintf(stderr, "[MMS] no font: texts are not drawn\n");
  {
    std::lock_guard<std::recursive_mutex> l(scene().m);
    scene().drawing_active = true;
    r.running = true;
    ++scene().changed;
  }
  r.th = std::thread(render_loop);
  return true;
}

void render_stop() {
  Renderer& r = R();
  {
    std::lock_guard<std::recursive_mutex> l(scene().m);
    if (!r.running && !r.th.joinable()) return;
    r.running = false;
    scene().drawing_active = false;
    scene().dirty_cv.notify_all();
    scene().drawn_cv.notify_all();
  }
  if (r.th.joinable()) r.th.join();
  if (r.map) board::dev_munmap(r.map, r.len);
  r.map = nullptr;
  if (r.fd >= 0) board::dev_close(r.fd);
  r.fd = -1;
  for (FT_Face f : r.faces) FT_Done_Face(f);
  r.faces.clear();
  r.face_lang.clear();
  if (r.ft) FT_Done_FreeType(r.ft);
  r.ft = nullptr;
  r.images.clear();
  r.glyphs.clear();
}

unsigned long render_frames() { return R().frames.load(); }

int render_text_width(const std::string& text, int size) {
  std::lock_guard<std::recursive_mutex> l(scene().m);
  // Measured in the language set now, not in the last drawn frame's: right
  // after a language switch no frame may have been drawn yet, and the old
  // language's faces give other widths.
  Renderer& r = R();
  const int drawn = r.lang;
  r.lang = MMSWindowManager::instance()->getTranslator()->getTargetLang();
  const int w = text_width(decode(text), size > 0 ? size : config().font_size);
  r.lang = drawn;
  return w;
}

}  // namespace gui
