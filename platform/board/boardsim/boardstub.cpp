// Stand-in for the device's outside programs (reboot, hwclock, insmod, mount,
// mkdosfs, amixer, ...): one program linked under every name. It appends its
// argument vector to the board journal and does only the harmless part of the
// job, all of it under the board root.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board/clock.h"
#include "board/journal.h"
#include "board/node.h"
#include "board/paths.h"

namespace {

std::string base(const char* a) {
  const char* s = std::strrchr(a, '/');
  return s ? s + 1 : a;
}

int copy_or_move(const std::vector<std::string>& args, bool move) {
  namespace fs = std::filesystem;
  std::vector<std::string> ops;
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i].empty() || args[i][0] != '-') ops.push_back(args[i]);
  if (ops.size() != 2) return 1;
  std::error_code ec;
  fs::path src = board::path(ops[0]), dst = board::path(ops[1]);
  if (fs::is_directory(dst)) dst /= fs::path(src).filename();
  if (move)
    fs::rename(src, dst, ec);
  else
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!board::check_root("boardstub")) return 2;
  std::vector<std::string> args(argv, argv + argc);
  const std::string name = base(argv[0]);
  board::journal_argv(args);

  if (name == "reboot" || name == "poweroff") {
    board::write_node("/board/power", name + "\n");
    return 0;
  }
  if (name == "hwclock") {
    for (const auto& a : args) {
      if (a == "-w" || a == "--systohc") return board::write_rtc() == 0 ? 0 : 1;
      if (a == "-s" || a == "--hctosys") return board::read_rtc() == 0 ? 0 : 1;
    }
    return 0;
  }
  if (name == "sync") {
    ::sync();
    return 0;
  }
  if (name == "cp") return copy_or_move(args, false);
  if (name == "mv") return copy_or_move(args, true);
  if (name == "rtsp_server_orchard") {
    // A streaming server runs until it is told to stop.
    for (;;) ::pause();
  }
  return 0;
}
