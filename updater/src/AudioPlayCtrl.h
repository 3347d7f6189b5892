// The updater's prompt player: queued raw PCM files (16-bit, 22050 Hz)
// played one after another through the ALSA command-line player, on a
// thread of its own.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>

#include "mms.h"

namespace updater {

class AudioPlayCtrl : public MMSThread {
 public:
  AudioPlayCtrl();
  ~AudioPlayCtrl() override;
  void threadMain() override;
  // Queues the file unless the player's lock is taken at this moment.
  bool playIfIdle(const std::string& file);
  // Queues the file, waiting for the lock.
  bool play(const std::string& file);
  bool isIdle();
  void setIdle(bool idle);

  std::string ctrlName = "AudioPlayCtrl";

 private:
  bool idle_ = true;
  std::condition_variable cond_;
  std::mutex mutex_;
  std::list<std::string> queue_;
  bool closing_ = false;
};

// The program's player (null before the controller has made it).
AudioPlayCtrl*& promptPlayer();

}  // namespace updater
