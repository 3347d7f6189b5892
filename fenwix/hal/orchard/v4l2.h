// V4L2 set-up of one capture device: format, buffers, stream on and off.
#pragma once

#include <linux/videodev2.h>

namespace fenwix {

struct CameraRecord {
  int fd = -1;
  int width = 0, height = 0;
  int state = 2;  // 1 streaming, 2 stopped
  v4l2_format fmt{};
  v4l2_requestbuffers req{};
  int index = 0;
  // Record 0 only: the display devices and the multiplexer.
  int fb_fd = -1, overlay_fd = -1, composite_fd = -1, viqe_fd = -1, mux_fd = -1;
};

// Format, buffers and stream on; a failed step is logged and the record
// stays stopped; a buffer request that fails ends the program (status 1).
void _camif_init_format(CameraRecord* rec, int width, int height);
// VIDIOC_STREAMOFF when streaming (a failure ends the program); state 2.
void camif_stream_off(CameraRecord* rec);

}  // namespace fenwix
