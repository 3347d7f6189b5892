// How the video path joins the engine: the settings it takes from the
// configuration and device description, and the start steps of the encoder
// (with the data queue) and the overlay.
#pragma once

namespace fenwix {

// Start step "encoders and data queue": settings sources, bring-up, data
// queue. 1, or 0 when the encoder could not be set up.
int encoder_module_start();
void encoder_module_stop();
// Start step "time-stamp overlay".
int overlay_module_start();
void overlay_module_stop();

}  // namespace fenwix
