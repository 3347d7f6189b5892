// The event writer: impact and manual events into /mnt/SD0/Event, parking
// motion events into /mnt/SD0/Parking, one AVI file per event, fed by
// t_recording_event from the event client that the record manager rewinds
// to the pre-event seconds before the trigger. The file ends when the
// record manager's flush reaches the first entry past the event's end.
// A clock step during the event keeps the one file and moves the event's
// end by the step.
#pragma once

#include <cstdint>
#include <string>

namespace fenwix {

int write_avi1_event_init();
void write_avi1_event_deinit();
void write_avi1_event_open(uint32_t kind);
void write_avi1_event_close();
int write_avi1_event_write(const uint8_t* fsh, const uint8_t* entry);
void write_avi1_event_set_type(uint32_t flags);
std::string write_avi1_event_file_name();

}  // namespace fenwix
