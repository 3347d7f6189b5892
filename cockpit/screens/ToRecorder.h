// What the screens send fenwix (mailbox 200) and the shared popups, in one
// place: each call does nothing before the queue or the popups exist.
#pragma once

#include <cstdint>

#include "AppState.h"
#include "PopupCtrl.h"
#include "SystemMsgQ.h"
#include "common/control_message.h"

namespace screens {

inline void send(int32_t code, int32_t value) {
  if (appContext.systemMsgQ) appContext.systemMsgQ->sendQ(dashcam::MBOX_SYSTEM, code, value);
}

// The live video layer on (1) or off (0), sent only when it changes.
inline void blend(uint8_t on) {
  if (appContext.systemMsgQ) appContext.systemMsgQ->sendBlendIfChanged(on, appState.blendCache);
}

inline PopupCtrl* popup() { return appContext.popupCtrl; }

}  // namespace screens
