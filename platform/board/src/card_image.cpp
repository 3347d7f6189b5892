// The card's block devices, boot sectors and mount table (model in the
// header), and the work of the mount, umount and formatter stand-ins.
#include "board/card_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "board/card.h"
#include "board/paths.h"

namespace board {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kPartitionStart = 8192;  // sectors: the partition begins at 4 MiB
// A marker file: its presence alone makes standin_mkfs fail, and its content is not read.
constexpr const char* kFormatFails = "/board/card/format-fails";
constexpr const char* kDevicesAway = "/board/card/devices";

enum class Fs { Fat32, Exfat, Fat16, Ntfs, Garbage };

struct Kind {
  const char* name;
  uint64_t bytes;
  Fs fs;
  // Must be a power of two for FAT and exFAT, since exFAT stores its logarithm. The NTFS and FAT16
  // builders write their own constants instead of reading this.
  unsigned spc;  // sectors per cluster
  // When true the disk image gets a partition table and the file system goes into a second image;
  // when false the boot sector is sector 0 of the disk.
  bool partition;
};

constexpr Kind kKinds[] = {
    {"fat32-64k", 16 * kGiB, Fs::Fat32, 128, true},    {"fat32-32k", 16 * kGiB, Fs::Fat32, 64, true},
    {"exfat-8g", 8 * kGiB, Fs::Exfat, 64, true},       {"exfat-small", 4000000000ull, Fs::Exfat, 64, true},
    {"tiny", 2 * kGiB, Fs::Fat32, 128, true},          {"fat32-nopart", 16 * kGiB, Fs::Fat32, 128, false},
    {"fat16", 2 * kGiB, Fs::Fat16, 64, true},          {"ntfs", 16 * kGiB, Fs::Ntfs, 8, true},
    {"garbage", 16 * kGiB, Fs::Garbage, 0, true},      {"64g", 64 * kGiB, Fs::Exfat, 256, false},
    {"256g", 256 * kGiB, Fs::Exfat, 256, false},
};

// Stores the low 16 bits, low byte first whatever the host's byte order. Higher bits are dropped,
// which put32 relies on: 0x1234ABCD becomes CD AB 34 12.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}
// Fills a fixed-width field: short text is padded with spaces, long text is cut, and no terminator
// is written. boot_sector_fs compares the padding too, so "FAT32" has to be stored as eight bytes.
void text(uint8_t* p, const char* s, size_t n) {
  std::memset(p, ' ', n);
  std::memcpy(p, s, std::min(n, std::strlen(s)));
}

int fail(std::string* err, const std::string& what) {
  // The system's reason is added only when errno is set, so callers whose failure has no system
  // cause clear errno first. A null err drops the message.
  if (err) *err = what + (errno ? std::string(": ") + std::strerror(errno) : std::string());
  return -1;
}

bool exists(const std::string& host) {
  struct stat st{};
  // lstat does not follow links, so a dangling link counts as present.
  return ::lstat(host.c_str(), &st) == 0;
}

// A sparse image of `bytes` whose first sector is `sector`.
int write_image(const std::string& host, uint64_t bytes, const std::vector<uint8_t>& sector, std::string* err) {
  std::error_code ec;
  // A failure here is not reported on its own; the open below then fails and gives the reason.
  fs::create_directories(fs::path(host).parent_path(), ec);
  const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return fail(err, "cannot create " + host);
  // Truncating on open and then extending leaves a hole that reads as zeros, so a 256 GiB card
  // takes almost no disk space.
  const bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0 &&
                  ::pwrite(fd, sector.data(), sector.size(), 0) == static_cast<ssize_t>(sector.size());
  ::close(fd);
  return ok ? 0 : fail(err, "cannot write " + host);
}

// Builds a partition table with one entry, at byte 446. total_sectors must exceed kPartitionStart
// or the subtraction wraps; the smallest kind, 2 GiB, has 4194304 sectors.
std::vector<uint8_t> mbr(uint64_t total_sectors, uint8_t type) {
  std::vector<uint8_t> b(512, 0);
  uint8_t* e = b.data() + 446;
  e[4] = type;
  put32(e + 8, static_cast<uint32_t>(kPartitionStart));
  // The entry's length field has 32 bits, so a larger count is capped rather than wrapped.
  put32(e + 12, static_cast<uint32_t>(std::min<uint64_t>(total_sectors - kPartitionStart, 0xFFFFFFFFu)));
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

std::vector<uint8_t> fat16_boot_sector(uint64_t total_sectors) {
  std::vector<uint8_t> b(512, 0);
  b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
  text(&b[3], "MSDOS5.0", 8);
  put16(&b[11], 512);
  // 64 sectors per cluster keep the 2 GiB kind within FAT16's limits: 4186112 sectors make about
  // 65400 clusters, and the 256-sector table set below has 256 * 256 = 65536 entries.
  b[13] = 64;
  put16(&b[14], 1);
  b[16] = 2;
  // FAT16 has a fixed-size root directory, so its entry count is stated here; the FAT32 builder
  // leaves this field 0 and names a root cluster instead.
  put16(&b[17], 512);
  b[21] = 0xF8;
  put16(&b[22], 256);
  put32(&b[32], static_cast<uint32_t>(total_sectors));
  text(&b[54], "FAT16", 8);
  b[510] = 0x55, b[511] = 0xAA;
  return b;
}

std::vector<uint8_t> ntfs_boot_sector(uint64_t total_sectors) {
  std::vector<uint8_t> b(512, 0);
  b[0] = 0xEB, b[1] = 0x52, b[2] = 0x90;
  text(&b[3], "NTFS", 8);
  put16(&b[11], 512);
  b[13] = 8;
  // NTFS leaves the volume's last sector, which holds the backup boot sector, out of its count.
  put64(&b[40], total_sectors - 1);
  b[510] = 0x55, b[511] = 0xAA;
  return b;
}

std::vector<uint8_t> noise() {
  std::vector<uint8_t> b(512);
  // A fixed seed gives the same bytes on every run. It must not be 0, because the shifts and xors
  // below would then yield only zeros.
  uint32_t x = 0x2545F491;
  for (auto& v : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// Matches the whole name, case included. The result points into the static table, so it stays
// valid and must not be freed.
const Kind* find_kind(const std::string& name) {
  for (const Kind& k : kKinds)
    if (name == k.name) return &k;
  return nullptr;
}

uint64_t file_bytes(const std::string& host) {
  struct stat st{};
  // A missing file and an empty one both give 0, which write_partitions takes as "no such device".
  return ::stat(host.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// /proc/partitions from the images present (sizes in KiB).
void write_partitions(const std::string& root) {
  std::ostringstream s;
  s << "major minor  #blocks  name\n";
  // A 16 GiB disk is listed as 16777216 blocks, and its partition, 8192 sectors shorter, as
  // 16773120.
  if (uint64_t d = file_bytes(root + kCardDisk)) s << " 179 0 " << d / 1024 << " mmcblk0\n";
  if (uint64_t p = file_bytes(root + kCardPartition)) s << " 179 1 " << p / 1024 << " mmcblk0p1\n";
  std::ofstream(root + "/proc/partitions", std::ios::trunc) << s.str();
}

std::vector<uint8_t> read_sector(const std::string& host) {
  std::vector<uint8_t> b(512, 0);
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::pread(fd, b.data(), b.size(), 0);
  ::close(fd);
  // A failed or short read gives an empty vector, which boot_sector_fs turns into "no file
  // system", so callers need no separate check.
  if (n != 512) return {};
  return b;
}

int write_mounts(const std::string& root, const std::vector<MountEntry>& v, std::string* err) {
  std::string text;
  for (const auto& e : v) text += e.device + " " + e.dir + " " + e.type + " rw 0 0\n";
  // The table is written beside the real one and renamed over it, so a reader finds either the old
  // table or the new one. The inner block closes the stream, and so flushes it, before the rename.
  const std::string p = root + kMountsFile, tmp = p + ".new";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) return fail(err, "cannot write " + tmp);
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) return fail(err, "cannot replace " + p);
  return 0;
}

// Removes everything inside a folder (not the folder).
void empty_folder(const std::string& host) {
  std::error_code ec;
  // A missing folder counts as already empty.
  if (!fs::is_directory(host, ec)) return;
  for (const auto& e : fs::directory_iterator(host, ec)) fs::remove_all(e.path(), ec);
}

// The smallest s with 2^s >= v: 64 gives 6 and 256 gives 8. It is exact only for powers of two;
// other values round up.
unsigned log2_exact(unsigned v) {
  unsigned s = 0;
  while ((1u << s) < v) ++s;
  return s;
}

}  // namespace

std::vector<std::string> card_image_kinds() {
  std::vector<std::string> v;
  for (const Kind& k : kKinds) v.push_back(k.name);
  return v;
}

std::vector<uint8_t> fat32_boot_sector(uint64_t total_sectors, unsigned spc, const std::string& label) {
  std::vector<uint8_t> b(512, 0);
  const uint32_t reserved = 32, fats = 2;
  // Each FAT sector holds 128 four-byte entries, so with two FATs one sector of each serves 128 *
  // spc data sectors and costs two itself. Halving both terms gives this divisor: 16385 for 128
  // sectors per cluster.
  const uint64_t per_fat_div = (256ull * spc + fats) / 2;
  // Rounds up so that the table covers every cluster. The 16 GiB partitioned kind has 33546240
  // sectors: (33546240 - 32) / 16385 is just over 2047, so 2048. total_sectors must be above the
  // 32 reserved ones.
  const uint64_t spf = (total_sectors - reserved + per_fat_div - 1) / per_fat_div;
  b[0] = 0xEB, b[1] = 0x58, b[2] = 0x90;
  text(&b[3], "MSWIN4.1", 8);
  put16(&b[11], 512);
  // One byte wide, so 128 is the largest power of two that fits; standin_mkfs enforces the same
  // limit for FAT.
  b[13] = static_cast<uint8_t>(spc);
  put16(&b[14], reserved);
  b[16] = static_cast<uint8_t>(fats);
  b[21] = 0xF8;
  put16(&b[24], 63);
  put16(&b[26], 255);
  put32(&b[28], static_cast<uint32_t>(kPartitionStart));
  put32(&b[32], static_cast<uint32_t>(total_sectors));
  put32(&b[36], static_cast<uint32_t>(spf));
  // The root directory starts at cluster 2, the first data cluster in FAT numbering.
  put32(&b[44], 2);
  // Sector 1 is named as the FSInfo sector and sector 6, below, as the backup boot sector. Only
  // the boot sector itself is built here.
  put16(&b[48], 1);
  put16(&b[50], 6);
  b[64] = 0x80;
  b[66] = 0x29;
  put32(&b[67], 0x4E4F5256);
  text(&b[71], label.c_str(), 11);
  text(&b[82], "FAT32", 8);
  b[510] = 0x55, b[511] = 0xAA;
  return b;
}

std::vector<uint8_t> exfat_boot_sector(uint64_t total_sectors, unsigned spc) {
  std::vector<uint8_t> b(512, 0);
  const uint32_t fat_offset = 2048;
  // The true cluster count depends on where the heap starts, which depends on the FAT's length.
  // Counting clusters over the whole volume breaks that circle and errs towards a table slightly
  // too long.
  const uint64_t approx_clusters = total_sectors / spc;
  // Four bytes per cluster plus two reserved entries, rounded up to sectors. The exfat-8g kind has
  // 16769024 sectors, hence 262016 clusters and a FAT of 2048 sectors.
  const uint32_t fat_len = static_cast<uint32_t>(((approx_clusters + 2) * 4 + 511) / 512);
  // The heap starts on a multiple of the cluster size after the FAT: 2048 + 2048 = 4096 is already
  // a multiple of 64, which leaves 261952 clusters.
  const uint32_t heap = ((fat_offset + fat_len + spc - 1) / spc) * spc;
  const uint32_t clusters = static_cast<uint32_t>((total_sectors - heap) / spc);
  b[0] = 0xEB, b[1] = 0x76, b[2] = 0x90;
  text(&b[3], "EXFAT", 8);
  put64(&b[64], kPartitionStart);
  put64(&b[72], total_sectors);
  put32(&b[80], fat_offset);
  put32(&b[84], fat_len);
  put32(&b[88], heap);
  put32(&b[92], clusters);
  put32(&b[96], 4);
  put32(&b[100], 0x4E4F5256);
  put16(&b[104], 0x0100);
  // exFAT stores sizes as powers of two: 9 means 512-byte sectors, and the next byte is the
  // logarithm of the sectors per cluster.
  b[108] = 9;
  b[109] = static_cast<uint8_t>(log2_exact(spc));
  b[110] = 1;
  b[111] = 0x80;
  b[510] = 0x55, b[511] = 0xAA;
  return b;
}

std::string boot_sector_fs(const std::vector<uint8_t>& s) {
  // The size test comes first because the comparisons below index fixed offsets.
  if (s.size() < 512 || s[510] != 0x55 || s[511] != 0xAA) return "";
  // FAT32 has a longer header than FAT12 and FAT16, so its type text is at byte 82 instead of 54.
  if (std::memcmp(&s[82], "FAT32   ", 8) == 0 || std::memcmp(&s[54], "FAT16   ", 8) == 0 ||
      std::memcmp(&s[54], "FAT12   ", 8) == 0)
    return "vfat";
  if (std::memcmp(&s[3], "EXFAT   ", 8) == 0) return "exfat";
  return "";
}

// Replaces the card's images with a new card of the given kind. The mount table and the files in
// the card's folder are not touched.
int card_make_image(const std::string& root, const std::string& kind, std::string* err) {
  const Kind* k = find_kind(kind);
  if (k == nullptr) {
    errno = 0;
    return fail(err, "unknown card kind " + kind);
  }
  const uint64_t total = k->bytes / 512;
  const uint64_t fs_sectors = k->partition ? total - kPartitionStart : total;
  std::vector<uint8_t> sector;
  switch (k->fs) {
    case Fs::Fat32:
      sector = fat32_boot_sector(fs_sectors, k->spc, "NO NAME");
      break;
    case Fs::Exfat:
      sector = exfat_boot_sector(fs_sectors, k->spc);
      break;
    case Fs::Fat16:
      sector = fat16_boot_sector(fs_sectors);
      break;
    case Fs::Ntfs:
      sector = ntfs_boot_sector(fs_sectors);
      break;
    case Fs::Garbage:
      sector = noise();
      break;
  }
  std::error_code ec;
  // Done for every kind: a partition image left from an earlier card would otherwise still be
  // listed and be preferred by card_devices_in.
  fs::remove(root + kCardPartition, ec);
  if (k->partition) {
    // exFAT and NTFS share type 0x07, so the table alone cannot tell them apart; garbage gets it
    // as well.
    const uint8_t type = k->fs == Fs::Fat32 ? 0x0C : k->fs == Fs::Fat16 ? 0x06 : 0x07;
    if (write_image(root + kCardDisk, k->bytes, mbr(total, type), err) != 0 ||
        write_image(root + kCardPartition, fs_sectors * 512, sector, err) != 0)
      return -1;
  } else if (write_image(root + kCardDisk, k->bytes, sector, err) != 0) {
    return -1;
  }
  write_partitions(root);
  return 0;
}

uint64_t card_device_bytes(const std::string& root) { return file_bytes(root + kCardDisk); }

std::vector<MountEntry> read_mounts(const std::string& root) {
  std::vector<MountEntry> v;
  std::ifstream f(root + kMountsFile);
  for (std::string line; std::getline(f, line);) {
    std::istringstream s(line);
    MountEntry e;
    // Takes the first three words and skips shorter lines. The options are not kept, so rewriting
    // the table gives every line "rw 0 0". A missing table reads as empty.
    if (s >> e.device >> e.dir >> e.type) v.push_back(e);
  }
  return v;
}

int mount_add(const std::string& root, const MountEntry& e, std::string* err) {
  auto v = read_mounts(root);
  for (const auto& m : v)
    if (m.dir == e.dir) return 0;
  v.push_back(e);
  return write_mounts(root, v, err);
}

int mount_remove(const std::string& root, const std::string& what, std::string* err) {
  auto v = read_mounts(root);
  const size_t before = v.size();
  // Accepts a folder or a device, and removes every matching entry.
  std::erase_if(v, [&](const MountEntry& m) { return m.dir == what || m.device == what; });
  if (v.size() == before) {
    errno = 0;
    return fail(err, what + ": not mounted.");
  }
  return write_mounts(root, v, err);
}

int standin_mount(const std::vector<std::string>& argv) {
  std::vector<std::string> words;
  for (size_t i = 1; i < argv.size(); ++i) {
    // The word after -t or -o is skipped so that it is not taken for the device. The requested
    // type has no effect; the boot sector decides.
    if (argv[i] == "-t" || argv[i] == "-o") {
      ++i;
      continue;
    }
    if (!argv[i].empty() && argv[i][0] != '-') words.push_back(argv[i]);
  }
  if (words.size() != 2) {
    std::fprintf(stderr, "mount: bad usage\n");
    return 1;
  }
  const std::string& dev = words[0];
  const std::string& dir = words[1];
  // Harmless before the existence check: a missing device just gives "", and the test below
  // reports it first.
  const std::string fs_type = boot_sector_fs(read_sector(path(dev)));
  if (!exists(path(dev))) {
    std::fprintf(stderr, "mount: %s: special device %s does not exist.\n", dir.c_str(), dev.c_str());
    // As with the real mount, 32 means the mount failed and 1 means wrong usage.
    return 32;
  }
  std::error_code ec;
  if (!fs::is_directory(path(dir), ec)) {
    std::fprintf(stderr, "mount: %s: mount point does not exist.\n", dir.c_str());
    return 32;
  }
  if (fs_type.empty()) {
    std::fprintf(stderr, "mount: %s: wrong fs type, bad option, bad superblock on %s.\n", dir.c_str(), dev.c_str());
    return 32;
  }
  for (const auto& m : read_mounts(root())) {
    if (m.dir != dir) continue;
    if (m.device == dev) return 0;  // already there: nothing to do
    std::fprintf(stderr, "mount: %s: %s already mounted on %s.\n", dir.c_str(), m.device.c_str(), dir.c_str());
    return 32;
  }
  std::string err;
  if (mount_add(root(), {dev, dir, fs_type}, &err) != 0) {
    std::fprintf(stderr, "mount: %s\n", err.c_str());
    return 32;
  }
  return 0;
}

int standin_umount(const std::vector<std::string>& argv) {
  std::string target;
  // If several words are given, the last one wins.
  for (size_t i = 1; i < argv.size(); ++i)
    if (!argv[i].empty() && argv[i][0] != '-') target = argv[i];
  if (target.empty()) {
    std::fprintf(stderr, "umount: bad usage\n");
    return 1;
  }
  std::string err;
  if (mount_remove(root(), target, &err) != 0) {
    std::fprintf(stderr, "umount: %s\n", err.c_str());
    return 32;
  }
  return 0;
}

int standin_mkfs(const std::vector<std::string>& argv, bool exfat) {
  const char* prog = exfat ? "mkexfatfs" : "mkfs.fat";
  std::string dev, label = "NO NAME";
  unsigned spc = exfat ? 64 : 64;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Takes an option's value either attached, as in "-s64", or from the next word, as in "-s 64",
    // in which case it moves i on. An option at the very end gives "".
    auto value = [&](size_t cut) { return a.size() > cut ? a.substr(cut) : (i + 1 < argv.size() ? argv[++i] : ""); };
    if (a.rfind("-s", 0) == 0) {
      const std::string v = value(2);
      char* end = nullptr;
      const unsigned long n = std::strtoul(v.c_str(), &end, 10);
      const unsigned long max = exfat ? 65536 : 128;
      // n & (n - 1) is 0 only for powers of two: 64 & 63 is 0, but 48 & 47 is 32. Zero would pass
      // that test, so it is refused separately.
      if (v.empty() || *end != '\0' || n == 0 || n > max || (n & (n - 1)) != 0) {
        std::fprintf(stderr, "%s: invalid number of sectors per cluster: %s\n", prog, v.c_str());
        return 1;
      }
      spc = static_cast<unsigned>(n);
    } else if (a.rfind("-n", 0) == 0) {
      label = value(2);
    } else if (a.rfind("-F", 0) == 0 || a.rfind("-i", 0) == 0) {
      // Called only to step over the value, which would otherwise be taken for the device.
      value(2);
    } else if (!a.empty() && a[0] != '-') {
      dev = a;
    }
  }
  if (dev.empty()) {
    std::fprintf(stderr, "%s: no device given\n", prog);
    return 1;
  }
  const std::string host = path(dev);
  if (!exists(host)) {
    std::fprintf(stderr, "%s: unable to open %s: No such file or directory\n", prog, dev.c_str());
    return 1;
  }
  for (const auto& m : read_mounts(root())) {
    // The whole disk is also busy while its partition is mounted, because formatting it would
    // destroy that file system.
    if (m.device == dev || (dev == kCardDisk && m.device == kCardPartition)) {
      std::fprintf(stderr, "%s: %s contains a mounted filesystem: Device or resource busy\n", prog, dev.c_str());
      return 1;
    }
  }
  // Checked before anything is written, so a simulated failure leaves the card's files and boot
  // sector as they were.
  if (exists(root() + kFormatFails)) {
    std::fprintf(stderr, "%s: %s: Input/output error\n", prog, dev.c_str());
    return 1;
  }
  const uint64_t sectors = file_bytes(host) / 512;
  // 65536 sectors are 32 MiB. The limit also keeps the subtractions in the sector builders from
  // wrapping on an empty image.
  if (sectors < 65536) {
    std::fprintf(stderr, "%s: %s: too small\n", prog, dev.c_str());
    return 1;
  }
  // A fresh file system holds nothing of the old one.
  empty_folder(path(kCardMount));
  const std::vector<uint8_t> sector = exfat ? exfat_boot_sector(sectors, spc) : fat32_boot_sector(sectors, spc, label);
  // Opened without truncation: the image's length is the card's size and must survive formatting.
  const int fd = ::open(host.c_str(), O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::pwrite(fd, sector.data(), sector.size(), 0) == 512 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "%s: %s: %s\n", prog, dev.c_str(), std::strerror(errno));
    return 1;
  }
  // Formatting the whole device overwrites the partition table.
  if (dev == kCardDisk) {
    std::error_code ec;
    // Must precede write_partitions, which lists whatever images exist.
    fs::remove(path(kCardPartition), ec);
  }
  write_partitions(root());
  if (exfat)
    std::printf("mkexfatfs 1.3.0\nCreating... done.\nFlushing... done.\nFile system created successfully.\n");
  else
    std::printf("mkfs.fat 4.2 (2021-01-31)\n%s has %llu sectors, %u sectors per cluster\n", dev.c_str(),
                static_cast<unsigned long long>(sectors), spc);
  return 0;
}

// Moves the images aside by renaming, so their contents survive until card_devices_in. An image
// that is not there is skipped.
int card_devices_out(const std::string& root, std::string* err) {
  const std::string away = root + kDevicesAway;
  std::error_code ec;
  fs::create_directories(away, ec);
  for (const char* d : {kCardDisk, kCardPartition}) {
    const std::string from = root + d;
    if (exists(from) && ::rename(from.c_str(), (away + "/" + fs::path(d).filename().string()).c_str()) != 0)
      return fail(err, "cannot take out " + from);
  }
  // The result is ignored because the card need not have been mounted.
  mount_remove(root, kCardMount, nullptr);
  write_partitions(root);
  return 0;
}

int card_devices_in(const std::string& root, std::string* err) {
  const std::string away = root + kDevicesAway;
  for (const char* d : {kCardDisk, kCardPartition}) {
    const std::string from = away + "/" + fs::path(d).filename().string();
    if (exists(from) && ::rename(from.c_str(), (root + d).c_str()) != 0) return fail(err, "cannot put back " + from);
  }
  write_partitions(root);
  // The device's hotplug mounts a card it can read.
  const std::string dev = exists(root + kCardPartition) ? kCardPartition : kCardDisk;
  const std::string fs_type = boot_sector_fs(read_sector(root + dev));
  // A card whose type is not recognised stays unmounted, and that still counts as success.
  if (!fs_type.empty()) return mount_add(root, {dev, kCardMount, fs_type}, err);
  return 0;
}

int card_set_format_fails(const std::string& root, bool on, std::string* err) {
  const std::string p = root + kFormatFails;
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  if (on) {
    std::ofstream f(p, std::ios::trunc);
    f << "on\n";
    if (!f) return fail(err, "cannot write " + p);
  } else if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return fail(err, "cannot remove " + p);
  }
  return 0;
}

}  // namespace board
