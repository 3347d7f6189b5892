// libFuzzer target for cockpit's JPEG loader: each input is written to a
// file on a private board and loaded; the loader must return 0 or a whole
// image, never crash or leak. scripts/fuzz-jpeg builds it with clang
// (-fsanitize=fuzzer,address,undefined); the normal build leaves it out.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "JpegLoader.h"

namespace {

// A board root of its own for the one file the inputs go through.
const std::string& board_root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/fuzz-jpeg-XXXXXX";
    const char* r = ::mkdtemp(tmpl);
    std::string s = r ? r : "/tmp";
    ::setenv("BOARD_ROOT", s.c_str(), 1);
    return s;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = board_root() + "/in.jpg";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  void* buf = nullptr;
  int w = 0, h = 0, pitch = 0, bytes = 0;
  bool alpha = true;
  if (loadJpegImage("/in.jpg", &buf, &w, &h, &pitch, &bytes, &alpha)) {
    if (w <= 0 || h <= 0 || pitch != w * 2 || bytes != pitch * h || alpha) std::abort();
    // Touch every pixel: a short buffer shows under ASan.
    volatile uint16_t sum = 0;
    for (int i = 0; i < w * h; ++i) sum = static_cast<uint16_t>(sum + static_cast<uint16_t*>(buf)[i]);
    std::free(buf);
  }
  return 0;
}
