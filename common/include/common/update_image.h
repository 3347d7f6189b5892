// The system images of an update (FS7300.VONK, LOADER7300.VONK, OS7300.VONK)
// in this project's own format, read by the updater before it flashes, by
// the board's flasher and written by tools/mkupdate:
//
//   offset size
//        0    4  magic "DCUI"
//        4   12  model, zero-padded ASCII ("QTR-7300")
//       16   12  target, zero-padded ASCII ("nand1", "bootloader", "mtd")
//       28    4  contents length, little-endian
//       32    4  CRC-32 (IEEE 802.3, as zlib's crc32) of the contents, LE
//       36    -  the contents, exactly `length` bytes
//
// A file is an image only when every field holds: a flasher that wrote a
// cut or foreign image would leave a unit that does not start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dashcam {

constexpr char kImageMagic[4] = {'D', 'C', 'U', 'I'};
constexpr size_t kImageHeaderSize = 36;
constexpr const char* kImageModel = "QTR-7300";

uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0);

// A whole image file for the contents.
std::string make_update_image(const std::string& model, const std::string& target, const std::string& contents);

// "" when `file` is a good image for `target` (its contents in *contents
// when given), else the reason ("bad magic", "short file", "model X",
// "target X", "length", "CRC").
std::string check_update_image(const std::string& file, const std::string& target, std::string* contents = nullptr);

}  // namespace dashcam
