// Card probing on the board's card kinds (made by `boardsim card image`),
// mounting through the mount stand-in, formatting through the formatter
// stand-ins, and a failing format reported.
#include "SdCard.h"

#include <filesystem>

#include "board/card_image.h"
#include "testing/testing.h"

using cockpit::testing::runHostTool;
using cockpit::testing::writeHostFile;

namespace {

class SdCardTest : public cockpit::testing::BoardTest {
 protected:
  static int card(const std::vector<std::string>& args) { return cockpit::testing::runBoardsim("card", args); }
  // The umount stand-in, as the device runs it.
  int unmount() const { return runHostTool({at("/bin/umount"), "/mnt/SD0"}); }
};

TEST_F(SdCardTest, ProbeTableOnTheBoardsCards) {
  // Type and probe may disagree: fat32-32k is a known file system with the wrong cluster size (1,
  // then 0), and garbage is no known type (0) yet "neither FAT32 nor exFAT" to the probe (2).
  struct Case {
    const char* kind;
    int type, probe;
    uint32_t min_mib, max_mib;  // capacity when probe is 1
    bool usable;                // what the start-up check makes of it
  } cases[] = {
      {"fat32-64k", 1, 1, 16300, 16384, true},   {"fat32-32k", 1, 0, 0, 0, false},
      {"exfat-8g", 1, 1, 8188, 8188, true},      {"exfat-small", 1, 1, 3810, 3810, false},
      {"tiny", 1, 1, 2000, 2048, false},         {"fat32-nopart", 1, 1, 16300, 16384, true},
      {"fat16", 2, 2, 0, 0, false},              {"ntfs", 2, 2, 0, 0, false},
      {"garbage", 0, 2, 0, 0, false},            {"64g", 1, 1, 65536, 65536, true},
      {"256g", 1, 1, 262144, 262144, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(card({"image", c.kind}), 0);
    // These three kinds have no partition node, so their sector can only come from the whole disk,
    // which exercises the fallback in the reader.
    EXPECT_EQ(std::filesystem::exists(at(kSdPartition)), std::string(c.kind) != "fat32-nopart" &&
                                                             std::string(c.kind) != "64g" &&
                                                             std::string(c.kind) != "256g");
    EXPECT_EQ(getSdCardFsType(), c.type);
    // 12345 lies in none of the capacity ranges above, so a probe that returned 1 without setting
    // the capacity would fail.
    uint32_t mib = 12345;
    EXPECT_EQ(probeSdCardFormat(&mib), c.probe);
    if (c.probe == 1) {
      EXPECT_GE(mib, c.min_mib);
      EXPECT_LE(mib, c.max_mib);
    }
    // A good format is not enough: exfat-8g with 8188 MiB passes the 7168 limit, exfat-small with
    // 3810 does not.
    EXPECT_EQ(c.probe == 1 && mib >= kMinCardMiB, c.usable);
  }
  EXPECT_NE(card({"image", "no-such-kind"}), 0);
}

// Boot sectors a card could carry that no formatter writes: the arithmetic
// must neither wrap nor divide by zero, and the result is "unusable".
TEST_F(SdCardTest, HostileBootSectorsAreRefused) {
  auto fat32 = [](uint64_t total) { return board::fat32_boot_sector(total, 128, "X"); };
  // Each case overwrites bytes at one offset of a built sector, so that field decides the result.
  // Bytes 01 02 read as 513; a FAT of 0xFFFFFFFF sectors exceeds the 2^25 sectors of the card,
  // leaving no clusters; an exFAT cluster shift of 30 is above the limit of 25 - 9 = 16 for
  // 512-byte sectors.
  struct Case {
    const char* what;
    std::vector<uint8_t> sector;
    int at;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"sector size 0", fat32(1 << 25), 11, {0, 0}},
      {"sector size 513", fat32(1 << 25), 11, {0x01, 0x02}},
      {"no clusters per sector", fat32(1 << 25), 13, {0}},
      {"FAT bigger than the card", fat32(1 << 25), 36, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"no sectors", fat32(1 << 25), 32, {0, 0, 0, 0}},
      {"exFAT sector shift 40", board::exfat_boot_sector(1 << 25, 64), 108, {40}},
      {"exFAT cluster shift 30", board::exfat_boot_sector(1 << 25, 64), 109, {30}},
      {"exFAT 2^63 sectors", board::exfat_boot_sector(1 << 25, 64), 72, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"exFAT no sectors", board::exfat_boot_sector(1 << 25, 64), 72, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::copy(c.bytes.begin(), c.bytes.end(), c.sector.begin() + c.at);
    ASSERT_TRUE(writeHostFile(at(kSdPartition), std::string(c.sector.begin(), c.sector.end())));
    uint32_t mib = 1;
    EXPECT_EQ(probeSdCardFormat(&mib), 0);
  }
}

TEST_F(SdCardTest, NoCardDevice) {
  // Must come first: mountSdCard returns 1 without looking for a device while the mount is still
  // listed.
  ASSERT_EQ(unmount(), 0);
  // Both nodes have to go, since either one is enough to read a boot sector or try a mount.
  std::filesystem::remove(at(kSdPartition));
  std::filesystem::remove(at(kSdDisk));
  uint32_t mib = 1;
  EXPECT_EQ(getSdCardFsType(), 0);
  EXPECT_EQ(probeSdCardFormat(&mib), 0);
  EXPECT_EQ(mountSdCard(), 0);
}

TEST_F(SdCardTest, MountAndUnmountThroughTheStandIns) {
  EXPECT_TRUE(isSdCardMounted());
  ASSERT_EQ(unmount(), 0);
  EXPECT_FALSE(isSdCardMounted());
  EXPECT_EQ(mountSdCard(), 1);
  EXPECT_TRUE(isSdCardMounted());
  const auto m = board::read_mounts(board_.root());
  ASSERT_EQ(m.size(), 1u);
  // Both nodes exist at this point, and the partition is preferred.
  EXPECT_EQ(m[0].device, kSdPartition);
  EXPECT_EQ(m[0].type, "vfat");

  // A card without a partition is mounted through the whole device; one the
  // mount cannot read is reported after the bounded retries.
  ASSERT_EQ(unmount(), 0);
  ASSERT_EQ(card({"image", "64g"}), 0);
  EXPECT_EQ(mountSdCard(), 1);
  EXPECT_EQ(board::read_mounts(board_.root()).at(0).device, kSdDisk);
  EXPECT_EQ(board::read_mounts(board_.root()).at(0).type, "exfat");
  ASSERT_EQ(unmount(), 0);
  ASSERT_EQ(card({"image", "ntfs"}), 0);
  // Two tries instead of the default ten, because each failed round sleeps for a second.
  EXPECT_EQ(mountSdCard(2), 0);
}

TEST_F(SdCardTest, FormatsMakeTheCardUsableAndEmpty) {
  ASSERT_EQ(card({"image", "fat32-32k"}), 0);
  std::filesystem::create_directories(at("/mnt/SD0/Driving"));
  // A leftover file, so that the emptiness check below proves the format wiped the card.
  ASSERT_TRUE(writeHostFile(at("/mnt/SD0/Driving/old.avi"), "x"));
  uint32_t mib = 0;
  // The card starts out refused for its 32 KiB clusters, so the later result of 1 can only come
  // from the format.
  ASSERT_EQ(probeSdCardFormat(&mib), 0);
  EXPECT_NE(formatSdCard(false, kSdPartition), 0) << "a mounted card is busy";
  ASSERT_EQ(unmount(), 0);
  EXPECT_EQ(formatSdCard(false, kSdPartition), 0);
  EXPECT_EQ(probeSdCardFormat(&mib), 1);
  // The bound is below 16384 because the FAT32 capacity leaves out the reserved sectors and the
  // FATs.
  EXPECT_GT(mib, 16000u);
  EXPECT_TRUE(std::filesystem::is_empty(at("/mnt/SD0")));

  ASSERT_EQ(card({"image", "256g"}), 0);
  EXPECT_EQ(formatSdCard(true, kSdDisk), 0);
  // Formatting the whole disk must not bring up a partition node, or later probes would read that
  // instead.
  EXPECT_FALSE(std::filesystem::exists(at(kSdPartition)));
  EXPECT_EQ(probeSdCardFormat(&mib), 1);
  EXPECT_EQ(mib, 262144u);
}

TEST_F(SdCardTest, FailingFormatIsReported) {
  ASSERT_EQ(unmount(), 0);
  ASSERT_EQ(card({"image", "fat32-32k"}), 0);
  ASSERT_EQ(card({"format-fails", "on"}), 0);
  EXPECT_NE(formatSdCard(false, kSdPartition), 0);
  uint32_t mib = 0;
  // The clusters are still 32 KiB, so the probe refuses the card as before.
  EXPECT_EQ(probeSdCardFormat(&mib), 0) << "the card is as it was";
  ASSERT_EQ(card({"format-fails", "off"}), 0);
  // The same call succeeds once the fault is switched off, which shows that the fault alone caused
  // the failure.
  EXPECT_EQ(formatSdCard(false, kSdPartition), 0);
  EXPECT_EQ(probeSdCardFormat(&mib), 1);
}

TEST_F(SdCardTest, RemovedCardTakesItsDevicesAndMountAlong) {
  ASSERT_EQ(card({"remove"}), 0);
  EXPECT_FALSE(isSdCardMounted());
  EXPECT_EQ(getSdCardFsType(), 0);
  EXPECT_EQ(mountSdCard(), 0);
  ASSERT_EQ(card({"insert"}), 0);
  // The simulated insert restores the mount as well; mountSdCard is not called after it.
  EXPECT_TRUE(isSdCardMounted());
  EXPECT_EQ(getSdCardFsType(), 1);
}

}  // namespace
