// Windows: loaded from dialog files, shown, hidden, raised and waited for;
// popups that hide themselves after their duration. Each touch is offered to
// the window's before-input signal first.
#pragma once

#include <sigc++/sigc++.h>

#include <memory>
#include <string>
#include <vector>

#include "mmsbase.h"
#include "mmsfbsurface.h"

class MMSWidget;
class MMSPopupWindow;
namespace gui::testing {
bool fire_popup_timer(MMSPopupWindow* p);
}

enum MMSINPUTEVENTTYPE {
  MMSINPUTEVENTTYPE_NONE = 0,
  MMSINPUTEVENTTYPE_KEYPRESS = 1,
  MMSINPUTEVENTTYPE_KEYRELEASE = 2,
  MMSINPUTEVENTTYPE_BUTTONPRESS = 3,    // touch press
  MMSINPUTEVENTTYPE_BUTTONRELEASE = 4,  // touch release
};

struct MMSInputEvent {
  MMSINPUTEVENTTYPE type = MMSINPUTEVENTTYPE_NONE;
  int16_t posx = 0;  // window coordinates
  int16_t posy = 0;
};

// Runs every filter; the event counts as consumed when any returned true.
struct MMSAnyTrue {
  typedef bool result_type;
  template <class I>
  bool operator()(I first, I last) const {
    bool any = false;
    for (; first != last; ++first)
      if (*first) any = true;
    return any;
  }
};

enum MMSWINDOWTYPE { MMSWINDOWTYPE_MAINWINDOW, MMSWINDOWTYPE_CHILDWINDOW, MMSWINDOWTYPE_POPUPWINDOW };

class MMSWindow {
 public:
  struct Signals {
    sigc::signal<bool, MMSWindow*, MMSInputEvent*>::accumulated<MMSAnyTrue> beforeInput;
    sigc::signal<void, MMSWindow*> hide;
  };

 private:
  // The signals outlive the window while they are being emitted, so that a
  // handler may delete the window.
  std::shared_ptr<Signals> sig_ = std::make_shared<Signals>();

 public:
  // A top-level window (parent nullptr) or a child window inside parent.
  // Normally made by MMSDialogManager.
  MMSWindow(const std::string& name, const MMSFBRectangle& geom, MMSWindow* parent = nullptr);
  // Hides and removes the window, its widgets and its remaining child
  // windows. Safe from any thread, also from inside the window's own
  // before-input handler or a click handler of one of its widgets: the input
  // thread never touches a window again after it was deleted.
  virtual ~MMSWindow();
  MMSWindow(const MMSWindow&) = delete;
  MMSWindow& operator=(const MMSWindow&) = delete;

  std::string getName() const;
  virtual MMSWINDOWTYPE getType() const;
  MMSWindow* getParent() const { return parent_; }
  MMSWidget* findWidget(const std::string& name) const;
  // Child windows, in their z-order (bottom first).
  std::vector<MMSWindow*> getChildWindows() const;

  // Visibility. Showing raises the window above its siblings unless it has
  // the static z-order. Hiding emits onHide once the window is hidden.
  virtual bool show();
  virtual bool hide();
  bool isShown() const;
  // Wait (at most timeout ms) until the drawn screen shows or no longer
  // shows the window; true when it does. Never waits for ever.
  bool waitUntilShown(unsigned int timeout_ms = 2000);
  bool waitUntilHidden(unsigned int timeout_ms = 2000);
  void raiseToTop();
  void lowerToBottom();
  // Redraws now (setters already mark the screen for redrawing).
  void refresh();

  // Geometry: of a top-level window on the screen, of a child window inside
  // its parent.
  MMSFBRectangle getGeometry() const;
  void moveTo(int x, int y, bool refresh = true);
  void resize(int w, int h, bool refresh = true);
  // Width or height as a text: "177px" or "177". False for anything else.
  bool setWidth(const std::string& text);
  bool setHeight(const std::string& text);

  void setBgColor(const MMSFBColor& c, bool refresh = true);
  MMSFBColor getBgColor() const;
  void setBgImagePath(const std::string& path, bool refresh = true);
  std::string getBgImagePath() const;
  // Takes a copy of the surface's pixels (the surface may be deleted after
  // the call); nullptr removes the background picture.
  void setBackground(MMSFBSurface* surface, bool refresh = true);

  void setStaticZOrder(bool on);
  bool getStaticZOrder() const;
  // A shown modal window takes every touch, wherever it lands.
  void setModal(bool on);
  bool getModal() const;
  // A window that cannot take the focus gets no touches.
  void setFocusable(bool on);
  bool getFocusable() const;

  // Offered every touch first, on the input thread (window, event); true
  // consumes it, false lets the layer's own button handling run.
  sigc::signal<bool, MMSWindow*, MMSInputEvent*>::accumulated<MMSAnyTrue>& onBeforeHandleInput = sig_->beforeInput;
  // Emitted after the window was hidden, on the thread that hid it.
  sigc::signal<void, MMSWindow*>& onHide = sig_->hide;

 protected:
  virtual void onShown() {}
  virtual void onHidden() {}

 private:
  friend struct MMSWindowAccess;
  friend struct MMSSignalAccess;
  MMSWindow* parent_;
  struct State;
  std::unique_ptr<State> s_;
};

// A top-level window that hides itself duration seconds after it was shown
// (0: never) and then emits onHide like any hidden window.
class MMSPopupWindow : public MMSWindow {
 public:
  MMSPopupWindow(const std::string& name, const MMSFBRectangle& geom);
  ~MMSPopupWindow() override;
  MMSWINDOWTYPE getType() const override { return MMSWINDOWTYPE_POPUPWINDOW; }
  // Takes effect at the next show, or at once on a shown popup (its time
  // then counts from now); 0 also cancels a pending self-hide.
  void setDuration(unsigned int seconds);
  unsigned int getDuration() const;

 protected:
  void onShown() override;
  void onHidden() override;

 private:
  friend bool gui::testing::fire_popup_timer(MMSPopupWindow* p);
  struct Popup;
  std::unique_ptr<Popup> p_;
};
