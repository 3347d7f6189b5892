// boardsim screenshot DIR OUT.png: the panel as the driver sees it, as an RGB
// PNG: the GUI layer (dev/fb0 under the board root, described by
// sys/class/graphics/fb0; its alpha dropped) over the video layer the
// multiplexer composed, with the colour key and blending the LCD controller
// holds (devices/display_board.h).
#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boardsim/commands.h"
#include "devices/display_board.h"

namespace boardsim {
namespace {

bool read_text(const std::string& p, std::string* out) {
  std::ifstream f(p);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

int screenshot(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[0];
  std::string size, bits;
  if (!read_text(dir + "/sys/class/graphics/fb0/virtual_size", &size) ||
      !read_text(dir + "/sys/class/graphics/fb0/bits_per_pixel", &bits)) {
    std::fprintf(stderr, "boardsim screenshot: %s has no framebuffer description\n", dir.c_str());
    return 1;
  }
  int w = 0, h = 0, bpp = 0;
  if (std::sscanf(size.c_str(), "%d,%d", &w, &h) != 2 || std::sscanf(bits.c_str(), "%d", &bpp) != 1 || w <= 0 ||
      h <= 0 || w > 4096 || h > 4096 || (bpp != 16 && bpp != 32)) {
    std::fprintf(stderr, "boardsim screenshot: bad framebuffer description\n");
    return 1;
  }
  std::ifstream fb(dir + "/dev/fb0", std::ios::binary);
  std::vector<unsigned char> raw(static_cast<size_t>(w) * h * (bpp / 8));
  if (!fb || !fb.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()))) {
    std::fprintf(stderr, "boardsim screenshot: %s/dev/fb0 is missing or short\n", dir.c_str());
    return 1;
  }
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  // Without a video layer (nothing composed yet) the panel's video is black.
  std::vector<uint32_t> video;
  int vw = 0, vh = 0;
  devices::request_video_layer(dir, 1000);
  if (!devices::read_video_layer(dir, &video, &vw, &vh) || vw != w || vh != h)
    video.assign(static_cast<size_t>(w) * h, 0xFF000000u);
  const devices::BlendState blend = devices::read_blend_state(dir);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    unsigned r, g, b;
    if (bpp == 32) {
      uint32_t v;
      std::memcpy(&v, &raw[i * 4], 4);
      v = devices::panel_pixel(v, video[i], blend);
      r = (v >> 16) & 0xff;
      g = (v >> 8) & 0xff;
      b = v & 0xff;
    } else {
      uint16_t v;
      std::memcpy(&v, &raw[i * 2], 2);
      r = ((v >> 11) & 0x1f) * 255 / 31;
      g = ((v >> 5) & 0x3f) * 255 / 63;
      b = (v & 0x1f) * 255 / 31;
    }
    rgb[i * 3] = static_cast<unsigned char>(r);
    rgb[i * 3 + 1] = static_cast<unsigned char>(g);
    rgb[i * 3 + 2] = static_cast<unsigned char>(b);
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGB;
  if (png_image_write_to_file(&img, argv[1], 0, rgb.data(), 0, nullptr) == 0) {
    std::fprintf(stderr, "boardsim screenshot: cannot write %s: %s\n", argv[1], img.message);
    return 1;
  }
  std::printf("screenshot %dx%d written to %s\n", w, h, argv[1]);
  return 0;
}

}  // namespace boardsim
