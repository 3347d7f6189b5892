// The process-wide table of other modules' entry points (see system.ops.h).
#include "system/system.ops.h"

#include "encoder/encoder.module.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

void real_pause(uint32_t ms) { sleep_ms(ms); }

SystemOps make_default() {
  SystemOps ops;
  ops.pause_ms = real_pause;
  fill_video_ops(ops);
  return ops;
}

SystemOps g_ops = make_default();

}  // namespace

SystemOps& system_ops() { return g_ops; }

SystemOps replace_system_ops(const SystemOps& ops) {
  SystemOps old = g_ops;
  g_ops = ops;
  if (g_ops.pause_ms == nullptr) g_ops.pause_ms = real_pause;
  return old;
}

}  // namespace fenwix
