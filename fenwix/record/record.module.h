// How the recording side joins the engine: the start step "record manager"
// (its settings from config.dat and the device description, the AVI
// writers, the manager's threads). Tests and benchmarks start the same
// pieces with settings of their own through record_manager_module_start.
#pragma once

#include "record/record.manager.h"

namespace fenwix {

// The settings config.dat and the device description give.
RecordSettings record_settings_from_config();

// The AVI writers' set-up (when s.avi_enabled), then init_recoding with `s`.
// 1, or 0 when the manager could not start.
int record_manager_module_start(const RecordSettings& s);

// record_manager_module_start with the configured settings, and the system
// loop's entries. 1 or 0.
int record_manager_module_init();
// Stops the manager, then frees the writers (tests, benchmarks).
void record_manager_module_deinit();

}  // namespace fenwix
