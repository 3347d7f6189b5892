// The signal path. A handler may run on any thread at any moment, so it does
// only what is safe there: it writes a fixed line with write(2), starts the
// hard exit limit and wakes the close thread through a pipe. The orderly
// close (logging, messages, sync, exit) runs on that dedicated thread. A
// fault signal (SEGV, BUS, FPE, ABRT) must not return to the faulting code,
// so its handler parks the thread until the close thread or the limit ends
// the process; a hung close therefore never leaves a hung fenwix behind, and
// cockpit can reboot.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "system/system.app.h"

namespace fenwix {
namespace {

constexpr int kSignals[] = {SIGBUS, SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM, SIGFPE};

void (*g_callback)() = nullptr;
int g_pipe[2] = {-1, -1};
sem_t g_limit_sem;
std::atomic<bool> g_limit_armed{false};
std::atomic<bool> g_installed{false};
std::atomic<int64_t> g_limit_deadline_ns{0};

int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void write_all(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

const char* signal_line(int sig) {
  switch (sig) {
    case SIGINT: return "sig_handler : SIGINT \n";
    case SIGQUIT: return "sig_handler : SIGQUIT\n";
    case SIGABRT: return "sig_handler : SIGABRT\n";
    case SIGBUS: return "sig_handler : SIGBUS \n";
    case SIGFPE: return "sig_handler : SIGFPE\n";
    case SIGSEGV: return "sig_handler : SIGSEGV\n";
    case SIGTERM: return "sig_handler : SIGTERM\n";
    default: return "sig_handler : signal\n";
  }
}

bool is_fault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGABRT; }

// Async-signal-safe: clock_gettime, sem_post and write only.
void arm_limit_from_handler() {
  bool expected = false;
  if (!g_limit_armed.compare_exchange_strong(expected, true)) return;
  g_limit_deadline_ns = mono_ns() + static_cast<int64_t>(kCloseHardLimitMs) * 1000000;
  sem_post(&g_limit_sem);
}

void sig_handler(int sig) {
  int saved = errno;
  write_all("\033[1;31m\n\n START : sig_handler =============================================\n");
  write_all(signal_line(sig));
  write_all(" END : sig_handler =============================================\n\n\033[0m");
  arm_limit_from_handler();
  unsigned char b = static_cast<unsigned char>(sig);
  while (::write(g_pipe[1], &b, 1) < 0 && errno == EINTR) {
  }
  if (is_fault(sig)) {
    // Never return into the fault: wait here until the process is ended.
    for (;;) {
      timespec ts{1, 0};
      nanosleep(&ts, nullptr);
    }
  }
  errno = saved;
}

// Ends the process at the deadline, whatever the other threads do. It
// touches no library state: a fault may have left any lock held.
void* limit_thread(void*) {
  while (sem_wait(&g_limit_sem) != 0 && errno == EINTR) {
  }
  for (;;) {
    int64_t left = g_limit_deadline_ns - mono_ns();
    if (left <= 0) break;
    timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    nanosleep(&ts, nullptr);
  }
  write_all("[system/system.signal] close did not finish in time, exiting\n");
  _exit(0);
  return nullptr;
}

void* close_thread(void*) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
  }
  if (g_callback != nullptr) g_callback();
  return nullptr;
}

// The helper threads take no signal: a handler must always find the close
// thread able to run.
bool start_helper(void* (*fn)(void*)) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, fn, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc == 0;
}

}  // namespace

void arm_exit_limit() {
  if (!g_installed) return;
  arm_limit_from_handler();
}

int install_signal_handler(void (*callback)()) {
  g_callback = callback;
  if (!g_installed.exchange(true)) {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0 || sem_init(&g_limit_sem, 0, 0) != 0) {
      std::fprintf(stderr, "[system/system.signal:%d] signal set-up: %s\n", __LINE__, std::strerror(errno));
      g_installed = false;
      return 0;
    }
    if (!start_helper(limit_thread) || !start_helper(close_thread)) {
      std::fprintf(stderr, "[system/system.signal:%d] signal threads: %s\n", __LINE__, std::strerror(errno));
      return 0;
    }
  }
  struct sigaction sa{};
  sa.sa_handler = sig_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int s : kSignals) sigaction(s, &sa, nullptr);
  return 1;
}

void restore_default_signals() {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaction(s, &sa, nullptr);
}

}  // namespace fenwix
