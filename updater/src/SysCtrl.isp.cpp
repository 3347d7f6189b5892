// The image processor's download over /dev/ttyTCC3.
//
// Every card-root entry whose name holds "ISP" is a candidate; its type is
// the first keyword of the table below found in its logical path (the board
// root is never part of it). Per file: a 25-byte header
//   "#DOWNLOAD=" MM LLLLLLLL SSSS CR
// (mode | 0x80, length, sum of the bytes mod 65536; upper-case hex, high
// first), up to five tries each waiting 5 s for a reply line; then the file
// in 32-byte writes 10 ms apart; then two reply lines and more up to
// "#END\n". A reply is a line up to LF of at most 32 bytes; none within
// 5000 polls of 1 ms is an empty reply. The replies' contents are not
// interpreted: any first and second reply take the file. A taken file is
// removed (unless nodelete); a REGN file's "_Vmajor.minor" goes to tinyCfg.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "PopupCtrl.h"
#include "SysCtrl.h"
#include "board/paths.h"
#include "board/run.h"

namespace updater {
namespace {

// Paths under this root stay logical throughout: listDir builds them, ispTaken stores them, and
// board::path is applied only where a system call needs the file. systemReboot builds the same
// form when it looks a file up in ispTaken, so the two must stay spelled alike.
constexpr const char* kCardRoot = "/mnt/SD0";
constexpr const char* kIspPort = "/dev/ttyTCC3";
constexpr const char* kNoEraseFile = "/mnt/SD0/no_erase_firmware.txt";
constexpr int kIspBaud = 38400;
constexpr int kHeaderTries = 5;
constexpr int kReplyPolls = 5000;
// Larger than any firmware file of the processor: a bigger "ISP" entry is
// not read into memory.
constexpr off_t kMaxIspFile = 64L << 20;

struct Keyword {
  const char* word;
  IspMode mode;
};
// Order matters, as ispGetMode takes the first row that matches: a name holding both "FW" and
// "REGN" is sent as MODE_REG_FIRMWARE.
constexpr Keyword kKeywords[] = {
    {"FW", MODE_REG_FIRMWARE}, {"REGN", MODE_REG_NORMAL}, {"REGF", MODE_REG_FACTORY},
    {"MENUT", MODE_REG_MT},    {"ICON", MODE_REG_ICON},   {"LOGO", MODE_REG_LOGO},
    {"FONT", MODE_REG_FONT},   {"MCU0", MODE_REG_MCU0},   {"MCU1", MODE_REG_MCU1},
};

std::string getTimeStamp() {
  const time_t t = ::time(nullptr);
  tm lt{};
  ::localtime_r(&t, &lt);
  char b[32];
  std::snprintf(b, sizeof b, "%4d%02d%02d-%02d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                lt.tm_min, lt.tm_sec);
  return b;
}

// Writes exactly two characters and no ending zero; 0xA5 gives 'A' then '5'.
void ispByteToHex(uint8_t b, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out[0] = kHex[b >> 4];
  out[1] = kHex[b & 0x0F];
}

// Returns 0 once every byte was accepted, or -1 at the first short or failed write, without a
// retry. A length of 100 goes out as three writes of 32 and one of 4. At 38400 baud with 10 bits
// on the line per byte, 32 bytes take about 8.3 ms, so the 10 ms pause lets one chunk drain before
// the next is queued.
int serialport_write(int fd, const uint8_t* data, size_t len) {
  const size_t chunks = len / 32;
  for (size_t i = 0; i < chunks; ++i) {
    // Starts a new row of '#' marks every 20 chunks, which is 640 bytes.
    if (i % 20 == 0) std::printf("\n");
    const ssize_t n = ::write(fd, data + i * 32, 32);
    if (n != 32) {
      std::printf("\n[%d][%03zu] serialport_write: couldn't write whole Binary (%zd), (%d)\n", 484, i, n, 32);
      return -1;
    }
    std::printf("#");
    std::fflush(stdout);
    ::usleep(10 * 1000);
  }
  const size_t rest = len % 32;
  if (rest) {
    const ssize_t n = ::write(fd, data + chunks * 32, rest);
    if (n != static_cast<ssize_t>(rest)) {
      std::printf("\n[%d] serialport_write: couldn't write whole Binary (%zd), (%zu)\n", 499, n, rest);
      return -1;
    }
  }
  return 0;
}

// One reply line into buf (33 bytes, zero-ended); empty when nothing came.
void serialport_read(int fd, char* buf, char until, int max, int polls) {
  // The count of empty polls covers the whole line and is not reset by an arriving byte, so a
  // reply that trickles in cannot stretch the wait without end.
  int have = 0, empty = 0;
  while (have < max && empty < polls) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      buf[have++] = c;
      if (c == until) break;
      continue;
    }
    // On the non-blocking port, "no data yet" may show as 0 or as EAGAIN; both count as an empty
    // poll. Another error ends the line with whatever has arrived so far.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    ::usleep(1000);
    ++empty;
  }
  buf[have] = '\0';
}

// The limit of 32 leaves the last of the 33 bytes for the ending zero. The rest of a longer line
// stays in the port and is returned by the next call.
void readReply(int fd, char reply[33]) {
  std::memset(reply, 0, 33);
  serialport_read(fd, reply, '\n', 32, kReplyPolls);
}

}  // namespace

IspMode ispGetMode(const std::string& path) {
  for (const Keyword& k : kKeywords)
    if (path.find(k.word) != std::string::npos) return k.mode;
  return MODE_NONE;
}

const char* ispModeName(int mode) {
  switch (mode) {
    case MODE_REG_FIRMWARE: return "MODE_REG_FIRMWARE";
    case MODE_REG_NORMAL: return "MODE_REG_NORMAL  ";
    case MODE_REG_FACTORY: return "MODE_REG_FACTORY ";
    case MODE_REG_MT: return "MODE_REG_MT\t   ";
    case MODE_REG_ICON: return "MODE_REG_ICON\t   ";
    case MODE_REG_FONT: return "MODE_REG_FONT\t   ";
    case MODE_REG_MCU0: return "MODE_REG_MCU0\t   ";
    case MODE_REG_MCU1: return "MODE_REG_MCU1\t   ";
    default: return "Unknown Mode";
  }
}

// Mode byte 0x81, length 1000 and checksum 0x0A1B give "#DOWNLOAD=81000003E80A1B" and CR. No
// ending zero is written, so the result must be sent by its count of 25 and not be used as a
// string.
void ispMakeHeader(uint8_t modeByte, uint32_t length, uint16_t checksum, char out[32]) {
  std::memcpy(out, "#DOWNLOAD=", 10);
  ispByteToHex(modeByte, out + 10);
  for (int i = 0; i < 4; ++i) ispByteToHex(static_cast<uint8_t>(length >> (24 - 8 * i)), out + 12 + 2 * i);
  ispByteToHex(static_cast<uint8_t>(checksum >> 8), out + 20);
  ispByteToHex(static_cast<uint8_t>(checksum), out + 22);
  out[24] = '\r';
  // The dump prints CR as a blank, since a raw one would send the terminal's cursor back to the
  // start of the row.
  for (int i = 0; i < 25; ++i)
    std::printf("[%02d] = [%02X][%c]\n", i, static_cast<uint8_t>(out[i]), out[i] == '\r' ? ' ' : out[i]);
}

bool ispParseVersion(const std::string& path, int32_t* major, int32_t* minor) {
  std::string s = path;
  // The extension goes first, so that its dot is not taken for the one between major and minor:
  // "_V2.bin" is refused instead of giving minor 0. Base 10 below reads "023" as 23 despite the
  // leading zero. On false the outputs are untouched.
  const size_t dot = s.rfind('.');
  if (dot != std::string::npos) s.resize(dot);
  const size_t v = s.find("_V");
  if (v == std::string::npos) return false;
  const size_t d = s.find('.', v + 2);
  if (d == std::string::npos) return false;
  *major = static_cast<int32_t>(std::strtol(s.c_str() + v + 2, nullptr, 10));
  *minor = static_cast<int32_t>(std::strtol(s.c_str() + d + 1, nullptr, 10));
  return true;
}

// Replaces the previous list and returns its size, 0 also when the folder cannot be opened. The
// order is whatever readdir yields, and folders may be listed too; ispBinaryOpen turns those away.
int SysCtrl::listDir(const std::string& dir) {
  ispFileList.clear();
  DIR* d = ::opendir(board::path(dir).c_str());
  if (!d) {
    std::fprintf(stderr, "listDir: can't open %s\n", dir.c_str());
    return 0;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name.find("ISP") == std::string::npos) continue;
    ispFileList.push_back(dir + "/" + name);
    std::printf("[%03zu] %s\n", ispFileList.size() - 1, ispFileList.back().c_str());
  }
  ::closedir(d);
  return static_cast<int>(ispFileList.size());
}

// The caller owns the returned descriptor; -1 means that nothing is left open. O_NONBLOCK is what
// lets serialport_read count its own polls instead of hanging in read.
int SysCtrl::ispSerialOpen(const std::string& device, int baud) {
  const int fd = ::open(board::path(device).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ULOG_AS("SysCtrl", "serialport_init: Unable to open port ");
    return -1;
  }
  termios t{};
  if (::tcgetattr(fd, &t) < 0) {
    ULOG_AS("SysCtrl", "serialport_init: Couldn't get term attributes");
    ::close(fd);
    return -1;
  }
  speed_t sp;
  switch (baud) {
    case 4800: sp = B4800; break;
    case 9600: sp = B9600; break;
    case 38400: sp = B38400; break;
    case 57600: sp = B57600; break;
    case 115200: sp = B115200; break;
    default: sp = static_cast<speed_t>(baud); break;
  }
  cfsetispeed(&t, sp);
  cfsetospeed(&t, sp);
  // Eight data bits, no parity, one stop bit and no flow control. Canonical mode, echo and output
  // processing go off as well: firmware is binary, and with OPOST a byte 0x0A could leave as CR
  // LF.
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &t);
  // TCSAFLUSH and the flush after it drop bytes received earlier, which would otherwise pass for
  // the answer to the first header.
  if (::tcsetattr(fd, TCSAFLUSH, &t) < 0) {
    ULOG_AS("SysCtrl", "init_serialport: Couldn't set term attributes");
    ::close(fd);
    return -1;
  }
  ::tcflush(fd, TCIOFLUSH);
  return fd;
}

// Leaves the whole file in ispFileBuffer and returns its length. An empty file gives 0 just like a
// failure, so the caller skips both the same way.
uint32_t SysCtrl::ispBinaryOpen(const std::string& path) {
  ispFileBuffer.clear();
  // Only a regular file is sent: a folder, a device node or a FIFO named
  // "ISP..." is not firmware.
  const int fd = ::open(board::path(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    ULOG("File error");
    return 0;
  }
  if (st.st_size > kMaxIspFile) {
    ::close(fd);
    ULOG("Memory error");
    return 0;
  }
  ispFileBuffer.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < ispFileBuffer.size()) {
    const ssize_t n = ::read(fd, ispFileBuffer.data() + got, ispFileBuffer.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != ispFileBuffer.size()) {
    ULOG("Reading error");
    ispFileBuffer.clear();
    return 0;
  }
  return static_cast<uint32_t>(got);
}

// Reads at most four characters as a decimal number: "1\n" gives 1, an empty file or plain text
// gives 0. The fifth byte of the buffer stays zero and ends the string.
int SysCtrl::readNoEraseFirmware() {
  const std::string p = board::path(kNoEraseFile);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Error opening %s: %s\n", kNoEraseFile, std::strerror(errno));
    return -1;
  }
  char b[5] = {};
  const ssize_t n = ::read(fd, b, 4);
  ::close(fd);
  if (n < 0) {
    std::printf("Error Read to %s: %s\n", kNoEraseFile, std::strerror(errno));
    return -1;
  }
  return static_cast<int>(std::strtol(b, nullptr, 10));
}

void SysCtrl::ispUpdateVersion(const std::string& path) {
  int32_t major = 0, minor = 0;
  if (!ispParseVersion(path, &major, &minor)) {
    ULOG("%s: no version (_Vmajor.minor) in the name; the stored version stays", path.c_str());
    return;
  }
  std::printf("ISP Major Version : %d\n", major);
  std::printf("ISP Minor Version : %d\n", minor);
  loadTinyStorage();
  TinyStorage& t = tinyCfg();
  std::printf("ISP Real Version : %d.%03d\n", t.ispMajor(), t.ispMinor());
  if (major != t.ispMajor() || minor != t.ispMinor()) {
    t.setWord(3, major);
    t.setWord(4, minor);
  }
}

// False means no candidate, no port or a failed write. ispDone is set only when the loop has run
// to its end; systemUpgrade relies on it, together with ispTaken, to choose between going on, a
// failure notice and a reboot.
bool SysCtrl::ispUpgradeMain() {
  std::printf("%s::ispUpgradeMain start\n", getTimeStamp().c_str());
  if (listDir(kCardRoot) == 0) {
    ULOG("Not Fond ISP Update Files");
    return false;
  }
  // With nodelete the files stay on the card, so a 1 in this file is the way to skip sending them
  // again. ispDone stays false, and without a marker systemUpgrade then returns without a reboot.
  if (SysStat().nodelete && readNoEraseFirmware() == 1) return true;
  PopupCtrl* popup = app().popupCtrl;
  try {
    if (popup->isShown()) popup->showWindow(false);
  } catch (const PopupError& e) {
    ULOG("%s", e.what());
  }
  popup->popup_isp_upgrade(60, tinyCfg().language());
  playPrompt("sound/038.pcm");
  const int fd = ispSerialOpen(kIspPort, kIspBaud);
  if (fd < 0) {
    ULOG("couldn't open port");
    return false;
  }
  // A file that is unreadable, of unknown type or unanswered is passed over and the next one is
  // tried, while a failed write ends the whole download, as all files share the port.
  for (size_t i = 0; i < ispFileList.size(); ++i) {
    const std::string& path = ispFileList[i];
    const uint32_t len = ispBinaryOpen(path);
    if (len == 0) {
      ULOG("Binary Open Failure");
      continue;
    }
    std::printf("\nStarting Updateing : [%03zu] %s Length[%08u][0x%08X]\n", i, path.c_str(), len, len);
    const IspMode mode = ispGetMode(path);
    ULOG("%s", ispModeName(mode));
    if (mode == MODE_NONE) continue;
    uint16_t sum = 0;
    // The sum wraps at 16 bits: 300 bytes of 0xFF add up to 76500 and are sent as 10964, or 2AD4.
    for (uint8_t b : ispFileBuffer) sum = static_cast<uint16_t>(sum + b);
    char header[32] = {};
    ispMakeHeader(static_cast<uint8_t>((mode & 0x7F) | 0x80), len, sum, header);
    char reply[33] = {};
    // Only silence leads to another try, so a mute processor costs about 25 s per file.
    for (int t = 0; t < kHeaderTries; ++t) {
      if (::write(fd, header, 25) != 25) {
        ULOG("header write failed: %s", std::strerror(errno));
        ::close(fd);
        ispFileBuffer.clear();
        return false;
      }
      readReply(fd, reply);
      if (reply[0]) break;
    }
    if (!reply[0]) {
      ULOG("%s: no answer to the header; the file stays", path.c_str());
      continue;
    }
    if (serialport_write(fd, ispFileBuffer.data(), len) != 0) {
      ::close(fd);
      ispFileBuffer.clear();
      return false;
    }
    readReply(fd, reply);
    std::printf("RX_RESPONSE  : %s", reply);
    if (!reply[0]) continue;
    readReply(fd, reply);
    std::printf("RX_RESPONSE  : %s", reply);
    if (!reply[0]) continue;
    // Ends at "#END\n" or at the first empty reply; the file counts as taken either way.
    do {
      readReply(fd, reply);
      std::printf("RX_RESPONSE  : %s", reply);
    } while (reply[0] && std::strcmp(reply, "#END\n") != 0);
    // Recorded before the removal: if unlink fails, systemReboot still finds a file named "ISP..."
    // in the set and removes it in its own clean-up.
    ispTaken.insert(path);
    if (mode == MODE_REG_NORMAL) ispUpdateVersion(path);
    if (SysStat().nodelete) {
      ULOG("SysStat.nodelete : true.");
    } else {
      if (::unlink(board::path(path).c_str()) != 0) ULOG("cannot remove %s: %s", path.c_str(), std::strerror(errno));
      board::run({"/bin/sync"});
    }
    ispFileBuffer.clear();
  }
  // Set even if no file was taken; systemUpgrade tells that case apart by the empty ispTaken.
  ispDone = true;
  std::printf("%s::ispUpgradeMain end\n", getTimeStamp().c_str());
  std::printf("Complete ISP Update .....\n");
  std::fflush(stdout);
  saveTinyStorage();
  ::close(fd);
  return true;
}

}  // namespace updater
