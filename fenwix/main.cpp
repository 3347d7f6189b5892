// fenwix: the recording engine. Started by cockpit without arguments; comes
// up, takes its configuration over the control queue and runs the system
// loop until a power-off command or a signal ends it.
#include <cstdio>

#include "board/paths.h"
#include "system/system.app.h"
#include "system/system.modules.h"

int main(int argc, char** argv) {
  // Lines, not blocks: cockpit and the tests read the log as it comes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!board::check_root("fenwix")) return 1;
  // GLib's thread system initialises itself (GLib >= 2.32); nothing to do.
  fenwix::tune_kernel_at_start();
  fenwix::install_signal_handler(fenwix::SystemSignalShutdown);
  fenwix::AppInit(argc, argv);
  fenwix::run_module_steps(fenwix::ModulePhase::Start);
  fenwix::AppStart();
}
