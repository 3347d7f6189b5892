// The debug switches read from the card's optional debug.xml, and three small
// start-up steps of the system controller: the clock sanity check, the lane
// parameters in the log and the overlay's product text.
//
// debug.xml: root "debug"; "function" elements whose "name" is "active" hold
// "func" elements with "name" (the switch) and "enable" (its value). A boolean
// switch is 1 exactly when "enable" is "true"; "tempCheckTimeSet" is a number
// of ms, at least 250. The file is parsed without network access and without
// expanding entities.
#pragma once

#include <cstddef>

constexpr const char* kDebugConfigPath = "/mnt/SD0/Configs/debug.xml";
constexpr const char* kOverlayTextPath = "/mnt/SD0/myfile.txt";
constexpr const char* kDefaultOverlayText = "NORVELLE VELTRA QTR-7300";
constexpr size_t kOverlayTextSize = 32;

// Reads debug.xml into the AppState switches; a missing or unparsable file
// leaves them as they are.
void loadDebugConfig();
// One switch; unknown names are ignored. A missing value (nullptr) counts as
// not "true" and leaves "tempCheckTimeSet" as it is.
void parseDebugFunc(const char* name, const char* value);
// Moves a clock that lies before 1 July 2013 to that day and writes it to the
// hardware clock. 0, or -1 when the date cannot be converted.
int resetInvalidClock();
// The lane parameters of SysInfo to the log.
void DumpSysinfo();
// The overlay text: the first line of /mnt/SD0/myfile.txt (at most 20
// characters), or the product name.
void setOverlayString(char overlayText[kOverlayTextSize]);
