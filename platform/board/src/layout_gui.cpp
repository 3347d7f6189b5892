// The display and touch area of the board: the LCD's framebuffer (480x272,
// 32-bit ARGB) with its sysfs description, the touch device (a FIFO that
// carries Linux input events), the touch controller node, and the fonts of
// the user interface (links to the host's DejaVu, Nanum and IPA fonts).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "board/layout_steps.h"

namespace board {
namespace {

namespace fs = std::filesystem;

constexpr int kLcdWidth = 480;
constexpr int kLcdHeight = 272;
constexpr int kLcdBpp = 32;

int put(const fs::path& p, const std::string& text, std::string* err) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) {
    *err = "cannot write " + p.string() + ": " + std::strerror(errno);
    return -1;
  }
  f << text;
  return 0;
}

}  // namespace

int layout_gui(const std::string& root, std::string* err) {
  const fs::path r(root);
  const size_t fb_len = static_cast<size_t>(kLcdWidth) * kLcdHeight * (kLcdBpp / 8);
  if (put(r / "dev/fb0", "", err) != 0) return -1;
  if (::truncate((r / "dev/fb0").c_str(), static_cast<off_t>(fb_len)) != 0) {
    *err = "cannot size dev/fb0: " + std::string(std::strerror(errno));
    return -1;
  }
  const fs::path sys = r / "sys/class/graphics/fb0";
  if (put(sys / "virtual_size", std::to_string(kLcdWidth) + "," + std::to_string(kLcdHeight) + "\n", err) != 0 ||
      put(sys / "bits_per_pixel", std::to_string(kLcdBpp) + "\n", err) != 0 ||
      put(sys / "stride", std::to_string(kLcdWidth * kLcdBpp / 8) + "\n", err) != 0)
    return -1;

  // Touch events: a FIFO, so that a writer's events reach the reader in order.
  const fs::path touch = r / "dev/input/event0";
  std::error_code ec;
  fs::create_directories(touch.parent_path(), ec);
  fs::remove(touch, ec);
  if (::mkfifo(touch.c_str(), 0660) != 0) {
    *err = "cannot make " + touch.string() + ": " + std::strerror(errno);
    return -1;
  }
  // The touch controller: "i" input on, "d" off, "r" resume, "s" suspend.
  if (put(r / "proc/ak4184", "i\n", err) != 0) return -1;

  struct Font {
    const char* host;
    const char* board;
  };
  constexpr Font kFonts[] = {
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
      {"/usr/share/fonts/truetype/nanum/NanumGothic.ttf", "usr/share/fonts/truetype/nanum/NanumGothic.ttf"},
      {"/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf", "usr/share/fonts/opentype/ipafont-gothic/ipag.ttf"},
  };
  for (const Font& f : kFonts) {
    if (::access(f.host, R_OK) != 0) continue;  // the layer reports a missing face
    const fs::path l = r / f.board;
    fs::create_directories(l.parent_path(), ec);
    fs::remove(l, ec);
    fs::create_symlink(f.host, l, ec);
    if (ec) {
      *err = "cannot link " + l.string() + ": " + ec.message();
      return -1;
    }
  }
  return 0;
}

}  // namespace board
