// The multiplexer's motion detector: its configuration, its run state and
// the board's commanded scene.
#include "devices/mux_motion.h"

#include <string>

#include "board/node.h"

namespace devices {
namespace {

// Turns the board's commanded scene into a front or rear motion flag. Widths, run state and
// sensitivity are taken from raw records by configure and run, then weighed against the scene node
// on every call to result. One mutex guards these fields, as callers may be on different threads.
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

}  // namespace

void MuxMotion::configure(const uint8_t* record) {
  std::lock_guard<std::mutex> g(mu_);
  width_[0] = get32(record);       // entry 0: the front camera
  width_[1] = get32(record + 76);  // entry 1: the rear camera
}

void MuxMotion::run(const uint8_t* record) {
  std::lock_guard<std::mutex> g(mu_);
  running_ = record[12] == 1;
  sensitivity_ = running_ ? record[15] : 0;
}

uint32_t MuxMotion::result() {
  {
    // Not held while the node is read. The widths are checked under a second lock, so a reset in
    // between yields 0.
    std::lock_guard<std::mutex> g(mu_);
    if (!running_ || sensitivity_ == 0) return 0;
  }
  std::string scene;
  if (board::read_node(kMotionScene, &scene) != 0) return 0;
  uint32_t seen = 0;
  if (scene.rfind("front", 0) == 0) seen = kMotionFront;
  if (scene.rfind("rear", 0) == 0) seen = kMotionRear;
  std::lock_guard<std::mutex> g(mu_);
  if (seen == kMotionFront && width_[0] == 0) return 0;
  if (seen == kMotionRear && width_[1] == 0) return 0;
  return seen;
}

void MuxMotion::reset() {
  std::lock_guard<std::mutex> g(mu_);
  width_[0] = width_[1] = 0;
  running_ = false;
  sensitivity_ = 0;
}

bool MuxMotion::running() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_;
}

}  // namespace devices
