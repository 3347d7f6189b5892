// Sound prompts, one after another.
#include "AudioPlayCtrl.h"

#include <chrono>

#include "DeviceUtil.h"
#include "Log.h"

namespace {

constexpr const char* kLoudPrompt = "sound/011.pcm";
constexpr const char* kLaneTone = "sound/ldws.pcm";
constexpr int kLoudLevel = 5;

}  // namespace

AudioPlayCtrl::AudioPlayCtrl() : MMSThread("MMSThread", 0, true) {}

AudioPlayCtrl::~AudioPlayCtrl() {
  {
    // Setting stop_ under the mutex keeps the worker from missing it between testing its condition
    // and going to sleep. A file being played runs to its end; those still queued are dropped.
    std::lock_guard<std::mutex> lk(mutex_);
    stop_ = true;
  }
  cond_.notify_all();
  wait(0);
}

bool AudioPlayCtrl::enqueue(const char* path) {
  if (path == nullptr) return true;
  std::lock_guard<std::mutex> lk(mutex_);
  // Set before the caller returns, so isBusy holds even if the worker has not woken yet.
  busy_ = true;
  queue_.emplace_back(path);
  cond_.notify_one();
  return true;
}

bool AudioPlayCtrl::play(const char* path) {
  if (closing_) return false;
  return enqueue(path);
}

bool AudioPlayCtrl::playAlways(const char* path) { return enqueue(path); }

bool AudioPlayCtrl::playIfIdle(const char* path) {
  if (closing_) return false;
  if (path == nullptr) return true;
  // A lock held elsewhere counts as not idle: the prompt is dropped, yet the result is still true.
  std::unique_lock<std::mutex> lk(mutex_, std::try_to_lock);
  if (!lk.owns_lock() || !queue_.empty()) return true;
  busy_ = true;
  queue_.emplace_back(path);
  cond_.notify_one();
  return true;
}

void AudioPlayCtrl::closeQueue() {
  closing_ = true;
  cond_.notify_all();
}

void AudioPlayCtrl::threadMain() {
  std::unique_lock<std::mutex> lk(mutex_);
  while (!stop_) {
    // Woken by a queued file; the 5 s bound is the device's guard against
    // a missed signal.
    cond_.wait_for(lk, std::chrono::seconds(5), [&] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    busy_ = true;
    while (!queue_.empty() && !stop_) {
      // A copy, since callers may change the queue once the lock is released for the playing.
      const std::string path = queue_.front();
      queue_.erase(queue_.begin());
      lk.unlock();
      if (!path.empty()) {
        const bool loud = path.find(kLoudPrompt) != std::string::npos;
        const bool lane = !loud && path.find(kLaneTone) != std::string::npos;
        if (loud) setSpeakerVolume(kLoudLevel);
        if (lane) setSpeakerVolume(ldwsVolume_);
        // The player's status is not looked at: a broken file plays nothing
        // and the queue goes on.
        runCommand({"/usr/bin/aplay", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE", "-q", "-M", path});
        // volume_ is read after the prompt, so a level set while it played takes effect here.
        if (loud || lane) setSpeakerVolume(volume_);
      }
      lk.lock();
    }
    // Cleared under the mutex, so it cannot overwrite the flag of a prompt being queued at that
    // moment.
    busy_ = false;
  }
}
