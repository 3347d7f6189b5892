// The start-up's module table. One line per module, in the order the engine
// starts them; the blank line between entries keeps each module's edit apart.
#include "system/system.modules.h"

#include <cstdio>
#include <cstdlib>

#include "disk/disk.manager.h"
#include "disk/disk.vonk.h"
#include "encoder/encoder.audio.h"
#include "encoder/encoder.module.h"
#include "event/event.manager.h"
#include "lanefind/lanefind.audio.h"
#include "lanefind/lanefind.h"
#include "playback/playback.manager.h"
#include "record/record.manager.h"
#include "system/system.io.speaker.h"
#include "system/system.io.wdt.h"
#include "system/system.manager.h"
#include "system/system.ops.h"

namespace fenwix {
namespace {

// The multiplexer's message node is told the engine is up ("d") between
// playback and the lane finder.
int mux_message_ready() {
  write_sysfs_file("/proc/mux_message", "d");
  return 1;
}

// The sound and watchdog set-ups report nothing that stops the start-up.
int speaker_step() {
  speaker_init();
  return 1;
}

int watchdog_step() {
  watchdog_init();
  return 1;
}

// Before the handshake: the storage-split entry it calls, and the repair of
// the recordings a power loss left open in Driving, Event and Parking.
int disk_recovery_step() {
  system_ops().disk_set_memory_ratio = disk_apply_ratio_preset;
  return disk_recover_all();
}

const ModuleStep kSteps[] = {
    {ModulePhase::Devices, "speaker", speaker_step, speaker_deinit, StepFailure::Continue, nullptr},

    // Opens the microphone and starts audio capture (t_audio_rec_loop).
    {ModulePhase::Devices, "audio input", init_audio_input, audio_input_deinit, StepFailure::Continue, nullptr},

    {ModulePhase::Devices, "watchdog", watchdog_step, nullptr, StepFailure::Continue, nullptr},

    {ModulePhase::Recovery, "recording recovery", disk_recovery_step, nullptr, StepFailure::Continue, nullptr},

    {ModulePhase::Start, "disk manager", init_disk_manager, deinit_disk_manager, StepFailure::Continue, nullptr},

    {ModulePhase::Start, "encoders and data queue", encoder_module_start, encoder_module_stop, StepFailure::Exit0,
     "ERROR: Init encoder.\n"},

    {ModulePhase::Start, "record manager", record_manager_module_init, record_manager_module_deinit,
     StepFailure::Continue, nullptr},

    {ModulePhase::Start, "time-stamp overlay", overlay_module_start, overlay_module_stop, StepFailure::Continue,
     nullptr},

    {ModulePhase::Start, "event manager", event_manager_module_init, deinit_event_manager, StepFailure::Continue,
     nullptr},

    {ModulePhase::Start, "playback", playback_module_init, playback_module_deinit, StepFailure::Continue, nullptr},

    {ModulePhase::Start, "mux message", mux_message_ready, nullptr, StepFailure::Continue, nullptr},

    // t_lanefind_check: waits for the multiplexer and the first lane apply.
    {ModulePhase::Start, "lane finder", lanefind_module_init, deinit_lanefind_check, StepFailure::Continue, nullptr},

    // t_play_audio_manager on mailbox 1900.
    {ModulePhase::Start, "warning sound", lanefind_audio_module_init, nullptr, StepFailure::Continue, nullptr},
};

}  // namespace

const ModuleStep* module_steps(size_t* count) {
  *count = sizeof kSteps / sizeof kSteps[0];
  return kSteps;
}

int run_module_steps(ModulePhase phase) {
  size_t n = 0;
  const ModuleStep* steps = module_steps(&n);
  for (size_t i = 0; i < n; ++i) {
    const ModuleStep& s = steps[i];
    if (s.phase != phase) continue;
    if (s.init == nullptr) {
      std::printf("[system/system.modules] %s: not built yet\n", s.name);
      continue;
    }
    if (s.init() == 1) continue;
    if (s.on_failure == StepFailure::Fatal) {
      std::printf("%s", s.failure_line != nullptr ? s.failure_line : "ERROR: start-up step failed\n");
      std::fflush(stdout);
      std::exit(kFatalStartExit);
    }
    std::printf("[system/system.modules] %s: start failed, going on\n", s.name);
  }
  return 1;
}

}  // namespace fenwix
