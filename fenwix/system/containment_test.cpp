// Containment: the engine services and the board layout, traced with strace,
// write nothing outside the board root, never exec a shell, and never call
// what would change this machine (clock, modules, mounts, reboot).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/journal.h"
#include "board/node.h"
#include "board/testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kStrace = "/usr/bin/strace";

// Runs argv under `strace -f` with the given environment additions and
// working directory; the trace goes to `trace`. Returns the exit status of
// the traced program (strace passes it on), or -1.
int traced(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
           const std::string& trace, std::string* err_out = nullptr) {
  std::vector<std::string> args{kStrace, "-f", "-qq", "-y", "-s", "4096", "-o", trace,
                                "-e", "trace=%file,%process,reboot,settimeofday,clock_settime,clock_adjtime,"
                                      "adjtimex,init_module,finit_module,delete_module,mount,umount2,swapon",
                                "-e", "signal=none", "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> c;
  for (auto& a : args) c.push_back(a.data());
  c.push_back(nullptr);
  // The additions replace variables of the same name (getenv takes the first).
  std::vector<std::string> envs(env.begin(), env.end());
  for (char** e = environ; *e; ++e) {
    const std::string var(*e);
    bool replaced = false;
    for (const auto& a : env) replaced |= var.compare(0, a.find('=') + 1, a, 0, a.find('=') + 1) == 0;
    if (!replaced) envs.push_back(var);
  }
  std::vector<char*> ce;
  for (auto& e : envs) ce.push_back(e.data());
  ce.push_back(nullptr);
  const std::string err_file = trace + ".stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kStrace, &fa, nullptr, c.data(), ce.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (err_out) {
    std::ifstream f(err_file);
    std::ostringstream o;
    o << f.rdbuf();
    *err_out = o.str();
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One traced call: name and its arguments split at top-level commas.
struct Call {
  std::string line, name;
  std::vector<std::string> args;
};

bool parse_line(const std::string& line, Call* c) {
  // "PID  name(args) = result": strace pads the pid with blanks.
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return false;
  sp = line.find_first_not_of(' ', sp);
  if (sp == std::string::npos) return false;
  size_t open = line.find('(', sp);
  if (open == std::string::npos) return false;
  c->line = line;
  c->name = line.substr(sp, open - sp);
  if (c->name.empty() || c->name[0] == '<' || c->name.find(' ') != std::string::npos) return false;
  c->args.clear();
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (size_t i = open + 1; i < line.size(); ++i) {
    char ch = line[i];
    if (quoted) {
      if (ch == '\\' && i + 1 < line.size()) {
        cur.push_back(ch);
        cur.push_back(line[++i]);
        continue;
      }
      if (ch == '"') quoted = false;
      cur.push_back(ch);
      continue;
    }
    if (ch == '"') quoted = true;
    if (ch == '[' || ch == '{' || ch == '(' || ch == '<') ++depth;
    if (ch == ']' || ch == '}' || ch == '>' || (ch == ')' && depth > 0)) --depth;
    if (ch == ')' && depth < 0) break;  // end of the argument list
    if (ch == ',' && depth == 0) {
      c->args.push_back(cur);
      cur.clear();
      if (i + 1 < line.size() && line[i + 1] == ' ') ++i;
      continue;
    }
    cur.push_back(ch);
  }
  c->args.push_back(cur);
  return true;
}

// A quoted strace string as the path it names ("" when not a string).
std::string unquote(const std::string& a) {
  if (a.size() < 2 || a.front() != '"') return {};
  std::string s;
  for (size_t i = 1; i + 1 < a.size() || (i < a.size() && a[i] != '"'); ++i) {
    if (a[i] == '"') break;
    if (a[i] == '\\' && i + 1 < a.size()) {
      ++i;
      s.push_back(a[i] == 'n' ? '\n' : a[i]);
      continue;
    }
    s.push_back(a[i]);
  }
  return s;
}

// The directory a dirfd argument decodes to with -y: "AT_FDCWD</x>", "3</x>".
std::string dir_of(const std::string& a) {
  size_t lt = a.find('<'), gt = a.rfind('>');
  if (lt == std::string::npos || gt == std::string::npos || gt < lt) return {};
  return a.substr(lt + 1, gt - lt - 1);
}

std::string resolve(const std::string& dir, const std::string& p) {
  if (p.empty()) return dir;
  fs::path r = p[0] == '/' ? fs::path(p) : fs::path(dir) / p;
  return r.lexically_normal().string();
}

bool under(const std::string& p, const std::string& root) {
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

struct Verdict {
  std::vector<std::string> violations;
  std::vector<std::string> writes;  // resolved paths written
  std::vector<std::string> execs;   // programs executed
};

// Checks a trace: every written path lies under `root` (or is /dev/null or
// the process's own /proc entries), every exec after the first is a program
// under `root` and none is a shell, and no call could change the machine.
Verdict judge(const std::string& trace_file, const std::string& root, const std::string& cwd) {
  Verdict v;
  std::ifstream f(trace_file);
  struct Rule {
    const char* name;
    int dirfd;        // argument index of the directory, -1 for the cwd
    int path;         // argument index of the path written
    int flags;        // argument index of open flags (write only when set), -1: always a write
  };
  static const Rule rules[] = {
      {"open", -1, 0, 1},        {"openat", 0, 1, 2},      {"openat2", 0, 1, 2},   {"creat", -1, 0, -1},
      {"mkdir", -1, 0, -1},      {"mkdirat", 0, 1, -1},    {"rmdir", -1, 0, -1},   {"unlink", -1, 0, -1},
      {"unlinkat", 0, 1, -1},    {"rename", -1, 0, -1},    {"rename", -1, 1, -1},  {"renameat", 0, 1, -1},
      {"renameat", 2, 3, -1},    {"renameat2", 0, 1, -1},  {"renameat2", 2, 3, -1}, {"link", -1, 1, -1},
      {"linkat", 2, 3, -1},      {"symlink", -1, 1, -1},   {"symlinkat", 1, 2, -1}, {"chmod", -1, 0, -1},
      {"fchmodat", 0, 1, -1},    {"chown", -1, 0, -1},     {"lchown", -1, 0, -1},  {"fchownat", 0, 1, -1},
      {"truncate", -1, 0, -1},   {"utimes", -1, 0, -1},    {"utime", -1, 0, -1},   {"utimensat", 0, 1, -1},
      {"mknod", -1, 0, -1},      {"mknodat", 0, 1, -1},    {"setxattr", -1, 0, -1}, {"lsetxattr", -1, 0, -1},
      {"removexattr", -1, 0, -1}, {"lremovexattr", -1, 0, -1},
  };
  static const std::set<std::string> forbidden = {
      "reboot", "settimeofday", "clock_settime", "clock_adjtime", "adjtimex", "init_module", "finit_module",
      "delete_module", "mount", "umount2", "umount", "swapon", "chroot", "pivot_root"};
  static const std::set<std::string> shells = {"sh", "bash", "dash", "zsh", "ksh", "csh", "busybox"};
  bool first_exec = true;
  for (std::string line; std::getline(f, line);) {
    Call c;
    if (!parse_line(line, &c)) continue;
    if (forbidden.count(c.name)) {
      v.violations.push_back("forbidden call: " + line);
      continue;
    }
    if (c.name == "execve" || c.name == "execveat") {
      const std::string prog = resolve(cwd, unquote(c.args[c.name == "execve" ? 0 : 1]));
      v.execs.push_back(prog);
      if (shells.count(fs::path(prog).filename().string()))
        v.violations.push_back("shell exec: " + line);
      else if (!first_exec && !under(prog, root))
        v.violations.push_back("exec outside the board: " + line);
      first_exec = false;
      continue;
    }
    for (const Rule& r : rules) {
      if (c.name != r.name || static_cast<int>(c.args.size()) <= r.path) continue;
      if (r.flags >= 0) {
        if (static_cast<int>(c.args.size()) <= r.flags) continue;
        const std::string& fl = c.args[r.flags];
        if (fl.find("O_WRONLY") == std::string::npos && fl.find("O_RDWR") == std::string::npos &&
            fl.find("O_CREAT") == std::string::npos && fl.find("O_TRUNC") == std::string::npos &&
            fl.find("O_APPEND") == std::string::npos)
          continue;
      }
      if (c.args[r.path] == "NULL") continue;  // fd-based form
      const std::string dir = r.dirfd < 0 ? cwd : dir_of(c.args[r.dirfd]);
      const std::string p = resolve(dir.empty() ? cwd : dir, unquote(c.args[r.path]));
      v.writes.push_back(p);
      const bool allowed = under(p, root) || p == "/dev/null" || under(p, "/proc/self") ||
                           under(p, "/proc/thread-self");
      if (!allowed) v.violations.push_back("write outside the board (" + p + "): " + line);
    }
  }
  return v;
}

TEST(TraceJudge, ReadsStraceLinesOfEveryShape) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  const std::string trace = b.at("/tmp/fixture.trace");
  {
    std::ofstream f(trace);
    f << "9     execve(\"/r/bin/prog\", [\"prog\"], 0x7ffd /* 3 vars */) = 0\n"
         "9     openat(AT_FDCWD</r>, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC) = 3</etc/ld.so.cache>\n"
         "9     openat(AT_FDCWD</r>, \"/etc/x\", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 3</etc/x>\n"
         "12345 symlinkat(\"/build/bin/boardstub\", AT_FDCWD</r>, \"sbin/reboot\") = 0\n"
         "12345 renameat2(AT_FDCWD</r>, \"a\", 4</>, \"etc/y\", 0) = 0\n"
         "12345 unlink(\"../../etc/z\") = -1 ENOENT (No such file or directory)\n"
         "12345 mkdir(\"/r/mnt/SD0\", 0777) = 0\n"
         "77    vfork( <unfinished ...>\n"
         "78    execve(\"/usr/bin/ls\", [\"ls\"], 0x1 /* 1 var */ <unfinished ...>\n"
         "77    <... vfork resumed>) = 78\n"
         "79    execve(\"/r/bin/sh\", [\"sh\", \"-c\", \"x\"], 0x1 /* 1 var */) = 0\n"
         "80    clock_settime(CLOCK_REALTIME, {tv_sec=0, tv_nsec=0}) = 0\n"
         "80    openat(AT_FDCWD</r>, \"/dev/null\", O_WRONLY) = 1</dev/null>\n"
         "80    +++ exited with 0 +++\n";
  }
  Verdict v = judge(trace, "/r", "/r");
  const char* expected[] = {"write outside the board (/etc/x)", "write outside the board (/etc/y)",
                            "write outside the board (/etc/z)", "exec outside the board: 78",
                            "shell exec: 79", "forbidden call: 80"};
  ASSERT_EQ(v.violations.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i)
    EXPECT_NE(v.violations[i].find(expected[i]), std::string::npos) << v.violations[i];
  EXPECT_EQ(v.execs.size(), 3u);
  EXPECT_NE(std::find(v.writes.begin(), v.writes.end(), "/r/sbin/reboot"), v.writes.end());
}

class Containment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
    std::string err;
    const std::string probe = board_.at("/tmp/probe.trace");
    if (traced({"/bin/true"}, {}, board_.root(), probe, &err) != 0)
      GTEST_SKIP() << "ptrace is not permitted here, containment not checked: " << err;
  }
  board::testing::TempBoard board_;
};

TEST_F(Containment, TraceJudgeCatchesEscapes) {
  // The judge itself, on a program that does what the services must not:
  // write outside the board and start a shell.
  const std::string outside = board_.root() + "-outside";
  const std::string trace = board_.at("/tmp/bad.trace");
  traced({"/bin/sh", "-c", "echo x > " + outside + "; rm -f " + outside}, {}, board_.root(), trace);
  Verdict v = judge(trace, board_.root(), board_.root());
  bool saw_write = false, saw_shell = false;
  for (const auto& s : v.violations) {
    saw_write |= s.find("write outside the board (" + outside + ")") != std::string::npos;
    saw_shell |= s.find("shell exec") != std::string::npos;
  }
  EXPECT_TRUE(saw_write);
  EXPECT_TRUE(saw_shell);
}

TEST_F(Containment, LayoutWritesOnlyUnderItsRoot) {
  // A fresh directory of its own, so the check is against exactly that root.
  const std::string root = board_.at("/tmp/fresh-board");
  const std::string trace = board_.at("/tmp/layout.trace");
  std::string err;
  ASSERT_EQ(traced({board::testing::bin_dir() + "/boardsim", "layout", root}, {"ASAN_OPTIONS=detect_leaks=0"},
                   board_.root(), trace, &err),
            0)
      << err;
  Verdict v = judge(trace, root, board_.root());
  for (const auto& s : v.violations) ADD_FAILURE() << s;
  EXPECT_GT(v.writes.size(), 30u) << "the trace saw too few writes to mean anything";
  EXPECT_EQ(v.execs.size(), 1u) << "layout starts no programs";
  EXPECT_TRUE(fs::is_symlink(root + "/sbin/reboot"));
}

TEST_F(Containment, EngineServicesWriteOnlyUnderTheBoardAndExecNoShell) {
  const std::string trace = board_.at("/tmp/services.trace");
  std::string err;
  const int rc = traced({board::testing::bin_dir() + "/services_driver"}, {"ASAN_OPTIONS=detect_leaks=0"},
                        board_.root(), trace, &err);
  ASSERT_EQ(rc, 0) << err;
  Verdict v = judge(trace, board_.root(), board_.root());
  for (const auto& s : v.violations) ADD_FAILURE() << s;
  // The driver really ran the device's programs: each is an exec under the
  // board, and each journaled itself.
  EXPECT_GE(v.execs.size(), 20u);
  auto j = board::read_journal();
  EXPECT_NE(std::find(j.begin(), j.end(), "/sbin/insmod x.ko; rm -rf / #"), j.end());
  EXPECT_NE(std::find(j.begin(), j.end(), "/sbin/reboot"), j.end());
  EXPECT_TRUE(board::node_exists("/tmp/moved.cfg"));
}

}  // namespace
