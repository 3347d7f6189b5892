// Command runner: posix_spawn of an argument vector, no shell.
#include "board/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/paths.h"

// Starts programs from an argument vector with the caller's environment. start() turns argv[0]
// into a file path through resolve_program() and spawns it; run() and run_capture() then wait for
// the result. spawn() returns the pid at once, and the caller has to reap the child.
extern char** environ;

namespace board {
namespace {

bool is_exec(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The pointers borrow from argv, which must outlive the result and stay unchanged. posix_spawn
// needs the closing nullptr.
std::vector<char*> cargv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  v.reserve(argv.size() + 1);
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// A negative out_fd leaves the child's standard output as it is.
pid_t start(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty()) return -1;
  const std::string prog = resolve_program(argv[0]);
  if (prog.empty()) {
    std::fprintf(stderr, "[board/run] %s: program not found on the board\n", argv[0].c_str());
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  }
  auto v = cargv(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, v.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "[board/run] %s: %s\n", prog.c_str(), std::strerror(rc));
    return -1;
  }
  return pid;
}

// Exit code 3 gives 3, death by SIGKILL (9) gives 137, and a failed wait gives -1.
int wait_status(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

// A name with a slash is looked up only there; a bare name takes the first match in directory
// order. Empty means not found.
std::string resolve_program(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) {
    const std::string p = path(name);  // relative names stay relative
    return is_exec(p) ? p : std::string();
  }
#ifdef BOARD_SIM
  for (const char* dir : {"/usr/bin/", "/bin/", "/sbin/", "/usr/sbin/", "/nand1/"}) {
    std::string p = path(std::string(dir) + name);
    if (is_exec(p)) return p;
  }
  return {};
#else
  for (const char* dir : {"/usr/bin/", "/bin/", "/sbin/", "/usr/sbin/"}) {
    std::string p = std::string(dir) + name;
    if (is_exec(p)) return p;
  }
  return {};
#endif
}

int run(const std::vector<std::string>& argv) {
  pid_t pid = start(argv, -1);
  if (pid < 0) return -1;
  return wait_status(pid);
}

int run_capture(const std::vector<std::string>& argv, std::string* out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // The write end is closed right after this, because the read loop would never see end of file
  // while the parent held it open.
  pid_t pid = start(argv, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  out->clear();
  char buf[4096];
  // Drains the pipe before waiting: a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  return wait_status(pid);
}

pid_t spawn(const std::vector<std::string>& argv) { return start(argv, -1); }

// Adds no quoting, so {"cp", "a b"} and {"cp", "a", "b"} both give "cp a b".
std::string join_words(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s.push_back(' ');
    s += a;
  }
  return s;
}

}  // namespace board
