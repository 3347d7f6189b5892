// The module steps of the start-up, in the order the engine comes up. Each
// module adds its line to the table in system.modules.cpp; a step whose init
// is empty is a module that is not built yet and is logged as such.
#pragma once

#include <cstddef>

namespace fenwix {

enum class ModulePhase {
  Devices,   // AppInit, after the banner: speaker, audio input, watchdog
  Recovery,  // AppInit, after config.dat: repair of unfinished recordings
  Start,     // main, after AppInit: the module threads, in start order
};

enum class StepFailure {
  Continue,  // logged by the module; start-up goes on
  Exit0,     // the step's failure line is printed and the program ends, status 0
};

struct ModuleStep {
  ModulePhase phase;
  const char* name;
  int (*init)();     // 1 on success, 0 on failure
  void (*deinit)();  // for in-process harnesses; the power-off paths exit instead
  StepFailure on_failure;
  const char* failure_line;  // printed before an Exit0 end
};

const ModuleStep* module_steps(size_t* count);
// Runs the steps of one phase in table order. Returns 1, or ends the program
// when an Exit0 step fails.
int run_module_steps(ModulePhase phase);

}  // namespace fenwix
