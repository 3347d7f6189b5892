// The video encoder's hardware layer (/dev/vpu_mgr, /dev/vpu_enc).
#include "hal/orchard/hal_encoder.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "board/device.h"
#include "devices/vpu.h"

namespace fenwix {
namespace {

// Keeps one pair of device descriptors and one heap block for the program and turns each call into
// an ioctl on them. hal_encoder_open builds that state on demand; setting the video mode,
// starting, stopping and resetting call it themselves, while the wait, rate, debug and sound calls
// return early when the encoder device is not open. Settings go from the EncoderParam records
// through fill_entry into the block, which VPU_SET_PARAM then hands over as a whole.
// hal_encoder_close frees the state and restores the starting values, so a later call can open
// everything again.
constexpr const char* kMgrPath = "/dev/vpu_mgr";
constexpr const char* kEncPath = "/dev/vpu_enc";


int g_mgr_fd = -1;
int g_enc_fd = -1;
// Allocated zeroed by hal_encoder_open and reused until hal_encoder_close, so a byte that
// fill_entry skips keeps what the block held before.
uint8_t* g_block = nullptr;
std::mutex g_push_mu;

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Writes bytes 0 to 59 and 92 to 103 of an entry and leaves 60 to 91 untouched. The offsets are
// the layout the driver reads, so a field cannot move without changing the record. The 16-bit
// width and height widen to 32 bits in put32.
void fill_entry(uint8_t* e, uint32_t index, uint32_t enable, const EncoderParam& p) {
  put32(e + 0, index);
  put32(e + 4, enable);
  put32(e + 8, 0);
  put32(e + 12, 0);
  put32(e + 16, 0);
  put32(e + 20, p.init_quant);
  put32(e + 24, p.max_quant);
  put32(e + 28, p.min_quant);
  put32(e + 32, p.fps);
  put32(e + 36, p.bitrate);
  put32(e + 40, p.fps);  // one key frame a second
  put32(e + 44, p.width);
  put32(e + 48, p.height);
  put32(e + 52, p.width);
  put32(e + 56, p.height);
  std::memset(e + 92, 0, 12);
}

void log_entry(int i, const EncoderParam& p) {
  std::printf(
      ">>>>> app[%s:%d] enc[%d]: res:%dx%d, fps:%d, bitrate:%d, gop:%d, substream:%d, init_quant:%d, "
      "min_quant:%d, max_quant:%d <<<<<\n",
      __func__, __LINE__, i, p.width, p.height, int(p.fps), int(p.bitrate), int(p.fps), int(p.substream),
      int(p.init_quant), int(p.min_quant), int(p.max_quant));
}

// Shared body of start, stop and reset: opens the devices if needed and folds the outcome into 1
// or 0.
int simple_request(unsigned long req, const char* ok, const char* fail) {
  if (hal_encoder_open() != 1) return 0;
  // The parameter block goes along as the argument; before the first hal_encoder_set_video_mode it
  // has no entries filled in.
  if (board::dev_ioctl(g_enc_fd, req, g_block) < 0) {
    std::printf("[%s:%d] >>>>> %s\n", __func__, __LINE__, fail);
    return 0;
  }
  std::printf("[%s:%d] >>>>> %s\n", __func__, __LINE__, ok);
  return 1;
}

}  // namespace

int hal_encoder_open() {
  // Each resource is tested on its own, so a call after a partial failure resumes where the last
  // one stopped. If the encoder node failed to open, the block and the management descriptor are
  // kept and the next call retries just the encoder node.
  if (g_block && g_enc_fd >= 0) return 1;
  if (!g_block) {
    g_block = static_cast<uint8_t*>(std::calloc(1, ENC_PARAM_BLOCK_SIZE));
    if (!g_block) {
      std::printf("[%s:%d] MALLOC FAIL\n", __func__, __LINE__);
      return 0;
    }
  }
  if (g_mgr_fd < 0) {
    g_mgr_fd = board::dev_open(kMgrPath, O_RDWR);
    if (g_mgr_fd < 0) {
      std::printf("Open [%s] failed: %s\n", kMgrPath, std::strerror(errno));
      return 0;
    }
    std::printf(">>>>> encoder management open success fd=%d\n", g_mgr_fd);
    // Runs right after the management device is opened and before the encoder device is, so later
    // calls do not repeat the clock request.
    if (g_mgr_fd > 0) hal_encoder_set_clock();
  }
  if (g_enc_fd < 0) {
    g_enc_fd = board::dev_open(kEncPath, O_RDWR);
    if (g_enc_fd < 0) {
      std::printf("Open [%s] failed: %s\n", kEncPath, std::strerror(errno));
      return 0;
    }
    std::printf(">>>>> encoder open success fd=%d\n", g_enc_fd);
  }
  return 1;
}

// param must hold four records even for one camera: cameras = 1 reads records 0 and 2, cameras = 2
// reads all four. Other counts are clamped to 1 or 2.
int hal_encoder_set_video_mode(int cameras, const EncoderParam param[4]) {
  if (hal_encoder_open() != 1) {
    std::printf("%s:%d:: get_default_encoder_parameter() fail.\n", __func__, __LINE__);
    return 0;
  }
  if (cameras < 1) cameras = 1;
  if (cameras > 2) cameras = 2;
  // Record 0 decides the standard for both cameras; a pal value above 1 falls back to 0.
  uint32_t standard = param[0].pal > 1 ? 0 : param[0].pal;
  board::dev_ioctl(g_enc_fd, devices::VPU_VIDEO_STANDARD, &standard);
  std::printf("[%s:%d] set video mode : %d\n", __func__, __LINE__, int(standard));
  // This word fills the first four bytes, which is why the entries below start at offset 4.
  put32(g_block, 5);
  for (int i = 0; i < cameras; ++i) {
    fill_entry(g_block + 4 + ENC_PARAM_ENTRY_SIZE * i, uint32_t(i), 1, param[i]);
    log_entry(i, param[i]);
  }
  // Sub-stream entries carry the sub-stream record and channel of their
  // camera (records 2 and 3), also when only the front camera runs.
  for (int i = 0; i < cameras; ++i) {
    const EncoderParam& sub = param[i + 2];
    // A disabled sub-stream still gets its entry written, with enable 0, so that it replaces an
    // entry enabled by an earlier call.
    uint32_t enable = param[i].substream == 1 ? 1 : 0;
    // Sub-stream entries are packed directly behind the camera entries, but their index stays i +
    // 2. With one camera the sub-stream sits in slot 1 with index 2; with two cameras slots 2 and
    // 3 carry indexes 2 and 3.
    fill_entry(g_block + 4 + ENC_PARAM_ENTRY_SIZE * (cameras + i), uint32_t(i + 2), enable, sub);
    if (enable) log_entry(i + 2, sub);
  }
  if (board::dev_ioctl(g_enc_fd, devices::VPU_SET_PARAM, g_block) < 0) {
    std::printf("%s:%d:: set_encoder_parameter() fail.\n", __func__, __LINE__);
    return 0;
  }
  std::printf("HAL:: %s => OK\n", __func__);
  return g_enc_fd;
}

int hal_encoder_start() { return simple_request(devices::VPU_START, "Start Encoder", "start encoder failed"); }
int hal_encoder_stop() { return simple_request(devices::VPU_STOP, "stop Encoder", "stop encoder failed"); }
int hal_encoder_reset() {
  // The caller is blocked for these 200 ms on every reset, before the device is even checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return simple_request(devices::VPU_RESET, "reset Encoder", "reset encoder failed");
}

int hal_encoder_wait() {
  if (g_enc_fd < 0) return -1;
  return board::dev_ioctl(g_enc_fd, devices::VPU_WAIT, nullptr) < 0 ? -1 : 0;
}

int hal_encoder_change_rate(const EncoderRate& rate) {
  if (g_enc_fd < 0) {
    std::printf("[%s:%d] open yet\n", __func__, __LINE__);
    return 0;
  }
  board::dev_ioctl(g_enc_fd, devices::VPU_CHANGE_RATE, const_cast<EncoderRate*>(&rate));
  return 1;
}

int hal_encoder_set_debug(int on) {
  if (g_enc_fd < 0) return 0;
  uint32_t w = on ? 1 : 0;
  board::dev_ioctl(g_enc_fd, devices::VPU_DEBUG, &w);
  std::printf("[%s:%d][..... encoder debug message : %s .....\n", __func__, __LINE__, on == 1 ? "ON" : "OFF");
  return 1;
}

int hal_encoder_push_audio(const uint8_t* block) {
  if (g_enc_fd < 0) {
    std::printf("[%s:%d] open yet\n", __func__, __LINE__);
    return -1;
  }
  // lk lives until the function returns, so the lock covers the whole ioctl and two blocks cannot
  // be handed over at the same time.
  std::unique_lock<std::mutex> lk(g_push_mu, std::try_to_lock);
  if (!lk.owns_lock()) return -1;
  return board::dev_ioctl(g_enc_fd, devices::VPU_PUSH_AUDIO, const_cast<uint8_t*>(block));
}

int hal_encoder_set_audio_size(uint32_t bytes) {
  if (g_enc_fd < 0) {
    std::printf("[%s:%d] open yet\n", __func__, __LINE__);
    return 0;
  }
  return board::dev_ioctl(g_enc_fd, devices::VPU_AUDIO_SIZE, &bytes);
}

// Needs the management device and does not open it; hal_encoder_open calls this once it has the
// descriptor.
void hal_encoder_set_clock() {
  if (g_mgr_fd < 0) {
    std::printf("[%s:%d] Not open vpu fd\n", __func__, __LINE__);
    return;
  }
  uint32_t rec[7] = {2, 1920, 1080, 0x18000, 30, 0, 0};
  board::dev_ioctl(g_mgr_fd, devices::VPU_MGR_SET_CLOCK, rec);
  std::printf("[%s:%d] set clock [%dx%d]\n", __func__, __LINE__, 1920, 1080);
}

void* hal_encoder_map(size_t length, int fd) {
  // MAP_SHARED makes the driver's writes visible through the mapping. The result is passed on
  // untested, so the caller has to check it before use.
  return board::dev_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

int hal_encoder_unmap(void* addr, size_t length) {
  board::dev_munmap(addr, length);
  return 1;
}

int hal_encoder_fd() { return g_enc_fd; }
const uint8_t* hal_encoder_param_block() { return g_block; }

void hal_encoder_close() {
  if (g_enc_fd >= 0) board::dev_close(g_enc_fd);
  if (g_mgr_fd >= 0) board::dev_close(g_mgr_fd);
  // The -1 and null values are what hal_encoder_open tests to rebuild the state. A pointer taken
  // earlier from hal_encoder_param_block is no longer valid after the free below.
  g_enc_fd = g_mgr_fd = -1;
  std::free(g_block);
  g_block = nullptr;
}

}  // namespace fenwix
