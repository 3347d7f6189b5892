// The disk manager thread (mailbox 100).
#include "disk/disk.manager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "common/control_message.h"
#include "disk/disk.vonk.h"
#include "encoder/encoder.video.h"
#include "system/system.device.h"
#include "system/system.manager.h"

namespace fenwix {

namespace {

// Runs one thread that takes at most one message per turn, acts on it, then makes a quota pass and
// sleeps for the time that pass returns. g_thread, guarded by g_thread_mutex, records the running
// thread so that a second start does nothing. Stopping goes through the same mailbox: the close
// message ends the loop, and deinit_disk_manager then joins.
constexpr const char* kSrc = "disk/disk.manager";

struct DiskThread {
  std::thread thread;
};
std::mutex g_thread_mutex;
// Lives until the process ends: the power-off paths exit() with the thread
// still running, so nothing may try to destroy a joinable thread then.
DiskThread* g_thread = nullptr;

}  // namespace

void t_disk_manager() {
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, "t_disk_manager",
              static_cast<long>(::syscall(SYS_gettid)));
  for (;;) {
    ControlMessage m{};
    if (recv_control_message(&m, dashcam::MBOX_DISK, true) > 0) {
      // Tested outside the switch, where a break would leave only the switch and not the loop.
      if (m.code == dashcam::MSG_DISK_MAN_CLOSE) break;
      switch (m.code) {
        case dashcam::MSG_SDCARD_INSERT:
          std::printf("%s::%d >>MSG_SDCARD_INSERT\n", kSrc, __LINE__);
          break;
        case dashcam::MSG_SDCARD_EJECT:
          std::printf("%s::%d >>MSG_SDCARD_EJECT!! SYSTEM RESTART! RIGHT NOW!!!!\n", kSrc, __LINE__);
          encoder_stop_all();
          break;
        case dashcam::MSG_UI_SET_MEMORYRATIO:
          std::printf("%s::%d >> MSG_UI_SET_MEMORYRATIO\n", kSrc, __LINE__);
          // The preset has to be in place before the quotas are worked out from it.
          disk_apply_ratio_preset(m.value);
          disk_quota_recompute();
          break;
        case dashcam::MSG_UI_DISK_KEEP:
          std::printf("%s::%d >> MSG_UI_DISK_KEEP\n", kSrc, __LINE__);
          disk_keep_recount();
          break;
        default:
          break;
      }
    }
    // This sleep also bounds how soon the next message is seen.
    sleep_ms(disk_quota_pass());
  }
  std::printf("%s::%d >>MSG_DISK_MAN_CLOSE\n", kSrc, __LINE__);
}

int init_disk_manager_at(const char* base, int cameras) {
  std::lock_guard<std::mutex> lk(g_thread_mutex);
  // A manager already running counts as success, and the new base and cameras are ignored.
  if (g_thread) return 1;
  auto* t = new DiskThread;
  // Runs before the thread exists, so its first pass does not race with this setup.
  if (qx_disk_manage_init(base, cameras) == 0) std::printf("qx_disk_manage_init() :: failed\n");
  try {
    t->thread = std::thread(t_disk_manager);
  } catch (...) {
    std::printf("%s:%d:: ERROR. t_disk_manager Loop : TH_CREATE\n", kSrc, __LINE__);
    // g_thread has not been set yet, so a later call can try again.
    delete t;
    return 0;
  }
  g_thread = t;
  return 1;
}

int close_disk_manager() {
  return send_control_value_from(dashcam::MBOX_DISK, dashcam::MSG_DISK_MAN_CLOSE, 0, 0, kSrc, __LINE__);
}

void deinit_disk_manager() {
  DiskThread* t = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_thread_mutex);
    t = g_thread;
    // Clearing the pointer under the lock means that only one caller gets to join and delete the
    // thread.
    g_thread = nullptr;
  }
  if (!t) return;
  // The close must go out before the join, which would otherwise wait on a loop that has no reason
  // to end.
  close_disk_manager();
  if (t->thread.joinable()) t->thread.join();
  delete t;
}

}  // namespace fenwix
