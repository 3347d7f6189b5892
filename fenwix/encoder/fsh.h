// The frame-stream header (FSH): the 72-byte record in front of every entry
// of the encoder's output ring, stored again beside every frame of a
// recording. Little-endian; bit fields count from bit 0 of each byte.
//
//  0-3   start code 0x000001FF (bytes FF 01 00 00)
//  4-6   fixed 0x0A 0x26 0x03
//  7     seqnum, per channel, wraps at 256
//  8     ch (bits 0-3): 0 front, 1 rear, 2/3 sub-streams of cameras 0/1
//  9     res (bits 0-3); len = u32 at byte 8 >> 12 (20 bits, header included)
//  12-15 sec (capture time, seconds since 1970)
//  18    codectype (bits 5-6)
//  20-22 vl: 19 bits (bytes 20, 21, byte 22 bits 0-2), video payload length
//  22-23 al: 13 bits = byte 23 * 32 + (byte 22 >> 3), sound payload length
//  26-27 msec (0..999)
//  28    vop (bits 0-1, 1 = I-frame), fps (bits 2-6)
//  29    marker (bit 0), fc (bits 2-7: index within the GOP)
//  30    video (bit 1), early sound (bit 7, set by the pop)
//  40-51 G-sensor x, y, z (f32)
//  52    dir_lati (bits 0-1), dir_long (bits 2-3), reserved 12 bits to byte 53
//  56-71 speed, lati, longi (f32), time (u32) of the GPS fix
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fenwix {

constexpr size_t FSH_SIZE = 72;
constexpr uint32_t FSH_START_CODE = 0x000001FF;
constexpr uint32_t FSH_MAX_LEN = (1u << 20) - 1;  // 20-bit len field
constexpr uint32_t FSH_MAX_VL = (1u << 19) - 1;
constexpr uint32_t FSH_MAX_AL = (1u << 13) - 1;

struct FSH {
  uint8_t raw[FSH_SIZE];

  // All zero but the start code and the fixed bytes.
  static FSH blank() {
    FSH h{};
    h.raw[0] = 0xFF;
    h.raw[1] = 0x01;
    h.raw[4] = 0x0A;
    h.raw[5] = 0x26;
    h.raw[6] = 0x03;
    return h;
  }
  static FSH from(const void* p) {
    FSH h;
    std::memcpy(h.raw, p, FSH_SIZE);
    return h;
  }

  uint32_t u32(size_t off) const {
    return raw[off] | (raw[off + 1] << 8) | (raw[off + 2] << 16) | (uint32_t(raw[off + 3]) << 24);
  }
  void put_u32(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) raw[off + i] = uint8_t(v >> (8 * i));
  }
  float f32(size_t off) const {
    uint32_t v = u32(off);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
  void put_f32(size_t off, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put_u32(off, v);
  }

  bool start_ok() const { return u32(0) == FSH_START_CODE; }
  uint8_t seqnum() const { return raw[7]; }
  uint8_t ch() const { return raw[8] & 0x0F; }
  uint8_t res() const { return raw[9] & 0x0F; }
  uint32_t len() const { return u32(8) >> 12; }
  uint32_t sec() const { return u32(12); }
  uint8_t codectype() const { return (raw[18] >> 5) & 0x3; }
  uint32_t vl() const { return raw[20] | (raw[21] << 8) | ((raw[22] & 0x7u) << 16); }
  uint32_t al() const { return raw[23] * 32u + (raw[22] >> 3); }
  uint16_t msec() const { return uint16_t(raw[26] | (raw[27] << 8)); }
  uint8_t vop() const { return raw[28] & 0x3; }
  uint8_t fps() const { return (raw[28] >> 2) & 0x1F; }
  bool marker() const { return raw[29] & 0x1; }
  uint8_t fc() const { return raw[29] >> 2; }
  bool video() const { return raw[30] & 0x2; }
  bool early_sound() const { return raw[30] & 0x80; }
  float gs_x() const { return f32(40); }
  float gs_y() const { return f32(44); }
  float gs_z() const { return f32(48); }
  uint8_t dir_lati() const { return raw[52] & 0x3; }
  uint8_t dir_long() const { return (raw[52] >> 2) & 0x3; }
  float speed() const { return f32(56); }
  float lati() const { return f32(60); }
  float longi() const { return f32(64); }
  uint32_t gps_time() const { return u32(68); }
  // Capture time in milliseconds since 1970.
  int64_t time_ms() const { return int64_t(sec()) * 1000 + msec(); }

  void set_seqnum(uint8_t v) { raw[7] = v; }
  void set_ch(uint8_t v) { raw[8] = uint8_t((raw[8] & 0xF0) | (v & 0x0F)); }
  void set_res(uint8_t v) { raw[9] = uint8_t((raw[9] & 0xF0) | (v & 0x0F)); }
  // len shares the u32 at byte 8 with ch and res (its low 12 bits).
  void set_len(uint32_t v) { put_u32(8, (u32(8) & 0xFFFu) | ((v & FSH_MAX_LEN) << 12)); }
  void set_sec(uint32_t v) { put_u32(12, v); }
  void set_codectype(uint8_t v) { raw[18] = uint8_t((raw[18] & ~0x60) | ((v & 0x3) << 5)); }
  void set_vl(uint32_t v) {
    raw[20] = uint8_t(v);
    raw[21] = uint8_t(v >> 8);
    raw[22] = uint8_t((raw[22] & 0xF8) | ((v >> 16) & 0x7));
  }
  void set_al(uint32_t v) {
    raw[22] = uint8_t((raw[22] & 0x07) | ((v & 0x1F) << 3));
    raw[23] = uint8_t((v >> 5) & 0xFF);
  }
  void set_msec(uint16_t v) {
    raw[26] = uint8_t(v);
    raw[27] = uint8_t(v >> 8);
  }
  void set_vop(uint8_t v) { raw[28] = uint8_t((raw[28] & ~0x3) | (v & 0x3)); }
  void set_fps(uint8_t v) { raw[28] = uint8_t((raw[28] & 0x83) | ((v & 0x1F) << 2)); }
  void set_marker(bool on) { raw[29] = uint8_t((raw[29] & ~0x1) | (on ? 1 : 0)); }
  void set_fc(uint8_t v) { raw[29] = uint8_t((raw[29] & 0x03) | ((v & 0x3F) << 2)); }
  void set_video(bool on) { raw[30] = uint8_t((raw[30] & ~0x2) | (on ? 2 : 0)); }
  void set_early_sound(bool on) { raw[30] = uint8_t((raw[30] & 0x7F) | (on ? 0x80 : 0)); }
  void set_gsensor(float x, float y, float z) {
    put_f32(40, x);
    put_f32(44, y);
    put_f32(48, z);
  }
  void set_gps(uint8_t dir_lati, uint8_t dir_long, uint16_t reserved, float speed, float lati, float longi,
               uint32_t time) {
    raw[52] = uint8_t((dir_lati & 0x3) | ((dir_long & 0x3) << 2) | ((reserved & 0xF) << 4));
    raw[53] = uint8_t(reserved >> 4);
    put_f32(56, speed);
    put_f32(60, lati);
    put_f32(64, longi);
    put_u32(68, time);
  }
};
static_assert(sizeof(FSH) == FSH_SIZE, "the FSH is 72 bytes");

// The byte in an entry that the pop marks for early sound.
constexpr size_t FSH_EARLY_SOUND_BYTE = 30;

}  // namespace fenwix
