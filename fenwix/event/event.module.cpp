// The sensing side's wiring into the engine: settings from config.dat, the
// G-sensor's stamp and save targets, the motion record and the GPS reader.
#include "event/event.module.h"

#include "event/event.gps.h"
#include "event/event.gsensor.h"
#include "event/event.manager.h"
#include "event/event.motion.h"
#include "system/system.config.h"
#include "system/system.ops.h"

namespace fenwix {

int event_manager_module_init() {
  const int post = GetSensorPostEventRecTime();
  event_manager_set_post_times(post, GetMotionPostEventRecTime(0));
  GsensorSettings g;
  g.gravity = GetSenseGsensor();
  g.park_gravity = GetSenseParkGsensor();
  g.post_s = post;
  gsensor_configure(g);
  SystemOps& o = system_ops();
  o.event_change_system_mode = [](uint32_t mode, int flag) { return event_change_system_mode(mode, flag); };
  o.event_manager_reset = event_manager_reset;
  o.send_event_key = send_event_key;
  o.gsensor_set_gravity = [](int v) {
    gsensor_set_gravity(v);
    return 1;
  };
  o.gsensor_set_park_gravity = [](int v) {
    gsensor_set_park_gravity(v);
    return 1;
  };
  o.motion_set_parking = [](int on) {
    motion_set_parking(on);
    return 1;
  };
  o.motion_set_sensitivity = [](int v) {
    motion_set_sensitivity(v);
    return 1;
  };
  o.motion_set_fcam_motion = [] {
    motion_set_fcam_motion();
    return 1;
  };
  o.gps_request_reopen = [] {
    gps_request_reopen();
    return 1;
  };
  EventRecord* motion = motion_event_init();
  // The GPS reader runs for the process's life, whatever the manager does.
  (void)init_gps();
  return init_event_manager(motion);
}

}  // namespace fenwix
