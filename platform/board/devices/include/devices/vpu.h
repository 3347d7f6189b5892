// The encoder's request words and record sizes, as a driver's public header
// gives them: the board's stand-in serves them and the engine's hardware
// layer sends them, both from here.
//   /dev/vpu_mgr 10: clock record (seven u32)
//   /dev/vpu_enc 10 parameter block (764 bytes), 30 wait for output,
//     31 start, 32 stop, 33 reset, 38 rate record (100 bytes), 39 debug word,
//     40 sound block (4,096 bytes), 41 video standard word, 42 sound size word
#pragma once

#include <cstddef>
#include <cstdint>

namespace devices {

// Encoder requests.
constexpr unsigned long VPU_MGR_SET_CLOCK = 10;
constexpr unsigned long VPU_SET_PARAM = 10;
constexpr unsigned long VPU_WAIT = 30;
constexpr unsigned long VPU_START = 31;
constexpr unsigned long VPU_STOP = 32;
constexpr unsigned long VPU_RESET = 33;
constexpr unsigned long VPU_CHANGE_RATE = 38;
constexpr unsigned long VPU_DEBUG = 39;
constexpr unsigned long VPU_PUSH_AUDIO = 40;
constexpr unsigned long VPU_VIDEO_STANDARD = 41;
constexpr unsigned long VPU_AUDIO_SIZE = 42;

constexpr size_t VPU_PARAM_BLOCK = 764;
constexpr size_t VPU_PARAM_ENTRY = 152;
constexpr size_t VPU_RATE_RECORD = 100;
constexpr size_t VPU_AUDIO_BLOCK = 4096;
constexpr size_t VPU_RING_MAP = 0x2D00000;
constexpr uint32_t VPU_RING_DATA = 0x2C00000;
// Largest video payload the encoder hands out (the FSH vl field and the
// recorder's 512 KiB frame limit).
constexpr uint32_t VPU_MAX_FRAME = 512 * 1024 - 1;

}  // namespace devices
