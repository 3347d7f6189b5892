// How the recording side joins the engine: the start step "record manager"
// and the wiring of the manager to the AVI writers and the data queue, which
// the pipeline test and the benchmarks use as the device does.
#pragma once

namespace fenwix {

// The AVI writers (continuous and event) as the record manager's writers,
// and the engine's data queue as its source. The writers' own set-up
// (write_avi1_init, write_avi1_event_init) is the caller's.
void record_manager_use_avi_writers();

// Settings from config.dat and the device description, the data queue, the
// AVI writers and the system loop's entries; then init_recoding. 1 or 0.
int record_manager_module_init();
void record_manager_module_deinit();

}  // namespace fenwix
