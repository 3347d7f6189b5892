// Test board: temporary root, private key range, clean-up.
#include "board/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/socket.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "board/layout.h"

namespace board::testing {
namespace {

// Each key stays below 10000, so adding a board's offset keeps it inside that board's own range.
constexpr int kDeviceKeys[] = {4753, 8888, 1577, 1588, 2580, 1234};
std::atomic<int> g_serial{0};

}  // namespace

std::string bin_dir() {
#ifdef DASHCAM_BIN_DIR
  return DASHCAM_BIN_DIR;
#else
  return ".";
#endif
}

// Must run in the forked child, with the pid the parent read before fork(). The death signal stays
// set across execv, so the started program is covered too.
void die_with_parent(int parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(125);  // the parent died before prctl
}

// Returns the exit code, or -1 when fork or waitpid fails or a signal ended the child. 127 can
// also mean that execv failed, and 125 that the parent was already gone.
int run_boardsim(const std::vector<std::string>& args) {
  const std::string prog = bin_dir() + "/boardsim";
  std::vector<char*> argv{const_cast<char*>(prog.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    die_with_parent(parent);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The lookups pass no IPC_CREAT, so a key without a queue or segment is skipped, not created. Size
// 0 matches an existing segment of any size.
void remove_ipc(long offset) {
  for (int k : kDeviceKeys) {
    key_t key = static_cast<key_t>(k + offset);
    int q = msgget(key, 0);
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
    int s = shmget(key, 0, 0);
    if (s >= 0) shmctl(s, IPC_RMID, nullptr);
  }
}

TempBoard::TempBoard() {
  if (const char* r = std::getenv("BOARD_ROOT")) {
    had_root_ = true;
    old_root_ = r;
  }
  if (const char* o = std::getenv("BOARD_IPC_OFFSET")) {
    had_offset_ = true;
    old_offset_ = o;
  }
  // mkdtemp writes the final name into this array, so it can't be a string literal.
  char tmpl[] = "/tmp/dashcam-board-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  root_ = tmpl;
  // Keys of different tests (and processes) never meet: 10000 apart, per
  // process and per board.
  int serial = g_serial.fetch_add(1);
  // With pid 1234 and serial 3 this gives 100000 + (9872 + 3) * 10000 = 98850000, and device key
  // 4753 becomes 98854753. The largest offset, 1600090000, still fits a 32-bit key_t.
  offset_ = 100000L + (static_cast<long>(::getpid() % 20000) * 8 + serial % 8) * 10000L;
  setenv("BOARD_ROOT", root_.c_str(), 1);
  setenv("BOARD_IPC_OFFSET", std::to_string(offset_).c_str(), 1);
  // An earlier process with the same offset may have left queues or segments behind.
  remove_ipc(offset_);
  ok_ = layout(root_, bin_dir() + "/boardstub", &error_) == 0;
}

TempBoard::~TempBoard() {
  remove_ipc(offset_);
  if (!root_.empty() && std::getenv("KEEP_TEST_BOARD") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // The flag keeps a variable that was unset apart from one set to an empty text.
  if (had_root_)
    setenv("BOARD_ROOT", old_root_.c_str(), 1);
  else
    unsetenv("BOARD_ROOT");
  if (had_offset_)
    setenv("BOARD_IPC_OFFSET", old_offset_.c_str(), 1);
  else
    unsetenv("BOARD_IPC_OFFSET");
}

LoopbackHttpServer::LoopbackHttpServer(std::function<std::string(const std::string&)> answer)
    : answer_(std::move(answer)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  // The bind used port 0, so the kernel chose a free port and getsockname reported it.
  port_ = ntohs(a.sin_port);
  th_ = std::thread([this] { loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  // The loop thread joins its workers before it ends, so this one join covers them all, and the
  // socket is closed only after its last use.
  if (th_.joinable()) th_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string LoopbackHttpServer::ok_response(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void LoopbackHttpServer::loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One thread per connection, so answer_ can run on several threads at once.
    workers_.emplace_back([this, c] {
      serve(c);
      ::close(c);
    });
  }
  for (auto& w : workers_) w.join();
}

void LoopbackHttpServer::serve(int c) {
  std::string req;
  char buf[1024];
  while (req.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  const size_t sp = req.find(' ');
  // "GET /a HTTP/1.0" has blanks at 3 and 6, giving substr(4, 2), "/a".
  const std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
  const std::string out = answer_(path);
  // An empty answer means no reply: the connection stays open and silent until the server stops.
  if (out.empty()) {
    while (!stop_) ::poll(nullptr, 0, 20);
    return;
  }
  size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL turns a client's early close into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace board::testing
