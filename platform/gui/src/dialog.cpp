// Dialog files: our XML format, read with libxml2.
//
//   <window name="main" x="0" y="0" w="480" h="272" bgcolor="#000000ff"
//           bgimage="share/images/..." static_zorder="true" modal="false"
//           focusable="true">
//     <label   name="title" x=".." y=".." w=".." h=".." text="KEY" color="#ffffffff"
//              font_size="20" align="left|center|right"/>
//     <image   name="logo" ... image=".." selimage=".." pressedimage=".." selpressedimage=".."/>
//     <button  name="ok" ... image=".." pressedimage=".." bgcolor=".." pressedbgcolor=".." text="KEY"/>
//     <textbox name="tb" ... text="KEY"/>
//     <menu    name="items" ... cols="1"><item w=".." h=".."> widgets </item></menu>
//   </window>
//
// The root may also be <popupwindow ... duration="SECONDS">. Widget
// coordinates are relative to the enclosing widget or window; widgets may
// nest. Common widget attributes: visible, selected, pressed, activated,
// focusable, data, selbgcolor.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core.h"
#include "mmsdialogmanager.h"

namespace {

// Turns an XML dialog file into a window with its widget tree. The root's attributes are checked
// first, then the window is made, then the elements are built recursively, and only a complete
// tree is moved into the window under the scene lock. Errors are thrown as MMSError with file and
// line, and the owners on the stack free the document, the widgets and the window on the way out.
// A file that does not exist is no error: it gives a null window.
struct Doc {
  xmlDoc* d = nullptr;
  ~Doc() {
    if (d) xmlFreeDoc(d);
  }
};

[[noreturn]] void fail(const std::string& file, xmlNode* n, const std::string& what) {
  throw MMSError(file + ":" + std::to_string(n ? n->line : 0) + ": " + what);
}

bool has(xmlNode* n, const char* name) { return xmlHasProp(n, BAD_CAST name) != nullptr; }

// xmlGetProp hands over an allocated copy, which is released here with xmlFree. A missing
// attribute and an empty one both read as "", so callers that must tell them apart ask has()
// first.
std::string prop(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, BAD_CAST name);
  if (v == nullptr) return "";
  std::string s(reinterpret_cast<char*>(v));
  xmlFree(v);
  return s;
}

// The default applies only when the attribute is absent; one that is present but empty is an
// error. One "px" suffix is dropped, so "120px" gives 120, while a bare "px" is too short to be
// trimmed and fails as text.
int num(const std::string& file, xmlNode* n, const char* name, int def) {
  if (!has(n, name)) return def;
  std::string s = prop(n, name);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, "px") == 0) s.resize(s.size() - 2);
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success, so a stale value
  // would reject a good number.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // The limits are those of a signed 16-bit value: 32767 passes and 40000 is refused. The message
  // reads the attribute again because s may have lost its suffix.
  if (s.empty() || *end != '\0' || errno != 0 || v < -32768 || v > 32767)
    fail(file, n, std::string("attribute ") + name + "=\"" + prop(n, name) + "\" is not a number");
  return static_cast<int>(v);
}

bool flag(const std::string& file, xmlNode* n, const char* name, bool def) {
  if (!has(n, name)) return def;
  const std::string s = prop(n, name);
  if (s == "true" || s == "1") return true;
  if (s == "false" || s == "0") return false;
  fail(file, n, std::string("attribute ") + name + " must be true or false");
}

// The caller's default is returned untouched when the attribute is absent, so build_widget can
// pass the field's present value and keep it.
MMSFBColor color(const std::string& file, xmlNode* n, const char* name, MMSFBColor def) {
  if (!has(n, name)) return def;
  MMSFBColor c;
  if (!mmsParseColor(prop(n, name), &c)) fail(file, n, std::string("attribute ") + name + " is not #RRGGBB[AA]");
  return c;
}

// The returned type means something only when *ok is true; for an unknown tag the label type is
// just a filler.
MMSWIDGETTYPE widget_type(const xmlChar* tag, bool* ok) {
  *ok = true;
  if (!xmlStrcmp(tag, BAD_CAST "label")) return MMSWIDGETTYPE_LABEL;
  if (!xmlStrcmp(tag, BAD_CAST "image")) return MMSWIDGETTYPE_IMAGE;
  if (!xmlStrcmp(tag, BAD_CAST "button")) return MMSWIDGETTYPE_BUTTON;
  if (!xmlStrcmp(tag, BAD_CAST "textbox")) return MMSWIDGETTYPE_TEXTBOX;
  if (!xmlStrcmp(tag, BAD_CAST "menu")) return MMSWIDGETTYPE_MENU;
  *ok = false;
  return MMSWIDGETTYPE_LABEL;
}

std::unique_ptr<MMSWidget> build_widget(const std::string& file, xmlNode* n, MMSWindow* win, MMSWIDGETTYPE type,
                                        MMSWidget* parent);

// Appends one widget per child element, in document order. parent is null for the direct children
// of a window, so it is tested before its type is asked for.
void build_children(const std::string& file, xmlNode* n, MMSWindow* win, MMSWidget* parent,
                    std::vector<std::unique_ptr<MMSWidget>>* out) {
  for (xmlNode* c = n->children; c; c = c->next) {
    // Whitespace between tags and XML comments are nodes too and must not be taken for widgets.
    if (c->type != XML_ELEMENT_NODE) continue;
    bool ok;
    MMSWIDGETTYPE t = widget_type(c->name, &ok);
    if (!ok) {
      // build_widget reads a menu's items itself as the template. Under any other parent, an item
      // element falls through to the error.
      if (!xmlStrcmp(c->name, BAD_CAST "item") && parent && parent->getType() == MMSWIDGETTYPE_MENU) continue;
      fail(file, c, "unknown element <" + std::string(reinterpret_cast<const char*>(c->name)) + ">");
    }
    out->push_back(build_widget(file, c, win, t, parent));
  }
}

// Builds one widget and, through build_children, everything below it. The unique_ptr owns the
// partial subtree, so a throw at any depth frees it. The raw parent pointer stays good when the
// owning pointers are moved, since the widget itself does not change address.
std::unique_ptr<MMSWidget> build_widget(const std::string& file, xmlNode* n, MMSWindow* win, MMSWIDGETTYPE type,
                                        MMSWidget* parent) {
  const std::string name = prop(n, "name");
  std::unique_ptr<MMSWidget> w(MMSWidgetAccess::make(win, type, name));
  auto& s = MMSWidgetAccess::s(w.get());
  s.parent = parent;
  s.rect = MMSFBRectangle(num(file, n, "x", 0), num(file, n, "y", 0), num(file, n, "w", 0), num(file, n, "h", 0));
  if (s.rect.w < 0 || s.rect.h < 0) fail(file, n, "negative size");
  s.visible = flag(file, n, "visible", true);
  s.selected = flag(file, n, "selected", false);
  s.pressed = flag(file, n, "pressed", false);
  s.activated = flag(file, n, "activated", true);
  s.focusable = flag(file, n, "focusable", true);
  s.text = prop(n, "text");
  s.data = prop(n, "data");
  s.color = color(file, n, "color", s.color);
  s.bgcolor = color(file, n, "bgcolor", s.bgcolor);
  s.selbgcolor = color(file, n, "selbgcolor", s.selbgcolor);
  s.pressedbgcolor = color(file, n, "pressedbgcolor", s.pressedbgcolor);
  s.font_size = num(file, n, "font_size", 0);
  // Without the attribute the alignment stays as the new widget had it. An empty value is refused
  // like any other unknown word.
  if (has(n, "align")) {
    const std::string a = prop(n, "align");
    if (a == "left") s.align = 0;
    else if (a == "center") s.align = 1;
    else if (a == "right") s.align = 2;
    else fail(file, n, "align must be left, center or right");
  }
  s.images[MMSLOOK_NORMAL] = prop(n, "image");
  s.images[MMSLOOK_SELECTED] = prop(n, "selimage");
  s.images[MMSLOOK_PRESSED] = prop(n, "pressedimage");
  s.images[MMSLOOK_SELPRESSED] = prop(n, "selpressedimage");
  if (type == MMSWIDGETTYPE_MENU) {
    s.cols = num(file, n, "cols", 1);
    if (s.cols < 1) fail(file, n, "cols must be at least 1");
    // Finds the item template, of which a menu may have one or none. It is kept apart from the
    // children, so the template is not itself a row of the menu.
    for (xmlNode* c = n->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE || xmlStrcmp(c->name, BAD_CAST "item") != 0) continue;
      if (s.item_template) fail(file, c, "a menu has one item template");
      std::unique_ptr<MMSWidget> t(MMSWidgetAccess::make(win, MMSWIDGETTYPE_ITEM, prop(c, "name")));
      auto& ts = MMSWidgetAccess::s(t.get());
      // The width falls back to the menu's own, so the menu's rect must be read before this. The
      // height has no usable default: in a menu 450 wide, h="30" alone gives 450x30, while w="149"
      // alone leaves h at 0 and is refused.
      ts.rect = MMSFBRectangle(0, 0, num(file, c, "w", s.rect.w), num(file, c, "h", 0));
      if (ts.rect.h <= 0 || ts.rect.w <= 0) fail(file, c, "an item template needs w and h");
      ts.selbgcolor = color(file, c, "selbgcolor", ts.selbgcolor);
      ts.bgcolor = color(file, c, "bgcolor", ts.bgcolor);
      // The template's own type is item, not menu, so an item nested directly inside it is
      // rejected as an unknown element.
      build_children(file, c, win, t.get(), &ts.children);
      s.item_template = std::move(t);
    }
  }
  // For a menu this second pass skips the item element and builds any other element as an ordinary
  // child.
  build_children(file, n, win, w.get(), &s.children);
  return w;
}

// Null means that the path does not exist. A file that exists but cannot be read or parsed throws
// instead, so callers have two outcomes to handle.
MMSWindow* build(const std::string& file, MMSWindow* parent) {
  if (::access(file.c_str(), F_OK) != 0) return nullptr;
  Doc doc;
  // The flags forbid network access and stop libxml2 from printing its messages; the reason is
  // fetched with xmlGetLastError and put into the exception.
  doc.d = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc.d == nullptr) {
    const xmlError* e = xmlGetLastError();
    std::string msg = e && e->message ? e->message : "not well-formed";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    throw MMSError(file + ":" + std::to_string(e ? e->line : 0) + ": " + msg);
  }
  xmlNode* root = xmlDocGetRootElement(doc.d);
  if (root == nullptr) throw MMSError(file + ": empty document");
  const bool popup = !xmlStrcmp(root->name, BAD_CAST "popupwindow");
  if (!popup && xmlStrcmp(root->name, BAD_CAST "window") != 0)
    fail(file, root, "the root element must be <window> or <popupwindow>");
  const std::string name = prop(root, "name");
  if (name.empty()) fail(file, root, "the window needs a name");
  const gui::Config& cfg = gui::config();
  // A root without x, y, w or h fills its surroundings: the configured screen, or the parent's
  // size from 0,0 for a child dialog.
  MMSFBRectangle area(0, 0, cfg.width, cfg.height);
  if (parent != nullptr) {
    MMSFBRectangle p = parent->getGeometry();
    area = MMSFBRectangle(0, 0, p.w, p.h);
  }
  MMSFBRectangle r(num(file, root, "x", area.x), num(file, root, "y", area.y), num(file, root, "w", area.w),
                   num(file, root, "h", area.h));
  if (r.w < 0 || r.h < 0) fail(file, root, "negative size");
  // Everything that can fail is checked before the window exists.
  const MMSFBColor bg = color(file, root, "bgcolor", MMSFBColor(0, 0, 0, 0));
  const bool sz = flag(file, root, "static_zorder", false);
  const bool modal = flag(file, root, "modal", false);
  const bool focusable = flag(file, root, "focusable", true);
  const int duration = num(file, root, "duration", 0);
  if (duration < 0) fail(file, root, "negative duration");
  // The widgets are gathered outside the window, so a half-read tree is never in the state that
  // the drawing thread uses.
  std::vector<std::unique_ptr<MMSWidget>> widgets;
  std::unique_ptr<MMSWindow> win;
  // Only a dialog without a parent becomes a popup object. With a parent, a popupwindow root gives
  // an ordinary child window and its duration is checked but not used.
  if (popup && parent == nullptr) {
    auto* p = new MMSPopupWindow(name, r);
    p->setDuration(static_cast<unsigned>(duration));
    win.reset(p);
  } else {
    win.reset(new MMSWindow(name, r, parent));
  }
  build_children(file, root, win.get(), nullptr, &widgets);  // a throw deletes win
  {
    // Parsing is done by now, so the drawing thread is held up only for these few assignments.
    std::lock_guard<std::recursive_mutex> l(gui::scene().m);
    auto& ws = MMSWindowAccess::s(win.get());
    ws.bg = bg;
    ws.bgimage = prop(root, "bgimage");
    ws.static_z = sz;
    ws.modal = modal;
    ws.focusable = focusable;
    ws.widgets = std::move(widgets);
  }
  gui::mark_dirty();
  return win.release();
}

}  // namespace

// window_ changes only after a successful load: a missing file or a throw leaves the previous one
// in place. The theme argument is ignored.
MMSWindow* MMSDialogManager::loadDialog(const std::string& filename, MMSTheme*) {
  MMSWindow* w = build(filename, nullptr);
  if (w != nullptr) window_ = w;
  return w;
}

// Does not touch window_, so the manager still refers to its last top-level dialog. A null parent
// gives null before the file is looked at.
MMSWindow* MMSDialogManager::loadChildDialog(const std::string& filename, MMSWindow* parent, MMSTheme*) {
  if (parent == nullptr) return nullptr;
  return build(filename, parent);
}
