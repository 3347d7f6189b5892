// The main menu. For now the least the system controller relies on: it
// builds the live view, shows the loading window for the start, plays the
// start-up prompt, hands over to the live view when the recorder is ready,
// and stops recording for the rear-camera sequences.
#pragma once

#include "BaseCtrl.h"

class SetLiveCtrl;

class MainMenuCtrl : public BaseCtrl {
 public:
  MainMenuCtrl();

  void createInputTimer() override;
  void runHandleInput() override {}
  void startInputTimer() override {}
  void postKeyPressEvent() override {}
  void spareHook() override {}
  void runRecordEvent(const std::string& status, const std::string& value) override;
  bool init() override { return true; }
  bool loadDialog() override { return true; }
  void showCurrWindows(bool show) override;
  bool releaseCurrWindows() override { return true; }
  bool loadingCurrentWindows() override { return true; }

  // Stops recording (MSG_UI_REC_STOP) while it runs; with flag also the
  // live video and the rear-camera reports, behind the loading window.
  void stopRecording(bool flag);

 private:
  SetLiveCtrl* live_ = nullptr;
};
