// Board layer: path mapping, root checks, runner, nodes, clock, devices.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "board/card.h"
#include "board/card_size.h"
#include "board/clock.h"
#include "board/device.h"
#include "board/ipc.h"
#include "board/journal.h"
#include "board/layout.h"
#include "board/node.h"
#include "board/paths.h"
#include "board/run.h"
#include "board/testing.h"

extern char** environ;

namespace {

TEST(BoardPaths, MapsAbsoluteAndKeepsRelative) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(board::path("/mnt/SD0/Driving/x.avi"), b.root() + "/mnt/SD0/Driving/x.avi");
  EXPECT_EQ(board::path("./etc/DEV.cfg"), "./etc/DEV.cfg");
  EXPECT_EQ(board::logical(b.root() + "/dev/fb0"), "/dev/fb0");
  // ".." never climbs out of the board, whatever a message carries.
  struct Case {
    // Logical input and the expected path below the root. In the first row two ".." undo SD0 and
    // mnt and the third stays at the board's "/", giving /etc/passwd. Only whole "." and ".."
    // components count, so "x..avi" and ".hidden" pass unchanged, as does a doubled slash.
    const char* logical;
    const char* mapped;
  } cases[] = {
      {"/mnt/SD0/../../../etc/passwd", "/etc/passwd"},
      {"/..", "/"},
      {"/mnt/SD0/./Driving/../Event/", "/mnt/SD0/Event/"},
      {"/mnt/SD0//Driving/x..avi", "/mnt/SD0//Driving/x..avi"},
      {"/mnt/SD0/.hidden", "/mnt/SD0/.hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(board::path(c.logical), b.root() + c.mapped) << c.logical;
}

TEST(BoardPaths, RefusesBadRoot) {
  // A board dir holding a link to this machine's root, for the spelling that
  // only resolving can see through.
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  const std::string link = b.root() + "/to-host-root";
  ASSERT_EQ(::symlink("/", link.c_str()), 0);
  // More ".." than the root is deep: at "/" a further ".." stays at "/", so this resolves to the
  // host root although the text begins with the board's own path.
  const std::string dotdots = b.root() + "/../../../../../../../..";
  struct Case {
    const char* value;  // nullptr: unset
  } cases[] = {{nullptr}, {""}, {"/"}, {"//"}, {"/."}, {"/tmp/.."}, {"/./"}, {link.c_str()}, {dotdots.c_str()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("BOARD_ROOT", c.value, 1);
    else
      unsetenv("BOARD_ROOT");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(board::check_root("t"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("BOARD_ROOT"), std::string::npos);
    // The death check runs the call in a child process, so the expected abort does not end the
    // test. path() only has to refuse to map the name; the node itself is not opened.
    EXPECT_DEATH(board::path("/proc/sys/vm/drop_caches"), "refusing");
    // The same check guards boardsim layout (never run here on a bad root:
    // a fault would lay a board over this machine).
    if (c.value && c.value[0] != '\0') {
      EXPECT_TRUE(board::names_host_root(c.value));
    }
  }
  // The loop leaves the last bad spelling in BOARD_ROOT, so it is cleared before the test ends.
  unsetenv("BOARD_ROOT");
}

TEST(BoardPaths, RootThatIsNotADirectoryIsRefusedAtStart) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  const std::string missing = b.root() + "/not-laid-out";
  const std::string file = b.root() + "/a-file";
  std::ofstream(file) << "x";
  // Neither value names the host root, so these reach the separate rule that the root must be an
  // existing directory. The message has to point the user to "boardsim layout".
  for (const std::string& r : {missing, file}) {
    SCOPED_TRACE(r);
    setenv("BOARD_ROOT", r.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(board::check_root("t"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("boardsim layout"), std::string::npos);
  }
  // The counterpart to the refusals: a laid-out root passes, which shows the check does not simply
  // reject everything.
  setenv("BOARD_ROOT", b.root().c_str(), 1);
  EXPECT_TRUE(board::check_root("t"));
  EXPECT_FALSE(board::names_host_root(b.root()));
  EXPECT_FALSE(board::names_host_root(missing + "/.."));
}

TEST(BoardIpc, KeyOffsetFromEnvironment) {
  const char* old = std::getenv("BOARD_IPC_OFFSET");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  const std::string saved = old ? old : "";
  // The offset is added to the device's key: 4753 + 120000 = 124753, and 4753 - 4752 = 1 is still
  // a usable key. Unset and empty both mean no offset.
  struct Good {
    const char* value;
    key_t key;
  } good[] = {{nullptr, 4753}, {"", 4753}, {"0", 4753}, {"120000", 124753}, {"-4752", 1}};
  for (const auto& g : good) {
    if (g.value)
      setenv("BOARD_IPC_OFFSET", g.value, 1);
    else
      unsetenv("BOARD_IPC_OFFSET");
    EXPECT_EQ(board::ipc_key(4753), g.key) << (g.value ? g.value : "unset");
  }
  // Values that must end the process: text that is not a whole number, sums that are zero or
  // negative (4753 - 4753 = 0, which System V reserves as IPC_PRIVATE), a sum beyond a 32-bit key,
  // and a number too large for a long.
  for (const char* bad : {"abc", "12x", "-4753", "-99999", "2147483647", "99999999999999999999"}) {
    setenv("BOARD_IPC_OFFSET", bad, 1);
    EXPECT_DEATH(board::ipc_key(4753), "BOARD_IPC_OFFSET") << bad;
  }
  if (old)
    setenv("BOARD_IPC_OFFSET", saved.c_str(), 1);
  else
    unsetenv("BOARD_IPC_OFFSET");
}

TEST(BoardRun, RunsStandinFromBoardNotHostAndJournalsWords) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(board::run({"reboot"}), 0);
  // The last argument is one word holding a semicolon and spaces. It reaches the program as it
  // stands, since no shell splits it, and the journal shows the words joined by spaces.
  EXPECT_EQ(board::run({"/sbin/insmod", "/lib/modules/vpu.ko", "a;rm -rf /"}), 0);
  auto j = board::read_journal();
  ASSERT_GE(j.size(), 2u);
  // Counted from the end, so lines journalled earlier do not matter; the size check above keeps
  // the index from wrapping.
  EXPECT_EQ(j[j.size() - 2], "reboot");
  EXPECT_EQ(j.back(), "/sbin/insmod /lib/modules/vpu.ko a;rm -rf /");
  std::string power;
  ASSERT_EQ(board::read_node("/board/power", &power), 0);
  EXPECT_EQ(power, "reboot\n");
  // A program the board does not have is not looked up on the host's PATH.
  EXPECT_EQ(board::run({"ls"}), -1);
}

TEST(BoardClock, SetOnlyMovesBoardOffsetAndRtcRoundTrips) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  time_t host = time(nullptr);
  ASSERT_EQ(board::set_wall(host - 86400 * 365), 0);
  EXPECT_NEAR(static_cast<double>(board::wall_time()), static_cast<double>(host - 86400 * 365), 2.0);
  EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(host), 2.0);
  // The RTC takes the board time of a year ago, the wall clock then moves back to the present, and
  // "-s" must bring the year-old time back. Without the step in between, a "-s" that did nothing
  // would pass.
  ASSERT_EQ(board::run({"hwclock", "-w"}), 0);
  ASSERT_EQ(board::set_wall(host), 0);
  ASSERT_EQ(board::run({"hwclock", "-s"}), 0);
  EXPECT_NEAR(static_cast<double>(board::wall_time()), static_cast<double>(host - 86400 * 365), 2.0);
}

// The forms the device's programs use: options together or apart, -u
// alone changing nothing.
TEST(BoardClock, HwclockTakesCombinedShortOptions) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  const time_t host = time(nullptr);
  struct Case {
    std::vector<std::string> write, read;
  } cases[] = {{{"hwclock", "-wu"}, {"hwclock", "-s"}},
               {{"/sbin/hwclock", "-uw"}, {"hwclock", "-su"}},
               {{"hwclock", "-u", "-w"}, {"hwclock", "--hctosys"}}};
  // A round stores a time two hours back, returns the clock to the present, checks that a bare
  // "-u" leaves it there, then loads the stored time. The 2 second tolerance covers the time the
  // commands take.
  for (const auto& c : cases) {
    ASSERT_EQ(board::set_wall(host - 7200), 0);
    ASSERT_EQ(board::run(c.write), 0);
    ASSERT_EQ(board::set_wall(host), 0);
    ASSERT_EQ(board::run({"hwclock", "-u"}), 0);
    EXPECT_NEAR(static_cast<double>(board::wall_time()), static_cast<double>(host), 2.0);
    ASSERT_EQ(board::run(c.read), 0);
    EXPECT_NEAR(static_cast<double>(board::wall_time()), static_cast<double>(host - 7200), 2.0) << c.write[1];
  }
  EXPECT_EQ(board::read_journal().back(), "hwclock --hctosys");
}

// Follows the driver convention of returning 0 or a negative errno. The test below sees -25 come
// out of dev_ioctl as -1 with errno set to ENOTTY.
class FakeDev : public board::Device {
 public:
  int ioctl(unsigned long req, void* arg) override {
    if (req == 7) {
      *static_cast<int*>(arg) = 42;
      return 0;
    }
    return -25;  // ENOTTY
  }
};

TEST(BoardDevice, RoutesToStandinOnlyWhileNodeExists) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // Registering does not make the device openable by itself: the node laid out under the board
  // root must exist too. After the unlink below, the same open fails with ENOENT although the
  // factory is still registered.
  board::register_device("/dev/vpu_mgr", [](const std::string&, int) { return std::make_unique<FakeDev>(); });
  int fd = board::dev_open("/dev/vpu_mgr", O_RDWR);
  ASSERT_GE(fd, 0);
  int v = 0;
  EXPECT_EQ(board::dev_ioctl(fd, 7, &v), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(board::dev_ioctl(fd, 8, &v), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(board::dev_close(fd), 0);
  ASSERT_EQ(::unlink(b.at("/dev/vpu_mgr").c_str()), 0);  // unplugged
  EXPECT_EQ(board::dev_open("/dev/vpu_mgr", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  // Keeps the registration from outlasting this test.
  board::unregister_device("/dev/vpu_mgr");
}

// Uses the monotonic clock so that a change of the wall clock cannot distort a measured duration.
// 5 s and 250000000 ns give 5250.
uint64_t dashcam_mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// A file that cannot be opened gives an empty string, not an error, so callers compare sizes or
// contents.
std::string slurp(const std::string& host_path) {
  std::ifstream f(host_path, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

void spit(const std::string& host_path, const std::string& data) {
  std::ofstream f(host_path, std::ios::binary | std::ios::trunc);
  f << data;
}

// The i / 251 term breaks the 256-byte period of i * 7: with seed 1, byte 0 is 13 and byte 256 is
// 14. Data copied from or to a wrong offset therefore shows, even when it is off by a whole block.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xff);
  return s;
}

// Splits at white space without any quoting. An empty line gives no words, which is how the ""
// case below runs dd with its default operands.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// The host's coreutils dd, on host paths, as the judge of the stand-in.
int host_dd(std::vector<std::string> args) {
  args.insert(args.begin(), "/bin/dd");
  args.push_back("status=none");
  std::vector<char*> c;
  // Pointers are taken after the last change to args, since growing the vector could move the
  // strings. args lives until the child has been waited for.
  for (auto& a : args) c.push_back(a.data());
  c.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, "/bin/dd", nullptr, nullptr, c.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(BoardDd, CopiesLikeCoreutilsDdOnBoardFiles) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  if (access("/bin/dd", X_OK) != 0) GTEST_SKIP() << "no /bin/dd on this machine to compare with";
  const char* cases[] = {
      "bs=1 skip=3 count=10",
      "bs=512 skip=1 count=2",
      "bs=1 seek=5000",
      "bs=1 seek=100 conv=notrunc",
      "bs=4K count=1",
      "bs=1M",
      "ibs=100 obs=7 skip=2 seek=3 count=5",
      "bs=1 skip=99999 count=4",
      "bs=1 seek=7000 count=50 conv=notrunc,fsync",
      "",
  };
  // The old output is shorter than the source and already has content, so truncation and gaps
  // show. "bs=1 seek=5000" keeps 5000 old bytes and ends at 14000; "seek=7000 count=50" with
  // notrunc leaves a gap from 6000 to 7000 and ends at 7050.
  const std::string src = pattern(9000, 1), old_out = pattern(6000, 2);
  for (const char* ops : cases) {
    // All three files are written anew because the previous round changed both outputs, and both
    // copies must start from the same old bytes.
    spit(b.at("/tmp/src"), src);
    spit(b.at("/tmp/out"), old_out);
    spit(b.at("/tmp/ref"), old_out);
    std::vector<std::string> mine{"/bin/dd", "if=/tmp/src", "of=/tmp/out", "status=none"};
    std::vector<std::string> ref{"if=" + b.at("/tmp/src"), "of=" + b.at("/tmp/ref")};
    for (const auto& w : words(ops)) {
      mine.push_back(w);
      ref.push_back(w);
    }
    ASSERT_EQ(host_dd(ref), 0) << ops;
    EXPECT_EQ(board::run(mine), 0) << ops;
    const std::string got = slurp(b.at("/tmp/out")), want = slurp(b.at("/tmp/ref"));
    EXPECT_EQ(got.size(), want.size()) << ops;
    // Compared as a bool so that a failure does not print thousands of binary bytes.
    EXPECT_TRUE(got == want) << ops;
  }
}

TEST(BoardDd, NandRecordsSurviveEachOtherAndReadBack) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  struct stat st{};
  ASSERT_EQ(stat(b.at("/dev/ndda1").c_str(), &st), 0);
  const off_t nand_size = st.st_size;
  ASSERT_GE(nand_size, 93323264 + 1024);
  // st_blocks counts units of 512 bytes, so this limits the space really allocated to under 1 MiB
  // while the apparent size is above 93 MB.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the NAND file should be sparse";
  // The device's two records, saved as the device saves them: bs=1 with a
  // seek and no notrunc. On a block device nothing is truncated.
  const std::string tiny = pattern(1024, 3), gsensor = pattern(1024, 4);
  spit(b.at("/tmp/tinyStorage.cfg"), tiny);
  spit(b.at("/tmp/GsensorStorage.cfg"), gsensor);
  ASSERT_EQ(board::run(words("/bin/dd if=/tmp/tinyStorage.cfg of=/dev/ndda1 bs=1 seek=93323264 count=1024")), 0);
  // The order matters: this record lies 2048 bytes below the first. Were the file cut at the seek
  // position, as dd does to a regular file, it would end at 93322240 and the first record at
  // 93323264 would be lost.
  ASSERT_EQ(board::run(words("/bin/dd if=/tmp/GsensorStorage.cfg of=/dev/ndda1 bs=1 seek=93321216")), 0);
  ASSERT_EQ(stat(b.at("/dev/ndda1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, nand_size);
  ::unlink(b.at("/tmp/tinyStorage.cfg").c_str());
  // The saved copy was just deleted, so what is compared below can only have come from the NAND
  // file.
  ASSERT_EQ(board::run(words("/bin/dd if=/dev/ndda1 bs=1 skip=93323264 of=/tmp/tinyStorage.cfg count=1024")), 0);
  ASSERT_EQ(board::run(words("/bin/dd if=/dev/ndda1 bs=1 skip=93321216 of=/tmp/GsensorStorage.cfg count=1024")), 0);
  EXPECT_TRUE(slurp(b.at("/tmp/tinyStorage.cfg")) == tiny);
  EXPECT_TRUE(slurp(b.at("/tmp/GsensorStorage.cfg")) == gsensor);
  // Laying the board out again keeps what the NAND holds.
  std::string err;
  ASSERT_EQ(board::layout(b.root(), board::testing::bin_dir() + "/boardstub", &err), 0) << err;
  ASSERT_EQ(board::run(words("/bin/dd if=/dev/ndda1 bs=1 skip=93323264 of=/tmp/again count=1024")), 0);
  EXPECT_TRUE(slurp(b.at("/tmp/again")) == tiny);
  auto j = board::read_journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j.back(), "/bin/dd if=/dev/ndda1 bs=1 skip=93323264 of=/tmp/again count=1024");
}

// The host's ffmpeg decoding a WAV file to raw 16-bit samples.
std::string ffmpeg_s16(const std::string& wav, const std::string& raw) {
  std::vector<std::string> args = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", wav, "-f", "s16le", raw};
  std::vector<char*> c;
  for (auto& a : args) c.push_back(a.data());
  c.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, c[0], nullptr, nullptr, c.data(), environ) != 0) return "";
  int st = 0;
  waitpid(pid, &st, 0);
  // The raw file is read only after a clean exit, so output left by an earlier call is not
  // mistaken for this one. Failure gives "", which the caller's size check catches.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? slurp(raw) : "";
}

// A prompt played with aplay reaches the board's speaker: the WAV file holds
// exactly its samples (judged by ffmpeg), and playing took the sound's time.
TEST(BoardAplay, PlaysThePromptOnTheSpeakerInRealTime) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  std::string pcm(8820, '\0');  // 0.2 s of 22050 Hz S16_LE mono, no sample repeated
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    // Since 37 is odd, the 16-bit value does not repeat within 65536 samples, and 4410 are used.
    // Sample 0 is 11; sample 1771 is 65538, which wraps to 2. The low byte is stored first, as
    // S16_LE requires.
    const uint16_t v = static_cast<uint16_t>(i * 37 + 11);
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>(v >> 8);
  }
  spit(b.at("/tmp/prompt.pcm"), pcm);
  const std::string wav = b.at("/board/sound/speaker.wav");
  for (const char* access : {"-M", "-q"}) {
    SCOPED_TRACE(access);
    ::unlink(wav.c_str());
    const uint64_t t0 = dashcam_mono_ms();
    ASSERT_EQ(board::run({"/usr/bin/aplay", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE", "-q", access,
                          "/tmp/prompt.pcm"}),
              0);
    // 4410 samples at 22050 Hz last 200 ms; 10 ms are allowed for buffering and rounding. There is
    // no upper bound, as a busy machine may take longer.
    EXPECT_GE(dashcam_mono_ms() - t0, 190u);
    const std::string got = ffmpeg_s16(wav, b.at("/tmp/decoded.raw"));
    ASSERT_EQ(got.size(), pcm.size());
    EXPECT_TRUE(got == pcm) << "the speaker holds other samples than were played";
  }
}

TEST(BoardAplay, MissingFileOrBadFormatFails) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // A valid prompt is in place, so the second and third commands can fail only through their
  // format or device name.
  spit(b.at("/tmp/prompt.pcm"), std::string(64, '\0'));
  EXPECT_EQ(board::run(words("/usr/bin/aplay -Dplug:tcc -t raw -r 22050 -f S16_LE /tmp/none.pcm")), 1);
  EXPECT_EQ(board::run(words("/usr/bin/aplay -Dplug:tcc -t raw -r 22050 -f BOGUS /tmp/prompt.pcm")), 1);
  EXPECT_EQ(board::run(words("/usr/bin/aplay -Dnosuchcard -t raw -r 22050 -f S16_LE /tmp/prompt.pcm")), 1);
}

TEST(BoardDd, BadOperandsFailWithoutWriting) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  spit(b.at("/tmp/src"), "abc");
  const char* cases[] = {
      "/bin/dd if=/tmp/missing of=/tmp/out",
      "/bin/dd if=/tmp/src of=/tmp/out bs=0",
      "/bin/dd if=/tmp/src of=/tmp/out bs=1x",
      "/bin/dd if=/tmp/src of=/tmp/out conv=ucase",
      "/bin/dd if=/tmp/src of=/tmp/out iflag=direct",
      "/bin/dd if=/tmp/src of=/tmp/out bs=1 seek=99999999999999999999",
      "/bin/dd /tmp/src /tmp/out",
  };
  for (const char* c : cases) {
    // The operands must be checked before the output is opened, because creating /tmp/out would
    // already fail the next check. A failed command is journalled all the same.
    EXPECT_EQ(board::run(words(c)), 1) << c;
    EXPECT_FALSE(board::node_exists("/tmp/out")) << c;
    EXPECT_EQ(board::read_journal().back(), c);
  }
}

}  // namespace

namespace {

TEST(BoardCard, SizesParseAndTheCardNeverOutgrowsThisMachine) {
  // Suffixes are powers of 1024 in either case, and 0 stands for unusable text. "20000000T" has a
  // valid number and suffix, but the product, about 2.2e19, exceeds 64 bits.
  struct Case {
    const char* text;
    uint64_t bytes;
  } cases[] = {{"32G", 32ull << 30}, {"2GiB", 2ull << 30}, {"512m", 512ull << 20}, {"1073741824", 1ull << 30},
               {"", 0},           {"G", 0},               {"-1G", 0},            {"2X", 0},
               {"99999999999999999999", 0}, {"20000000T", 0}};
  for (const auto& c : cases) EXPECT_EQ(board::parse_card_size(c.text), c.bytes) << c.text;

  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // A new layout stores the default; capacity and free space follow it.
  EXPECT_LE(board::card_size_of(b.root()), board::kDefaultCardBytes);
  EXPECT_GT(board::card_size_of(b.root()), 0u);
  std::string err;
  ASSERT_EQ(board::set_card_size(b.root(), 64ull << 20, &err), 64ull << 20) << err;
  uint64_t cap = 0, free_bytes = 0;
  ASSERT_EQ(board::card_space("/mnt/SD0", &cap, &free_bytes), 0);
  EXPECT_EQ(cap, 64ull << 20);
  const uint64_t before = free_bytes;
  {
    // The inner block closes the stream, so all 8 MiB have reached the file before the space is
    // measured again. The 64 KiB tolerance leaves room for allocation overhead.
    std::ofstream f(b.at("/mnt/SD0/data.bin"), std::ios::binary);
    const std::string mb(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) f.write(mb.data(), static_cast<std::streamsize>(mb.size()));
  }
  ASSERT_EQ(board::card_space("/mnt/SD0", &cap, &free_bytes), 0);
  EXPECT_NEAR(static_cast<double>(before - free_bytes), 8.0 * (1 << 20), 64 * 1024.0) << "files take card space";
  // Larger than this machine can hold: cut to its free space less the margin.
  const uint64_t huge = 1ull << 60;
  // 2^60 bytes is more than the machine can offer; the call succeeds with a reduced size and
  // returns what was stored. A request of 0 is refused and returns 0.
  const uint64_t got = board::set_card_size(b.root(), huge, &err);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, huge);
  EXPECT_EQ(board::set_card_size(b.root(), 0, &err), 0u);
  // This path is not on the card mount, so card_space asks statfs about the mapped directory,
  // which does not exist.
  EXPECT_NE(board::card_space("/mnt/SD9", &cap, &free_bytes), 0) << "no card there";
}

}  // namespace
