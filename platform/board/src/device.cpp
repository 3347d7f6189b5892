// Device-access layer: routes device paths to registered stand-ins.
#include "board/device.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "board/node.h"
#include "board/paths.h"

namespace board {
namespace {

struct Mapping {
  std::shared_ptr<Device> dev;
  size_t len;
};

struct Registry {
  // Guards all three maps. It is not held while a device's or factory's own code runs, so that
  // code may call back into this layer.
  std::mutex mu;
  std::map<std::string, DeviceFactory> factories;
  std::map<int, std::shared_ptr<Device>> open;
  std::map<void*, Mapping> maps;
};

Registry& reg() {
  static Registry* r = new Registry;  // lives for the process; devices may close late
  return *r;
}

std::shared_ptr<Device> find(int fd) {
  // Returns a shared reference, so a device in use survives a dev_close from another thread.
  std::lock_guard<std::mutex> lk(reg().mu);
  auto it = reg().open.find(fd);
  return it == reg().open.end() ? nullptr : it->second;
}

int fail(int neg_errno) {
  // Devices report errors as negative errno values; callers get -1 and errno, as from a system
  // call.
  errno = -neg_errno;
  return -1;
}

}  // namespace

void register_device(const std::string& logical_path, DeviceFactory factory) {
  std::lock_guard<std::mutex> lk(reg().mu);
  reg().factories[logical_path] = std::move(factory);
}

void unregister_device(const std::string& logical_path) {
  std::lock_guard<std::mutex> lk(reg().mu);
  // Affects later opens only; devices already open stay listed.
  reg().factories.erase(logical_path);
}

int dev_open(const char* logical_path, int flags) {
#ifdef BOARD_SIM
  DeviceFactory f;
  {
    // The factory is copied under the lock and called after it is released.
    std::lock_guard<std::mutex> lk(reg().mu);
    auto it = reg().factories.find(logical_path);
    if (it != reg().factories.end()) f = it->second;
  }
  if (!f) return ::open(path(logical_path).c_str(), flags | O_CLOEXEC, 0644);
  if (!node_exists(logical_path)) return fail(-ENOENT);
  std::unique_ptr<Device> d = f(logical_path, flags);
  if (!d) return fail(-ENODEV);
  // An eventfd is opened to obtain a real descriptor number, which the kernel gives to nothing
  // else until it is closed.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  d->attach_fd(fd);
  std::lock_guard<std::mutex> lk(reg().mu);
  reg().open[fd] = std::shared_ptr<Device>(std::move(d));
  return fd;
#else
  return ::open(logical_path, flags | O_CLOEXEC);
#endif
}

int dev_close(int fd) {
  // Declared outside the lock, so a device whose last reference this is gets destroyed after the
  // lock is released and the descriptor closed.
  std::shared_ptr<Device> d;
  {
    std::lock_guard<std::mutex> lk(reg().mu);
    auto it = reg().open.find(fd);
    if (it != reg().open.end()) {
      d = it->second;
      // Erased before the close: once closed, the number can be handed out again, and a late erase
      // could drop the new owner's entry.
      reg().open.erase(it);
    }
  }
  // The stand-in is destroyed when its last mapping and handle are gone.
  return ::close(fd);
}

int dev_ioctl(int fd, unsigned long request, void* arg) {
  if (auto d = find(fd)) {
    int rc = d->ioctl(request, arg);
    return rc < 0 ? fail(rc) : rc;
  }
  return ::ioctl(fd, request, arg);
}

ssize_t dev_read(int fd, void* buf, size_t n) {
  if (auto d = find(fd)) {
    ssize_t rc = d->read(buf, n);
    return rc < 0 ? fail(static_cast<int>(rc)) : rc;
  }
  return ::read(fd, buf, n);
}

ssize_t dev_write(int fd, const void* buf, size_t n) {
  if (auto d = find(fd)) {
    ssize_t rc = d->write(buf, n);
    return rc < 0 ? fail(static_cast<int>(rc)) : rc;
  }
  return ::write(fd, buf, n);
}

void* dev_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  if (auto d = find(fd)) {
    // The address hint is not passed on; the device chooses the address, and null means it cannot
    // be mapped.
    void* p = d->mmap(len, prot, flags, offset);
    if (p == nullptr) {
      errno = ENODEV;
      return MAP_FAILED;
    }
    std::lock_guard<std::mutex> lk(reg().mu);
    reg().maps[p] = Mapping{d, len};
    return p;
  }
  return ::mmap(addr, len, prot, flags, fd, offset);
}

int dev_munmap(void* addr, size_t len) {
  Mapping m{};
  bool ours = false;
  {
    std::lock_guard<std::mutex> lk(reg().mu);
    auto it = reg().maps.find(addr);
    if (it != reg().maps.end()) {
      // The copy keeps the device alive through its munmap even when its descriptor is already
      // closed.
      m = it->second;
      reg().maps.erase(it);
      ours = true;
    }
  }
  if (ours) {
    // Uses the length recorded at mapping time, so the whole mapping goes whatever len says. Only
    // the exact start address is recognised.
    m.dev->munmap(addr, m.len);
    return 0;
  }
  return ::munmap(addr, len);
}

// The pointer carries no ownership: it is valid only while the device is open or mapped, and is
// null for ordinary descriptors.
Device* dev_instance(int fd) { return find(fd).get(); }

}  // namespace board
