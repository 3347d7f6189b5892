// Device programs and the board's power-on (see device_proc.h).
#include "boardsim/device_proc.h"

#include <fcntl.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/control_message.h"
#include "common/msgq.h"

// Launches a program as a child process, waiting until its exec has succeeded or failed, and
// empties message queues of leftovers. A returned pid is left for the caller to reap.
extern char** environ;

namespace boardsim {

pid_t start_device_program(const char* prog, int death_signal) {
  // Prepared before fork: the child only execs.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(prog), nullptr};
  const pid_t parent = getpid();
  int fail[2];
  // A successful exec closes the write end, so the parent reads 0 bytes; a failed one sends its
  // errno first.
  if (pipe2(fail, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "boardsim run: cannot start %s: %s\n", prog, std::strerror(errno));
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, death_signal);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(127);
    // Ignored signals stay ignored across exec, so the defaults are restored here.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    execve(prog, argv, env.data());
    const int e = errno;
    (void)!write(fail[1], &e, sizeof e);
    _exit(127);
  }
  // While this copy stayed open, the read below would never see end of file.
  close(fail[1]);
  if (pid < 0) {
    std::fprintf(stderr, "boardsim run: cannot start %s: %s\n", prog, std::strerror(errno));
    close(fail[0]);
    return -1;
  }
  int e = 0;
  ssize_t n;
  do n = read(fail[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  close(fail[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "boardsim run: cannot start %s: %s\n", prog, std::strerror(e));
    return -1;
  }
  return pid;
}

int clear_queue(int q) {
  struct {
    long mtype;
    char data[8192];
  } raw;
  // MSG_NOERROR truncates messages over 8192 bytes, which would otherwise fail with E2BIG and end
  // the loop early.
  int n = 0;
  while (msgrcv(q, &raw, sizeof raw.data, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) ++n;
  return n;
}

void clear_device_queues() {
  int stale = 0;
  for (int32_t key : {dashcam::MSGQ_CONTROL_KEY, dashcam::MSGQ_AUX_KEY}) {
    const int q = dashcam::msgq_open(key);
    if (q >= 0) stale += clear_queue(q);
  }
  if (stale > 0) std::printf("boardsim run: dropped %d messages an earlier run left on the queues\n", stale);
}

}  // namespace boardsim
