// Drives every engine service once on the board named by BOARD_ROOT: the
// containment test runs it under strace to prove that the services write
// nothing outside the board and never start a shell. Exits 0 when every
// service did its job, 1 (with the failures on stderr) otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/clock.h"
#include "board/device.h"
#include "board/journal.h"
#include "board/node.h"
#include "board/paths.h"
#include "common/update_image.h"
#include "nca_malloc.h"
#include "system/system.manager.h"

namespace {

int g_failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "services_driver: %s failed\n", what);
    ++g_failures;
  }
}

}  // namespace

int main() {
  using namespace fenwix;
  if (!board::check_root("services_driver")) return 1;

  // Queues: one record out and back on each of two mailboxes.
  expect(init_message_queues() == 1, "init_message_queues");
  expect(send_control_code(dashcam::MBOX_UI, dashcam::MSG_UI_REC_READY) == 1, "send_control_code");
  expect(send_control_value_from(dashcam::MBOX_RECORD, dashcam::MSG_RECORD_EVENT_STOP, 0, 1, "driver", 1) == 1,
         "send_control_value_from");
  ControlMessage m{};
  expect(recv_control_message(&m, dashcam::MBOX_UI, false) == 76 && m.code == dashcam::MSG_UI_REC_READY,
         "recv_control_message");
  expect(recv_control_message_timeout(&m, dashcam::MBOX_RECORD, 1000) == 76 && m.param == 1,
         "recv_control_message_timeout");
  expect(drain_control_messages(dashcam::MBOX_SYSTEM) == 1, "drain_control_messages");

  // Debug print, tick, sleep.
  set_debug_level("1", "1");
  dbg_printf_src("system/containment", __LINE__, 1, "debug level 1 on\n");
  const uint32_t t0 = get_tick_ms();
  sleep_ms(2);
  expect(get_elapsed_ms(t0, get_tick_ms()) < 1000, "tick");

  // Attribute files as the modules write them (the kernel tuning of start-up,
  // a camera register, a GPIO).
  for (const char* node : {"/proc/sys/vm/dirty_ratio", "/proc/sys/vm/drop_caches", "/sys/class/containment_node"})
    expect(write_sysfs_file(node, "3\n") == 1, node);
  char buf[16];
  expect(read_sysfs_file("/proc/sys/vm/dirty_ratio", buf, sizeof buf) == 0 && std::strcmp(buf, "3\n") == 0,
         "read_sysfs_file");

  expect(write_sysfs_file("/tmp/prompt.pcm", std::string(441, 'a').c_str()) == 1, "prompt file");
  expect(board::write_node("/tmp/FS7300.VONK",
                           dashcam::make_update_image(dashcam::kImageModel, "nand1", std::string(9000, 'f'))) == 0,
         "system image");

  // Every outside program of the device, with the arguments the device gives them
  // them, one with shell syntax that must stay a plain argument.
  const std::vector<std::vector<std::string>> commands = {
      {"/sbin/insmod", "/lib/modules/vpu_mgr.ko"},
      {"/sbin/rmmod", "vpu_mgr"},
      {"/usr/bin/amixer", "cset", "numid=17", "26"},
      {"/usr/bin/aplay", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE", "-q", "-M", "/tmp/prompt.pcm"},
      {"/sbin/hwclock", "-w"},
      {"/sbin/hwclock", "-s"},
      {"/bin/mount", "-t", "vfat", "/dev/mmcblk0p1", "/mnt/SD0"},
      {"/bin/umount", "/mnt/SD0"},
      {"/sbin/mkdosfs", "-F", "32", "/dev/mmcblk0p1"},
      {"/sbin/mkexfatfs", "/dev/mmcblk0p1"},
      {"/nand1/fsck.fat", "-a", "/dev/mmcblk0p1"},
      {"/bin/dd", "if=/proc/sys/vm/dirty_ratio", "of=/dev/ndda1", "bs=1", "seek=93323264"},
      {"/bin/dd", "if=/dev/ndda1", "bs=1", "skip=93323264", "of=/tmp/tinyStorage.cfg", "count=1024"},
      {"/bin/cp", "/tmp/tinyStorage.cfg", "/tmp/copy.cfg"},
      {"/bin/mv", "/tmp/copy.cfg", "/tmp/moved.cfg"},
      {"/bin/df", "/mnt/SD0"},
      {"/bin/sync"},
      {"/bin/krx4410_fwup", "-f", "/tmp/FS7300.VONK", "-t", "nand1"},
      {"/sbin/insmod", "x.ko; rm -rf / #"},
      {"/sbin/reboot"},
      {"/sbin/poweroff"},
  };
  for (const auto& c : commands) expect(run_system_command_status(c) == 0, c[0].c_str());
  expect(board::read_journal().size() >= commands.size(), "journal");

  // Clock, devices, allocator.
  expect(board::set_wall(board::wall_time() - 3600) == 0, "set_wall");
  expect(board::write_rtc() == 0, "write_rtc");
  int fd = board::dev_open("/dev/fb0", O_RDWR);
  expect(fd >= 0, "dev_open");
  if (fd >= 0) board::dev_close(fd);
  void* p = NCA_MALLOC(100);
  expect(p != nullptr, "nca_malloc_alloc");
  NCA_FREE(p);

  return g_failures == 0 ? 0 : 1;
}
