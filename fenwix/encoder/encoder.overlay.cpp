// The time-stamp overlay thread and its FreeType renderer.
#include "encoder/encoder.overlay.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "board/clock.h"
#include "board/ipc.h"
#include "board/paths.h"
#include "common/control_message.h"
#include "encoder/encoder.video.h"
#include "hal/orchard/hal_capture.h"
#include "nca_malloc.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace fenwix {
namespace {

constexpr const char* kProduct = "NORVELLE VELTRA QTR-7300 ";

// The block comes from NCA_MALLOC_HELD with no constructor run, so init_overlay_manager fills the
// fields by hand. `shm` stays null when the segment can't be attached, and the rest of the code
// copes with that.
struct OverlayRecord {
  std::thread* thread;
  int create_result;
  uint8_t* shm;
};

// Set before the thread starts and cleared after it is joined, because thread_main reads it
// without a lock. Non-null also makes a second init return at once.
OverlayRecord* g_rec = nullptr;
std::atomic<bool> g_run{false};
// Never destroyed: the overlay thread may still wait on them at exit, and
// destroying a condition variable with a waiter hangs.
std::mutex& g_sleep_mu = *new std::mutex;
std::condition_variable& g_sleep_cv = *new std::condition_variable;

// Guards the library, the face and the face's single glyph slot.
std::mutex g_ft_mu;
FT_Library g_lib = nullptr;
FT_Face g_face = nullptr;

// What the stamps show, as the system configuration (GPS reader, lane
// warning, resolutions) and the device description say now.
struct OverlayInputs {
  bool gps_fix = false;
  double speed_kmh = 0;
  int32_t satellites = 0;
  int32_t lane_side = 0;  // 1 left, 2 right, 0 none, other: keep the last
  bool front_enabled = true;
  bool rear_enabled = false;
  int front_resol = 0, rear_resol = 0, pal = 0;
};

// Read afresh on each pass, so a changed setting shows at the next drawing without restarting the
// thread.
OverlayInputs inputs() {
  const SystemConfig* c = GetSystemConfig();
  const DeviceConfig* d = GetDeviceConfig();
  const GpsRunFields gps = GetGpsRun();
  OverlayInputs in;
  in.gps_fix = gps.fix != 0;
  in.speed_kmh = gps.speed_kmh;
  in.satellites = gps.satellites;
  in.lane_side = c->LDWS.nWarnSide;
  in.front_resol = c->Camera[0].Record.nResol;
  in.rear_resol = c->Camera[1].Record.nResol;
  in.pal = c->System.bPAL;
  in.front_enabled = d->frontCamera.enable == 1;
  in.rear_enabled = d->rearCamera.enable == 1;
  return in;
}

// FreeType set-up, once; false (logged) when the library or face is missing.
bool font_ready_locked() {
  // The caller holds g_ft_mu. A library that came up stays in g_lib even if the face fails, so a
  // later call retries only the face.
  if (g_face) return true;
  if (!g_lib && FT_Init_FreeType(&g_lib) != 0) {
    std::printf("Error in init\n");
    g_lib = nullptr;
    return false;
  }
  std::string path = board::path(OVERLAY_FONT);
  FT_Error e = FT_New_Face(g_lib, path.c_str(), 0, &g_face);
  if (e != 0) {
    if (e == FT_Err_Unknown_File_Format) {
      std::printf("Unknown font format\n");
      std::printf("Error %d occured, exiting\n", int(e));
    } else if (e == FT_Err_Cannot_Open_Resource) {
      std::printf("Could not find/open font resource\n");
    } else {
      std::printf("Error %d occured, exiting\n", int(e));
    }
    g_face = nullptr;
    return false;
  }
  // FreeType counts in 1/64 point. Width 0 means same as the height and resolution 0 means 72 dpi,
  // so this gives 38 pixels per em.
  FT_Set_Char_Size(g_face, 0, 38 * 64, 0, 0);
  return true;
}

// Luma 0 with chroma 0x80 is colourless black. For w = 600 that is 25200 luma bytes, then two
// chroma planes of 300 x 21, 37800 bytes in all.
void clear_image(uint8_t* img, int w) {
  std::memset(img, 0, size_t(w) * OVERLAY_H);
  std::memset(img + size_t(w) * OVERLAY_H, 0x80, size_t(w / 2) * (OVERLAY_H / 2) * 2);
}

// The predicate lets deinit_overlay_manager cut the sleep short, while a spurious wake goes back
// to waiting.
void sleep_ms(uint32_t ms) {
  std::unique_lock<std::mutex> lk(g_sleep_mu);
  g_sleep_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return !g_run.load(); });
}

void thread_main() {
  pthread_setname_np(pthread_self(), "t_overlay");
  std::printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", "encoder/encoder.overlay", "t_overlay_manager",
              long(pthread_self() % 100000));
  {
    std::lock_guard<std::mutex> lk(g_ft_mu);
    // Without a font both loops below fall through and the thread ends, although init has already
    // returned 1. The record stays until deinit joins the thread.
    if (!font_ready_locked()) g_run = false;
  }
  std::vector<uint8_t> time_img(size_t(OVERLAY_TIME_W) * OVERLAY_H * 3 / 2);
  std::vector<uint8_t> time_out(time_img.size());
  std::vector<uint8_t> prod_img(size_t(OVERLAY_PRODUCT_W) * OVERLAY_H * 3 / 2);
  std::vector<uint8_t> prod_out(prod_img.size());
  while (g_run.load() && !encoder_started()) sleep_ms(10);
  // Lives outside the loop so that an unknown lane side repeats the last letter. Until a known
  // side arrives it is 0, which prints as nothing.
  char letter = 0;
  int phase = 0;
  long usec0 = 0;
  while (g_run.load()) {
    OverlayInputs in = inputs();
    // The satellite count takes bytes 0 to 3 of the segment. The voltage text read by
    // overlay_product_text starts right behind it.
    if (g_rec->shm) std::memcpy(g_rec->shm, &in.satellites, 4);
    VideoSize front{0, 0}, rear{0, 0};
    EncoderVideoGetResolution(&front, in.front_resol, in.pal);
    EncoderVideoGetResolution(&rear, in.rear_resol, in.pal);
    if (phase == 0) {
      // The sub-second part is kept for the sleep that ends the product phase.
      timespec now = board::wall_now();
      usec0 = now.tv_nsec / 1000;
      struct tm t = board::wall_tm_at(now.tv_sec);
      std::string text = overlay_time_text(t, in.gps_fix, in.speed_kmh, in.lane_side, &letter);
      clear_image(time_out.data(), OVERLAY_TIME_W);
      overlay_render(text, OVERLAY_TIME_W, false, time_img.data());
      if (in.front_enabled) {
        StampPlace p = overlay_time_place(front.width, front.height);
        // The target stride and height are the clipped ones, so the chroma planes follow directly
        // behind the shortened luma. A 640 wide picture leaves 590 columns, and the block is
        // packed at stride 590.
        overlay_copy_yuv(time_out.data(), p.w, p.h, time_img.data(), OVERLAY_TIME_W, OVERLAY_H, 0, 0, p.w, p.h, 0, 0);
        // An unknown resolution leaves the size at 0 x 0, which clips the stamp to nothing and
        // skips the call.
        if (p.w > 0 && p.h > 0) hal_capture_overlay_window(0, 1, 1, p.x, p.y, p.w, p.h, time_out.data());
      }
      if (in.rear_enabled) {
        StampPlace p = overlay_time_place(rear.width, rear.height);
        // The same rendering serves the rear picture, but is cropped again because that picture
        // may have another size.
        overlay_copy_yuv(time_out.data(), p.w, p.h, time_img.data(), OVERLAY_TIME_W, OVERLAY_H, 0, 0, p.w, p.h, 0, 0);
        if (p.w > 0 && p.h > 0) hal_capture_overlay_window(1, 1, 1, p.x, p.y, p.w, p.h, time_out.data());
      }
      sleep_ms(500);
    } else {
      std::string text = overlay_product_text(g_rec->shm, dashcam::SHM_OVERLAY_SIZE);
      clear_image(prod_out.data(), OVERLAY_PRODUCT_W);
      overlay_render(text, OVERLAY_PRODUCT_W, true, prod_img.data());
      if (in.front_enabled) {
        StampPlace p = overlay_product_place(front.width, front.height);
        overlay_copy_yuv(prod_out.data(), p.w, p.h, prod_img.data(), OVERLAY_PRODUCT_W, OVERLAY_H, 0, 0, p.w, p.h,
                         0, 0);
        if (p.w > 0 && p.h > 0) hal_capture_overlay_window(0, 1, 3, p.x, p.y, p.w, p.h, prod_out.data());
      }
      // Together with the 500 ms above, this brings the next time stamp to about half a second
      // past a full second, whatever the start. Taken at 0.200 s, the sleeps are 500 and 801 ms,
      // so the next falls near 1.501 s. Drawing time doesn't add up, since usec0 is measured anew
      // each round.
      sleep_ms(uint32_t((1000000 - usec0) / 1000 + 1));
    }
    phase ^= 1;
  }
}

}  // namespace

std::string overlay_time_text(const struct tm& t, bool fix, double speed, int32_t lane, char* letter) {
  char buf[96];
  // Returning here leaves `letter` alone, so the last lane letter survives a lost fix.
  if (!fix) {
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d  %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
  }
  if (lane == 1) *letter = 'L';
  else if (lane == 2) *letter = 'R';
  else if (lane == 0) *letter = 'N';
  char l[2] = {*letter, 0};
  // The speed is cut, not rounded: 57.9 with lane 1 ends the text in " 57KM L".
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d  %02d:%02d:%02d  %3dKM %s", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int(speed), l);
  return buf;
}

std::string overlay_product_text(const uint8_t* segment, size_t segment_size) {
  std::string text = kProduct;
  if (segment && segment_size > 4) {
    // The voltage text lies in bytes 4.. of the segment: never read past it.
    const char* s = reinterpret_cast<const char*>(segment + 4);
    // strnlen needs no terminator inside the segment. With 36 bytes at most 32 characters are
    // taken.
    size_t n = strnlen(s, std::min<size_t>(segment_size - 4, 63));
    text.append(s, n);
  }
  text += ' ';
  return text;
}

// A 1920 x 1080 picture gives x 50, y 1030 and the full 600 x 42. One only 30 rows high gives y 0
// and h 30.
StampPlace overlay_time_place(int pic_w, int pic_h) {
  StampPlace p{50, std::max(0, pic_h - 50), OVERLAY_TIME_W, OVERLAY_H};
  p.w = std::max(0, std::min(p.w, pic_w - p.x));
  p.h = std::max(0, std::min(p.h, pic_h - p.y));
  return p;
}

StampPlace overlay_product_place(int pic_w, int pic_h) {
  // On a picture narrower than the stamp it starts at the left edge.
  StampPlace p{std::max(0, pic_w - OVERLAY_PRODUCT_W), std::max(0, pic_h - 50), OVERLAY_PRODUCT_W, OVERLAY_H};
  // At 1920 wide the stamp starts at x 920 and keeps its 1000 columns; at 640 it starts at 0 and
  // is cut to 640.
  p.w = std::max(0, std::min(p.w, pic_w - p.x));
  p.h = std::max(0, std::min(p.h, pic_h - p.y));
  return p;
}

// `image` must hold width * 42 * 3 / 2 bytes. It is cleared before the font check, so a false
// return leaves a blank stamp, not old text.
bool overlay_render(const std::string& text, int width, bool product, uint8_t* image) {
  clear_image(image, width);
  std::lock_guard<std::mutex> lk(g_ft_mu);
  if (!font_ready_locked()) return false;
  // Each FT_Load_Glyph overwrites this slot, so a glyph is copied out before the next is loaded,
  // with the lock held throughout.
  FT_GlyphSlot slot = g_face->glyph;
  int pen = 0;
  for (unsigned char ch : text) {
    FT_UInt gi = FT_Get_Char_Index(g_face, ch);
    if (FT_Load_Glyph(g_face, gi, FT_LOAD_DEFAULT) != 0) std::printf("WARNING: Glyph load error!\n");
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0)
      std::printf("WARNING: Glyph rendering error!\n");
    const FT_Bitmap& bm = slot->bitmap;
    int row0 = 10;
    if (product) {
      int off = 0;
      // Glyphs are placed by bitmap height, not by font metrics. Heights 5, 21 and 22 all end on
      // row 40, for example 10 + 26 + 5 - 1, while height 3 sits at rows 23 to 25. The table fits
      // one face and size: changing either means working it out again.
      switch (bm.rows) {
        case 3: off = 13; break;
        case 5: off = 26; break;
        case 21: off = 10; break;
        case 22: off = 9; break;
        default: off = 0;
      }
      row0 = 10 + off;
    }
    // Clipped to the image: a long text or a tall glyph stops at the edge.
    for (unsigned r = 0; r < bm.rows; ++r) {
      int y = row0 + int(r);
      if (y < 0 || y >= OVERLAY_H) continue;
      const unsigned char* src = bm.buffer + r * unsigned(std::abs(bm.pitch));
      for (unsigned c = 0; c < bm.width; ++c) {
        int x = pen + int(c);
        if (x < 0 || x >= width) continue;
        // Any coverage at all becomes full white, so the smoothed glyph edges turn hard.
        if (src[c]) image[size_t(y) * width + x] = 0xFF;
      }
    }
    // An empty bitmap, such as a space, moves the pen 20 pixels; a glyph 21 wide moves it 23.
    pen += bm.width ? int(bm.width) + 2 : 20;
  }
  return true;
}

void overlay_copy_yuv(uint8_t* dst, int dst_stride, int dst_height, const uint8_t* src, int src_stride,
                      int src_height, int sx, int sy, int width, int height, int dx, int dy) {
  // Only empty sizes are caught here. The caller must keep both rectangles inside their images,
  // and the buffers must not overlap.
  if (width <= 0 || height <= 0) return;
  for (int r = 0; r < height; ++r)
    std::memcpy(dst + size_t(dy + r) * dst_stride + dx, src + size_t(sy + r) * src_stride + sx, size_t(width));
  const uint8_t* su = src + size_t(src_stride) * src_height;
  const uint8_t* sv = su + size_t(src_stride / 2) * (src_height / 2);
  uint8_t* du = dst + size_t(dst_stride) * dst_height;
  uint8_t* dv = du + size_t(dst_stride / 2) * (dst_height / 2);
  // Chroma has half the size each way and halves round down, so an odd last row or column gets
  // luma only.
  for (int r = 0; r < height / 2; ++r) {
    std::memcpy(du + size_t(dy / 2 + r) * (dst_stride / 2) + dx / 2, su + size_t(sy / 2 + r) * (src_stride / 2) + sx / 2,
                size_t(width / 2));
    std::memcpy(dv + size_t(dy / 2 + r) * (dst_stride / 2) + dx / 2, sv + size_t(sy / 2 + r) * (src_stride / 2) + sx / 2,
                size_t(width / 2));
  }
}

int init_overlay_manager() {
  if (g_rec) return 1;
  auto* rec = static_cast<OverlayRecord*>(NCA_MALLOC_HELD(sizeof(OverlayRecord)));
  if (!rec) return 0;
  rec->shm = nullptr;
  // Flag 0 attaches to an existing segment and never creates one. If it is missing, the product
  // stamp simply shows no voltage.
  int id = shmget(board::ipc_key(dashcam::SHM_OVERLAY_KEY), dashcam::SHM_OVERLAY_SIZE, 0);
  if (id >= 0) {
    void* p = shmat(id, nullptr, 0);
    if (p != reinterpret_cast<void*>(-1)) rec->shm = static_cast<uint8_t*>(p);
  }
  g_rec = rec;
  // Both globals must be set before the thread is created, or its loops could end at once or find
  // no record.
  g_run = true;
  try {
    rec->thread = new std::thread(thread_main);
    rec->create_result = 0;
  } catch (...) {
    rec->create_result = -1;
  }
  if (rec->create_result != 0) {
    std::printf("%s:%d:: ERROR. t_overlay_manager Loop : TH_CREATE\n", __func__, __LINE__);
    if (rec->shm) shmdt(rec->shm);
    g_rec = nullptr;
    NCA_FREE(rec);
    return 0;
  }
  return 1;
}

void deinit_overlay_manager() {
  // The flag falls before the notify, so a woken sleep sees it and returns.
  g_run = false;
  std::printf("[overlay] deinit_overlay_manager()...\n");
  g_sleep_cv.notify_all();
  OverlayRecord* rec = g_rec;
  if (!rec) return;
  if (rec->thread) {
    // The join comes before shmdt and NCA_FREE because the thread uses the segment and the record
    // on every pass.
    rec->thread->join();
    delete rec->thread;
  }
  if (rec->shm) shmdt(rec->shm);
  g_rec = nullptr;
  NCA_FREE(rec);
}

}  // namespace fenwix
