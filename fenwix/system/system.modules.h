// The module steps of the start-up, in the order the engine comes up. Each
// module adds its line to the table in system.modules.cpp; a step whose init
// is empty is a module that is not built yet and is logged as such.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenwix {

enum class ModulePhase {
  Devices,   // AppInit, after the banner: speaker, audio input, watchdog
  Recovery,  // AppInit, after config.dat: repair of unfinished recordings
  Start,     // main, after AppInit: the module threads, in start order
};

// The exit status of a fatal start-up error: not 0, so that nothing reads
// the end as a success (cockpit reboots on any end).
constexpr int kFatalStartExit = 1;

enum class StepFailure {
  Continue,  // logged by the module; start-up goes on
  Fatal,     // the step's failure line is printed and the program ends, kFatalStartExit
};

struct ModuleStep {
  ModulePhase phase;
  const char* name;
  int (*init)();     // 1 on success, 0 on failure
  void (*deinit)();  // for in-process harnesses; the power-off paths exit instead
  StepFailure on_failure;
  const char* failure_line;  // printed before a Fatal end
  // The module's mailbox. While the module is not built, the start-up gives
  // it a reader that drops what arrives (with a log line), so records for it
  // never fill the control queue.
  int32_t mailbox = 0;
};

const ModuleStep* module_steps(size_t* count);
// Runs the steps of one phase in table order. Returns 1, or ends the program
// when a Fatal step fails.
int run_module_steps(ModulePhase phase);
// Takes at once what waits in the mailboxes of modules not built yet (the
// close's own messages to them), with the same log line; for the exit.
void drain_unread_mailboxes();

}  // namespace fenwix
