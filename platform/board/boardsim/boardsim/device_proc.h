// Starting the device's programs and powering the board on, shared by the
// engine-only run and the supervised device run.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace boardsim {

// Starts `prog` (relative to the working directory) without LD_PRELOAD, in
// a process group of its own, so Ctrl-C reaches only boardsim; should
// boardsim die, the program gets `death_signal`. Returns the pid, or -1
// after a message when it could not be started.
pid_t start_device_program(const char* prog, int death_signal);

// A board powers on with empty queues, but System V queues outlive the
// programs here. Takes every message of every mailbox; returns how many.
int clear_queue(int q);
// Both device queues; prints how many messages an earlier run left.
void clear_device_queues();

}  // namespace boardsim
