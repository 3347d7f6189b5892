// How the card side joins the engine: the steps "recording recovery" and
// "disk manager".
#pragma once

namespace fenwix {

// Before the handshake: the storage-split entry the handshake calls, and the
// repair of the recordings a power loss left open in Driving, Event and
// Parking. 1 or 0.
int disk_recovery_module_init();
// The writers' names and close-out, then the disk manager on /mnt/SD0
// (cameras from the device description). 1, or 0 when the thread cannot be
// made.
int disk_manager_module_init();

}  // namespace fenwix
