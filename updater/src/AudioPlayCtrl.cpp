// The updater's prompt player (see AudioPlayCtrl.h).
#include "AudioPlayCtrl.h"

#include <chrono>

#include "board/run.h"

namespace updater {

// Plays queued sound files one after another on a worker thread by running aplay. Callers append
// under mutex_ and notify cond_; the thread wakes, or looks by itself after five seconds, and
// empties the queue in order. Queuing clears idle_, and the thread sets it again once the queue is
// drained.
AudioPlayCtrl*& promptPlayer() {
  static AudioPlayCtrl* p = nullptr;
  return p;
}

AudioPlayCtrl::AudioPlayCtrl() : MMSThread("MMSThread") {}
AudioPlayCtrl::~AudioPlayCtrl() = default;

void AudioPlayCtrl::threadMain() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_ = true;
    cond_.wait_for(lock, std::chrono::seconds(5));
    while (!queue_.empty()) {
      const std::string file = queue_.front();
      queue_.pop_front();
      // The lock is dropped while aplay is run, so other threads can queue files or ask isIdle()
      // meanwhile; this loop then picks up what they added.
      lock.unlock();
      if (!file.empty())
        board::run({"/usr/bin/aplay", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE", "-q", "-M", file});
      lock.lock();
    }
  }
}

bool AudioPlayCtrl::playIfIdle(const std::string& file) {
  if (file.empty() || closing_) return true;
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  queue_.push_back(file);
  idle_ = false;
  cond_.notify_one();
  return true;
}

bool AudioPlayCtrl::play(const std::string& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(file);
  idle_ = false;
  cond_.notify_one();
  return true;
}

bool AudioPlayCtrl::isIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

void AudioPlayCtrl::setIdle(bool idle) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_ = idle;
}

}  // namespace updater
