// The image processor's registers and the cameras' nodes (DeviceUtil.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BaseCtrl.h"
#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "Log.h"
#include "board/node.h"
#include "board/paths.h"

namespace {

// Drives the front camera's image processor and the rear camera's picture through the board's
// attribute nodes. Register values go out through nv2421_write, and nv2421_write_confirm repeats
// the write until the value read back with readSysfs matches. The rear camera's settings are plain
// texts sent with echoToNode and are not read back. applyCameraSettings ties both together: it
// takes the levels from the stored SysInfo record, sets the front and rear picture and then
// switches the rear camera on.
#define DLOG(fmt, ...) CLOG_AS("DeviceUtil", fmt __VA_OPT__(, ) __VA_ARGS__)

constexpr unsigned kYGain = 0xE10D;
constexpr unsigned kBrightness = 0xE0F6;
// Indexed by the night level 0 to 3. The numbers are decimal here but travel as hex: level 2 sends
// 147 as "93".
constexpr int kYGains[4] = {130, 136, 147, 162};
constexpr int kBrightnesses[4] = {32, 37, 48, 54};

}  // namespace

int readSysfs(const char* path, char* buf, size_t size) {
  if (size == 0) return -1;
  const int fd = ::open(board::path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Error opening %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  // One byte is held back for the terminator, so a buffer of 8 takes at most 7 characters.
  const ssize_t n = ::read(fd, buf, size - 1);
  // Saved at once because close may overwrite errno before the message is printed.
  const int e = errno;
  ::close(fd);
  if (n < 0) {
    std::printf("Error writing to %s: %s\n", path, std::strerror(e));
    return -1;
  }
  buf[n] = '\0';
  return 0;
}

int nv2421_write(const char* path, unsigned reg, unsigned value) {
  char text[32];
  // Both numbers are hex without a prefix: register 0xE10D with 130 becomes "E10D 82".
  const int len = std::snprintf(text, sizeof text, "%X %X", reg, value);
  const int fd = ::open(board::path(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Failed to open gpio value for writing!\n");
    return 0;
  }
  // The pair has to go out in a single write; a short count is treated as a failure.
  const bool ok = ::write(fd, text, static_cast<size_t>(len)) == len;
  ::close(fd);
  if (!ok) {
    std::printf("Failed to write value!\n");
    return 0;
  }
  return 1;
}

int nv2421_write_confirm(const char* path, unsigned reg, unsigned value) {
  for (int i = 0; i < 5; ++i) {
    nv2421_write(path, reg, value);
    char buf[8];
    unsigned got = 0;
    if (readSysfs(path, buf, sizeof buf) == 0) got = static_cast<unsigned>(std::strtoul(buf, nullptr, 16));
    DLOG("address=%X, set=%X, result=%X", reg, value, got);
    if (got == value) return 1;
  }
  return 0;
}

void setIspReset(bool on) { echoToNode(nodes::kIspReset, on ? "1" : "0"); }

int readIspSddr() {
  char buf[16];
  if (readSysfs(nodes::kIspSddr, buf, sizeof buf) != 0) return -1;
  unsigned v = 0;
  if (std::sscanf(buf, "%X", &v) != 1) return -1;
  std::printf("sddr = 0x%X\n", v);
  return static_cast<int>(v);
}

void initIspRegisters() {
  nv2421_write_confirm(nodes::kIspWrite, 0xE1C6, 1);
  nv2421_write_confirm(nodes::kIspWrite, 0xE180, 0);
  nv2421_write_confirm(nodes::kIspWrite, 0xE020, 0);
}

void setNightBrightness(int level) {
  // Checked before the tables are indexed; a level outside 0 to 3 gets the values of level 0.
  const bool known = level >= 0 && level <= 3;
  const unsigned gain = static_cast<unsigned>(known ? kYGains[level] : kYGains[0]);
  const unsigned bright = static_cast<unsigned>(known ? kBrightnesses[level] : kBrightnesses[0]);
  if (nv2421_write_confirm(nodes::kIspWrite, kYGain, gain)) DLOG("NV2422_YGAIN: %X", gain);
  else DLOG("E10D Error");
  if (nv2421_write_confirm(nodes::kIspWrite, kBrightness, bright)) DLOG("NV2422_BRIGHENESS: %X", bright);
  else DLOG("E0F6 Error");
}

void setRearCameraTint(int level) {
  static constexpr int kAe[3] = {9, 7, 5}, kSharp[3] = {6, 6, 5};
  // Unlike the night level, an unknown tint falls back to the middle entry, 7 and 6.
  const bool known = level >= 0 && level <= 2;
  echoToNode(nodes::kRearAe, std::to_string(known ? kAe[level] : 7));
  echoToNode(nodes::kRearSharpness, std::to_string(known ? kSharp[level] : 6));
  echoToNode(nodes::kRearSaturation, "3");
}

void applyCameraSettings() {
  const SysInfo* si = BaseCtrl::getSysInfoRecord();
  setNightBrightness(si->frontBright);
  setRearCameraTint(si->backTint);
  BaseCtrl::setRearCameraMirror(si->backReversal != 0);
  // Touch is held off only around the read that switches the camera on, so the resume below must
  // follow on every path.
  BaseCtrl::setTouchResume(false);
  std::string ignored;
  board::read_node(nodes::kRearEnable, &ignored);  // reading it switches the rear camera on
  BaseCtrl::setTouchResume(true);
}

bool isRearCameraConnected() {
  char buf[8];
  // A node that cannot be read counts as no camera.
  return readSysfs(nodes::kRearCheck, buf, sizeof buf) == 0 && std::atoi(buf) == 1;
}

// The system's own process table (not a board node).
bool processExists(pid_t pid) { return ::access(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), F_OK) == 0; }
