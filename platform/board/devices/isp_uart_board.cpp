// The image processor's download port on a pseudo-terminal (see
// isp_uart_board.h).
#include "devices/isp_uart_board.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "board/node.h"
#include "board/paths.h"
#include "devices/peer_files.h"
#include "common/tick.h"

namespace devices {
namespace {

namespace fs = std::filesystem;

// One thread plays the far end of a serial download: it searches the incoming bytes for a header,
// answers it, collects as many bytes as the header promised, files them with a summary and sends
// the closing lines. Fault knobs live in a text file under a lock shared between processes, and
// the thread reads them afresh at each step, so a change takes effect in the middle of a transfer.
// start opens the port before the thread runs, and stop joins the thread before it closes the
// port.
constexpr size_t kHeaderSize = 25;
constexpr int kSplitGapMs = 20;
constexpr uint64_t kDataGapMs = 1000;

// The defaults mean no fault. silentHeaders counts down as headers are ignored. For hangupAfter -1
// is off, while 0 drops the line right after the header is accepted.
struct Knobs {
  bool silent = false, noFirst = false, noSecond = false, endSecond = false, noEnd = false, split = false;
  long silentHeaders = 0;
  long hangupAfter = -1;
};

const std::string kStatePath = std::string(kIspUartDir) + "/state";

// Names it does not know are skipped and a missing knob keeps its default, so a partial file is
// still usable. Any switch value other than "on" reads as off.
Knobs parse(const std::string& text) {
  Knobs k;
  std::istringstream in(text);
  std::string n, v;
  while (in >> n >> v) {
    const bool on = v == "on";
    if (n == "silent") k.silent = on;
    else if (n == "no-first") k.noFirst = on;
    else if (n == "no-second") k.noSecond = on;
    else if (n == "end-second") k.endSecond = on;
    else if (n == "no-end") k.noEnd = on;
    else if (n == "split") k.split = on;
    else if (n == "silent-headers") k.silentHeaders = std::strtol(v.c_str(), nullptr, 10);
    else if (n == "hangup-after") k.hangupAfter = std::strtol(v.c_str(), nullptr, 10);
  }
  return k;
}

// Writes every knob in the form parse reads back. ispuart_state returns this same text.
std::string text(const Knobs& k) {
  auto oo = [](bool b) { return b ? "on" : "off"; };
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "silent %s\nsilent-headers %ld\nno-first %s\nno-second %s\nend-second %s\nno-end %s\nsplit %s\n"
                "hangup-after %ld\n",
                oo(k.silent), k.silentHeaders, oo(k.noFirst), oo(k.noSecond), oo(k.endSecond), oo(k.noEnd),
                oo(k.split), k.hangupAfter);
  return buf;
}

// The knobs' lock, for a read-modify-write across processes.
class Lock : public BoardFileLock {
 public:
  Lock() : BoardFileLock(std::string(kIspUartDir) + "/lock") {}
};

// The caller holds Lock. A missing file means default knobs.
Knobs read_unlocked() {
  std::string t;
  if (board::read_node(kStatePath, &t) != 0) return Knobs{};
  return parse(t);
}

// The same Lock must be held from the read to this write, or a change made by another process in
// between is lost.
void write_unlocked(const Knobs& k) { replace_node(kStatePath, text(k)); }

// Reads exactly n digits and needs no ending zero, so it can work on fields in the middle of a
// header. On a bad digit *out keeps its value.
bool hex_value(const char* s, size_t n, unsigned long* out) {
  unsigned long v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;  // the updater writes upper case only
    v = v << 4 | static_cast<unsigned long>(d);
  }
  *out = v;
  return true;
}

void write_all(int fd, const char* b, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    // Gives up without a report; the rest of the reply is then lost, as on a dead line.
    if (w <= 0) return;
    b += w;
    n -= static_cast<size_t>(w);
  }
}

// One download in progress.
struct Download {
  unsigned long mode = 0, length = 0, sum = 0;
  std::string bytes;
  int index = -1;
};

// Numbers a download by the .info files already there, so three finished ones give 003 next. The
// count survives a restart because it comes from the directory.
int next_index() {
  const std::string dir = board::path(std::string(kIspUartDir) + "/downloads");
  std::error_code ec;
  fs::create_directories(dir, ec);
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".info") ++n;
  return n;
}

void record(const Download& d, bool whole) {
  unsigned long sum = 0;
  // The low 16 bits of the byte sum: 258 bytes of FF add up to 65790, which gives 00FE.
  for (unsigned char c : d.bytes) sum = (sum + c) & 0xFFFF;
  char name[64];
  std::snprintf(name, sizeof name, "%s/downloads/%03d", kIspUartDir, d.index);
  // The bytes are written before the .info file, so whoever waits for the .info finds the data in
  // place.
  board::write_node(std::string(name) + ".bin", d.bytes);
  char info[160];
  std::snprintf(info, sizeof info, "mode %02lX length %lu sum %04lX got %zu sumok %d whole %d\n", d.mode, d.length,
                d.sum, d.bytes.size(), sum == d.sum ? 1 : 0, whole ? 1 : 0);
  board::write_node(std::string(name) + ".info", info);
}

}  // namespace

// Holds the lock over read, change and write. A wrong name or value sets *err and leaves the file
// as it was.
bool ispuart_set(const std::string& what, const std::string& value, std::string* err) {
  Lock lock;
  Knobs k = read_unlocked();
  const bool onoff = value == "on" || value == "off";
  const bool on = value == "on";
  char* end = nullptr;
  const long num = std::strtol(value.c_str(), &end, 10);
  // strtol stops at an empty string's end too, hence the separate test for empty; "12x" stops at
  // the x and is refused.
  const bool isnum = !value.empty() && *end == '\0';
  if (what == "silent" && onoff) k.silent = on;
  else if (what == "no-first" && onoff) k.noFirst = on;
  else if (what == "no-second" && onoff) k.noSecond = on;
  else if (what == "end-second" && onoff) k.endSecond = on;
  else if (what == "no-end" && onoff) k.noEnd = on;
  else if (what == "split" && onoff) k.split = on;
  else if (what == "silent-headers" && isnum && num >= 0) k.silentHeaders = num;
  else if (what == "hangup-after" && isnum && num >= -1) k.hangupAfter = num;
  else {
    *err = "unknown knob or value: " + what + " " + value;
    return false;
  }
  write_unlocked(k);
  return true;
}

std::string ispuart_state() {
  Lock lock;
  return text(read_unlocked());
}

bool IspUartBoard::openPty(std::string* err) {
  if (!pty_.open(kIspUartPort, err)) return false;
  master_ = pty_.master;
  return true;
}

void IspUartBoard::closePty() {
  pty_.close();
  master_ = -1;
}

bool IspUartBoard::start(std::string* err) {
  if (!openPty(err)) {
    // Also run after a failed open, so master_ is -1 again.
    closePty();
    return false;
  }
  quit_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void IspUartBoard::stop() {
  quit_ = true;
  // The thread uses master_ until it returns, so the port is closed after the join. Its poll waits
  // at most 100 ms, which limits how long quit_ goes unnoticed while idle.
  if (thread_.joinable()) thread_.join();
  closePty();
}

void IspUartBoard::run() {
  // Bytes received but not used yet. They are kept between reads, so a header or a data block may
  // arrive in pieces.
  std::string in;
  Download d;
  bool inData = false;
  auto reply = [this](const Knobs& k, const std::string& line) {
    // Sends the line in two parts with a pause, so the reader may see it in two reads: "#READY"
    // and its newline go out as 3 and then 4 bytes.
    if (k.split && line.size() > 1) {
      write_all(master_, line.data(), line.size() / 2);
      ::usleep(kSplitGapMs * 1000);
      write_all(master_, line.data() + line.size() / 2, line.size() - line.size() / 2);
    } else {
      write_all(master_, line.data(), line.size());
    }
  };
  uint64_t lastByteMs = 0;
  while (!quit_) {
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    // The sender writes every 10 ms; a second without data is a download
    // that was cut (the unit lost power): the next header starts over.
    if (inData && dashcam::mono_ms() - lastByteMs > kDataGapMs) {
      // Done before the read below, so bytes that come after the gap are searched for a header and
      // not added to the cut file.
      record(d, false);
      inData = false;
      in.clear();
    }
    if (r <= 0 || (p.revents & POLLIN) == 0) {
      // Without an open far end poll returns at once with a hang-up, and the loop would spin
      // without this pause.
      if (r > 0) ::usleep(50 * 1000);  // nobody has the port open
      continue;
    }
    char buf[512];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    lastByteMs = dashcam::mono_ms();
    in.append(buf, static_cast<size_t>(n));
    for (;;) {
      Knobs k;
      {
        // Released before any reply, since a split reply sleeps, and because the silent-headers
        // branch takes the lock again.
        Lock lock;
        k = read_unlocked();
      }
      if (inData) {
        const size_t want = d.length - d.bytes.size();
        // Takes no more than the file still needs; what follows stays in the buffer and is
        // searched for the next header.
        size_t take = std::min(want, in.size());
        if (k.hangupAfter >= 0 && d.bytes.size() + take >= static_cast<size_t>(k.hangupAfter)) {
          // Cuts at exactly the set count: with a limit of 100, 90 bytes held and 30 arriving, it
          // takes 10. The minimum keeps the unsigned subtraction at 0 when the knob was lowered
          // below what has already come in.
          take = static_cast<size_t>(k.hangupAfter) - std::min(d.bytes.size(), static_cast<size_t>(k.hangupAfter));
          d.bytes.append(in, 0, take);
          record(d, false);
          // The line drops: the far end's writes fail from now on.
          closePty();
          return;
        }
        d.bytes.append(in, 0, take);
        in.erase(0, take);
        if (d.bytes.size() < d.length) break;
        inData = false;
        unsigned long sum = 0;
        for (unsigned char c : d.bytes) sum = (sum + c) & 0xFFFF;
        record(d, true);
        // The file is already recorded here, so a silent processor still shows what it received.
        if (k.silent) continue;
        char first[33];
        std::snprintf(first, sizeof first, "#RECV %08lX\n", d.length);
        // A processor that stops answering stops for the rest of the file.
        if (k.noFirst) continue;
        reply(k, first);
        if (k.noSecond) continue;
        // end-second puts the end line in place of the sum result, and the line below then does
        // not send it twice.
        reply(k, k.endSecond ? "#END\n" : (sum == d.sum ? "#SUM OK\n" : "#SUM NG\n"));
        if (!k.noEnd && !k.endSecond) reply(k, "#END\n");
        continue;
      }
      // Waiting for a header: anything before one is line noise.
      const size_t at = in.find("#DOWNLOAD=");
      if (at == std::string::npos) {
        // Keeps a tail longer than the ten-character marker, so one that is split between two
        // reads is still found.
        if (in.size() > 16) in.erase(0, in.size() - 16);
        break;
      }
      in.erase(0, at);
      if (in.size() < kHeaderSize) break;
      const std::string h = in.substr(0, kHeaderSize);
      in.erase(0, kHeaderSize);
      unsigned long mode = 0, len = 0, sum = 0;
      // The marker fills bytes 0 to 9, the mode 10 and 11, the length 12 to 19, the sum 20 to 23,
      // and a carriage return ends it. "#DOWNLOAD=81000003E8ABCD" asks for mode 81, 1000 bytes and
      // sum ABCD. Modes 80 to 88 are accepted, a length of zero is not.
      const bool good = h[24] == '\r' && hex_value(h.data() + 10, 2, &mode) && hex_value(h.data() + 12, 8, &len) &&
                        hex_value(h.data() + 20, 4, &sum) && (mode & 0x80) != 0 && (mode & 0x7F) <= 8 && len > 0;
      {
        // Every header, answered or not, with its time: a test sees the
        // sender's retries and their spacing.
        std::FILE* f = std::fopen(board::path(std::string(kIspUartDir) + "/headers.log").c_str(), "a");
        if (f) {
          std::fprintf(f, "%llu %s\n", static_cast<unsigned long long>(dashcam::mono_ms()),
                       k.silent || k.silentHeaders > 0 ? "ignored" : good ? "ready" : "nak");
          std::fclose(f);
        }
      }
      if (k.silent) continue;
      if (k.silentHeaders > 0) {
        Lock lock;
        // Read again because k comes from an earlier hold of the lock and another process may have
        // changed the knobs since. The test for above zero keeps the count from going negative.
        Knobs now = read_unlocked();
        if (now.silentHeaders > 0) --now.silentHeaders;
        write_unlocked(now);
        continue;
      }
      // The bad header is already removed from the buffer, so the search goes on with the bytes
      // behind it.
      if (!good) {
        reply(k, "#NAK\n");
        continue;
      }
      d = Download{};
      d.mode = mode;
      d.length = len;
      d.sum = sum;
      d.index = next_index();
      inData = true;
      reply(k, "#READY\n");
    }
  }
}

}  // namespace devices
