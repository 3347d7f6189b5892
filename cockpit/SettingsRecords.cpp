// Defaults and stored forms of SysInfo, tinyCfg and GsensorStorage.
#include "SettingsRecords.h"

#include <cstring>

namespace settings {
namespace {

// Converts the settings records between host structs and little-endian bytes, and supplies their
// defaults. words_out and words_in walk a struct as 32-bit words through put32 and get32, so a new
// field must be a whole int32 word or its bytes would be swapped wrongly on a big-endian host.
// Only decode_sysenv validates its input; the NAND decoders accept whatever they get, so a caller
// who cares must ask has_nand_tag first.
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as an int, would
// reach the sign bit.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A record of int32 words (after `skip` bytes kept as they are) to and from
// little-endian bytes.
template <typename T>
void words_out(const T& r, size_t skip, uint8_t* out) {
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  std::memcpy(out, b, skip);
  // With skip 4, a 1024-byte record gives 255 words, at offsets 4 to 1020.
  for (size_t i = skip; i + 4 <= sizeof(T); i += 4) {
    int32_t w;
    // Copied with memcpy because reading the struct's bytes through an int32 pointer would break
    // the aliasing rules.
    std::memcpy(&w, b + i, 4);
    put32(out + i, static_cast<uint32_t>(w));
  }
}

template <typename T>
void words_in(const uint8_t* in, size_t skip, T* r) {
  auto* b = reinterpret_cast<uint8_t*>(r);
  std::memcpy(b, in, skip);
  for (size_t i = skip; i + 4 <= sizeof(T); i += 4) {
    const int32_t w = static_cast<int32_t>(get32(in + i));
    std::memcpy(b + i, &w, 4);
  }
}

// The lane-warning defaults, the same in the card record and its backup.
template <typename R>
void lane_defaults(R* r) {
  r->ldwsAlarm = 3;
  r->TopHLineYPoint = 130;
  r->BottomHLineYPoint = 200;
  r->lTireXPoint = 180;
  r->rTireXPoint = 300;
  r->lTireXOffset = 5;
  r->rTireXOffset = 5;
}

}  // namespace

SysInfo default_sysinfo() {
  // Fields not named below stay 0, among them touchVolum, micToggle and the version numbers.
  SysInfo r{};
  // The tag takes three whole words, one letter each; without it decode_sysenv would refuse the
  // stored defaults.
  r.modelTag[0] = 'Q';
  r.modelTag[1] = '7';
  r.modelTag[2] = '3';
  r.frontBright = 1;
  r.backTint = 1;
  r.speakerVolum = 3;
  r.memDiskRatio = 2;
  r.frontLedTwinkle = 2;
  r.rearLedTwinkle = 2;
  r.parkingRecTime = 3;
  r.cutVoltage = 2;
  r.lcdBright = 1;
  r.drivingImpact = 3;
  r.motionSensitivity = 2;
  r.parkRecSet = 1;
  r.parkingImpact = 2;
  lane_defaults(&r);
  return r;
}

TinyCfg default_tinycfg() {
  TinyCfg r{};
  std::memcpy(r.tag, kNandTag, 4);
  r.utcOffset = 81;
  lane_defaults(&r);
  return r;
}

GsensorStorage default_gsensor() {
  GsensorStorage r{};
  std::memcpy(r.tag, kNandTag, 4);
  return r;
}

void encode_sysenv(const SysInfo& r, uint8_t out[kSysEnvBytes]) {
  put32(out, SYSENV_MAGIC);
  words_out(r, 0, out + 4);
}

bool decode_sysenv(const uint8_t* in, size_t n, SysInfo* out) {
  // The length is tested first, so get32 does not read past a short buffer.
  if (n < kSysEnvBytes || get32(in) != SYSENV_MAGIC) return false;
  // Decoded into a local because the model tag can be checked only after conversion; *out is
  // written once it has passed.
  SysInfo r;
  words_in(in + 4, 0, &r);
  if (r.modelTag[0] != 'Q' || r.modelTag[1] != '7' || r.modelTag[2] != '3') return false;
  *out = r;
  return true;
}

// The tag's four bytes stay as they are; the zero tail is words too.
void encode_tiny(const TinyCfg& r, uint8_t out[kNandRecordBytes]) { words_out(r, 4, out); }
void decode_tiny(const uint8_t in[kNandRecordBytes], TinyCfg* out) { words_in(in, 4, out); }
void encode_gsensor(const GsensorStorage& r, uint8_t out[kNandRecordBytes]) { words_out(r, 4, out); }
void decode_gsensor(const uint8_t in[kNandRecordBytes], GsensorStorage* out) { words_in(in, 4, out); }

// kNandTag has no terminating zero, so exactly four bytes are compared and the input must hold at
// least that many.
bool has_nand_tag(const uint8_t* in) { return std::memcmp(in, kNandTag, 4) == 0; }

}  // namespace settings
