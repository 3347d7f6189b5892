// The card side's wiring into the engine.
#include "disk/disk.module.h"

#include "disk/disk.manager.h"
#include "disk/disk.vonk.h"
#include "system/system.device.h"

namespace fenwix {

int disk_recovery_module_init() {
  return disk_recover_all();
}

int disk_manager_module_init() {
  return init_disk_manager_at(kCardRoot, GetCameraEnable(1) ? 2 : 1);
}

}  // namespace fenwix
