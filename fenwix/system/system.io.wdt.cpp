// Software watchdog sections.
#include "system/system.io.wdt.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace fenwix {
namespace {

// Counts checks against entered sections and reports one that stays active too long. Callers enter
// and leave from their own threads, while the checker thread, or a direct call, walks the table in
// index order. Each section has its own mutex, so a round holds up a caller only while it looks at
// that caller's section. The last report sits under a separate mutex.
struct Section {
  std::mutex mu;
  uint32_t active = 0;
  uint32_t limit = 0;
  uint32_t count = 0;
};

Section g_sections[kWatchdogSections];
std::mutex g_report_mu;
std::string g_last_report;
std::atomic<uint32_t> g_reports{0};

// The checker thread. On the heap and never destroyed: it may still run
// when the engine's quick exit ends the process.
std::mutex& g_check_mu = *new std::mutex;
std::condition_variable& g_check_cv = *new std::condition_variable;
// Guarded by g_check_mu, like the stop flag and the tick below.
std::thread* g_checker = nullptr;
bool g_check_stop = false;
uint32_t g_tick_ms = kWatchdogTickMs;

void t_watchdog_check() {
  std::unique_lock<std::mutex> lk(g_check_mu);
  while (!g_check_stop) {
    g_check_cv.wait_for(lk, std::chrono::milliseconds(g_tick_ms));
    if (g_check_stop) break;
    // The round runs unlocked, so start and stop need not wait for its printing; the loop tests
    // the flag again after relocking.
    lk.unlock();
    watchdog_check();
    lk.lock();
  }
}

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
  g_reports = 0;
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
    // Strictly greater: with limit 18 the 19th check reports. The count keeps growing, so later
    // rounds report again until the section is left or re-entered.
    if (s.count > s.limit) {
      char line[128];
      std::snprintf(line, sizeof line, "%s [%d] #################\n\n", kNames[i], static_cast<int>(s.count));
      report = std::string("\n################# WATCHDOG : ") + line;
      // Sections after this one are not counted in this round.
      break;
    }
  }
  if (!report.empty()) {
    std::fputs(report.c_str(), stderr);
    ++g_reports;
  }
  std::lock_guard<std::mutex> lock(g_report_mu);
  // A quiet round stores the empty string, wiping the report of the round before.
  g_last_report = report;
  return 1;
}

std::string watchdog_last_report() {
  std::lock_guard<std::mutex> lock(g_report_mu);
  return g_last_report;
}

uint32_t watchdog_report_count() { return g_reports; }

void watchdog_start_checker(uint32_t tick_ms) {
  std::lock_guard<std::mutex> lk(g_check_mu);
  g_tick_ms = tick_ms > 0 ? tick_ms : kWatchdogTickMs;
  g_check_stop = false;
  if (g_checker == nullptr) g_checker = new std::thread(t_watchdog_check);
  g_check_cv.notify_all();
}

void watchdog_stop_checker() {
  std::thread* t = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_check_mu);
    g_check_stop = true;
    // The handle is taken under the lock but joined outside it: the thread needs g_check_mu to
    // come out of its wait, so joining with it held would deadlock.
    t = g_checker;
    g_checker = nullptr;
  }
  g_check_cv.notify_all();
  if (t != nullptr) {
    t->join();
    delete t;
  }
}

}  // namespace fenwix
