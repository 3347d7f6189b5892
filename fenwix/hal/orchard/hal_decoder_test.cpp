// The decoder device layer against a recording stand-in: the order and
// records of its requests, one open for the program's life, and a frame
// that cannot be placed in the input area.
#include "hal/orchard/hal_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/device.h"
#include "board/testing.h"

namespace fenwix {
namespace {

struct Log {
  std::vector<std::string> calls;
  uint32_t offset = 0;  // what request 40 answers
  bool fail40 = false;
  std::vector<uint8_t> area = std::vector<uint8_t>(DEC_INPUT_MAP_SIZE);
};
Log& L() {
  static Log l;
  return l;
}

class FakeDec : public board::Device {
 public:
  int ioctl(unsigned long req, void* arg) override {
    std::string s = std::to_string(req);
    const auto* w = static_cast<const uint32_t*>(arg);
    if (req == V_DECODER_BUFFER_QUARY) {
      if (L().fail40) return -5;
      *static_cast<uint32_t*>(arg) = L().offset;
    }
    if (req == V_DECODER_STREAM_PUSH) s += " " + std::to_string(w[0]) + "@" + std::to_string(w[2]);
    if (req == DEC_SET_CHANNEL_PARAM) s += " " + std::to_string(w[1]) + "," + std::to_string(w[2]);
    if (req == VDEC_START) s += " " + std::to_string(w[0]) + "x" + std::to_string(w[1]) + "," + std::to_string(w[11]);
    if (req == VDEC_STOP || req == VDEC_CMD44) s += arg == nullptr ? " 0" : " record";
    L().calls.push_back(s);
    return 0;
  }
  void* mmap(size_t len, int, int, off_t) override {
    L().calls.push_back("mmap " + std::to_string(len));
    return L().area.data();
  }
};

TEST(HalDecoder, OpensOnceSendsItsRecordsInOrderAndPlacesFramesInItsArea) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok());
  board::register_device(kDecoderPath, [](const std::string&, int) { return std::make_unique<FakeDec>(); });

  ASSERT_EQ(hal_decoder_start(), 0);
  hal_decoder_cmd44();
  EXPECT_EQ(L().calls, (std::vector<std::string>{"11 0,5", "mmap 5242880", "42 640x360,720", "44 0"}));
  L().calls.clear();

  const std::vector<uint8_t> frame = {0, 0, 0, 1, 0x67, 1, 2, 3};
  L().offset = 4096;
  EXPECT_EQ(hal_decoder_stream_push(frame.data(), frame.size()), 1);
  EXPECT_EQ(std::memcmp(L().area.data() + 4096, frame.data(), frame.size()), 0);
  // A failing query copies nothing and pushes nothing.
  L().fail40 = true;
  L().offset = 0;
  EXPECT_EQ(hal_decoder_stream_push(frame.data(), frame.size()), 1);
  L().fail40 = false;
  // An offset that leaves no room for the frame is refused before the copy.
  L().offset = uint32_t(DEC_INPUT_MAP_SIZE - 4);
  EXPECT_EQ(hal_decoder_stream_push(frame.data(), frame.size()), 1);
  L().offset = uint32_t(DEC_INPUT_MAP_SIZE + 100);
  EXPECT_EQ(hal_decoder_stream_push(frame.data(), frame.size()), 1);
  EXPECT_EQ(hal_decoder_stream_push(nullptr, 4), -1);
  EXPECT_EQ(L().calls, (std::vector<std::string>{"40", "41 8@4096", "40", "40"}));
  L().calls.clear();

  EXPECT_EQ(hal_decoder_stop(), 0);
  hal_decoder_cmd44();
  // The next run only starts the open device again.
  EXPECT_EQ(hal_decoder_start(), 0);
  EXPECT_EQ(L().calls, (std::vector<std::string>{"43 0", "44 0", "42 640x360,720"}));
  EXPECT_EQ(hal_decoder_is_open(), 1);
}

}  // namespace
}  // namespace fenwix
