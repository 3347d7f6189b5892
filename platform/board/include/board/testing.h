// Test support: a fresh board root and a private range of System V keys for
// one test, removed again at the end.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace board::testing {

class TempBoard {
 public:
  // Lays out a new board under /tmp and points BOARD_ROOT and
  // BOARD_IPC_OFFSET of this process at it.
  TempBoard();
  ~TempBoard();
  TempBoard(const TempBoard&) = delete;
  TempBoard& operator=(const TempBoard&) = delete;

  const std::string& root() const { return root_; }
  long ipc_offset() const { return offset_; }
  // Absolute host path of a logical board path.
  std::string at(const std::string& logical) const { return root_ + logical; }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::string root_;
  std::string old_root_;
  std::string old_offset_;
  bool had_root_ = false;
  bool had_offset_ = false;
  long offset_ = 0;
  bool ok_ = false;
  std::string error_;
};

// Removes the queues and segments of every device key in an offset range.
void remove_ipc(long offset);

// The build's own program directory (boardsim, boardstub, fenwix, tools).
std::string bin_dir();

// An HTTP/1.0 server on 127.0.0.1 (a port of its own) for tests of the
// programs' remote files: `answer` gets the request path and returns the
// whole response (status line, headers, body), or "" to hold the connection
// open without answering until the server stops. One thread a connection.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::function<std::string(const std::string& path)> answer);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  bool ok() const { return port_ > 0; }
  std::string url(const std::string& path) const;
  // "HTTP/1.0 200 OK" with a length header and the body.
  static std::string ok_response(const std::string& body);

 private:
  void loop();
  void serve(int c);
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::vector<std::thread> workers_;
};
// Runs the build's boardsim with `args` and waits: its exit status, or -1
// when it did not exit normally.
int run_boardsim(const std::vector<std::string>& args);

// For a forked child of a test: killed when the test process dies, so a
// crash or a failed assertion before the clean-up leaves no orphan running.
// parent is getpid() taken before the fork.
void die_with_parent(int parent);

}  // namespace board::testing
