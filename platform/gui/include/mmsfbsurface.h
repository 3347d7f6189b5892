// Drawing surfaces in system memory: filled by stretching a pixel buffer,
// blitted from another surface and set as a window's background.
#pragma once

#include <cstdint>
#include <vector>

#include "mmsbase.h"

enum MMSFBSurfacePixelFormat {
  MMSFB_PF_NONE = 0,
  MMSFB_PF_RGB16,  // 16-bit RGB 5-6-5
  MMSFB_PF_ARGB,   // 32-bit, A in the top byte
};

class MMSFBSurface {
 public:
  // backbuffer and systemonly are accepted for the framework's call shape;
  // every surface here is one buffer in system memory.
  MMSFBSurface(int w, int h, MMSFBSurfacePixelFormat pf, bool backbuffer = false, bool systemonly = true);
  int getWidth() const { return w_; }
  int getHeight() const { return h_; }
  MMSFBSurfacePixelFormat getPixelFormat() const { return pf_; }
  // New size; the content is cleared.
  bool resize(int w, int h);
  void clear(MMSFBColor c = MMSFBColor(0, 0, 0, 0));
  // Scales the buffer (pitch in bytes, format, size) over the whole surface
  // (nearest pixel). False for a wrong buffer description.
  bool stretchBlitBuffer(const void* buf, int pitch, MMSFBSurfacePixelFormat pf, int w, int h);
  // Copies src's rectangle (clipped to both surfaces) to (x, y).
  bool blit(const MMSFBSurface* src, const MMSFBRectangle* srcrect, int x, int y);
  // One pixel as 0xAARRGGBB (RGB16 surfaces read back opaque).
  uint32_t getPixel(int x, int y) const;
  // The whole surface as 0xAARRGGBB pixels, row by row.
  std::vector<uint32_t> toARGB() const;

 private:
  void put(int x, int y, uint32_t argb);
  int w_, h_;
  MMSFBSurfacePixelFormat pf_;
  std::vector<uint8_t> px_;
};
