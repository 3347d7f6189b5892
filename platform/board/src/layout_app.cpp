// Layout of the device's working directory and of the kernel nodes that the
// engine's start-up tunes. /app stands for the directory cockpit runs in: it
// holds bin/fenwix (a link to the build's program) and etc/ with the device
// description, so "./bin/fenwix" and "./etc/..." resolve as on the device.
#include <filesystem>

#include "board/layout_steps.h"

namespace board {
namespace {

namespace fs = std::filesystem;

struct Node {
  const char* path;
  const char* text;
};

// Kernel defaults, so that the tuning writes land in existing nodes.
constexpr Node kAppNodes[] = {
    {"/proc/sys/kernel/hung_task_timeout_secs", "120\n"},
    {"/proc/sys/vm/overcommit_ratio", "50\n"},
    {"/sys/block/mmcblk0/queue/scheduler", "noop deadline [cfq]\n"},
    // The rear camera's presence node: 1 while a rear camera is plugged in.
    {"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check", "1\n"},
};

}  // namespace

int layout_app(const std::string& root, std::string* err) {
  const fs::path r(root);
  for (const Node& n : kAppNodes)
    if (write_layout_file((r / (n.path + 1)).string(), n.text, err) != 0) return -1;

  std::error_code ec;
  const fs::path app = r / "app";
  fs::create_directories(app / "bin", ec);
  fs::create_directories(app / "etc", ec);
  if (ec) {
    *err = "cannot create " + app.string() + ": " + ec.message();
    return -1;
  }
#ifdef DASHCAM_BIN_DIR
  fs::remove(app / "bin" / "fenwix", ec);
  fs::create_symlink(fs::path(DASHCAM_BIN_DIR) / "fenwix", app / "bin" / "fenwix", ec);
  // cockpit, once the build has it; boardsim run then supervises the device.
  fs::remove(app / "bin" / "cockpit", ec);
  if (fs::exists(fs::path(DASHCAM_BIN_DIR) / "cockpit", ec))
    fs::create_symlink(fs::path(DASHCAM_BIN_DIR) / "cockpit", app / "bin" / "cockpit", ec);
  // updater, which the start-up runs instead when the card holds an update.
  fs::remove(app / "bin" / "updater", ec);
  if (fs::exists(fs::path(DASHCAM_BIN_DIR) / "updater", ec))
    fs::create_symlink(fs::path(DASHCAM_BIN_DIR) / "updater", app / "bin" / "updater", ec);
#endif
#ifdef DASHCAM_SOURCE_DIR
  // cockpit's dialogs, images, themes and prompts (./share/...).
  fs::remove(app / "share", ec);
  fs::create_symlink(fs::path(DASHCAM_SOURCE_DIR) / "share", app / "share", ec);
#endif
#ifdef DASHCAM_SOURCE_DIR
  const fs::path etc = fs::path(DASHCAM_SOURCE_DIR) / "etc";
  if (fs::is_directory(etc, ec)) {
    fs::copy(etc, app / "etc", fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) {
      *err = "cannot copy " + etc.string() + ": " + ec.message();
      return -1;
    }
  }
#endif
  return 0;
}

}  // namespace board
