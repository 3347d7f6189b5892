// The multiplexer's motion detector (requests 2304 configure, 2305 run,
// 2306 result). What the cameras see is commanded on the board:
// board/motion holds "front", "rear" or "still" (`boardsim motion`). While
// the detector runs with a sensitivity above 0, each result request gives
// the channel bit of every configured camera that sees motion (1 front,
// 2 rear; 0 none); stopped, or for a channel the configuration leaves out
// (width 0), it reports nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace devices {

inline constexpr const char* kMotionScene = "/board/motion";
inline constexpr uint32_t kMotionFront = 1;
inline constexpr uint32_t kMotionRear = 2;

class MuxMotion {
 public:
  void configure(const uint8_t* record);  // 304 bytes
  void run(const uint8_t* record);        // 16 bytes
  uint32_t result();
  void reset();
  bool running() const;

 private:
  mutable std::mutex mu_;
  uint32_t width_[2] = {0, 0};
  bool running_ = false;
  uint8_t sensitivity_ = 0;
};

}  // namespace devices
