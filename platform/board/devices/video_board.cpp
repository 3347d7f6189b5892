// Stand-ins for the board's video hardware: cameras, encoder and multiplexer
// (see devices/video_board.h for the requests). The encoder keeps its output
// ring by the recorder's ring rules; before it lays an entry over older data
// it moves the valid end past every entry the new one overlaps, so a reader
// that checks the valid end after copying never keeps a torn entry.
#include "devices/video_board.h"

#include <linux/videodev2.h>
#include <sys/mman.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <pthread.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "board/clock.h"
#include "board/device.h"
#include "board/node.h"
#include "common/tick.h"
#include "devices/display_board.h"
#include "devices/isp_board.h"
#include "devices/lane_scene.h"
#include "devices/mux_motion.h"

namespace devices {
namespace {

// rear_present reads this node as an integer. Zero, or a read that fails, counts as no rear
// camera.
constexpr const char* kRearCheck = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check";
// A front camera slower than its channel's rate (frames a second; absent
// or 0: the channel's), as a loaded sensor pipeline delivers.
constexpr const char* kFrontRate = "/board/front_rate";
// The index behind the data area holds this many slots of 20 bytes after 32 bytes of control
// words, 200,032 bytes in all. It is also the largest number of entries a reader can still find.
constexpr uint32_t kSlots = 10000;
constexpr int kWaitTimeoutMs = 500;

// ---- FSH as the encoder lays it (the recorder's header layout) ----------
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// The top byte is widened before its shift: as a promoted int, a value of 0x80 or more would be
// shifted into the sign bit.
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// What make_header packs. Callers start from a zeroed struct, so a field they don't set goes out
// as zero, and a null gsensor or gps pointer leaves its bytes in the header zero.
struct HeaderFields {
  uint8_t seqnum, ch, res, vop, fps, fc;
  uint32_t len, vl, al, sec;
  uint16_t msec;
  bool video, marker;
  const uint8_t* gsensor;  // 12 bytes or null
  const uint8_t* gps;      // 20 bytes or null
};

// Packs the fixed 72-byte header low byte first. Values are masked to their field width, not
// checked, so callers keep them in range: 20 bits for the entry length, 19 for the video length,
// 13 for the audio length.
void make_header(uint8_t* h, const HeaderFields& f) {
  std::memset(h, 0, 72);
  put32(h, 0x000001FF);
  h[4] = 0x0A;
  h[5] = 0x26;
  h[6] = 0x03;
  h[7] = f.seqnum;
  // Channel in bits 0 to 3, size index in bits 8 to 11, whole entry length from bit 12 up. Channel
  // 1 with index 0 and 5000 bytes (0x1388) gives 0x01388001.
  put32(h + 8, (f.ch & 0xFu) | ((f.res & 0xFu) << 8) | ((f.len & 0xFFFFFu) << 12));
  put32(h + 12, f.sec);
  h[18] = uint8_t(1 << 5);  // codectype 1: H.264
  h[20] = uint8_t(f.vl);
  h[21] = uint8_t(f.vl >> 8);
  // This byte is shared: the top three bits of the video length sit below the low five bits of the
  // audio length. An audio length of 4100 puts 4 << 3 = 32 here and 4100 >> 5 = 128 in the next
  // byte.
  h[22] = uint8_t(((f.vl >> 16) & 0x7) | ((f.al & 0x1F) << 3));
  h[23] = uint8_t(f.al >> 5);
  h[26] = uint8_t(f.msec);
  h[27] = uint8_t(f.msec >> 8);
  // The rate has five bits, which is why set_param and change_rate cap it at 31. A key frame at 30
  // a second gives 1 | 30 << 2 = 121.
  h[28] = uint8_t((f.vop & 0x3) | ((f.fps & 0x1F) << 2));
  h[29] = uint8_t((f.marker ? 1 : 0) | ((f.fc & 0x3F) << 2));
  h[30] = f.video ? 0x02 : 0;
  if (f.gsensor) std::memcpy(h + 40, f.gsensor, 12);
  if (f.gps) {
    // Of the 20 stamp bytes, the first two keep 12 bits, the next two are not carried, and the
    // last 16 fill the header exactly to its end at byte 72.
    uint16_t bits = uint16_t((f.gps[0] | (f.gps[1] << 8)) & 0x0FFF);
    h[52] = uint8_t(bits);
    h[53] = uint8_t(bits >> 8);
    std::memcpy(h + 56, f.gps + 4, 16);
  }
}

// XORs each byte in before the multiply, so the order of the bytes matters. With n of 0 it returns
// the start value without touching p, which lets push_marker pass a null payload.
uint64_t fnv(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Finds the four-bit size index for the header; 0xF stands for a size that is not in the table.
// 1280x720 gives 1.
uint8_t res_index(int w, int h) {
  struct R {
    int w, h, hp;
  };
  // The third number is a second height accepted for the same width: 720x480 and 720x576 both give
  // 2, 720x240 and 720x288 both give 3. The position in the table is the value written, so the
  // order must stay.
  static const R t[] = {{1920, 1080, 1080}, {1280, 720, 720}, {720, 480, 576}, {720, 240, 288},
                        {360, 360, 288},    {800, 480, 480},  {640, 480, 480}};
  for (int i = 0; i < 7; ++i)
    if (t[i].w == w && (t[i].h == h || t[i].hp == h)) return uint8_t(i);
  return 0xF;
}

// ---- state of the one video board ---------------------------------------
struct Window {
  bool enable = false;
  int x = 0, y = 0, w = 0, h = 0;
  // A private I420 copy of w * h * 3 / 2 bytes. It is empty while the window is off, and
  // blend_windows skips an empty one.
  std::vector<uint8_t> image;
};

// Two locks with separate jobs: mu guards the picture and its settings, run_mu serialises start
// and stop. stream_off joins the thread while holding run_mu, and that thread takes mu for its
// frames, so a single lock for both would deadlock.
struct Camera {
  std::mutex mu;  // everything below but the thread fields
  // Zero until S_FMT. The camera thread produces no frame while either side is zero, and G_FMT
  // answers with the sensor's size instead.
  int fmt_w = 0, fmt_h = 0;
  int sensor_w = 0, sensor_h = 0;
  Window win[4];
  uint8_t gps[20] = {};
  bool have_gps = false;
  uint8_t gsensor[12] = {};
  // The newest finished frame, I420 with overlays already blended in. The multiplexer's captures,
  // the lane picture and with_camera_frame read it under mu.
  std::vector<uint8_t> last;
  int last_w = 0, last_h = 0;
  std::atomic<bool> dropped{false};
  std::atomic<int> rate_override{0};
  // Finished frames so far. Its value before a frame is drawn is that frame's number in the scene
  // and in the counter squares.
  std::atomic<uint64_t> frames{0};
  // stream thread
  std::mutex run_mu;
  std::thread th;
  std::atomic<bool> running{false};
  // The CameraDev whose STREAMON started the thread. Closing some other handle of the same camera
  // must not stop the stream, so the destructor compares against this.
  void* owner = nullptr;
};

// Requests change the settings here and set reinit; the camera thread applies them at its next
// frame by opening a new encoder. mu is held through the whole encode, so a request waits for a
// running one and never changes the encoder under it.
struct EncChannel {
  std::mutex mu;
  bool enable = false;
  int w = 0, h = 0, fps = 30, bitrate = 1024, gop = 30, qmin = 20, qmax = 50;
  ISVCEncoder* enc = nullptr;
  int enc_w = 0, enc_h = 0;
  bool reinit = true;
  // Position of the next frame in its group. Zero makes encode_frame force a key frame.
  uint8_t fc = 0;
  uint8_t seqnum = 0;
  std::vector<uint8_t> scaled;
};

// The state that all open handles share. Where locks nest, mux_mu comes before a Camera's mu, and
// calls_mu comes last because log_call runs under several of the others. Keep that order, or two
// requests can block each other.
struct Board {
  std::mutex calls_mu;
  std::vector<std::string> calls;

  Camera cam[4];
  // Camera i feeds channel i.
  EncChannel ch[4];

  std::atomic<bool> started{false};
  std::atomic<bool> stall{false};
  uint32_t audio_size = 4096;
  uint8_t audio_seq = 0;

  // output ring
  std::mutex ring_mu;
  uint8_t* ring = nullptr;
  uint32_t data_size = 0;  // chosen for the next map / current
  uint32_t next_data_size = 0;
  uint32_t max_entry = 0;
  bool wrapped = false;
  uint32_t intact = 0;  // entries between valid end and push index
  std::mutex sums_mu;
  // Checksums of the entries handed to ring_write. The set grows until reset clears it, so an
  // entry can be looked up long after the ring has overwritten it.
  std::unordered_set<uint64_t> sums;
  // Indexes 0 to 3 count a channel's video entries and markers, index 4 counts audio.
  std::atomic<uint64_t> written[5] = {};

  std::mutex out_mu;
  std::condition_variable out_cv;
  // Waiters compare these two counters with the values they saw at the start. out_gen moves for a
  // new entry, stop_gen for a stop or reset, so VPU_WAIT can tell why it woke.
  uint64_t out_gen = 0;
  uint64_t stop_gen = 0;

  // multiplexer
  std::mutex mux_mu;
  uint8_t* frame_map = nullptr;
  // The last word stored per display request, for display_word to return.
  std::map<unsigned long, uint32_t> words;
  uint8_t motion_cfg[304] = {};
  std::atomic<uint32_t> motion_result{0};  // a test's result, reported once
  MuxMotion motion;
  // lane picture: the front frame last handed out, and whether it is out
  uint64_t lane_frame = 0;
  bool lane_out = false;
  uint64_t lane_pictures = 0;
};

Board& B() {
  // Built on first use, so registration before main can already reach it. It is never deleted, so
  // a camera thread still running at exit finds its mutexes intact.
  static Board* b = new Board;  // lives for the process, like the hardware
  return *b;
}

void log_call(const std::string& s) {
  std::lock_guard<std::mutex> lk(B().calls_mu);
  B().calls.push_back(s);
}

// ---- ring writer ----------------------------------------------------------
volatile uint32_t* ctl_word(int i) { return reinterpret_cast<volatile uint32_t*>(B().ring + VPU_RING_DATA) + i; }
// Slot s starts 20 * s bytes after the control words, so slot 3 is 92 bytes past the data area.
// The writer fills word 0 with the loop mark, 1 with the offset, 2 with the length. Of the control
// words it uses 0 as write offset, 1 as push index, 3 as valid end, 4 as data end and 5 as loop
// mark.
volatile uint32_t* slot_word(uint32_t s, int i) {
  return reinterpret_cast<volatile uint32_t*>(B().ring + VPU_RING_DATA + 32 + 20 * s) + i;
}

// The caller holds ring_mu. Creates the mapping once and then restarts the ring in place: the
// index is cleared, the old data bytes stay. If the mapping fails, ring stays null and ring_write
// drops its entries.
void ring_prepare_locked() {
  Board& b = B();
  if (!b.ring) {
    void* p = ::mmap(nullptr, VPU_RING_MAP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    b.ring = static_cast<uint8_t*>(p);
  }
  // A chosen size of 0 means the full area. With 1,000,000 bytes, and a quarter of that smaller
  // than the largest frame entry, the entry limit is 250,000 and the data end 750,000. A write
  // that starts below 750,000 then ends within the area.
  b.data_size = b.next_data_size ? std::min(b.next_data_size, VPU_RING_DATA) : VPU_RING_DATA;
  // An entry written below data end must fit behind it.
  b.max_entry = std::min<uint32_t>(72 + VPU_MAX_FRAME, b.data_size / 4);
  // Puts write offset, push index and valid end at 0, and the loop word of the slots too. The loop
  // mark starts at 1, so a slot that was never filled differs from a written one.
  std::memset(b.ring + VPU_RING_DATA, 0, 32 + 20 * kSlots);
  *ctl_word(4) = b.data_size - b.max_entry;
  *ctl_word(5) = 1;
  b.wrapped = false;
  b.intact = 0;
}

// Half-open ranges, so neighbours don't count: 100 bytes at 0 and 50 bytes at 100 do not overlap.
bool overlaps(uint32_t off, uint32_t len, uint32_t w, uint32_t l) { return off < w + l && w < off + len; }

// Lays one entry (header + payload) into the ring by the ring rules.
void ring_write(const uint8_t* hdr, const uint8_t* payload, uint32_t plen, int stat_ch) {
  Board& b = B();
  uint32_t len = 72 + plen;
  // Recorded before the entry is published, so a reader never sees an
  // entry whose checksum is not known yet.
  {
    // Header and payload are hashed apart and then combined. entry_checksum repeats the same
    // formula on an entry read back, so the two must change together.
    uint64_t sum = fnv(hdr, 72);
    sum = fnv(payload, plen) ^ (sum * 31);
    std::lock_guard<std::mutex> lk(b.sums_mu);
    b.sums.insert(sum);
  }
  {
    std::lock_guard<std::mutex> lk(b.ring_mu);
    // Until someone maps the ring, entries are dropped here: no count goes up and no waiter is
    // woken.
    if (!b.ring) return;
    if (len > b.max_entry) {
      std::fprintf(stderr, "vpu_enc: entry of %u bytes dropped (ring limit %u)\n", len, b.max_entry);
      return;
    }
    uint32_t w = *ctl_word(0), push = *ctl_word(1), ve = *ctl_word(3), loop = *ctl_word(5);
    // Retire what the new entry will overwrite before touching it: every
    // intact entry that overlaps it, and the slot it reuses.
    while (b.intact > 0) {
      // With all slots in use, push equals the valid end, so the oldest entry must go even if its
      // bytes are not touched.
      bool reused = b.intact >= kSlots;  // slot `push` still holds the oldest entry
      // Entries lie in the order they were written, so the oldest is the first that the new one
      // can hit. When that one is clear of the new range, the later ones are too.
      if (!reused && !overlaps(*slot_word(ve, 1), *slot_word(ve, 2), w, len)) break;
      ve = (ve + 1) % kSlots;
      b.intact--;
    }
    *ctl_word(3) = ve;
    // The moved valid end has to be visible before the first old byte changes. Otherwise a reader
    // could copy half-overwritten data and still find its entry marked valid.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::memcpy(b.ring + w, hdr, 72);
    if (plen) std::memcpy(b.ring + w + 72, payload, plen);
    // Data before slot, and with the next fence slot before push index: a reader that sees the new
    // push index finds a filled slot that points at complete bytes.
    std::atomic_thread_fence(std::memory_order_release);
    *slot_word(push, 0) = loop;
    *slot_word(push, 1) = w;
    *slot_word(push, 2) = len;
    b.intact++;
    std::atomic_thread_fence(std::memory_order_release);
    uint32_t data_end = *ctl_word(4);
    // With the data end at 750,000 and w at 700,000, an entry of 40,000 moves w to 740,000. One of
    // 50,000 or more reaches the data end, and the next entry starts at 0.
    if (w + len < data_end) {
      w += len;
    } else {
      w = 0;
      b.wrapped = true;
    }
    *ctl_word(0) = w;
    // The loop mark flips between 1 and 2 each time the slot table starts over, so the mark in a
    // slot tells this pass from the one before. The slot just written keeps the mark from before
    // the flip.
    push += 1;
    if (push >= kSlots) {
      push = 0;
      *ctl_word(5) = loop == 1 ? 2 : 1;
    }
    *ctl_word(1) = push;
  }
  b.written[stat_ch]++;
  {
    // Raised under out_mu so that a waiter between its test and its sleep cannot miss it.
    std::lock_guard<std::mutex> lk(b.out_mu);
    b.out_gen++;
  }
  b.out_cv.notify_all();
}

// ---- encoding -------------------------------------------------------------
void close_encoder(EncChannel& c) {
  // The caller holds the channel's mu. Calling it with no encoder open does nothing, so
  // open_encoder and reset need not check first.
  if (c.enc) {
    c.enc->Uninitialize();
    WelsDestroySVCEncoder(c.enc);
    c.enc = nullptr;
  }
}

// The caller holds c.mu. On failure enc is left null, and as encode_frame tests for that, the next
// frame tries again.
bool open_encoder(EncChannel& c, int w, int h) {
  close_encoder(c);
  if (WelsCreateSVCEncoder(&c.enc) != 0 || !c.enc) return false;
  SEncParamExt p;
  c.enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = w;
  p.iPicHeight = h;
  // The encoder is told at most 30 frames a second, while the channel and its header can carry 31.
  int fps = std::clamp(c.fps, 1, 30);
  p.fMaxFrameRate = float(fps);
  // The channel's rate is in thousands: 1024 becomes 1,024,000 bits a second.
  p.iTargetBitrate = c.bitrate * 1000;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.bEnableFrameSkip = false;          // every frame is encoded
  p.bEnableSceneChangeDetect = false;  // key frames only where we force them
  // 0 asks for no periodic key frames. encode_frame counts the group itself and forces them, so
  // that fc in the header and the key frames stay in step.
  p.uiIntraPeriod = 0;
  p.iMultipleThreadIdc = 1;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.iMinQp = std::clamp(c.qmin, 0, 51);
  // The lower bound is the already clamped minimum, so the range passed to clamp is valid even
  // when the requested maximum lies below the minimum.
  p.iMaxQp = std::clamp(c.qmax, p.iMinQp, 51);
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iComplexityMode = LOW_COMPLEXITY;  // the hardware's job: keep the host's share small
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.sSpatialLayers[0].iVideoWidth = w;
  p.sSpatialLayers[0].iVideoHeight = h;
  p.sSpatialLayers[0].fFrameRate = float(fps);
  p.sSpatialLayers[0].iSpatialBitrate = p.iTargetBitrate;
  p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  // Set before InitializeExt so that the library's messages during set-up are quiet as well.
  int level = WELS_LOG_QUIET;
  c.enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
  if (c.enc->InitializeExt(&p) != 0) {
    close_encoder(c);
    return false;
  }
  int fmt = videoFormatI420;
  c.enc->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
  c.enc_w = w;
  c.enc_h = h;
  // A new encoder starts a new group, so its first picture is a key frame. reinit is cleared only
  // here, after everything has succeeded.
  c.fc = 0;
  c.reinit = false;
  return true;
}

// Nearest-neighbour scaling of an I420 frame (the hardware scaler's job).
void scale_i420(const uint8_t* src, int sw, int sh, std::vector<uint8_t>& dst, int dw, int dh) {
  // Both sizes must be even, as the chroma planes are taken as exactly half in each direction. dst
  // keeps its storage between frames.
  dst.resize(size_t(dw) * dh * 3 / 2);
  auto plane = [&](const uint8_t* s, int spw, int sph, uint8_t* d, int dpw, int dph) {
    for (int y = 0; y < dph; ++y) {
      // The index rounds down and so stays inside the source: from 1080 rows to 480, row 479 reads
      // row 479 * 1080 / 480 = 1077.
      const uint8_t* row = s + size_t(y * sph / dph) * spw;
      for (int x = 0; x < dpw; ++x) d[size_t(y) * dpw + x] = row[x * spw / dpw];
    }
  };
  plane(src, sw, sh, dst.data(), dw, dh);
  plane(src + size_t(sw) * sh, sw / 2, sh / 2, dst.data() + size_t(dw) * dh, dw / 2, dh / 2);
  plane(src + size_t(sw) * sh * 5 / 4, sw / 2, sh / 2, dst.data() + size_t(dw) * dh * 5 / 4, dw / 2, dh / 2);
}

void encode_frame(int chn, const uint8_t* frame, int fw, int fh, timespec when) {
  Board& b = B();
  // While the encoder is stopped or stalled, frames are dropped, not queued.
  if (!b.started.load() || b.stall.load()) return;
  EncChannel& c = b.ch[chn];
  std::unique_lock<std::mutex> lk(c.mu);
  if (!c.enable || c.w <= 0 || c.h <= 0) return;
  // Rounded down to even for the half-size chroma planes: a height of 481 becomes 480.
  int w = c.w & ~1, h = c.h & ~1;
  if (c.reinit || !c.enc || c.enc_w != w || c.enc_h != h) {
    if (!open_encoder(c, w, h)) return;
  }
  const uint8_t* src = frame;
  if (fw != w || fh != h) {
    scale_i420(frame, fw, fh, c.scaled, w, h);
    src = c.scaled.data();
  }
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iStride[0] = w;
  pic.iStride[1] = pic.iStride[2] = w / 2;
  pic.pData[0] = const_cast<uint8_t*>(src);
  pic.pData[1] = pic.pData[0] + size_t(w) * h;
  pic.pData[2] = pic.pData[1] + size_t(w) * h / 4;
  pic.uiTimeStamp = int64_t(when.tv_sec) * 1000 + when.tv_nsec / 1000000;
  // Without a group length the group lasts one second's worth of frames.
  int gop = c.gop > 0 ? c.gop : c.fps;
  if (c.fc == 0) c.enc->ForceIntraFrame(true);  // one key frame per GOP
  SFrameBSInfo info{};
  // An error or a skipped picture leaves fc as it was, so a key frame that was due is asked for
  // again with the next frame.
  if (c.enc->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) return;
  std::vector<uint8_t> out;
  out.reserve(info.iFrameSizeInBytes > 0 ? info.iFrameSizeInBytes : 0);
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& l = info.sLayerInfo[i];
    size_t n = 0;
    // A layer's NAL units lie one behind the other in its buffer, so the sum of their lengths is
    // the number of bytes to copy. The copy is made under c.mu because the encoder may be closed
    // or used again once the lock is gone.
    for (int j = 0; j < l.iNalCount; ++j) n += l.pNalLengthInByte[j];
    out.insert(out.end(), l.pBsBuf, l.pBsBuf + n);
  }
  bool key = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  if (out.size() > VPU_MAX_FRAME) {
    // Too big for an entry: drop it and start the next GOP afresh.
    std::fprintf(stderr, "vpu_enc: ch%d frame of %zu bytes over the limit, dropped\n", chn, out.size());
    c.fc = 0;
    return;
  }
  // A key frame restarts the count even if it came before it was due. With a group of 30 the count
  // runs from 0 to 29; after 29 comes 30 % 30 = 0, which forces the next key frame.
  uint8_t fc = key ? 0 : c.fc;
  c.fc = uint8_t((fc + 1) % std::max(gop, 1));
  // Taken after the checks above, so dropped frames leave no gap. It wraps from 255 to 0.
  uint8_t seq = c.seqnum++;
  uint8_t fps = uint8_t(c.fps);
  uint8_t res = res_index(w, h);
  // Released before the camera and ring locks are taken, so this function does not hold two locks
  // at once and a settings request need not wait for the ring write.
  lk.unlock();

  // Stamps come from cameras 0 and 1 only: channels 0 and 2 use camera 0, channels 1 and 3 use
  // camera 1.
  Camera& cam = b.cam[chn % 2];
  uint8_t gs[12], gps[20];
  bool have_gps;
  {
    std::lock_guard<std::mutex> cl(cam.mu);
    std::memcpy(gs, cam.gsensor, 12);
    std::memcpy(gps, cam.gps, 20);
    have_gps = cam.have_gps;
  }
  HeaderFields f{};
  f.seqnum = seq;
  f.ch = uint8_t(chn);
  f.res = res;
  f.vop = key ? 1 : 0;
  f.fps = fps;
  f.fc = fc;
  // The entry length counts the 72 header bytes, the video length below does not.
  f.len = uint32_t(72 + out.size());
  f.vl = uint32_t(out.size());
  f.sec = uint32_t(when.tv_sec);
  f.msec = uint16_t(when.tv_nsec / 1000000);
  f.video = true;
  f.gsensor = gs;
  // Position bytes are left zero until a first CAM_SET_GPS has arrived.
  f.gps = have_gps ? gps : nullptr;
  uint8_t hdr[72];
  make_header(hdr, f);
  ring_write(hdr, out.data(), uint32_t(out.size()), chn);
}

// ---- the synthetic road scene --------------------------------------------
void draw_scene(std::vector<uint8_t>& f, int w, int h, uint64_t n, int cam) {
  // Paints in layers whose order matters: road, chroma, noise, defects, counter. The defects come
  // after the noise so that they stay constant, and the counter comes last so that nothing
  // disturbs the squares that read_frame_counter measures.
  f.resize(size_t(w) * h * 3 / 2);
  uint8_t* Y = f.data();
  uint8_t* U = Y + size_t(w) * h;
  uint8_t* V = U + size_t(w) * h / 4;
  int horizon = h * 2 / 5;
  // The front camera sees lane markings; the rear camera its own road.
  if (cam == 0) lane::draw_road(Y, w, h, w, lane::current_scene(n));
  for (int y = 0; y < h && cam != 0; ++y) {
    uint8_t* row = Y + size_t(y) * w;
    if (y < horizon) {
      std::memset(row, 170 - 60 * y / std::max(horizon, 1), w);
      continue;
    }
    // Road between two edges that widen towards the bottom; dashes in the
    // middle move down by 4 rows a frame so every frame differs.
    int depth = y - horizon, span = h - horizon;
    // Half the road's width grows with the row: at a width of 1280 from 64 at the horizon to
    // nearly 640 at the bottom row.
    int half = w / 20 + (w / 2 - w / 20) * depth / std::max(span, 1);
    int cx = w / 2 + (cam ? -w / 16 : w / 16) * depth / std::max(span, 1);
    std::memset(row, 96, w);
    int l = std::max(0, cx - half), r = std::min(w, cx + half);
    std::memset(row + l, 60, r - l);
    int dash_w = std::max(2, half / 12);
    // Dash and gap are bands of 24 rows. At 4 rows a frame they swap places after six frames.
    if (((depth + int(n * 4)) / 24) % 2 == 0) {
      int a = std::max(0, cx - dash_w), z = std::min(w, cx + dash_w);
      if (z > a) std::memset(row + a, 220, z - a);
    }
    for (int e : {l, r - 1})
      for (int x = std::max(0, e - dash_w); x < std::min(w, e + dash_w); ++x) row[x] = 200;
  }
  for (int y = 0; y < h / 2; ++y) {
    uint8_t u = y < horizon / 2 ? 150 : 128, v = y < horizon / 2 ? 110 : 128;
    std::memset(U + size_t(y) * (w / 2), u, w / 2);
    std::memset(V + size_t(y) * (w / 2), v, w / 2);
  }
  // Sensor noise, different every frame, so that the encoder has real work
  // at its bit rate (a clean synthetic picture compresses to almost
  // nothing). A fixed table read at a moving offset keeps it cheap.
  static const std::vector<int8_t> noise = [] {
    // Filled once, on the first call, and only read afterwards, so the camera threads can share it
    // without a lock.
    std::vector<int8_t> t(1 << 16);
    uint32_t seed = 0xA5A5A5A5u;
    for (auto& v : t) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      // The low four bits minus 8 give values from -8 to 7.
      v = int8_t(int(seed & 15) - 8);
    }
    return t;
  }();
  // For the front camera, frame 10 starts at 79190 - 65536 = 13654. The step of 13 below is odd
  // and the table's size a power of two, so all 65,536 entries are used before the pattern
  // repeats.
  size_t off = size_t(n * 7919 + cam * 104729) & 0xFFFF;
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    // Added as an int and clamped, since a byte would wrap from white to black.
    int v = Y[i] + noise[(off + i * 13) & 0xFFFF];
    Y[i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  // The front sensor's defect pixels stay where they are, frame after frame.
  if (cam == 0) draw_planted_defects(Y, w, h, w);
  // The frame counter: 16 squares, light for 1, dark for 0, on a grey strip.
  int b = frame_counter_block(w);
  int x0 = b, y0 = b;
  for (int y = y0 - b / 2; y < y0 + b + b / 2 && y < h; ++y)
    for (int x = x0 - b / 2; x < x0 + 16 * b + b / 2 && x < w; ++x) Y[size_t(y) * w + x] = 128;
  // The highest bit is on the left, and 16 bits are shown, so the number repeats after 65,536
  // frames. For frame 5, squares 13 and 15 (counted from 0) are light. 235 and 16 lie well outside
  // the 80 to 170 that the reader rejects.
  for (int i = 0; i < 16; ++i) {
    uint8_t v = ((n >> (15 - i)) & 1) ? 235 : 16;
    for (int y = y0; y < y0 + b && y < h; ++y)
      for (int x = x0 + i * b; x < x0 + (i + 1) * b && x < w; ++x) Y[size_t(y) * w + x] = v;
  }
}

// Blends a camera's overlay windows in, keyed on the image's luma: a pixel
// of luma 0 is the transparent background.
void blend_windows(Camera& cam, std::vector<uint8_t>& f, int w, int h) {
  uint8_t* Y = f.data();
  uint8_t* U = Y + size_t(w) * h;
  uint8_t* V = U + size_t(w) * h / 4;
  std::lock_guard<std::mutex> lk(cam.mu);
  // Windows go in by index, so a later one covers an earlier one where they meet.
  for (const Window& win : cam.win) {
    if (!win.enable || win.image.empty()) continue;
    const uint8_t* iy = win.image.data();
    const uint8_t* iu = iy + size_t(win.w) * win.h;
    const uint8_t* iv = iu + size_t(win.w / 2) * (win.h / 2);
    for (int y = 0; y < win.h; ++y) {
      int fy = win.y + y;
      // Parts outside the frame are clipped here and for x below. A window may start left of or
      // above the picture, as its position is a signed int.
      if (fy < 0 || fy >= h) continue;
      for (int x = 0; x < win.w; ++x) {
        int fx = win.x + x;
        if (fx < 0 || fx >= w) continue;
        uint8_t l = iy[size_t(y) * win.w + x];
        if (l == 0) continue;
        Y[size_t(fy) * w + fx] = l;
        // Chroma is set once per 2x2 block, from the block's upper left pixel, so it stays as it
        // was where that pixel is transparent. The last two tests keep an odd size inside the
        // image: at a height of 5, row 4 gives 2 < 2 and is skipped.
        if ((x & 1) == 0 && (y & 1) == 0 && y / 2 < win.h / 2 && x / 2 < win.w / 2) {
          U[size_t(fy / 2) * (w / 2) + fx / 2] = iu[size_t(y / 2) * (win.w / 2) + x / 2];
          V[size_t(fy / 2) * (w / 2) + fx / 2] = iv[size_t(y / 2) * (win.w / 2) + x / 2];
        }
      }
    }
  }
}

bool rear_present() {
  long v = 0;
  return board::read_node_int(kRearCheck, &v) == 0 && v != 0;
}

// A positive override wins, then for cameras 0 and 2 the board's rate node, capped at 30, then the
// channel's own rate. With the node at 50 and no override, camera 0 runs at 30.
int camera_fps(int idx, long board_rate) {
  Board& b = B();
  int o = b.cam[idx].rate_override.load();
  if (o > 0) return o;
  if (idx % 2 == 0 && board_rate > 0) return int(std::min(board_rate, 30L));
  std::lock_guard<std::mutex> lk(b.ch[idx].mu);
  return b.ch[idx].fps > 0 ? b.ch[idx].fps : 30;
}

void camera_loop(int idx) {
  // Named so that measurements can tell the hardware's threads apart.
  char name[16];
  std::snprintf(name, sizeof name, "hw_cam%d", idx);
  pthread_setname_np(pthread_self(), name);
  Board& b = B();
  Camera& cam = b.cam[idx];
  std::vector<uint8_t> frame;
  timespec next;
  // Frames are paced by the monotonic clock, so setting the wall clock neither stalls nor rushes
  // the camera. The wall clock is used only for a frame's time stamp.
  clock_gettime(CLOCK_MONOTONIC, &next);
  uint64_t presence_checked = 0;
  bool present = idx % 2 == 0 || rear_present();
  long board_rate = 0;
  board::read_node_int(kFrontRate, &board_rate);
  while (cam.running.load()) {
    int fps = camera_fps(idx, board_rate);
    long step = 1000000000L / std::max(fps, 1);
    // The deadline moves on from the last deadline, not from now, so the time spent drawing and
    // encoding does not slow the rate. At 30 frames a second the step is 33,333,333 ns.
    next.tv_nsec += step;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      next.tv_sec++;
    }
    // Short sleeps so a stop is seen quickly.
    for (;;) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t left = (int64_t(next.tv_sec) - now.tv_sec) * 1000000000LL + (next.tv_nsec - now.tv_nsec);
      if (left <= 0 || !cam.running.load()) break;
      // At most 20 ms at a time, which bounds how long stream_off waits for a sleeping thread.
      timespec d{0, long(std::min<int64_t>(left, 20000000))};
      nanosleep(&d, nullptr);
    }
    if (!cam.running.load()) break;
    {
      // A late camera does not try to catch up with a burst of frames.
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // Up to 200 ms of delay is made good by shorter waits. Beyond that the schedule starts again
      // from now.
      if ((int64_t(now.tv_sec) - next.tv_sec) * 1000 + (now.tv_nsec - next.tv_nsec) / 1000000 > 200) next = now;
    }
    uint64_t ms = dashcam::mono_ms();
    // The nodes are read about twice a second, not for each frame. A rate node that has gone sets
    // the rate back to 0, the channel's.
    if (ms - presence_checked > 500) {
      if (idx % 2 == 1) present = rear_present();
      if (board::read_node_int(kFrontRate, &board_rate) != 0) board_rate = 0;
      presence_checked = ms;
    }
    // The thread keeps its pace but makes no frame, and the count stands still. The stream resumes
    // by itself when the camera returns.
    if (!present || cam.dropped.load()) continue;
    int w, h;
    {
      std::lock_guard<std::mutex> lk(cam.mu);
      w = cam.fmt_w & ~1;
      h = cam.fmt_h & ~1;
    }
    if (w <= 0 || h <= 0) continue;
    uint64_t n = cam.frames.load();
    draw_scene(frame, w, h, n, idx % 2);
    blend_windows(cam, frame, w, h);
    timespec when = board::wall_now();
    {
      std::lock_guard<std::mutex> lk(cam.mu);
      cam.last = frame;
      cam.last_w = w;
      cam.last_h = h;
    }
    // Counted after the frame is stored, so a reader that sees a new count also finds the new
    // picture.
    cam.frames++;
    encode_frame(idx, frame.data(), w, h, when);
  }
}

void stream_off(int idx) {
  Camera& cam = B().cam[idx];
  // Waits for the thread, which may first finish the frame it is on, so don't call this with the
  // camera's or its channel's mu held. After it returns, no more frames come. On a stopped camera
  // it only clears the owner.
  std::lock_guard<std::mutex> lk(cam.run_mu);
  cam.running = false;
  if (cam.th.joinable()) cam.th.join();
  cam.owner = nullptr;
}

void stream_on(int idx, void* owner) {
  Camera& cam = B().cam[idx];
  std::lock_guard<std::mutex> lk(cam.run_mu);
  // A second start changes nothing, and the first caller stays the owner.
  if (cam.running.load()) return;
  cam.running = true;
  cam.owner = owner;
  cam.th = std::thread(camera_loop, idx);
}

// ---- devices --------------------------------------------------------------
class CameraDev : public board::Device {
 public:
  explicit CameraDev(int idx) : idx_(idx) {}
  ~CameraDev() override {
    if (B().cam[idx_].owner == this) stream_off(idx_);
  }
  int ioctl(unsigned long req, void* arg) override {
    Camera& cam = B().cam[idx_];
    std::string me = "video" + std::to_string(idx_);
    switch (req) {
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (!f || f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        if (f->fmt.pix.width == 0 || f->fmt.pix.height == 0 || f->fmt.pix.width > 1920 ||
            f->fmt.pix.height > 1080)
          return -EINVAL;
        std::lock_guard<std::mutex> lk(cam.mu);
        cam.fmt_w = int(f->fmt.pix.width);
        cam.fmt_h = int(f->fmt.pix.height);
        // Size of an I420 frame for the caller's buffers: 1280x720 gives 1,382,400 bytes. The
        // camera thread picks the new format up with its next frame.
        f->fmt.pix.sizeimage = f->fmt.pix.width * f->fmt.pix.height * 3 / 2;
        log_call(me + " S_FMT " + std::to_string(cam.fmt_w) + "x" + std::to_string(cam.fmt_h));
        return 0;
      }
      case VIDIOC_G_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (!f) return -EINVAL;
        int w = 0, h = 0;
        // An absent rear camera answers with 0x0 and success, not with an error.
        if (idx_ % 2 == 0 || rear_present()) {
          std::lock_guard<std::mutex> lk(cam.mu);
          w = cam.fmt_w ? cam.fmt_w : cam.sensor_w;
          h = cam.fmt_h ? cam.fmt_h : cam.sensor_h;
        }
        f->fmt.pix.width = uint32_t(w);
        f->fmt.pix.height = uint32_t(h);
        f->fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;
        log_call(me + " G_FMT");
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        if (!r || r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        log_call(me + " REQBUFS " + std::to_string(r->count));
        // Serves only as the bound for buffer indexes below. No picture is written to these
        // buffers; frames leave through the encoder and the multiplexer.
        buffers_ = r->count;
        return 0;
      }
      case VIDIOC_QUERYBUF:
      case VIDIOC_QBUF: {
        auto* v = static_cast<v4l2_buffer*>(arg);
        if (!v || v->index >= buffers_) return -EINVAL;
        return 0;
      }
      case VIDIOC_STREAMON:
        log_call(me + " STREAMON");
        stream_on(idx_, this);
        return 0;
      case VIDIOC_STREAMOFF:
        log_call(me + " STREAMOFF");
        // Stops the camera whichever handle started it, unlike the destructor.
        stream_off(idx_);
        return 0;
      case CAM_OVERLAY_WIN0:
      case CAM_OVERLAY_WIN1:
      case CAM_OVERLAY_WIN2:
      case CAM_OVERLAY_WIN3: {
        auto* o = static_cast<CamOverlayWindow*>(arg);
        if (!o) return -EINVAL;
        int n = req == CAM_OVERLAY_WIN0 ? 0 : req == CAM_OVERLAY_WIN1 ? 1 : req == CAM_OVERLAY_WIN2 ? 2 : 3;
        // Checked before the conversion to int and before the image size is worked out from them.
        if (o->width > 1920 || o->height > 1080) return -EINVAL;
        std::lock_guard<std::mutex> lk(cam.mu);
        Window& win = cam.win[n];
        win.enable = o->enable != 0;
        win.x = int(o->x);
        win.y = int(o->y);
        win.w = int(o->width);
        win.h = int(o->height);
        // The image is copied now: the caller reuses its buffer.
        if (o->image && win.enable)
          win.image.assign(o->image, o->image + size_t(win.w) * win.h * 3 / 2);
        else
          win.image.clear();
        return 0;
      }
      case CAM_SET_GPS: {
        auto* s = static_cast<CamStamp*>(arg);
        // The size must match exactly, because the copy below has a fixed length.
        if (!s || !s->addr || s->size != 20) return -EINVAL;
        std::lock_guard<std::mutex> lk(cam.mu);
        std::memcpy(cam.gps, s->addr, 20);
        cam.have_gps = true;
        return 0;
      }
      case CAM_SET_GSENSOR: {
        auto* s = static_cast<CamStamp*>(arg);
        if (!s || !s->addr || s->size != 12) return -EINVAL;
        std::lock_guard<std::mutex> lk(cam.mu);
        std::memcpy(cam.gsensor, s->addr, 12);
        return 0;
      }
      case CAM_SET_CROP: {
        auto* c = static_cast<CamCrop*>(arg);
        if (!c) return -EINVAL;
        log_call(me + " CROP " + std::to_string(c->x) + "," + std::to_string(c->y) + " " +
                 std::to_string(c->width) + "x" + std::to_string(c->height));
        return 0;
      }
      case CAM_DEBUG:
      case CAM_AFTER_RATE:
      case CAM_JPEG_CAPTURE: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%#lx", req);
        log_call(me + " " + buf);
        return 0;
      }
      default:
        return -ENOTTY;
    }
  }

 private:
  int idx_;
  uint32_t buffers_ = 0;
};

void wake_waiters() {
  Board& b = B();
  {
    std::lock_guard<std::mutex> lk(b.out_mu);
    b.stop_gen++;
  }
  b.out_cv.notify_all();
}

class VpuEncDev : public board::Device {
 public:
  int ioctl(unsigned long req, void* arg) override {
    Board& b = B();
    switch (req) {
      case VPU_SET_PARAM:
        return set_param(static_cast<const uint8_t*>(arg));
      case VPU_WAIT: {
        std::unique_lock<std::mutex> lk(b.out_mu);
        // Taken at the time of the call, so an entry published earlier does not end the wait. A
        // reader looks at the ring first and waits when it is empty.
        uint64_t out = b.out_gen, stop = b.stop_gen;
        bool got = b.out_cv.wait_for(lk, std::chrono::milliseconds(kWaitTimeoutMs),
                                     [&] { return b.out_gen != out || b.stop_gen != stop; });
        if (!got) return -ETIMEDOUT;
        // If an entry and a stop arrive together, the entry wins and the call returns 0.
        return b.out_gen != out ? 0 : -EINTR;
      }
      case VPU_START:
        log_call("vpu_enc 31 start");
        // Marked before started is set, so the first frame after a start opens a fresh encoder and
        // is a key frame.
        for (auto& c : b.ch) {
          std::lock_guard<std::mutex> lk(c.mu);
          c.reinit = true;
        }
        b.started = true;
        return 0;
      case VPU_STOP:
        log_call("vpu_enc 32 stop");
        // Cleared before the waiters wake, so a frame that begins afterwards is not encoded.
        b.started = false;
        wake_waiters();
        return 0;
      case VPU_RESET:
        log_call("vpu_enc 33 reset");
        // Gives the channels new encoders and wakes the waiters. The ring and the started flag
        // stay as they are.
        for (auto& c : b.ch) {
          std::lock_guard<std::mutex> lk(c.mu);
          c.reinit = true;
        }
        wake_waiters();
        return 0;
      case VPU_CHANGE_RATE:
        return change_rate(static_cast<const uint8_t*>(arg));
      case VPU_DEBUG:
      case VPU_VIDEO_STANDARD:
      case VPU_AUDIO_SIZE: {
        if (!arg) return -EINVAL;
        uint32_t v = get32(static_cast<const uint8_t*>(arg));
        log_call("vpu_enc " + std::to_string(req) + " " + std::to_string(v));
        if (req == VPU_AUDIO_SIZE) {
          // 8191 is the largest length that fits the header's 13-bit audio field.
          if (v == 0 || v > 8191) return -EINVAL;
          b.audio_size = v;
        }
        return 0;
      }
      case VPU_PUSH_AUDIO:
        return push_audio(static_cast<const uint8_t*>(arg));
      default:
        return -ENOTTY;
    }
  }
  void* mmap(size_t len, int, int, off_t off) override {
    if (off != 0 || len > VPU_RING_MAP) return nullptr;
    Board& b = B();
    std::lock_guard<std::mutex> lk(b.ring_mu);
    // Mapping restarts the ring, and this is also when a size from set_ring_data_size takes hold.
    // All mappings share one memory, so an earlier one sees the ring emptied too.
    ring_prepare_locked();
    log_call("vpu_enc mmap " + std::to_string(len));
    return b.ring;
  }
  void munmap(void*, size_t) override {}  // the ring is the device's memory

 private:
  // The block is a count followed by entries of VPU_PARAM_ENTRY bytes. Entries are applied one by
  // one, so those before an invalid one stay in force when the call returns -EINVAL.
  int set_param(const uint8_t* p) {
    if (!p) return -EINVAL;
    uint32_t n = get32(p);
    if (n == 0 || n > 5) return -EINVAL;
    std::string line = "vpu_enc 10";
    Board& b = B();
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = p + 4 + VPU_PARAM_ENTRY * i;
      uint32_t idx = get32(e), en = get32(e + 4), w = get32(e + 44), h = get32(e + 48);
      if (w == 0 || h == 0) continue;  // an entry left empty
      if (idx > 3 || w > 1920 || h > 1080) return -EINVAL;
      EncChannel& c = b.ch[idx];
      std::lock_guard<std::mutex> lk(c.mu);
      c.enable = en != 0;
      c.qmax = int(get32(e + 24));
      c.qmin = int(get32(e + 28));
      // 31 is the most the header's five bits can hold, and 0 is raised to 1.
      c.fps = int(std::clamp<uint32_t>(get32(e + 32), 1, 31));
      c.bitrate = int(std::max<uint32_t>(get32(e + 36), 64));
      c.gop = int(get32(e + 40));
      c.w = int(w);
      c.h = int(h);
      c.reinit = true;
      line += " [" + std::to_string(idx) + (en ? " on " : " off ") + std::to_string(w) + "x" + std::to_string(h) +
              "@" + std::to_string(c.fps) + " " + std::to_string(c.bitrate) + "k gop" + std::to_string(c.gop) + "]";
    }
    log_call(line);
    return 0;
  }
  int change_rate(const uint8_t* p) {
    if (!p) return -EINVAL;
    std::string line = "vpu_enc 38";
    Board& b = B();
    for (int c = 0; c < 4; ++c) {
      // After one leading word come six arrays of four words, indexed by channel. Channel 1's bit
      // rate, array 3, is at 4 + 48 + 4 = byte 56. Array 0 says whether the channel is to change
      // at all.
      auto at = [&](int arr) { return get32(p + 4 + 16 * arr + 4 * c); };
      if (!at(0)) continue;
      EncChannel& ch = b.ch[c];
      std::lock_guard<std::mutex> lk(ch.mu);
      ch.fps = int(std::clamp<uint32_t>(at(1), 1, 31));
      ch.gop = int(at(2));
      ch.bitrate = int(std::max<uint32_t>(at(3), 64));
      ch.qmax = int(at(4));
      ch.qmin = int(at(5));
      ch.reinit = true;
      line += " [" + std::to_string(c) + " " + std::to_string(ch.fps) + "fps " + std::to_string(ch.bitrate) + "k]";
    }
    log_call(line);
    return 0;
  }
  // block must hold audio_size bytes, as that many are read from it.
  int push_audio(const uint8_t* block) {
    Board& b = B();
    if (!block) return -EINVAL;
    if (!b.started.load() || b.stall.load()) return -EAGAIN;
    timespec now = board::wall_now();
    Camera& cam = b.cam[0];
    uint8_t gs[12];
    {
      std::lock_guard<std::mutex> lk(cam.mu);
      std::memcpy(gs, cam.gsensor, 12);
    }
    uint8_t fps;
    {
      std::lock_guard<std::mutex> lk(b.ch[0].mu);
      fps = uint8_t(b.ch[0].fps);
    }
    uint32_t n;
    uint8_t seq;
    {
      // This lock must be gone before ring_write, which takes the same mutex.
      std::lock_guard<std::mutex> lk(b.ring_mu);
      n = b.audio_size;
      seq = b.audio_seq++;
    }
    HeaderFields f{};
    f.seqnum = seq;
    // Audio goes out under channel 0. The video flag stays clear and the length is in the audio
    // field, which tells it from channel 0's video.
    f.ch = 0;
    f.res = 0;
    f.fps = fps;
    f.len = 72 + n;
    f.al = n;
    f.sec = uint32_t(now.tv_sec);
    f.msec = uint16_t(now.tv_nsec / 1000000);
    f.gsensor = gs;
    uint8_t hdr[72];
    make_header(hdr, f);
    ring_write(hdr, block, n, 4);
    return 0;
  }
};

class VpuMgrDev : public board::Device {
 public:
  int ioctl(unsigned long req, void* arg) override {
    if (req != VPU_MGR_SET_CLOCK || !arg) return -ENOTTY;
    auto* p = static_cast<const uint8_t*>(arg);
    log_call("vpu_mgr 10 clock " + std::to_string(get32(p + 4)) + "x" + std::to_string(get32(p + 8)));
    return 0;
  }
};

class MuxDev : public board::Device {
 public:
  int ioctl(unsigned long req, void* arg) override {
    Board& b = B();
    // A null argument reads as 0, so MUX_CAPTURE without one captures camera 0.
    auto word = [&]() -> uint32_t { return arg ? get32(static_cast<const uint8_t*>(arg)) : 0; };
    switch (req) {
      case MUX_CAPTURE: {
        uint32_t c = word();
        if (c > 3) return -EINVAL;
        capture(int(c));
        return 0;
      }
      case MUX_CAPTURE_DONE:
      case MUX_CAPTURE_JPEG_DONE:
        if (!arg) return -EINVAL;
        if (req == MUX_CAPTURE_JPEG_DONE) {
          // One bit per camera: a word of 3 captures cameras 0 and 1 into slots 0 and 1.
          uint32_t m = word();
          for (int c = 0; c < 4; ++c)
            if (m & (1u << c)) capture(c);
        }
        return 0;  // the word goes back unchanged: the capture is done
      case MUX_CAPTURE_WINDOW:
      case MUX_LAYOUT:
      case MUX_WINDOW:
      case MUX_CVBS_SIZE:
      case MUX_LCD_SIZE: {
        if (!arg) return -EINVAL;
        if (req != MUX_CAPTURE_WINDOW) display_mux_request(req, arg);
        auto* p = static_cast<const uint16_t*>(arg);
        std::string s = "nc_mux " + std::to_string(req);
        if (req == MUX_LAYOUT) {
          auto* q = static_cast<const uint8_t*>(arg);
          s += " order " + std::to_string(q[0]) + std::to_string(q[1]) + std::to_string(q[2]) + " " +
               std::to_string(get32(q + 4)) + "x" + std::to_string(get32(q + 8));
        } else {
          s += " " + std::to_string(p[2]) + "x" + std::to_string(p[3]);
        }
        log_call(s);
        return 0;
      }
      case MUX_DISPLAY_LIVE:
      case MUX_DISPLAY_DECODER: {
        std::lock_guard<std::mutex> lk(b.mux_mu);
        // Both requests share one key, 1 for the decoder and 0 for live, so
        // display_word(MUX_DISPLAY_LIVE) tells which came last.
        b.words[MUX_DISPLAY_LIVE] = req == MUX_DISPLAY_DECODER ? 1 : 0;
        display_mux_request(req, arg);
        log_call("nc_mux " + std::to_string(req));
        return 0;
      }
      case MUX_DISPLAY_FPS:
      case MUX_FREEZE:
      case MUX_DISPLAY_MODE:
      case MUX_DISPLAY_OUTPUT:
      case MUX_ROTATION: {
        if (!arg) return -EINVAL;
        uint32_t v = word();
        if (req != MUX_FREEZE) display_mux_request(req, arg);
        std::lock_guard<std::mutex> lk(b.mux_mu);
        b.words[req] = v;
        log_call("nc_mux " + std::to_string(req) + " " + std::to_string(v));
        return 0;
      }
      case MUX_MOTION_CONFIG:
        if (!arg) return -EINVAL;
        std::memcpy(b.motion_cfg, arg, sizeof b.motion_cfg);
        b.motion.configure(b.motion_cfg);
        return 0;
      case MUX_MOTION_RUN:
        if (!arg) return -EINVAL;
        b.motion.run(static_cast<const uint8_t*>(arg));
        return 0;
      case MUX_MOTION_RESULT: {
        if (!arg) return -EINVAL;
        // The exchange reads and clears in one step, so a forced result is handed out once. At 0
        // the motion detector's own result is used.
        const uint32_t forced = b.motion_result.exchange(0);
        put32(static_cast<uint8_t*>(arg), forced != 0 ? forced : b.motion.result());
        return 0;
      }
      case MUX_LANE_READY:
        if (!arg) return -EINVAL;
        put32(static_cast<uint8_t*>(arg), lane_picture_ready() ? 1 : 0);
        return 0;
      case MUX_LANE_RELEASE: {
        std::lock_guard<std::mutex> lk(b.mux_mu);
        // Until this request, lane_picture_ready keeps answering yes for the same picture and
        // leaves the map's start alone.
        b.lane_out = false;
        return 0;
      }
      default:
        return -ENOTTY;
    }
  }
  void* mmap(size_t len, int, int, off_t off) override {
    if (off != 0 || len > MUX_FRAME_MAP) return nullptr;
    Board& b = B();
    std::lock_guard<std::mutex> lk(b.mux_mu);
    if (!b.frame_map) {
      void* p = ::mmap(nullptr, MUX_FRAME_MAP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      b.frame_map = static_cast<uint8_t*>(p);
    }
    return b.frame_map;
  }
  void munmap(void*, size_t) override {}

 private:
  // A new front picture, scaled to the lane picture at the map's start,
  // unless the last one handed out is still being read.
  static bool lane_picture_ready() {
    Board& b = B();
    std::lock_guard<std::mutex> lk(b.mux_mu);
    if (b.lane_out) return true;
    if (!b.frame_map) return false;
    Camera& cam = b.cam[0];
    // Taken while mux_mu is held; capture below never holds the two together, so they cannot block
    // each other.
    std::lock_guard<std::mutex> cl(cam.mu);
    const uint64_t n = cam.frames.load();
    // An unchanged count means this frame has been handed out already.
    if (cam.last.empty() || n == b.lane_frame) return false;
    lane::scale_to_lane_picture(cam.last.data(), cam.last_w, cam.last_h, cam.last_w, b.frame_map);
    b.lane_frame = n;
    b.lane_out = true;
    b.lane_pictures++;
    return true;
  }

  // Copies camera c's last frame into slot c mod 2 as planar Y, V, U; while
  // the display shows the decoder, channel 0 is the decoder's shown frame.
  static void capture(int c) {
    Board& b = B();
    if (c == 0) {
      std::lock_guard<std::mutex> lk(b.mux_mu);
      if (b.frame_map && display_copy_shown_frame(b.frame_map, MUX_FRAME_SLOT)) {
        log_call("nc_mux capture decoder");
        return;
      }
    }
    // The frame is copied out under the camera's lock alone, and mux_mu is taken only after that
    // lock is released.
    std::vector<uint8_t> f;
    int w, h;
    {
      std::lock_guard<std::mutex> lk(b.cam[c].mu);
      f = b.cam[c].last;
      w = b.cam[c].last_w;
      h = b.cam[c].last_h;
    }
    std::lock_guard<std::mutex> lk(b.mux_mu);
    log_call("nc_mux capture " + std::to_string(c));
    if (!b.frame_map || f.empty()) return;
    uint8_t* slot = b.frame_map + MUX_FRAME_SLOT * (c % 2);
    size_t ys = size_t(w) * h, cs = ys / 4;
    std::memcpy(slot, f.data(), ys);
    // The frame holds U before V and the slot wants V first, so the chroma planes swap. At
    // 640x480, V is read from 307,200 + 76,800 = 384,000.
    std::memcpy(slot + ys, f.data() + ys + cs, cs);
    std::memcpy(slot + ys + cs, f.data() + ys, cs);
  }
};

}  // namespace

// Side of one counter square, even and at least 8: 1920 gives 32, 1280 gives 21 rounded down to
// 20, 360 gives 8. The drawing and reading sides both use it and must agree.
int frame_counter_block(int width) { return std::max(8, (width / 60) & ~1); }

// Returns the low 16 bits of the frame number, or -1 if the picture is too small for 16 squares
// and the margin, or if a square is neither clearly light nor clearly dark.
int read_frame_counter(const uint8_t* luma, int width, int height, int stride) {
  int b = frame_counter_block(width);
  if (b + 16 * b > width || 2 * b > height) return -1;
  int v = 0;
  for (int i = 0; i < 16; ++i) {
    int sum = 0, n = 0;
    // Averages the middle of a square only, so blurred edges don't count. With a block of 20, rows
    // 25 to 34 are read.
    for (int y = b + b / 4; y < 2 * b - b / 4; ++y)
      for (int x = b + i * b + b / 4; x < b + (i + 1) * b - b / 4; ++x, ++n) sum += luma[size_t(y) * stride + x];
    int m = sum / std::max(n, 1);
    if (m > 170)
      v = (v << 1) | 1;
    else if (m < 80)
      v <<= 1;
    else
      return -1;
  }
  return v;
}

// fn runs with the camera's mutex held: the pointer is good only during the call, and fn must not
// call camera_frame for the same camera, which would deadlock. Without a frame yet, fn is not
// called and the result is false.
bool with_camera_frame(int cam, const std::function<void(const uint8_t*, int, int)>& fn) {
  if (cam < 0 || cam > 3) return false;
  Camera& c = B().cam[cam];
  std::lock_guard<std::mutex> lk(c.mu);
  if (c.last.empty() || c.last_w <= 0 || c.last_h <= 0) return false;
  fn(c.last.data(), c.last_w, c.last_h);
  return true;
}

void register_video_devices() {
  register_display_devices();
  static std::once_flag once;
  std::call_once(once, [] {
    Board& b = B();
    b.cam[0].sensor_w = 1920;
    b.cam[0].sensor_h = 1080;
    b.cam[1].sensor_w = 1280;
    b.cam[1].sensor_h = 720;
    b.cam[2].sensor_w = 1920;
    b.cam[2].sensor_h = 1080;
    b.cam[3].sensor_w = 1280;
    b.cam[3].sensor_h = 720;
  });
  for (int i = 0; i < 4; ++i) {
    // An open makes a new handle, but the hardware state behind it is the shared Board, so two
    // handles on one path see the same camera.
    board::register_device("/dev/video" + std::to_string(i), [i](const std::string& p, int) {
      log_call("open " + p);
      return std::make_unique<CameraDev>(i);
    });
  }
  board::register_device("/dev/vpu_enc", [](const std::string& p, int) {
    log_call("open " + p);
    return std::make_unique<VpuEncDev>();
  });
  board::register_device("/dev/vpu_mgr", [](const std::string& p, int) {
    log_call("open " + p);
    return std::make_unique<VpuMgrDev>();
  });
  board::register_device("/dev/nc_mux", [](const std::string& p, int) {
    log_call("open " + p);
    return std::make_unique<MuxDev>();
  });
}

namespace video_testing {

// Stops the camera threads before clearing what they use, and stops each before taking its mu,
// which the thread may need to finish its last frame. Handles that are still open stay usable, and
// the sensor sizes are kept.
void reset() {
  Board& b = B();
  for (int i = 0; i < 4; ++i) {
    stream_off(i);
    Camera& c = b.cam[i];
    std::lock_guard<std::mutex> lk(c.mu);
    c.fmt_w = c.fmt_h = 0;
    for (auto& w : c.win) w = Window{};
    std::memset(c.gps, 0, sizeof c.gps);
    std::memset(c.gsensor, 0, sizeof c.gsensor);
    c.have_gps = false;
    c.last.clear();
    c.dropped = false;
    c.rate_override = 0;
    c.frames = 0;
  }
  for (auto& c : b.ch) {
    std::lock_guard<std::mutex> lk(c.mu);
    close_encoder(c);
    c.enable = false;
    c.w = c.h = 0;
    c.fps = 30;
    c.fc = 0;
    c.seqnum = 0;
    c.reinit = true;
  }
  b.started = false;
  b.stall = false;
  wake_waiters();
  {
    std::lock_guard<std::mutex> lk(b.ring_mu);
    b.next_data_size = 0;
    b.audio_size = 4096;
    b.audio_seq = 0;
    // Only a ring that is already mapped is restarted, now at full size because the chosen size
    // has just been set to 0.
    if (b.ring) ring_prepare_locked();
  }
  {
    std::lock_guard<std::mutex> lk(b.sums_mu);
    b.sums.clear();
  }
  for (auto& w : b.written) w = 0;
  {
    std::lock_guard<std::mutex> lk(b.mux_mu);
    b.words.clear();
  }
  b.motion_result = 0;
  {
    std::lock_guard<std::mutex> lk(b.mux_mu);
    b.lane_frame = 0;
    b.lane_out = false;
    b.lane_pictures = 0;
  }
  b.motion.reset();
  // Comes last, so the log is empty when the next test begins.
  clear_calls();
}

void set_ring_data_size(uint32_t bytes) {
  // Only noted here; the ring in use keeps its size until the next mmap.
  std::lock_guard<std::mutex> lk(B().ring_mu);
  B().next_data_size = bytes;
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lk(B().calls_mu);
  return B().calls;
}
void clear_calls() {
  std::lock_guard<std::mutex> lk(B().calls_mu);
  B().calls.clear();
}
void stall_encoder(bool on) { B().stall = on; }
void drop_camera(int cam, bool on) {
  if (cam >= 0 && cam < 4) B().cam[cam].dropped = on;
}
void set_camera_rate(int cam, int fps) {
  // 0 or less lifts the override, and the camera goes back to the node's or the channel's rate.
  if (cam >= 0 && cam < 4) B().cam[cam].rate_override = std::max(fps, 0);
}
// Takes an entry as copied from the ring, header included, and gives the value ring_write stored
// for it, for entry_written to look up. Less than a header gives 0.
uint64_t entry_checksum(const uint8_t* entry, size_t len) {
  if (len < 72) return 0;
  uint64_t sum = fnv(entry, 72);
  return fnv(entry + 72, len - 72) ^ (sum * 31);
}
bool entry_written(uint64_t checksum) {
  std::lock_guard<std::mutex> lk(B().sums_mu);
  return B().sums.count(checksum) != 0;
}
uint64_t entries_written(int ch) { return ch >= 0 && ch < 5 ? B().written[ch].load() : 0; }
// Writes an entry that is a header alone, with the marker bit set. It goes straight to the ring,
// so it works while the encoder is stopped or stalled.
void push_marker(int ch) {
  timespec now = board::wall_now();
  HeaderFields f{};
  f.ch = uint8_t(ch);
  f.len = 72;
  f.marker = true;
  f.sec = uint32_t(now.tv_sec);
  f.msec = uint16_t(now.tv_nsec / 1000000);
  uint8_t hdr[72];
  make_header(hdr, f);
  ring_write(hdr, nullptr, 0, ch & 3);
}
uint64_t camera_frames(int cam) { return cam >= 0 && cam < 4 ? B().cam[cam].frames.load() : 0; }
std::vector<uint8_t> camera_frame(int cam, int* width, int* height) {
  if (cam < 0 || cam > 3) return {};
  Camera& c = B().cam[cam];
  std::lock_guard<std::mutex> lk(c.mu);
  if (width) *width = c.last_w;
  if (height) *height = c.last_h;
  return c.last;
}
void set_motion_result(uint32_t channel) { B().motion_result = channel; }
uint64_t lane_pictures() {
  std::lock_guard<std::mutex> lk(B().mux_mu);
  return B().lane_pictures;
}
uint32_t display_word(unsigned long request) {
  std::lock_guard<std::mutex> lk(B().mux_mu);
  auto it = B().words.find(request);
  // All ones stands for a request that has stored nothing since the last reset.
  return it == B().words.end() ? 0xFFFFFFFFu : it->second;
}

}  // namespace video_testing
}  // namespace devices
