// The system loop's handlers of the display, the sensors and the lane
// warning: each passes one setting on to its device or module, or stores it.
#include <cstdio>

#include "event/event.gps.h"
#include "event/event.gsensor.h"
#include "event/event.manager.h"
#include "event/event.motion.h"
#include "hal/orchard/rsc.h"
#include "system/system.app.internal.h"
#include "system/system.config.h"

namespace fenwix::app {

// ------------------------------------------------------------ display

// Value 1: the fixed zoom window; anything else: none.
void on_zoom(const ControlMessage& m) {
  if (m.value == 1)
    hal_display_set_window();
  else
    hal_display_clear_window();
}

// The layout is stored and applied; a value out of range re-applies the
// stored one.
void on_live_layout(const ControlMessage& m) {
  SystemConfig* c = cfg();
  if (in_range(m.value, 0, 3))
    c->nLiveLayout = live_layout_for(m.value);
  else
    std::printf("[%s] MSG_UI_SET_LIVE_LAYOUT(%d): layout %d out of range, the stored one is kept\n", kSrc, m.code,
                m.value);
  hal_display_set_layout(0, static_cast<int>(c->nLiveLayout));
}

void on_display_output(const ControlMessage& m) { hal_display_set_output(static_cast<int>(m.value)); }

void on_blend(const ControlMessage& m) {
  hal_display_alphablend_set_level(160);
  hal_display_alphablend_set_onoff(static_cast<int>(m.value));
}

// Value 0: the screens' key colour; any other: magenta.
void on_colour_key(const ControlMessage& m) {
  if (m.value != 0)
    hal_display_alphablend_set_colorkey(255, 0, 255);
  else
    hal_display_alphablend_set_colorkey(75, 81, 97);
}

// ------------------------------------------------------------ sensors

void on_motion_sensitivity(const ControlMessage& m) { motion_set_sensitivity(static_cast<int>(m.value)); }

// The driving or the parking sensitivity, passed on when it changed.
void on_gsensor_sensitivity(const ControlMessage& m) {
  SystemConfig* c = cfg();
  const bool park = m.code == dashcam::MSG_UI_PARK_GSENSOR_SENSORTIVITY;
  const int cur = park ? c->Sensor.nSenseParkGsensor : c->Sensor.nSenseGsensor;
  if (m.value != cur) {
    if (park)
      gsensor_set_park_gravity(static_cast<int>(m.value));
    else
      gsensor_set_gravity(static_cast<int>(m.value));
    std::printf("[%s:%d] MSG_UI_GSENSOR_SENSORTIVITY changed : %d \n", "AppStart", __LINE__, m.value);
  }
  std::printf("[%s:%d] >>>>>>>>>>>> %d  received!\n", "AppStart", __LINE__, m.value);
}

// The event key, through the event manager's sender, which refuses a key
// during an impact event; none while a mode switch is under way.
void on_short_key(const ControlMessage&) {
  if (busy()) return;
  std::printf("------------- Short KEY ---------------\n");
  send_event_key();
}

void on_front_motion(const ControlMessage&) {
  if (busy()) return;
  motion_set_fcam_motion();
}

void on_gps_reopen(const ControlMessage&) { gps_request_reopen(); }

// ------------------------------------------------------------ lane warning

void on_lane_field(const ControlMessage& m) {
  if (m.code == dashcam::MSG_LDWS_SET_ENABLE) std::printf("----- MSG_LDWS_SET_ENABLE ---------------\n");
  set_lane_field(m.code, m.value);
}

void on_lane_apply(const ControlMessage&) { cfg()->LDWS.bApply = 1; }

}  // namespace fenwix::app
