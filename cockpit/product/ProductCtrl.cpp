// The factory test controller's start (ProductCtrl.h).
#include "product/ProductCtrl.h"

#include "AppState.h"
#include "BaseCtrl.h"
#include "Log.h"
#include "PopupCtrl.h"
#include "SystemMsgQ.h"

ProductCtrl::ProductCtrl() {
  BaseCtrl::setLanguage(1);
  appContext.popupCtrl = new PopupCtrl(&appContext.popupDialogManager, appContext.dialogTheme);
  const std::string file = "share/script/product_main.xml";
  try {
    mainWindow_ = appContext.dialogManager.loadDialog(file, appContext.dialogTheme);
  } catch (const MMSError&) {
    CLOG_AS("ProductCtrl", "(%s) loading XML Error", file.c_str());
  }
  appContext.mainWindow = mainWindow_;
  msgQ_ = new SystemMsgQ();
  msgQ_->openQ();
  appContext.systemMsgQ = msgQ_;
  signup_ = new MMSEventSignup("VONKINPUTEVENT");
  signup_->onSubscription.connect(sigc::mem_fun(*this, &ProductCtrl::onEvent));
  signup_->executeSubscription();
  CLOG_AS("ProductCtrl", "factory test mode");
}

void ProductCtrl::showMainMenuWindow(bool show) {
  if (mainWindow_ == nullptr) return;
  if (show) mainWindow_->show();
  else mainWindow_->hide();
}

void ProductCtrl::onEvent(MMSEvent*) {}
