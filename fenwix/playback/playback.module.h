// How playback joins the engine: the start step "playback".
#pragma once

namespace fenwix {

// Readers' locks and the system loop's entries. 1.
int playback_module_init();
// Ends a run that still plays (in-process harnesses).
void playback_module_deinit();

}  // namespace fenwix
