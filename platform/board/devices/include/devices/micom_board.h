// The board's power microcontroller: a peer on a pseudo-terminal linked at
// dev/ttyTCC2. It answers every status request (MICOM_CMD_POLL) with one
// status frame in one write, built from what board/micom/state says it
// measures (ACC, external power, supply voltage, temperature or a raw
// temperature field, a key press to report once, the power key held); it
// can spoil the link (silent, bad checksums, a wrong first byte, frames cut
// short or across two writes). Every command frame it receives is appended
// to board/micom.log with the millisecond it arrived ("MS NAME CMD VAL"),
// and bytes that make no frame as "MS noise N"; the ones that act (reboot, power-off) also go to the
// board journal and to board/power, as the real part restarts the unit or
// cuts its supply (the over-temperature power-off 30 s after its command,
// time for the unit's own orderly power-off). Once it has cut the power it
// answers nothing more.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "devices/peer_files.h"

namespace devices {

// What the microcontroller reports, kept in board/micom/state so that
// `boardsim micom DIR ...` in another process can change it.
struct MicomState {
  bool acc = true;
  bool jack = true;        // external power at the jack
  double volts = 13.2;     // measured supply voltage
  double celsius = 35.0;   // board temperature
  int tempRaw = -1;        // 0..0xFFFF: sent as the temperature field as it is
  std::string key;         // "power" or "short": reported in the next frame only
  bool powerKeyHeld = false;  // the power key in every frame while held
  bool silent = false;     // answers nothing
  bool badChecksum = false;
  bool badId = false;      // frames begin with 'B' instead of 'C'
  bool shortFrame = false; // only the first four bytes of each frame
  bool split = false;      // each frame in two writes, 30 ms apart
};

constexpr const char* kMicomStatePath = "/board/micom/state";
constexpr const char* kMicomLogPath = "/board/micom.log";

// The state under the board root (defaults when it was never written).
MicomState micom_read_state();
// Changes one setting as `boardsim micom` names it ("acc", "on"); false with
// *err for an unknown setting or value. Read-modify-write under a lock.
bool micom_set(const std::string& what, const std::string& value, std::string* err);

class MicomBoard {
 public:
  MicomBoard() = default;
  ~MicomBoard() { stop(); }
  MicomBoard(const MicomBoard&) = delete;
  MicomBoard& operator=(const MicomBoard&) = delete;

  // Opens the pseudo-terminal, links dev/ttyTCC2 to it and starts answering
  // on a thread of its own. False with *err set.
  bool start(std::string* err);
  // Stops answering and removes the link.
  void stop();
  // Command frames received so far (all kinds).
  unsigned long commands() const { return commands_; }

 private:
  void run();
  void handle(const unsigned char* frame);
  void answer();

  PtyLink pty_;
  int master_ = -1;
  std::atomic<bool> quit_{false};
  std::atomic<bool> powered_{true};
  std::atomic<unsigned long> commands_{0};
  uint64_t tempCutAtMs_ = 0;  // when the over-temperature cut falls
  std::thread thread_;
};

}  // namespace devices
