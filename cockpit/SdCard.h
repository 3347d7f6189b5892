// The memory card as cockpit checks it before trusting it: mounted at
// /mnt/SD0, which file system its first sector announces, and whether it is
// formatted as this system formats cards (FAT32 with 64 KiB clusters, or
// exFAT) with its capacity. The boot sector is the first 256 bytes of
// /dev/mmcblk0p1, or of /dev/mmcblk0 when the partition cannot be opened.
// Every field taken from the card is bounds-checked before it is used, and
// capacities are whole (a 64 GiB card is 65536 MiB, not 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* kSdMount = "/mnt/SD0";
constexpr const char* kSdDisk = "/dev/mmcblk0";
constexpr const char* kSdPartition = "/dev/mmcblk0p1";
constexpr size_t kBootSectorBytes = 256;
// The smallest card the start-up check takes.
constexpr uint32_t kMinCardMiB = 7168;

// Whether /proc/mounts lists /mnt/SD0.
bool isSdCardMounted();
// 1 a file system this system can use (FAT32, exFAT), 2 one it cannot
// (NTFS, FAT12/16), 0 no card or nothing recognised.
int getSdCardFsType();
// 1 usable (FAT32 with 64 KiB clusters, or exFAT) with its capacity in MiB;
// 2 neither FAT32 nor exFAT; 0 a FAT32 card with a bad sector or cluster size
// or no capacity, an exFAT card with impossible geometry, or no card.
int probeSdCardFormat(uint32_t* capacityMiB);
// 0 when the sector names exFAT (the capacity then set), else 1.
int probeExfat(const uint8_t* bootSector, uint32_t* capacityMiB);
// 1 once /mnt/SD0 is mounted, 0 when no card device exists or the mount
// keeps failing (tried once a second, at most `tries` times).
int mountSdCard(int tries = 10);
// Runs the card formatter (mkexfatfs on the whole device, or mkdosfs with 64
// KiB clusters on the partition), echoing its output. Its exit status: 0 only
// when the formatter says it succeeded; -1 when it could not be started.
int formatSdCard(bool exfat, const std::string& device);
// "/sbin/reboot", then waits for the system to end the process.
[[noreturn]] void run_reboot_cmd();
