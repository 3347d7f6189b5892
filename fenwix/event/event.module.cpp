// The sensing side's wiring into the engine: settings from config.dat, the
// G-sensor's stamp and save targets, the motion record and the GPS reader.
#include "event/event.module.h"

#include "event/event.gps.h"
#include "event/event.gsensor.h"
#include "event/event.manager.h"
#include "event/event.motion.h"
#include "system/system.config.h"

namespace fenwix {

int event_manager_module_init() {
  const int post = GetSensorPostEventRecTime();
  event_manager_set_post_times(post, GetMotionPostEventRecTime(0));
  GsensorSettings g;
  g.gravity = GetSenseGsensor();
  g.park_gravity = GetSenseParkGsensor();
  g.post_s = post;
  gsensor_configure(g);
  EventRecord* motion = motion_event_init();
  // The GPS reader runs for the process's life, whatever the manager does.
  (void)init_gps();
  return init_event_manager(motion);
}

}  // namespace fenwix
