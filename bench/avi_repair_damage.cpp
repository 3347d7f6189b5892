// The start-up repair of damaged recordings: a one-minute two-camera file
// with a spoiled chunk id at 10 %, a chunk length of 0xFFFFFFF0 at 50 %, a
// spoiled first chunk, and with a zero tail (written zeros, as a card holds
// them; 1 GB by default). Each against reading the file's data once.
//   bench_avi_repair_damage [zero-tail MB]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "avi_media.h"
#include "board/testing.h"

namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Appends `mb` MB of written zeros (not a hole).
void zero_tail(const std::string& p, long mb) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
  static char zeros[1 << 20];
  for (long i = 0; i < mb; ++i)
    if (::write(fd, zeros, sizeof zeros) != static_cast<ssize_t>(sizeof zeros)) break;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const long tail_mb = argc > 1 ? std::atol(argv[1]) : 1024;
  board::testing::TempBoard board;
  if (!board.ok()) return 1;
  bench::Footage f;
  if (!bench::footage(&f)) return 1;
  const char* logical = "/mnt/SD0/cut.avi";
  const std::string cut = board.at(logical);
  bench::write_minute(logical, f, false);
  const std::string whole = slurp(cut);
  fenwix::AviFile* ref = fenwix::AVI_scan_file(logical, 1, 1);
  if (!ref) return 1;
  const int chunks = ref->index_count;
  std::vector<fenwix::AviIndexEntry> idx(ref->index_entries, ref->index_entries + chunks);
  fenwix::AVI_close_file(ref);
  auto spoiled = [&](size_t chunk, size_t at, uint32_t v) {
    std::string s = whole;
    std::memcpy(&s[idx[chunk].offset + at], &v, 4);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    long tail_mb;
  } cases[] = {
      {"chunk id spoiled at 10 %", spoiled(idx.size() / 10, 0, 0x3F3F3F3F), 0},
      {"chunk length 0xFFFFFFF0 at 50 %", spoiled(idx.size() / 2, 4, 0xFFFFFFF0), 0},
      {"first chunk length spoiled", spoiled(0, 4, 0x7FFFFFF0), 0},
      {"zero tail", whole, tail_mb},
  };
  std::printf("one-minute two-camera file, %.1f MB of data, %d whole chunks\n", whole.size() / 1e6, chunks);
  for (const auto& c : cases) {
    put(cut, c.bytes);
    if (c.tail_mb) zero_tail(cut, c.tail_mb);
    const double size_mb = std::filesystem::file_size(cut) / 1e6;
    // Reading the file's data once (warm cache, as the repair finds it).
    const bench::Cost rd = bench::measure_self([&] {
      int fd = ::open(cut.c_str(), O_RDONLY);
      static char buf[256 * 1024];
      size_t left = whole.size();
      while (left > 0) {
        ssize_t n = ::read(fd, buf, std::min(left, sizeof buf));
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
      }
      ::close(fd);
    });
    int kept = 0;
    fenwix::AviFile* a = nullptr;
    // The walk (index rebuilt), then the close (index appended, header
    // rewritten, the tail cut off).
    const bench::Cost walk = bench::measure_self([&] { a = fenwix::AVI_scan_file(logical, 1, 1); });
    if (a) kept = a->index_count;
    const bench::Cost close = bench::measure_self([&] {
      if (a) fenwix::AVI_close_file(a);
    });
    std::printf("  %-32s %7.1f MB  kept %5d of %5d chunks  walk %7.1f ms  close %7.1f ms  read data %6.1f ms"
                "  walk/read %.2f\n",
                c.name, size_mb, kept, chunks, walk.wall_s * 1e3, close.wall_s * 1e3, rd.wall_s * 1e3,
                rd.wall_s > 0 ? walk.wall_s / rd.wall_s : 0);
  }
  return 0;
}
