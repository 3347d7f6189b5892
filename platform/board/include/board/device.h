// The one device-access layer: every hardware device (codec, cameras,
// multiplexer, framebuffer, overlay, composite, touch, serial) is opened,
// driven and closed through these calls. On the simulated board a device path
// routes to an in-process stand-in registered for it; a device exists only
// while its node exists under the board root, so a test can unplug one. Paths
// with no stand-in open the file under the board root. On a real board the
// calls are the system calls.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace board {

// One open instance of a stand-in device. Calls return >= 0 or -errno.
class Device {
 public:
  virtual ~Device() = default;
  virtual int ioctl(unsigned long request, void* arg) = 0;
  virtual ssize_t read(void*, size_t) { return -38; /* ENOSYS */ }
  virtual ssize_t write(const void*, size_t) { return -38; }
  // Memory the device shares with its user (an output ring, a frame map).
  virtual void* mmap(size_t, int, int, off_t) { return nullptr; }
  virtual void munmap(void*, size_t) {}
  // The layer gives every instance a real descriptor (an eventfd) so users
  // can poll it; the device may signal readiness by writing to it.
  void attach_fd(int fd) { fd_ = fd; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

using DeviceFactory = std::function<std::unique_ptr<Device>(const std::string& logical_path, int flags)>;

// Registers the stand-in for a logical device path ("/dev/vpu_enc").
void register_device(const std::string& logical_path, DeviceFactory factory);
void unregister_device(const std::string& logical_path);

int dev_open(const char* logical_path, int flags);
int dev_close(int fd);
int dev_ioctl(int fd, unsigned long request, void* arg);
ssize_t dev_read(int fd, void* buf, size_t n);
ssize_t dev_write(int fd, const void* buf, size_t n);
void* dev_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int dev_munmap(void* addr, size_t len);
// The stand-in behind an open descriptor (nullptr for a plain file), for tests.
Device* dev_instance(int fd);

}  // namespace board
