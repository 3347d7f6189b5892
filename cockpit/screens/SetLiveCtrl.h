// The live view. For now the least the system controller relies on: its
// window over the live video (mode, recording, voltage), and its answers to
// the recorder's mode reports: the loading window hidden, the mode kept,
// the report echoed back to fenwix (which clears its busy flag) and the
// drive/park switch marked done.
#pragma once

#include "BaseCtrl.h"

class SetLiveCtrl : public BaseCtrl {
 public:
  SetLiveCtrl();

  void createInputTimer() override;
  void runHandleInput() override {}
  void startInputTimer() override {}
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string& status, const std::string& value) override;
  bool init() override { return true; }
  bool loadDialog() override;
  void setVisible(bool show) override;
  void showCurrWindows(bool show) override;
  bool releaseCurrWindows() override { return true; }
  bool loadingCurrentWindows() override;

 private:
  void showMode();
  MMSWindow* window_ = nullptr;
  MMSTimer* voltTimer_ = nullptr;
};
