// The disk manager: the thread that keeps the card's recording folders
// within their shares. At start it creates the folders, indexes what is on
// the card and measures it; then it polls mailbox 100 for the storage split,
// the news that a recording was kept, and its close command, and between
// messages runs the quota pass (10 ms apart while a folder is over quota,
// else 500 ms).
#pragma once

namespace fenwix {

// Starts the disk manager on `base` (the engine's is disk_manager_module_init).
// Returns 1, or 0 when the thread cannot be made.
int init_disk_manager_at(const char* base, int cameras);
// Sends MSG_DISK_MAN_CLOSE; the thread ends at its next poll.
int close_disk_manager();
// Sends the close and waits for the thread (in-process harnesses, tests).
void deinit_disk_manager();

void t_disk_manager();

}  // namespace fenwix
