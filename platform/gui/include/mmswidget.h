// Widgets of a window: labels, images, buttons, text boxes and menus. Every
// call is thread-safe (one scene lock inside the layer); setters mark the
// screen for redrawing, the refresh argument is accepted for the
// framework's call shape.
#pragma once

#include <sigc++/sigc++.h>

#include <memory>
#include <string>
#include <vector>

#include "mmsbase.h"

class MMSWindow;

enum MMSWIDGETTYPE {
  MMSWIDGETTYPE_LABEL,
  MMSWIDGETTYPE_IMAGE,
  MMSWIDGETTYPE_BUTTON,
  MMSWIDGETTYPE_TEXTBOX,
  MMSWIDGETTYPE_MENU,
  MMSWIDGETTYPE_ITEM,  // a menu item (built from the menu's template)
};

// The four looks of an image or button.
enum MMSImageLook { MMSLOOK_NORMAL = 0, MMSLOOK_SELECTED, MMSLOOK_PRESSED, MMSLOOK_SELPRESSED };

class MMSWidget {
 public:
  struct Signals {
    sigc::signal<void, MMSWidget*> click;
  };

 private:
  std::shared_ptr<Signals> sig_ = std::make_shared<Signals>();

 public:
  virtual ~MMSWidget();
  MMSWidget(const MMSWidget&) = delete;
  MMSWidget& operator=(const MMSWidget&) = delete;

  std::string getName() const;
  MMSWIDGETTYPE getType() const { return type_; }
  // The window the widget was loaded into.
  MMSWindow* getRootWindow() const { return window_; }
  // Geometry in the coordinates of the root window, also while hidden.
  MMSFBRectangle getGeometry() const;
  // Geometry relative to the parent (window or widget).
  void setGeometry(const MMSFBRectangle& r);
  // A child widget by name (depth first), nullptr when there is none.
  MMSWidget* findWidget(const std::string& name) const;

  void setVisible(bool on, bool refresh = true);
  bool isVisible() const;
  void setPressed(bool on, bool refresh = true);
  bool isPressed() const;
  void setSelected(bool on, bool refresh = true);
  bool isSelected() const;
  void setActivated(bool on, bool refresh = true);
  bool isActivated() const;
  void setFocusable(bool on, bool refresh = true);
  bool isFocusable() const;

  // Image paths of images and buttons ("" clears a look).
  void setImageName(const std::string& path, bool refresh = true) { setImage(MMSLOOK_NORMAL, path, refresh); }
  void setSelImageName(const std::string& path, bool refresh = true) { setImage(MMSLOOK_SELECTED, path, refresh); }
  void setPressedImageName(const std::string& path, bool refresh = true) { setImage(MMSLOOK_PRESSED, path, refresh); }
  void setSelPressedImageName(const std::string& path, bool refresh = true) { setImage(MMSLOOK_SELPRESSED, path, refresh); }
  void setImage(MMSImageLook look, const std::string& path, bool refresh = true);
  std::string getImage(MMSImageLook look) const;

  // Text of labels, buttons and text boxes: a translation key, shown
  // translated; a key without a translation shows as it stands.
  void setText(const std::string& text, bool refresh = true);
  std::string getText() const;
  // What is drawn for the text in the current language.
  std::string getTranslatedText() const;
  void setColor(const MMSFBColor& c, bool refresh = true);
  MMSFBColor getColor() const;
  void setBgColor(const MMSFBColor& c, bool refresh = true);

  // The text a menu item carries as its data, and one integer of the
  // program's own.
  void setData(const std::string& data);
  std::string getData() const;
  void setBinData(int value);
  int getBinData() const;

  // Emitted on the input thread when the layer's own touch handling sees a
  // press and a release on this button (not when a filter consumed them).
  // It outlives the widget while it is being emitted.
  sigc::signal<void, MMSWidget*>& onClick = sig_->click;

 protected:
  MMSWidget(MMSWindow* window, MMSWIDGETTYPE type, const std::string& name);

 private:
  friend struct MMSWidgetAccess;
  friend struct MMSSignalAccess;
  MMSWindow* window_;
  MMSWIDGETTYPE type_;
  struct State;
  std::unique_ptr<State> s_;
};

class MMSLabelWidget : public MMSWidget {
 public:
  MMSLabelWidget(MMSWindow* w, const std::string& name) : MMSWidget(w, MMSWIDGETTYPE_LABEL, name) {}
};
class MMSImageWidget : public MMSWidget {
 public:
  MMSImageWidget(MMSWindow* w, const std::string& name) : MMSWidget(w, MMSWIDGETTYPE_IMAGE, name) {}
};
class MMSButtonWidget : public MMSWidget {
 public:
  MMSButtonWidget(MMSWindow* w, const std::string& name) : MMSWidget(w, MMSWIDGETTYPE_BUTTON, name) {}
};
class MMSTextBoxWidget : public MMSWidget {
 public:
  MMSTextBoxWidget(MMSWindow* w, const std::string& name) : MMSWidget(w, MMSWIDGETTYPE_TEXTBOX, name) {}
};

// A list of items, each a copy of the item template given in the dialog
// file. Items are laid out in rows (cols per row) of the template's size.
class MMSMenuWidget : public MMSWidget {
 public:
  MMSMenuWidget(MMSWindow* w, const std::string& name) : MMSWidget(w, MMSWIDGETTYPE_MENU, name) {}
  // Appends a copy of the template; nullptr when the menu has none.
  MMSWidget* newItem();
  MMSWidget* getItem(unsigned int index) const;
  unsigned int getSize() const;
  void clear();
  // The item under a point in window coordinates, nullptr for none.
  MMSWidget* getItemAt(int x, int y) const;
};
