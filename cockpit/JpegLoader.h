// The image viewer's JPEG loader: a JPEG file, or a resource named by an
// "http://" URL (any case) fetched through MMSFile, decoded with libjpeg into
// 32-bit opaque ARGB and converted to 16-bit RGB 5-6-5 scaled by alpha / 256
// (so a white pixel is 0xF7DE, as the display path has always shown it).
// Sizes are checked before anything is allocated; a corrupt or truncated
// file is a failure, never a crash.
#pragma once

#include <cstdint>

// 1 with a malloc'd RGB 5-6-5 buffer (the caller frees it), the image's size,
// pitch (width * 2) and size in bytes, and alpha 0; 0 on any failure with
// nothing allocated.
int loadJpegImage(const char* name, void** buf, int* width, int* height, int* pitch, int* size, bool* alpha);

// Converts an ARGB buffer to RGB 5-6-5 in a new buffer, frees the input and
// halves pitch and size. 0 when memory runs out (the input freed, *buf null).
int argbToRgb16(void** buf, int width, int height, int* pitch, int* size);

// The largest image the loader takes, in pixels (both buffers are held at
// once: 6 bytes a pixel).
constexpr uint64_t kMaxJpegPixels = 8192ull * 8192ull;
