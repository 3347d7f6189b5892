// The updater's controller base and tinyCfg (see BaseCtrl.h).
#include "BaseCtrl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "AudioPlayCtrl.h"
#include "Log.h"
#include "SettingsRecords.h"
#include "board/node.h"
#include "board/paths.h"
#include "board/run.h"

namespace updater {
namespace {

// Keeps the settings record in memory and moves it between NAND and a scratch file, and drives the
// board through device nodes and commands. A load copies NAND to the scratch file with dd, reads
// that file and takes it into tinyCfg if its tag matches; a save goes from tinyCfg through the
// scratch file back to NAND. A save needs the scratch file to exist, which the dd of a load
// creates. The code also keeps a stack of window groups, the last being the current one, and steps
// option buttons through their labels and images.
constexpr const char* kTouchNode = "/proc/ak4184";
constexpr const char* kBacklightNode = "/sys/devices/platform/vonk-gpio/backlight";
constexpr const char* kFrontLedNode = "/sys/devices/platform/vonk-gpio/mode";
constexpr const char* kRearLedNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode";
constexpr size_t kRecord = settings::kNandRecordBytes;

void runLogged(const char* cls, const std::vector<std::string>& argv) {
  ULOG_AS(cls, "%s", board::join_words(argv).c_str());
  board::run(argv);
}

}  // namespace

// The bytes are little-endian whatever the host's byte order: 02 00 00 00 at offset 4 makes
// word(1) equal 2. The index must be 0 to 261, as word 261 ends at byte 1047, the last of the
// array.
int32_t TinyStorage::word(int i) const {
  const uint8_t* p = bytes + 4 * i;
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void TinyStorage::setWord(int i, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<uint8_t>(u >> (8 * k));
}

bool TinyStorage::hasTag() const { return std::memcmp(bytes, settings::kNandTag, 4) == 0; }

// Apart from the tag and word 2 the record becomes zero, so its language is 0 and hasTag holds.
void TinyStorage::setDefaults() {
  std::memset(bytes, 0, sizeof bytes);
  std::memcpy(bytes, settings::kNandTag, 4);
  setWord(2, 81);  // utcOffset
}

TinyStorage& tinyCfg() {
  // The defaults are set on first use, so they stay in force when a load finds no tagged record.
  static TinyStorage t = [] {
    TinyStorage d;
    d.setDefaults();
    return d;
  }();
  return t;
}

BaseCtrl::BaseCtrl() = default;
BaseCtrl::~BaseCtrl() = default;

void BaseCtrl::runTimeOutEvent(bool) { showCurrWindows(false); }
void BaseCtrl::runShutDownEvent() {}

void BaseCtrl::pushWindows(const std::vector<MMSWindow*>& windows) {
  // The hidden group stays on the stack for popWindows to show again. The stack holds plain
  // pointers and does not delete the windows.
  if (!screens_.empty())
    for (MMSWindow* w : screens_.back()) w->hide();
  for (MMSWindow* w : windows) w->show();
  screens_.push_back(windows);
}

void BaseCtrl::popWindows(bool pop) {
  if (screens_.empty()) return;
  // The group below is shown before the top one is hidden, so the screen is not bare in between.
  // With pop false the stack keeps its top group; with a single group, that group is just hidden.
  if (screens_.size() > 1)
    for (MMSWindow* w : screens_[screens_.size() - 2]) w->show();
  for (MMSWindow* w : screens_.back()) w->hide();
  if (pop) screens_.pop_back();
}

void BaseCtrl::buttons_init(int selected) {
  for (size_t i = 0; i < buttons.size(); ++i) {
    ButtonConn& b = *buttons[i];
    // An item beyond the end of labels or images leaves the widget's text or picture as it was.
    if (b.label && b.item < static_cast<int>(b.labels.size())) b.label->setText(b.labels[b.item]);
    if (b.image && b.item < static_cast<int>(b.images.size())) b.image->setImageName(b.images[b.item]);
    b.widget->setSelected(static_cast<int>(i) == selected);
  }
}

void BaseCtrl::buttons_getPress(int x, int y) {
  for (auto& b : buttons) {
    MMSFBRectangle r = b->widget->getGeometry();
    buttons_getRect(b->widget, &r);
    // The state is set on the buttons that are not hit too, which clears an earlier press when the
    // finger has moved. The right and bottom edges are outside.
    b->widget->setPressed(x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h);
  }
}

MMSWidget* BaseCtrl::buttons_getRelese(int x, int y) {
  for (auto& b : buttons) {
    MMSFBRectangle r = b->widget->getGeometry();
    buttons_getRect(b->widget, &r);
    if (x < r.x || x >= r.x + r.w || y < r.y || y >= r.y + r.h) continue;
    // The first button hit moves to its next option and wraps: with count 3, item goes 0, 1, 2, 0.
    // With count 1 it stays 0.
    b->item = b->item + 1 >= b->count ? 0 : b->item + 1;
    if (b->label && b->item < static_cast<int>(b->labels.size())) b->label->setText(b->labels[b->item]);
    if (b->image && b->item < static_cast<int>(b->images.size())) b->image->setImageName(b->images[b->item]);
    return b->widget;
  }
  return nullptr;
}

void BaseCtrl::buttons_getRect(MMSWidget* widget, MMSFBRectangle* rect) {
  const std::string n = widget->getName();
  // These two names get a fixed 64 by 55 touch area in place of their own geometry.
  if (n == "common_back") *rect = MMSFBRectangle(416, 0, 64, 55);
  else if (n == "common_home") *rect = MMSFBRectangle(0, 0, 64, 55);
}

void BaseCtrl::setTouchEnable(bool on) { board::write_node(kTouchNode, on ? "i\n" : "d\n"); }

void BaseCtrl::setBacklight(int level) {
  static const int kLevels[] = {500, 1600, 2900, 5000};
  const int v = level >= 0 && level <= 3 ? kLevels[level] : 0;
  board::write_node(kBacklightNode, std::to_string(v) + "\n");
}

void BaseCtrl::setSpeakerVolume(int level) {
  static const char* kValues[] = {"0", "15", "18", "21", "24", "26"};
  if (level < 0 || level > 5) return;
  board::run({"/usr/bin/amixer", "cset", "numid=17", kValues[level]});
}

void BaseCtrl::setFrontRearLed(int value) {
  board::write_node(kFrontLedNode, std::to_string(value) + "\n");
  board::write_node(kRearLedNode, std::to_string(value) + "\n");
}

void BaseCtrl::playSound(const std::string& file) {
  if (AudioPlayCtrl* p = promptPlayer()) p->playIfIdle("share/" + file);
}

void BaseCtrl::displayTimeOut() {
  // Touch stays off until SysCtrl::onEvent has handled this TIMEOUT event and switches it on
  // again.
  setTouchEnable(false);
  msleep(300);
  MMSEvent ev("VONKINPUTEVENT.TIMEOUT");
  ev.setData("TIMEOUT", "DISPLAY");
  ev.send();
}

bool BaseCtrl::tinyStorageToSysConfig() {
  loadTinyStorage();
  ULOG("language = %d", tinyCfg().language());
  return true;
}

void BaseCtrl::readTinyStorage() {
  // With bs=1, dd counts skip and count in bytes, so the offset need not be a multiple of a larger
  // block.
  runLogged(ctrlName.c_str(), {"/bin/dd", std::string("if=") + settings::kNandDevice, "bs=1",
                               "skip=" + std::to_string(settings::kTinyNandOffset),
                               std::string("of=") + settings::kTinyScratch, "count=1024"});
  board::run({"/bin/sync"});
}

void BaseCtrl::writeTinyStorage() {
  runLogged(ctrlName.c_str(), {"/bin/dd", std::string("if=") + settings::kTinyScratch,
                               std::string("of=") + settings::kNandDevice, "bs=1",
                               "seek=" + std::to_string(settings::kTinyNandOffset), "count=1024"});
  board::run({"/bin/sync"});
}

void BaseCtrl::logRecord(const uint8_t* b) {
  // The copy lets word() decode the fields; b must have kRecord readable bytes.
  TinyStorage t;
  std::memcpy(t.bytes, b, kRecord);
  ULOG("%02X %02X %02X %02X", b[0], b[1], b[2], b[3]);
  ULOG("name[] = %c %c %c %c", b[0], b[1], b[2], b[3]);
  ULOG("language = %d", t.word(1));
  ULOG("utcOffset = %d", t.word(2));
  ULOG("ispMajorVersion = %d", t.word(3));
  ULOG("ispMinorVersion = %d", t.word(4));
  ULOG("=================================================");
}

bool BaseCtrl::loadTinyStorage() {
  readTinyStorage();
  const int fd = ::open(board::path(settings::kTinyScratch).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ULOG("Open Error");
    return false;
  }
  // Zero-filled beyond kRecord, so the full-size copy into tinyCfg below also clears the 24 bytes
  // after the record.
  uint8_t area[1048] = {};
  size_t got = 0;
  // A read may return less than asked, so it repeats until the record is complete, the file ends
  // or an error occurs.
  while (got < kRecord) {
    const ssize_t n = ::read(fd, area + got, kRecord - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  TinyStorage& t = tinyCfg();
  if (got < kRecord) {
    ULOG("Tiny Storage Empty");
    // A short file is replaced by the record in memory, which goes on to NAND once the scratch
    // write was complete.
    if (::pwrite(fd, t.bytes, kRecord, 0) == static_cast<ssize_t>(kRecord)) writeTinyStorage();
  } else {
    ULOG("LOADING BEFORE =================================================");
    logRecord(area);
    // Without the tag, tinyCfg keeps its present contents and NAND is not written; the call still
    // returns true.
    if (std::memcmp(area, settings::kNandTag, 4) == 0) {
      std::memcpy(t.bytes, area, sizeof area);
      ULOG("Tiny Storage Load OK");
    }
  }
  ULOG("LOADING AFTER =================================================");
  logRecord(t.bytes);
  ::close(fd);
  ULOG("END");
  return true;
}

bool BaseCtrl::saveTinyStorage() {
  const int fd = ::open(board::path(settings::kTinyScratch).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ULOG("Open Error");
    return false;
  }
  ULOG("SAVING BEFORE =================================================");
  logRecord(tinyCfg().bytes);
  // The whole record is written, so fields the updater does not change go back as loaded. NAND is
  // left alone unless the scratch file took every byte.
  if (::pwrite(fd, tinyCfg().bytes, kRecord, 0) != static_cast<ssize_t>(kRecord)) {
    ULOG("Save Error");
    ::close(fd);
    return false;
  }
  ::close(fd);
  writeTinyStorage();
  return true;
}

}  // namespace updater
