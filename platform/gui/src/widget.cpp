// Widgets: state behind the scene lock; every change marks the screen dirty.
#include <mutex>

#include "core.h"
#include "mmswidget.h"

using gui::scene;
using Lock = std::lock_guard<std::recursive_mutex>;

// Holds the widget tree: every widget owns its children and points back to its parent, with
// positions stored relative to that parent. Accessors take the one recursive scene lock, so they
// may call each other and be used from several threads. Setters of visible state report the change
// for redrawing. Menus build their items by cloning a template and place them in a grid.
MMSWidget::MMSWidget(MMSWindow* window, MMSWIDGETTYPE type, const std::string& name)
    : window_(window), type_(type), s_(std::make_unique<State>()) {
  s_->name = name;
}

MMSWidget::~MMSWidget() = default;

// The caller owns the result. Items have no class of their own and are plain widgets.
MMSWidget* MMSWidgetAccess::make(MMSWindow* win, MMSWIDGETTYPE type, const std::string& name) {
  switch (type) {
    case MMSWIDGETTYPE_LABEL: return new MMSLabelWidget(win, name);
    case MMSWIDGETTYPE_IMAGE: return new MMSImageWidget(win, name);
    case MMSWIDGETTYPE_BUTTON: return new MMSButtonWidget(win, name);
    case MMSWIDGETTYPE_TEXTBOX: return new MMSTextBoxWidget(win, name);
    case MMSWIDGETTYPE_MENU: return new MMSMenuWidget(win, name);
    case MMSWIDGETTYPE_ITEM: return new MMSWidget(win, MMSWIDGETTYPE_ITEM, name);
  }
  return nullptr;
}

// Deep copy for another or the same window. Each state field is copied by hand, so a new field
// must be added here too. Handlers connected to the source are not carried over, and the parent of
// the returned widget is left for the caller to set.
std::unique_ptr<MMSWidget> MMSWidgetAccess::clone(const MMSWidget* src, MMSWindow* win) {
  std::unique_ptr<MMSWidget> w(make(win, src->type_, src->s_->name));
  MMSWidget::State& d = *w->s_;
  const MMSWidget::State& src_s = *src->s_;
  d.rect = src_s.rect;
  d.visible = src_s.visible;
  d.pressed = src_s.pressed;
  d.selected = src_s.selected;
  d.activated = src_s.activated;
  d.focusable = src_s.focusable;
  for (int i = 0; i < 4; ++i) d.images[i] = src_s.images[i];
  d.text = src_s.text;
  d.color = src_s.color;
  d.bgcolor = src_s.bgcolor;
  d.selbgcolor = src_s.selbgcolor;
  d.pressedbgcolor = src_s.pressedbgcolor;
  d.font_size = src_s.font_size;
  d.align = src_s.align;
  d.data = src_s.data;
  d.bindata = src_s.bindata;
  d.cols = src_s.cols;
  // A cloned menu gets a template of its own and can create items independently of the source.
  if (src_s.item_template) d.item_template = clone(src_s.item_template.get(), win);
  for (const auto& c : src_s.children) {
    auto cc = clone(c.get(), win);
    cc->s_->parent = w.get();
    d.children.push_back(std::move(cc));
  }
  return w;
}

std::string MMSWidget::getName() const {
  Lock l(scene().m);
  return s_->name;
}

MMSFBRectangle MMSWidget::getGeometry() const {
  Lock l(scene().m);
  MMSFBRectangle r = s_->rect;
  // Adds up the offsets of all ancestors: a label at 5,10 in an item at 0,48 in a menu at 20,100
  // is at 25,158.
  for (const MMSWidget* p = s_->parent; p != nullptr; p = p->s_->parent) {
    r.x += p->s_->rect.x;
    r.y += p->s_->rect.y;
  }
  return r;
}

void MMSWidget::setGeometry(const MMSFBRectangle& r) {
  Lock l(scene().m);
  // Marked before and after the change, so that both the old and the new place are reported; with
  // the second call alone the old picture could remain.
  gui::mark_widget(this);
  s_->rect = r;
  gui::mark_widget(this);
}

MMSWidget* MMSWidget::findWidget(const std::string& name) const {
  Lock l(scene().m);
  // Depth first, and the widget itself is not considered. Items of a menu repeat the same names,
  // so a search from the menu finds the first item's child; search from the item to reach its own.
  for (const auto& c : s_->children) {
    if (c->s_->name == name) return c.get();
    if (MMSWidget* w = c->findWidget(name)) return w;
  }
  return nullptr;
}

// Generates a setter and a getter per flag. Setting a flag to the value it already has causes no
// redraw.
#define MMS_FLAG(Set, Is, field)            \
  void MMSWidget::Set(bool on, bool) {      \
    Lock l(scene().m);                      \
    if (s_->field != on) {                  \
      s_->field = on;                       \
      gui::mark_widget(this);               \
    }                                       \
  }                                         \
  bool MMSWidget::Is() const {              \
    Lock l(scene().m);                      \
    return s_->field;                       \
  }
MMS_FLAG(setVisible, isVisible, visible)
MMS_FLAG(setPressed, isPressed, pressed)
MMS_FLAG(setSelected, isSelected, selected)
MMS_FLAG(setActivated, isActivated, activated)
MMS_FLAG(setFocusable, isFocusable, focusable)
#undef MMS_FLAG

void MMSWidget::setImage(MMSImageLook look, const std::string& path, bool) {
  // Checked first because the value indexes the array of four images.
  if (look < MMSLOOK_NORMAL || look > MMSLOOK_SELPRESSED) return;
  Lock l(scene().m);
  if (s_->images[look] == path) return;
  s_->images[look] = path;
  gui::mark_widget(this);
}

std::string MMSWidget::getImage(MMSImageLook look) const {
  if (look < MMSLOOK_NORMAL || look > MMSLOOK_SELPRESSED) return "";
  Lock l(scene().m);
  return s_->images[look];
}

void MMSWidget::setText(const std::string& text, bool) {
  Lock l(scene().m);
  // Writing the same text again costs no redraw, so callers may repeat a status freely.
  if (s_->text == text) return;
  s_->text = text;
  gui::mark_widget(this);
}

std::string MMSWidget::getText() const {
  Lock l(scene().m);
  return s_->text;
}

// getText returns a copy and releases the scene lock before the translator takes its own.
std::string MMSWidget::getTranslatedText() const { return gui::translate(getText()); }

void MMSWidget::setColor(const MMSFBColor& c, bool) {
  Lock l(scene().m);
  s_->color = c;
  gui::mark_widget(this);
}

MMSFBColor MMSWidget::getColor() const {
  Lock l(scene().m);
  return s_->color;
}

void MMSWidget::setBgColor(const MMSFBColor& c, bool) {
  Lock l(scene().m);
  s_->bgcolor = c;
  gui::mark_widget(this);
}

void MMSWidget::setData(const std::string& data) {
  Lock l(scene().m);
  // Not drawn, so nothing is marked dirty; the same holds for the integer below.
  s_->data = data;
}

std::string MMSWidget::getData() const {
  Lock l(scene().m);
  return s_->data;
}

void MMSWidget::setBinData(int value) {
  Lock l(scene().m);
  s_->bindata = value;
}

int MMSWidget::getBinData() const {
  Lock l(scene().m);
  return s_->bindata;
}

// Menus ---------------------------------------------------------------------

namespace {
void layout_items(MMSWidget* menu) {
  auto& s = MMSWidgetAccess::s(menu);
  if (!s.item_template) return;
  const MMSFBRectangle t = MMSWidgetAccess::s(s.item_template.get()).rect;
  const int cols = s.cols > 0 ? s.cols : 1;
  for (size_t i = 0; i < s.children.size(); ++i) {
    auto& cs = MMSWidgetAccess::s(s.children[i].get());
    // Fills row by row with cells of the template's size: with 3 columns and cells of 100x40, item
    // 4 lands in column 1, row 1, at 100,40. Hidden items keep their cell.
    cs.rect = MMSFBRectangle(static_cast<int>(i % cols) * t.w, static_cast<int>(i / cols) * t.h, t.w, t.h);
  }
}
}  // namespace

MMSWidget* MMSMenuWidget::newItem() {
  Lock l(scene().m);
  auto& s = MMSWidgetAccess::s(this);
  if (!s.item_template) return nullptr;
  auto item = MMSWidgetAccess::clone(s.item_template.get(), getRootWindow());
  // The clone has no parent yet, and getGeometry needs one to include the menu's position.
  MMSWidgetAccess::s(item.get()).parent = this;
  // The menu owns the item; the plain pointer stays valid until clear() or the menu's end, also
  // when the vector grows, since only the owning pointers move.
  MMSWidget* raw = item.get();
  s.children.push_back(std::move(item));
  layout_items(this);
  gui::mark_dirty();
  return raw;
}

MMSWidget* MMSMenuWidget::getItem(unsigned int index) const {
  Lock l(scene().m);
  auto& s = MMSWidgetAccess::s(this);
  return index < s.children.size() ? s.children[index].get() : nullptr;
}

unsigned int MMSMenuWidget::getSize() const {
  Lock l(scene().m);
  return static_cast<unsigned int>(MMSWidgetAccess::s(this).children.size());
}

void MMSMenuWidget::clear() {
  Lock l(scene().m);
  // Destroys the items, so pointers obtained from newItem, getItem or findWidget must not be used
  // afterwards.
  MMSWidgetAccess::s(this).children.clear();
  gui::mark_dirty();
}

MMSWidget* MMSMenuWidget::getItemAt(int x, int y) const {
  Lock l(scene().m);
  for (const auto& c : MMSWidgetAccess::s(this).children)
    if (MMSWidgetAccess::s(c.get()).visible && c->getGeometry().contains(x, y)) return c.get();
  return nullptr;
}
