// The update image format (see update_image.h).
#include "common/update_image.h"

#include <cstring>

namespace dashcam {
namespace {

// Builds and checks an image made of a header and its contents. The header holds the magic at 0,
// model at 4, target at 16, and the contents' length at 28 and CRC at 32, both little-endian.
// make_update_image appends the fields in that order and check_update_image reads them at those
// offsets, so the two must change together.
void put_le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // The cast stops a byte of 0x80 or more from being sign-extended over the bytes already
  // gathered.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

std::string field(const std::string& s, size_t at, size_t n) {
  std::string f = s.substr(at, n);
  const size_t z = f.find('\0');
  return z == std::string::npos ? f : f.substr(0, z);
}

void put_field(std::string& s, const std::string& v, size_t n) {
  // A longer value is cut to n bytes. One that fills the field has no terminator, which field()
  // allows for.
  std::string f = v.substr(0, n);
  f.resize(n, '\0');
  s += f;
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc) {
  static uint32_t table[256];
  // The initializer of a local static runs once, even with several threads, so the table is filled
  // before its first use.
  static const bool ready = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)ready;
  // Inverting on entry and exit lets a caller pass an earlier result as crc and continue over the
  // next block.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string make_update_image(const std::string& model, const std::string& target, const std::string& contents) {
  std::string s(kImageMagic, 4);
  put_field(s, model, 12);
  put_field(s, target, 12);
  put_le32(s, static_cast<uint32_t>(contents.size()));
  put_le32(s, crc32(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
  return s + contents;
}

// Returns an empty string for a good image, else the first mismatch. contents may be null, and is
// written only after every check has passed.
std::string check_update_image(const std::string& file, const std::string& target, std::string* contents) {
  if (file.size() < kImageHeaderSize) return "short file";
  if (std::memcmp(file.data(), kImageMagic, 4) != 0) return "bad magic";
  const std::string model = field(file, 4, 12);
  if (model != kImageModel) return "model " + model;
  const std::string t = field(file, 16, 12);
  if (t != target) return "target " + t;
  const uint32_t len = get_le32(file, 28);
  // The match is exact, so cut files and trailing bytes both fail, and the CRC below stays inside
  // the file.
  if (file.size() - kImageHeaderSize != len) return "length";
  const uint8_t* body = reinterpret_cast<const uint8_t*>(file.data()) + kImageHeaderSize;
  if (crc32(body, len) != get_le32(file, 32)) return "CRC";
  if (contents) contents->assign(file, kImageHeaderSize, std::string::npos);
  return "";
}

}  // namespace dashcam
