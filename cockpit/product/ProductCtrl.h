// The factory test mode's controller, chosen by main when /mnt/SD0/PRODUCT.txt
// exists. For now only what normal operation's start-up relies on: its
// language, the popups, its own control queue and event subscription, and
// its main window. fenwix is started only from the factory test screens.
#pragma once

#include "mms.h"

class SystemMsgQ;

class ProductCtrl {
 public:
  ProductCtrl();
  // Shows (true) or hides (false) the factory main-menu window.
  void showMainMenuWindow(bool show);

 private:
  void onEvent(MMSEvent* event);

  MMSWindow* mainWindow_ = nullptr;
  SystemMsgQ* msgQ_ = nullptr;
  MMSEventSignup* signup_ = nullptr;
};
