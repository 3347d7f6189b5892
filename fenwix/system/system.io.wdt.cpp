// Software watchdog sections.
#include "system/system.io.wdt.h"

#include <cstdio>
#include <mutex>

namespace fenwix {
namespace {

struct Section {
  std::mutex mu;
  uint32_t active = 0;
  uint32_t limit = 0;
  uint32_t count = 0;
};

Section g_sections[kWatchdogSections];
std::mutex g_report_mu;
std::string g_last_report;

constexpr const char* kNames[kWatchdogSections] = {
    "CRITICAL_SECTION_SYSTEM",        "CRITICAL_SECTION_ENCODER",      "CRITICAL_SECTION_ENCODER_POLL",
    "CRITICAL_SECTION_ENCODER_VPUSH", "CRITICAL_SECTION_ENCODER_APUSH", "CRITICAL_SECTION_RECORD_NORMAL",
    "CRITICAL_SECTION_RECORD_EVENT",  "CRITICAL_SECTION_UNKNOW",
};

bool valid(int section) { return section >= 0 && section < kWatchdogSections; }

}  // namespace

const char* watchdog_section_name(int section) { return valid(section) ? kNames[section] : "?"; }

int watchdog_init() {
  for (Section& s : g_sections) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.active = s.limit = s.count = 0;
  }
  std::lock_guard<std::mutex> lock(g_report_mu);
  g_last_report.clear();
  return 0;
}

int watchdog_enter(int section, uint32_t limit) {
  if (!valid(section)) return 0;
  Section& s = g_sections[section];
  std::lock_guard<std::mutex> lock(s.mu);
  s.active = 1;
  s.limit = limit;
  s.count = 0;
  return 0;
}

int watchdog_leave(int section) {
  if (!valid(section)) return 0;
  Section& s = g_sections[section];
  std::lock_guard<std::mutex> lock(s.mu);
  s.active = s.limit = s.count = 0;
  return 0;
}

int watchdog_check() {
  std::string report;
  for (int i = 0; i < kWatchdogSections; ++i) {
    Section& s = g_sections[i];
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.active) continue;
    ++s.count;
    if (s.count > s.limit) {
      char line[128];
      std::snprintf(line, sizeof line, "%s [%d] #################\n\n", kNames[i], static_cast<int>(s.count));
      report = std::string("\n################# WATCHDOG : ") + line;
      break;
    }
  }
  if (!report.empty()) std::fputs(report.c_str(), stderr);
  std::lock_guard<std::mutex> lock(g_report_mu);
  g_last_report = report;
  return 1;
}

std::string watchdog_last_report() {
  std::lock_guard<std::mutex> lock(g_report_mu);
  return g_last_report;
}

}  // namespace fenwix
