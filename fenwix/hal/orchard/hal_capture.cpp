// The capture side of the hardware layer: camera records, stamps, overlay
// windows, crop and the multiplexer's capture and motion requests.
#include "hal/orchard/hal_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "board/device.h"
#include "hal/orchard/rsc.h"
#include "hal/orchard/v4l2.h"

namespace fenwix {
namespace {

// Private camera requests and their records. An address field holds a
// pointer of this board's width.
constexpr unsigned long REQ_GPS = 0xC00C56CB;
// The REQ_ requests go to a camera's own descriptor, while the MUX_ ones below go to the
// multiplexer's descriptor in camera record 0.
constexpr unsigned long REQ_GSENSOR = 0xC00C56CC;
constexpr unsigned long REQ_CROP = 0xC00856CF;
constexpr unsigned long REQ_JPEG = 0xC00456C1;
constexpr unsigned long REQ_DEBUG = 0xC00456D0;
constexpr unsigned long REQ_AFTER_RATE = 0xC00456DB;
// Indexed by overlay window number 0 to 3, so hal_capture_overlay_window must check the range
// before it reads this table.
constexpr unsigned long kWindowReq[4] = {0xC01856CA, 0xC01856D3, 0xC01856D5, 0xC01856D7};
constexpr unsigned long MUX_JPEG_DONE = 259, MUX_CAPTURE = 261, MUX_CAPTURE_DONE = 262, MUX_WINDOW = 263,
                        MUX_FREEZE = 769, MUX_MOTION_CFG = 2304, MUX_MOTION_RUN = 2305, MUX_MOTION_RES = 2306;

// Envelope for both stamp requests: count is 1 in each, size is the byte length of the payload and
// addr points to it. The payload lives on the sender's stack, so it is valid only while the
// request runs.
struct StampRecord {
  uint32_t count;
  uint32_t size;
  const void* addr;
};
// Payload of a GPS stamp. Two 16-bit words, three floats and a 32-bit time make 2 + 2 + 12 + 4 =
// 20 bytes with no padding, which the assertion below pins because the size is sent along with the
// record.
struct GpsRecord {
  uint16_t bits;
  uint16_t zero;
  float speed, lati, longi;
  uint32_t time;
};
static_assert(sizeof(GpsRecord) == 20, "GPS record");
// Carries the address of the picture and not its pixels, so the caller's buffer has to stay valid
// for the whole request.
struct WindowRecord {
  uint32_t enable, x, y, width, height;
  const uint8_t* image;
};
struct CropRecord {
  uint16_t x, y, width, height;
};

// Record i belongs to /dev/video i. Record 0 also holds the multiplexer and display descriptors
// and the LCD size, so closing or resetting it affects more than the front camera.
CameraRecord g_cam[CAPTURE_DEVICES];
// The copy made by hal_capture_init; hal_capture_start takes its picture size from here and not
// from the camera record.
EncoderParam g_param[4];
int g_cameras = 1;
bool g_opened = false;
// Mapped once through the multiplexer's descriptor. It survives hal_capture_close_all, and
// hal_capture_forget is what unmaps it.
uint8_t* g_frame_map = nullptr;
// Shared by the GPS and the G-sensor stamp. Both only try the lock, so a stamp is skipped rather
// than made to wait for the other.
std::mutex g_stamp_mu;

const char* cam_path(int i) {
  static const char* p[] = {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3"};
  return p[i & 3];
}

// Has to run before open_device, which reads the index to decide whether the display devices are
// opened too. State 2 is STREAM_OFF. Descriptors are left as they are.
void reset_record(int i, int w, int h) {
  CameraRecord& r = g_cam[i];
  r.width = w;
  r.height = h;
  r.state = 2;
  r.index = i;
  std::printf(">>>>> app(capture init) : idx:%d, width:%d, height:%d\n", i, w, h);
}

// The format must match with_path: with true it receives the path and then the descriptor (%s,
// %d), with false the descriptor alone (%d).
int open_or_die(const char* path, const char* what_fmt, bool with_path) {
  int fd = board::dev_open(path, O_RDWR);
  if (fd < 0) {
    if (with_path)
      std::printf(what_fmt, path, fd);
    else
      std::printf(what_fmt, fd);
    std::printf("ERROR : %s\n", std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// Opens the camera, and for record 0 also the framebuffer, overlay, composite and multiplexer
// devices and the frame map. Any failure here ends the program, so a caller that gets control back
// has a usable descriptor.
int open_device(CameraRecord* rec, const char* path) {
  rec->fd = board::dev_open(path, O_RDWR);
  if (rec->fd < 0) {
    std::printf("[%s:%d] ERROR ::  CAMERA Driver Open : fd[%d]\n", __func__, __LINE__, rec->fd);
    std::exit(1);
  }
  if (rec->index == 0) {
    rec->fb_fd = board::dev_open("/dev/fb0", O_RDWR);
    if (rec->fb_fd < 0) {
      std::printf("[%s:%d] ERROR ::  LCD Driver Open : fd[%d]\n", __func__, __LINE__, rec->fb_fd);
      std::exit(1);
    }
    rec->overlay_fd = board::dev_open("/dev/overlay", O_RDWR);
    if (rec->overlay_fd < 0) {
      std::printf("[%s:%d] ERROR ::  Overlay Driver Open : fd[%d]\n", __func__, __LINE__, rec->overlay_fd);
      std::exit(1);
    }
    rec->composite_fd = open_or_die("/dev/composite", "ERROR ::  COMPOSITE Driver Open : fd[%d]\n", false);
    rec->viqe_fd = -1;
    // close_device leaves the multiplexer open, so after hal_capture_close_all a new init finds
    // the descriptor and the frame map still there and must not open or map them twice.
    if (rec->mux_fd < 0)
      rec->mux_fd = open_or_die("/dev/nc_mux", "ERROR ::  NC_MUX Driver Open : device path=%s, fd[%d]\n", true);
    if (!g_frame_map) {
      void* p = board::dev_mmap(nullptr, MUX_FRAME_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, rec->mux_fd, 0);
      if (p == MAP_FAILED) {
        std::printf("[%s:%d] snapshot mmap failed\n", __func__, __LINE__);
        std::exit(1);
      }
      g_frame_map = static_cast<uint8_t*>(p);
      std::printf("[%s:%d] snapshot mmap ok, size:%d\n", __func__, __LINE__, int(MUX_FRAME_MAP_SIZE));
    }
  }
  return rec->fd;
}

// Closes what open_device opened, except the multiplexer and its frame map. Each closed descriptor
// becomes -1, so a second call does nothing for it.
void close_device(CameraRecord* rec) {
  if (rec->fd >= 0) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    board::dev_ioctl(rec->fd, VIDIOC_QUERYBUF, &b);
    std::printf(">>>>> [%s:%d] ID:%d close capture fd(%d)\n", __func__, __LINE__, rec->index, rec->fd);
    board::dev_close(rec->fd);
    rec->fd = -1;
  }
  if (rec->index != 0) return;
  // Takes the descriptor by reference, so that the -1 lands in the camera record itself.
  auto close_one = [&](int& fd, const char* what) {
    if (fd < 0) return;
    std::printf(">>>>> app[%s:%d] ID:%d close %s fd(%d)\n", __func__, __LINE__, rec->index, what, fd);
    board::dev_close(fd);
    fd = -1;
  };
  close_one(rec->fb_fd, "LDC");
  close_one(rec->overlay_fd, "overlay");
  close_one(rec->viqe_fd, "VIQE");
  close_one(rec->composite_fd, "composite");
}

// Sends a one-word request to the multiplexer. The word goes by address, so the driver can answer
// in it; with the multiplexer closed the word stays unchanged and the result is -1.
int mux_word(unsigned long req, uint32_t* w) {
  int fd = g_cam[0].mux_fd;
  if (fd < 0) return -1;
  return board::dev_ioctl(fd, req, w);
}

}  // namespace

void hal_capture_init(int cameras, const EncoderParam param[4]) {
  g_cameras = cameras;
  // Done before the g_opened check, so a later init still changes the sizes that the next
  // hal_capture_start uses. The size is that of the g_param array, so param must point to four
  // entries.
  std::memcpy(g_param, param, sizeof g_param);
  if (g_opened) return;
  // Opens each main camera followed by its sub-stream, in the order 0, 2, 1, 3.
  for (int c = 0; c < 2; ++c) {
    reset_record(c, param[c].width, param[c].height);
    open_device(&g_cam[c], cam_path(c));
    reset_record(c + 2, param[c + 2].width, param[c + 2].height);
    open_device(&g_cam[c + 2], cam_path(c + 2));
  }
  g_opened = true;
  // The display calls come after the loop because the display layer uses the descriptors that
  // opening camera 0 put into record 0.
  hal_display_read_lcd();
  hal_display_cvbs_init(int(param[0].pal));
  hal_display_vsync(0);
}

void hal_capture_start(int channel) {
  if (channel < 0 || channel >= CAPTURE_DEVICES || g_cam[channel].fd < 0) return;
  const EncoderParam& p = g_param[channel];
  std::printf("[ %s:%d][capture start:%d, %dx%d]\n", __func__, __LINE__, channel, p.width, p.height);
  _camif_init_format(&g_cam[channel], p.width, p.height);
}

void hal_capture_stop(int channel) {
  if (channel < 0 || channel >= CAPTURE_DEVICES) return;
  camif_stream_off(&g_cam[channel]);
}

void hal_capture_stop_all() {
  for (int i = 0; i < CAPTURE_DEVICES; ++i) hal_capture_stop(i);
}

// Streams stop first, while their descriptors are still open. Clearing g_opened lets the next
// hal_capture_init open the cameras and display devices again.
void hal_capture_close_all() {
  hal_capture_stop_all();
  for (int i = 0; i < CAPTURE_DEVICES; ++i) close_device(&g_cam[i]);
  g_opened = false;
}

// STREAM_ON (1) or STREAM_OFF (2) for a valid channel; 0 is neither and marks a channel out of
// range.
int hal_capture_stream_state(int channel) {
  if (channel < 0 || channel >= CAPTURE_DEVICES) return 0;
  return g_cam[channel].state;
}

// Asks the driver for the current format and takes 0 x 0 as no camera. A failed query leaves both
// sizes at 0 and so gives -1 as well. A camera that is not open is opened just for the query, and
// if that fails the program ends.
int hal_capture_isconnected_camera(int camera, int* width, int* height) {
  camera &= 3;
  int fd = g_cam[camera].fd;
  bool temp = fd < 0;
  if (temp) {
    fd = board::dev_open(cam_path(camera), O_RDWR);
    if (fd < 0) {
      std::printf("[%s:%d] ERROR ::  CAMERA Driver Open : ID:%d, fd[%d]\n", __func__, __LINE__, camera, fd);
      std::exit(1);
    }
  }
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  int w = 0, h = 0;
  if (board::dev_ioctl(fd, VIDIOC_G_FMT, &f) < 0) {
    std::printf(">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_S_FMT failed!\n", __func__, __LINE__);
  } else {
    w = int(f.fmt.pix.width);
    h = int(f.fmt.pix.height);
  }
  // Only a descriptor opened here is closed; one from the camera record still serves the capture.
  if (temp) board::dev_close(fd);
  if (width) *width = w;
  if (height) *height = h;
  return (w == 0 && h == 0) ? -1 : 0;
}

void hal_capture_set_camera_frame(int camera, int full_w, int full_h, int w, int h) {
  camera &= 3;
  // Centres the crop by halving the spare size: 1280x720 in 1920x1080 starts at (1920 - 1280) / 2
  // = 320 and (1080 - 720) / 2 = 180. The fields are unsigned 16-bit, so w and h must not exceed
  // the full size or the start would wrap.
  CropRecord crop{uint16_t((full_w - w) / 2), uint16_t((full_h - h) / 2), uint16_t(w), uint16_t(h)};
  const char* line = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
  if (g_cam[camera].fd >= 0) {
    std::printf(">>>>> [%s:%d] already open device g_dev[%d]:%d\n", __func__, __LINE__, camera, g_cam[camera].fd);
    std::printf("%s\n", line);
    board::dev_ioctl(g_cam[camera].fd, REQ_CROP, &crop);
    std::printf("%s\n", line);
    return;
  }
  int fd = board::dev_open(cam_path(camera), O_RDWR);
  std::printf(">>>>> [%s:%d] open device file, g_dev[%d]:%d\n", __func__, __LINE__, camera, fd);
  if (fd < 0) {
    std::printf("[%s:%d] ERROR ::  CAMERA Driver Open : ID:%d, fd[%d]\n", __func__, __LINE__, camera, fd);
    std::exit(1);
  }
  std::printf("%s\n", line);
  board::dev_ioctl(fd, REQ_CROP, &crop);
  std::printf("%s\n", line);
  board::dev_close(fd);
}

// Sends the stamp to cameras 0 and 1 if they are open, not to the sub-streams. The result is 0
// once the lock is taken, even if no camera was open; -1 means another stamp was being sent.
int hal_capture_set_gps(const GpsStamp& gps) {
  std::unique_lock<std::mutex> lk(g_stamp_mu, std::try_to_lock);
  if (!lk.owns_lock()) return -1;  // the next sentence brings another stamp
  GpsRecord r{};
  // Latitude direction in bits 0-1, longitude direction in bits 2-3, reserved from bit 4. North
  // and east with reserved 0 give 1 | (1 << 2) = 5.
  r.bits = uint16_t((gps.dir_lati & 3) | ((gps.dir_long & 3) << 2) | (uint16_t(gps.reserved) << 4));
  r.speed = gps.speed;
  r.lati = gps.lati;
  r.longi = gps.longi;
  // No date yet (a cleared stamp): time 0, as the header had before.
  struct tm t {};
  t.tm_sec = gps.second;
  t.tm_min = gps.minute;
  t.tm_hour = gps.hour;
  t.tm_mday = gps.day;
  // struct tm counts months from 0 and years from 1900, while the stamp has months from 1 and
  // years from 2000: month 12 of year 15 becomes 11 and 115.
  t.tm_mon = gps.month - 1;
  t.tm_year = gps.year + 100;
  t.tm_isdst = 0;
  r.time = gps.day == 0 ? 0 : uint32_t(timegm(&t));  // UTC: no zone applied
  StampRecord s{1, sizeof r, &r};
  for (int c = 0; c < 2; ++c)
    if (g_cam[c].fd >= 0) board::dev_ioctl(g_cam[c].fd, REQ_GPS, &s);
  return 0;
}

int hal_capture_set_gsensor(float x, float y, float z) {
  std::unique_lock<std::mutex> lk(g_stamp_mu, std::try_to_lock);
  if (!lk.owns_lock()) return -1;
  // The floats travel as their raw 32 bits without conversion, so 1.0 is sent as 0x3F800000.
  uint32_t v[3];
  std::memcpy(&v[0], &x, 4);
  std::memcpy(&v[1], &y, 4);
  std::memcpy(&v[2], &z, 4);
  StampRecord s{1, sizeof v, v};
  for (int c = 0; c < 2; ++c)
    if (g_cam[c].fd >= 0) board::dev_ioctl(g_cam[c].fd, REQ_GSENSOR, &s);
  return -1;
}

// The window is checked before the camera, so window 4 gives -1 even on a closed camera. A closed
// or unknown camera gives 0 with nothing sent.
int hal_capture_overlay_window(int camera, int enable, int window, int x, int y, int w, int h,
                               const uint8_t* image) {
  if (window < 0 || window > 3) {
    std::printf("[%s:%d] out of range(%d)\n", __func__, __LINE__, window);
    return -1;
  }
  if (camera < 0 || camera >= CAPTURE_DEVICES || g_cam[camera].fd < 0) return 0;
  WindowRecord r{uint32_t(enable), uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h), image};
  board::dev_ioctl(g_cam[camera].fd, kWindowReq[window], &r);
  return 0;
}

void hal_capture_set_debug(int on) {
  for (int c = 0; c < CAPTURE_DEVICES; ++c) {
    if (g_cam[c].fd < 0) continue;
    uint32_t w = on ? 1 : 0;
    board::dev_ioctl(g_cam[c].fd, REQ_DEBUG, &w);
    std::printf("[%s:%d][..... capture debug message[%d] : %s .....\n", __func__, __LINE__, c,
                on == 1 ? "ON" : "OFF");
  }
}

int hal_capture_after_rate_change() {
  if (g_cam[0].fd < 0) return -1;
  uint32_t w = 0;
  return board::dev_ioctl(g_cam[0].fd, REQ_AFTER_RATE, &w);
}

int hal_capture_set_window(const CaptureWindow& w) {
  if (g_cam[0].mux_fd < 0) return -1;
  // Two groups of four words, each a 0, 0 origin followed by the same width and height.
  uint16_t rec[8] = {0, 0, w.width, w.height, 0, 0, w.width, w.height};
  return board::dev_ioctl(g_cam[0].mux_fd, MUX_WINDOW, rec);
}

// Takes a still from channels 0 to count - 1, one after another: set the window, request the
// picture, then poll the multiplexer until it reports that channel. It does not take
// hal_capture_frame_map_mutex itself, so the caller has to hold it from here until the picture is
// copied out.
int hal_capture_frame(int live, int count, const CaptureWindow& front, const CaptureWindow& other) {
  int rc = -1;
  for (int c = 0; c < count && c < CAPTURE_DEVICES; ++c) {
    hal_capture_set_window(c == 0 ? front : other);
    uint32_t word;
    unsigned long poll_req;
    // With live 0 the multiplexer takes the picture and gets the channel number; otherwise the
    // channel's own camera device does. Each way has its own completion request, but both are
    // polled on the multiplexer.
    if (live == 0) {
      word = uint32_t(c);
      rc = mux_word(MUX_CAPTURE, &word);
      poll_req = MUX_CAPTURE_DONE;
    } else {
      word = 0;
      rc = g_cam[c].fd >= 0 ? board::dev_ioctl(g_cam[c].fd, REQ_JPEG, &word) : -1;
      if (rc < 0) std::printf("[%s:%d] IOCTL VIDIOC_USER_JPEG_CAPTURE ERROR!! : %d channel\n", __func__, __LINE__, c);
      poll_req = MUX_JPEG_DONE;
    }
    bool done = false;
    for (int i = 0; i < 11 && !done; ++i) {
      // Set anew on each try because the driver may overwrite it. Channel 2 asks with 1 << 2 = 4
      // and is done when 4 comes back. Eleven tries with 500 ms after each unsuccessful one wait
      // about 5.5 s at most per channel.
      uint32_t mask = 1u << c;
      rc = mux_word(poll_req, &mask);
      if (rc >= 0 && mask == (1u << c)) done = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!done) std::printf("[%s:%d] 2.capture failed for snapshot\n", __func__, __LINE__);
  }
  // The result of the last poll request, or -1 when count left no channel to handle.
  return rc;
}

int hal_capture_freeze(int on) {
  uint32_t w = on ? 1 : 0;
  int rc = -1;
  for (int c = 0; c < CAPTURE_DEVICES; ++c)
    if (g_cam[c].mux_fd >= 0) rc = board::dev_ioctl(g_cam[c].mux_fd, MUX_FREEZE, &w);
  return rc;
}

int hal_motion_detect_config(const void* record) {
  if (!record || g_cam[0].mux_fd < 0) return -1;
  // The cast is there because the device call takes a non-const pointer. The record is passed on
  // as it is, so its layout is up to the caller.
  return board::dev_ioctl(g_cam[0].mux_fd, MUX_MOTION_CFG, const_cast<void*>(record));
}

int hal_motion_detect_set(const void* record) {
  if (!record || g_cam[0].mux_fd < 0) return -1;
  return board::dev_ioctl(g_cam[0].mux_fd, MUX_MOTION_RUN, const_cast<void*>(record));
}

int hal_motion_detect_result() {
  // Starts at 0, so a closed multiplexer reads as result 0.
  uint32_t w = 0;
  mux_word(MUX_MOTION_RES, &w);
  return int(w);
}

void hal_capture_get_lcd_size(int* width, int* height) {
  std::printf(">>>>> LCDC : width(%d) x height(%d) <<<<<\n", g_cam[0].width, g_cam[0].height);
  if (width) *width = g_cam[0].width;
  if (height) *height = g_cam[0].height;
}

// The LCD size shares width and height with camera record 0. reset_record overwrites them with
// channel 0's encoder size, so a value set before the devices are opened is lost.
void hal_capture_set_lcd_size(int w, int h) {
  g_cam[0].width = w;
  g_cam[0].height = h;
}

uint8_t* hal_capture_frame_map() { return g_frame_map; }

std::mutex& hal_capture_frame_map_mutex() {
  static std::mutex* mu = new std::mutex;  // outlives exit: threads may still hold it
  return *mu;
}
int hal_capture_mux_fd() { return g_cam[0].mux_fd; }
int hal_capture_fb_fd() { return g_cam[0].fb_fd; }
int hal_capture_overlay_fd() { return g_cam[0].overlay_fd; }
int hal_capture_composite_fd() { return g_cam[0].composite_fd; }
int hal_capture_camera_fd(int index) { return index >= 0 && index < CAPTURE_DEVICES ? g_cam[index].fd : -1; }

// Goes further than hal_capture_close_all: it also drops the frame map and the multiplexer and
// returns every camera record to its defaults, so the next init starts from nothing.
void hal_capture_forget() {
  hal_capture_close_all();
  if (g_cam[0].mux_fd >= 0) {
    if (g_frame_map) board::dev_munmap(g_frame_map, MUX_FRAME_MAP_SIZE);
    board::dev_close(g_cam[0].mux_fd);
  }
  g_frame_map = nullptr;
  for (auto& c : g_cam) c = CameraRecord{};
  hal_display_forget();
}

}  // namespace fenwix
