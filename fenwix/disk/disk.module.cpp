// The card side's wiring into the engine.
#include "disk/disk.module.h"

#include "disk/disk.manager.h"
#include "disk/disk.vonk.h"
#include "record/record.write_avi1.h"
#include "system/system.device.h"

namespace fenwix {

int disk_recovery_module_init() {
  return disk_recover_all();
}

int disk_manager_module_init() {
  RecordFileHooks files;
  files.new_normal = disk_name_normal;
  files.new_event = disk_name_event;
  files.new_motion = disk_name_motion;
  files.created_normal = disk_close_normal;
  files.created_event = disk_close_event;
  files.created_motion = disk_close_motion;
  record_writers_set_hooks(files, record_stream_hooks());
  return init_disk_manager_at(kCardRoot, GetCameraEnable(1) ? 2 : 1);
}

}  // namespace fenwix
