// The recording side's wiring into the engine: the manager's settings and
// the AVI writers' set-up before its threads start.
#include "record/record.module.h"

#include "record/record.write_avi1.h"
#include "record/record.write_avi1_event.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace fenwix {

RecordSettings record_settings_from_config() {
  RecordSettings s;
  s.sub_stream = GetSubStream();
  s.avi_enabled = GetAVI();
  s.voice = GetRecordAudio(0) ? 1 : 0;
  s.network_mode = GetDeviceConfig() ? GetDeviceConfig()->network.enable : 0;
  s.camera_count = MAX_CAMERA_CHANNEL >= 2 ? 2 : 1;
  return s;
}

int record_manager_module_start(const RecordSettings& s) {
  record_manager_set_settings(s);
  if (s.avi_enabled != 0) {
    write_avi1_init();
    write_avi1_event_init();
  }
  return init_recoding();
}

int record_manager_module_init() { return record_manager_module_start(record_settings_from_config()); }

void record_manager_module_deinit() {
  deinit_recoding();
  write_avi1_deinit();
  write_avi1_event_deinit();
}

}  // namespace fenwix
