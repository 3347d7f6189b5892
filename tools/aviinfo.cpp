// aviinfo: what a recording on the card holds. Prints its streams as the
// header declares them, the chunks really present (per id, key frames
// counted), the durations from the header and from the frame headers, and
// whether the file has its index or was cut by a power loss.
//
//   aviinfo [--frames] FILE...   (paths of this machine; exit 1 if any is unreadable)
//
// --frames adds one line per frame header, in file order:
//   fsh CH TIME_MS K|P GPS_TIME SPEED LAT LON
// channel (0 front, 1 rear), capture time (ms since 1970, board clock), key
// or predicted frame, and the GPS block: the fix's time (0: no fix), speed
// and position (degrees, south and west negative).
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "encoder/fsh.h"
#include "record/record.avilib.h"

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

struct ChunkCount {
  long chunks = 0;
  long keys = 0;
  uint64_t bytes = 0;
};

std::string when(uint32_t sec, uint32_t msec) {
  time_t t = sec;
  struct tm tm{};
  gmtime_r(&t, &tm);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%03u", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, msec);
  return b;
}

void print_frame(const fenwix::FSH& h) {
  // The position is stored signed; the direction bits repeat its signs.
  std::printf("fsh %u %lld %c %u %.2f %.6f %.6f\n", h.ch(), static_cast<long long>(h.time_ms()),
              h.vop() == 1 ? 'K' : 'P', h.gps_time(), h.speed(), h.lati(), h.longi());
}

int info(const char* path, bool frames) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::printf("%s: cannot open: %s\n", path, std::strerror(errno));
    return 1;
  }
  struct stat st{};
  fstat(fileno(f), &st);
  const off_t size = st.st_size;
  std::printf("file: %s (%lld bytes)\n", path, static_cast<long long>(size));

  fenwix::AviFile* a = fenwix::AVI_scan_host_file(path, 0, 0);
  uint8_t h[2048] = {};
  bool header_read = std::fread(h, 1, sizeof h, f) == sizeof h;
  if (!a) std::printf("header: not readable (%s)\n", fenwix::AVI_strerror(fenwix::AVI_last_error()));
  if (a && header_read) {
    uint32_t flags = le32(h + 32 + 12);
    std::printf("header: %d streams, %u front frames, flags %#x (%s)\n", a->strnum, le32(h + 32 + 16), flags,
                (flags & 0x10) ? "index flag" : "no index flag");
    // Stream lists in order; periods and lengths straight from the strh.
    int off = 88, n = 0;
    // Each list must hold its strh and strf heads and end inside the block:
    // a card file's length field never steps the walk backwards or out.
    while (off + 108 <= 2036 && std::memcmp(h + off, "LIST", 4) == 0 && std::memcmp(h + off + 8, "strl", 4) == 0) {
      const uint8_t* s = h + off + 20;
      uint32_t list = le32(h + off + 4);
      if (list < 100 || list > static_cast<uint32_t>(2036 - off - 8)) {
        std::printf("stream %d: list length %u out of the header block\n", n, list);
        break;
      }
      uint32_t scale = le32(s + 20), rate = le32(s + 24), start = le32(s + 28), length = le32(s + 32);
      double secs = rate ? static_cast<double>(length) * scale / rate : 0;
      const uint8_t* fmt = h + off + 92;
      if (std::memcmp(s, "vids", 4) == 0) {
        std::printf("stream %d: video %.4s %ux%u, period %u us (%.3f fps), start %u, %u frames, %.3f s\n", n, s + 4,
                    le32(fmt + 4), le32(fmt + 8), scale, scale ? 1e6 / scale : 0.0, start, length, secs);
      } else if (std::memcmp(s, "auds", 4) == 0) {
        std::printf("stream %d: audio format %u, %u ch, %u Hz, %u bit, %u samples, %.3f s\n", n,
                    fmt[0] | (fmt[1] << 8), fmt[2] | (fmt[3] << 8), le32(fmt + 4), fmt[14] | (fmt[15] << 8), length,
                    secs);
      } else if (std::memcmp(s, "dats", 4) == 0) {
        std::printf("stream %d: data %.4s type %u, %u frame headers\n", n, s + 4, le32(fmt + 4), length);
      } else {
        std::printf("stream %d: %.4s\n", n, s);
      }
      off += 8 + static_cast<int>(list);
      ++n;
    }
  }

  // The chunks themselves, from the movi list to the end of the file.
  std::map<std::string, ChunkCount> counts;
  long idx_entries = -1;
  off_t pos = 2048, cut_at = -1;
  uint32_t first_sec = 0, first_ms = 0, last_sec = 0, last_ms = 0;
  bool have_time = false;
  while (pos + 8 <= size) {
    uint8_t c[8];
    if (fseeko(f, pos, SEEK_SET) != 0 || std::fread(c, 1, 8, f) != 8) break;
    uint32_t len = le32(c + 4);
    std::string id(reinterpret_cast<char*>(c), 4);
    if (static_cast<off_t>(len) > size - pos - 8) {
      cut_at = pos;
      break;
    }
    if (id == "idx1") {
      idx_entries = len / 16;
      pos += 8 + len;
      continue;
    }
    ChunkCount& cc = counts[id];
    cc.chunks++;
    cc.bytes += len;
    uint8_t p[fenwix::FSH_SIZE] = {};
    size_t want = len < sizeof p ? len : sizeof p;
    if (want && std::fread(p, 1, want, f) == want) {
      if (id[2] == 'd' && id[3] == 'c' && want >= 5 && p[4] == 0x67) cc.keys++;
      if (id[2] == 't' && id[3] == 'x' && want >= 28 && le32(p) == 0x1FF && id[1] != '4') {
        uint32_t sec = le32(p + 12), ms = p[26] | (p[27] << 8);
        if (!have_time) first_sec = sec, first_ms = ms, have_time = true;
        last_sec = sec, last_ms = ms;
        if (frames && want == fenwix::FSH_SIZE) print_frame(fenwix::FSH::from(p));
      }
    }
    pos += 8 + static_cast<off_t>(len) + (len & 1);
  }
  std::printf("chunks:");
  for (const auto& [id, cc] : counts) {
    std::printf(" %s %ld", id.c_str(), cc.chunks);
    if (id[2] == 'd' && id[3] == 'c') std::printf(" (%ld key)", cc.keys);
  }
  std::printf("\n");
  if (have_time) {
    double span = (static_cast<double>(last_sec) - first_sec) + (static_cast<double>(last_ms) - first_ms) / 1000.0;
    std::printf("frame headers: first %s, last %s, span %.3f s\n", when(first_sec, first_ms).c_str(),
                when(last_sec, last_ms).c_str(), span);
  }
  if (idx_entries >= 0)
    std::printf("index: yes, %ld entries\n", idx_entries);
  else
    std::printf("index: no\n");
  if (cut_at >= 0)
    std::printf("tail: cut, %lld bytes of an incomplete chunk at %lld\n", static_cast<long long>(size - cut_at),
                static_cast<long long>(cut_at));
  else if (pos < size)
    std::printf("tail: %lld bytes after the last chunk\n", static_cast<long long>(size - pos));
  else
    std::printf("tail: clean\n");
  std::fclose(f);
  if (a) fenwix::AVI_close_file(a);
  return a ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool frames = argc > 1 && std::strcmp(argv[1], "--frames") == 0;
  if (frames) ++first;
  if (argc <= first) {
    std::fprintf(stderr, "usage: %s [--frames] FILE...\n", argv[0]);
    return 2;
  }
  int rc = 0;
  for (int i = first; i < argc; ++i) {
    if (i > first) std::printf("\n");
    rc |= info(argv[i], frames);
  }
  return rc;
}
