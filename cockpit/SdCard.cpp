// Memory-card probing, mounting and formatting.
#include "SdCard.h"

#include <fcntl.h>
#include <mntent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "DeviceUtil.h"
#include "FileUtil.h"
#include "Log.h"
#include "board/device.h"
#include "board/paths.h"
#include "board/run.h"

namespace {

// Judges a memory card by its boot sector and runs the programs that mount it, format it or
// restart the system. getSdCardFsType looks at signatures alone, while probeSdCardFormat goes on
// to geometry and capacity and leaves exFAT sectors to probeExfat. Each of the two reads the
// sector afresh, so no result is kept between calls and a changed card is seen at the next one.
// Mounting is judged by the mount table, not by the mount command's status.
const char* const kLog = "SdCard";

// Built byte by byte, so the field may lie at an odd address and the host's byte order does not
// matter: bytes 00 02 give 0x0200, 512.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Compares without the terminating zero. The caller must keep offset plus text inside the sector;
// the furthest use here ends at 82 + 8 = 90.
bool has(const uint8_t* bs, size_t at, const char* text) { return std::memcmp(bs + at, text, std::strlen(text)) == 0; }

// The boot sector; false when neither device can be opened. A short read
// leaves zeros (read errors are not looked at: whatever was read is judged).
bool read_boot_sector(uint8_t bs[kBootSectorBytes]) {
  // Zeros match none of the signatures, so an empty or failed read is judged as nothing recognised
  // instead of by leftover stack bytes.
  std::memset(bs, 0, kBootSectorBytes);
  int fd = board::dev_open(kSdPartition, O_RDONLY);
  if (fd < 0) fd = board::dev_open(kSdDisk, O_RDONLY);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < kBootSectorBytes) {
    const ssize_t n = board::dev_read(fd, bs + got, kBootSectorBytes - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  board::dev_close(fd);
  return true;
}

}  // namespace

bool isSdCardMounted() {
  FILE* m = ::setmntent(board::path("/proc/mounts").c_str(), "r");
  if (m == nullptr) return false;
  bool found = false;
  while (mntent* e = ::getmntent(m)) {
    // Only the mount point is compared, so whatever device is mounted there counts.
    if (std::strcmp(e->mnt_dir, kSdMount) == 0) {
      std::printf("sdcard exist\n");
      found = true;
    }
  }
  ::endmntent(m);
  return found;
}

// A result of 1 is weaker than a successful probe: FAT32 with 32 KiB clusters gives 1 here but 0
// from probeSdCardFormat. The texts sit at 82 for FAT32, 54 for FAT12/16 and 3 for NTFS and exFAT.
int getSdCardFsType() {
  uint8_t bs[kBootSectorBytes];
  if (!read_boot_sector(bs)) return 0;
  if (has(bs, 82, "FAT32   ")) return 1;
  if (has(bs, 3, "NTFS")) return 2;
  if (has(bs, 3, "EXFAT")) return 1;
  if (has(bs, 82, "MSWIN") || has(bs, 54, "FAT16   ") || has(bs, 54, "MSDOS")) return 2;
  if (has(bs, 54, "FAT12   ")) return 2;
  return 0;
}

int probeExfat(const uint8_t* bs, uint32_t* capacityMiB) {
  // The capacity is left untouched on this path, so the caller must have set it beforehand.
  if (!has(bs, 3, "EXFAT   ")) {
    std::printf("exFAT file system is not found \n");
    return 1;
  }
  // Both bytes are powers of two: 9 means 512-byte sectors, and with a cluster shift of 8 the
  // cluster is 1 << 17, 128 KiB.
  const unsigned sector_shift = bs[108], cluster_shift = bs[109];
  const uint64_t sectors = le64(bs + 72);
  const uint32_t clusters = le32(bs + 92);
  // exFAT's own limits: 512..4096-byte sectors, clusters of at
  // most 32 MiB, so the shifts below never overflow.
  if (sector_shift < 9 || sector_shift > 12 || cluster_shift > 25 - sector_shift || sectors > (1ull << 52)) {
    std::printf("exFAT geometry out of range\n");
    *capacityMiB = 0;
    // Still 0, because the sector does name exFAT; the zero capacity is what tells
    // probeSdCardFormat to refuse the card.
    return 0;
  }
  // For example, 2^25 sectors with shift 9 make 2^34 bytes, 16384 MiB.
  const uint64_t mib = (sectors << sector_shift) >> 20;
  *capacityMiB = mib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mib);
  std::printf("Sector size               %10u\n", 1u << sector_shift);
  std::printf("Cluster size              %10u\n", 1u << (sector_shift + cluster_shift));
  std::printf("Sectors count             %10llu\n", static_cast<unsigned long long>(sectors));
  std::printf("Clusters count            %10u\n", clusters);
  std::printf("Capacity                  %10u MByte\n", *capacityMiB);
  return 0;
}

int probeSdCardFormat(uint32_t* capacityMiB) {
  *capacityMiB = 0;
  std::printf("probing at offset 0x%llx\n", 0ull);
  uint8_t bs[kBootSectorBytes];
  if (!read_boot_sector(bs)) return 0;
  if (!has(bs, 82, "FAT32   ")) {
    if (!has(bs, 3, "EXFAT   ")) return 2;
    probeExfat(bs, capacityMiB);
    return *capacityMiB > 0 ? 1 : 0;
  }
  const uint32_t bps = le16(bs + 11);
  // Besides refusing odd sizes, this keeps zero out of the divisions by bps below.
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) {
    std::printf("Invalid Sector Size\n");
    return 0;
  }
  const uint32_t spc = bs[13];
  const uint32_t cluster_kb = bps * spc / 1024;
  std::printf("cluster size =  %d KByte\n", static_cast<int>(cluster_kb));
  // 512 * 128 / 1024 = 64 passes, 512 * 64 / 1024 = 32 does not. Passing also proves spc is not
  // zero, which the cluster count divides by.
  if (cluster_kb != 64) {
    std::printf("Disk cluster_size Error\n");
    return 0;
  }
  const uint64_t reserved = le16(bs + 14), fats = bs[16], root_entries = le16(bs + 17);
  uint64_t total = le16(bs + 19);
  // A zero 16-bit count means the value is in the 32-bit field; the FAT size below follows the
  // same rule.
  if (total == 0) total = le32(bs + 32);
  uint64_t spf = le16(bs + 22);
  if (spf == 0) spf = le32(bs + 36);
  // Directory entries take 32 bytes each, rounded up to whole sectors; with no entries this is (0
  // + 511) / 512 = 0.
  const uint64_t root_sectors = (root_entries * 32 + bps - 1) / bps;
  const uint64_t meta = reserved + root_sectors + fats * spf;
  // A boot sector whose own areas do not fit its size has no data area.
  const uint64_t clusters = total > meta ? (total - meta) / spc : 0;
  // Printed for information only; the type named here does not change the result.
  std::printf("%s\n", clusters < 4085 ? "FAT12" : clusters < 65525 ? "FAT16" : "FAT32");
  // Counts the data area alone, so the capacity comes out a little below the card's raw size.
  const uint64_t bytes = clusters * spc * bps;
  if (bytes == 0) {
    std::printf("Disk Capacity Error\n");
    return 0;
  }
  const uint64_t mib = bytes >> 20;
  *capacityMiB = mib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mib);
  return 1;
}

int mountSdCard(int tries) {
  for (int i = 0; i < tries; ++i) {
    if (isSdCardMounted()) return 1;
    // The nodes are looked up again in each round, so a card pulled between tries ends the loop at
    // once.
    if (cockpit::pathExists(kSdPartition))
      runCommand({"/bin/mount", kSdPartition, kSdMount});
    else if (cockpit::pathExists(kSdDisk))
      runCommand({"/bin/mount", kSdDisk, kSdMount});
    else
      return 0;
    if (isSdCardMounted()) return 1;
    ::sleep(1);
  }
  CLOG_AS(kLog, "%s: mount keeps failing", kSdMount);
  return 0;
}

int formatSdCard(bool exfat, const std::string& device) {
  // For mkdosfs, 128 sectors of 512 bytes make the 64 KiB clusters that probeSdCardFormat insists
  // on; changing it would make freshly formatted cards fail the probe.
  const std::vector<std::string> cmd =
      exfat ? std::vector<std::string>{"/nand1/mkexfatfs", "-n", "NORVELLE", "-s", "256", device}
            : std::vector<std::string>{"/nand1/mkdosfs", "-v", "-I", "-n", "NORVELLE", "-s128", device};
  CLOG_AS(kLog, "%s", board::join_words(cmd).c_str());
  std::string out;
  const int rc = board::run_capture(cmd, &out);
  if (rc < 0) {
    std::printf("Failed to run command\n");
    return -1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // The word "busy" in the output only holds back this log line; the caller is told by rc alone.
  if (out.find("busy") == std::string::npos && rc == 0) CLOG_AS(kLog, "Format Ending...");
  if (rc != 0) CLOG_AS(kLog, "format of %s failed (status %d)", device.c_str(), rc);
  return rc;
}

void run_reboot_cmd() {
  runCommand({"/sbin/reboot"});
  // pause returns after a handled signal, so the loop is needed to keep the promise never to
  // return.
  for (;;) ::pause();
}
