// The image processor's download port: a peer on a pseudo-terminal linked at
// dev/ttyTCC3. It takes a download as the processor does: a 25-byte header
// "#DOWNLOAD=" MM LLLLLLLL SSSS CR (mode byte with 0x80 set, length and sum
// of the bytes modulo 65536, upper-case hex, high first), answered with
// "#READY\n"; then exactly `length` bytes, answered with three lines of at
// most 32 bytes each: "#RECV LLLLLLLL\n", "#SUM OK\n" (or "#SUM NG\n") and
// "#END\n". A header it cannot read is answered "#NAK\n". Every download it
// saw is kept in board/ispuart/downloads/NNN.bin (the bytes) and NNN.info
// ("mode 80 length N sum XXXX got N sumok 1 whole 1"), so a test can compare
// them byte for byte. A download whose data stop for a second was cut (kept
// as cut); the next header starts over. Each header received is a line of
// board/ispuart/headers.log: the monotonic ms and "ready", "nak" or
// "ignored" (a knob kept the processor silent).
//
// Knobs, in board/ispuart/state ("NAME VALUE" lines, `boardsim isp-port DIR ...`):
//   silent on|off        answers nothing at all
//   silent-headers N     ignores the next N headers
//   no-first on|off      no reply after the data
//   no-second on|off     the first reply after the data only
//   end-second on|off    "#END\n" as the second reply
//   no-end on|off        no "#END\n"
//   split on|off         each reply in two writes, 20 ms apart
//   hangup-after N       hangs up after N data bytes of a download (-1 off)
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "devices/peer_files.h"

namespace devices {

constexpr const char* kIspUartPort = "/dev/ttyTCC3";
constexpr const char* kIspUartDir = "/board/ispuart";

// Changes one knob; false with *err for an unknown knob or value.
bool ispuart_set(const std::string& what, const std::string& value, std::string* err);
// The knobs as text ("silent off\n...").
std::string ispuart_state();

class IspUartBoard {
 public:
  IspUartBoard() = default;
  ~IspUartBoard() { stop(); }
  IspUartBoard(const IspUartBoard&) = delete;
  IspUartBoard& operator=(const IspUartBoard&) = delete;

  bool start(std::string* err);
  void stop();

 private:
  void run();
  bool openPty(std::string* err);
  void closePty();

  PtyLink pty_;
  int master_ = -1;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace devices
