// Board layout: directories, nodes with their defaults, font and stand-ins.
#include "board/layout.h"
#include "board/layout_steps.h"
#include "board/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace board {
namespace {

namespace fs = std::filesystem;

// Builds a board directory in a fixed order: directories, node files, device files, the NAND
// image, the font, the program links, then the area steps. layout() stops at the first failure it
// detects, returns -1 with a message in *err and leaves what it has already made in place. The
// area steps come last because some build on earlier work: layout_sound reads the aplay link to
// find its plugins, and layout_gui replaces the plain event0 file with a FIFO. This table ends in
// nullptr because standin_programs() hands it out without a length.
constexpr const char* kStandins[] = {
    "/sbin/reboot",      "/sbin/poweroff",    "/sbin/hwclock",       "/sbin/insmod",
    "/sbin/rmmod",       "/sbin/mkdosfs",     "/sbin/mkexfatfs",     "/bin/mount",
    "/bin/umount",       "/bin/dd",           "/bin/sync",           "/bin/cp",
    "/bin/mv",           "/bin/df",           "/usr/bin/amixer",     "/usr/bin/aplay",
    "/usr/bin/arecord",  "/bin/krx4410_fwup", "/nand1/fsck.fat",     "/nand1/mkdosfs",
    "/nand1/mkexfatfs",  "/nand1/rtsp_server_orchard", "/bin/rm",
    nullptr,
};

// Node defaults: logical path and initial contents.
struct NodeDefault {
  // Must start with a slash: layout() skips the first character to make the path relative to the
  // root.
  const char* path;
  const char* text;
};

// Written afresh by every layout, so laying out an existing board again resets these values and
// empties the journal. The files in kDevNodes are kept instead.
constexpr NodeDefault kNodes[] = {
    {"/proc/sys/vm/vfs_cache_pressure", "100\n"},
    {"/proc/sys/vm/dirty_ratio", "20\n"},
    {"/proc/sys/vm/dirty_background_ratio", "10\n"},
    {"/proc/sys/vm/dirty_expire_centisecs", "3000\n"},
    {"/proc/sys/vm/dirty_writeback_centisecs", "500\n"},
    {"/proc/sys/vm/min_free_kbytes", "4096\n"},
    {"/proc/sys/vm/drop_caches", "0\n"},
    {"/proc/mux_message", ""},
    {"/proc/partitions", "major minor  #blocks  name\n 179 0 15558144 mmcblk0\n 179 1 15554048 mmcblk0p1\n"},
    {"/proc/mounts", "/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n"},
    {"/sys/devices/platform/report/gps", "1\n"},  // the GPS fix report: 0 fixed, 1 not
    {"/board/clock_offset", "0\n"},
    {"/board/journal.log", ""},
};

constexpr const char* kDirs[] = {
    "/mnt/SD0",  "/mnt/SD0/Configs", "/nand1",        "/dev",          "/dev/input",
    "/sys",      "/sys/class",       "/proc/sys/vm",  "/tmp",          "/usr/share/font",
    "/bin",      "/sbin",            "/usr/bin",      "/usr/sbin",     "/lib/modules",
    "/board",    "/etc",
};

// Device nodes: plain files standing for character devices. A stand-in is
// reachable only while its node exists.
constexpr const char* kDevNodes[] = {
    "/dev/vpu_mgr", "/dev/vpu_enc", "/dev/vpu_dec", "/dev/nc_mux", "/dev/fb0",
    "/dev/overlay", "/dev/composite", "/dev/video0", "/dev/video1", "/dev/video2",
    "/dev/video3", "/dev/input/event0", "/dev/ndda1",
    nullptr,
};

// 128 * 1048576 = 134217728 bytes. A shorter file is grown to this, a longer one is left alone.
constexpr uintmax_t kNandSize = 128u << 20;

int write_file(const fs::path& p, const char* text, std::string* err) {
  return write_layout_file(p.string(), text, err);
}

// Directory of the running program, or "." when the link cannot be read. readlink() adds no
// terminator, so one byte of the buffer is held back for it.
std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return fs::path(buf).parent_path().string();
}

// Returns the first readable candidate, or nullptr, which layout() treats as an error.
const char* find_system_font() {
  for (const char* f : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                        "/usr/share/fonts/dejavu/DejaVuSans.ttf"}) {
    if (::access(f, R_OK) == 0) return f;
  }
  return nullptr;
}

// Further layout steps, one per area of the board, each in its own
// layout_<area>.cpp. Add a line here for a new one.
using LayoutStep = int (*)(const std::string& root, std::string* err);
// Run in this order after the common layout; the first step that returns nonzero ends it. The
// closing nullptr is skipped by the loop.
constexpr LayoutStep kLayoutSteps[] = {
    layout_gsensor,
    layout_app,
    layout_gui,
    layout_video,
    layout_sound,
    layout_report,
    layout_card,
    layout_controls,
    layout_card_size,
    nullptr,
};

}  // namespace

// Replaces the file's contents, creating parent directories as needed. A failure to create them is
// not reported here but shows up as the failed open below.
int write_layout_file(const std::string& host_path, const char* text, std::string* err) {
  const fs::path p(host_path);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) {
    *err = "cannot write " + p.string() + ": " + std::strerror(errno);
    return -1;
  }
  // The stream buffers the text, so a full disk may only show when close() flushes it. That is why
  // the stream is tested again after closing.
  f << text;
  f.close();
  if (!f) {
    *err = "cannot write " + p.string() + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

const char* const* standin_programs() { return kStandins; }

int layout(const std::string& dir, const std::string& stub_in, std::string* err) {
  // Checked before anything is created: with / as the root, the steps below would replace the
  // machine's own /bin and /sbin programs with links.
  if (dir.empty() || board::names_host_root(dir)) {
    *err = "board root must not be empty or name this machine's /";
    return -1;
  }
  std::error_code ec;
  const fs::path root = fs::absolute(dir);
  fs::create_directories(root, ec);
  if (ec) {
    *err = "cannot create " + root.string() + ": " + ec.message();
    return -1;
  }
  // The leading slash has to go, because joining an absolute path with / discards the left side:
  // root / "/dev/fb0" is just /dev/fb0 on the host, while root / "dev/fb0" stays on the board.
  auto at = [&](const char* logical) { return root / (logical + 1); };
  for (const char* d : kDirs) {
    fs::create_directories(at(d), ec);
    if (ec) {
      *err = "cannot create " + at(d).string() + ": " + ec.message();
      return -1;
    }
  }
  for (const auto& n : kNodes)
    if (write_file(at(n.path), n.text, err) != 0) return -1;
  // Existing nodes are left alone, which keeps NAND contents. It also matters for event0: on a
  // second layout it is a FIFO, and opening that for writing would block until a reader came.
  for (const char* const* d = kDevNodes; *d; ++d)
    if (!fs::exists(at(*d)) && write_file(at(*d), "", err) != 0) return -1;
  // The raw NAND partition holds records far into it (the settings copies
  // near 89 MiB); a sparse file of the partition's size reads as blank flash
  // and costs no space. Records already written are kept.
  if (fs::file_size(at("/dev/ndda1"), ec) < kNandSize) {
    fs::resize_file(at("/dev/ndda1"), kNandSize, ec);
    if (ec) {
      *err = "cannot size " + at("/dev/ndda1").string() + ": " + ec.message();
      return -1;
    }
  }

  // The overlay's system font.
  const char* font = find_system_font();
  if (font == nullptr) {
    *err = "DejaVuSans.ttf not found (install fonts-dejavu-core)";
    return -1;
  }
  // copy_file() without an overwrite option fails if the target exists, so the old copy is removed
  // first.
  fs::remove(at("/usr/share/font/DejaVuSans.ttf"), ec);
  fs::copy_file(font, at("/usr/share/font/DejaVuSans.ttf"), ec);
  if (ec) {
    *err = std::string("cannot copy the font: ") + ec.message();
    return -1;
  }

  // Stand-in programs: links to boardstub, which journals its argv.
  std::string stub = stub_in.empty() ? self_dir() + "/boardstub" : stub_in;
  if (::access(stub.c_str(), X_OK) != 0) {
    *err = "stand-in program " + stub + " not found";
    return -1;
  }
  // A relative link target is resolved from the link's own directory, so a stub given as
  // build/boardstub would be looked up under sbin/build on the board.
  stub = fs::absolute(stub).string();
  for (const char* const* p = kStandins; *p; ++p) {
    fs::path l = at(*p);
    fs::create_directories(l.parent_path(), ec);
    // Removes the link itself, not the program it points to. create_symlink() fails on an existing
    // name, so a repeated layout needs this.
    fs::remove(l, ec);
    fs::create_symlink(stub, l, ec);
    if (ec) {
      *err = "cannot link " + l.string() + ": " + ec.message();
      return -1;
    }
  }
  for (LayoutStep step : kLayoutSteps)
    if (step != nullptr && step(root.string(), err) != 0) return -1;
  return 0;
}

}  // namespace board
