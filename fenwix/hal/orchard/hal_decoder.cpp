// The video decoder's hardware layer (/dev/vpu_dec, /dev/vpu_mgr).
#include "hal/orchard/hal_decoder.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "board/device.h"

namespace fenwix {
namespace {

// Feeds encoded frames to the video decoder through an input area mapped from its device. The
// first start opens the decoder and the codec manager, sets clock and channel, maps the area and
// sends the start record; later starts send that record alone. Each push asks the driver for an
// offset, copies the frame there and reports its length. Descriptors and mapping are kept in
// globals without a lock and are not released by a stop.
constexpr const char* kMgrPath = "/dev/vpu_mgr";
constexpr const char* kSrc = "hal/orchard/hal_decoder";

// The two built-in rectangles of the start record.
constexpr DecoderRect kRectA{0, 0, 640, 360};
constexpr DecoderRect kRectB{0, 0, 720, 480};

int g_dec_fd = -1;
int g_mgr_fd = -1;
uint8_t* g_map = nullptr;
size_t g_map_size = 0;
int g_opened = -1;  // the descriptor once open

}  // namespace

// Fills map and map_size only on success; any failure after the open closes the decoder again. A
// manager that cannot be opened is only logged, and the clock is then left unset.
int _set_decoder_parameter(int channel, uint8_t** map, size_t* map_size) {
  // On the simulated board the decoder's stand-in is registered with the
  // other video devices at the capture bring-up, which comes first.
  int fd = board::dev_open(kDecoderPath, O_RDWR);
  if (fd < 0) {
    std::printf("[%s:%d] Open [%s] failed\n", kSrc, __LINE__, kDecoderPath);
    std::printf("[%s:%s:%d] error ============>\n", kSrc, "_set_decoder_parameter", __LINE__);
    return -1;
  }
  // Kept across calls, so a retry after a decoder failure reuses the open manager.
  if (g_mgr_fd < 0) {
    g_mgr_fd = board::dev_open(kMgrPath, O_RDWR);
    if (g_mgr_fd < 0) std::printf("#################################### %s open error\n", kMgrPath);
  }
  if (g_mgr_fd > 0) {
    uint32_t clock[6] = {0, 1920, 1080, 0, 30, 0};
    board::dev_ioctl(g_mgr_fd, DEC_MGR_SET_CLOCK, clock);
    std::printf(">>>>> [%s:%d] set clock file\n", kSrc, __LINE__);
  }
  uint32_t param[DEC_CHANNEL_PARAM_SIZE / 4] = {};
  param[1] = uint32_t(channel);
  param[2] = 5;
  param[5] = 5;
  param[6] = 5;
  // Starts as failed, so that a refused channel parameter and a failed mapping both end in the one
  // cleanup below.
  void* p = MAP_FAILED;
  if (board::dev_ioctl(fd, DEC_SET_CHANNEL_PARAM, param) < 0) {
    std::printf("[%s:%d] Decoder DEC_SET_CHANNEL_PARAM failed\n", kSrc, __LINE__);
  } else {
    p = board::dev_mmap(nullptr, DEC_INPUT_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) std::printf("[%s:%d] Decoder mmap failed\n", kSrc, __LINE__);
  }
  if (p == MAP_FAILED) {
    board::dev_close(fd);
    std::printf("[%s:%s:%d] error ============>\n", kSrc, "_set_decoder_parameter", __LINE__);
    return -1;
  }
  *map = static_cast<uint8_t*>(p);
  *map_size = DEC_INPUT_MAP_SIZE;
  return fd;
}

int fwx_playback_start(int fd, int channel, const DecoderRect& a, const DecoderRect& b) {
  // Rectangle a gives words 0 to 5, its size standing both before and after its origin; rectangle
  // b follows in words 9 to 12 as origin, then size. With the built-in pair, words 0 and 1 are 640
  // and 360 and word 11 is 720.
  uint32_t rec[DEC_START_WORDS] = {a.width, a.height, a.x, a.y, a.width, a.height, 30, 0, 0,
                                   b.x,     b.y,      b.width, b.height, 1, 30, 0, 0};
  int ret = board::dev_ioctl(fd, VDEC_START, rec);
  std::printf("[%s:%d] %d ch : dec_fd = %d, ret : %d, fwx_playback_start. VDEC_START OK!!!\n", kSrc, __LINE__,
              channel, fd, ret);
  if (ret < 0) return -1;
  std::printf("[%s:%d] %d ch : dec_fd = %d, fwx_playback_start. VDEC_START OK!!!\n", kSrc, __LINE__, channel, fd);
  return 0;
}

int hal_decoder_start() {
  if (g_opened < 0) {
    g_dec_fd = _set_decoder_parameter(0, &g_map, &g_map_size);
    if (g_dec_fd < 0) {
      std::printf("[%s:%d] open [%s] failed\n", kSrc, __LINE__, kDecoderPath);
      // g_opened is still -1 here, so the next start tries to open the device again.
      return 0;
    }
    std::printf("[%s:%d] Open [%s] OK!!!\n", kSrc, __LINE__, kDecoderPath);
    // Set before the start request, so if that request fails the next call repeats only the
    // request and does not open and map a second time.
    g_opened = g_dec_fd;
    if (fwx_playback_start(g_dec_fd, 0, kRectA, kRectB) < 0) {
      std::printf("[%s:%d] start decoder error!\n", kSrc, __LINE__);
      return -1;
    }
    std::printf("[%s:%d] start decoder OK!!!\n", kSrc, __LINE__);
    return 0;
  }
  return fwx_playback_start(g_dec_fd, 0, kRectA, kRectB);
}

int hal_decoder_stream_push(const uint8_t* data, size_t length) {
  if (data == nullptr) {
    std::printf(">>>>> [%s:%d] pData is NULL\n", kSrc, __LINE__);
    return -1;
  }
  uint32_t offset = 0;
  if (g_dec_fd < 0 || board::dev_ioctl(g_dec_fd, V_DECODER_BUFFER_QUARY, &offset) < 0) {
    std::printf(">>>>> [%s:%d] vpu ioctl err : cmd(V_DECODER_BUFFER_QUARY) = 0x%x\n", kSrc, __LINE__,
                unsigned(V_DECODER_BUFFER_QUARY));
    return 1;
  }
  // The driver's offset is outside input: the frame must fit behind it.
  if (g_map == nullptr || offset > g_map_size || length > g_map_size - offset) {
    // Reached, for example, by an 8-byte frame at offset 5242876, where only 4 of the 5242880
    // bytes are left. An offset beyond the area is caught by the earlier comparison, which keeps
    // the unsigned subtraction from wrapping.
    std::printf(">>>>> [%s:%d] frame of %zu bytes at offset %u does not fit the %zu-byte input area, dropped\n",
                kSrc, __LINE__, length, offset, g_map_size);
    return 1;
  }
  // The copy must come before the push, which passes just length and offset and relies on the
  // bytes already being in place.
  std::memcpy(g_map + offset, data, length);
  uint32_t push[3] = {uint32_t(length), 0, offset};
  if (board::dev_ioctl(g_dec_fd, V_DECODER_STREAM_PUSH, push) < 0)
    std::printf(">>>>> [%s:%d] vpu ioctl err : cmd(V_DECODER_STREAM_PUSH) = 0x%x\n", kSrc, __LINE__,
                unsigned(V_DECODER_STREAM_PUSH));
  return 1;
}

int hal_decoder_cmd44() {
  if (g_dec_fd >= 0) board::dev_ioctl(g_dec_fd, VDEC_CMD44, nullptr);
  return 1;
}

int hal_decoder_set_debug(int on) {
  if (g_dec_fd >= 0) {
    uint32_t w = on == 1 ? 1 : 0;
    board::dev_ioctl(g_dec_fd, VDEC_DEBUG, &w);
    std::printf("[%s:%d][..... encoder debug message : %s .....\n", kSrc, __LINE__, on == 1 ? "ON" : "OFF");
  }
  return 1;
}

// Leaves the device open and the area mapped, which is why hal_decoder_start can resume with the
// start request alone. A decoder that was never opened gives -1.
int hal_decoder_stop() {
  if (g_dec_fd < 0 || board::dev_ioctl(g_dec_fd, VDEC_STOP, nullptr) < 0) {
    std::printf("[%s:%d] >>>>> stop decoder failed\n", kSrc, __LINE__);
    return -1;
  }
  std::printf("[%s:%d] >>>>> stop decoder\n", kSrc, __LINE__);
  return 0;
}

int hal_decoder_is_open() { return g_opened >= 0 ? 1 : 0; }

}  // namespace fenwix
