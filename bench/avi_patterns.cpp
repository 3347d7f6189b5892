// Where the time of writing one minute of two-camera footage goes: the same
// bytes written to the same file system in different block patterns, each
// into a new file with nothing of the previous pattern left dirty. The cost
// follows the size and alignment of each write (the page cache builds larger
// folios for larger aligned writes), far more than the number of calls.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "avi_media.h"
#include "board/testing.h"

namespace {

// Sorts its own copy, so the caller's samples keep their order. It needs at least one value. Seven
// values give index 3, the true middle; an even count gives the upper of the two middle ones, such
// as index 2 of 4.
double med(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  board::testing::TempBoard board;
  if (!board.ok()) return 1;
  bench::Footage f;
  if (!bench::footage(&f)) return 1;
  const std::string lib = board.at("/mnt/SD0/lib.avi");
  const std::string out = board.at("/mnt/SD0/out.bin");
  const std::string src = board.at("/mnt/SD0/src.avi");
  // Written once by the library, outside any measurement. `image` then holds the finished file,
  // sound and index included, for the patterns that write it in fixed blocks.
  bench::write_minute("/mnt/SD0/src.avi", f, true);
  const std::string image = bench::slurp(src);
  // The length bytes stay 0 for every frame: these patterns reproduce the sizes of the pieces, not
  // a readable AVI. The 72 in `fhdr` is the length of the frame header sent behind it.
  uint8_t hdr[8] = {'0', '0', 'd', 'c', 0, 0, 0, 0};
  uint8_t fhdr[8] = {'0', '2', 't', 'x', 72, 0, 0, 0};
  static uint8_t pad = 0;

  // Each frame goes out at once up to the last `align` boundary; the rest
  // (less than `align`) is copied and sent in front of the next frame.
  auto held = [&](int fd, size_t align) {
    // Between frames `fill` stays below `align`, so room for the largest `align` passed in, 65536,
    // is enough for any tail.
    static char tail[65536 + 128];
    size_t fill = 0;
    off_t pos = 0;  // file offset of tail[0]
    for (size_t i = 0; i < f.front.size(); ++i)
      for (int cam = 0; cam < 2; ++cam) {
        const std::string& au = cam ? f.rear[i] : f.front[i];
        const char* p = f.ring.data() + (cam ? f.rear_at[i] : f.front_at[i]);
        const char* parts[5] = {reinterpret_cast<char*>(hdr), p, reinterpret_cast<char*>(&pad),
                                reinterpret_cast<char*>(fhdr), p - 72};
        size_t lens[5] = {8, au.size(), au.size() & 1, 8, 72};
        size_t total = fill;
        for (size_t k : lens) total += k;
        // Rounds down to whole blocks. With `align` 4096, 1000 bytes held and a frame of 33001,
        // the total is 1000 + 8 + 33001 + 1 + 8 + 72 = 34090, so 32768 go out and 1322 stay.
        size_t out = total / align * align;
        // Not even one block is full: nothing is written, `pos` stays, and all five parts join the
        // tail.
        if (out == 0) {
          for (int k = 0; k < 5; ++k) std::memcpy(tail + fill, parts[k], lens[k]), fill += lens[k];
          continue;
        }
        iovec io[6];
        int n = 0;
        io[n++] = {tail, fill};
        // This cannot wrap below zero, because `out` is at least `align` here and `fill` is less.
        size_t left = out - fill;
        int k = 0;
        for (; k < 5 && left > 0; ++k) {
          size_t t = std::min(left, lens[k]);
          io[n++] = {const_cast<char*>(parts[k]), t};
          left -= t;
          // The block boundary falls inside this part, so its pointer and length move on to the
          // unsent rest. In the example the payload gives 31760 bytes and keeps 1241.
          if (t < lens[k]) {
            parts[k] += t, lens[k] -= t;
            break;
          }
          lens[k] = 0;
        }
        (void)!::pwritev(fd, io, n, pos);
        pos += static_cast<off_t>(out);
        // The tail may be overwritten only after the write above has taken it. Parts sent whole
        // now have length 0, so the loop copies just the rest: 1241 + 1 + 8 + 72 = 1322.
        fill = 0;
        for (int j = 0; j < 5; ++j) std::memcpy(tail + fill, parts[j], lens[j]), fill += lens[j];
      }
    (void)!::pwrite(fd, tail, fill, pos);
  };
  struct P {
    const char* name;
    std::function<void(int)> body;
  };
  std::vector<P> pats = {
      {"image 256k writes", [&](int fd) {
         for (size_t o = 0; o < image.size(); o += 262144)
           (void)!::write(fd, image.data() + o, std::min<size_t>(262144, image.size() - o));
       }},
      {"image 32k writes", [&](int fd) {
         for (size_t o = 0; o < image.size(); o += 32768)
           (void)!::write(fd, image.data() + o, std::min<size_t>(32768, image.size() - o));
       }},
      {"image 4k writes", [&](int fd) {
         for (size_t o = 0; o < image.size(); o += 4096)
           (void)!::write(fd, image.data() + o, std::min<size_t>(4096, image.size() - o));
       }},
      {"read file+256k write (dd)", [&](int fd) {
         static char buf[262144];
         int in = ::open(src.c_str(), O_RDONLY);
         ssize_t n;
         while ((n = ::read(in, buf, sizeof buf)) > 0) (void)!::write(fd, buf, static_cast<size_t>(n));
         ::close(in);
       }},
      {"one write per frame", [&](int fd) {
         // Only the payloads go out here, without chunk headers, padding, frame headers or sound,
         // so each write starts wherever the last frame ended.
         for (size_t i = 0; i < f.front.size(); ++i) {
           (void)!::write(fd, f.ring.data() + f.front_at[i], f.front[i].size());
           (void)!::write(fd, f.ring.data() + f.rear_at[i], f.rear[i].size());
         }
       }},
      {"pwritev per frame (hdr+frame+fsh)", [&](int fd) {
         off_t pos = 0;
         for (size_t i = 0; i < f.front.size(); ++i) {
           for (int cam = 0; cam < 2; ++cam) {
             const std::string& au = cam ? f.rear[i] : f.front[i];
             const char* p = f.ring.data() + (cam ? f.rear_at[i] : f.front_at[i]);
             iovec io[4] = {{hdr, 8}, {const_cast<char*>(p), au.size()}, {&pad, au.size() & 1}, {fhdr, 8}};
             iovec io2[5];
             std::memcpy(io2, io, sizeof io);
             // The frame header lies in front of its payload in the ring but follows it in the
             // file, so it needs an entry of its own.
             io2[4] = {const_cast<char*>(p - 72), 72};
             ssize_t w = ::pwritev(fd, io2, 5, pos);
             pos += w;
           }
         }
       }},
      {"pwritev frame, pwrite fsh", [&](int fd) {
         // The same bytes as the pattern before, split into two calls per frame. The second call
         // needs the `pos` advanced by the first, and its 80 bytes usually land in a page the
         // payload has just touched.
         off_t pos = 0;
         for (size_t i = 0; i < f.front.size(); ++i) {
           for (int cam = 0; cam < 2; ++cam) {
             const std::string& au = cam ? f.rear[i] : f.front[i];
             const char* p = f.ring.data() + (cam ? f.rear_at[i] : f.front_at[i]);
             iovec io[3] = {{hdr, 8}, {const_cast<char*>(p), au.size()}, {&pad, au.size() & 1}};
             pos += ::pwritev(fd, io, 3, pos);
             iovec io2[2] = {{fhdr, 8}, {const_cast<char*>(p - 72), 72}};
             pos += ::pwritev(fd, io2, 2, pos);
           }
         }
       }},
      {"copy to 256k buffer, aligned writes", [&](int fd) {
         static char buf[262144];
         size_t fill = 0;
         auto put = [&](const void* d, size_t n) {
           const char* s = static_cast<const char*>(d);
           while (n) {
             // Takes what fits. With 262000 bytes filled and 1000 to add, 144 complete the buffer,
             // it is written, and 856 start the next one. A full buffer is emptied at once, so
             // there is room on every turn and the loop always advances.
             size_t k = std::min(n, sizeof buf - fill);
             std::memcpy(buf + fill, s, k);
             fill += k, s += k, n -= k;
             if (fill == sizeof buf) {
               (void)!::write(fd, buf, fill);
               fill = 0;
             }
           }
         };
         for (size_t i = 0; i < f.front.size(); ++i)
           for (int cam = 0; cam < 2; ++cam) {
             const std::string& au = cam ? f.rear[i] : f.front[i];
             const char* p = f.ring.data() + (cam ? f.rear_at[i] : f.front_at[i]);
             put(hdr, 8), put(p, au.size()), put(&pad, au.size() & 1), put(fhdr, 8), put(p - 72, 72);
           }
         (void)!::write(fd, buf, fill);
       }},
      {"aligned writes per frame, tail held (4k)", [&](int fd) { held(fd, 4096); }},
      {"aligned writes per frame, tail held (16k)", [&](int fd) { held(fd, 16384); }},
      {"aligned writes per frame, tail held (64k)", [&](int fd) { held(fd, 65536); }},
      {"library", [&](int) {}},
  };
  std::map<std::string, std::vector<double>> wall, cpu;
  for (int r = 0; r < runs; ++r) {
    // Each round runs every pattern once, so a slow drift of the machine spreads over all of them
    // instead of hitting one.
    for (auto& p : pats) {
      std::filesystem::remove(out);
      std::filesystem::remove(lib);
      bench::Cost c;
      // The library creates and closes its file itself, so this entry's empty body is never
      // called; the name selects it. The other patterns have their open and close inside the
      // measurement too, to match.
      if (std::string(p.name) == "library") {
        c = bench::measure_self([&] { bench::write_minute("/mnt/SD0/lib.avi", f, true); });
      } else {
        c = bench::measure_self([&] {
          int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
          p.body(fd);
          ::close(fd);
        });
      }
      wall[p.name].push_back(c.wall_s);
      cpu[p.name].push_back(c.cpu_s);
      // Every pattern starts with nothing dirty of the previous one.
      int fd = ::open(out.c_str(), O_RDONLY);
      // Runs after the figures are stored, so the flush is not charged to any pattern. Just one of
      // the two files exists at this point; the failed open of the other is skipped.
      if (fd >= 0) fdatasync(fd), ::close(fd);
      fd = ::open(lib.c_str(), O_RDONLY);
      if (fd >= 0) fdatasync(fd), ::close(fd);
    }
  }
  for (auto& p : pats)
    std::printf("  %-42s wall %6.1f ms  cpu %6.1f ms\n", p.name, med(wall[p.name]) * 1e3, med(cpu[p.name]) * 1e3);
  return 0;
}
