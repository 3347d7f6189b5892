// JPEG loading with libjpeg. The decoding part is plain C data only: the
// library's fatal errors long-jump back into it, past no destructor.
#include "JpegLoader.h"

#include <setjmp.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "board/paths.h"
#include "mmsfile.h"

namespace {

// pub must stay the first member: libjpeg hands back a pointer to it, and jpegErrorExit casts that
// to the whole struct to reach jump.
struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// libjpeg requires that error_exit not return; the jump lands in the setjmp branch of decode,
// which releases everything.
void jpegErrorExit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// A file that ends before its image does is corrupt, not a picture to show
// with a grey bottom: libjpeg only warns of it, so that warning ends the
// decoding like an error.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpegErrorExit(cinfo);
  // Warnings are all counted but only the first is printed; trace messages, with level 0 or more,
  // are dropped.
  if (level < 0 && cinfo->err->num_warnings++ == 0) (*cinfo->err->output_message)(cinfo);
}

bool is_url(const char* name) {
  static const char kPrefix[] = "HTTP://";
  // The terminator test ends the scan inside a name shorter than the prefix.
  for (size_t i = 0; i < 7; ++i)
    if (name[i] == '\0' || std::toupper(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
  return true;
}

// Decodes from an open stream into a new ARGB buffer; 0 on failure.
int decode(FILE* in, void** out, int* width, int* height, int* pitch, int* size) {
  jpeg_decompress_struct cinfo;
  ErrorManager jerr;
  // Assigned after setjmp and read after a longjmp: without volatile its value would be
  // indeterminate there, and the free could miss the buffer.
  uint32_t* volatile argb = nullptr;
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = jpegErrorExit;
  jerr.pub.emit_message = jpegMessage;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::free(argb);
    return 0;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, in);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  // Must be set between reading the header and starting the decoder; it makes greyscale files come
  // out as three components too.
  cinfo.out_color_space = JCS_RGB;
  // 64-bit, so that the products in the check below cannot wrap.
  const uint64_t w = cinfo.image_width, h = cinfo.image_height;
  // 4 bytes a pixel in int arithmetic, and both buffers within bounds.
  if (w == 0 || h == 0 || w * h > kMaxJpegPixels || w * 4 * h > static_cast<uint64_t>(INT_MAX)) {
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  jpeg_start_decompress(&cinfo);
  // The row buffer and the pixel loop count on three bytes a pixel and an unscaled image.
  if (cinfo.output_components != 3 || cinfo.output_width != w || cinfo.output_height != h) {
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  // Belongs to the library's image pool and is released with cinfo, so it has no free of its own.
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              static_cast<JDIMENSION>(w * 3), 1);
  argb = static_cast<uint32_t*>(std::malloc(w * h * 4));
  if (argb == nullptr) {
    jpeg_abort_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    // Worked out before the read, because jpeg_read_scanlines advances output_scanline.
    uint32_t* dst = argb + static_cast<size_t>(cinfo.output_scanline) * w;
    if (jpeg_read_scanlines(&cinfo, row, 1) != 1) break;
    const JSAMPLE* s = row[0];
    for (uint64_t x = 0; x < w; ++x, s += 3)
      dst[x] = 0xFF000000u | static_cast<uint32_t>(s[0]) << 16 | static_cast<uint32_t>(s[1]) << 8 | s[2];
  }
  // This can still raise an error, for instance when rows are missing, so the outputs are set only
  // afterwards and argb stays ours to free until then.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  *out = argb;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  *pitch = static_cast<int>(w * 4);
  *size = static_cast<int>(w * 4 * h);
  return 1;
}

}  // namespace

int argbToRgb16(void** buf, int width, int height, int* pitch, int* size) {
  const uint32_t* in = static_cast<const uint32_t*>(*buf);
  *pitch /= 2;
  *size /= 2;
  auto* out = static_cast<uint16_t*>(std::malloc(static_cast<size_t>(*size)));
  if (out == nullptr) {
    std::free(*buf);
    *buf = nullptr;
    return 0;
  }
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = in[i], a = v >> 24;
    // Each shift drops the channel's position, its unused low bits and the 8 bits of the alpha
    // scale: 16 + 3 + 8 = 27 for red. Opaque white gives 255 * 248 / 2048 = 30. The largest
    // product, 255 * 0xF80000, still fits in 32 bits.
    const uint32_t red = (a * (v & 0xF80000)) >> 27;
    const uint32_t green = (a * (v & 0xFC00)) >> 18;
    const uint32_t blue = (a * (v & 0xF8)) >> 11;
    out[i] = static_cast<uint16_t>(red << 11 | green << 5 | blue);
  }
  std::free(*buf);
  *buf = out;
  return 1;
}

int loadJpegImage(const char* name, void** buf, int* width, int* height, int* pitch, int* size, bool* alpha) {
  *buf = nullptr;
  if (name == nullptr) return 0;
  MMSFile* file = nullptr;
  void* memory = nullptr;
  FILE* in = nullptr;
  if (is_url(name)) {
    file = new MMSFile(name, MMSFM_READ, true);
    size_t n = 0;
    if (file->getLastError() != MMSFILE_OK || !file->readBufferEx(&memory, &n) ||
        (in = fmemopen(memory, n, "rb")) == nullptr) {
      std::free(memory);
      delete file;
      return 0;
    }
  } else if ((in = std::fopen(board::path(name).c_str(), "rb")) == nullptr) {
    return 0;
  }
  void* argb = nullptr;
  int w = 0, h = 0, p = 0, s = 0;
  // p and s come back for ARGB and are halved by the conversion: a 17 x 9 image has pitch 68 and
  // size 612, then 34 and 306.
  const int ok = decode(in, &argb, &w, &h, &p, &s);
  // The stream goes before the memory it may be reading from. For a plain file, memory and file
  // are null, which free and delete accept.
  std::fclose(in);
  std::free(memory);
  delete file;
  if (!ok) return 0;
  // The conversion has already freed the ARGB buffer when it fails, and the caller's *buf is still
  // null.
  if (!argbToRgb16(&argb, w, h, &p, &s)) return 0;
  *buf = argb;
  *width = w;
  *height = h;
  *pitch = p;
  *size = s;
  *alpha = false;
  return 1;
}
