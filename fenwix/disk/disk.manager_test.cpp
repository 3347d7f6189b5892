// The disk manager thread on mailbox 100: storage split, keep recount,
// recycling between messages, close.
#include "disk/disk.manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "board/testing.h"
#include "common/tick.h"
#include "disk/disk.vonk.h"
#include "system/system.config.h"
#include "system/system.manager.h"

namespace fenwix {
namespace {

namespace fs = std::filesystem;

// Drives the real manager thread through its mailbox on a temporary board, with this fixed probe
// standing for the card's space. Results appear on another thread, so each effect is polled for
// with eventually before the next message is sent. The steps build on each other: the total
// measured at the start is the base for the later quota and keep checks.
int big_card(const char*, DiskSpace* out) {
  *out = DiskSpace{64000000000ull, 10000000000ull};
  return 0;
}

template <typename F>
bool eventually(F f, int ms = 3000) {
  uint64_t end = dashcam::mono_ms() + ms;
  while (dashcam::mono_ms() < end) {
    if (f()) return true;
    sleep_ms(10);
  }
  // One last try after the deadline, in case the condition came true during the final sleep.
  return f();
}

TEST(DiskManager, ServesItsMailboxAndRecyclesBetweenMessages) {
  board::testing::TempBoard board;
  ASSERT_TRUE(board.ok()) << board.error();
  ASSERT_EQ(init_message_queues(), 1);
  SystemConfig* c = GetSystemConfig();
  std::memset(c, 0, sizeof *c);
  SetSystemConfigDefaults(c, 0, 0);  // Parking share 0
  // Set before the manager starts, because the start already measures the card.
  disk_set_space_probe(big_card);
  disk_set_removal_pause_ms(0);
  ASSERT_EQ(init_disk_manager_at("/mnt/SD0", 1), 1);
  for (const char* f : {"Driving", "Event", "Parking", "Images", "Keeping"})
    EXPECT_TRUE(fs::is_directory(board.at(std::string("/mnt/SD0/") + f))) << f;
  // Read before any message is sent, as the keep recount further down changes it.
  const int64_t total = disk_state()->total;
  ASSERT_GT(total, 0);

  // A parking recording closed with a share of 0 goes at the next pass.
  char name[128];
  ASSERT_EQ(qx_file_new_motion(name), 1);
  std::ofstream(board.at(name)).close();
  // Gives the file a size without writing 5 MB of data. It has to happen before the recording is
  // reported as created.
  fs::resize_file(board.at(name), 5000000);
  ASSERT_EQ(qx_file_created_motion(name), 1);
  EXPECT_TRUE(eventually([] { return disk_index_count(DISK_PARKING) == 0; }));

  send_control_value_from(dashcam::MBOX_DISK, dashcam::MSG_UI_SET_MEMORYRATIO, 3, 0, "test", __LINE__);
  EXPECT_TRUE(eventually([&] { return GetSystemConfig()->evt_ratio == 47; }));
  EXPECT_EQ(int32_t{GetSystemConfig()->inf_ratio}, 38);
  // The division comes first, as whole numbers, so the expected quota has to be computed in the
  // same order to match exactly.
  EXPECT_TRUE(eventually([&] { return disk_state()->folders[DISK_EVENT].quota == 47 * (total / 100); }));
  EXPECT_TRUE(fs::exists(board.at("/mnt/SD0/Configs/config.dat")));

  std::ofstream(board.at("/mnt/SD0/Keeping/20260101-100000_KEP_D1.avi")).close();
  fs::resize_file(board.at("/mnt/SD0/Keeping/20260101-100000_KEP_D1.avi"), 50000000);
  send_control_value_from(dashcam::MBOX_DISK, dashcam::MSG_UI_DISK_KEEP, 0, 0, "test", __LINE__);
  // The kept file's 50000000 bytes come off the total that the folders share.
  EXPECT_TRUE(eventually([&] { return disk_state()->total == total - 50000000; }));

  // Unknown codes are ignored; the close ends the thread.
  send_control_value_from(dashcam::MBOX_DISK, 9999, 0, 0, "test", __LINE__);
  // Returns only after the thread has ended, so the mailbox can be read below without competing
  // with it.
  deinit_disk_manager();
  ControlMessage m{};
  // An empty mailbox shows that the thread took both the unknown code and the close.
  EXPECT_EQ(recv_control_message(&m, dashcam::MBOX_DISK, true), -1);
  // The probe outlives this test, so it is put back for whatever runs next in the process.
  disk_set_space_probe(nullptr);
}

}  // namespace
}  // namespace fenwix
