// V4L2 set-up of one capture device.
#include "hal/orchard/v4l2.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/device.h"

namespace fenwix {

// Takes a capture device from an open descriptor to streaming in the order V4L2 needs: format,
// buffer request, a query and a queueing pass over the buffers, then stream on. CameraRecord
// carries the progress: state becomes 1 after the last step, and camif_stream_off acts on state 1
// alone and sets 2. A step that returns early leaves state as it was, whereas a failed buffer
// request or stream-off ends the program.
void _camif_init_format(CameraRecord* rec, int width, int height) {
  std::memset(&rec->fmt, 0, sizeof rec->fmt);
  rec->fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  rec->fmt.fmt.pix.width = uint32_t(width);
  rec->fmt.fmt.pix.height = uint32_t(height);
  rec->fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;  // 'YV12'
  rec->fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
  // YV12 stores a full-size luma plane and two quarter-size chroma planes, 1.5 bytes per pixel:
  // 160x96 gives 23,040 bytes.
  rec->fmt.fmt.pix.sizeimage = uint32_t(width * height * 3 / 2);
  if (board::dev_ioctl(rec->fd, VIDIOC_S_FMT, &rec->fmt) < 0) {
    std::printf(">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_S_FMT failed!\n", __func__, __LINE__);
    return;
  }
  // VIDIOC_S_FMT writes the driver's adjusted format back, so this logs the size in force, which
  // may differ from the one asked for.
  std::printf(">>>>> [%s:%d] VIDIOC_S_FMT: get self[%d]->vid_fmt.fmt.pix info, %d x %d\n", __func__, __LINE__,
              rec->index, int(rec->fmt.fmt.pix.width), int(rec->fmt.fmt.pix.height));
  std::memset(&rec->req, 0, sizeof rec->req);
  // Reads state before this function changes it: 3 asks for a single buffer, any other value for
  // 14.
  rec->req.count = rec->state == 3 ? 1 : 14;
  rec->req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  rec->req.memory = V4L2_MEMORY_MMAP;
  if (board::dev_ioctl(rec->fd, VIDIOC_REQBUFS, &rec->req) < 0) {
    std::printf(" ERROR :: cam ioctl() in function VIDIOC_REQBUFS failed!\n");
    std::exit(1);
  }
  // The driver replaces count with the number it granted, so the loops below run over that number
  // and not over the 14 requested.
  if (rec->req.count == 0) {
    std::printf("ERROR :: Insufficient buffer memory on camera\n");
    std::exit(1);
  }
  std::printf(">>>>> [%s:%d] ID(%d) Buffer Count : %d\n", __func__, __LINE__, rec->index, int(rec->req.count));
  std::printf(">>>>> app[%s:%d]end \n", __func__, __LINE__);
  // The answers are discarded; this pass just confirms that the driver knows every buffer before
  // any is queued. Nothing is mapped here.
  for (uint32_t i = 0; i < rec->req.count; ++i) {
    v4l2_buffer b{};
    b.index = i;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (board::dev_ioctl(rec->fd, VIDIOC_QUERYBUF, &b) < 0) {
      std::printf(">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_QUERYBUF failed!\n", __func__, __LINE__);
      return;
    }
  }
  // Buffers are queued before streaming starts so that the driver has somewhere to put the first
  // frames.
  for (uint32_t i = 0; i < rec->req.count; ++i) {
    v4l2_buffer b{};
    b.index = i;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (board::dev_ioctl(rec->fd, VIDIOC_QBUF, &b) < 0) {
      std::printf(">>>>> [%s:%d] VIDIOC_QBUF\n", __func__, __LINE__);
      return;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (board::dev_ioctl(rec->fd, VIDIOC_STREAMON, &type) < 0) {
    std::printf(">>>>> [%s:%d] ERROR :: Can't VIDIOC_STREAMON\n", __func__, __LINE__);
    return;
  }
  rec->state = 1;
}

void camif_stream_off(CameraRecord* rec) {
  // Makes a repeated stop harmless. Stream-off also takes all buffers off the driver's queues, so
  // streaming again needs them queued anew, as _camif_init_format does.
  if (rec->state != 1) return;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (board::dev_ioctl(rec->fd, VIDIOC_STREAMOFF, &type) < 0) {
    std::printf(">>>>> [%s:%d] ERROR :: Can't VIDIOC_STREAMOFF\n", __func__, __LINE__);
    std::exit(1);
  }
  rec->state = 2;
}

}  // namespace fenwix
