// The playback's file readers (see playback.avidec.h).
#include "playback/playback.avidec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "board/paths.h"
#include "common/control_message.h"
#include "encoder/fsh.h"
#include "nca_malloc.h"
#include "playback/playback.playutil.h"
#include "playback/playback.util.h"

namespace fenwix {
namespace {

// ---- little-endian readers over a FILE: false at the end of the file
bool rd(FILE* f, void* p, size_t n) { return std::fread(p, 1, n, f) == n; }
// Builds the value byte by byte, first byte lowest, so the result doesn't depend on the host's
// byte order: 30 30 64 63 ("00dc") becomes 0x63643030. On a short read *v keeps its old value.
bool rd32(FILE* f, uint32_t* v) {
  uint8_t b[4];
  if (!rd(f, b, 4)) return false;
  *v = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
  return true;
}
bool rd16(FILE* f, uint16_t* v) {
  uint8_t b[2];
  if (!rd(f, b, 2)) return false;
  *v = uint16_t(b[0] | (b[1] << 8));
  return true;
}
// A negative distance is refused instead of moving backwards: a 48-byte header with 56 fixed bytes
// asks for -8 and fails. Seeking beyond the end succeeds, so it is past_end that stops a walk.
bool skip(FILE* f, int64_t n) { return n >= 0 && fseeko(f, n, SEEK_CUR) == 0; }
int64_t tell(FILE* f) { return ftello(f); }

// The -1 of a failed fstat makes past_end true at once, so a walk over such a file ends before its
// first chunk.
int64_t host_size(FILE* f) {
  struct stat st{};
  return fstat(fileno(f), &st) == 0 ? int64_t(st.st_size) : -1;
}

bool id_is(uint32_t id, const char* four) { return id == chunk_id(four); }
// Compares the last two characters of two ids, which hold the chunk's type, and ignores the stream
// number: "02tx" and "04tx" match.
bool same_tail(uint32_t a, uint32_t b) { return (a >> 16) == (b >> 16); }

// Puts a stream number and a two-letter type together as they stand in the file: 1 and "dc" give
// "01dc". The modulo keeps the number to two digits.
uint32_t make_id(long n, const char* two) {
  char s[8];
  std::snprintf(s, sizeof s, "%02ld%c%c", n % 100, two[0], two[1]);
  return chunk_id(s);
}

PlayFile& pf0() { return pb().play_file[0]; }

// Positions at or past which a chunk walk stops: the real end of the file
// (a size field may claim more than the file holds).
bool past_end(FILE* f, int64_t size) {
  // The 8 is the size of a chunk header. In a 100-byte file a header may still start at 92, but
  // not at 93. A failed ftello counts as the end.
  int64_t p = tell(f);
  return p < 0 || p + 8 > size;
}

void report(int32_t code, int32_t value, int line) { playback_send_report(code, value, line); }

// The avih/strh values are taken as 32-bit words; a rate or scale of 0 falls
// back to the main header's period or to 25 frames a second.
bool read_strh(FILE* f, AviDemux* d, uint32_t size) {
  uint32_t kind = 0, handler = 0;
  if (!rd32(f, &kind) || !rd32(f, &handler)) return false;
  // The two words just read are the 8 bytes taken off here. A "pads" stream gets no entry in
  // streams.
  if (id_is(kind, "pads")) return size >= 8 && skip(f, int64_t(size) - 8);
  if (d->stream_count >= PB_MAX_STREAMS) {
    std::printf("[playback/playback.avidec:%d] more than %d streams\n", __LINE__, PB_MAX_STREAMS);
    return false;
  }
  // The reads below use up 56 bytes, so a shorter header is refused before an entry is claimed and
  // before the last skip could go negative.
  if (size < 56) return false;
  // The entry is claimed before its fields are read. A failure after this point makes
  // avi_read_header free the whole AviDemux, so a half-filled entry is never used.
  AviStreamInfo& s = d->streams[d->stream_count++];
  s.kind_code = kind;
  s.handler = handler;
  uint16_t pri = 0, lang = 0;
  if (!rd32(f, &s.flags) || !rd16(f, &pri) || !rd16(f, &lang) || !rd32(f, &s.initial_frames) ||
      !rd32(f, &s.scale) || !rd32(f, &s.rate))
    return false;
  s.priority = pri;
  s.language = lang;
  // avi_open_video divides scale by rate, so neither may stay 0. The main header's period is in
  // microseconds: 33333 over 1000000 is about 30 frames a second. An avih chunk that comes later
  // than this header can't help, as its words are still 0 here.
  if (s.scale == 0 || s.rate == 0) {
    if (d->main_header[0] != 0) {
      s.scale = d->main_header[0];
      s.rate = 1000000;
    } else {
      s.scale = 1;
      s.rate = 25;
    }
  }
  if (!rd32(f, &s.start) || !rd32(f, &s.length) || !rd32(f, &s.suggested_size) || !rd32(f, &s.quality) ||
      !rd32(f, &s.sample_size))
    return false;
  for (auto& r : s.rect)
    if (!rd16(f, &r)) return false;
  // A sample size of 0 counts as 1, so that start survives the multiplication. This must come
  // before the video case below clears sample_size.
  const uint32_t ss = s.sample_size ? s.sample_size : 1;
  s.start *= ss;
  s.cum_len = s.start;
  if (id_is(kind, "vids")) {
    s.kind = 0;
    s.sample_size = 0;
  } else if (id_is(kind, "auds")) {
    s.kind = 1;
  } else if (id_is(kind, "dats")) {
    s.kind = 2;
  } else if (id_is(kind, "txts")) {
    s.kind = 3;
  } else {
    // An unknown stream kind fails the whole header, not just this stream.
    return false;
  }
  return skip(f, int64_t(size) - 56);
}

bool read_strf(FILE* f, AviDemux* d, uint32_t size, int64_t list_end) {
  // The size is kept to the rest of the enclosing list.
  int64_t here = tell(f);
  // list_end is 0 until a list has been entered. With 40 bytes left in the list, a claimed size of
  // 100 is cut to 40, which still passes the size check below.
  if (list_end > 0 && here + int64_t(size) > list_end) size = uint32_t(std::max<int64_t>(0, list_end - here));
  if (d->stream_count == 0) return skip(f, size + (size & 1));
  AviStreamInfo& s = d->streams[d->stream_count - 1];
  if (s.kind != 0) return skip(f, size);
  if (size < 40) return skip(f, size + (size & 1));
  uint32_t bsize = 0, w = 0, h = 0, other = 0;
  uint16_t planes = 0, bpp = 0;
  // These fields take 16 bytes and the six words after them 24, together the 40 bytes checked
  // above.
  if (!rd32(f, &bsize) || !rd32(f, &w) || !rd32(f, &h) || !rd16(f, &planes) || !rd16(f, &bpp)) return false;
  for (int i = 0; i < 6; ++i)
    if (!rd32(f, &other)) return false;
  s.width = w;
  s.height = h;
  s.bpp = bpp;
  // Extra data behind the 40 bytes is stepped over with its pad byte: a size of 43 leaves 3, so 4
  // bytes are skipped.
  if (size > 40 && size < (1u << 30)) {
    uint32_t rest = size - 40;
    return skip(f, rest + (rest & 1));
  }
  return true;
}

// ---- chunk walks
enum class Walk { Chunk, End };

// Reads the next chunk header; End at the end of the file or when the size
// runs past it.
Walk next_chunk(FILE* f, int64_t fsize, uint32_t* id, uint32_t* size) {
  // The check covers the eight header bytes. The payload's size is handed over as read, so callers
  // find a truncated payload through their own short read or at the next header.
  if (past_end(f, fsize)) return Walk::End;
  if (!rd32(f, id) || !rd32(f, size)) return Walk::End;
  return Walk::Chunk;
}

// Chunks are padded to an even length, so a size of 5 moves 6 bytes. The sum is made in 64 bits
// because 0xFFFFFFFF plus its pad would wrap to 0.
bool skip_chunk(FILE* f, uint32_t size) { return skip(f, int64_t(size) + (size & 1)); }

// Makes up an entry header for sound from an AVI chunk, so that the buffer has the same layout as
// one filled by avs_read_audio_frame: header first, payload at PB_FSH. Both lengths are capped to
// what their fields hold.
void set_fsh_audio(uint8_t* fsh, uint32_t len) {
  FSH h = FSH::blank();
  h.set_vl(0);
  h.set_al(len > FSH_MAX_AL ? FSH_MAX_AL : len);
  h.set_len(std::min<uint32_t>(len + 72, FSH_MAX_LEN));
  std::memcpy(fsh, h.raw, FSH_SIZE);
}

// Passes on avs_open_stream's error, where -2 means an empty file, and writes *fd_out only on
// success. Video and audio each get a descriptor of their own, hence their own read position, but
// both fill the same sfh.
int avs_open_one(const char* path, int* fd_out, const char* what) {
  int fd = avs_open_stream(path);
  if (fd < 0) return fd;
  std::printf(" Success. Open AVS %s Stream File : %s, fd%c=%d\n", what, path, what[0] == 'V' ? 'v' : 'a', fd);
  // pread leaves the file position alone, so the lseek is what puts the descriptor on the first
  // entry, whatever avs_open_stream left behind.
  if (pread(fd, pf0().sfh, SFH_SIZE, 0) != ssize_t(SFH_SIZE) || lseek(fd, SFH_SIZE, SEEK_SET) < 0) {
    ::close(fd);
    return -1;
  }
  std::printf(" Success. Open Stream File : fd%c=%d, getpos=%lld\n", what[0] == 'V' ? 'v' : 'a', fd,
              static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
  *fd_out = fd;
  return 0;
}

// The stream readers compare their position with this value to find the end of the entries. It
// depends on avs_open_one having filled sfh.
uint64_t sfh_end() {
  uint64_t e = 0;
  std::memcpy(&e, pf0().sfh + 8, 8);
  return e;
}

// A buffered handle on the recording; an empty file is refused.
FILE* open_play_file(const char* path, bool log_size) {
  FILE* f = std::fopen(board::path(path).c_str(), "rb");
  if (f == nullptr) {
    std::printf("error \n");
    return nullptr;
  }
  const int64_t size = host_size(f);
  if (log_size) std::printf(" file size is %lld byte : %s\n", static_cast<long long>(size), path);
  // Also catches the -1 of a failed size query. On success the caller owns the handle.
  if (size <= 0) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

}  // namespace

// The first character goes into the lowest byte, as in rd32, so ids compare as plain integers:
// "01wb" is 0x62773130. The casts keep characters of 0x80 and above from spreading their sign bit
// over the other bytes.
uint32_t chunk_id(const char* four) {
  return uint8_t(four[0]) | (uint8_t(four[1]) << 8) | (uint8_t(four[2]) << 16) | (uint32_t(uint8_t(four[3])) << 24);
}

// ------------------------------------------------------------------ open

int playback_open_file(const char* path, int channel) {
  PlaybackGlobals& g = pb();
  // Returns -1 without a path or manager, -2 when either side fails to open and 0 on success.
  // After -2 one side may still be open, for instance video when only the audio failed, so the
  // caller still has to close the files.
  if (path == nullptr || g.pm == nullptr) return -1;
  (void)channel;  // the run plays one file, record 0
  // Clearing these makes the frame readers drop frames of the new file until each channel's first
  // key frame.
  g.pm->key_seen[0] = 0;
  g.pm->key_seen[1] = 0;
  int rc = 0;
  if (g.pm->file_type == FILE_TYPE_AVS) {
    int r = avs_open_one(path, &pf0().fdv, "Video");
    if (r == 0) {
      std::printf(" AVS OPEN : AUDIO ***************************\n");
      r = avs_open_one(path, &pf0().fda, "Audio");
      if (r != 0) {
        std::printf(r == -2 ? "AUDIO file size is zero. retry open to prev file\n"
                            : "pb_open_stream_file FAIL!!! : %s\n",
                    path);
        rc = -2;
      }
    } else {
      std::printf(r == -2 ? "VIDEO file size is zero. retry open to prev file\n" : "pb_open_stream_file FAIL!!! : %s\n",
                  path);
      rc = -2;
    }
    return rc;
  }
  // Video has to come first: avi_open_audio needs fpv and starts at the position this call stores.
  int r = avi_open_video(path, 0);
  std::printf(" Success. Open AVI Video Stream File : %s, ret=%d\n", path, r);
  if (r != 0) {
    std::printf("VIDEO file size is zero. retry open to prev file\n");
    return -2;
  }
  std::printf(" AVI OPEN : AUDIO ***************************\n");
  r = avi_open_audio(path, 0);
  std::printf(" Success. Open AVI Audio Stream File : %s, ret=%d\n", path, r);
  if (r != 0) {
    std::printf("AUDIO file size is zero. retry open to prev file\n");
    return -2;
  }
  return 0;
}

// Opens the picture side and sets what later calls rely on: the key index, avi_info, the channel
// count, the chunk ids, the frame times and the position of the first chunk. Failures after the
// open close the video side again and return -2.
int avi_open_video(const char* path, int) {
  PlaybackGlobals& g = pb();
  PlayFile& p = pf0();
  std::printf(" try. open video streamfile : %s\n", path);
  FILE* f = open_play_file(path, true);
  if (f == nullptr) return -2;
  {
    // The lock covers just the assignment. The error paths below call close_video_side, which
    // takes the same mutex and would deadlock if it were still held.
    std::lock_guard<std::mutex> lk(g.video_io);
    p.fpv = f;
  }
  av_register_all();
  if (av_probe_input_format(&p) != 0) {
    std::printf("can't detect file format \n");
    close_video_side();
    return -2;
  }
  std::printf("find file format \n");
  std::printf("fmt address : %#X \n", unsigned(reinterpret_cast<uintptr_t>(p.iformat)));
  if (av_read_header(&p) < 0) {
    std::printf("incorrect header format\n");
    close_video_side();
    return -2;
  }
  auto* d = static_cast<AviDemux*>(p.demux);
  // The parsed header is needed only while opening, so it is dropped on success as well as when
  // the scan fails.
  auto drop_demux = [&]() {
    NCA_FREE(p.demux);
    p.demux = nullptr;
  };

  // The previous file's index goes first. A recording without an index still opens;
  // playback_find_key_offset then answers -1.
  if (g.key_index) std::free(g.key_index);
  g.key_index = AVI_load_index(path, &g.key_count);
  if (g.key_index == nullptr) g.key_count = 0;

  if (g.pm->avi_info) AVI_close_file(g.pm->avi_info);
  g.pm->avi_info = AVI_scan_file(path, 0, 0);
  AviFile* a = g.pm->avi_info;
  if (a == nullptr) {
    // Without the library's view there are no stream numbers to read by.
    std::printf("[playback/playback.avidec:%d] %s: not a readable recording\n", __LINE__, path);
    drop_demux();
    close_video_side();
    return -2;
  }
  // A picture counts when both its sides are non-zero: 1920x1080 in front with a rear of 0x0 gives
  // 1.
  int cc = 0;
  if (a->width != 0 && a->height != 0) ++cc;
  if (a->has_rear && a->ch2_width != 0 && a->ch2_height != 0) ++cc;
  g.pm->channel_count = cc;
  g.pm->prev_size[0] = uint16_t(a->width);
  g.pm->prev_size[1] = uint16_t(a->height);
  g.pm->prev_size[2] = uint16_t(a->ch2_width);
  g.pm->prev_size[3] = uint16_t(a->ch2_height);
  // With one picture or none the view goes back to channel 0, or a rear view chosen for an earlier
  // file would stay selected.
  if (cc <= 1) {
    g.pm->cur_channel = 0;
    g.shown_channel = 0;
  }
  std::printf("0 ch [%d:%d], 1 ch [%d:%d], stream count=%d\n", a->width, a->height, a->ch2_width, a->ch2_height,
              d->stream_count);
  // The ids follow the stream numbers found by the scan, so the readers need no fixed stream
  // order. Streams 0, 1 and 2 would give "00dc", "01dc" and "02wb".
  g.video_chunk_id[0] = make_id(a->video_strn, "dc");
  g.video_chunk_id[1] = make_id(a->ch2_video_strn, "dc");
  g.audio_chunk_id = make_id(a->audio_strn, "wb");
  g.data_chunk_id[0] = make_id(a->user_strn, "tx");
  g.data_chunk_id[1] = make_id(4, "tx");

  p.position = tell(p.fpv);
  report(dashcam::MSG_UI_PLAYER_FRAMES, int32_t(d->main_header[4]), __LINE__);

  // Takes the streams in the order of their headers, and no more than were parsed. Scale 1 and
  // rate 25 give 40 ms a frame; read_strh made sure that rate isn't 0.
  for (int c = 0; c < cc && c < 2 && c < d->stream_count; ++c) {
    const AviStreamInfo& s = d->streams[c];
    g.g_video_start[c] = float(s.start);
    g.g_scale[c] = float(s.scale);
    g.g_rate[c] = float(s.rate);
    g.g_frame_msec[c] = g.g_scale[c] / g.g_rate[c] * 1000.0f;
    std::printf("channel : %d, g_video_start : %f, g_scale : %f, g_rate : %f, g_frame_msec : %f, totalframe : %ld\n",
                c, double(g.g_video_start[c]), double(g.g_scale[c]), double(g.g_rate[c]), double(g.g_frame_msec[c]),
                long(d->main_header[4]));
  }
  {
    std::lock_guard<std::mutex> lk(g.video_io);
    // movi_pos is where the list's type id stands, so 4 more bytes lead to the first chunk: a LIST
    // header at 2000 puts movi_pos at 2008 and the first chunk at 2012.
    if (fseeko(p.fpv, d->movi_pos + 4, SEEK_SET) != 0) std::printf("+++++++++++++++++++++++++++++\n");
    // avi_open_audio starts its own handle here.
    p.position = tell(p.fpv);
  }
  drop_demux();
  return 0;
}

// Opens the recording a second time, so that sound and picture move through it independently, each
// under its own mutex. If the seek fails, fpa stays set and close_audio_side closes it.
int avi_open_audio(const char* path, int) {
  PlaybackGlobals& g = pb();
  PlayFile& p = pf0();
  std::printf("try. open audio streamfile : %s\n", path);
  FILE* f = open_play_file(path, false);
  if (f == nullptr) return -2;
  std::lock_guard<std::mutex> lk(g.audio_io);
  p.fpa = f;
  if (p.fpv == nullptr || fseeko(p.fpa, p.position, SEEK_SET) != 0) return -2;
  return 0;
}

// Parses from the handle's current position, which must be the start of the file. On success
// pf->demux owns the new AviDemux and the caller must release it; on failure it is freed here and
// pf->demux isn't touched.
int avi_read_header(PlayFile* pf) {
  std::printf("avi_read_header \r");
  if (pf == nullptr) {
    std::printf("[%s:%d] NULL\n", "avi_read_header", __LINE__);
    return -1;
  }
  if (pf->fpv == nullptr) {
    std::printf("[%s:%d] s->fpv : %p\n", "avi_read_header", __LINE__, static_cast<void*>(pf->fpv));
    return -1;
  }
  FILE* f = pf->fpv;
  const int64_t real = host_size(f);
  // The allocator's zero fill matters: stream_count and main_header are read before anything may
  // have set them.
  auto* d = static_cast<AviDemux*>(NCA_MALLOC(sizeof(AviDemux)));
  auto fail = [&]() {
    NCA_FREE(d);
    return -1;
  };
  uint32_t riff = 0, fsize = 0, form = 0;
  if (!rd32(f, &riff) || !rd32(f, &fsize) || !rd32(f, &form)) return fail();
  d->file_size = fsize;
  if (fsize == 0) {
    std::printf("invaild AVI File Size \r");
    std::printf("[%s:%d] AVI File Size : %lld\n", "avi_read_header", __LINE__, 0LL);
    return fail();
  }
  int64_t list_end = 0;
  bool movi = false;
  for (;;) {
    uint32_t id = 0, size = 0;
    if (next_chunk(f, real, &id, &size) == Walk::End) break;
    if (id_is(id, "avih")) {
      // The 40 bytes are the words of main_header; a longer avih has its rest skipped.
      if (size < 40) return fail();
      for (auto& v : d->main_header)
        if (!rd32(f, &v)) return fail();
      if (!skip(f, int64_t(size) - 40)) return fail();
    } else if (id_is(id, "LIST")) {
      // Here the position is on the list's type id, which the list's size includes, so at + size
      // is its end. Lists other than movi are entered and not skipped: the loop goes on with their
      // first child and so reaches nested headers without recursion.
      int64_t at = tell(f);
      uint32_t type = 0;
      if (size < 4 || !rd32(f, &type)) return fail();
      if (id_is(type, "movi")) {
        d->movi_pos = at;
        d->movi_end = at + size + (size & 1);
        // A movi list of size 0 is taken to reach to the end of the file. The RIFF size leaves out
        // its own first 8 bytes, hence the + 8.
        if (size == 0) d->movi_end = d->file_size + 8;
        movi = true;
        break;
      }
      list_end = at + size;
    } else if (id_is(id, "strh")) {
      if (!read_strh(f, d, size)) return fail();
    } else if (id_is(id, "strf")) {
      if (!read_strf(f, d, size, list_end)) return fail();
    } else if (id_is(id, "dmlh")) {
      if (!skip_chunk(f, size)) return fail();
    } else {
      // An unknown chunk over 1,000,000 bytes ends the walk. As movi hasn't been found by then,
      // the file is refused below.
      if (size > 1000000) break;
      if (!skip_chunk(f, size)) return fail();
    }
  }
  // Without a movi list there is nothing to play.
  if (d->stream_count < 1 || !movi) return fail();
  std::printf("END_OF_HEADER \r");
  pf->demux = d;
  return 0;
}

// ------------------------------------------------------------------ frames

int avi_read_video_frame(uint8_t* buf, uint8_t* fsh, int wanted, int* channel, int* key) {
  PlaybackGlobals& g = pb();
  if (buf == nullptr || fsh == nullptr || channel == nullptr || key == nullptr) {
    std::printf(" null pointer. %#x : %#x : %#x\n", unsigned(reinterpret_cast<uintptr_t>(buf)),
                unsigned(reinterpret_cast<uintptr_t>(fsh)), unsigned(reinterpret_cast<uintptr_t>(channel)));
    return -1;
  }
  float skip_count = 0;
  int length = -1;
  // Any value but 1 means channel 0.
  wanted = wanted == 1 ? 1 : 0;
  {
    // A unique_lock, because the mutex is released around playback_hand_over_audio. The position
    // is taken before each release, while the handle can't be closed.
    std::unique_lock<std::mutex> lk(g.video_io);
    FILE* f = pf0().fpv;
    if (f == nullptr) {
      std::printf(" AVI playfile fpv is NULL\n");
      return -1;
    }
    const int64_t fsize = host_size(f);
    for (;;) {
      // The run may end while a long file is walked.
      if (g.pm == nullptr || g.pm->run_flag.load() == 0) return -1;
      uint32_t id = 0, size = 0;
      if (next_chunk(f, fsize, &id, &size) == Walk::End) {
        std::printf(" VIDEO end of file : %#x\n", unsigned(tell(f)));
        int64_t pos = tell(f);
        lk.unlock();
        playback_hand_over_audio(pos);
        return -1;
      }
      // Steps over data chunks, sound, the other channel's frames and empty frames. The position
      // is just behind the header, so the size alone leads to the next chunk.
      if (same_tail(id, g.data_chunk_id[0]) || id != g.video_chunk_id[wanted] || size == 0) {
        if (!skip_chunk(f, size)) return -1;
        continue;
      }
      *channel = id == g.video_chunk_id[0] ? 0 : 1;
      // Checked before the read because buf must hold the whole frame. The walk goes on with the
      // next one.
      if (size > PB_FRAME_MAX) {
        std::printf(" ERROR. frame of %u bytes over the %zu-byte buffer, skipped\n", size, PB_FRAME_MAX);
        if (!skip_chunk(f, size)) return -1;
        continue;
      }
      size_t got = std::fread(buf, 1, size, f);
      if (got != size) {
        std::printf(" ERROR. read data size. %d : %d\n", int(got), int(size));
        continue;  // the end of the file follows
      }
      if (size & 1) skip(f, 1);
      *key = is_h264_sps(buf, size) == 1 ? 1 : 0;
      // Until a channel's first key frame, frames are read and dropped, since a decoder can't
      // start on them. Three dropped frames leave skip_count at 3.
      if (g.pm->key_seen[*channel].load() == 0) {
        if (*key == 0) {
          skip_count += 1;
          continue;
        }
        g.pm->key_seen[*channel] = 1;
        int64_t pos = tell(f);
        lk.unlock();
        playback_hand_over_audio(pos);
        // The file may have been closed while the lock was released; f isn't used again after
        // this.
        lk.lock();
      }
      length = int(size);
      break;
    }
  }
  std::memset(fsh, 0, PB_FSH);
  // Runs after the lock's scope has ended, and only when a frame is delivered: if the file ends
  // first, the count is lost.
  if (g.pm->channel_count == 2 && skip_count > 0) playback_key_frame_hold(wanted, skip_count);
  return length;
}

// Puts the sound at buf + PB_FSH behind a made-up header, but returns the payload's size alone,
// whereas avs_read_audio_frame includes the header in its result.
int avi_read_audio_chunk(uint8_t* buf) {
  PlaybackGlobals& g = pb();
  std::lock_guard<std::mutex> lk(g.audio_io);
  FILE* f = pf0().fpa;
  if (f == nullptr || buf == nullptr) {
    std::printf(" AVI playfile fpa is NULL\n");
    return -1;
  }
  const int64_t fsize = host_size(f);
  for (;;) {
    if (g.pm == nullptr || g.pm->run_flag.load() == 0) return -1;
    uint32_t id = 0, size = 0;
    if (next_chunk(f, fsize, &id, &size) == Walk::End) {
      std::printf(" AUDIO end of play_file. ftell=%ld\n", long(tell(f)));
      return -1;
    }
    if (id != g.audio_chunk_id) {
      if (!skip_chunk(f, size)) return -1;
      continue;
    }
    if (size == 0) {
      std::printf(" ERROR. invalide audio size. %#x\n", size);
      continue;
    }
    // The header in front takes PB_FSH bytes of the buffer, so the limit is lower by that much.
    if (size > PB_FRAME_MAX - PB_FSH) {
      std::printf(" ERROR. sound chunk of %u bytes over the buffer, skipped\n", size);
      if (!skip_chunk(f, size)) return -1;
      continue;
    }
    size_t got = std::fread(buf + PB_FSH, 1, size, f);
    if (got != size) {
      std::printf(" ERROR. read data size. %d : %d\n", int(got), int(size));
      continue;
    }
    if (size & 1) skip(f, 1);
    set_fsh_audio(buf, size);
    return int(size);
  }
}

// ------------------------------------------------------------------ stream files

int avs_open_stream(const char* path) {
  // Returns a descriptor standing on the first entry, -2 for an empty file and -1 for other
  // failures. The caller owns the descriptor.
  std::printf(" try. open streamfile : %s\n", path);
  int fd = ::open(board::path(path).c_str(), O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) {
    std::printf(" ERROR. open streamfile!!!\n");
    std::printf("open streamfile : %s\n", std::strerror(errno));
    return -1;
  }
  struct stat st{};
  fstat(fd, &st);
  std::printf(" file size is %d byte : %s\n", int(st.st_size), path);
  if (st.st_size == 0) {
    ::close(fd);
    return -2;
  }
  std::printf(" ok. open streamfile : %s, fd=%d, offset=%lld. file size=%d\n", path, fd, 0LL, int(st.st_size));
  uint8_t sfh[SFH_SIZE];
  ssize_t n = ::read(fd, sfh, SFH_SIZE);
  if (n != ssize_t(SFH_SIZE)) {
    std::printf(" ERROR. read sfh. read_size=%d. offset=%lld. file size=%d\n", int(n), 0LL, int(st.st_size));
    std::printf("%s\n", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  uint8_t h[PB_FSH];
  n = ::read(fd, h, PB_FSH);
  // A file too short for one entry still counts as open. avs_open_one repositions it, and the
  // frame readers find the end.
  if (n != ssize_t(PB_FSH)) {
    std::printf(" ERROR. Read FSH\n");
    return fd;
  }
  std::printf(" fd=%d, offset=%lld\n", fd, static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
  if (!FSH::from(h).start_ok()) {
    std::printf(" ERROR. Invalid PREAMBLE\n");
    ::close(fd);
    return -1;
  }
  // Goes back over the header just checked, so that the first read gets it again.
  lseek(fd, -off_t(PB_FSH), SEEK_CUR);
  std::printf(" ok. open streamfile : %s, offset=%lld\n", path, static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
  return fd;
}

namespace {

// One entry header of a stream file: -1 on a short read, a bad preamble or
// a length that cannot hold its own header and payload.
int avs_entry(int fd, uint8_t* h, bool audio) {
  // On success the descriptor stands right behind the entry header, and the callers work out all
  // their skips from there.
  off_t at = lseek(fd, 0, SEEK_CUR);
  ssize_t n = ::read(fd, h, PB_FSH);
  if (n != ssize_t(PB_FSH)) {
    if (audio)
      std::printf(" Error. readsize = %d, file offset = %d\n", int(n), int(at));
    else
      std::printf(" nReadSize :: %d\n", int(n));
    return -1;
  }
  const FSH e = FSH::from(h);
  if (!e.start_ok()) {
    std::printf(audio ? " ERROR. Invalid PREAMBLE. %#8x, %lld\n" : " ERROR. Invalid PREAMBLE. %#x, %lld\n",
                e.u32(0), static_cast<long long>(at));
    // Leaves the position one byte after the failed start, so a bad entry at 1000 makes the next
    // call try at 1001.
    lseek(fd, at + 1, SEEK_SET);
    return -1;
  }
  // The length is compared with the header size first, because the unsigned subtraction would wrap
  // otherwise. With vl 500 and al 100 the entry needs at least PB_FSH + 600 bytes. This keeps the
  // callers' skips to the next entry from going negative.
  if (e.len() < PB_FSH || e.vl() + e.al() > e.len() - PB_FSH) {
    std::printf(" ERROR. entry length %u at %lld does not hold its header and payload\n", e.len(),
                static_cast<long long>(at));
    return -1;
  }
  return 0;
}

}  // namespace

// Returns header plus payload in bytes, 0 at the end of the entries and -1 on an error or a
// stopped run.
int avs_read_video_frame(uint8_t* buf, int wanted) {
  PlaybackGlobals& g = pb();
  for (;;) {
    if (g.pm == nullptr || g.pm->run_flag.load() == 0) return -1;
    // Taken anew for each entry, so close_video_side can get in between two entries; the
    // descriptor is therefore fetched again each time.
    std::lock_guard<std::mutex> lk(g.video_io);
    const int fd = pf0().fdv;
    if (fd < 0) {
      // A side closed under the reader: nothing more to read here.
      std::printf(" Invalid file descripter : %d\n", fd);
      return -1;
    }
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0 || uint64_t(pos) > sfh_end()) {
      std::printf(" reached file end\n");
      return 0;
    }
    if (avs_entry(fd, buf, false) != 0) return -1;
    const FSH e = FSH::from(buf);
    const uint32_t vl = e.vl();
    if (vl == 0 || e.ch() != wanted) {
      // The header is already consumed, so the rest of the entry is its length less PB_FSH.
      lseek(fd, e.len() - PB_FSH, SEEK_CUR);
      continue;
    }
    // Keeps the index within the two key_seen flags.
    const int ch = e.ch() & 1;
    // An entry whose vop is 0 doesn't count as a key frame and is skipped until one has been seen.
    if (g.pm->key_seen[ch].load() == 0) {
      if (e.vop() == 0) {
        lseek(fd, e.len() - PB_FSH, SEEK_CUR);
        continue;
      }
      g.pm->key_seen[ch] = 1;
    }
    if (vl > PB_FRAME_MAX - PB_FSH) {
      std::printf(" ERROR. video entry of %u bytes over the buffer, skipped\n", vl);
      lseek(fd, e.len() - PB_FSH, SEEK_CUR);
      continue;
    }
    ssize_t n = ::read(fd, buf + PB_FSH, vl);
    if (n != ssize_t(vl)) {
      std::printf(" ERROR. Read Video Data:%d / %d\n", int(n), int(vl));
      continue;
    }
    // Steps over the entry's sound and whatever else its length covers, to the next header.
    lseek(fd, e.len() - PB_FSH - vl, SEEK_CUR);
    return int(vl + PB_FSH);
  }
}

// Reads only while the state is PLAY. A pause or a stopped run returns 0, the same as the end of
// the file, so callers can't tell them apart by the result.
int avs_read_audio_frame(uint8_t* buf) {
  PlaybackGlobals& g = pb();
  while (g.pm != nullptr && g.pm->play_state.load() == PLAY_STATE_PLAY && g.pm->run_flag.load() != 0) {
    std::lock_guard<std::mutex> lk(g.audio_io);
    const int fd = pf0().fda;
    if (fd < 0) {
      std::printf(" audio : Invalid file descripter : %d\n", fd);
      return -1;
    }
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0 || uint64_t(pos) >= sfh_end()) {
      std::printf(" reached file end\n");
      return 0;
    }
    if (avs_entry(fd, buf, true) != 0) return -1;
    const FSH e = FSH::from(buf);
    const uint32_t al = e.al();
    if (al == 0) {
      lseek(fd, e.len() - PB_FSH, SEEK_CUR);
      continue;
    }
    // The sound follows the entry's video payload, if any.
    lseek(fd, e.vl(), SEEK_CUR);
    ssize_t n = ::read(fd, buf + PB_FSH, al);
    if (n != ssize_t(al)) {
      std::printf(" ERROR. Read Audio Data:%d / %d\n", int(n), int(al));
      continue;
    }
    // Header, picture and sound are behind the position now, so what remains of the length is
    // skipped.
    lseek(fd, e.len() - PB_FSH - e.vl() - al, SEEK_CUR);
    return int(al + PB_FSH);
  }
  return 0;
}

// ------------------------------------------------------------------ probe, seek target

int __get_fps_of_decoderfile(const char* path, int channel, int file_type) {
  // Uses a handle of its own, so the probe needs neither mutex and doesn't move the players'
  // positions.
  FILE* f = std::fopen(board::path(path).c_str(), "rb");
  if (f == nullptr) {
    if (file_type == FILE_TYPE_AVI)
      std::printf(">>>>> [%s][%d] file open error:%p!\n", "__get_fps_of_decoderfile", __LINE__, nullptr);
    else
      std::printf("[%s][%d] file open error:%p!\n", "__get_fps_of_decoderfile", __LINE__, nullptr);
    return -1;
  }
  const int64_t fsize = host_size(f);
  // For an AVI, -1 stays the answer when no data chunk of the channel is found. A stream file with
  // a readable SFH starts from 0 instead.
  int result = -1;
  PlaybackGlobals& g = pb();
  if (file_type == FILE_TYPE_AVI) {
    // Starts at a fixed offset without parsing the headers. The data chunk ids compared below are
    // those set by avi_open_video, so a recording has to be opened first.
    if (fseeko(f, AVI_HEADER_BYTES, SEEK_SET) == 0) {
      for (;;) {
        uint32_t id = 0, size = 0;
        if (next_chunk(f, fsize, &id, &size) == Walk::End) {
          std::printf("[%s:%d] video:: end of play_file. ftell=%ld\n", "__get_fps_of_decoderfile", __LINE__,
                      long(tell(f)));
          break;
        }
        // The size limit keeps the read within b; larger data chunks are skipped like any other
        // chunk.
        if ((id == g.data_chunk_id[0] || id == g.data_chunk_id[1]) && size <= PB_DATA_CHUNK_MAX) {
          uint8_t b[PB_DATA_CHUNK_MAX] = {};
          if (std::fread(b, 1, size, f) == size) {
            if (size & 1) skip(f, 1);
            const FSH h = FSH::from(b);
            if (size >= PB_FSH && h.ch() == channel) {
              std::printf("@@@@@@@@@@@@@@@@@ size = %ld, fps=%d @@@@@@@@@@@@@\n", long(size), h.fps());
              result = h.fps();
              break;
            }
          }
          // The payload has been consumed already, so the skip at the end of the loop must not
          // run.
          continue;
        }
        if (!skip_chunk(f, size)) break;
      }
    }
  } else {
    uint8_t sfh[SFH_SIZE];
    if (std::fread(sfh, 1, SFH_SIZE, f) != SFH_SIZE) {
      std::printf(">>>>> [%s:%d] read SFH failed:%d\n", "__get_fps_of_decoderfile", __LINE__, 0);
    } else {
      result = 0;
      for (;;) {
        uint8_t h[PB_FSH];
        if (std::fread(h, 1, PB_FSH, f) != PB_FSH) {
          std::printf(">>>>> [%s:%d] read FSH failed:%d\n", "__get_fps_of_decoderfile", __LINE__, 0);
          break;
        }
        const FSH e = FSH::from(h);
        if (!e.start_ok()) break;
        // An entry with sound alone doesn't settle the rate, even when its channel matches.
        if (e.ch() == channel && e.vl() != 0) {
          result = e.fps();
          break;
        }
        // The position is checked as well, because a seek beyond the end of the file succeeds.
        if (!skip(f, int64_t(e.vl()) + e.al()) || tell(f) >= fsize) break;
      }
    }
  }
  std::fclose(f);
  return result;
}

// Maps a percentage to an index entry and takes the channel's first key entry from there on. With
// 300 entries, 50 percent starts at entry 150; 100 percent gives 300, which is out of range and
// returns -1. The product is made in 64 bits so that a large index can't overflow it.
int64_t playback_find_key_offset(int percent, int channel) {
  PlaybackGlobals& g = pb();
  if (g.key_index == nullptr || g.key_count <= 0 || percent < 0) return -1;
  const int64_t start = int64_t(g.key_count) * percent / 100;
  if (start >= g.key_count) return -1;
  const uint32_t want = g.video_chunk_id[channel == 1 ? 1 : 0];
  // The search goes forward only: after a channel's last key frame the answer is -1, even if
  // earlier ones exist. The index mixes streams, hence the id check.
  for (int64_t i = start; i < g.key_count; ++i) {
    const AviIndexEntry& e = g.key_index[i];
    if (chunk_id(e.id) == want && e.flags != 0) return e.offset;
  }
  return -1;
}

// ------------------------------------------------------------------ closing

namespace {
// One side of the play file (its descriptor or its FILE) under its mutex.
void close_side(std::mutex& mu, int* fd, FILE** fp) {
  // Handles both kinds of file, a descriptor for stream files and a FILE for AVI. The fields are
  // reset under the lock, so a reader that gets the mutex next sees a closed side, and a second
  // call does nothing.
  std::lock_guard<std::mutex> lk(mu);
  if (*fd > 0) ::close(*fd);
  *fd = -1;
  if (*fp) std::fclose(*fp);
  *fp = nullptr;
}
}  // namespace

void close_video_side() { close_side(pb().video_io, &pf0().fdv, &pf0().fpv); }
void close_audio_side() { close_side(pb().audio_io, &pf0().fda, &pf0().fpa); }

// Closes the current file but keeps the manager and its buffers, so another file can be opened
// afterwards.
void close_playback_files() {
  PlaybackGlobals& g = pb();
  // Has to be read before the sides are closed. It looks at the AVI handles, so closing a stream
  // file prints nothing.
  const bool open = pf0().fpv != nullptr || pf0().fpa != nullptr;
  close_video_side();
  close_audio_side();
  if (open) std::printf("%s: %d close\n", "close_playback_files", __LINE__);
  if (g.pm && g.pm->avi_info) {
    AVI_close_file(g.pm->avi_info);
    // Cleared so that the next open or playback_close_all doesn't close it again.
    g.pm->avi_info = nullptr;
  }
  std::free(g.key_index);
  g.key_index = nullptr;
  g.key_count = 0;
}

// Ends the run: closes the files and destroys the manager with its buffers. No thread may still be
// using them. Without a manager the files and the index are still released.
void playback_close_all() {
  PlaybackGlobals& g = pb();
  close_video_side();
  close_audio_side();
  std::free(g.key_index);
  g.key_index = nullptr;
  g.key_count = 0;
  PlayManager* pm = g.pm;
  if (pm == nullptr) return;
  if (pm->avi_info) AVI_close_file(pm->avi_info);
  pm->ctl_started = 0;
  if (pm->video_buf) NCA_FREE(pm->video_buf);
  if (pm->audio_buf) NCA_FREE(pm->audio_buf);
  // Cleared before the object is destroyed, so the readers' null checks end their loops.
  g.pm = nullptr;
  // The record's memory comes from NCA_MALLOC and NCA_FREE runs no destructor, so it is called by
  // hand before the memory goes.
  pm->~PlayManager();
  NCA_FREE(pm);
  std::printf(" ok. end of decoding\n");
}

}  // namespace fenwix
