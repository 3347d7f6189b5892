// Recording names, close-out, folder indexes, quotas, recycling and the
// start-up repair, on fixture cards (sparse files) of a temporary board.
#include "disk/disk.vonk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>

#include "board/card_size.h"
#include "board/clock.h"
#include "board/journal.h"
#include "board/node.h"
#include "board/testing.h"
#include "testing/media.h"
#include "system/system.config.h"
#include "system/system.manager.h"
#include "system/system.modules.h"
#include "system/system.ops.h"

namespace fenwix {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t MB = 1000000;

DiskSpace g_space{64000 * MB, 0};
int fixture_probe(const char*, DiskSpace* out) {
  *out = g_space;
  return 0;
}

class Disk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    ASSERT_EQ(init_message_queues(), 1);
    SystemConfig* c = GetSystemConfig();
    std::memset(c, 0, sizeof *c);
    SetSystemConfigDefaults(c, 0, 0);  // shares 75, 0, 20, 1, 4
    g_space = DiskSpace{64000 * MB, DISK_RESERVE_BYTES + 1000 * MB};
    disk_set_space_probe(fixture_probe);
    disk_set_removal_pause_ms(0);
    for (const char* f : {"Driving", "Event", "Parking", "Images", "Keeping"})
      fs::create_directories(board_.at(std::string("/mnt/SD0/") + f));
    // One camera unless a test plugs the rear one in.
    fs::create_directories(board_.at("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060"));
    ASSERT_EQ(board::write_node(kPresence, "0\n"), 0);
  }
  static constexpr const char* kPresence = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check";
  void TearDown() override {
    disk_set_space_probe(nullptr);
    disk_set_removal_pause_ms(5000);
    qx_disk_manage_init("/mnt/SD0/none", 1);  // leave no index behind
    // ... and the card root as the next test's names expect it: that init
    // failed on a base with no folders and left it as the base.
    std::snprintf(disk_state()->base, sizeof disk_state()->base, "%s", "/mnt/SD0");
  }
  // A file of `size` bytes that takes no space (sparse).
  void card_file(const std::string& logical, uint64_t size) {
    fs::create_directories(fs::path(board_.at(logical)).parent_path());
    std::ofstream(board_.at(logical)).close();
    fs::resize_file(board_.at(logical), size);
  }
  bool on_card(const std::string& logical) { return fs::exists(board_.at(logical)); }
  std::vector<int32_t> reports() {
    std::vector<int32_t> codes;
    ControlMessage m{};
    while (recv_control_message(&m, dashcam::MBOX_UI, true) > 0) codes.push_back(m.code);
    return codes;
  }
  static std::string name(int minute, const char* tag, const char* tail = "D1") {
    char b[64];
    std::snprintf(b, sizeof b, "20260101-10%02d00_%s_%s.avi", minute, tag, tail);
    return b;
  }
  board::testing::TempBoard board_;
};

TEST(DiskNames, StrictRecordingForm) {
  struct Case {
    const char* n;
    bool ok;
  } cases[] = {
      {"20260101-103000_NOR_D1.avi", true},
      {"20260101-103000_nnn_p2.AVI", true},
      {"20260101-103000_KEP_D2.avi", true},
      {"20260101-103000_IMG_C1.jpg", true},
      {"x20260101-103000_NOR_D1.avi", false},
      {"20260101-103000_NOR_D1.avi.bak", false},
      {"20260101-103000_NOR_D1xavi", false},
      {"2026010-1103000_NOR_D1.avi", false},
      {"20260101-103000_NO1_D1.avi", false},
      {"20260101-103000_NOR_11.avi", false},
      {"20260101-103000_NOR_D1.av;", false},
      {"notes_NNN.txt", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(disk_is_recording_name(c.n), c.ok) << c.n;
}

TEST_F(Disk, NewNamesCarryTagModeAndCameraCount) {
  char d[128] = "untouched";
  ASSERT_EQ(qx_file_new_normal(d), 1);
  EXPECT_TRUE(std::string(d).starts_with("/mnt/SD0/Driving/"));
  EXPECT_TRUE(disk_is_recording_name(d + 17)) << d;
  EXPECT_EQ(std::string(d).substr(17 + 15), "_NNN_D1.avi");
  // The rear camera's presence node is read again for every name.
  ASSERT_EQ(board::write_node(kPresence, "1\n"), 0);
  ASSERT_EQ(qx_file_new_event(d), 1);
  EXPECT_EQ(std::string(d).substr(15 + 15), "_EEE_D2.avi") << d;
  EXPECT_TRUE(std::string(d).starts_with("/mnt/SD0/Event/"));
  ASSERT_EQ(qx_file_new_motion(d), 1);
  EXPECT_EQ(std::string(d).substr(17 + 15), "_MMM_P2.avi") << d;
  EXPECT_EQ(reports(), (std::vector<int32_t>{dashcam::MSG_UI_REC_NOR, dashcam::MSG_UI_REC_EVT, dashcam::MSG_UI_REC_MOT}));
}

TEST_F(Disk, SameSecondNameMovesOnToAFreeSecond) {
  // The clock moved back onto recordings already on the card.
  const time_t t = 1767261600;  // 2026-01-01 10:00:00
  ASSERT_EQ(board::set_wall(t), 0);
  std::set<std::string> taken;
  for (int i = 0; i < 6; ++i) {
    struct tm tm = board::wall_tm_at(t + i);
    char n[64];
    std::snprintf(n, sizeof n, "%4d%02d%02d-%02d%02d%02d_%s_D1.avi", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, i % 2 ? "NNN" : "NOR");
    card_file(std::string("/mnt/SD0/Driving/") + n, 10);
    taken.insert(std::string(n).substr(0, 15));
  }
  char d[128];
  ASSERT_EQ(qx_file_new_normal(d), 1);
  std::string stamp = std::string(d).substr(17, 15);
  EXPECT_EQ(taken.count(stamp), 0u) << d;
  EXPECT_TRUE(on_card(d)) << "a name is handed out only for a file made there";
}

TEST_F(Disk, CloseOutTable) {
  struct Case {
    const char* name;
    std::string path;
    uint64_t size;
    int discard;
    int (*close)(const char*, int);
    int want;               // return value
    std::string remains;    // path on the card afterwards ("" = removed)
    int32_t report;         // 0: none
  };
  auto normal = [](const char* p, int d) { return qx_file_created_normal(p, d); };
  auto event = [](const char* p, int) { return qx_file_created_event(p); };
  auto motion = [](const char* p, int) { return qx_file_created_motion(p); };
  std::vector<Case> cases = {
      {"short", "/mnt/SD0/Driving/" + name(1, "NNN"), 102399, 0, normal, 1, "", dashcam::MSG_UI_REC_NOR_END},
      {"just-long-enough", "/mnt/SD0/Driving/" + name(2, "NNN"), 102400, 0, normal, 1,
       "/mnt/SD0/Driving/" + name(2, "NOR"), dashcam::MSG_UI_REC_NOR_END},
      {"discarded", "/mnt/SD0/Driving/" + name(3, "NNN"), 5 * MB, 1, normal, 1, "", dashcam::MSG_UI_REC_NOR_END},
      {"event-parked-two-cameras", "/mnt/SD0/Event/" + name(4, "EEE", "P2"), 5 * MB, 0, event, 1,
       "/mnt/SD0/Event/" + name(4, "EVT", "P2"), dashcam::MSG_UI_REC_EVT_END},
      {"motion", "/mnt/SD0/Parking/" + name(5, "MMM", "P1"), 5 * MB, 0, motion, 1,
       "/mnt/SD0/Parking/" + name(5, "MOT", "P1"), dashcam::MSG_UI_REC_MOT_END},
      {"folder-with-the-letters", "/mnt/SD0/Driving/NNN_EEE/" + name(6, "NNN"), 5 * MB, 0, normal, 1,
       "/mnt/SD0/Driving/NNN_EEE/" + name(6, "NOR"), dashcam::MSG_UI_REC_NOR_END},
      {"not-a-recording-name", "/mnt/SD0/Driving/copy_NNN_of.avi", 5 * MB, 0, normal, 0,
       "/mnt/SD0/Driving/copy_NNN_of.avi", 0},
      {"event-without-tag", "/mnt/SD0/Event/" + name(7, "NOR"), 5 * MB, 0, event, 0, "/mnt/SD0/Event/" + name(7, "NOR"),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    card_file(c.path, c.size);
    EXPECT_EQ(c.close(c.path.c_str(), c.discard), c.want);
    if (c.remains.empty()) {
      EXPECT_FALSE(on_card(c.path));
    } else {
      EXPECT_TRUE(on_card(c.remains));
      if (c.remains != c.path) {
        EXPECT_FALSE(on_card(c.path));
      }
    }
    auto r = reports();
    EXPECT_EQ(r, c.report ? std::vector<int32_t>{c.report} : std::vector<int32_t>{});
  }
  // A file that vanished: nothing to do, no report.
  EXPECT_EQ(qx_file_created_normal("/mnt/SD0/Driving/20260101-110000_NNN_D1.avi", 0), 0);
  EXPECT_TRUE(reports().empty());
  // Indexed with their sizes: Driving holds the two renamed NOR files.
  EXPECT_EQ(disk_index_count(DISK_DRIVING), 2u);
  EXPECT_EQ(disk_state()->folders[DISK_DRIVING].used, 102400 + 5 * MB);
  EXPECT_EQ(disk_index_count(DISK_EVENT), 1u);
  EXPECT_EQ(disk_index_count(DISK_PARKING), 1u);
}

TEST_F(Disk, CloseOutNeverReplacesARecording) {
  std::string closed = "/mnt/SD0/Driving/" + name(1, "NOR");
  std::string open = "/mnt/SD0/Driving/" + name(1, "NNN");
  card_file(closed, 7 * MB);
  card_file(open, 5 * MB);
  EXPECT_EQ(qx_file_created_normal(open.c_str(), 0), 0);
  EXPECT_EQ(fs::file_size(board_.at(closed)), 7 * MB);
  EXPECT_EQ(fs::file_size(board_.at(open)), 5 * MB);
  EXPECT_TRUE(reports().empty());
  // At the next start the repair keeps both, the second one second later.
  DiskRecoveryAVI2RebuildIndex("/mnt/SD0/Driving", name(1, "NNN").c_str());
  EXPECT_EQ(fs::file_size(board_.at(closed)), 7 * MB);
  EXPECT_TRUE(on_card("/mnt/SD0/Driving/20260101-100101_NOR_D1.avi"));
  EXPECT_FALSE(on_card(open));
}

// Card names with shell characters are names, nothing else.
TEST_F(Disk, HostileNamesRunNothing) {
  const std::string marker = board_.at("/mnt/SD0/pwned");
  std::string dir = "/mnt/SD0/Driving/$(touch ${HOME%/*}pwned);touch pwned;`touch pwned`";
  std::string victim = dir + "/" + name(1, "NNN");
  card_file(victim, 1000);
  EXPECT_EQ(qx_file_created_normal(victim.c_str(), 0), 1);  // short: removed
  EXPECT_FALSE(on_card(victim));
  std::string odd = "/mnt/SD0/Driving/" + name(2, "NOR") + ";rm -rf ..";
  card_file(odd, 2 * MB);
  card_file("/mnt/SD0/Driving/" + name(3, "NOR"), 2 * MB);
  // Every recording over quota: only the one with the recording form goes.
  GetSystemConfig()->inf_ratio = 0;
  ASSERT_EQ(qx_disk_manage_init("/mnt/SD0", 1), 1);
  EXPECT_FALSE(on_card("/mnt/SD0/Driving/" + name(3, "NOR")));
  EXPECT_TRUE(on_card(odd));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists("pwned"));
  for (const auto& l : board::read_journal()) EXPECT_EQ(l.find("rm"), std::string::npos) << l;
}

TEST_F(Disk, StartScanGroupsOfTwentyOldestFirst) {
  for (int i = 0; i < 45; ++i) card_file("/mnt/SD0/Driving/" + name(i, "NOR"), 1 * MB);
  card_file("/mnt/SD0/Driving/" + name(50, "NNN"), 1 * MB);        // still open: not indexed
  card_file("/mnt/SD0/Driving/x" + name(51, "NOR"), 1 * MB);       // not the form: E3
  card_file("/mnt/SD0/Event/" + name(52, "EVT"), 2 * MB);
  card_file("/mnt/SD0/Parking/" + name(53, "MOT", "P1"), 3 * MB);
  card_file("/mnt/SD0/Parking/" + name(54, "EVT", "P1"), 3 * MB);  // wrong tag for the folder
  ASSERT_EQ(qx_disk_manage_init("/mnt/SD0", 1), 1);
  EXPECT_EQ(disk_index_count(DISK_DRIVING), 45u);
  EXPECT_EQ(disk_index_groups(DISK_DRIVING), 3u);
  EXPECT_EQ(disk_state()->folders[DISK_DRIVING].used, 45 * MB);
  EXPECT_EQ(disk_index_oldest(DISK_DRIVING), "/mnt/SD0/Driving/" + name(0, "NOR"));
  EXPECT_EQ(disk_state()->folders[DISK_EVENT].used, 2 * MB);
  EXPECT_EQ(disk_state()->folders[DISK_PARKING].used, 0u);  // default Parking share 0: recycled at once
  EXPECT_FALSE(on_card("/mnt/SD0/Parking/" + name(53, "MOT", "P1")));
  EXPECT_TRUE(on_card("/mnt/SD0/Parking/" + name(54, "EVT", "P1")));
}

TEST_F(Disk, PresetsSetSharesAndAlwaysSave) {
  struct Case {
    int preset;
    int32_t d, p, e, i, f;
  } cases[] = {{0, 57, 28, 10, 1, 4}, {1, 28, 57, 10, 1, 4}, {2, 75, 10, 10, 1, 4}, {3, 38, 10, 47, 1, 4},
               {9, 38, 10, 47, 1, 4}};
  const std::string cfg = board_.at("/mnt/SD0/Configs/config.dat");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    fs::remove(cfg);
    disk_apply_ratio_preset(c.preset);
    SystemConfig* s = GetSystemConfig();
    EXPECT_EQ(int32_t{s->inf_ratio}, c.d);
    EXPECT_EQ(int32_t{s->park_ratio}, c.p);
    EXPECT_EQ(int32_t{s->evt_ratio}, c.e);
    EXPECT_EQ(int32_t{s->jpg_ratio}, c.i);
    EXPECT_EQ(int32_t{s->free_ratio}, c.f);
    ASSERT_TRUE(fs::exists(cfg));
    std::ifstream in(cfg, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(b.size(), 3250u);
    int32_t d;
    std::memcpy(&d, b.data() + 71, 4);
    EXPECT_EQ(d, c.d);
  }
}

// Quotas from the shares, oldest-first removal per folder at start, and
// Images and Keeping never touched.
TEST_F(Disk, StartBringsEachFolderWithinItsQuotaOldestFirst) {
  for (int i = 0; i < 10; ++i) card_file("/mnt/SD0/Driving/" + name(i, "NOR"), 100 * MB);
  for (int i = 0; i < 6; ++i) card_file("/mnt/SD0/Event/" + name(i, "EVT"), 100 * MB);
  for (int i = 0; i < 6; ++i) card_file("/mnt/SD0/Parking/" + name(i, "MOT", "P1"), 100 * MB);
  card_file("/mnt/SD0/Images/20260101-100000_IMG_C1.jpg", 300 * MB);
  card_file("/mnt/SD0/Keeping/20260101-090000_KEP_D1.avi", 200 * MB);
  g_space.free = DISK_RESERVE_BYTES + 200 * MB;
  disk_apply_ratio_preset(0);  // 57, 28, 10, 1
  ASSERT_EQ(qx_disk_manage_init("/mnt/SD0", 1), 1);
  // total = 1000 + 600 + 600 + 300 (Images) + 200 free - 200 Keeping = 2500 MB
  const int64_t total = 2500 * static_cast<int64_t>(MB);
  EXPECT_EQ(disk_state()->total, total);
  EXPECT_EQ(disk_state()->folders[DISK_DRIVING].quota, 57 * (total / 100));
  EXPECT_EQ(disk_state()->folders[DISK_PARKING].quota, 28 * (total / 100));
  EXPECT_EQ(disk_state()->folders[DISK_EVENT].quota, 10 * (total / 100));
  // Driving 1425 MB: all 10 stay; Parking 700 MB: all 6 stay; Event 250 MB: the 4 oldest go.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(on_card("/mnt/SD0/Driving/" + name(i, "NOR"))) << i;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(on_card("/mnt/SD0/Parking/" + name(i, "MOT", "P1"))) << i;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(on_card("/mnt/SD0/Event/" + name(i, "EVT")), i >= 4) << i;
  EXPECT_EQ(disk_state()->folders[DISK_EVENT].used, 200 * MB);
  // A smaller Driving share: the next passes take the oldest, one per pass.
  disk_apply_ratio_preset(1);  // Driving 28 % = 700 MB
  disk_quota_recompute();
  EXPECT_EQ(disk_quota_pass(), DISK_PASS_BUSY_MS);
  EXPECT_FALSE(on_card("/mnt/SD0/Driving/" + name(0, "NOR")));
  EXPECT_TRUE(on_card("/mnt/SD0/Driving/" + name(1, "NOR")));
  int passes = 1;
  while (disk_quota_pass() != DISK_PASS_IDLE_MS && passes < 50) ++passes;
  EXPECT_EQ(passes, 2);  // three removals: 1000 -> 700 MB
  for (int i = 0; i < 10; ++i) EXPECT_EQ(on_card("/mnt/SD0/Driving/" + name(i, "NOR")), i >= 3) << i;
  EXPECT_TRUE(on_card("/mnt/SD0/Images/20260101-100000_IMG_C1.jpg"));
  EXPECT_TRUE(on_card("/mnt/SD0/Keeping/20260101-090000_KEP_D1.avi"));
}

TEST_F(Disk, FreeSpaceFloorRecyclesEvenWithinQuota) {
  for (int i = 0; i < 4; ++i) card_file("/mnt/SD0/Driving/" + name(i, "NOR"), 100 * MB);
  for (int i = 0; i < 2; ++i) card_file("/mnt/SD0/Event/" + name(i, "EVT"), 100 * MB);
  card_file("/mnt/SD0/Images/20260101-100000_IMG_C1.jpg", 50 * MB);
  card_file("/mnt/SD0/Keeping/20260101-090000_KEP_D1.avi", 50 * MB);
  g_space.free = DISK_RESERVE_BYTES + 10000 * MB;  // lots of room at start
  ASSERT_EQ(qx_disk_manage_init("/mnt/SD0", 1), 1);
  EXPECT_EQ(disk_quota_pass(), DISK_PASS_IDLE_MS);
  // Something else filled the card (files outside the indexes): the quotas
  // still allow everything, the floor does not.
  g_space.free = DISK_RESERVE_BYTES - 1;
  EXPECT_EQ(disk_quota_pass(), DISK_PASS_BUSY_MS);
  EXPECT_FALSE(on_card("/mnt/SD0/Driving/" + name(0, "NOR")));
  EXPECT_EQ(disk_quota_pass(), DISK_PASS_BUSY_MS);
  EXPECT_FALSE(on_card("/mnt/SD0/Driving/" + name(1, "NOR")));
  g_space.free = DISK_RESERVE_BYTES;
  EXPECT_EQ(disk_quota_pass(), DISK_PASS_IDLE_MS);
  EXPECT_TRUE(on_card("/mnt/SD0/Driving/" + name(2, "NOR")));
  // With every recording gone the floor has nothing left to take: Images
  // and Keeping stay whatever the free space.
  g_space.free = 0;
  for (int i = 0; i < 10; ++i) disk_quota_pass();
  EXPECT_EQ(disk_index_count(DISK_DRIVING) + disk_index_count(DISK_EVENT), 0u);
  EXPECT_TRUE(on_card("/mnt/SD0/Images/20260101-100000_IMG_C1.jpg"));
  EXPECT_TRUE(on_card("/mnt/SD0/Keeping/20260101-090000_KEP_D1.avi"));
}

TEST_F(Disk, KeepRecountShrinksQuotasAtOnceAndNegativeTotalClampsToZero) {
  for (int i = 0; i < 4; ++i) card_file("/mnt/SD0/Driving/" + name(i, "NOR"), 100 * MB);
  g_space.free = DISK_RESERVE_BYTES + 600 * MB;
  ASSERT_EQ(qx_disk_manage_init("/mnt/SD0", 1), 1);
  EXPECT_EQ(disk_state()->total, static_cast<int64_t>(1000 * MB));
  EXPECT_EQ(disk_state()->folders[DISK_DRIVING].quota, 75 * static_cast<int64_t>(10 * MB));
  card_file("/mnt/SD0/Keeping/20260101-090000_KEP_D1.avi", 50 * MB);
  disk_keep_recount();
  EXPECT_EQ(disk_state()->total, static_cast<int64_t>(950 * MB));
  EXPECT_EQ(disk_state()->folders[DISK_DRIVING].quota, 75 * static_cast<int64_t>(950 * MB / 100));
  // Keeping outgrows everything: no quota may go negative (and so never
  // remove anything); every quota is 0 and the recordings are recycled.
  card_file("/mnt/SD0/Keeping/20260101-090100_KEP_D1.avi", 2000 * MB);
  disk_keep_recount();
  EXPECT_LT(disk_state()->total, 0);
  EXPECT_EQ(disk_state()->folders[DISK_DRIVING].quota, 0);
  EXPECT_EQ(disk_state()->folders[DISK_IMAGES].quota, 0);
  while (disk_quota_pass() != DISK_PASS_IDLE_MS) {
  }
  EXPECT_EQ(disk_index_count(DISK_DRIVING), 0u);
  EXPECT_TRUE(on_card("/mnt/SD0/Keeping/20260101-090100_KEP_D1.avi"));
}

TEST_F(Disk, FolderThatCannotBeMadeLeavesAWorkingState) {
  // A file where the Event folder should be.
  fs::remove_all(board_.at("/mnt/SD0/Event"));
  std::ofstream(board_.at("/mnt/SD0/Event")).close();
  EXPECT_EQ(qx_disk_manage_init("/mnt/SD0", 1), 0);
  EXPECT_EQ(disk_quota_pass(), DISK_PASS_IDLE_MS);
  char d[128];
  EXPECT_EQ(qx_file_new_normal(d), 1);  // naming and close-out still work
  card_file(std::string(d), 200000);
  EXPECT_EQ(qx_file_created_normal(d, 0), 1);
}

// ---------------------------------------------------------------- repair

class DiskRepair : public Disk {
 protected:
  void SetUp() override {
    Disk::SetUp();
    std::string e;
    front_ = testmedia::make_h264(640, 480, 150, 30, 0, &e);
    ASSERT_EQ(front_.size(), 150u) << e;
  }
  // A recording cut by a power loss at `keep` bytes (0: not cut).
  std::string cut_file(const std::string& logical, size_t keep, std::vector<AviIndexEntry>* chunks = nullptr) {
    testmedia::Recording rec;
    AviFile* a = nullptr;
    EXPECT_TRUE(testmedia::write_recording(logical.c_str(), front_, {}, 640, 480, false, &rec, &a));
    if (chunks) chunks->assign(a->index_entries, a->index_entries + a->index_count);
    std::free(a->index_entries);  // drop the handle without closing it
    std::fclose(a->file);
    std::free(a);
    if (keep) fs::resize_file(board_.at(logical), keep);
    return logical;
  }
  std::vector<std::string> front_;
};

TEST_F(DiskRepair, CutPointsRepairedAtStartInEveryFolder) {
  std::vector<AviIndexEntry> chunks;
  cut_file("/mnt/SD0/ref.avi", 0, &chunks);
  size_t f100 = 0, k120 = 0;
  for (size_t i = 0, dc = 0; i < chunks.size(); ++i) {
    if (std::memcmp(chunks[i].id, "00dc", 4) != 0) continue;
    if (dc == 100) f100 = i;
    if (dc == 120) k120 = i;
    ++dc;
  }
  const auto& m = chunks[f100];
  const auto& k = chunks[k120];
  struct Case {
    const char* folder;
    std::string open, closed;
    size_t keep;
    int frames;
  } cases[] = {
      {"Driving", name(1, "NNN", "D1"), name(1, "NOR", "D1"), m.offset + 8 + m.length / 2, 100},
      {"Event", name(2, "EEE", "D1"), name(2, "EVT", "D1"), m.offset + 3, 100},
      {"Parking", name(3, "MMM", "P1"), name(3, "MOT", "P1"), k.offset + 8 + k.length + (k.length & 1), 121},
  };
  for (const auto& c : cases) cut_file(std::string("/mnt/SD0/") + c.folder + "/" + c.open, c.keep);
  card_file("/mnt/SD0/Driving/" + name(4, "NNN"), 50000);          // too short: removed
  card_file("/mnt/SD0/Driving/" + name(5, "NOR"), 3 * MB);         // closed: left alone
  card_file("/mnt/SD0/Driving/notes_NNN.txt", 300000);             // not a recording
  card_file("/mnt/SD0/Driving/" + name(6, "NNN"), 300000);         // unreadable: tagged anyway
  ASSERT_EQ(disk_recover_all(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string closed = std::string("/mnt/SD0/") + c.folder + "/" + c.closed;
    ASSERT_TRUE(on_card(closed));
    EXPECT_FALSE(on_card(std::string("/mnt/SD0/") + c.folder + "/" + c.open));
    int n = 0;
    AviIndexEntry* keys = AVI_load_index(closed.c_str(), &n);
    ASSERT_NE(keys, nullptr) << "no index after the repair";
    std::free(keys);
    auto s = testmedia::probe(board_.at(closed));
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].packets, c.frames);
    EXPECT_EQ(testmedia::decode_errors(board_.at(closed)), "");
  }
  EXPECT_FALSE(on_card("/mnt/SD0/Driving/" + name(4, "NNN")));
  EXPECT_EQ(fs::file_size(board_.at("/mnt/SD0/Driving/" + name(5, "NOR"))), 3 * MB);
  EXPECT_TRUE(on_card("/mnt/SD0/Driving/notes_NNN.txt"));
  EXPECT_TRUE(on_card("/mnt/SD0/Driving/" + name(6, "NOR")));
  // The repaired files and the unreadable one are counted and recycled.
  ASSERT_EQ(qx_disk_manage_init("/mnt/SD0", 1), 1);
  EXPECT_EQ(disk_index_count(DISK_DRIVING), 3u);
  EXPECT_EQ(disk_index_count(DISK_EVENT), 1u);
}

// The engine's start-up step: an impact's file cut in Event is repaired
// before the handshake, which can then apply a storage split.
TEST_F(DiskRepair, StartUpStepRepairsAndWiresTheStorageSplit) {
  cut_file("/mnt/SD0/Event/" + name(1, "EEE"), 0);
  std::filesystem::resize_file(board_.at("/mnt/SD0/Event/" + name(1, "EEE")),
                               std::filesystem::file_size(board_.at("/mnt/SD0/Event/" + name(1, "EEE"))) - 100);
  system_ops().disk_set_memory_ratio = nullptr;
  ASSERT_EQ(run_module_steps(ModulePhase::Recovery), 1);
  EXPECT_TRUE(on_card("/mnt/SD0/Event/" + name(1, "EVT")));
  int n = 0;
  AviIndexEntry* keys = AVI_load_index(("/mnt/SD0/Event/" + name(1, "EVT")).c_str(), &n);
  EXPECT_NE(keys, nullptr);
  std::free(keys);
  ASSERT_NE(system_ops().disk_set_memory_ratio, nullptr);
  system_ops().disk_set_memory_ratio(3);
  EXPECT_EQ(int32_t{GetSystemConfig()->evt_ratio}, 47);
}

TEST_F(DiskRepair, ReadOnlyCardIsLeftAsItIs) {
  cut_file("/mnt/SD0/Driving/" + name(1, "NNN"), 200000);
  card_file("/mnt/SD0/Driving/" + name(2, "NNN"), 50000);
  ASSERT_EQ(board::write_node("/proc/mounts", "/dev/mmcblk0p1 /mnt/SD0 vfat ro,relatime 0 0\n"), 0);
  EXPECT_EQ(disk_card_read_only(), 1);
  disk_recover_all();
  EXPECT_EQ(fs::file_size(board_.at("/mnt/SD0/Driving/" + name(1, "NNN"))), 200000u);
  EXPECT_TRUE(on_card("/mnt/SD0/Driving/" + name(2, "NNN")));
  ASSERT_EQ(board::write_node("/proc/mounts", "/dev/mmcblk0p1 /mnt/SD1 vfat ro 0 0\n"), 0);
  EXPECT_EQ(disk_card_read_only(), 0);
}

}  // namespace
}  // namespace fenwix

namespace fenwix {
namespace {

// The card laid out with a size of its own: capacity and free space come
// from the board, so the quotas share out the card, not this machine's disk.
TEST_F(Disk, QuotasActOnTheBoardCardsOwnSize) {
  disk_set_space_probe(nullptr);  // the board's reading
  const uint64_t card = 320ull << 20;
  std::string err;
  ASSERT_EQ(board::set_card_size(board_.root(), card, &err), card) << err;
  // Five closed recordings of 20 MB that really take their space.
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 5; ++i) {
    std::ofstream f(board_.at("/mnt/SD0/Driving/" + name(i, "NOR")), std::ios::binary);
    for (int k = 0; k < 20; ++k) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ASSERT_EQ(qx_disk_manage_init("/mnt/SD0", 1), 1);
  EXPECT_EQ(disk_state()->capacity, card);
  // free = 320 MiB - 100 MiB; usable = free - 200 MiB = 20 MiB; total 120 MiB;
  // Driving's 75 % = 90 MiB: the oldest file goes at start.
  const uint64_t used = 100ull << 20;
  EXPECT_NEAR(static_cast<double>(disk_state()->usable_free),
              static_cast<double>(card - used - DISK_RESERVE_BYTES), 1e6);
  EXPECT_FALSE(on_card("/mnt/SD0/Driving/" + name(0, "NOR")));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(on_card("/mnt/SD0/Driving/" + name(i, "NOR"))) << i;
}

// A card folder swapped for a link to a folder off the card after its entry
// was checked (the paths still resolve through the link): the removal, the
// close-out, and the repair's truncation, removal and rename refuse it and
// leave what the link leads to as it was.
TEST_F(Disk, AFolderSwappedForALinkLeadsNoRemovalOrRenameOffTheCard) {
  const std::string off_card = board_.at("/outside");
  const std::string driving = board_.at("/mnt/SD0/Driving");
  struct Case {
    const char* what;
    std::string file;  // made in Driving before the swap
    uint64_t size;
    std::function<void(const std::string& logical)> act;
  };
  const std::vector<Case> cases = {
      {"quota removal", name(1, "NOR"), 5 * MB,
       [](const std::string&) { EXPECT_EQ(disk_remove_oldest(DISK_DRIVING), 5 * MB); }},
      {"close-out rename", name(2, "NNN"), 5 * MB,
       [](const std::string& l) { qx_file_created_normal(l.c_str(), 0); }},
      {"close-out removal of a short file", name(3, "NNN"), 1000,
       [](const std::string& l) { qx_file_created_normal(l.c_str(), 0); }},
      {"repair's removal of a short file", name(4, "NNN"), 1000,
       [](const std::string& l) { DiskRecoveryAVI2RebuildIndex("/mnt/SD0/Driving", fs::path(l).filename().c_str()); }},
      {"repair's truncation and rename", name(5, "NNN"), 5 * MB,
       [](const std::string& l) { DiskRecoveryAVI2RebuildIndex("/mnt/SD0/Driving", fs::path(l).filename().c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(off_card);
    fs::remove_all(driving);
    fs::create_directories(driving);
    const std::string logical = "/mnt/SD0/Driving/" + c.file;
    card_file(logical, c.size);
    ASSERT_EQ(qx_disk_manage_init("/mnt/SD0", 1), 1);  // indexes the closed file
    // The swap: the folder moves off the card, a link takes its place.
    fs::rename(driving, off_card);
    fs::create_directory_symlink(off_card, driving);
    c.act(logical);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(off_card)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{c.file}) << "nothing removed or renamed through the link";
    EXPECT_EQ(fs::file_size(off_card + "/" + c.file), c.size) << "nothing truncated through the link";
    reports();
    fs::remove(driving);
  }
  fs::remove_all(off_card);
  fs::create_directories(driving);
}

}  // namespace
}  // namespace fenwix
