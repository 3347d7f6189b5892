// The recording file library (layout and power-cut rules in the header).
#include "record/record.avilib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "board/card.h"
#include "board/paths.h"
#include "encoder/fsh.h"

namespace fenwix {

namespace {

constexpr int kIndexGrow = 4096;
constexpr int kStreamBuffer = 256 * 1024;
constexpr int kListsEnd = 2028;  // the stream lists must end before this
constexpr uint32_t kFshPreamble = 0x1FF;
// hdrl of this format is at most 616 bytes; anything far larger is not ours.
constexpr uint32_t kMaxHdrlBytes = 64 * 1024;

int g_last_error = 0;

int fail(int err) {
  g_last_error = err;
  return -1;
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
void put4cc(uint8_t* p, const char* s) {
  // Short or missing codes are padded with blanks so the field stays 4 bytes.
  size_t n = s ? strnlen(s, 4) : 0;
  for (size_t i = 0; i < 4; ++i) p[i] = i < n ? static_cast<uint8_t>(s[i]) : ' ';
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool id_is(const uint8_t* p, const char* s) { return std::memcmp(p, s, 4) == 0; }
bool id_is_ci(const uint8_t* p, const char* s) {
  for (int i = 0; i < 4; ++i)
    if (std::tolower(p[i]) != std::tolower(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

void make_tag(char* out, int strn, const char* suffix) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d%s", strn % 100, suffix);
  std::memcpy(out, buf, 4);
}

int audio_sample_bytes(const AviFile* a) {
  int s = ((a->a_bits + 7) / 8) * a->a_chans;
  return s < 1 ? 1 : s;
}

// Writes all of the pieces at `pos` of the file (pwritev, short writes
// continued). The writing side never goes through the stdio buffer: each
// chunk reaches the kernel in one call, without a copy into the buffer.
// A file on the card writes through the card's fault layer.
bool write_at(const AviFile* a, off_t pos, iovec* iov, int n) {
  int fd = fileno(a->file);
  if (fd < 0) return false;
  while (n > 0) {
    ssize_t w = a->on_card ? board::card_pwritev(fd, iov, n, pos) : ::pwritev(fd, iov, n, pos);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    pos += w;
    while (n > 0 && static_cast<size_t>(w) >= iov->iov_len) {
      w -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + w;
      iov->iov_len -= static_cast<size_t>(w);
    }
  }
  return true;
}

bool write_block(const AviFile* a, off_t pos, const void* p, size_t len) {
  iovec io{const_cast<void*>(p), len};
  return write_at(a, pos, &io, 1);
}

// One chunk (header, payload, pad) at `pos`, behind `pre_len` bytes of
// `pre` that go first in the same call (the pending frame headers, which
// end where the chunk starts).
bool write_chunk(const AviFile* a, off_t pos, const char* id, const void* data, uint32_t length, const uint8_t* pre = nullptr,
                 size_t pre_len = 0) {
  static const uint8_t pad = 0;
  uint8_t hdr[8];
  std::memcpy(hdr, id, 4);
  put32(hdr + 4, length);
  iovec io[4];
  int n = 0;
  if (pre_len) io[n++] = {const_cast<uint8_t*>(pre), pre_len};
  io[n++] = {hdr, 8};
  if (length) io[n++] = {const_cast<void*>(data), length};
  if (length & 1u) io[n++] = {const_cast<uint8_t*>(&pad), 1};
  return write_at(a, pos - static_cast<off_t>(pre_len), io, n);
}

// Sends the pending frame headers on their own.
bool flush_pending(AviFile* a) {
  if (a->pend_len == 0) return true;
  if (!write_block(a, a->write_pos - a->pend_len, a->pend, static_cast<size_t>(a->pend_len))) return false;
  a->pend_len = a->pend_chunks = a->pend_front = 0;
  return true;
}

// Forgets pending frame headers that cannot reach the card: no index entry
// and no count may name bytes that are not in the file.
void drop_pending(AviFile* a) {
  a->write_pos -= a->pend_len;
  a->index_count -= a->pend_chunks;
  a->user_frames = a->user_frames > a->pend_front ? a->user_frames - a->pend_front : 0;
  a->pend_len = a->pend_chunks = a->pend_front = 0;
}

bool grow_index(AviFile* a) {
  if (a->index_count < a->index_capacity) return true;
  size_t cap = static_cast<size_t>(a->index_capacity) + kIndexGrow;
  void* p = std::realloc(a->index_entries, cap * sizeof(AviIndexEntry));
  if (!p) return false;
  a->index_entries = static_cast<AviIndexEntry*>(p);
  a->index_capacity = static_cast<int32_t>(cap);
  return true;
}

void free_handle(AviFile* a) {
  std::free(a->index_entries);
  std::free(a->front_frame_index);
  std::free(a->audio_chunk_index);
  std::free(a);
}

int32_t period_of(const AviFile* a, double fps) { return AVI_frame_period(fps, a->width, a->rates_measured != 0); }

}  // namespace

int AVI_last_error() { return g_last_error; }

const char* AVI_strerror(int err) {
  static const char* const kTexts[] = {"no error",
                                       "avilib - size limit reached",
                                       "avilib - error opening AVI file",
                                       "avilib - error reading from AVI file",
                                       "avilib - error writing to AVI file",
                                       "avilib - error writing index (file may still be useable)",
                                       "avilib - error closing AVI file",
                                       "avilib - operation (read/write) not permitted",
                                       "avilib - out of memory",
                                       "avilib - not an AVI file",
                                       "avilib - AVI file has no header list (corrupted?)",
                                       "avilib - AVI file has no MOVI list (corrupted?)",
                                       "avilib - AVI file has no video data",
                                       "avilib - operation needs an index"};
  if (err < 0 || err > 13) return "avilib - unknown error";
  return kTexts[err];
}

namespace {

// The frame rate players take for an H.264 stream in AVI: they do not trust
// the header and snap the frame spacing to the nearest "standard" rate
// (n/12 up to 30, whole rates up to 60, a few high ones and the n*1000/1001
// family). 0 when nothing lies within 1 %.
double player_rate(double f) {
  double best = 0, best_err = 0.01;
  auto consider = [&](double r) {
    const double err = std::fabs(f / r - 1.0);
    if (err < best_err) {
      best_err = err;
      best = r;
    }
  };
  for (int n = 1; n <= 360; ++n) consider(n / 12.0);
  for (int n = 31; n <= 60; ++n) consider(n);
  for (int n : {80, 120, 240}) consider(n);
  for (int n : {24, 30, 60, 12, 15, 48}) consider(n * 1000.0 / 1001.0);
  return best;
}

// A measured rate as declared: the period in whole microseconds, rounded up,
// and never shorter than the period of the rate a player will assume. A
// player stamps decoded frames in its assumed rate; frames declared closer
// together than that would be given the same time stamp near the end of a
// long file ("non monotonically increasing dts"). The declared length stays
// within half a step of that rate's grid (at most 0.17 %) of the span.
double measured_period(double f) {
  double p = std::ceil(1000000.0 / f - 1e-6);
  const double r = player_rate(1000000.0 / p);
  if (r > 0 && 1000000.0 / p > r) p = std::ceil(1000000.0 / r - 1e-6);
  return p;
}

}  // namespace

int32_t AVI_frame_period(double f, int w, bool measured) {
  if (!std::isfinite(f) || f < 0.001) return 0;
  double p;
  if (measured) {
    p = measured_period(f);
  } else if (w == 1280) {
    p = 1000000.0 / (f - 0.05);
  } else if (w == 1920) {
    p = 1000000.0 / (f - 0.1);
  } else {
    p = 1000000.0 / f + 0.5;
  }
  // f just above 0.05 / 0.1 makes the corrected divisor tiny or negative.
  if (!std::isfinite(p) || p < 0 || p > 2147483647.0) return 0;
  return static_cast<int32_t>(p);
}

// ---------------------------------------------------------------- writing

AviFile* AVI_create_file(const char* path) {
  if (!path) {
    fail(AVI_ERR_OPEN);
    return nullptr;
  }
  auto* a = static_cast<AviFile*>(std::calloc(1, sizeof(AviFile)));
  if (!a) {
    fail(AVI_ERR_NO_MEM);
    return nullptr;
  }
  // Never written through a link (the disk manager names only free names).
  a->on_card = board::on_card(path) ? 1 : 0;
  const int fd = board::card_open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  a->file = fd >= 0 ? ::fdopen(fd, "w+") : nullptr;
  if (!a->file) {
    if (fd >= 0) ::close(fd);
    free_handle(a);
    fail(AVI_ERR_OPEN);
    return nullptr;
  }
  // The stream's buffer serves reads only; chunks are written directly.
  std::setvbuf(a->file, nullptr, _IOFBF, kStreamBuffer);
  uint8_t zero[AVI_HEADER_BYTES] = {};
  if (!write_block(a, 0, zero, sizeof zero)) {
    std::fclose(a->file);
    free_handle(a);
    fail(AVI_ERR_WRITE);
    return nullptr;
  }
  a->write_pos = AVI_HEADER_BYTES;
  a->movi_offset = AVI_HEADER_BYTES;
  return a;
}

void AVI_set_front_video(AviFile* a, int width, int height, double fps, const char* fourcc) {
  if (!a || a->read_only || a->has_front) return;
  a->width = width;
  a->height = height;
  a->fps = fps;
  std::memset(a->compressor, 0, sizeof a->compressor);
  if (fourcc) std::memcpy(a->compressor, fourcc, strnlen(fourcc, 4));
  a->video_strn = a->strnum++;
  a->has_front = 1;
}

void AVI_set_rear_video(AviFile* a, int width, int height, double fps, const char* fourcc) {
  if (!a || a->read_only || a->has_rear) return;
  a->ch2_width = width;
  a->ch2_height = height;
  a->ch2_fps = fps;
  std::memset(a->ch2_compressor, 0, sizeof a->ch2_compressor);
  if (fourcc) std::memcpy(a->ch2_compressor, fourcc, strnlen(fourcc, 4));
  a->ch2_video_strn = a->strnum++;
  a->has_rear = 1;
}

void AVI_set_audio_stream(AviFile* a, int channels, int rate, int bits, int format) {
  if (!a || a->read_only || a->has_audio) return;
  a->a_chans = channels;
  a->a_rate = rate;
  a->a_bits = bits;
  a->a_fmt = format;
  a->audio_strn = a->strnum++;
  a->has_audio = 1;
}

void AVI_set_data_stream(AviFile* a, int type) {
  if (!a || a->read_only || a->has_data) return;
  a->user_type = type;
  a->user_strn = a->strnum++;
  a->has_data = 1;
}

void AVI_set_measured_rates(AviFile* a, double front_fps, double rear_fps) {
  if (!a) return;
  // A usable measured rate lies between 0.001 and 1000 frames a second.
  auto usable = [](double f) { return std::isfinite(f) && f >= 0.001 && f <= 1000.0; };
  bool any = false;
  if (usable(front_fps)) {
    a->fps = front_fps;
    any = true;
  }
  if (usable(rear_fps)) {
    a->ch2_fps = rear_fps;
    any = true;
  }
  if (any) a->rates_measured = 1;
}

void AVI_set_measured_span(AviFile* a, uint32_t front_span_ms, uint32_t rear_span_ms) {
  if (!a) return;
  auto rate = [](int32_t frames, uint32_t span) {
    return (frames >= 2 && span > 0) ? (frames - 1) * 1000.0 / span : 0.0;
  };
  AVI_set_measured_rates(a, rate(a->video_frames, front_span_ms), rate(a->ch2_video_frames, rear_span_ms));
}

int AVI_append_chunk(AviFile* a, const void* data, int32_t length, int kind, int key) {
  if (!a || !a->file) return fail(AVI_ERR_NOT_PERM);
  if (a->read_only) return fail(AVI_ERR_NOT_PERM);
  if (length < 0 || (length > 0 && !data)) return fail(AVI_ERR_WRITE);
  int64_t need = static_cast<int64_t>(a->write_pos) + 16LL * a->index_count + 32 + length;
  if (need > AVI_MAX_FILE_BYTES) return fail(AVI_ERR_SIZELIM);

  AviIndexEntry e{};
  switch (kind) {
    case AVI_CHUNK_FRONT_VIDEO:
      make_tag(e.id, a->video_strn, "dc");
      e.flags = key ? AVI_KEY_FRAME : 0;
      break;
    case AVI_CHUNK_AUDIO:
      make_tag(e.id, a->audio_strn, "wb");
      e.flags = AVI_KEY_FRAME;
      break;
    case AVI_CHUNK_FRONT_FSH:
      make_tag(e.id, a->user_strn, "tx");
      break;
    case AVI_CHUNK_REAR_VIDEO:
      make_tag(e.id, a->ch2_video_strn, "dc");
      e.flags = key ? AVI_KEY_FRAME : 0;
      break;
    case AVI_CHUNK_REAR_FSH:
      make_tag(e.id, a->user_strn + 1, "tx");
      break;
    default:
      return fail(AVI_ERR_NOT_PERM);
  }
  e.offset = static_cast<uint32_t>(a->write_pos);
  e.length = static_cast<uint32_t>(length);
  // Room for the entry first, so that a chunk on the card always has one.
  if (!grow_index(a)) return fail(AVI_ERR_NO_MEM);

  const int32_t size = 8 + length + (length & 1);
  const bool header_kind = kind == AVI_CHUNK_FRONT_FSH || kind == AVI_CHUNK_REAR_FSH;
  if (header_kind && size <= static_cast<int32_t>(sizeof a->pend) - a->pend_len) {
    // A frame header waits in the handle for the next chunk's call.
    uint8_t* p = a->pend + a->pend_len;
    std::memcpy(p, e.id, 4);
    put32(p + 4, static_cast<uint32_t>(length));
    if (length) std::memcpy(p + 8, data, static_cast<size_t>(length));
    if (length & 1) p[8 + length] = 0;
    a->pend_len += size;
    a->pend_chunks++;
    if (kind == AVI_CHUNK_FRONT_FSH) a->pend_front++;
  } else {
    if (!write_chunk(a, a->write_pos, e.id, data, static_cast<uint32_t>(length), a->pend,
                     static_cast<size_t>(a->pend_len))) {
      // The next chunk goes over the partial one; no entry names it. Pending
      // headers stay pending and go out with the next call.
      return fail(AVI_ERR_WRITE);
    }
    a->pend_len = a->pend_chunks = a->pend_front = 0;
  }
  a->index_entries[a->index_count++] = e;
  a->write_pos += size;
  return 0;
}

int AVI_drop_rear_from(AviFile* a, int32_t from) {
  if (!a || !a->file || a->read_only || !a->has_rear || from < 0) return fail(AVI_ERR_NOT_PERM);
  char video[4], header[4];
  make_tag(video, a->ch2_video_strn, "dc");
  make_tag(header, a->user_strn + 1, "tx");
  const int32_t pend_start = a->write_pos - a->pend_len;
  int32_t kept = from, dropped = 0;
  bool failed = false;
  for (int32_t i = from; i < a->index_count; ++i) {
    const AviIndexEntry e = a->index_entries[i];
    const bool is_video = std::memcmp(e.id, video, 4) == 0;
    if (!failed && (is_video || std::memcmp(e.id, header, 4) == 0)) {
      if (static_cast<int32_t>(e.offset) >= pend_start) {
        // Still waiting in the handle: renamed there, no longer counted.
        std::memcpy(a->pend + (static_cast<int32_t>(e.offset) - pend_start), "JUNK", 4);
        a->pend_chunks--;
        continue;
      }
      if (write_block(a, static_cast<off_t>(e.offset), "JUNK", 4)) {
        dropped += is_video;
        continue;
      }
      failed = true;
    }
    a->index_entries[kept++] = e;
  }
  a->index_count = kept;
  a->ch2_video_frames -= dropped;
  return failed ? fail(AVI_ERR_WRITE) : dropped;
}

int AVI_read_chunk(const AviFile* a, int32_t entry, void* out, int32_t length) {
  if (!a || !a->file || entry < 0 || entry >= a->index_count || length < 0) return fail(AVI_ERR_NOT_PERM);
  const AviIndexEntry& e = a->index_entries[entry];
  if (static_cast<uint32_t>(length) > e.length) return fail(AVI_ERR_READ);
  const int32_t pend_start = a->write_pos - a->pend_len;
  if (static_cast<int32_t>(e.offset) >= pend_start) {
    std::memcpy(out, a->pend + (static_cast<int32_t>(e.offset) - pend_start) + 8, static_cast<size_t>(length));
    return 0;
  }
  const ssize_t n = ::pread(fileno(a->file), out, static_cast<size_t>(length), static_cast<off_t>(e.offset) + 8);
  return n == length ? 0 : fail(AVI_ERR_READ);
}

int AVI_rewrite_chunk(AviFile* a, int32_t entry, const void* data, int32_t length) {
  if (!a || !a->file || a->read_only || entry < 0 || entry >= a->index_count || length < 0)
    return fail(AVI_ERR_NOT_PERM);
  const AviIndexEntry& e = a->index_entries[entry];
  if (static_cast<uint32_t>(length) > e.length) return fail(AVI_ERR_WRITE);
  const int32_t pend_start = a->write_pos - a->pend_len;
  if (static_cast<int32_t>(e.offset) >= pend_start) {
    std::memcpy(a->pend + (static_cast<int32_t>(e.offset) - pend_start) + 8, data, static_cast<size_t>(length));
    return 0;
  }
  return write_block(a, static_cast<off_t>(e.offset) + 8, data, static_cast<size_t>(length)) ? 0 : fail(AVI_ERR_WRITE);
}

int AVI_write_front_frame(AviFile* a, const void* data, int32_t length, int key) {
  if (!a || a->read_only) return fail(AVI_ERR_NOT_PERM);
  int32_t pos = a->write_pos;
  if (key && a->video_frames == 0 && a->ch2_video_frames > 0) {
    int32_t pf = period_of(a, a->fps);
    int32_t pr = period_of(a, a->ch2_fps);
    if (pf != 0 && pr != 0) a->video_start = static_cast<int32_t>((static_cast<int64_t>(a->ch2_video_frames) - 1) * pr / pf);
  }
  if (AVI_append_chunk(a, data, length, AVI_CHUNK_FRONT_VIDEO, key) != 0) return -1;
  a->last_frame_pos = pos;
  a->last_frame_len = length;
  a->video_frames++;
  return 0;
}

int AVI_write_rear_frame(AviFile* a, const void* data, int32_t length, int key) {
  if (!a || a->read_only) return fail(AVI_ERR_NOT_PERM);
  int32_t pos = a->write_pos;
  if (key && a->ch2_video_frames == 0 && a->video_frames > 0) {
    int32_t pf = period_of(a, a->fps);
    int32_t pr = period_of(a, a->ch2_fps);
    if (pf != 0 && pr != 0)
      a->ch2_video_start = static_cast<int32_t>((static_cast<int64_t>(a->video_frames) - 1) * pf / pr);
  }
  if (AVI_append_chunk(a, data, length, AVI_CHUNK_REAR_VIDEO, key) != 0) return -1;
  a->last_frame_pos = pos;
  a->last_frame_len = length;
  a->ch2_video_frames++;
  return 0;
}

int AVI_write_sound(AviFile* a, const void* data, int32_t length) {
  if (!a || a->read_only) return fail(AVI_ERR_NOT_PERM);
  if (AVI_append_chunk(a, data, length, AVI_CHUNK_AUDIO, 1) != 0) return -1;
  a->audio_bytes += length;
  return 0;
}

int AVI_write_front_fsh(AviFile* a, const void* fsh, int32_t length) {
  if (!a || a->read_only) return fail(AVI_ERR_NOT_PERM);
  int32_t pos = a->write_pos;
  if (AVI_append_chunk(a, fsh, length, AVI_CHUNK_FRONT_FSH, 0) != 0) return -1;
  a->last_frame_pos = pos;
  a->last_frame_len = length;
  a->user_frames++;
  return 0;
}

int AVI_write_rear_fsh(AviFile* a, const void* fsh, int32_t length) {
  if (!a || a->read_only) return fail(AVI_ERR_NOT_PERM);
  int32_t pos = a->write_pos;
  if (AVI_append_chunk(a, fsh, length, AVI_CHUNK_REAR_FSH, 0) != 0) return -1;
  a->last_frame_pos = pos;
  a->last_frame_len = length;
  return 0;
}

int AVI_close_output_file(const AviFile* a, int with_index, uint8_t* h) {
  std::memset(h, 0, AVI_HEADER_BYTES);
  const int32_t pf = period_of(a, a->fps);
  const int32_t pr = period_of(a, a->ch2_fps);
  const int streams = a->has_front + a->has_rear + a->has_audio + a->has_data;

  std::memcpy(h, "RIFF", 4);
  put32(h + 4, static_cast<uint32_t>(a->write_pos - 8));
  std::memcpy(h + 8, "AVI ", 4);
  std::memcpy(h + 12, "LIST", 4);
  std::memcpy(h + 20, "hdrl", 4);
  std::memcpy(h + 24, "avih", 4);
  put32(h + 28, 56);
  uint8_t* m = h + 32;
  put32(m + 0, static_cast<uint32_t>(pf));
  put32(m + 4, 10000000);
  put32(m + 8, 0);
  put32(m + 12, with_index ? AVI_FLAGS_INDEX : AVI_FLAGS_NO_INDEX);
  put32(m + 16, static_cast<uint32_t>(a->video_frames));
  put32(m + 24, static_cast<uint32_t>(streams));
  put32(m + 32, static_cast<uint32_t>(a->width));
  put32(m + 36, static_cast<uint32_t>(a->height));

  int off = 88;
  auto video_list = [&](int w, int hgt, int32_t period, int32_t start, int32_t frames, const char* fcc) {
    uint8_t* s = h + off;
    std::memcpy(s, "LIST", 4);
    put32(s + 4, 124);
    std::memcpy(s + 8, "strl", 4);
    std::memcpy(s + 12, "strh", 4);
    put32(s + 16, 64);
    std::memcpy(s + 20, "vids", 4);
    put4cc(s + 24, fcc);
    put32(s + 40, static_cast<uint32_t>(period));
    put32(s + 44, 1000000);
    put32(s + 48, static_cast<uint32_t>(start));
    put32(s + 52, static_cast<uint32_t>(frames));
    put32(s + 60, 0xFFFFFFFFu);
    std::memcpy(s + 84, "strf", 4);
    put32(s + 88, 40);
    put32(s + 92, 40);
    put32(s + 96, static_cast<uint32_t>(w));
    put32(s + 100, static_cast<uint32_t>(hgt));
    put16(s + 104, 1);
    put16(s + 106, 24);
    put4cc(s + 108, fcc);
    put32(s + 112, static_cast<uint32_t>(w) * static_cast<uint32_t>(hgt));
    off += 132;
  };
  if (a->has_front) video_list(a->width, a->height, pf, a->video_start, a->video_frames, a->compressor);
  if (a->has_rear)
    video_list(a->ch2_width, a->ch2_height, pr, a->ch2_video_start, a->ch2_video_frames, a->ch2_compressor);
  if (a->has_audio) {
    uint8_t* s = h + off;
    const uint32_t S = static_cast<uint32_t>(audio_sample_bytes(a));
    std::memcpy(s, "LIST", 4);
    put32(s + 4, 100);
    std::memcpy(s + 8, "strl", 4);
    std::memcpy(s + 12, "strh", 4);
    put32(s + 16, 64);
    std::memcpy(s + 20, "auds", 4);
    std::memcpy(s + 24, "WAV2", 4);
    put32(s + 40, S);
    put32(s + 44, S * static_cast<uint32_t>(a->a_rate));
    put32(s + 52, static_cast<uint32_t>(a->audio_bytes) / S);
    put32(s + 56, static_cast<uint32_t>(a->a_rate));
    put32(s + 60, 0xFFFFFFFFu);
    put32(s + 64, S);
    std::memcpy(s + 84, "strf", 4);
    put32(s + 88, 16);
    put16(s + 92, static_cast<uint32_t>(a->a_fmt));
    put16(s + 94, static_cast<uint32_t>(a->a_chans));
    put32(s + 96, static_cast<uint32_t>(a->a_rate));
    put32(s + 100, S * static_cast<uint32_t>(a->a_rate));
    put16(s + 104, S);
    put16(s + 106, static_cast<uint32_t>(a->a_bits));
    off += 108;
  }
  if (a->has_data) {
    uint8_t* s = h + off;
    std::memcpy(s, "LIST", 4);
    put32(s + 4, 148);
    std::memcpy(s + 8, "strl", 4);
    std::memcpy(s + 12, "strh", 4);
    put32(s + 16, 64);
    std::memcpy(s + 20, "dats", 4);
    std::memcpy(s + 24, "USER", 4);
    put32(s + 40, static_cast<uint32_t>(pf));
    put32(s + 44, 1000000);
    put32(s + 52, static_cast<uint32_t>(a->user_frames));
    put32(s + 60, 0xFFFFFFFFu);
    std::memcpy(s + 84, "strf", 4);
    put32(s + 88, 64);
    put32(s + 92, 100);
    put32(s + 96, static_cast<uint32_t>(a->user_type));
    off += 156;
  }
  if (off >= kListsEnd) {
    std::fprintf(stderr, "AVI_close_output_file: # of header bytes too small\n");
    std::exit(1);
  }
  put32(h + 16, static_cast<uint32_t>(off - 20));
  std::memcpy(h + off, "JUNK", 4);
  put32(h + off + 4, static_cast<uint32_t>(kListsEnd - off));
  std::memcpy(h + 2036, "LIST", 4);
  int64_t data_end = a->write_pos;
  if (with_index) data_end -= 8 + 16LL * a->index_count;
  put32(h + 2040, static_cast<uint32_t>(data_end - 2044));
  std::memcpy(h + 2044, "movi", 4);
  return 0;
}

int AVI_flush_header(AviFile* a) {
  if (!a || !a->file) return fail(AVI_ERR_NOT_PERM);
  if (a->read_only) return fail(AVI_ERR_NOT_PERM);
  // The header never describes bytes the file does not hold yet.
  if (!flush_pending(a)) return fail(AVI_ERR_WRITE);
  uint8_t h[AVI_HEADER_BYTES];
  AVI_close_output_file(a, 0, h);
  // Chunks are written at write_pos explicitly, so there is no position to
  // restore afterwards.
  if (!write_block(a, 0, h, sizeof h)) return fail(AVI_ERR_WRITE);
  return 0;
}

int AVI_flush(AviFile* a) {
  if (!a || !a->file || a->read_only) return fail(AVI_ERR_NOT_PERM);
  if (!flush_pending(a)) return fail(AVI_ERR_WRITE);
  return 0;
}

int AVI_close_file(AviFile* a) {
  if (!a) return fail(AVI_ERR_NOT_PERM);
  int result = 0;
  if (!a->read_only && a->file) {
    // 1. The index, behind the last data chunk, in one call with the
    // pending frame headers; when that fails, the headers on their own, and
    // what still cannot be written is forgotten, so the index and the header
    // only name bytes that are in the file.
    bool indexed = false;
    uint32_t len = static_cast<uint32_t>(a->index_count) * 16u;
    if (write_chunk(a, a->write_pos, "idx1", a->index_entries, len, a->pend, static_cast<size_t>(a->pend_len))) {
      indexed = true;
      a->pend_len = a->pend_chunks = a->pend_front = 0;
      a->write_pos += 8 + static_cast<int32_t>(len);
    } else {
      if (!flush_pending(a)) drop_pending(a);
    }
    if (!indexed) {
      // The partial index is cut off below; the header says there is none.
      g_last_error = AVI_ERR_WRITE_INDEX;
      result = -1;
    }
    // 2. The final header, with the index flag only when the index is there.
    uint8_t h[AVI_HEADER_BYTES];
    AVI_close_output_file(a, indexed ? 1 : 0, h);
    bool ok = write_block(a, 0, h, sizeof h);
    // 3. Nothing behind the end of the file's content (a trimmed or repaired
    // file may hold stale bytes there).
    if (ok && a->on_card && board::card_write_errno() != 0) ok = false;
    if (ok) ok = ftruncate(fileno(a->file), a->write_pos) == 0;
    if (!ok) {
      g_last_error = AVI_ERR_CLOSE;
      result = -1;
    }
  }
  if (a->file && std::fclose(a->file) != 0 && !a->read_only) {
    g_last_error = AVI_ERR_CLOSE;
    result = -1;
  }
  a->file = nullptr;
  free_handle(a);
  return result;
}

int AVI_get_front_frames(const AviFile* a) { return a ? a->video_frames : 0; }
double AVI_get_front_rate(const AviFile* a) { return a ? a->fps : 0.0; }

// ---------------------------------------------------------------- reading

namespace {

struct Walk {
  FILE* f;
  off_t size;
  off_t data_end = -1;  // behind the last non-zero byte; -1 until needed
};

bool read_at(FILE* f, off_t pos, void* buf, size_t n) {
  if (fseeko(f, pos, SEEK_SET) != 0) return false;
  return std::fread(buf, 1, n, f) == n;
}

// The stream headers of hdrl. Every length is checked against the list.
void parse_hdrl(AviFile* a, const uint8_t* p, uint32_t n, bool* front_found) {
  uint32_t i = 0;
  int stream = -1;
  enum { NONE, FRONT, REAR, AUDIO, DATA } cur = NONE;
  bool audio_seen = false, data_seen = false;
  uint32_t audio_length = 0;
  while (i + 8 <= n) {
    const uint8_t* c = p + i;
    uint32_t len = get32(c + 4);
    if (id_is(c, "LIST")) {
      i += 12;  // step into the stream list
      continue;
    }
    if (len > n - i - 8) break;  // a header that runs past its list
    const uint8_t* b = c + 8;
    if (id_is(c, "strh") && len >= 56) {
      ++stream;
      a->strnum++;
      uint32_t scale = get32(b + 20), rate = get32(b + 24);
      double fps = scale ? static_cast<double>(rate) / scale : 0.0;
      if (id_is(b, "vids")) {
        if (stream == 0) {
          cur = FRONT;
          std::memcpy(a->compressor, b + 4, 4);
          a->fps = fps;
          a->video_strn = 0;
          a->video_start = static_cast<int32_t>(get32(b + 28));
          a->video_frames = static_cast<int32_t>(get32(b + 32));
          a->has_front = 1;
        } else {
          cur = REAR;
          std::memcpy(a->ch2_compressor, b + 4, 4);
          a->ch2_fps = fps;
          a->ch2_video_strn = stream;
          a->ch2_video_start = static_cast<int32_t>(get32(b + 28));
          a->ch2_video_frames = static_cast<int32_t>(get32(b + 32));
          a->has_rear = 1;
        }
      } else if (id_is(b, "auds") && !audio_seen) {
        cur = AUDIO;
        audio_seen = true;
        a->audio_strn = stream;
        audio_length = get32(b + 32);
        a->has_audio = 1;
      } else if (id_is(b, "dats") && !data_seen) {
        cur = DATA;
        data_seen = true;
        a->user_strn = stream;
        a->user_frames = static_cast<int32_t>(get32(b + 32));
        if (scale) a->fps = fps;
        a->has_data = 1;
      } else {
        cur = NONE;
      }
    } else if (id_is(c, "strf")) {
      if (cur == FRONT && len >= 12) {
        a->width = static_cast<int32_t>(get32(b + 4));
        a->height = static_cast<int32_t>(get32(b + 8));
        *front_found = true;
      } else if (cur == REAR && len >= 12) {
        a->ch2_width = static_cast<int32_t>(get32(b + 4));
        a->ch2_height = static_cast<int32_t>(get32(b + 8));
      } else if (cur == AUDIO && len >= 16) {
        a->a_fmt = get16(b);
        a->a_chans = get16(b + 2);
        a->a_rate = static_cast<int32_t>(get32(b + 4));
        a->a_bits = get16(b + 14);
        a->audio_bytes = static_cast<int32_t>(audio_length * static_cast<uint32_t>(audio_sample_bytes(a)));
      } else if (cur == DATA && len >= 8) {
        a->user_type = static_cast<int32_t>(get32(b + 4));
      }
      cur = NONE;
    }
    i += 8 + len + (len & 1);
  }
}

constexpr size_t kScanBlock = 1 << 20;

// Behind the last non-zero byte. A cut file often ends in clusters of
// zeros, up to gigabytes of them; the tail is found in large steps instead
// of being read: 1 MiB blocks are probed back from the end at doubling
// distances, then the edge is halved down to one block, whose bytes are
// looked at. (A recording holds video frames many times a second, so a
// whole zero block lies only in the tail.) Holes are not read at all.
class ZeroTail {
 public:
  explicit ZeroTail(const Walk& w) : fd_(fileno(w.f)), size_(w.size), buf_(kScanBlock) {}

  off_t data_end() {
    const off_t blocks = (size_ + static_cast<off_t>(kScanBlock) - 1) / static_cast<off_t>(kScanBlock);
    if (blocks == 0) return 0;
    // Blocks from `zero` on are zero; block `data` (or nothing, -1) holds data.
    off_t zero = blocks, data = -1;
    for (off_t step = 1;; step *= 2) {
      const off_t b = blocks - step;
      if (b < 0) break;
      if (!is_zero(b)) {
        data = b;
        break;
      }
      zero = b;
    }
    if (data < 0 && zero > 0 && !is_zero(0)) data = 0;
    if (data < 0) return 0;
    while (zero - data > 1) {
      const off_t mid = data + (zero - data) / 2;
      if (is_zero(mid))
        zero = mid;
      else
        data = mid;
    }
    return last_byte_end(data);
  }

 private:
  off_t start_of(off_t b) const { return b * static_cast<off_t>(kScanBlock); }
  size_t len_of(off_t b) const {
    return static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kScanBlock), size_ - start_of(b)));
  }
  bool read_block(off_t b) {
    const size_t n = len_of(b);
    return ::pread(fd_, buf_.data(), n, start_of(b)) == static_cast<ssize_t>(n);
  }
  bool is_zero(off_t b) {
    const off_t data = ::lseek(fd_, start_of(b), SEEK_DATA);
    if (data < 0 || data >= start_of(b) + static_cast<off_t>(len_of(b))) return true;  // a hole
    if (!read_block(b)) return false;  // unreadable: taken as data, so nothing is cut
    const size_t n = len_of(b);
    for (size_t i = 0; i < n; ++i)
      if (buf_[i] != 0) return false;
    return true;
  }
  off_t last_byte_end(off_t b) {
    if (!read_block(b)) return start_of(b) + static_cast<off_t>(len_of(b));
    for (size_t i = len_of(b); i > 0; --i)
      if (buf_[i - 1] != 0) return start_of(b) + static_cast<off_t>(i);
    return start_of(b);
  }

  int fd_;
  off_t size_;
  std::vector<uint8_t> buf_;
};

off_t last_data_end(const Walk& w) { return ZeroTail(w).data_end(); }

// The chunk ids a file of these streams holds.
bool known_id(const AviFile* a, const uint8_t* id) {
  if (!std::isdigit(id[0]) || !std::isdigit(id[1])) return false;
  const int n = (id[0] - '0') * 10 + (id[1] - '0');
  if (id[2] == 'd' && id[3] == 'c') return (a->has_front && n == a->video_strn) || (a->has_rear && n == a->ch2_video_strn);
  if (id[2] == 'w' && id[3] == 'b') return a->has_audio && n == a->audio_strn;
  if (id[2] == 't' && id[3] == 'x') return n == a->user_strn || n == a->user_strn + 1;
  return false;
}

// A whole chunk of ours at `pos`: a known id, a length inside the file and,
// for a frame header, its preamble.
bool chunk_at(const AviFile* a, const Walk& w, off_t pos, const uint8_t* hdr) {
  if (!known_id(a, hdr)) return false;
  const uint32_t len = get32(hdr + 4);
  if (static_cast<off_t>(len) > w.size - pos - 8) return false;
  if (hdr[2] == 't') {
    uint8_t b[4];
    if (len < 28 || ::pread(fileno(w.f), b, 4, pos + 8) != 4 || get32(b) != kFshPreamble) return false;
  }
  return true;
}

// A resumption point behind damage: a whole chunk followed by another (or by
// the end of the data), so bytes inside a frame that happen to spell an id
// are not taken for one.
bool resumes_at(const AviFile* a, const Walk& w, off_t pos, const uint8_t* hdr) {
  if (!chunk_at(a, w, pos, hdr)) return false;
  const uint32_t len = get32(hdr + 4);
  const off_t next = pos + 8 + static_cast<off_t>(len) + (len & 1);
  if (next + 8 > w.data_end) return true;
  uint8_t h2[8];
  if (::pread(fileno(w.f), h2, 8, next) != 8) return false;
  return id_is(h2, "idx1") || chunk_at(a, w, next, h2);
}

// The next whole chunk after damage at `from`, searched up to the last
// non-zero byte; -1 when there is none.
off_t resync(const AviFile* a, Walk* w, off_t from) {
  if (w->data_end < 0) w->data_end = last_data_end(*w);
  std::vector<uint8_t> buf(kScanBlock + 8);
  for (off_t start = from; start + 8 <= w->data_end; start += static_cast<off_t>(kScanBlock)) {
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kScanBlock) + 8, w->size - start));
    const ssize_t got = ::pread(fileno(w->f), buf.data(), want, start);
    if (got < 8) return -1;
    const size_t limit = std::min<size_t>(static_cast<size_t>(got) - 8, kScanBlock - 1);
    for (size_t i = 0; i <= limit; ++i) {
      if (!std::isdigit(buf[i]) || !std::isdigit(buf[i + 1])) continue;
      if (resumes_at(a, *w, start + static_cast<off_t>(i), buf.data() + i)) return start + static_cast<off_t>(i);
    }
  }
  return -1;
}

// Walks the data chunks of a cut file and indexes every whole one. A chunk
// that is not one of ours (a spoiled id or length) does not end the walk:
// the next whole chunk behind it is searched for, and everything from there
// is kept.
int rebuild_index(AviFile* a, Walk& w) {
  a->index_count = 0;
  a->video_frames = a->ch2_video_frames = 0;
  a->audio_chunks = 0;
  a->audio_bytes = 0;
  a->user_frames = 0;
  a->start_sec = a->start_msec = a->end_sec = a->end_msec = 0;
  off_t pos = a->movi_offset;
  off_t end_of_whole = a->movi_offset;
  char user_id[4], rear_user_id[4];
  make_tag(user_id, a->user_strn, "tx");
  make_tag(rear_user_id, a->user_strn + 1, "tx");
  // Capture times of the first and last frame header of each camera: the
  // rates are measured from them, as a clean close measures its own, so the
  // header's configured (already corrected) rate is never corrected again.
  struct Span {
    int32_t count = 0;
    uint32_t first = 0, last = 0;
    void add(uint32_t ms) {
      if (count++ == 0) first = ms;
      last = ms;
    }
    // Frames over the span between the first and last header, so that
    // frames x period is the span plus one frame (0: not measurable).
    double rate() const { return count >= 2 && last != first ? (count - 1) * 1000.0 / (last - first) : 0.0; }
  } front_span, rear_span;
  while (pos + 8 <= w.size) {
    uint8_t hdr[8];
    if (!read_at(w.f, pos, hdr, 8)) break;
    uint32_t len = get32(hdr + 4);
    if (id_is(hdr, "LIST")) {
      pos += 12;
      continue;
    }
    // A partial index left by a failed close: the data ends here.
    if (id_is(hdr, "idx1")) break;
    // Chunks taken out of the file (AVI_drop_rear_from) are skipped whole.
    if (id_is(hdr, "JUNK") && static_cast<off_t>(len) <= w.size - pos - 8) {
      pos += 8 + static_cast<off_t>(len) + (len & 1);
      continue;
    }
    if (!chunk_at(a, w, pos, hdr)) {
      const off_t next = resync(a, &w, pos + 1);
      if (next < 0) break;  // the end: a chunk cut short, zeros
      std::printf("AVI RECOVERY: %lld damaged bytes at %lld skipped\n", static_cast<long long>(next - pos),
                  static_cast<long long>(pos));
      pos = next;
      continue;
    }
    AviIndexEntry e{};
    std::memcpy(e.id, hdr, 4);
    e.offset = static_cast<uint32_t>(pos);
    e.length = len;
    if (hdr[2] == 'd' && hdr[3] == 'c') {
      uint8_t b[8] = {};
      size_t n = len < 8 ? len : 8;
      if (n && !read_at(w.f, pos + 8, b, n)) break;
      e.flags = (n >= 5 && b[4] == 0x67) ? AVI_KEY_FRAME : 0;
      if (hdr[1] == '0')
        a->video_frames++;
      else
        a->ch2_video_frames++;
    } else if (hdr[2] == 'w' && hdr[3] == 'b') {
      e.flags = AVI_KEY_FRAME;
      a->audio_chunks++;
      a->audio_bytes += static_cast<int32_t>(len);
    } else if (hdr[2] == 't' && hdr[3] == 'x') {
      uint8_t b[28];
      if (len < 28 || !read_at(w.f, pos + 8, b, 28)) break;
      if (get32(b) != kFshPreamble) break;  // chunk_at has checked it
      int32_t sec = static_cast<int32_t>(get32(b + 12));
      int32_t msec = get16(b + 26);
      if (a->start_sec == 0 && a->start_msec == 0) {
        a->start_sec = sec;
        a->start_msec = msec;
      }
      a->end_sec = sec;
      a->end_msec = msec;
      // The data stream counts front frame headers, as when it was written.
      const uint32_t ms = static_cast<uint32_t>(sec) * 1000u + static_cast<uint32_t>(msec);
      if (std::memcmp(hdr, user_id, 4) == 0) {
        a->user_frames++;
        front_span.add(ms);
      } else if (std::memcmp(hdr, rear_user_id, 4) == 0) {
        rear_span.add(ms);
      }
    }
    if (!grow_index(a)) return fail(AVI_ERR_NO_MEM);
    a->index_entries[a->index_count++] = e;
    pos += 8 + static_cast<off_t>(len) + (len & 1);
    end_of_whole = pos;
  }
  // The closing index goes behind the last whole chunk, never over it (when
  // only the last pad byte is missing, the index starts one byte further).
  a->write_pos = static_cast<int32_t>(end_of_whole);
  AVI_set_measured_rates(a, front_span.rate(), rear_span.rate());
  return 0;
}

AviFile* scan(const char* host, int get_index, int for_update) {
  auto* a = static_cast<AviFile*>(std::calloc(1, sizeof(AviFile)));
  if (!a) {
    fail(AVI_ERR_NO_MEM);
    return nullptr;
  }
  a->read_only = for_update ? 0 : 1;
  // Only a regular file that is not a link is a recording: a link named like
  // one would have its target rewritten by the repair.
  const int fd = ::open(host, (for_update ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat fst{};
  if (fd >= 0 && (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode))) {
    ::close(fd);
    free_handle(a);
    fail(AVI_ERR_OPEN);
    return nullptr;
  }
  a->file = fd >= 0 ? ::fdopen(fd, for_update ? "r+b" : "rb") : nullptr;
  if (!a->file) {
    if (fd >= 0) ::close(fd);
    free_handle(a);
    fail(AVI_ERR_OPEN);
    return nullptr;
  }
  auto bail = [&](int err) -> AviFile* {
    std::fclose(a->file);
    free_handle(a);
    fail(err);
    return nullptr;
  };
  struct stat st{};
  if (fstat(fileno(a->file), &st) != 0) return bail(AVI_ERR_READ);
  Walk w{a->file, st.st_size};
  // Files beyond the library's own limit are not recordings of ours.
  if (w.size > AVI_MAX_FILE_BYTES + 64) return bail(AVI_ERR_NO_AVI);

  uint8_t riff[12];
  if (!read_at(a->file, 0, riff, 12)) return bail(AVI_ERR_READ);
  if (!id_is_ci(riff, "RIFF") || !id_is_ci(riff + 8, "AVI ")) return bail(AVI_ERR_NO_AVI);

  uint8_t* hdrl = nullptr;
  uint32_t hdrl_len = 0;
  off_t pos = 12;
  bool have_movi = false;
  while (pos + 8 <= w.size) {
    uint8_t hdr[12];
    if (!read_at(a->file, pos, hdr, 8)) {
      std::free(hdrl);
      return bail(AVI_ERR_READ);
    }
    // Top-level chunks have printable ids; anything else (a cut file's
    // zeros, data behind a stale movi size) ends the walk.
    bool printable = true;
    for (int k = 0; k < 4; ++k) printable = printable && hdr[k] >= 0x20 && hdr[k] < 0x7F;
    if (!printable) break;
    uint32_t len = get32(hdr + 4);
    off_t next = pos + 8 + static_cast<off_t>(len) + (len & 1);
    if (id_is(hdr, "LIST")) {
      if (pos + 12 > w.size || !read_at(a->file, pos + 8, hdr + 8, 4)) break;
      if (id_is(hdr + 8, "hdrl") && !hdrl) {
        if (len < 4 || len > kMaxHdrlBytes || static_cast<off_t>(len) > w.size - pos - 8) {
          std::free(hdrl);
          return bail(AVI_ERR_NO_HDRL);
        }
        hdrl_len = len - 4;
        hdrl = static_cast<uint8_t*>(std::malloc(hdrl_len ? hdrl_len : 1));
        if (!hdrl) return bail(AVI_ERR_NO_MEM);
        if (!read_at(a->file, pos + 12, hdrl, hdrl_len)) {
          std::free(hdrl);
          return bail(AVI_ERR_READ);
        }
      } else if (id_is(hdr + 8, "movi")) {
        a->movi_offset = static_cast<int32_t>(pos + 12);
        have_movi = true;
        // The repair walks the data itself; only a reader wants idx1.
        if (!a->read_only && hdrl) break;
      }
    } else if (id_is(hdr, "idx1") && a->read_only && !a->index_entries) {
      // Bounded by what the file really holds behind the chunk header.
      off_t avail = w.size - pos - 8;
      uint32_t n = static_cast<uint32_t>((static_cast<off_t>(len) < avail ? len : avail) / 16);
      if (n) {
        a->index_entries = static_cast<AviIndexEntry*>(std::malloc(n * sizeof(AviIndexEntry)));
        if (!a->index_entries) {
          std::free(hdrl);
          return bail(AVI_ERR_NO_MEM);
        }
        if (!read_at(a->file, pos + 8, a->index_entries, n * 16u)) {
          std::free(hdrl);
          return bail(AVI_ERR_READ);
        }
        a->index_count = a->index_capacity = static_cast<int32_t>(n);
      }
    }
    pos = next;
  }
  if (!hdrl) return bail(AVI_ERR_NO_HDRL);
  if (!have_movi) {
    std::free(hdrl);
    return bail(AVI_ERR_NO_MOVI);
  }
  bool front_found = false;
  parse_hdrl(a, hdrl, hdrl_len, &front_found);
  std::free(hdrl);

  make_tag(a->video_tag, a->video_strn, "dc");
  make_tag(a->ch2_video_tag, a->ch2_video_strn, "dc");
  if (a->a_chans == 0) a->audio_strn = 99;
  make_tag(a->audio_tag, a->audio_strn, "wb");
  make_tag(a->user_tag, a->user_strn, "tx");
  a->write_pos = static_cast<int32_t>(w.size);

  if (get_index) {
    // A repaired file is judged by the frames it holds, not by the header's
    // count, which lags behind the data (or is still 0 before the first
    // header rewrite).
    if (!front_found) return bail(AVI_ERR_NO_VIDS);
    if (rebuild_index(a, w) != 0) return bail(AVI_ERR_NO_MEM);
    if (a->video_frames == 0) return bail(AVI_ERR_NO_VIDS);
  } else if (!front_found || a->video_frames == 0) {
    return bail(AVI_ERR_NO_VIDS);
  }
  fseeko(a->file, a->movi_offset, SEEK_SET);
  return a;
}

}  // namespace

AviFile* AVI_scan_host_file(const char* host_path, int get_index, int for_update) {
  if (!host_path) {
    fail(AVI_ERR_OPEN);
    return nullptr;
  }
  return scan(host_path, get_index, for_update);
}

AviFile* AVI_scan_file(const char* path, int get_index, int for_update) {
  if (!path) {
    fail(AVI_ERR_OPEN);
    return nullptr;
  }
  AviFile* a = scan(board::path(path).c_str(), get_index, for_update);
  if (a) a->on_card = board::on_card(path) ? 1 : 0;
  return a;
}

AviIndexEntry* AVI_load_index(const char* path, int* count) {
  AviFile* a = AVI_scan_file(path, 0, 0);
  if (!a) return nullptr;
  if (!a->index_entries || a->index_count == 0) {
    AVI_close_file(a);
    fail(AVI_ERR_NO_IDX);
    return nullptr;
  }
  int n = 0;
  for (int i = 0; i < a->index_count; ++i) {
    const AviIndexEntry& e = a->index_entries[i];
    if (e.id[2] == 'd' && e.id[3] == 'c' && e.flags != 0) a->index_entries[n++] = e;
  }
  if (n == 0) {
    AVI_close_file(a);
    fail(AVI_ERR_NO_IDX);
    return nullptr;
  }
  AviIndexEntry* out = a->index_entries;
  a->index_entries = nullptr;
  AVI_close_file(a);
  if (count) *count = n;
  return out;
}

// The frame headers' rate field (see encoder/fsh.h) of each camera's first
// header chunk.
void AVI_mark_measured_rates(AviFile* avi) {
  if (avi == nullptr || !avi->rates_measured) return;
  for (int cam = 0; cam < (avi->has_rear ? 2 : 1); ++cam) {
    const double fps = cam == 0 ? avi->fps : avi->ch2_fps;
    const int want = static_cast<int>(std::lround(std::clamp(fps, 1.0, 31.0)));
    char tag[8];
    std::snprintf(tag, sizeof tag, "%02dtx", (avi->user_strn + cam) % 100);
    for (int32_t i = 0; i < avi->index_count; ++i) {
      if (std::memcmp(avi->index_entries[i].id, tag, 4) != 0) continue;
      uint8_t raw[FSH_SIZE];
      if (AVI_read_chunk(avi, i, raw, FSH_SIZE) != 0) break;
      FSH h = FSH::from(raw);
      if (h.fps() == want) break;
      std::printf("[record/record.avilib] camera %d: %d frames a second recorded at a rate of %d\n", cam, want,
                  h.fps());
      h.set_fps(static_cast<uint8_t>(want));
      AVI_rewrite_chunk(avi, i, h.raw, FSH_SIZE);
      break;
    }
  }
}

}  // namespace fenwix
