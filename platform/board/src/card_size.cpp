// The SD card's own size (see board/card_size.h).
#include "board/card_size.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "board/paths.h"

namespace board {
namespace {

namespace fs = std::filesystem;

// Gives the simulated card a size of its own, although its files share the host's disk.
// set_card_size stores a size cut to what the host can hold, and card_size_space subtracts the
// space the card's files take, cutting again if the host has since filled up. Both hold back
// kCardHostMargin bytes of the host's free space.
constexpr const char* kSizeFile = "/board/card_size";
constexpr const char* kCardMount = "/mnt/SD0";

uint64_t host_free(const std::string& host_path) {
  struct statvfs v{};
  // Blocks open to unprivileged users, in f_frsize units. A failure gives 0 and so reads as a full
  // disk.
  if (::statvfs(host_path.c_str(), &v) != 0) return 0;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

// What the card's files take on the host's disk (allocated blocks).
uint64_t card_used(const std::string& host_mount) {
  uint64_t used = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(host_mount, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st{};
    // st_blocks counts 512-byte units whatever the disk's block size, so holes in sparse files
    // cost nothing. Links are not followed.
    if (::lstat(it->path().c_str(), &st) == 0) used += static_cast<uint64_t>(st.st_blocks) * 512u;
  }
  return used;
}

}  // namespace

// Returns 0 for anything unusable. "16g" gives 16 << 30 = 17179869184, while "16GB" and "1.5G"
// match no unit and give 0.
uint64_t parse_card_size(std::string_view t) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
    // Below this bound v * 10 + 9 still fits in 64 bits.
    if (v > (UINT64_MAX - 9) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(t[i] - '0');
    ++i;
  }
  if (i == 0) return 0;
  std::string unit(t.substr(i));
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int shift = 0;
  if (unit.empty() || unit == "B") shift = 0;
  else if (unit == "K" || unit == "KIB") shift = 10;
  else if (unit == "M" || unit == "MIB") shift = 20;
  else if (unit == "G" || unit == "GIB") shift = 30;
  else if (unit == "T" || unit == "TIB") shift = 40;
  else return 0;
  if (shift > 0 && v > (UINT64_MAX >> shift)) return 0;
  return v << shift;
}

// Returns the size actually stored, which may be less than asked, or 0 on failure. err must not be
// null.
uint64_t set_card_size(const std::string& root, uint64_t bytes, std::string* err) {
  if (bytes == 0) {
    *err = "card size must be more than 0 bytes";
    return 0;
  }
  const uint64_t room = host_free(root);
  const uint64_t limit = room > kCardHostMargin ? room - kCardHostMargin : 0;
  // With 8 GiB free beyond the margin, a request for 16 GiB stores 8 GiB.
  if (bytes > limit) bytes = limit;
  if (bytes == 0) {
    *err = "no room for a card on this machine's disk";
    return 0;
  }
  std::error_code ec;
  fs::create_directories(root + "/board", ec);
  std::ofstream f(root + kSizeFile, std::ios::trunc);
  if (!(f << bytes << "\n")) {
    *err = "cannot write " + root + kSizeFile;
    return 0;
  }
  return bytes;
}

uint64_t card_used_bytes(const std::string& root) { return card_used(root + kCardMount); }

uint64_t card_size_of(const std::string& root) {
  std::ifstream f(root + kSizeFile);
  unsigned long long v = 0;
  // A missing, unreadable or zero size falls back to the default.
  if (f >> v && v > 0) return v;
  return kDefaultCardBytes;
}

int card_size_space(std::string_view logical, uint64_t* capacity, uint64_t* free_bytes) {
  const std::string host = path(std::string(logical));
  struct stat st{};
  if (::stat(host.c_str(), &st) != 0) return -1;
  const uint64_t size = card_size_of(root());
  const uint64_t used = card_used(path(kCardMount));
  // Stops at 0 when the files outgrow a card that was made smaller. With 8 GiB size, 3 GiB used
  // and 4 GiB of host room, the 5 GiB left is cut to 4.
  uint64_t avail = used < size ? size - used : 0;
  const uint64_t room = host_free(host);
  const uint64_t host_avail = room > kCardHostMargin ? room - kCardHostMargin : 0;
  if (avail > host_avail) avail = host_avail;
  // Either pointer may be null.
  if (capacity) *capacity = size;
  if (free_bytes) *free_bytes = avail;
  return 0;
}

}  // namespace board
