// The SD card as block devices, file systems and a mount table.
//
// The card is /dev/mmcblk0 with one partition /dev/mmcblk0p1 (or, for a card
// formatted on the whole device, no partition). On the board each is an
// image file under the root, sparse at the card's full size; only the first
// sector holds anything: the whole device an MBR with one partition entry,
// the partition (or the whole device without one) the file system's boot
// sector, laid out as FAT and exFAT define them. The files
// of the card live in the board's /mnt/SD0 folder whatever the images say.
//
// /proc/mounts is a board file kept by the mount and umount stand-ins; the
// formatters (mkdosfs, mkexfatfs) empty /mnt/SD0 as a real format would,
// write a fresh boot sector of the kind asked for, drop the partition when
// they format the whole device, and fail (status 1) while
// board/card/format-fails exists or while the device is mounted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {

constexpr const char* kCardDisk = "/dev/mmcblk0";
constexpr const char* kCardPartition = "/dev/mmcblk0p1";
constexpr const char* kMountsFile = "/proc/mounts";

// Card kinds `boardsim card DIR image KIND` makes:
//   fat32-64k   16 GiB, FAT32, 64 KiB clusters (as this system formats; the
//               layout's card)
//   fat32-32k   16 GiB, FAT32, 32 KiB clusters (as a PC formats)
//   exfat-8g    8 GiB, exFAT, 32 KiB clusters
//   exfat-small 4 GB (decimal), exFAT: below the size the system takes
//   tiny        2 GiB, FAT32, 64 KiB clusters
//   fat32-nopart 16 GiB, FAT32 64 KiB on the whole device (no partition)
//   fat16       2 GiB, FAT16
//   ntfs        16 GiB, NTFS
//   garbage     16 GiB, a boot sector of noise
//   64g, 256g   64 GiB / 256 GiB, exFAT with 128 KiB clusters on the whole
//               device (as this system formats cards over 32 GiB)
// The kind names, in that order.
std::vector<std::string> card_image_kinds();

// Writes the images of a kind on the board in `root` (absolute host root),
// with /proc/partitions; the mount table and the card's files are left as
// they are. 0, or -1 with *err.
int card_make_image(const std::string& root, const std::string& kind, std::string* err);

// The size in bytes of the card device, 0 when there is none.
uint64_t card_device_bytes(const std::string& root);

// Boot sectors, 512 bytes each, for `total_sectors` of 512 bytes.
std::vector<uint8_t> fat32_boot_sector(uint64_t total_sectors, unsigned sectors_per_cluster, const std::string& label);
std::vector<uint8_t> exfat_boot_sector(uint64_t total_sectors, unsigned sectors_per_cluster);

// The mount table: entries (device, directory) of the board's /proc/mounts.
struct MountEntry {
  std::string device, dir, type;
};
std::vector<MountEntry> read_mounts(const std::string& root);
// Adds or removes the entry for `dir`; 0 or -1 with *err.
int mount_add(const std::string& root, const MountEntry& e, std::string* err);
int mount_remove(const std::string& root, const std::string& dir_or_device, std::string* err);

// The file system a boot sector announces: "vfat", "exfat", or "" for none
// the board's mount takes.
std::string boot_sector_fs(const std::vector<uint8_t>& sector);

// The stand-ins' work, on the board in board::root(): argv as the program got
// it; the exit status. Messages go to standard error / output as the real
// programs print them.
int standin_mount(const std::vector<std::string>& argv);
int standin_umount(const std::vector<std::string>& argv);
int standin_mkfs(const std::vector<std::string>& argv, bool exfat);

// The card's block devices leave with the card and come back with it.
int card_devices_out(const std::string& root, std::string* err);
int card_devices_in(const std::string& root, std::string* err);

// format-fails: the formatters fail while it is on.
int card_set_format_fails(const std::string& root, bool on, std::string* err);

}  // namespace board
