// System-memory surfaces in RGB16 or ARGB.
#include "mmsfbsurface.h"

#include <algorithm>
#include <cstring>

namespace {

// Keeps pixels in one tightly packed byte vector, row after row, and converts through 32-bit ARGB
// whenever formats differ. Writes go through put, which trusts its caller's coordinates, so the
// loops above it clip or stay within the surface; reads go through getPixel, which checks them. A
// size of 0 here marks a format as unsupported.
int bytes_of(MMSFBSurfacePixelFormat pf) { return pf == MMSFB_PF_RGB16 ? 2 : pf == MMSFB_PF_ARGB ? 4 : 0; }

// The top bits are repeated in the low ones so that full intensity stays full: red 0x1f becomes
// 0xf8 | 0x07 = 0xff. Alpha is always opaque.
uint32_t from565(uint16_t v) {
  uint32_t r = (v >> 11) & 0x1f, g = (v >> 5) & 0x3f, b = v & 0x1f;
  r = (r << 3) | (r >> 2);
  g = (g << 2) | (g >> 4);
  b = (b << 3) | (b >> 2);
  return 0xff000000u | (r << 16) | (g << 8) | b;
}

// Drops the low bits and the alpha: 0xffff8040 becomes 0xfc08, which from565 reads back as
// 0xffff8242.
uint16_t to565(uint32_t argb) {
  return static_cast<uint16_t>((((argb >> 16) & 0xf8) << 8) | (((argb >> 8) & 0xfc) << 3) | ((argb & 0xf8) >> 3));
}

uint32_t read_px(const uint8_t* p, MMSFBSurfacePixelFormat pf) {
  if (pf == MMSFB_PF_RGB16) {
    uint16_t v;
    // Copied bytewise because a caller's buffer and pitch need not be aligned for 16-bit or 32-bit
    // access.
    std::memcpy(&v, p, 2);
    return from565(v);
  }
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

MMSFBSurface::MMSFBSurface(int w, int h, MMSFBSurfacePixelFormat pf, bool, bool)
    : w_(std::max(0, w)), h_(std::max(0, h)), pf_(bytes_of(pf) ? pf : MMSFB_PF_ARGB) {
  px_.assign(static_cast<size_t>(w_) * h_ * bytes_of(pf_), 0);
}

bool MMSFBSurface::resize(int w, int h) {
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return false;
  w_ = w;
  h_ = h;
  // Old contents are not kept: after a successful resize every byte is zero. A refused size leaves
  // the surface as it was.
  px_.assign(static_cast<size_t>(w_) * h_ * bytes_of(pf_), 0);
  return true;
}

void MMSFBSurface::put(int x, int y, uint32_t argb) {
  uint8_t* p = px_.data() + (static_cast<size_t>(y) * w_ + x) * bytes_of(pf_);
  if (pf_ == MMSFB_PF_RGB16) {
    uint16_t v = to565(argb);
    std::memcpy(p, &v, 2);
  } else {
    std::memcpy(p, &argb, 4);
  }
}

void MMSFBSurface::clear(MMSFBColor c) {
  const uint32_t v = (uint32_t(c.a) << 24) | (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b;
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) put(x, y, v);
}

bool MMSFBSurface::stretchBlitBuffer(const void* buf, int pitch, MMSFBSurfacePixelFormat pf, int w, int h) {
  const int bpp = bytes_of(pf);
  if (buf == nullptr || bpp == 0 || w <= 0 || h <= 0 || pitch < w * bpp) return false;
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  for (int y = 0; y < h_; ++y) {
    // Nearest source row, rounded down: 2 source rows on 4 target rows give 0, 0, 1, 1. Since y is
    // below h_, the result stays below h; the 64-bit product cannot overflow.
    const int sy = static_cast<int>(static_cast<long long>(y) * h / h_);
    for (int x = 0; x < w_; ++x) {
      const int sx = static_cast<int>(static_cast<long long>(x) * w / w_);
      put(x, y, read_px(src + static_cast<size_t>(sy) * pitch + static_cast<size_t>(sx) * bpp, pf));
    }
  }
  return true;
}

bool MMSFBSurface::blit(const MMSFBSurface* src, const MMSFBRectangle* srcrect, int x, int y) {
  if (src == nullptr) return false;
  MMSFBRectangle r = srcrect ? *srcrect : MMSFBRectangle(0, 0, src->w_, src->h_);
  for (int j = 0; j < r.h; ++j) {
    const int sy = r.y + j, dy = y + j;
    // Clipping is done per row and per pixel, so a 10 pixel wide source drawn at x = -3 shows its
    // columns 3 to 9 at 0 to 6. A blit that is clipped away entirely still returns true.
    if (sy < 0 || sy >= src->h_ || dy < 0 || dy >= h_) continue;
    for (int i = 0; i < r.w; ++i) {
      const int sx = r.x + i, dx = x + i;
      if (sx < 0 || sx >= src->w_ || dx < 0 || dx >= w_) continue;
      put(dx, dy, src->getPixel(sx, sy));
    }
  }
  return true;
}

uint32_t MMSFBSurface::getPixel(int x, int y) const {
  // Outside the surface the answer is 0, the same value as a fully transparent black ARGB pixel.
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return 0;
  return read_px(px_.data() + (static_cast<size_t>(y) * w_ + x) * bytes_of(pf_), pf_);
}

std::vector<uint32_t> MMSFBSurface::toARGB() const {
  std::vector<uint32_t> out(static_cast<size_t>(w_) * h_);
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) out[static_cast<size_t>(y) * w_ + x] = getPixel(x, y);
  return out;
}
