// Stand-ins for the board's display hardware: decoder, LCD controller,
// overlay, composite output and the multiplexer's display path (see
// devices/display_board.h).
#include "devices/display_board.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/fb.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "board/device.h"
#include "board/node.h"
#include "board/paths.h"
#include "devices/video_board.h"

namespace devices {
namespace {

constexpr const char* kLayerPath = "/board/display/video_layer";
constexpr const char* kBlendPath = "/board/display/blend";
constexpr const char* kRecordPath = "/board/display/record_frames";
constexpr const char* kShownLog = "/board/display/shown.log";
constexpr uint32_t kLayerMagic = 0x52594C56;  // "VLYR"
constexpr size_t kLayerHeader = 16;            // magic, sequence, width, height
// Units waiting besides the one taken by the decoder thread: with one being presented and two
// queued, the next push is held, for up to kPushWaitMs.
constexpr size_t kQueueDepth = 2;
constexpr int kPushWaitMs = 1000;
// Bounds how long a compose request goes unnoticed; without one, the layer is renewed every
// kRefreshMs.
constexpr int kPollMs = 50;
constexpr int kRefreshMs = 1000;
constexpr const char* kComposeRequest = "/board/display/compose";

// The monotonic clock does not jump when the wall clock is set, so frame slots and the refresh
// period stay even.
uint64_t mono_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_nsec) / 1000;
}

// Copies instead of casting, because the bytes of a request carry no promise of alignment.
uint32_t get32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// ---- the display path's state ----------------------------------------------
struct Path {
  // Guards every field below. compose() copies what it needs under it and draws after letting go.
  std::mutex mu;
  int source = 0;  // 0 live, 1 decoder
  uint32_t fps = 30;
  // As compose() reads it: order[0] == 1 turns the inset on, order[1] == 3 makes camera 1 the main
  // picture (else camera 0), order[2] == 2 puts camera 0 in the inset (else camera 1). The default
  // is camera 0 with camera 1 inset.
  uint8_t order[3] = {1, 2, 3};
  uint32_t w1 = 320, h1 = 152, w2 = 160, h2 = 120;
  // Source corner x, y, source size, target corner x, y, target size, in panel pixels. Zero sizes
  // mean no zoom.
  uint16_t zoom[8] = {};
  bool output = false;
  uint32_t rotation = 0;
  uint32_t mode = 0;
};

// A tightly packed I420 picture: w*h bytes of Y, then a quarter of that for U and again for V. An
// empty i420 means there is no picture.
struct Frame {
  std::vector<uint8_t> i420;
  int w = 0, h = 0;
};

struct Decoder {
  // Guards the stream state: input, queue, started, gen, dec and thread_on. It is never held
  // together with shown_mu, so the two have no lock order to keep. next_us needs no lock, as only
  // the decoder thread touches it.
  std::mutex mu;
  std::condition_variable cv;  // queue changes, stop, reset
  uint8_t* input = nullptr;    // the mapped input area
  std::deque<std::vector<uint8_t>> queue;
  bool started = false;
  uint64_t gen = 0;  // bumped by stop and reset: queued work is dropped
  ISVCDecoder* dec = nullptr;
  bool thread_on = false;
  uint64_t next_us = 0;  // presentation slot of the next frame
  // shown frames
  std::mutex shown_mu;
  // A stop or reset leaves this alone, so the last picture stays on the layer until another one is
  // shown.
  Frame shown;
  std::vector<display_testing::Shown> log;
  bool record = false;  // md5 per frame (tests)
  FILE* shown_log = nullptr;
  uint64_t shown_count = 0;
};

struct Display {
  Path path;
  Decoder dec;
  // Guards layer and layer_host, and keeps the compositor thread and compose_now() from writing
  // the layer at the same time.
  std::mutex layer_mu;
  std::string layer_host;  // the mapped file
  uint32_t* layer = nullptr;
  std::atomic<bool> compositor_on{false};
};

// Never deleted: the detached threads may still be using its mutexes while the process runs its
// exit handlers.
Display& D() {
  static Display* d = new Display;  // lives for the process, like the hardware
  return *d;
}

// ---- decoding and presentation ----------------------------------------------
void close_decoder(Decoder& d) {
  if (d.dec) {
    d.dec->Uninitialize();
    WelsDestroyDecoder(d.dec);
    d.dec = nullptr;
  }
}

// Replaces any open decoder. A failed Initialize leaves d.dec null, so decode_one() tries again
// with the next access unit.
bool open_decoder(Decoder& d) {
  close_decoder(d);
  if (WelsCreateDecoder(&d.dec) != 0 || d.dec == nullptr) return false;
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  p.eEcActiveIdc = ERROR_CON_DISABLE;  // a broken frame is not painted over
  int level = WELS_LOG_QUIET;
  d.dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
  if (d.dec->Initialize(&p) != 0) {
    close_decoder(d);
    return false;
  }
  return true;
}

// Finds a 00 00 01 start code followed by a NAL header whose low five bits are 5, an IDR slice. In
// 00 00 00 01 65 the match is at i = 1, as 0x65 & 0x1F = 5. Writing the bound as i + 3 keeps it
// from wrapping on input shorter than three bytes.
bool has_idr(const std::vector<uint8_t>& au) {
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  return false;
}

std::string md5_of(const std::vector<uint8_t>& f) {
  gchar* s = g_compute_checksum_for_data(G_CHECKSUM_MD5, f.data(), f.size());
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Runs on the decoder thread with d.mu released, so pushes, stops and resets go through while it
// sleeps until the frame's slot.
void present(Decoder& d, Frame&& f, bool key, uint64_t gen) {
  uint32_t fps;
  {
    std::lock_guard<std::mutex> lk(D().path.mu);
    // The clamp also keeps the division below away from zero. At 30 fps the period is 33333 us.
    fps = std::clamp<uint32_t>(D().path.fps, 1, 60);
  }
  const uint64_t period = 1000000 / fps;
  uint64_t now = mono_us();
  // A late frame is shown at once; a run of early ones one period apart.
  if (d.next_us < now || d.next_us > now + 2 * period) d.next_us = now;
  while (now < d.next_us) {
    std::this_thread::sleep_for(std::chrono::microseconds(d.next_us - now));
    now = mono_us();
  }
  // Counted from the slot, not from the wake-up, so oversleeping does not add up: a frame due at
  // 1000000 and woken at 1000200 still puts the next one at 1033333.
  d.next_us += period;
  {
    // A stop or reset since the frame was taken drops it.
    std::lock_guard<std::mutex> g(d.mu);
    if (d.gen != gen) return;
  }
  std::lock_guard<std::mutex> lk(d.shown_mu);
  // The checksum covers the whole picture, so it is computed only when recording is on or the log
  // file is open.
  display_testing::Shown s{now, f.w, f.h, key, d.record || d.shown_log ? md5_of(f.i420) : std::string()};
  if (d.shown_log) {
    std::fprintf(d.shown_log, "%llu %llu %dx%d %c %s\n", static_cast<unsigned long long>(d.shown_count),
                 static_cast<unsigned long long>(now), f.w, f.h, key ? 'K' : 'P', s.md5.c_str());
    // Flushed per line so that another process can follow the log while this one runs.
    std::fflush(d.shown_log);
  }
  d.shown_count++;
  d.log.push_back(std::move(s));
  d.shown = std::move(f);
}

// Called with d.mu held. False means there is nothing to show: no decoder, a decoding error, or a
// unit that yields no picture, such as one with parameter sets only. *out is filled only on
// success.
bool decode_one(Decoder& d, const std::vector<uint8_t>& au, Frame* out) {
  if (!d.dec && !open_decoder(d)) return false;
  unsigned char* plane[3] = {};
  SBufferInfo info{};
  DECODING_STATE st = d.dec->DecodeFrameNoDelay(au.data(), int(au.size()), plane, &info);
  if (st != dsErrorFree || info.iBufferStatus != 1) return false;
  const int w = info.UsrData.sSystemBuffer.iWidth, h = info.UsrData.sSystemBuffer.iHeight;
  const int ys = info.UsrData.sSystemBuffer.iStride[0], cs = info.UsrData.sSystemBuffer.iStride[1];
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return false;
  out->w = w;
  out->h = h;
  // Luma plus two quarter-size chroma planes: 320x240 takes 115200 bytes.
  out->i420.resize(size_t(w) * h * 3 / 2);
  uint8_t* dst = out->i420.data();
  // Copied row by row, because the decoder's stride may be wider than the picture and Frame has no
  // padding.
  for (int y = 0; y < h; ++y) std::memcpy(dst + size_t(y) * w, plane[0] + size_t(y) * ys, size_t(w));
  dst += size_t(w) * h;
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < h / 2; ++y) std::memcpy(dst + size_t(y) * (w / 2), plane[p] + size_t(y) * cs, size_t(w / 2));
    dst += size_t(w / 2) * (h / 2);
  }
  return true;
}

// Holds d.mu while waiting for and decoding a unit, and lets go only to present it. Stop and reset
// close the decoder under the same lock, so it cannot vanish in the middle of a decode.
void decoder_loop() {
  pthread_setname_np(pthread_self(), "hw_vdec");
  Decoder& d = D().dec;
  std::unique_lock<std::mutex> lk(d.mu);
  for (;;) {
    d.cv.wait(lk, [&] { return !d.queue.empty(); });
    std::vector<uint8_t> au = std::move(d.queue.front());
    // Read under the same lock as the unit. If a stop or reset raises d.gen during the wait in
    // present(), the values differ and the frame is dropped.
    const uint64_t gen = d.gen;
    // The slot is free once taken: a held pusher may go on.
    d.queue.pop_front();
    d.cv.notify_all();
    Frame f;
    const bool key = has_idr(au);
    const bool ok = decode_one(d, au, &f);
    lk.unlock();
    if (ok) present(d, std::move(f), key, gen);
    lk.lock();
  }
}

// Runs at each start request, so creating or removing the record file takes effect with the next
// start. Append mode keeps the lines of earlier streams.
void open_shown_log(Decoder& d) {
  std::lock_guard<std::mutex> lk(d.shown_mu);
  if (d.shown_log) std::fclose(d.shown_log);
  d.shown_log = nullptr;
  if (board::node_exists(kRecordPath)) d.shown_log = std::fopen(board::path(kShownLog).c_str(), "a");
}

// Holds no state of its own: every open of the device works on the one decoder in D().
class VpuDecDev : public board::Device {
 public:
  int ioctl(unsigned long req, void* arg) override {
    Decoder& d = D().dec;
    switch (req) {
      case VDEC_SET_CHANNEL:
        return arg ? 0 : -EINVAL;
      case VDEC_START_REQ: {
        if (!arg) return -EINVAL;
        // Done before d.mu is taken, because it locks shown_mu.
        open_shown_log(d);
        std::lock_guard<std::mutex> lk(d.mu);
        d.started = true;
        // The first start creates the thread, which then runs for the life of the process; later
        // starts reuse it.
        if (!d.thread_on) {
          std::thread(decoder_loop).detach();
          d.thread_on = true;
        }
        return 0;
      }
      case VDEC_QUERY_BUFFER:
        if (!arg) return -EINVAL;
        std::memset(arg, 0, 4);
        return 0;
      case VDEC_PUSH:
        return push(static_cast<const uint32_t*>(arg));
      case VDEC_STOP_REQ:
      case VDEC_RESET: {
        std::lock_guard<std::mutex> lk(d.mu);
        // A reset leaves the decoder started, so pushes may follow directly. After a stop they get
        // -EAGAIN until the next start.
        if (req == VDEC_STOP_REQ) d.started = false;
        d.queue.clear();
        d.gen++;
        // The next stream starts with a decoder of its own.
        close_decoder(d);
        // Wakes held pushers, which see the new gen and return -EINTR.
        d.cv.notify_all();
        return 0;
      }
      case VDEC_DEBUG_REQ:
        return arg ? 0 : -EINVAL;
      default:
        return -ENOTTY;
    }
  }
  // The input area is created at the first mapping and shared by all later ones; a shorter request
  // still gets the start of the same area.
  void* mmap(size_t len, int, int, off_t off) override {
    if (off != 0 || len > VDEC_INPUT_MAP) return nullptr;
    Decoder& d = D().dec;
    std::lock_guard<std::mutex> lk(d.mu);
    if (!d.input) {
      void* p = ::mmap(nullptr, VDEC_INPUT_MAP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      d.input = static_cast<uint8_t*>(p);
    }
    return d.input;
  }
  // Does nothing on purpose: other opens may have the same area mapped, and push() reads from it.
  void munmap(void*, size_t) override {}

 private:
  // Queues one access unit from the input area; rec[0] is its length and rec[2] its offset.
  static int push(const uint32_t* rec) {
    Decoder& d = D().dec;
    if (!rec) return -EINVAL;
    const uint32_t len = rec[0], off = rec[2];
    // off is checked first so that the subtraction cannot wrap. Testing off + len instead would
    // accept off 16 with len 0xFFFFFFF8, whose 32-bit sum is 8.
    if (len == 0 || off > VDEC_INPUT_MAP || len > VDEC_INPUT_MAP - off) return -EINVAL;
    std::unique_lock<std::mutex> lk(d.mu);
    if (!d.started || !d.input) return -EAGAIN;
    const uint64_t gen = d.gen;
    // Copied before the wait, so the queue owns its bytes and the caller may refill the input area
    // once push returns.
    std::vector<uint8_t> au(d.input + off, d.input + off + len);
    // Held while the display is behind; a stop or reset lets go at once.
    if (!d.cv.wait_for(lk, std::chrono::milliseconds(kPushWaitMs),
                       [&] { return d.queue.size() < kQueueDepth || d.gen != gen; }))
      return -ETIMEDOUT;
    // The wait also ends when gen changes; the unit then belongs to a stream that is gone and must
    // not enter the new queue.
    if (d.gen != gen) return -EINTR;
    d.queue.push_back(std::move(au));
    // Pushers and the decoder thread wait on the same condition, so waking just one could pick a
    // pusher and leave the decoder asleep.
    d.cv.notify_all();
    return 0;
  }
};

// ---- LCD controller, overlay, composite ------------------------------------
void write_blend(const BlendState& b) {
  const std::string p = board::path(kBlendPath), tmp = p + ".tmp";
  ::mkdir(board::path("/board/display").c_str(), 0755);
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (b.key_set)
      f << "colorkey " << b.key_r << " " << b.key_g << " " << b.key_b << "\n";
    else
      f << "colorkey none\n";
    f << "blend " << (b.blend_on ? 1 : 0) << "\nlevel " << b.level << "\n";
  }
  ::rename(tmp.c_str(), p.c_str());
}

// Key and blend settings live in a file, not in the object, so they outlast the open and other
// processes can read them.
class FbDev : public board::Device {
 public:
  explicit FbDev(int flags) : flags_(flags) {}
  ~FbDev() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int ioctl(unsigned long req, void* arg) override {
    switch (req) {
      case FBIOGET_VSCREENINFO: {
        if (!arg) return -EINVAL;
        auto* v = static_cast<fb_var_screeninfo*>(arg);
        std::memset(v, 0, sizeof *v);
        v->xres = v->xres_virtual = LCD_WIDTH;
        v->yres = v->yres_virtual = LCD_HEIGHT;
        v->bits_per_pixel = 32;
        return 0;
      }
      case FBIOGET_FSCREENINFO: {
        if (!arg) return -EINVAL;
        auto* f = static_cast<fb_fix_screeninfo*>(arg);
        std::memset(f, 0, sizeof *f);
        std::snprintf(f->id, sizeof f->id, "boardlcd");
        f->line_length = LCD_WIDTH * 4;
        f->smem_len = LCD_WIDTH * LCD_HEIGHT * 4;
        return 0;
      }
      case FB_COLORKEY:
      case FB_BLEND_ONOFF:
      case FB_BLEND_LEVEL: {
        if (!arg) return -EINVAL;
        std::lock_guard<std::mutex> lk(mu());
        BlendState b = read_blend_state(board::root());
        auto* w = static_cast<const uint32_t*>(arg);
        if (req == FB_COLORKEY) {
          b.key_set = true;
          b.key_r = w[0] & 0xff, b.key_g = w[1] & 0xff, b.key_b = w[2] & 0xff;
        } else if (req == FB_BLEND_ONOFF) {
          b.blend_on = w[0] != 0;
        } else {
          b.level = std::min<uint32_t>(w[0], 255);
        }
        write_blend(b);
        return 0;
      }
      case 33:  // LCD mode word (composite on/off)
      case 96:
      case 97:  // vsync words
        return arg ? 0 : -EINVAL;
      case 80:
      case 81:  // vsync on/off
        return 0;
      default:
        return -ENOTTY;
    }
  }
  // The framebuffer's memory is the file under the board root, so that a
  // screenshot sees what was drawn.
  void* mmap(size_t len, int prot, int flags, off_t off) override {
    // Opened on first use and kept for later calls. Only the access mode is taken from the
    // caller's flags; others, such as O_TRUNC, do not reach the file.
    if (fd_ < 0) fd_ = ::open(board::path("/dev/fb0").c_str(), (flags_ & O_ACCMODE) | O_CLOEXEC);
    if (fd_ < 0) return nullptr;
    void* p = ::mmap(nullptr, len, prot, flags, fd_, off);
    return p == MAP_FAILED ? nullptr : p;
  }
  void munmap(void* p, size_t len) override { ::munmap(p, len); }
  ssize_t read(void* b, size_t n) override { return file_io(b, n, false); }
  // The const_cast holds because file_io() only reads from the buffer when wr is true.
  ssize_t write(const void* b, size_t n) override { return file_io(const_cast<void*>(b), n, true); }

 private:
  // One lock for all opens: a setting is changed by reading the file, altering one field and
  // writing it back, and two of these at once would lose one change.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  // Reads and writes share the descriptor's offset, so each continues where the last one ended.
  // Errors come back as negative errno values.
  ssize_t file_io(void* b, size_t n, bool wr) {
    if (fd_ < 0) fd_ = ::open(board::path("/dev/fb0").c_str(), (flags_ & O_ACCMODE) | O_CLOEXEC);
    if (fd_ < 0) return -errno;
    ssize_t r = wr ? ::write(fd_, b, n) : ::read(fd_, b, n);
    return r < 0 ? -errno : r;
  }
  int flags_;
  int fd_ = -1;
};

// The overlay placement (50) and vsync (60), the composite records (10, 20,
// 30): taken and checked for a record, nothing more to do on an LCD board.
class PlainDev : public board::Device {
 public:
  explicit PlainDev(bool composite) : composite_(composite) {}
  // Only request 60 accepts a null argument; the other known requests need a record and answer
  // -EINVAL without one.
  int ioctl(unsigned long req, void* arg) override {
    if (composite_) return (req == 10 || req == 20 || req == 30) ? (arg ? 0 : -EINVAL) : -ENOTTY;
    if (req == 50) return arg ? 0 : -EINVAL;
    return req == 60 ? 0 : -ENOTTY;
  }

 private:
  bool composite_;
};

// ---- the video layer --------------------------------------------------------
struct Rgb {
  uint8_t r, g, b;
};

// Saturates instead of wrapping: full luma, Y = 255, computes to 278 and must end as 255, not 22.
inline uint8_t clip(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Video-range YUV to opaque ARGB in integers scaled by 256, with 128 added for rounding. With U =
// V = 128, Y = 16 gives 0 and Y = 235 gives 255 in each channel.
uint32_t yuv_px(const uint8_t* i420, int w, int h, int x, int y) {
  const uint8_t Y = i420[size_t(y) * w + x];
  const uint8_t U = i420[size_t(w) * h + size_t(y / 2) * (w / 2) + x / 2];
  // V starts after Y (w*h) and U (w*h/4), hence 5/4.
  const uint8_t V = i420[size_t(w) * h * 5 / 4 + size_t(y / 2) * (w / 2) + x / 2];
  const int c = Y - 16, d = U - 128, e = V - 128;
  const uint8_t r = clip((298 * c + 409 * e + 128) >> 8);
  const uint8_t g = clip((298 * c - 100 * d - 208 * e + 128) >> 8);
  const uint8_t b = clip((298 * c + 516 * d + 128) >> 8);
  return 0xFF000000u | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

// Draws an I420 picture into the rectangle (x0, y0, rw, rh) of `out`.
void draw(std::vector<uint32_t>& out, const uint8_t* i420, int w, int h, int x0, int y0, int rw, int rh) {
  const int xa = std::max(0, x0), xb = std::min(LCD_WIDTH, x0 + rw);
  // The source column of each panel column is the same in every row, so it is worked out once. The
  // max keeps a rectangle beside the panel from giving a negative size.
  std::vector<int> sxs(size_t(std::max(0, xb - xa)));
  // For a 320-wide picture in an 800-wide rectangle, column 799 maps to 799 * 320 / 800 = 319, the
  // last one.
  for (int x = xa; x < xb; ++x) sxs[size_t(x - xa)] = std::min(w - 1, int(int64_t(x - x0) * w / rw));
  for (int y = std::max(0, y0); y < std::min(LCD_HEIGHT, y0 + rh); ++y) {
    const int sy = std::min(h - 1, int(int64_t(y - y0) * h / rh));
    for (int x = xa; x < xb; ++x) out[size_t(y) * LCD_WIDTH + x] = yuv_px(i420, w, h, sxs[size_t(x - xa)], sy);
  }
}

// A copy of a camera's last frame, so that drawing never holds the camera.
Frame camera_copy(int cam) {
  Frame f;
  // If the callback is not run, the Frame stays empty and compose() draws nothing for this camera.
  with_camera_frame(cam, [&](const uint8_t* p, int w, int h) {
    f.i420.assign(p, p + size_t(w) * h * 3 / 2);
    f.w = w;
    f.h = h;
  });
  return f;
}

// Zoom (a part of the picture shown in a rectangle) and rotation of the
// composed picture.
std::vector<uint32_t> transform(const std::vector<uint32_t>& in, const uint16_t zoom[8], uint32_t rotation) {
  std::vector<uint32_t> out(in.size(), 0xFF000000u);
  // The target sizes are divisors below, so all four sizes must be set.
  const bool zoomed = zoom[2] != 0 && zoom[3] != 0 && zoom[6] != 0 && zoom[7] != 0;
  for (int y = 0; y < LCD_HEIGHT; ++y) {
    for (int x = 0; x < LCD_WIDTH; ++x) {
      double u = x, v = y;
      if (zoomed) {
        // Outside the target rectangle the panel stays black.
        if (x < zoom[4] || y < zoom[5] || x >= zoom[4] + zoom[6] || y >= zoom[5] + zoom[7]) continue;
        // With source x 100 and width 200 shown at target x 0 and width 400, panel column 200
        // reads source column 100 + 200 * 200 / 400 = 200.
        u = zoom[0] + (x - zoom[4]) * double(zoom[2]) / zoom[6];
        v = zoom[1] + (y - zoom[5]) * double(zoom[3]) / zoom[7];
      }
      if (rotation == 3) {
        // 270 degrees: the picture's left edge runs along the panel's bottom.
        const double nu = (u + 0.5) / LCD_WIDTH, nv = (v + 0.5) / LCD_HEIGHT;
        // The bottom row has nv near 1 and so u near 0, the source's left edge. Normalising by
        // both sizes stretches the turned picture to fill the panel.
        u = (1.0 - nv) * LCD_WIDTH;
        v = nu * LCD_HEIGHT;
      }
      // A zoom rectangle may reach past the picture; the clamp repeats the edge pixels instead of
      // reading outside the buffer.
      const int sx = std::clamp(int(u), 0, LCD_WIDTH - 1), sy = std::clamp(int(v), 0, LCD_HEIGHT - 1);
      out[size_t(y) * LCD_WIDTH + x] = in[size_t(sy) * LCD_WIDTH + sx];
    }
  }
  return out;
}

// Builds a full panel of opaque pixels from the current path state; with the output off, or no
// picture to draw, it is black.
std::vector<uint32_t> compose() {
  Display& dp = D();
  Path p;
  {
    std::lock_guard<std::mutex> lk(dp.path.mu);
    p.source = dp.path.source;
    std::memcpy(p.order, dp.path.order, 3);
    p.w2 = dp.path.w2, p.h2 = dp.path.h2;
    std::memcpy(p.zoom, dp.path.zoom, sizeof p.zoom);
    p.output = dp.path.output;
    p.rotation = dp.path.rotation;
  }
  std::vector<uint32_t> px(size_t(LCD_WIDTH) * LCD_HEIGHT, 0xFF000000u);
  if (!p.output) return px;
  if (p.source == 1) {
    Frame f;
    {
      std::lock_guard<std::mutex> lk(dp.dec.shown_mu);
      // Copied so that drawing does not hold up the decoder thread, which needs shown_mu to show
      // its next frame.
      f = dp.dec.shown;
    }
    if (!f.i420.empty()) draw(px, f.i420.data(), f.w, f.h, 0, 0, LCD_WIDTH, LCD_HEIGHT);
  } else {
    const Frame main_pic = camera_copy(p.order[1] == 3 ? 1 : 0);
    if (!main_pic.i420.empty()) draw(px, main_pic.i420.data(), main_pic.w, main_pic.h, 0, 0, LCD_WIDTH, LCD_HEIGHT);
    if (p.order[0] == 1) {
      const Frame pip = camera_copy(p.order[2] == 2 ? 0 : 1);
      // Limited to the panel before the cast, as a huge unsigned size would turn negative. The
      // inset sits 8 pixels from the right and bottom edges: 160 wide starts at LCD_WIDTH - 168.
      const int ww = int(std::min<uint32_t>(p.w2, LCD_WIDTH)), wh = int(std::min<uint32_t>(p.h2, LCD_HEIGHT));
      if (!pip.i420.empty())
        draw(px, pip.i420.data(), pip.w, pip.h, LCD_WIDTH - ww - 8, LCD_HEIGHT - wh - 8, ww, wh);
    }
  }
  const bool zoomed = p.zoom[2] != 0 && p.zoom[3] != 0;
  return zoomed || p.rotation == 3 ? transform(px, p.zoom, p.rotation) : px;
}

// Maps the layer file of the current board root (a test's board changes it).
uint32_t* layer_map() {
  Display& dp = D();
  // One reading of the root: a test's board may go away between two, and
  // the layer is then simply not written.
  const std::string root = board::root();
  if (root.empty()) return nullptr;
  const std::string host = root + kLayerPath;
  if (dp.layer && dp.layer_host == host) return dp.layer;
  if (dp.layer) ::munmap(dp.layer, kLayerHeader + size_t(LCD_WIDTH) * LCD_HEIGHT * 4);
  // Cleared before the steps that can fail, so a failure leaves no pointer to unmapped memory and
  // the next call tries afresh.
  dp.layer = nullptr;
  ::mkdir((root + "/board/display").c_str(), 0755);
  const size_t len = kLayerHeader + size_t(LCD_WIDTH) * LCD_HEIGHT * 4;
  int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  // The file needs its full length before it is written through the mapping, since touching pages
  // past its end raises SIGBUS. A new file is all zeros, so readers reject its magic until the
  // first publish().
  if (::ftruncate(fd, off_t(len)) != 0) {
    ::close(fd);
    return nullptr;
  }
  // MAP_SHARED puts the writes into the file where other processes read them; the mapping survives
  // the close.
  void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return nullptr;
  dp.layer = static_cast<uint32_t*>(m);
  dp.layer_host = host;
  return dp.layer;
}

// Writes the layer under a sequence number: odd while the pixels change, even when they are
// complete. read_video_layer() is the other half.
void publish(const std::vector<uint32_t>& px) {
  Display& dp = D();
  std::lock_guard<std::mutex> lk(dp.layer_mu);
  uint32_t* m = layer_map();
  if (!m) return;
  auto* seq = reinterpret_cast<std::atomic<uint32_t>*>(m + 1);
  // A reader retries while the sequence is odd or changes under it.
  const uint32_t s = seq->load() | 1u;
  seq->store(s);
  // Keeps the pixel writes from becoming visible ahead of the odd number; the fence after the copy
  // does the same for the even one.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  m[0] = kLayerMagic;
  m[2] = LCD_WIDTH;
  m[3] = LCD_HEIGHT;
  std::memcpy(m + kLayerHeader / 4, px.data(), px.size() * 4);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  seq->store(s + 1);
}

// Composing costs a little CPU in every engine, so the layer is refreshed
// once a second, and at once when a screenshot asks for it (the request
// file, which is removed once the fresh layer is out).
void compositor_loop() {
  pthread_setname_np(pthread_self(), "hw_lcd");
  uint64_t last = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    const std::string root = board::root();
    if (root.empty()) continue;
    const std::string req = root + kComposeRequest;
    struct stat st{};
    const bool asked = ::stat(req.c_str(), &st) == 0;
    // Taken before composing, so the time spent drawing does not lengthen the refresh period.
    const uint64_t now = mono_us();
    if (!asked && now - last < uint64_t(kRefreshMs) * 1000) continue;
    publish(compose());
    last = now;
    if (asked) ::unlink(req.c_str());
  }
}

// The exchange lets exactly one caller through, even when several arrive together, so there is one
// compositor thread per process.
void start_compositor() {
  bool expected = false;
  if (D().compositor_on.compare_exchange_strong(expected, true)) std::thread(compositor_loop).detach();
}

}  // namespace

// ---- display path -----------------------------------------------------------
void display_mux_request(unsigned long req, const void* arg) {
  Path& p = D().path;
  {
    std::lock_guard<std::mutex> lk(p.mu);
    const auto* w = static_cast<const uint8_t*>(arg);
    switch (req) {
      case 256: p.source = 0; break;
      case 257: p.source = 1; break;
      case 260:
        if (w) {
          const uint32_t f = get32(w);
          if (f >= 1 && f <= 60) p.fps = f;  // the panel's range; anything else keeps the rate
        }
        break;
      case 512:
        if (w) {
          // A layout arranges the live cameras: it brings them back after
          // playback left the decoder on the display.
          p.source = 0;
          std::memcpy(p.order, w, 3);
          // The record holds three order bytes, one byte that is skipped, then four 32-bit words
          // at offsets 4, 8, 12 and 16.
          p.w1 = get32(w + 4), p.h1 = get32(w + 8), p.w2 = get32(w + 12), p.h2 = get32(w + 16);
        }
        break;
      case 768:
        if (w) std::memcpy(p.zoom, w, sizeof p.zoom);
        break;
      case 1024:
        if (w) p.mode = get32(w);
        break;
      case 1027:
        if (w) p.output = get32(w) != 0;
        break;
      case 1280:
        if (w) p.rotation = get32(w);
        break;
      default: break;  // 1536, 1537: sizes of the outputs, fixed on this board
    }
  }
  // Called on every request; only the first starts the thread. Until then nobody answers compose
  // requests for this board.
  start_compositor();
}

// Copies the shown frame with V before U, the reverse of Frame's order. Returns false with the
// slot untouched when the cameras are on the display, no frame has been shown, or the slot is too
// small: 320x240 needs 76800 + 2 * 19200 bytes.
bool display_copy_shown_frame(uint8_t* slot, size_t slot_size) {
  Display& dp = D();
  {
    std::lock_guard<std::mutex> lk(dp.path.mu);
    if (dp.path.source != 1) return false;
  }
  std::lock_guard<std::mutex> lk(dp.dec.shown_mu);
  const Frame& f = dp.dec.shown;
  const size_t ys = size_t(f.w) * f.h, cs = ys / 4;
  if (f.i420.empty() || ys + 2 * cs > slot_size) return false;
  std::memcpy(slot, f.i420.data(), ys);
  std::memcpy(slot + ys, f.i420.data() + ys + cs, cs);  // V
  std::memcpy(slot + ys + cs, f.i420.data() + ys, cs);  // U
  return true;
}

// Reads word by word and skips words it does not know. A missing file leaves the defaults of
// BlendState.
BlendState read_blend_state(const std::string& root) {
  BlendState b;
  std::ifstream f(root + kBlendPath);
  std::string k;
  while (f >> k) {
    if (k == "colorkey") {
      std::string r;
      // Read as text first, because "none" may stand where the red value would be.
      f >> r;
      if (r != "none") {
        b.key_set = true;
        b.key_r = uint32_t(std::stoul(r));
        f >> b.key_g >> b.key_b;
      }
    } else if (k == "blend") {
      int on = 0;
      f >> on;
      b.blend_on = on != 0;
    } else if (k == "level") {
      f >> b.level;
      b.level = std::min<uint32_t>(b.level, 255);
    }
  }
  return b;
}

// The request file is the handshake: it is created here and removed by the compositor after
// publishing, so its disappearance means the layer is fresh. Returns false if it is still there
// after about wait_ms.
bool request_video_layer(const std::string& root, int wait_ms) {
  const std::string req = root + kComposeRequest;
  ::mkdir((root + "/board/display").c_str(), 0755);
  { std::ofstream(req) << "1\n"; }
  struct stat st{};
  for (int waited = 0; waited < wait_ms; waited += 10) {
    if (::stat(req.c_str(), &st) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::unlink(req.c_str());  // nobody composes: the layer stays as it is
  return false;
}

// Reads a layer that may be rewritten meanwhile, trying up to 20 times with 5 ms pauses. *w and *h
// are set only on success, while *px may already have been resized or filled when it returns
// false.
bool read_video_layer(const std::string& root, std::vector<uint32_t>* px, int* w, int* h) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::ifstream f(root + kLayerPath, std::ios::binary);
    uint32_t hdr[4] = {};
    // A missing, short or unmarked file is no layer at all, so it fails at once; only a read that
    // overlaps a write is worth repeating.
    if (!f.read(reinterpret_cast<char*>(hdr), sizeof hdr) || hdr[0] != kLayerMagic) return false;
    if (hdr[2] == 0 || hdr[3] == 0 || hdr[2] > 4096 || hdr[3] > 4096) return false;
    px->resize(size_t(hdr[2]) * hdr[3]);
    if (!f.read(reinterpret_cast<char*>(px->data()), std::streamsize(px->size() * 4))) return false;
    f.seekg(4);
    uint32_t after = 0;
    f.read(reinterpret_cast<char*>(&after), 4);
    // Read 6 before and 8 after, and a publish ran in between: the pixels may mix two pictures and
    // are dropped.
    if ((hdr[1] & 1) == 0 && after == hdr[1]) {
      *w = int(hdr[2]);
      *h = int(hdr[3]);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The colour key comes first: a GUI pixel of that colour shows the video whatever the blend level.
// The GUI's alpha byte is left out of the comparison and the result is always opaque.
uint32_t panel_pixel(uint32_t gui, uint32_t video, const BlendState& b) {
  const uint32_t rgb = gui & 0xFFFFFFu;
  if (b.key_set && rgb == ((b.key_r << 16) | (b.key_g << 8) | b.key_b)) return video | 0xFF000000u;
  if (!b.blend_on) return gui | 0xFF000000u;
  const uint32_t a = std::min<uint32_t>(b.level, 255);
  // Level 255 shows only the GUI, 0 only the video. GUI 200 over video 100 at level 128 gives (200
  // * 128 + 100 * 127) / 255 = 150.
  auto ch = [&](int sh) { return ((((gui >> sh) & 0xff) * a + ((video >> sh) & 0xff) * (255 - a)) / 255) << sh; };
  return 0xFF000000u | ch(16) | ch(8) | ch(0);
}

// Binds each node to a factory for its device object. The framebuffer alone needs the open flags;
// overlay and composite share one class, told apart by its argument.
void register_display_devices() {
  board::register_device("/dev/vpu_dec", [](const std::string&, int) { return std::make_unique<VpuDecDev>(); });
  board::register_device("/dev/fb0", [](const std::string&, int flags) { return std::make_unique<FbDev>(flags); });
  board::register_device("/dev/overlay", [](const std::string&, int) { return std::make_unique<PlainDev>(false); });
  board::register_device("/dev/composite", [](const std::string&, int) { return std::make_unique<PlainDev>(true); });
}

namespace display_testing {

std::vector<Shown> shown_frames() {
  std::lock_guard<std::mutex> lk(D().dec.shown_mu);
  return D().dec.log;
}
// Affects frames shown from now on; entries already in the log keep their empty checksums.
void record_frames(bool on) {
  std::lock_guard<std::mutex> lk(D().dec.shown_mu);
  D().dec.record = on;
}
void clear_shown() {
  std::lock_guard<std::mutex> lk(D().dec.shown_mu);
  D().dec.log.clear();
}
// Either size pointer may be null. Before the first frame the result is empty and the sizes are 0.
std::vector<uint8_t> shown_frame(int* w, int* h) {
  std::lock_guard<std::mutex> lk(D().dec.shown_mu);
  if (w) *w = D().dec.shown.w;
  if (h) *h = D().dec.shown.h;
  return D().dec.shown.i420;
}
// Composes on the caller's thread, so the layer is up to date on return without waiting for the
// compositor. Without a board root nothing is written.
void compose_now() { publish(compose()); }
uint32_t fps() {
  std::lock_guard<std::mutex> lk(D().path.mu);
  return D().path.fps;
}
int source() {
  std::lock_guard<std::mutex> lk(D().path.mu);
  return D().path.source;
}

}  // namespace display_testing
}  // namespace devices
