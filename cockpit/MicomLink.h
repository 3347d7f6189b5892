// The link to the power microcontroller on /dev/ttyTCC2 (19200 8N1, raw):
// the port, command frames, the reader that gathers status frames, the
// keep-alive and the reopen. SysCtrl owns one and runs `run` on its own
// thread; what a frame means is the owner's (m3Scenario).
//
// Keep-alive: a status request goes out whenever more than the poll period
// (1 s) has passed since the last frame, at most once a pass (a pass waits
// at most 1 s for the port). After 10 s without a frame the port is
// reopened; the twelfth such silent period in a row is a dead link, which
// the owner answers with a reboot. A port that cannot be reopened keeps
// counting silent periods, so it ends in that reboot too.
//
// A frame may arrive in pieces (the port is non-blocking); the reader joins
// them. Only a frame that stays incomplete for 500 ms is a broken link.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/micom.h"

class MicomLink {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    // A whole 7-byte frame (checksum not yet checked), on the link's thread.
    virtual void onMicomFrame(const dashcam::MicomStatus& frame) = 0;
    // The twelfth silent period: the microcontroller is gone.
    virtual void onMicomDead() = 0;
  };

  // tick: the millisecond tick (tests give their own).
  explicit MicomLink(Owner* owner, std::string port = dashcam::MICOM_PORT,
                     std::function<uint32_t()> tick = nullptr);
  ~MicomLink();
  MicomLink(const MicomLink&) = delete;
  MicomLink& operator=(const MicomLink&) = delete;

  // serial_tx: one command frame, byte by byte under the link's mutex.
  // Dropped while the port is closed or marked broken.
  void tx(uint8_t command, uint8_t value = 0);
  // markSerialBroken: the port is reopened on the link's next pass.
  void markBroken() { broken_ = true; }
  bool broken() const { return broken_; }
  // The periodic status request runs only while this is on.
  void setKeepAlive(bool on) { keepAlive_ = on; }
  bool keepAlive() const { return keepAlive_; }
  // Received frames reach the owner only while decoding is on (a power-down
  // turns it off; frames still count as answers).
  void setDecoding(bool on) { decoding_ = on; }
  void setPollPeriodMs(uint32_t ms) { pollPeriodMs_ = ms; }
  // The longest wait for the port in a pass (1 s) and between failed opens
  // (500 ms); tests that run the tick fast shorten them to match.
  void setWaits(unsigned passMs, unsigned reopenMs) {
    passWaitMs_ = passMs;
    reopenWaitMs_ = reopenMs;
  }

  // threadMain's body: opens the port, then passes until `quit` is set (for
  // ever on the device). running() is true from its first line.
  void run(const std::atomic<bool>& quit);
  bool running() const { return running_; }
  // One pass of the loop: reopen when broken, wait for the port, read,
  // keep-alive. For tests that step the link themselves after open().
  void pass();
  // Opens the port once; false when it cannot.
  bool open();
  void close();
  int silentPeriods() const { return noResponseCount_; }
  int fd() const { return fd_; }

 private:
  void readSome();
  void keepAlivePass();
  bool tryReopen();

  Owner* owner_;
  std::string port_;
  std::function<uint32_t()> tick_;
  std::mutex mutex_;  // serialMutex: frame writes and reads
  std::atomic<int> fd_{0};
  termios saved_{};
  std::atomic<bool> broken_{false};
  std::atomic<bool> keepAlive_{true};
  std::atomic<bool> decoding_{true};
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> pollPeriodMs_{1000};
  uint32_t lastRxTick_ = 0;
  int noResponseCount_ = 0;
  dashcam::MicomFrameAssembler rx_;
  uint64_t partialSince_ = 0;
  bool dead_ = false;
  unsigned passWaitMs_ = 1000;
  unsigned reopenWaitMs_ = 500;
};

// m3Scenario's first steps: checksum, ID byte, error status. False (logged,
// the link marked broken) for a frame whose fields must not be used.
bool micomFrameValid(MicomLink& link, const dashcam::MicomStatus& frame);
