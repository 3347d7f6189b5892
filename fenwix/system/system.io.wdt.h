// The software watchdog: eight sections that the data-queue pushes and the
// recording writers enter and leave around stretches that must finish within
// a few checks, and a check that reports the first section that overran.
#pragma once

#include <cstdint>
#include <string>

namespace fenwix {

enum WatchdogSection : int {
  CRITICAL_SECTION_SYSTEM = 0,
  CRITICAL_SECTION_ENCODER = 1,
  CRITICAL_SECTION_ENCODER_POLL = 2,
  CRITICAL_SECTION_ENCODER_VPUSH = 3,
  CRITICAL_SECTION_ENCODER_APUSH = 4,
  CRITICAL_SECTION_RECORD_NORMAL = 5,
  CRITICAL_SECTION_RECORD_EVENT = 6,
  CRITICAL_SECTION_UNKNOW = 7,
};
constexpr int kWatchdogSections = 8;

int watchdog_init();
// Sections outside 0..7 are ignored. Both return 0.
int watchdog_enter(int section, uint32_t limit);
int watchdog_leave(int section);
// Counts one check for every active section; the first whose count passes
// its limit is reported on standard error and ends the round. Returns 1.
int watchdog_check();
// The report of the last watchdog_check ("" when nothing overran).
std::string watchdog_last_report();
// Every report since the start (or the last watchdog_init).
uint32_t watchdog_report_count();

// The check's own thread, one check every `tick_ms` (the engine uses
// kWatchdogTickMs: a writer's limit of 18 checks is then 9 s). Starting it
// again only changes the tick; stop ends it (tests).
constexpr uint32_t kWatchdogTickMs = 500;
void watchdog_start_checker(uint32_t tick_ms = kWatchdogTickMs);
void watchdog_stop_checker();
const char* watchdog_section_name(int section);

}  // namespace fenwix
