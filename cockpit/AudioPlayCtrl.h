// The prompt player: voice prompts and sounds (raw 16-bit PCM at 22050 Hz)
// played one after another through the command-line player on one worker
// thread. Callers queue a path and return at once. "sound/011.pcm" (heard
// over everything) is played at level 5 and "sound/ldws.pcm" at the
// lane-warning level; the normal level comes back after each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mms.h"

class AudioPlayCtrl : public MMSThread {
 public:
  AudioPlayCtrl();
  // Ends the worker (the device never does; tests and orderly ends).
  ~AudioPlayCtrl() override;

  void setVolume(int level) { volume_ = level; }
  void setLdwsVolume(int level) { ldwsVolume_ = level; }
  int getVolume() const { return volume_; }
  int getLdwsVolume() const { return ldwsVolume_; }

  // Queues a file: false (nothing queued) once the queue is closed; true
  // without effect for a null path.
  bool play(const char* path);
  // Queues only when nothing else waits and the queue's lock is free at that
  // instant: at most one file behind the one playing. Never waits.
  bool playIfIdle(const char* path);
  // As play, also after closeQueue (the last prompt before power-off).
  bool playAlways(const char* path);
  // From now on only playAlways queues; what is queued still plays.
  void closeQueue();
  // From the first queueing until the queue has been played empty.
  bool isBusy() const { return busy_; }

  void threadMain() override;

  const std::string ctrlName = "AudioPlayCtrl";

 private:
  bool enqueue(const char* path);

  std::atomic<int> volume_{0};
  std::atomic<int> ldwsVolume_{0};
  std::condition_variable cond_;
  std::mutex mutex_;
  std::vector<std::string> queue_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> closing_{false};
  bool stop_ = false;  // under mutex_
};
