// The report driver's input device as a stand-in over the board's FIFO.
#include "devices/report_board.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "board/device.h"
#include "board/node.h"
#include "board/paths.h"

namespace devices {
namespace {

// Passes input records through a FIFO in place of a kernel input device. write_report puts one
// record in, and a ReportDevice made by the registered factory hands it to the reader. The devices
// share a single grab owner, guarded by this mutex.
std::mutex& grab_mutex() {
  static std::mutex m;
  return m;
}
// Compared by address and not dereferenced. The destructor clears it, so a later device at the
// same address does not inherit the grab.
const void* g_grabbed_by = nullptr;  // under grab_mutex

class ReportDevice : public board::Device {
 public:
  explicit ReportDevice(int fifo) : fifo_(fifo) {}
  ~ReportDevice() override {
    std::lock_guard<std::mutex> lk(grab_mutex());
    if (g_grabbed_by == this) g_grabbed_by = nullptr;
    ::close(fifo_);
  }

  int ioctl(unsigned long request, void* arg) override {
    if (request != EVIOCGRAB) return -ENOTTY;
    std::lock_guard<std::mutex> lk(grab_mutex());
    // The argument serves as a flag: non-null grabs, null releases. The holder may grab again, and
    // a release by another device changes nothing yet returns 0.
    if (arg != nullptr) {
      if (g_grabbed_by != nullptr && g_grabbed_by != this) return -EBUSY;
      g_grabbed_by = this;
    } else if (g_grabbed_by == this) {
      g_grabbed_by = nullptr;
    }
    return 0;
  }

  ssize_t read(void* buf, size_t n) override {
    for (;;) {
      // Closed from another thread, or the node taken away: a real evdev
      // read fails then, it does not block for ever.
      if (board::dev_instance(fd()) != this) return -EBADF;
      if (!board::node_exists(kReportDevice)) return -ENODEV;
      pollfd p{fifo_, POLLIN, 0};
      // The timeout limits to about 100 ms how long a close or a removed node goes unnoticed.
      const int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return -errno;
      if (r <= 0) continue;
      const ssize_t got = ::read(fifo_, buf, n);
      // Another reader may have taken the record since the poll, so wait again.
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return got < 0 ? -errno : got;
    }
  }

 private:
  int fifo_;
};

}  // namespace

void register_report_device() {
  board::register_device(kReportDevice, [](const std::string& logical, int) -> std::unique_ptr<board::Device> {
    // Opening for writing too keeps a writer on the FIFO, so readers get no end of file when
    // write_report closes its end.
    const int fifo = ::open(board::path(logical).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) return nullptr;
    return std::make_unique<ReportDevice>(fifo);
  });
}

int write_report(const char* host_root, int32_t value) {
  const std::string fifo = std::string(host_root) + kReportDevice;
  // With no reader on the FIFO this open fails at once with ENXIO instead of blocking.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  timeval now{};
  ::gettimeofday(&now, nullptr);
  BoardInputEvent e{static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec), kReportType, kReportCode,
                    value};
  // One write of 16 bytes to a FIFO is atomic: records never interleave.
  const ssize_t w = ::write(fd, &e, sizeof e);
  // Saved before close can overwrite it.
  const int err = errno;
  ::close(fd);
  if (w == static_cast<ssize_t>(sizeof e)) return 0;
  return w < 0 ? -err : -EIO;
}

}  // namespace devices
