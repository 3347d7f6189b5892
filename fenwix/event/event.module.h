// How the sensing side joins the engine: the start step "event manager".
#pragma once

namespace fenwix {

// Event lengths and sensitivities from config.dat, the motion detector's
// record, the GPS reader and the system loop's entries; then
// init_event_manager. 1 or 0.
int event_manager_module_init();

}  // namespace fenwix
