// config.dat: byte layout of the defaults, load outcomes, range checks,
// power-cut safety of the save, accessors.
#include "system/system.config.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "board/testing.h"
#include "system/system.device.h"

namespace fenwix {
namespace {

using Bytes = std::vector<uint8_t>;

// Fourteen characters, so in the 32-byte szModelName field a NUL stands at offset 14. The
// description written by SetUp and the expected bytes both take the name from here and have to
// agree.
constexpr const char* kModel = "KRX4410_FH1HD1";
constexpr const char* kConfigDat = "/mnt/SD0/Configs/config.dat";

void write_file(const std::string& host_path, const std::string& text) {
  std::ofstream f(host_path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Truncates first, so the file ends up exactly as long as the vector. The load cases rely on that
// for their 0, 100, 3249 and 3251 byte files.
void write_bytes(const std::string& host_path, const Bytes& b) {
  std::ofstream f(host_path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// False means the file could not be opened, and *out is then left as it was. An empty file gives
// true with an empty vector, so callers that care also check the size.
bool read_bytes(const std::string& host_path, Bytes* out) {
  std::ifstream f(host_path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// A board with a two-camera description read (front resolution 0x103, whose
// low byte 3 goes into the record, rear 1).
class ConfigTest : public ::testing::Test {
 protected:
  // The device description has to be read before any load or default build, because the model name
  // and camera resolutions in the defaults come from it. The in-memory record is one per process,
  // so it is zeroed here to keep one test's settings out of the next.
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    write_file(board_.at("/etc/d.cfg"),
               std::string("[DEVICE_INFO]\nversion = 101\nmodelName = ") + kModel +
                   "\n[FRONT_CAMERA]\nenable = 1\nsupportResolution0 = 0x103\n"
                   "[REAR_CAMERA]\nenable = 1\nsupportResolution0 = 1\n[NETWORK]\nenable = 0\n");
    testing::internal::CaptureStdout();
    DeviceConfig* d = DeviceConfigOpenPath("/etc/d.cfg");
    // The capture is closed before the assertions, so a failed one cannot leave it open.
    // GoogleTest allows only one stdout capture at a time.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(d, nullptr) << out;
    ASSERT_EQ(MAX_CAMERA_CHANNEL, 2);
    std::memset(GetSystemConfig(), 0, sizeof(SystemConfig));
  }

  std::string dat() const { return board_.at(kConfigDat); }

  // Load with the engine's start-up path, returning what it printed.
  std::string load() {
    // Since this opens its own stdout capture, a test must not call load() while it is capturing
    // stdout itself.
    testing::internal::CaptureStdout();
    LoadSystemConfig(0, nullptr);
    return testing::internal::GetCapturedStdout();
  }

  // Uses the same arguments as the start-up fallback, PAL 0 and parking resolution 0, so the
  // result can be compared directly with what LoadSystemConfig leaves in memory or on the card.
  // The record is packed and zeroed first, so every byte is defined.
  Bytes defaults() const {
    SystemConfig c{};
    SetSystemConfigDefaults(&c, 0, 0);
    const auto* p = reinterpret_cast<const uint8_t*>(&c);
    return Bytes(p, p + sizeof c);
  }

  board::testing::TempBoard board_;
};

// The defaults as the table of offsets gives them, built without the struct.
Bytes expected_defaults() {
  // Offsets and values are written out as literals on purpose: a field that moves or a default
  // that changes shows up as a mismatch at a known offset. Bytes not set below are expected to be
  // zero, reserved areas included.
  Bytes e(3250, 0);
  // Writes consecutive bytes from off; at() throws if an offset runs past the 3250 bytes instead
  // of corrupting memory.
  auto put = [&](size_t off, std::initializer_list<uint8_t> v) {
    for (uint8_t x : v) e.at(off++) = x;
  };
  auto le32 = [&](size_t off, uint32_t v) { put(off, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
  auto le16 = [&](size_t off, uint16_t v) { put(off, {uint8_t(v), uint8_t(v >> 8)}); };
  std::memcpy(&e[0], kModel, std::strlen(kModel));
  put(32, {2, 3, 3});
  put(63, {0xFF, 0xFF, 0xFF, 0xFF});
  le32(67, 0);
  le32(71, 75);
  le32(75, 0);
  le32(79, 20);
  le32(83, 1);
  le32(87, 4);
  // Bytes 128 to 132. In 0x10 at offset 130 the upper four bits are bSpeakerOn = 1 and the lower
  // four the reserved field; the two sixes are the microphone and speaker volumes.
  put(128, {0x12, 0x74, 0x10, 6, 6});
  le16(135, 31);
  put(150, {1});
  le32(151, 15);
  le16(155, 100);
  const char* titles[3] = {"FRONT", " REAR", " CAM "};
  const uint8_t resol[3] = {3, 1, 1};  // front, rear, and the rear's again for block 2
  // Only blocks 0 to 2 get defaults; blocks 3 and 4 stay zero. With a stride of 328 the blocks
  // start at 199, 527 and 855.
  for (size_t k = 0; k < 3; ++k) {
    size_t b = 199 + 328 * k;
    put(b, {uint8_t(k)});
    std::memcpy(&e[b + 1], titles[k], 5);
    put(b + 10, {50, 50, 50, 50, 0, 1, 1, 3, 3, 3});
    put(b + 312, {30, 0});
    // Runs across two structs: offsets 316 to 321 are Record (30 fps, quality 2, audio on,
    // reserved, schedule 1, resolution), then 322 and 323 are the parking fps and quality.
    put(b + 316, {30, 2, 1, 0, 1, resol[k], 30, 2});
    put(b + 327, {0});
  }
  put(1841, {3, 1, 30, 0, 2});
  for (size_t i = 1846; i < 1846 + 5 * 168; ++i) e[i] = 2;
  // The 0x30 is ReocrdMode, whose bits 4 to 7 hold the mode, so GetRecordMode returns 3.
  put(2686, {1, 0x30, 0, 1, 1, 0, 1, 1});
  put(2860, {0, 1});
  le32(3218, 130);
  le32(3222, 200);
  le32(3226, 200);
  le32(3230, 300);
  return e;
}

// Covers a first start and the one after it: the first finds no file, uses the defaults and writes
// them, and the second must read that file back unchanged.
TEST_F(ConfigTest, AbsentFileGivesTheDefaultsByteForByte) {
  std::string out = load();
  EXPECT_NE(out.find("LoadSystemConfig:"), std::string::npos);
  EXPECT_NE(out.find("load default config"), std::string::npos) << out;
  Bytes got;
  ASSERT_TRUE(read_bytes(dat(), &got)) << "defaults not written";
  Bytes want = expected_defaults();
  ASSERT_EQ(got.size(), 3250u);
  // Compared byte by byte, not with one memcmp, so that a failure names the offset.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(int(got[i]), int(want[i])) << "offset " << i;
  EXPECT_FALSE(std::filesystem::exists(dat() + ".tmp"));

  // The accessors read the same fields.
  EXPECT_EQ(GetSpeakerOn(), 1);
  EXPECT_EQ(GetSpeakerVolume(), 6);
  EXPECT_EQ(GetMicVolume(), 6);
  EXPECT_EQ(GetRecordResol(0), 3);
  EXPECT_EQ(GetRecordResol(2), 1);
  EXPECT_EQ(GetRecordMode(0), 3);
  EXPECT_EQ(GetSenseGsensor(), 3);
  EXPECT_EQ(GetSenseParkGsensor(), 2);
  EXPECT_EQ(GetSensorPostEventRecTime(), 30);
  EXPECT_EQ(GetMotionPostEventRecTime(1), 30);
  EXPECT_EQ(GetPreEventRec(), 1);
  EXPECT_EQ(GetAVI(), 1);
  SystemConfig* c = GetSystemConfig();
  // The five folder shares are percentages of one card: 75 + 0 + 20 + 1 + 4 = 100.
  EXPECT_EQ(c->inf_ratio + c->park_ratio + c->evt_ratio + c->jpg_ratio + c->free_ratio, 100);

  // A second start takes the file as it is.
  std::memset(c, 0, sizeof *c);
  out = load();
  EXPECT_NE(out.find("load SD config.dat"), std::string::npos) << out;
  EXPECT_EQ(std::memcmp(c, want.data(), want.size()), 0);
}

// Non-zero arguments show where each one lands, which the all-zero start-up call cannot. The
// parking resolution goes to offset 526 in block 0 and 854 in block 1, while 1510 in block 3 stays
// zero.
TEST_F(ConfigTest, DefaultBuilderArguments) {
  SystemConfig c{};
  EXPECT_EQ(SetSystemConfigDefaults(&c, 1, 2), 0);
  const auto* p = reinterpret_cast<const uint8_t*>(&c);
  EXPECT_EQ(p[139], 1);                      // PAL
  EXPECT_EQ(p[199 + 327], 2);                // parking resolution, block 0
  EXPECT_EQ(p[199 + 328 + 327], 2);          // and block 1
  EXPECT_EQ(p[199 + 3 * 328 + 327], 0);      // block 3 stays zero
  EXPECT_EQ(SetSystemConfigDefaults(nullptr, 0, 0), -1);
}

struct LoadCase {
  const char* name;
  // Receives its own copy of the valid record, so a case can damage it without affecting the next.
  // An ASSERT that fails inside leaves only this function, not the test.
  std::function<void(const std::string& dat, Bytes valid)> prepare;
  ConfigLoad status;
  bool rewritten;  // LoadSystemConfig writes the defaults back
};

// Each case goes through both entry points: first the plain reader, for its return code and
// status, then the start-up path, for what happens to the file and the in-memory record.
TEST_F(ConfigTest, LoadOutcomes) {
  const LoadCase cases[] = {
      {"absent", [](const std::string&, Bytes) {}, ConfigLoad::Absent, true},
      {"empty", [](const std::string& d, Bytes) { write_bytes(d, {}); }, ConfigLoad::Invalid, true},
      {"short, with the model name",
       [](const std::string& d, Bytes v) {
         // The first 100 bytes still hold the right name and version, so only the length check can
         // reject this file.
         v.resize(100);
         write_bytes(d, v);
       },
       ConfigLoad::Invalid, true},
      {"one byte short",
       [](const std::string& d, Bytes v) {
         v.pop_back();
         write_bytes(d, v);
       },
       ConfigLoad::Invalid, true},
      {"one byte long",
       [](const std::string& d, Bytes v) {
         v.push_back(0);
         write_bytes(d, v);
       },
       ConfigLoad::Invalid, true},
      {"foreign model",
       [](const std::string& d, Bytes v) {
         std::memcpy(v.data(), "OTHER_MODEL", 11);
         write_bytes(d, v);
       },
       ConfigLoad::Invalid, true},
      {"model name with a longer tail",
       [](const std::string& d, Bytes v) {
         // Overwrites the NUL after the name, so a comparison of just the first 14 characters
         // would wrongly accept the record.
         v[std::strlen(kModel)] = 'X';
         write_bytes(d, v);
       },
       ConfigLoad::Invalid, true},
      {"wrong version",
       [](const std::string& d, Bytes v) {
         // Offset 34 is VERSION_MINOR2, which is 3 in a current record.
         v[34] = 2;
         write_bytes(d, v);
       },
       ConfigLoad::Invalid, true},
      {"a directory", [](const std::string& d, Bytes) { std::filesystem::create_directory(d); },
       ConfigLoad::IoError, false},
      {"a symlink loop", [](const std::string& d, Bytes) { std::filesystem::create_symlink(d, d); },
       ConfigLoad::IoError, false},
      {"a FIFO", [](const std::string& d, Bytes) { ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0); },
       ConfigLoad::IoError, false},
      {"valid", [](const std::string& d, Bytes v) { write_bytes(d, v); }, ConfigLoad::Ok, false},
  };
  Bytes valid = defaults();
  // Offset 132 is nSpeakerVolume, 6 by default.
  valid[132] = 3;  // a kept setting tells the file from the defaults
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all because the previous case may have left a directory, a link or a FIFO at this
    // path.
    std::filesystem::remove_all(dat());
    c.prepare(dat(), valid);
    std::error_code ec;
    // symlink_status looks at the link itself; following the self-referring link would fail.
    auto before = std::filesystem::symlink_status(dat(), ec).type();

    SystemConfig probe;
    ConfigLoad st = ConfigLoad::Ok;
    testing::internal::CaptureStdout();
    int rc = LoadConfigFromStroage(&probe, "/mnt/SD0", &st);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.status == ConfigLoad::Ok ? 0 : -1);
    EXPECT_EQ(st, c.status) << ConfigLoadName(st);

    std::string out = load();
    Bytes now;
    bool regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(dat(), ec));
    if (c.rewritten) {
      ASSERT_TRUE(regular && read_bytes(dat(), &now)) << out;
      // After a rewrite the file must equal the plain defaults, with volume 6 and not the 3 of the
      // damaged record, so nothing from a rejected file survives.
      EXPECT_TRUE(now == defaults()) << out;
    } else if (c.status == ConfigLoad::Ok) {
      ASSERT_TRUE(read_bytes(dat(), &now));
      EXPECT_TRUE(now == valid);
      EXPECT_EQ(GetSpeakerVolume(), 3);
    } else {
      // Not touched: the same kind of thing is still there.
      EXPECT_EQ(std::filesystem::symlink_status(dat(), ec).type(), before);
      EXPECT_NE(out.find("not rewritten"), std::string::npos) << out;
    }
    if (c.status != ConfigLoad::Ok) {
      // Whatever happened, the engine runs on the defaults.
      EXPECT_EQ(std::memcmp(GetSystemConfig(), defaults().data(), 3250), 0);
    }
  }
}

// The unchanged modification time shows that a valid file is not saved again at start-up. The
// read-only mode alone would not prove it, since root ignores mode bits.
TEST_F(ConfigTest, LoadDoesNotNeedWriteAccess) {
  write_bytes(dat(), defaults());
  ASSERT_EQ(::chmod(dat().c_str(), 0444), 0);
  struct stat before {};
  ASSERT_EQ(::stat(dat().c_str(), &before), 0);
  std::string out = load();
  EXPECT_NE(out.find("load SD config.dat"), std::string::npos) << out;
  struct stat after {};
  ASSERT_EQ(::stat(dat().c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The field name must match the engine's log text exactly, as the test searches for it. A field
// with two limits worth testing appears twice, like Run.nUtc with 99 and -1.
struct RangeCase {
  const char* field;
  size_t offset;
  int width;        // bytes, little-endian
  int64_t bad;      // replaced by the default
  int64_t good;     // the edge of the range, kept
};

TEST_F(ConfigTest, OutOfRangeIndexesFallBackToDefaults) {
  // Block 1 is used instead of block 0, so a check that looks at the first block only would fail.
  const size_t cam1 = 199 + 328;
  const RangeCase cases[] = {
      {"Run.nUtc", 119, 4, 99, 98},
      {"Run.nUtc", 119, 4, -1, 0},
      {"nLiveLayout", 67, 4, 4, 3},
      {"System.nMicVolume", 131, 1, 10, 9},
      {"System.nSpeakerVolume", 132, 1, 10, 9},
      {"Sensor.nSenseGsensor", 1841, 1, 6, 5},
      {"Sensor.nSenseParkGsensor", 1845, 1, 5, 4},
      {"Camera[1].Record.nResol", cam1 + 321, 1, 7, 6},
      {"Camera[1].Record.nQuality", cam1 + 317, 1, 3, 2},
      {"Camera[1].ParkRecord.nResol", cam1 + 327, 1, 255, 6},
      {"Camera[1].ParkRecord.nQuality", cam1 + 323, 1, 3, 0},
      {"LDWS.nMode", 3206, 4, 4, 3},
      {"LDWS.nTopLineY", 3218, 4, 273, 272},
      {"LDWS.nBottomLineY", 3222, 4, -5, 0},
      {"LDWS.nLeftTireX", 3226, 4, 481, 480},
      {"LDWS.nRightTireX", 3230, 4, 100000, 0},
      {"LDWS.nLeftOffset", 3238, 4, 11, 10},
      {"LDWS.nRightOffset", 3242, 4, -1, 10},
      {"LDWS.nWarnSide", 3234, 4, 4, 3},
  };
  const Bytes def = defaults();
  auto put = [](Bytes* b, const RangeCase& c, int64_t v) {
    // Negative values work through two's complement: -1 becomes four 0xFF bytes, and -5 becomes FB
    // FF FF FF.
    for (int i = 0; i < c.width; ++i) (*b)[c.offset + i] = uint8_t(uint64_t(v) >> (8 * i));
  };
  auto get = [](const void* p, const RangeCase& c) {
    uint64_t v = 0;
    for (int i = 0; i < c.width; ++i) v |= uint64_t(static_cast<const uint8_t*>(p)[c.offset + i]) << (8 * i);
    return v;
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + std::to_string(c.bad));
    Bytes rec = def;
    put(&rec, c, c.bad);
    write_bytes(dat(), rec);
    std::string out = load();
    EXPECT_NE(out.find(std::string("config.dat ") + c.field + " = " + std::to_string(c.bad) + " out of range"),
              std::string::npos)
        << out;
    EXPECT_EQ(get(GetSystemConfig(), c), get(def.data(), c));

    // The same record is reused with the bad value overwritten by the edge value, so the second
    // load must keep it and log no replacement.
    put(&rec, c, c.good);
    write_bytes(dat(), rec);
    out = load();
    EXPECT_EQ(out.find("out of range"), std::string::npos) << out;
    Bytes want = rec;
    EXPECT_EQ(get(GetSystemConfig(), c), get(want.data(), c));
  }
}

// Several saves are cut by SIGKILL at random moments; the file is always a
// whole old or new record.
TEST_F(ConfigTest, KilledSavesLeaveAWholeRecord) {
  SystemConfig a{}, b{};
  SetSystemConfigDefaults(&a, 0, 0);
  SetSystemConfigDefaults(&b, 0, 0);
  // The two records differ near the start (offset 132) and near the end (2862 to 3205), so a file
  // mixed from both matches neither.
  std::memset(b.reserved2862, 0x5A, sizeof b.reserved2862);
  b.System.nSpeakerVolume = 1;
  ASSERT_EQ(SaveSystemConfig(&a, "/mnt/SD0"), 0);
  // The fixed seed repeats the same delays on every run, though where a kill lands still depends
  // on the machine.
  std::mt19937 rng(12345);
  int saw_b = 0;
  for (int round = 0; round < 50; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Starts with b because the file first holds a, so one finished save is already visible. The
      // loop never ends, which keeps the child from returning into the test runner.
      for (int i = 0;; ++i) SaveSystemConfig(i % 2 ? &a : &b, "/mnt/SD0");
    }
    // 0.2..8 ms at first: before, inside and between saves; the window
    // widens round by round so a loaded machine still gets whole saves in.
    ::usleep(200 + rng() % (8000 + 2000 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Confirms the child died from the signal and did not end by itself, for example in a crash
    // handler or an exit.
    ASSERT_TRUE(WIFSIGNALED(status));
    Bytes got;
    ASSERT_TRUE(read_bytes(dat(), &got)) << "round " << round;
    ASSERT_EQ(got.size(), 3250u) << "round " << round;
    bool is_a = std::memcmp(got.data(), &a, 3250) == 0;
    bool is_b = std::memcmp(got.data(), &b, 3250) == 0;
    ASSERT_TRUE(is_a || is_b) << "round " << round;
    saw_b += is_b;
  }
  EXPECT_GT(saw_b, 0);  // the child did get saves through
}

// With the Configs folder gone, every save fails because saving does not create it. A setter still
// returns the stored value, so its result says nothing about whether the change reached the card.
TEST_F(ConfigTest, FailedSaveKeepsTheValueInMemory) {
  std::filesystem::remove_all(board_.at("/mnt/SD0/Configs"));
  load();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(SetSenseGsensor(5), 5);
  EXPECT_EQ(SaveSystemConfigToSD(), -1);
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("ERROR File open : /mnt/SD0/Configs/config.dat"), std::string::npos) << out;
  EXPECT_EQ(GetSenseGsensor(), 5);
  EXPECT_EQ(SaveSystemConfig(GetSystemConfig(), nullptr), -1);  // /nand1 has no Configs either
}

TEST_F(ConfigTest, SettersAndWhichOnesSave) {
  load();
  struct SetterCase {
    const char* name;
    std::function<int()> set;
    int ret;
    size_t offset;
    bool saves;
  };
  const size_t cam1 = 199 + 328;
  const SetterCase cases[] = {
      {"SetSenseGsensor unchanged", [] { return SetSenseGsensor(3); }, 3, 1841, true},
      {"SetSenseGsensor low byte", [] { return SetSenseGsensor(0x105); }, 5, 1841, true},
      {"SetSenseParkGsensor", [] { return SetSenseParkGsensor(4); }, 4, 1845, true},
      {"SetRecordAudio", [] { return SetRecordAudio(1, 0); }, 0, cam1 + 318, true},
      {"SetMotionSensitivity", [] { return SetMotionSensitivity(1, 3); }, 3, cam1 + 16, true},
      {"SetRecordFps", [] { return SetRecordFps(1, 25); }, 25, cam1 + 316, false},
      {"SetParkRecordFps", [] { return SetParkRecordFps(1, 15); }, 15, cam1 + 322, false},
  };
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first makes its presence afterwards the proof of a save, even when the
    // setter stored an unchanged value.
    std::filesystem::remove(dat());
    EXPECT_EQ(c.set(), c.ret);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(GetSystemConfig())[c.offset], c.ret);
    Bytes got;
    EXPECT_EQ(read_bytes(dat(), &got), c.saves);
    if (c.saves) {
      ASSERT_EQ(got.size(), 3250u);
      EXPECT_EQ(std::memcmp(got.data(), GetSystemConfig(), 3250), 0);
    }
  }
}

// The upper limit is MAX_CAMERA_CHANNEL + 2 and also the last block, 4. With two cameras 4 is
// valid, with one camera the limit is 3, and with 200 the block count decides.
TEST_F(ConfigTest, CameraNumbersOutsideTheBlocks) {
  load();
  SystemConfig* c = GetSystemConfig();
  c->Camera[4].Record.nFPS = 12;
  c->Camera[4].Record.nResol = 4;
  // Two cameras: numbers 0..4 are valid.
  EXPECT_EQ(GetRecordFps(4), 12);
  EXPECT_EQ(GetRecordResol(4), 4);
  EXPECT_EQ(GetRecordResol(7), 255);
  EXPECT_EQ(GetRecordResol(-1), 255);
  EXPECT_EQ(GetRecordMode(5), 255);
  EXPECT_EQ(GetRecordFps(5), 0);
  EXPECT_EQ(GetMotionSensitivity(5), 0);
  EXPECT_EQ(SetRecordFps(5, 9), -1);
  // One camera: 4 is out.
  MAX_CAMERA_CHANNEL = 1;
  EXPECT_EQ(GetRecordFps(4), 0);
  EXPECT_EQ(GetRecordResol(4), 255);
  EXPECT_EQ(SetRecordFps(4, 9), -1);
  // Read directly from the record, because the getter now refuses camera 4; the rejected setter
  // must have left the 12 alone.
  EXPECT_EQ(c->Camera[4].Record.nFPS, 12);
  EXPECT_EQ(GetRecordFps(3), 0);
  // A bogus camera count from the queue never reaches past the five blocks.
  MAX_CAMERA_CHANNEL = 200;
  EXPECT_EQ(GetRecordResol(5), 255);
  EXPECT_EQ(GetRecordFps(100), 0);
  EXPECT_EQ(SetParkRecordFps(6, 9), -1);
  // The count is a global shared with the other tests. The checks above are EXPECTs, so a failure
  // among them still reaches this restore.
  MAX_CAMERA_CHANNEL = 2;
}

}  // namespace
}  // namespace fenwix
