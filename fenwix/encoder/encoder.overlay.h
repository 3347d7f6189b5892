// The time-stamp overlay: one thread renders the date/time (and, with a GPS
// fix, speed and lane-warning side) and the product stamp with the supply
// voltage from shared memory 1577 into small planar YUV images with
// FreeType, and hands them to the cameras' overlay windows once a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace fenwix {

constexpr int OVERLAY_TIME_W = 600;
constexpr int OVERLAY_PRODUCT_W = 1000;
constexpr int OVERLAY_H = 42;
constexpr const char* OVERLAY_FONT = "/usr/share/font/DejaVuSans.ttf";

int init_overlay_manager();
// Clears the run flag and waits for the thread to end (at most a second).
void deinit_overlay_manager();

// The texts, as drawn. `letter` carries the lane letter between drawings.
std::string overlay_time_text(const struct tm& t, bool fix, double speed, int32_t lane, char* letter);
// The product stamp; `segment` is the 36-byte segment or nullptr.
std::string overlay_product_text(const uint8_t* segment, size_t segment_size);

struct StampPlace {
  int x, y, w, h;  // clipped to the picture
};
StampPlace overlay_time_place(int pic_w, int pic_h);
StampPlace overlay_product_place(int pic_w, int pic_h);

// Renders a text into a width x 42 planar YUV 4:2:0 image (luma 0 and chroma
// 0x80 background, text luma 0xFF); false without the font.
bool overlay_render(const std::string& text, int width, bool product, uint8_t* image);

// Copies a width x height block (luma, then both chroma planes) between two
// planar images of their own strides and heights.
void overlay_copy_yuv(uint8_t* dst, int dst_stride, int dst_height, const uint8_t* src, int src_stride,
                      int src_height, int sx, int sy, int width, int height, int dx, int dy);

}  // namespace fenwix
