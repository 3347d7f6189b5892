// The still-frame copy into shared memory 2580 (see encoder.snapshot.h).
#include "encoder/encoder.snapshot.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/control_message.h"
#include "encoder/encoder.video.h"
#include "hal/orchard/hal_capture.h"
#include "system/system.device.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

// Serves one still-frame request at a time and picks between two paths. The playback path has the
// capture layer fill its frame map, copies that map into a shared memory segment and reports the
// outcome by control message. The live path freezes the cameras, requests their frames and
// unfreezes them without copying anything. Both run under g_capture_mu, which snapshot_capture
// takes before it chooses.
constexpr const char* kSrc = "encoder/encoder.snapshot";

std::mutex g_capture_mu;

void confirm(int32_t value, int line) {
  send_control_value_from(dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_CAPTURE_CFM, value, 0, kSrc, line);
}

int playback_capture(int value) {
  const int w = value == 1 ? 1920 : 1280, h = value == 1 ? 1080 : 720;
  std::printf("[%s:%d] ##############front############## %d * %d\n", kSrc, __LINE__, w, h);
  const CaptureWindow win{0, 0, uint16_t(w), uint16_t(h)};
  // The lock spans the capture request and the memcpy, so the map can't be refilled by another
  // holder in between. Each exit drops it before the 100 ms sleep.
  std::unique_lock<std::mutex> map_lock(hal_capture_frame_map_mutex());
  const int rc = hal_capture_frame(0, 1, win, win);
  uint8_t* map = hal_capture_frame_map();
  if (rc < 0 || map == nullptr) {
    // The frame map holds no frame of this request: nothing to copy.
    std::printf("[%s:%d] capture failed, no frame copied\n", kSrc, __LINE__);
    map_lock.unlock();
    sleep_ms(100);
    confirm(kCaptureCfmFailed, __LINE__);
    return -1;
  }
  std::printf("[%s:%d] capture OK ######### %d * %d\n", kSrc, __LINE__, w, h);
  void* seg = get_shm(dashcam::SHM_CAPTURE_KEY, dashcam::SHM_CAPTURE_SIZE);
  if (seg == nullptr) {
    std::printf("[%s:%d] segment %d missing, no frame copied\n", kSrc, __LINE__, dashcam::SHM_CAPTURE_KEY);
    map_lock.unlock();
    sleep_ms(100);
    confirm(kCaptureCfmFailed, __LINE__);
    return -1;
  }
  std::memcpy(seg, map, snapshot_copy_bytes(value));
  map_lock.unlock();
  sleep_ms(100);
  confirm(kCaptureCfmOk, __LINE__);
  release_shm(seg);
  // Success returns -1 too; only the confirmation tells the outcomes apart.
  return -1;
}

int live_capture() {
  const int cameras = MAX_CAMERA_CHANNEL >= 2 ? 2 : 1;
  const EncoderParam* p = encoder_video_params();
  for (int c = 0; c < cameras; ++c) hal_capture_freeze(1);
  // With one camera win[1] stays all zero and is still passed on.
  CaptureWindow win[2] = {};
  for (int c = 0; c < cameras; ++c) win[c] = CaptureWindow{0, 0, p[c].width, p[c].height};
  hal_capture_frame(1, cameras, win[0], win[1]);
  std::printf("[%s:%d] capture OK ######### %d * %d\n", kSrc, __LINE__, win[0].width, win[0].height);
  std::printf("[%s:%d] Unsupported Capture Function\n", kSrc, __LINE__);
  for (int c = 0; c < cameras; ++c) hal_capture_freeze(0);
  return 0;
}

}  // namespace

size_t snapshot_copy_bytes(int value) { return value == 1 ? size_t(1920) * 1080 * 2 : size_t(1280) * 720 * 2; }

int snapshot_capture(int live, int value) {
  // A second request gives up at once instead of queueing behind the 100 ms sleep.
  std::unique_lock<std::mutex> lk(g_capture_mu, std::try_to_lock);
  if (!lk.owns_lock()) return -1;
  return live == 1 ? live_capture() : playback_capture(value);
}

}  // namespace fenwix
