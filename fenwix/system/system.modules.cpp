// The start-up's module table. One line per module, in the order the engine
// starts them; the blank line between entries keeps each module's edit apart.
#include "system/system.modules.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/control_message.h"

#include "disk/disk.manager.h"
#include "disk/disk.module.h"
#include "encoder/encoder.audio.h"
#include "encoder/encoder.module.h"
#include "event/event.manager.h"
#include "event/event.module.h"
#include "lanefind/lanefind.audio.h"
#include "lanefind/lanefind.h"
#include "playback/playback.module.h"
#include "record/record.manager.h"
#include "record/record.module.h"
#include "system/system.io.speaker.h"
#include "system/system.io.wdt.h"
#include "system/system.manager.h"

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

// The sections and the thread that checks them: a writer stuck on the card
// past its limit is reported.
int watchdog_step() {
  watchdog_init();
  watchdog_start_checker();
  return 1;
}

const ModuleStep kSteps[] = {
    {ModulePhase::Devices, "speaker", speaker_step, speaker_deinit, StepFailure::Continue, nullptr},

    // Opens the microphone and starts audio capture (t_audio_rec_loop).
    {ModulePhase::Devices, "audio input", init_audio_input, audio_input_deinit, StepFailure::Continue, nullptr},

    {ModulePhase::Devices, "watchdog", watchdog_step, watchdog_stop_checker, StepFailure::Continue, nullptr},

    {ModulePhase::Recovery, "recording recovery", disk_recovery_module_init, nullptr, StepFailure::Continue, nullptr},

    {ModulePhase::Start, "disk manager", disk_manager_module_init, deinit_disk_manager, StepFailure::Continue, nullptr},

    {ModulePhase::Start, "encoders and data queue", encoder_module_start, encoder_module_stop, StepFailure::Fatal,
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
    {ModulePhase::Start, "warning sound", lanefind_audio_module_init, nullptr, StepFailure::Continue, nullptr,
     dashcam::MBOX_VOICE},
};

// The reader of the mailboxes of modules not built yet: what arrives there
// is dropped with a log line. One thread for all of them, for the process's
// life (the power-off paths exit with it running).
std::mutex g_sink_mutex;
std::vector<int32_t> g_sink_mailboxes;
bool g_sink_started = false;

void log_dropped(int32_t box, const ControlMessage& m) {
  const char* name = dashcam::msg_code_name(m.code);
  std::printf("[system/system.modules] mailbox %d has no reader yet: dropped %s (%d)\n", box,
              name != nullptr ? name : "code", m.code);
}

std::vector<int32_t> sink_mailboxes() {
  std::lock_guard<std::mutex> lk(g_sink_mutex);
  return g_sink_mailboxes;
}

void t_mailbox_sink() {
  for (;;) {
    const std::vector<int32_t> boxes = sink_mailboxes();
    // One receive with a time-out per mailbox: the wait is spread over them.
    const int each_ms = boxes.empty() ? 200 : static_cast<int>(200 / boxes.size()) + 1;
    for (int32_t box : boxes) {
      ControlMessage m{};
      if (recv_control_message_timeout(&m, box, each_ms) >= 0) log_dropped(box, m);
    }
  }
}

void sink_mailbox(int32_t mailbox) {
  std::lock_guard<std::mutex> lk(g_sink_mutex);
  for (int32_t b : g_sink_mailboxes)
    if (b == mailbox) return;
  g_sink_mailboxes.push_back(mailbox);
  if (!g_sink_started) {
    std::thread(t_mailbox_sink).detach();
    g_sink_started = true;
  }
}

}  // namespace

void drain_unread_mailboxes() {
  for (int32_t box : sink_mailboxes()) {
    ControlMessage m{};
    while (recv_control_message(&m, box, true) > 0) log_dropped(box, m);
  }
}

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
      if (s.mailbox != 0) sink_mailbox(s.mailbox);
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
