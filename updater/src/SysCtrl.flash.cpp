// The system images: the check, the flashing with /bin/krx4410_fwup, the
// clean-up of the update files and the reboot.
//
// Every image present is checked (format, model, target, length, CRC; a
// regular file) before the first is flashed, so a bad one refuses the whole
// update before anything is written. A missing image is skipped. A flasher
// that fails stops the sequence: no clean-up, no reboot, the files stay for
// another try. The clean-up removes the images before the marker, so a cut
// in between leaves the marker, whose next run finds nothing to flash and
// finishes the clean-up.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "PopupCtrl.h"
#include "SerialCtrl.h"
#include "SysCtrl.h"
#include "board/node.h"
#include "board/paths.h"
#include "board/run.h"
#include "common/micom.h"
#include "common/update_image.h"

namespace updater {
namespace {

constexpr const char* kCardRoot = "/mnt/SD0";
constexpr const char* kMarker = "UPDATE7300.VONK";
constexpr const char* kKeptMarker = "TMP7300.VONK";
constexpr const char* kFlasher = "/bin/krx4410_fwup";

struct Image {
  const char* file;
  const char* target;
};
constexpr Image kImages[] = {
    {"FS7300.VONK", "nand1"},
    {"LOADER7300.VONK", "bootloader"},
    {"OS7300.VONK", "mtd"},
};

std::string card(const std::string& name) { return std::string(kCardRoot) + "/" + name; }

bool exists(const std::string& logical) {
  struct stat st{};
  return ::lstat(board::path(logical).c_str(), &st) == 0;
}

// Reads a regular file whole; "" with *why when it is not one.
bool readImage(const std::string& logical, std::string* out, std::string* why) {
  const int fd = ::open(board::path(logical).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    *why = fd < 0 ? std::strerror(errno) : "not a regular file";
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != out->size()) {
    *why = "short read";
    return false;
  }
  return true;
}

void logCommand(const std::vector<std::string>& argv) {
  std::printf("[%s:%d] %s\n", "src/sys_ctrl", __LINE__, board::join_words(argv).c_str());
  std::fflush(stdout);
}

}  // namespace

bool SysCtrl::isSdCardMounted() {
  std::string mounts;
  if (board::read_node("/proc/mounts", &mounts) != 0) return false;
  bool found = false;
  size_t at = 0;
  while (at < mounts.size()) {
    size_t nl = mounts.find('\n', at);
    if (nl == std::string::npos) nl = mounts.size();
    const std::string line = mounts.substr(at, nl - at);
    const size_t sp = line.find(' ');
    if (sp != std::string::npos && line.compare(sp + 1, 9, "/mnt/SD0 ") == 0) {
      std::printf("sdcard exist\n");
      found = true;
    }
    at = nl + 1;
  }
  return found;
}

void SysCtrl::showFailure() {
  PopupCtrl* p = app().popupCtrl;
  try {
    if (p->isShown()) p->showWindow(false);
  } catch (const PopupError& e) {
    ULOG("%s", e.what());
  }
  if (!p->popup_upgrade_fail(tinyCfg().language())) ULOG("the failure notice cannot be shown");
}

bool SysCtrl::systemUpgrade() {
  if (!isSdCardMounted()) {
    ULOG("/mnd/SD0:::::::::::::::::::::::::::::::::mount fail.");
    for (;;) {
      ::sleep(1);
      playSound("sound/event.pcm");
    }
  }
  ULOG("/mnd/SD0:::::::::::::::::::::::::::::::::mount success.");
  const int lang = tinyCfg().language();
  PopupCtrl* popup = app().popupCtrl;
  if (!exists(card(kMarker))) {
    if (!ispDone) return true;
    if (ispTaken.empty()) {
      // Nothing was taken: nothing was updated, and a reboot would only run
      // the same download again.
      ULOG("no image-processor file was taken; no reboot");
      showFailure();
      return false;
    }
    try {
      popup->popup_sys_off(1, lang);
    } catch (const PopupError& e) {
      ULOG("%s", e.what());
    }
    systemReboot();
  }

  // Every image present is checked before anything is written.
  for (const Image& im : kImages) {
    const std::string path = card(im.file);
    if (!exists(path)) continue;
    std::string data, why;
    if (readImage(path, &data, &why)) why = dashcam::check_update_image(data, im.target);
    if (!why.empty()) {
      ULOG("system update refused: %s: %s", path.c_str(), why.c_str());
      showFailure();
      return false;
    }
  }

  try {
    if (popup->isShown()) popup->showWindow(false);
  } catch (const PopupError& e) {
    ULOG("%s", e.what());
  }
  popup->popup_firmware_upgrade(120, lang);
  playPrompt("sound/036.pcm");
  setFlashing(true);
  for (const Image& im : kImages) {
    const std::string path = card(im.file);
    if (!exists(path)) {
      ULOG("%s missing: %s not flashed", path.c_str(), im.target);
      continue;
    }
    const std::vector<std::string> cmd = {kFlasher, "-f", path, "-t", im.target};
    const int rc = board::run(cmd);
    if (rc != 0) {
      ULOG("===================upgrade fail:%s (status %d)", board::join_words(cmd).c_str(), rc);
      showFailure();
      setFlashing(false);
      return false;
    }
  }
  waitPopup();
  try {
    popup->popup_sys_off(1, lang);
  } catch (const PopupError& e) {
    ULOG("%s", e.what());
  }
  std::printf("SysStat.nodelete: [%d] \n", SysStat().nodelete);
  systemReboot();
}

void SysCtrl::systemReboot() {
  ULOG("systemReboot..nodelete: %d", SysStat().nodelete);
  if (SysStat().nodelete) {
    const std::vector<std::string> mv = {"/bin/mv", card(kMarker), card(kKeptMarker)};
    board::run(mv);
    logCommand(mv);
    board::run({"/bin/sync"});
  } else {
    // A walk of the card's root, unlinking regular files only (no shell
    // sees a name): the images first, the marker last.
    std::vector<std::string> images, kept;
    if (DIR* d = ::opendir(board::path(kCardRoot).c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const std::string path = card(name);
        struct stat st{};
        if (::lstat(board::path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool vonk = name.size() > 5 && name.compare(name.size() - 5, 5, ".VONK") == 0;
        if (name.rfind("ISP", 0) == 0) {
          if (ispTaken.count(path)) images.push_back(path);
          else kept.push_back(path);
        } else if (vonk && name != kMarker) {
          images.push_back(path);
        }
      }
      ::closedir(d);
    }
    for (const std::string& k : kept) ULOG("kept (not taken by the image processor): %s", k.c_str());
    for (const std::string& p : images) {
      ::unlink(board::path(p).c_str());
      std::printf("[%s:%d] unlink %s\n", "src/sys_ctrl", __LINE__, p.c_str());
    }
    board::run({"/bin/sync"});
    ::unlink(board::path(card(kMarker)).c_str());
    std::printf("[%s:%d] unlink %s\n", "src/sys_ctrl", __LINE__, card(kMarker).c_str());
    board::run({"/bin/sync"});
  }
  std::fflush(stdout);
  if (app().mainWindow) app().mainWindow->hide();
  ::sleep(1);
  setBacklight(255);
  setFlashing(false);
  for (;;) {
    app().serialCtrl->serial_tx(dashcam::MICOM_CMD_REBOOT, 0);
    ::sleep(1);
    board::run({"/sbin/reboot"});
    ::sleep(1);
  }
}

}  // namespace updater
