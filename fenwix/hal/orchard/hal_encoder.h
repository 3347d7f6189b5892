// The video encoder's hardware layer: the management device (clock) and the
// encoder device (configuration, start/stop/reset, rates, sound hand-over,
// output wait and the mapped output ring). One device state per program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devices/vpu.h"

namespace fenwix {

// One encoder channel's settings (0 front, 1 rear, 2/3 their sub-streams).
struct EncoderParam {
  uint32_t standard;
  uint32_t fps;
  uint32_t res;
  uint32_t pal;
  uint32_t substream;
  uint32_t bitrate;  // kbit/s
  uint16_t width, height;
  uint16_t width2, height2;
  uint32_t fps2;
  uint32_t snapshot;
  uint32_t init_quant, min_quant, max_quant;
};

constexpr size_t ENC_PARAM_BLOCK_SIZE = devices::VPU_PARAM_BLOCK;
constexpr size_t ENC_PARAM_ENTRY_SIZE = devices::VPU_PARAM_ENTRY;
constexpr size_t ENC_RATE_RECORD_SIZE = devices::VPU_RATE_RECORD;
constexpr size_t ENC_AUDIO_BLOCK_SIZE = devices::VPU_AUDIO_BLOCK;
// The mapped output ring, and the part of it that holds entries.
constexpr uint32_t ENC_RING_MAP_SIZE = devices::VPU_RING_MAP;
constexpr uint32_t ENC_RING_DATA_SIZE = devices::VPU_RING_DATA;

// The rate record of request 38: u32 0, then six arrays indexed by channel.
struct EncoderRate {
  uint32_t zero;
  uint32_t enable[4];
  uint32_t fps[4];
  uint32_t gop[4];
  uint32_t bitrate[4];
  uint32_t max_quant[4];
  uint32_t min_quant[4];
};
static_assert(sizeof(EncoderRate) == ENC_RATE_RECORD_SIZE, "rate record");

int hal_encoder_open();
// The encoder descriptor, or 0 on failure.
int hal_encoder_set_video_mode(int cameras, const EncoderParam param[4]);
int hal_encoder_start();
int hal_encoder_stop();
int hal_encoder_reset();
// Blocks until the encoder has new output; returns at once on a stop or
// reset and after the driver's time-out. 0 when new output came.
int hal_encoder_wait();
int hal_encoder_change_rate(const EncoderRate& rate);
int hal_encoder_set_debug(int on);
// Hands one 4,096-byte sound block over; -1 when not open or when another
// caller holds the push lock (the block is dropped, never waited for).
int hal_encoder_push_audio(const uint8_t* block);
int hal_encoder_set_audio_size(uint32_t bytes);
void hal_encoder_set_clock();
void* hal_encoder_map(size_t length, int fd);
int hal_encoder_unmap(void* addr, size_t length);
int hal_encoder_fd();
// The parameter block last sent (tests; nullptr before the first open).
const uint8_t* hal_encoder_param_block();
// Closes both devices and forgets the state (tests, orderly end).
void hal_encoder_close();

}  // namespace fenwix
