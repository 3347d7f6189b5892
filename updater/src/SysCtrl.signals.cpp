// Fatal signals. The handler does only async-signal-safe work: the
// back-trace and the signal's name on stderr, then it wakes the reboot
// thread. That thread runs the reboot, unless the system images are being
// flashed: a unit rebooted mid-flash would not start, so the update then
// runs to its end and its own reboot. SIGINT, SIGQUIT and SIGTERM caught on
// another thread are passed to the main thread, whose wait they end.
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Log.h"
#include "SysCtrl.h"
#include "board/run.h"

namespace updater {
namespace {

constexpr int kSignals[] = {SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM};

sem_t g_rebootSem;
pthread_t g_mainThread;
std::atomic<bool> g_flashing{false};
std::atomic<bool> g_rebootPending{false};

void say(const char* s) { (void)!::write(STDERR_FILENO, s, std::strlen(s)); }

void sayNumber(long v) {
  char b[24];
  int i = sizeof b;
  b[--i] = '\0';
  do {
    b[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && i > 0);
  say(b + i);
}

void rebootThread() {
  for (;;) {
    while (::sem_wait(&g_rebootSem) != 0) {
    }
    if (g_flashing) {
      g_rebootPending = true;
      ULOG_AS("SysCtrl", "a signal during the flashing: the update ends and reboots by itself");
      continue;
    }
    ULOG_AS("SysCtrl", "Reboot");
    board::run({"/sbin/reboot"});
  }
}

}  // namespace

void printBackTrace(const char* title) {
  void* frames[50];
  const int n = ::backtrace(frames, 50);
  say("\n\n=============================================");
  say(" ");
  say(title);
  say(" Obtained ");
  sayNumber(n);
  say(" stack frames.\n");
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  say("=============================================\n");
}

void sig_handler(int signo) {
  const bool async = signo == SIGINT || signo == SIGQUIT || signo == SIGTERM;
  if (async && !pthread_equal(pthread_self(), g_mainThread)) {
    ::pthread_kill(g_mainThread, signo);
    return;
  }
  printBackTrace("Norvelle BackTrace");
  const char* name = signo == SIGINT    ? "SIGINT \n"
                     : signo == SIGQUIT ? "SIGQUIT\n"
                     : signo == SIGABRT ? "SIGABRT\n"
                     : signo == SIGSEGV ? "SIGSEGV\n"
                     : signo == SIGTERM ? "SIGTERM\n"
                                        : nullptr;
  if (name) {
    say("\033[22;32m");
    say(name);
    say("\033[0m");
  }
  ::sem_post(&g_rebootSem);
  // While the images are flashed the handlers stay, so a second signal
  // cannot end the program mid-flash; a fault cannot go on at all.
  if (!g_flashing || !async) restoreSignalHandlers();
  if (!async) ::sleep(1);  // time for the reboot thread before the fault ends us
}

void installSignalHandlers() {
  g_mainThread = pthread_self();
  ::sem_init(&g_rebootSem, 0, 0);
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder now, not inside the handler
  std::thread(rebootThread).detach();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = sig_handler;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) ::sigaction(s, &sa, nullptr);
}

void restoreSignalHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) ::sigaction(s, &sa, nullptr);
}

void setFlashing(bool on) {
  g_flashing = on;
  if (!on && g_rebootPending.exchange(false)) {
    ULOG_AS("SysCtrl", "Reboot");
    board::run({"/sbin/reboot"});
  }
}

}  // namespace updater
