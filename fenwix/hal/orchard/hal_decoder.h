// The video decoder's hardware layer: the decoder device /dev/vpu_dec with
// its mapped 5 MiB input area, and the codec manager /dev/vpu_mgr for the
// clock. Playback opens the device at its first start and keeps it, with its
// mapping, for the life of the program; frames go in one at a time by
// offset (query the offset, copy the frame there, push its length).
//
// Requests (records little-endian u32 words):
//   vpu_mgr 10  clock {0, 1920, 1080, 0, 30, 0}
//   vpu_dec 11  channel parameter, 96 bytes: word 1 channel, words 2, 5, 6 = 5
//           42  start, 17 words built from the rectangles A and B
//           40  input offset query (the driver fills one word)
//           41  push {length, unused, offset}
//           43  stop (argument 0), 44 reset (argument 0), 45 debug (word)
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenwix {

constexpr const char* kDecoderPath = "/dev/vpu_dec";
constexpr size_t DEC_INPUT_MAP_SIZE = 5 * 1024 * 1024;
constexpr unsigned long DEC_MGR_SET_CLOCK = 10;
constexpr unsigned long DEC_SET_CHANNEL_PARAM = 11;
constexpr unsigned long V_DECODER_BUFFER_QUARY = 40;
constexpr unsigned long V_DECODER_STREAM_PUSH = 41;
constexpr unsigned long VDEC_START = 42;
constexpr unsigned long VDEC_STOP = 43;
constexpr unsigned long VDEC_CMD44 = 44;
constexpr unsigned long VDEC_DEBUG = 45;
constexpr size_t DEC_CHANNEL_PARAM_SIZE = 96;
constexpr size_t DEC_START_WORDS = 17;

struct DecoderRect {
  uint32_t x, y, width, height;
};

// Opens both devices, sets the clock and channel and maps the input area.
// The decoder descriptor, or -1 (the manager descriptor stays open).
int _set_decoder_parameter(int channel, uint8_t** map, size_t* map_size);
// 0 started (also 0 when the device could not be opened: playback then runs
// without a picture), -1 when the start request failed.
int hal_decoder_start();
int fwx_playback_start(int fd, int channel, const DecoderRect& a, const DecoderRect& b);
// 1, or -1 for no data. A frame that does not fit the input area behind the
// offset the driver gives is dropped with a log line.
int hal_decoder_stream_push(const uint8_t* data, size_t length);
int hal_decoder_cmd44();
int hal_decoder_set_debug(int on);
int hal_decoder_stop();
// 1 while the device is open (tests).
int hal_decoder_is_open();

}  // namespace fenwix
