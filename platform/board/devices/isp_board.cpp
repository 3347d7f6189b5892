// The image processor's register node as a stand-in.
#include "devices/isp_board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "board/device.h"
#include "board/node.h"
#include "board/paths.h"

namespace devices {
namespace {

std::mutex& isp_mutex() {
  static std::mutex m;
  return m;
}

void save(const std::map<uint32_t, uint32_t>& regs, uint32_t last) {
  std::string text;
  char line[32];
  for (const auto& [r, v] : regs) {
    std::snprintf(line, sizeof line, "%X %X\n", r, v);
    text += line;
  }
  board::write_node(kIspRegisters, text);
  std::snprintf(line, sizeof line, "%X\n", last);
  board::write_node("/board/isp/last", line);
}

bool parse_hex(const char*& p, uint32_t* out) {
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(p, &end, 16);
  if (end == p || errno != 0 || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  p = end;
  return true;
}

class IspWriteNode : public board::Device {
 public:
  int ioctl(unsigned long, void*) override { return -ENOTTY; }

  ssize_t write(const void* buf, size_t n) override {
    std::string text(static_cast<const char*>(buf), n);
    const char* p = text.c_str();
    uint32_t reg = 0, val = 0;
    if (!parse_hex(p, &reg) || !parse_hex(p, &val)) return -EINVAL;
    std::lock_guard<std::mutex> lk(isp_mutex());
    auto regs = isp_registers();
    regs[reg] = val;
    save(regs, val);
    return static_cast<ssize_t>(n);
  }

  // Like a sysfs attribute: the whole text on the first read, then the end.
  ssize_t read(void* buf, size_t n) override {
    if (done_) return 0;
    done_ = true;
    std::string last;
    unsigned long v = 0;
    if (board::read_node("/board/isp/last", &last) == 0) v = std::strtoul(last.c_str(), nullptr, 16);
    if (board::node_exists(kIspNoConfirm)) v = ~v & 0xFFFF;
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%lX\n", v);
    const size_t k = std::min(n, static_cast<size_t>(len));
    std::memcpy(buf, text, k);
    return static_cast<ssize_t>(k);
  }

 private:
  bool done_ = false;
};

}  // namespace

void register_isp_device() {
  board::register_device(kIspWriteNode, [](const std::string&, int) -> std::unique_ptr<board::Device> {
    return std::make_unique<IspWriteNode>();
  });
}

std::map<uint32_t, uint32_t> isp_registers() {
  std::map<uint32_t, uint32_t> regs;
  std::string text;
  if (board::read_node(kIspRegisters, &text) != 0) return regs;
  std::istringstream s(text);
  std::string r, v;
  while (s >> r >> v) regs[static_cast<uint32_t>(std::stoul(r, nullptr, 16))] = static_cast<uint32_t>(std::stoul(v, nullptr, 16));
  return regs;
}

int isp_set_no_confirm(bool on) {
  if (on) return board::write_node(kIspNoConfirm, "on\n");
  return ::remove(board::path(kIspNoConfirm).c_str()) == 0 || errno == ENOENT ? 0 : -errno;
}

}  // namespace devices
