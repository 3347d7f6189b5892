// The image processor's register nodes as a stand-in: register writes, the
// read-back of 0xE028 and the defect-pixel scan (devices/isp_board.h).
#include "devices/isp_board.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include "board/device.h"
#include "board/node.h"
#include "board/paths.h"
#include "common/tick.h"

namespace devices {
namespace {

// Board files hold the model's whole state, so the nodes share nothing in memory and another
// process can set a fault or read a result. A register write updates the register map, the last
// value and the write log, and a 0-to-1 step of the scan start register also stores a start time
// and a threshold. The two scan nodes run no timer: they work out from that record and the clock
// whether the scan is over and what it found. Fault flags are files too, checked on use.
constexpr uint32_t kRegThreshold = 0xE001;
constexpr uint32_t kRegScanStart = 0xE002;
constexpr uint32_t kRegSddr = 0xE028;

// Held by the write path from its read of the old registers to its last node update, so two
// threads cannot lose each other's register or log line. It covers this process alone.
std::mutex& isp_mutex() {
  static std::mutex m;
  return m;
}

// Upper-case hex without a prefix, so 23 becomes "17" and a newline.
std::string hex_line(unsigned long v) {
  char line[32];
  std::snprintf(line, sizeof line, "%lX\n", v);
  return line;
}

// Rewrites the whole map in the pair-per-line form that isp_registers parses back. The last value
// goes into its own node because a map sorted by register does not keep the order of writes. The
// caller holds isp_mutex.
void save(const std::map<uint32_t, uint32_t>& regs, uint32_t last) {
  std::string text;
  char line[32];
  for (const auto& [r, v] : regs) {
    std::snprintf(line, sizeof line, "%X %X\n", r, v);
    text += line;
  }
  board::write_node(kIspRegisters, text);
  board::write_node("/board/isp/last", hex_line(last));
}

// Moves p past the number, so a second call goes on where the first stopped: "E028 31" gives
// 0xE028, then 0x31. With "E028" alone the second call finds no digits, end equals p, and it
// fails.
bool parse_hex(const char*& p, uint32_t* out) {
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  const unsigned long v = std::strtoul(p, &end, 16);
  if (end == p || errno != 0 || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  p = end;
  return true;
}

// The scan on the board: when it started and with which threshold, and
// whether it has ended by now.
struct Scan {
  bool started = false;
  bool running = false;
  uint32_t threshold = 0;
};

// Derives the scan's state from the stored start time: started at 1000 with a limit of 150 ms, it
// runs until the clock reads 1150. A missing or unreadable record counts as no scan at all.
Scan scan_now() {
  Scan s;
  std::string text;
  if (board::read_node(kIspScan, &text) != 0) return s;
  unsigned long long start = 0;
  unsigned threshold = 0;
  if (std::sscanf(text.c_str(), "%llu %X", &start, &threshold) != 2) return s;
  s.started = true;
  s.threshold = threshold;
  std::string limit;
  long ms = kIspDefaultScanMs;
  // Compares the first five characters, so the newline after "never" does not matter. -1 then
  // stands for a scan without an end, tested before the limit is cast to unsigned.
  if (board::read_node(kIspScanMs, &limit) == 0) ms = limit.compare(0, 5, "never") == 0 ? -1 : std::atol(limit.c_str());
  s.running = ms < 0 || dashcam::mono_ms() < start + static_cast<unsigned long long>(ms);
  return s;
}

// Like a sysfs attribute: the whole text on the first read, then the end.
class ReadOnceNode : public board::Device {
 public:
  explicit ReadOnceNode(std::function<std::string()> text) : text_(std::move(text)) {}
  int ioctl(unsigned long, void*) override { return -ENOTTY; }
  ssize_t write(const void*, size_t) override { return -EACCES; }
  // The text is made at the first read, not when the object is built, so it shows the state at
  // that moment. A buffer shorter than the text gets its start and the rest is dropped, since
  // done_ is already set.
  ssize_t read(void* buf, size_t n) override {
    if (done_) return 0;
    done_ = true;
    const std::string t = text_();
    const size_t k = std::min(n, t.size());
    std::memcpy(buf, t.data(), k);
    return static_cast<ssize_t>(k);
  }

 private:
  std::function<std::string()> text_;
  bool done_ = false;
};

std::string confirmed_text() {
  std::string last;
  unsigned long v = 0;
  if (board::read_node("/board/isp/last", &last) == 0) v = std::strtoul(last.c_str(), nullptr, 16);
  // The fault returns the low 16 bits inverted, so 0x31 reads back as FFCE and a caller that
  // compares sees a mismatch.
  if (board::node_exists(kIspNoConfirm)) v = ~v & 0xFFFF;
  return hex_line(v);
}

class IspWriteNode : public ReadOnceNode {
 public:
  IspWriteNode() : ReadOnceNode(confirmed_text) {}

  ssize_t write(const void* buf, size_t n) override {
    // The copy gives the text an ending zero, which strtoul needs and the caller's buffer need not
    // have.
    std::string text(static_cast<const char*>(buf), n);
    const char* p = text.c_str();
    uint32_t reg = 0, val = 0;
    if (!parse_hex(p, &reg) || !parse_hex(p, &val)) return -EINVAL;
    std::lock_guard<std::mutex> lk(isp_mutex());
    auto regs = isp_registers();
    const auto before = regs.find(reg);
    // Worked out before the new value replaces the old one. A register that was never written has
    // no entry and does not count as zero, so the first scan needs an explicit 0 as well.
    const bool was_zero = before != regs.end() && before->second == 0;
    regs[reg] = val;
    save(regs, val);
    std::string writes;
    board::read_node(kIspWrites, &writes);
    char line[32];
    std::snprintf(line, sizeof line, "%X %X\n", reg, val);
    board::write_node(kIspWrites, writes + line);
    // When stuck, the register map and the log still take the value; just the read-back node keeps
    // its old one.
    if (reg == kRegSddr && !board::node_exists(kIspSddrStuck)) board::write_node(kIspSddrNode, hex_line(val));
    // The scan starts on the rising edge of its start bit.
    if (reg == kRegScanStart && val == 1 && was_zero) {
      char line[64];
      // The threshold is stored with the start time, so a later write to the threshold register
      // does not change the count of this scan. Without a threshold written, 0 is used.
      std::snprintf(line, sizeof line, "%llu %X\n", static_cast<unsigned long long>(dashcam::mono_ms()),
                    regs.count(kRegThreshold) ? regs[kRegThreshold] : 0u);
      board::write_node(kIspScan, line);
    }
    return static_cast<ssize_t>(n);
  }
};

// A flag is on when its file exists, whatever the text in it. Removing one that is not there
// counts as success, so switching off twice is fine.
int set_flag(const char* node, bool on) {
  if (on) return board::write_node(node, "on\n");
  return ::remove(board::path(node).c_str()) == 0 || errno == ENOENT ? 0 : -errno;
}

}  // namespace

// Each factory call builds a new object, whose done_ starts false, so a node that was read to its
// end can be read again after a new open.
void register_isp_device() {
  board::register_device(kIspWriteNode, [](const std::string&, int) -> std::unique_ptr<board::Device> {
    return std::make_unique<IspWriteNode>();
  });
  board::register_device(kIspDpcDoneNode, [](const std::string&, int) -> std::unique_ptr<board::Device> {
    return std::make_unique<ReadOnceNode>([] { return hex_line(scan_now().running ? 1 : 0); });
  });
  board::register_device(kIspDpcScanNumNode, [](const std::string&, int) -> std::unique_ptr<board::Device> {
    return std::make_unique<ReadOnceNode>([] {
      const Scan s = scan_now();
      // The count stays 0 before the first scan and while one runs, so a reader has to wait for
      // the done node to show 0 first.
      return hex_line(s.started && !s.running ? static_cast<unsigned long>(defects_above(s.threshold)) : 0ul);
    });
  });
}

// Returns an empty map when nothing has been written yet. The text has to be the hex pairs that
// save writes.
std::map<uint32_t, uint32_t> isp_registers() {
  std::map<uint32_t, uint32_t> regs;
  std::string text;
  if (board::read_node(kIspRegisters, &text) != 0) return regs;
  std::istringstream s(text);
  std::string r, v;
  while (s >> r >> v) regs[static_cast<uint32_t>(std::stoul(r, nullptr, 16))] = static_cast<uint32_t>(std::stoul(v, nullptr, 16));
  return regs;
}

std::vector<std::string> isp_writes() {
  std::vector<std::string> out;
  std::string text;
  if (board::read_node(kIspWrites, &text) != 0) return out;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

int isp_set_no_confirm(bool on) { return set_flag(kIspNoConfirm, on); }
int isp_set_sddr_stuck(bool on) { return set_flag(kIspSddrStuck, on); }

// Any negative time is stored as "never", which scan_now turns back into -1.
int isp_set_scan_ms(int ms) { return board::write_node(kIspScanMs, ms < 0 ? std::string("never\n") : std::to_string(ms) + "\n"); }

// 31 defects of 5 to 35 steps in the sky, away from the frame counter and
// the road the lane finder reads: every threshold of 4 to 20 finds a
// different count (35 - threshold; 31 at the lowest).
const std::vector<PlantedDefect>& planted_defects() {
  static const std::vector<PlantedDefect> defects = [] {
    std::vector<PlantedDefect> d;
    for (int i = 0; i < 31; ++i) {
      const bool hot = i % 2 == 1;
      // Odd entries are bright and lie lower. Entry 0 is dark at (160, 24) with 5 steps, entry 1
      // bright at (170, 40) with 6, and entry 30 dark at (460, 24) with 35.
      d.push_back({160 + i * 10, (hot ? 36 : 24) + (i % 3) * 4, 5 + i, hot});
    }
    return d;
  }();
  return defects;
}

// Strictly above: threshold 20 leaves the contrasts 21 to 35, which is 15 defects, while 35 leaves
// none.
int defects_above(uint32_t threshold) {
  return static_cast<int>(std::count_if(planted_defects().begin(), planted_defects().end(),
                                        [&](const PlantedDefect& d) { return static_cast<uint32_t>(d.contrast) > threshold; }));
}

void draw_planted_defects(uint8_t* luma, int width, int height, int stride) {
  constexpr int kPicW = 480, kPicH = 272;
  for (const PlantedDefect& d : planted_defects()) {
    const int x0 = d.x * width / kPicW, x1 = std::max(x0 + 1, (d.x + 1) * width / kPicW);
    // Each defect covers the block its panel pixel maps to: in a 1920 x 1080 picture x 160 fills
    // columns 640 to 643. In a picture smaller than the panel both edges can fall together, and
    // the maximum keeps one pixel visible.
    const int y0 = d.y * height / kPicH, y1 = std::max(y0 + 1, (d.y + 1) * height / kPicH);
    const int delta = (d.hot ? 1 : -1) * d.contrast * kDefectLumaPerStep;
    for (int y = y0; y < std::min(y1, height); ++y)
      for (int x = x0; x < std::min(x1, width); ++x) {
        uint8_t& px = luma[size_t(y) * stride + x];
        px = static_cast<uint8_t>(std::clamp(px + delta, 0, 255));
      }
  }
}

}  // namespace devices
