// Start-up of the layer from ./etc/diskorc_arm.xml.
//
//   <diskorc>
//     <screen width="480" height="272" pixelformat="ARGB|RGB16" framebuffer="/dev/fb0"/>
//     <touch device="/dev/input/event0" controller="/proc/ak4184"/>
//     <fonts size="18"><font file="/usr/share/fonts/..." lang="1"/>...</fonts>
//     <theme name="default" dir="share/themes"/>
//   </diskorc>
//
// Device paths are the board's logical names (mapped with board::path).
// Fonts are tried in order for every character, so that Korean and Japanese
// texts find a face that has them; a font with lang="CODE" goes first while
// the translator's language is CODE (Chinese characters of a Japanese text
// come from the Japanese font, not from the Korean one).
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core.h"
#include "mmsbase.h"
#include "mmswindowmanager.h"

namespace gui {
namespace {

// Guards g_up and g_app, and is held for the whole of mmsInit and mmsRelease, so a start and a
// stop cannot overlap.
std::mutex g_init;
Config g_cfg;
bool g_up = false;
std::string g_app;

// A missing attribute and an empty one both give "", which callers take as not set. The value is
// copied because libxml2's string must be freed here.
std::string prop(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, BAD_CAST name);
  if (v == nullptr) return "";
  std::string s(reinterpret_cast<char*>(v));
  xmlFree(v);
  return s;
}

// Accepts a decimal number only if it fills the whole string and lies in lo..hi: "12px" stops at
// 'p' and fails. On failure *out keeps its value. The empty string needs its own test, since
// strtol reads it as 0 with nothing left over.
bool to_int(const std::string& s, int lo, int hi, int* out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// Takes no lock: input_start calls this while mmsInit holds g_init, and locking that mutex again
// would deadlock.
const Config& config() { return g_cfg; }

bool initialised() {
  std::lock_guard<std::mutex> lk(g_init);
  return g_up;
}

// Fills a local Config and copies it to *cfg only on success, so a bad file leaves the caller's
// settings untouched. Elements with unknown names are skipped.
bool read_config(const std::string& file, Config* cfg, std::string* err) {
  if (::access(file.c_str(), R_OK) != 0) {
    *err = file + ": cannot be read";
    return false;
  }
  // No network access while parsing, and libxml2 prints nothing itself: the caller reports *err.
  xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    *err = file + ": not well-formed";
    return false;
  }
  Config c;
  bool ok = true;
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "diskorc") != 0) {
    *err = file + ": the root element must be <diskorc>";
    ok = false;
  }
  // With a wrong root the loop starts at null, so root->children is not read when there is no
  // root.
  for (xmlNode* n = ok ? root->children : nullptr; n && ok; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (!xmlStrcmp(n->name, BAD_CAST "screen")) {
      // An absent size keeps the default in Config; 0 or 4097 is an error.
      if ((!prop(n, "width").empty() && !to_int(prop(n, "width"), 1, 4096, &c.width)) ||
          (!prop(n, "height").empty() && !to_int(prop(n, "height"), 1, 4096, &c.height))) {
        *err = file + ": bad screen size";
        ok = false;
      }
      const std::string pf = prop(n, "pixelformat");
      // An absent pixelformat sets 32 bits here, whatever the default in Config.
      if (pf == "ARGB" || pf.empty()) c.bpp = 32;
      else if (pf == "RGB16") c.bpp = 16;
      else {
        *err = file + ": pixelformat must be ARGB or RGB16";
        ok = false;
      }
      if (!prop(n, "framebuffer").empty()) c.framebuffer = prop(n, "framebuffer");
    } else if (!xmlStrcmp(n->name, BAD_CAST "touch")) {
      if (!prop(n, "device").empty()) c.touch_device = prop(n, "device");
      if (!prop(n, "controller").empty()) c.touch_controller = prop(n, "controller");
    } else if (!xmlStrcmp(n->name, BAD_CAST "fonts")) {
      if (!prop(n, "size").empty() && !to_int(prop(n, "size"), 4, 200, &c.font_size)) {
        *err = file + ": bad font size";
        ok = false;
      }
      for (xmlNode* f = n->children; f && ok; f = f->next) {
        if (f->type != XML_ELEMENT_NODE || xmlStrcmp(f->name, BAD_CAST "font") != 0 || prop(f, "file").empty())
          continue;
        // 0 stands for no language; the range below starts at 1, so a file cannot ask for it.
        Config::Font font{prop(f, "file"), 0};
        if (!prop(f, "lang").empty() && !to_int(prop(f, "lang"), 1, 99, &font.lang)) {
          *err = file + ": bad font language";
          ok = false;
        }
        c.fonts.push_back(font);
      }
    } else if (!xmlStrcmp(n->name, BAD_CAST "theme")) {
      if (!prop(n, "name").empty()) c.theme = prop(n, "name");
      if (!prop(n, "dir").empty()) c.themes_dir = prop(n, "dir");
    }
  }
  xmlFreeDoc(doc);
  if (ok) *cfg = c;
  return ok;
}

}  // namespace gui

// A call while the layer is up returns true at once and ignores its arguments, so another
// configuration needs mmsRelease first. The unnamed parameters have no effect.
bool mmsInit(unsigned int, int, char*[], const std::string& configfile, const std::string& appname,
             const std::string&) {
  std::lock_guard<std::mutex> lk(gui::g_init);
  if (gui::g_up) return true;
  std::string err;
  gui::Config cfg;
  if (!gui::read_config(configfile, &cfg, &err)) {
    std::fprintf(stderr, "[MMS] %s\n", err.c_str());
    return false;
  }
  // Must come before the starts below: input_start finds the touch device through config().
  gui::g_cfg = cfg;
  if (!gui::render_start(&err)) {
    std::fprintf(stderr, "[MMS] %s\n", err.c_str());
    gui::render_stop();
    return false;
  }
  // A touch device that cannot be opened does not stop the start: input_start prints a message and
  // still runs its thread, which then serves injected touches.
  gui::input_start(&err);
  gui::events_start();
  gui::g_app = appname;
  MMSWindowManager::instance()->getThemeManager()->setTheme(cfg.theme);
  MMSWindowManager::instance()->getTranslator()->setTargetLang(2);
  gui::g_up = true;
  return true;
}

// Does nothing when the layer is not up. Must not be called from a touch handler, because
// input_stop joins the thread that handlers run on.
void mmsRelease() {
  std::lock_guard<std::mutex> lk(gui::g_init);
  if (!gui::g_up) return;
  // Input goes first: once its thread is joined, no touch reaches a window while the rest shuts
  // down.
  gui::input_stop();
  gui::events_stop();
  gui::render_stop();
  gui::g_up = false;
}

// Empty before the first successful mmsInit; the name stays readable after mmsRelease.
std::string mmsAppName() {
  std::lock_guard<std::mutex> lk(gui::g_init);
  return gui::g_app;
}
