// The updater as the board runs it: the program in the device's working
// directory with the board's microcontroller and image processor on their
// pseudo-terminals, the popups shortened by the board's test setting
// (board/updater/speedup 20: the 60 s popup lasts 3 s, the 120 s one 6 s).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "board/ipc.h"
#include "board/node.h"
#include "board/testing.h"
#include "common/control_message.h"
#include "common/update_image.h"
#include "devices/isp_uart_board.h"
#include "devices/micom_board.h"

namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as an empty string, not as an error. The polls depend on this:
// they read logs and state files that the board may not have created yet.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test gets its own temporary board. A test prepares the card with tool(), starts the updater
// with start(), then polls the files the board and the updater leave behind, since the updater is
// a separate process and shares no memory with the test.
class UpdaterRun : public ::testing::Test {
 public:
  // Public so that the StartUp tests further down can poll with it without deriving from this
  // fixture.
  static bool waitFor(const std::function<bool()>& cond, int ms);

 protected:
  // The speedup node has to exist before start(), as the updater is launched against this board.
  // Only the microcontroller is started here; a test that needs the image processor calls
  // startIsp() itself, and PortMissingSendsNothing relies on its absence.
  void SetUp() override {
    ASSERT_TRUE(b_.ok()) << b_.error();
    fs::create_directories(b_.root() + "/board/updater");
    fs::create_directories(b_.root() + "/board/fwup");
    board::write_node("/board/updater/speedup", "20\n");
    std::string err;
    ASSERT_TRUE(micom_.start(&err)) << err;
  }
  void TearDown() override {
    // The check matters because pid_ is negated to signal the whole process group: with pid_ still
    // at -1 the call would become kill(1) and aim at process 1. Tests that kill the updater
    // themselves set pid_ back to -1 for the same reason.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The devices stop after the updater has been reaped, so it never sees its ports vanish during
    // teardown.
    isp_.stop();
    micom_.stop();
  }
  void startIsp() {
    std::string err;
    ASSERT_TRUE(isp_.start(&err)) << err;
  }
  // Runs mkupdate with the board root as first argument and the given switches after it. The
  // result is the tool's exit status, 127 if it could not be executed, or -1 if it ended by a
  // signal, so comparing with 0 covers all of these.
  int tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {board::testing::bin_dir() + "/mkupdate", b_.root()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t p = ::fork();
    if (p == 0) {
      ::freopen("/dev/null", "w", stdout);
      // execv takes mutable pointers and a null at the end of the list. The pointers refer to the
      // strings in argv, which must therefore stay alive and unchanged until the exec.
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Starts the updater in its own process group and returns at once. The log is emptied before the
  // fork, so a poll that begins right after start() cannot match a line left by the previous case
  // of the same test.
  void start() {
    const std::string app = b_.root() + "/app";
    const std::string log = b_.root() + "/board/updater.log";
    const std::string bin = board::testing::bin_dir() + "/updater";
    ::close(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));  // no line of an earlier run counts
    // Parent and child both call setpgid because either may run first. Whichever wins, the group
    // exists by the time start() returns, and a later kill(-pid_) also reaches the programs the
    // updater launched.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The updater runs from the board's app directory. The exit status 126 marks a failed chdir,
      // apart from the 127 of a failed exec.
      if (::chdir(app.c_str()) != 0) ::_exit(126);
      // Standard output and error share this one descriptor, so the lines of both land in the log
      // in the order they were written.
      const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(bin.c_str(), "updater", nullptr);
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  std::string log() const { return readFile(b_.root() + "/board/updater.log"); }
  // The main thread blocked in pause(): the final wait of the update run.
  bool inFinalWait() const {
    // For a blocked task the kernel's syscall file begins with the number of the call it sits in.
    // For a running task it holds the word "running", so the extraction of a number fails and the
    // answer is false.
    std::istringstream s(readFile("/proc/" + std::to_string(pid_) + "/syscall"));
    long nr = -1;
    return (s >> nr) && nr == SYS_pause;
  }
  // Runs a host tool; its exit status, its standard output and error in *out.
  static int runTool(const std::vector<std::string>& argv, std::string* out = nullptr) {
    // Both output streams of the child go into one pipe. The parent closes its copy of the write
    // end, otherwise its read loop would never see the end of the output.
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t p = ::fork();
    if (p == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      std::vector<char*> a;
      for (const auto& w : argv) a.push_back(const_cast<char*>(w.c_str()));
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The pipe is drained before waitpid. In the other order a tool that writes more than the pipe
    // can hold would block in its write while the parent waits for it to exit.
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(p, &st, 0);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string journal() const { return readFile(b_.root() + "/board/journal.log"); }
  // Only builds the path; the file need not exist.
  std::string card(const std::string& name) const { return b_.root() + "/mnt/SD0/" + name; }
  bool onCard(const std::string& name) const { return fs::exists(card(name)); }
  // The power file keeps its text until somebody overwrites it, so a test that runs several
  // updates must empty it between them or it would see the reboot of the run before.
  bool rebooted() const { return readFile(b_.root() + "/board/power").find("reboot") != std::string::npos; }
  // Polls every 20 ms against the steady clock, which changes of the system time do not affect.
  // The condition is tried once more after the deadline, so a change during the last sleep still
  // counts and a limit of 0 ms still tests once.
  static bool waitForImpl(const std::function<bool()>& cond, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }
  // Each poll reads the log from its beginning, so text printed before the call satisfies the wait
  // at once.
  bool waitLog(const std::string& text, int ms) {
    return waitFor([&] { return log().find(text) != std::string::npos; }, ms);
  }
  // The downloads the image processor kept, in order: (info, bytes).
  std::vector<std::pair<std::string, std::string>> downloads() const {
    std::vector<std::pair<std::string, std::string>> out;
    // The records are numbered without gaps as 000, 001 and so on; the first number without an
    // .info file ends the list.
    for (int i = 0;; ++i) {
      char n[32];
      std::snprintf(n, sizeof n, "/%03d", i);
      const std::string base = b_.root() + "/board/ispuart/downloads" + n;
      if (!fs::exists(base + ".info")) break;
      out.push_back({readFile(base + ".info"), readFile(base + ".bin")});
    }
    return out;
  }
  // The card's "ISP" files in the order of its listing.
  std::vector<std::string> ispListing() const {
    // readdir returns the names in the directory's own order, not sorted. The full update test
    // compares the downloads with this order, so sorting here would break the comparison. A name
    // matches if it has "ISP" in capitals anywhere in it.
    std::vector<std::string> out;
    DIR* d = ::opendir((b_.root() + "/mnt/SD0").c_str());
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).find("ISP") != std::string::npos) out.push_back(e->d_name);
    ::closedir(d);
    return out;
  }
  // Returns the bytes the flasher wrote, or an empty string for a partition that was never
  // flashed.
  std::string partition(const std::string& target) const {
    return readFile(b_.root() + "/board/nand/" + target + ".img");
  }
  std::string partState(const std::string& target) const {
    return readFile(b_.root() + "/board/nand/" + target + ".state");
  }

  // Members are destroyed in reverse order, so the two devices go before the temporary board they
  // work on. Keep b_ first.
  board::testing::TempBoard b_;
  devices::MicomBoard micom_;
  devices::IspUartBoard isp_;
  // Holds -1 while no updater is running; start() sets it and TearDown() acts on it.
  pid_t pid_ = -1;
};

bool UpdaterRun::waitFor(const std::function<bool()>& cond, int ms) { return waitForImpl(cond, ms); }

// Takes the target name from the image's own header, 12 bytes from offset 16. c_str() ends at the
// first zero byte, so "mtd" followed by zero padding becomes plain "mtd". The check then tests the
// image against itself and hands back the payload without the header.
std::string imageContents(const std::string& file) {
  std::string c;
  EXPECT_EQ(dashcam::check_update_image(file, file.substr(16, 12).c_str(), &c), "");
  return c;
}

TEST_F(UpdaterRun, FullUpdateDownloadsFlashesCleansUpAndReboots) {
  startIsp();
  ASSERT_EQ(tool({}), 0);
  std::map<std::string, std::string> isp, images;
  // The listing and the contents are recorded before the updater starts, because a successful run
  // deletes these files and nothing would be left to compare with.
  const std::vector<std::string> order = ispListing();
  for (const auto& n : order) isp[n] = readFile(card(n));
  for (const char* n : {"FS7300.VONK", "LOADER7300.VONK", "OS7300.VONK"}) images[n] = readFile(card(n));
  // What cockpit keeps in tinyCfg past the version stays as it is.
  std::string block(1024, '\0');
  // Byte 4 holds the language, here 1, and bytes 5 to 19 stay zero. From byte 20 on each byte
  // depends on its position, for example 20 * 13 = 260, stored as 4, so a shifted or cleared tail
  // would show.
  std::memcpy(block.data(), "VONK", 4);
  block[4] = 1;
  for (int i = 20; i < 1024; ++i) block[i] = static_cast<char>(i * 13);
  {
    // Opening for both reading and writing keeps the rest of the device file, where writing alone
    // would truncate it. The inner scope closes the stream, which puts the block on disk before
    // the updater starts.
    std::fstream f(b_.root() + "/dev/ndda1", std::ios::in | std::ios::out | std::ios::binary);
    // The block lies exactly 89 MiB into the device file: 89 * 1048576 = 93323264.
    f.seekp(93323264);
    f.write(block.data(), 1024);
  }
  start();
  ASSERT_TRUE(waitFor([&] { return rebooted(); }, 30000)) << log();

  // Each file byte for byte, in listing order, with its exact header.
  const auto got = downloads();
  ASSERT_EQ(got.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& bytes = isp[order[i]];
    // The checksum is the plain sum of the bytes kept to 16 bits: 0xFFFF plus 2 gives 0x0001. The
    // bytes are read as unsigned char, since a signed char would subtract for values from 0x80 up.
    unsigned sum = 0;
    for (unsigned char c : bytes) sum = (sum + c) & 0xFFFF;
    char info[128];
    // The expected record has the same length twice, as announced and as received, so a download
    // that was cut short or ran over fails here even before the bytes are compared.
    std::snprintf(info, sizeof info, "mode %02X length %zu sum %04X got %zu sumok 1 whole 1\n",
                  order[i].find("FW") != std::string::npos ? 0x80 : 0x81, bytes.size(), sum, bytes.size());
    EXPECT_EQ(got[i].first, info) << order[i];
    EXPECT_EQ(got[i].second, bytes) << order[i];
  }
  // tinyCfg: 1.023, the rest unchanged.
  std::ifstream f(b_.root() + "/dev/ndda1", std::ios::binary);
  f.seekg(93323264);
  std::string after(1024, '\0');
  f.read(after.data(), 1024);
  EXPECT_EQ(after.substr(0, 12), block.substr(0, 12));
  // Bytes 12 to 19 are two little-endian 32-bit numbers, 1 and 0x17 = 23. The explicit length of 8
  // is needed because the literal contains zero bytes and would otherwise end after the first one.
  EXPECT_EQ(after.substr(12, 8), std::string("\x01\0\0\0\x17\0\0\0", 8));
  EXPECT_EQ(after.substr(20), block.substr(20));
  // Three flasher calls in order; each partition equals its image.
  const std::string j = journal();
  const size_t fs1 = j.find("krx4410_fwup -f /mnt/SD0/FS7300.VONK -t nand1");
  const size_t fs2 = j.find("krx4410_fwup -f /mnt/SD0/LOADER7300.VONK -t bootloader");
  const size_t fs3 = j.find("krx4410_fwup -f /mnt/SD0/OS7300.VONK -t mtd");
  // A call that is missing gives npos, the largest size_t. With fs1 and fs3 both found and fs1 <
  // fs2 < fs3, the middle call must be there as well.
  ASSERT_NE(fs1, std::string::npos) << j;
  EXPECT_LT(fs1, fs2);
  EXPECT_LT(fs2, fs3);
  EXPECT_NE(fs3, std::string::npos);
  // The partition holds the payload alone, so it is compared with the image after its header has
  // been taken off.
  EXPECT_EQ(partition("nand1"), imageContents(images["FS7300.VONK"]));
  EXPECT_EQ(partition("bootloader"), imageContents(images["LOADER7300.VONK"]));
  EXPECT_EQ(partition("mtd"), imageContents(images["OS7300.VONK"]));
  // Only the first three characters of the state are compared; whatever follows the "ok " is not
  // part of this check.
  EXPECT_EQ(partState("mtd").substr(0, 3), "ok ");
  // The update files are gone; the reboot went through the microcontroller.
  for (const auto& n : order) EXPECT_FALSE(onCard(n)) << n;
  for (const auto& [n, _] : images) EXPECT_FALSE(onCard(n)) << n;
  EXPECT_FALSE(onCard("UPDATE7300.VONK"));
  // The microcontroller writes its log on its own, so this line may come a little later than the
  // power file the test waited for.
  EXPECT_TRUE(waitFor([&] { return readFile(b_.root() + "/board/micom.log").find("reboot 02 00") != std::string::npos; },
                      3000));
  // cockpit and fenwix attach the voltage segment at 36 bytes.
  EXPECT_GE(::shmget(board::ipc_key(dashcam::SHM_OVERLAY_KEY), dashcam::SHM_OVERLAY_SIZE, 0), 0);
}

// Every refusal leaves the partitions unwritten, the files on the card, no
// reboot, and the failure notice up.
TEST_F(UpdaterRun, RefusedImagesWriteNothing) {
  // Each case spoils one image and names the start of the refusal line that must appear after the
  // card path. Between them they cover a bad checksum, a bad length, a foreign model and a foreign
  // target, spread over all three images.
  const struct {
    const char* bad;
    const char* why;
  } cases[] = {
      {"loader:corrupt", "LOADER7300.VONK: CRC"},
      {"os:short", "OS7300.VONK: length"},
      {"fs:model", "FS7300.VONK: model QTR-9999"},
      {"os:target", "OS7300.VONK: target recovery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad);
    // The directory is removed before each case, so its absence afterwards proves that not even
    // the images that were in order got written.
    fs::remove_all(b_.root() + "/board/nand");
    ASSERT_EQ(tool({"--no-isp", "--bad", c.bad}), 0);
    start();
    ASSERT_TRUE(waitLog("Creator ... Complete", 10000)) << log();
    EXPECT_NE(log().find(std::string("system update refused: /mnt/SD0/") + c.why), std::string::npos) << log();
    EXPECT_NE(log().find("Upgrade fail notice"), std::string::npos);
    EXPECT_FALSE(fs::exists(b_.root() + "/board/nand"));
    // The journal is not emptied between the cases, so this also confirms that no earlier case
    // called the flasher.
    EXPECT_EQ(count(journal(), "krx4410_fwup"), 0);
    for (const char* n : {"UPDATE7300.VONK", "FS7300.VONK", "LOADER7300.VONK", "OS7300.VONK"})
      EXPECT_TRUE(onCard(n)) << n;
    EXPECT_FALSE(rebooted());
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The process has been reaped, so its number may be given to another one. Without the reset, a
    // case that failed before its own start() would let TearDown signal a stranger.
    pid_ = -1;
  }
}

TEST_F(UpdaterRun, FailingFlasherStopsTheUpdateKeepingItsFiles) {
  // The flashing order is nand1, bootloader, mtd. Failing the middle one shows both sides: nand1
  // must be complete, and mtd must not have been started.
  board::write_node("/board/fwup/fail", "bootloader\n");
  ASSERT_EQ(tool({"--no-isp"}), 0);
  start();
  ASSERT_TRUE(waitLog("Creator ... Complete", 10000)) << log();
  EXPECT_NE(log().find("===================upgrade fail:/bin/krx4410_fwup -f /mnt/SD0/LOADER7300.VONK"),
            std::string::npos);
  EXPECT_EQ(partState("nand1").substr(0, 3), "ok ");
  EXPECT_FALSE(fs::exists(b_.root() + "/board/nand/mtd.img"));
  for (const char* n : {"UPDATE7300.VONK", "FS7300.VONK", "LOADER7300.VONK", "OS7300.VONK"}) EXPECT_TRUE(onCard(n));
  EXPECT_FALSE(rebooted());
}

TEST_F(UpdaterRun, MissingFileSystemImageFlashesTheOthers) {
  // An absent image is treated differently from a refused one: the update goes on with the
  // partitions it has images for, cleans the card and reboots.
  ASSERT_EQ(tool({"--no-isp", "--omit", "fs"}), 0);
  start();
  ASSERT_TRUE(waitFor([&] { return rebooted(); }, 20000)) << log();
  EXPECT_NE(log().find("FS7300.VONK missing: nand1 not flashed"), std::string::npos);
  EXPECT_EQ(partState("bootloader").substr(0, 3), "ok ");
  EXPECT_EQ(partState("mtd").substr(0, 3), "ok ");
  EXPECT_FALSE(onCard("UPDATE7300.VONK"));
  EXPECT_FALSE(onCard("OS7300.VONK"));
}

// The image processor's behaviours, one file or two each.
TEST_F(UpdaterRun, DownloadFollowsTheProcessorsReplies) {
  startIsp();
  const struct {
    const char* name;
    std::vector<std::string> knobs;  // knob value pairs
    std::vector<std::string> files;  // --isp arguments
    bool taken;                       // the (first) file went and was removed
    const char* logText;
    int replies;  // replies read after the data
  } cases[] = {
      {"no first reply", {"no-first", "on"}, {"FW"}, false, "MODE_REG_FIRMWARE", 1},
      {"no second reply", {"no-second", "on"}, {"FW"}, false, "RX_RESPONSE  : #RECV 00000800", 2},
      {"#END second", {"end-second", "on"}, {"FW"}, true, "RX_RESPONSE  : #END", 3},
      {"no #END", {"no-end", "on"}, {"FW"}, true, "RX_RESPONSE  : #SUM OK", 3},
      {"split replies", {"split", "on"}, {"REGN=ISP_REGN_V3.004.bin"}, true, "ISP Major Version : 3", 3},
      {"a silent header", {"silent-headers", "1"}, {"LOGO"}, true, "Unknown Mode", 3},
      {"no keyword", {}, {"NONE=ISP_plain.bin"}, false, "Unknown Mode", 0},
      {"empty file", {}, {}, false, "Binary Open Failure", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(b_.root() + "/board/ispuart/downloads");
    // One image processor serves all the cases, so every switch goes back to its resting state
    // before the case sets its own. A switch added to the table must be added here too.
    for (const char* k : {"no-first", "no-second", "end-second", "no-end", "split"}) {
      std::string err;
      devices::ispuart_set(k, "off", &err);
    }
    std::string err;
    devices::ispuart_set("silent-headers", "0", &err);
    // The list alternates names and values, hence the step of two. Testing i + 1 lets an empty
    // list pass without a round.
    for (size_t i = 0; i + 1 < c.knobs.size(); i += 2) ASSERT_TRUE(devices::ispuart_set(c.knobs[i], c.knobs[i + 1], &err));
    std::vector<std::string> args = {"--no-system", "--no-marker"};
    for (const auto& f : c.files) args.insert(args.end(), {"--isp", f});
    // With no file named, the tool is told to make none and the test places a file of zero bytes
    // instead. Its name contains "FW", so the download type is found and the failure comes from
    // the opening of the file.
    if (c.files.empty()) {
      args.push_back("--no-isp");
      board::write_node("/mnt/SD0/ISP_FW_empty.bin", "");
    }
    ASSERT_EQ(tool(args), 0);
    const std::vector<std::string> files = ispListing();
    // One file per case keeps the numbers below unambiguous: the reply count and files[0] can only
    // belong to it.
    ASSERT_EQ(files.size(), 1u);
    start();
    ASSERT_TRUE(waitLog("Complete ISP Update", 30000)) << log();
    EXPECT_NE(log().find(c.logText), std::string::npos) << log();
    EXPECT_EQ(count(log(), "RX_RESPONSE"), c.replies);
    EXPECT_EQ(onCard(files[0]), !c.taken);
    if (std::string(c.name) == "a silent header") {
      // Byte 24 is the carriage return that closes the header: 10 characters of "#DOWNLOAD=", then
      // 2, 8 and 4 hex digits fill bytes 0 to 23.
      EXPECT_EQ(count(log(), "[24] = [0D]"), 1);  // one header built, written twice
      ASSERT_EQ(downloads().size(), 1u);
      EXPECT_EQ(downloads()[0].first.substr(0, 7), "mode 85");
    }
    if (std::string(c.name) == "no keyword" || std::string(c.name) == "empty file") {
      EXPECT_TRUE(downloads().empty());
    }
    // A download nobody took does not end in a reboot.
    if (!c.taken) {
      ASSERT_TRUE(waitLog("Creator ... Complete", 8000)) << log();
      EXPECT_FALSE(rebooted());
    } else {
      EXPECT_TRUE(waitFor([&] { return rebooted(); }, 8000)) << log();
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // Emptied only after the updater is dead, so it cannot be written again. Otherwise rebooted()
    // would stay true and spoil the next case.
    board::write_node("/board/power", "");
    // Cases that were not taken leave their file on the card. If it stayed, the next case would
    // find two files and fail its size check.
    for (const auto& f : ispListing()) fs::remove(card(f));
  }
}

TEST_F(UpdaterRun, HangUpMidFileKeepsTheRest) {
  startIsp();
  std::string err;
  // The processor drops the line after 1000 bytes of the first file. Its record then shows 1000
  // bytes with a wrong sum and an incomplete file. The card holds two files, so a single record
  // also shows that the second was not attempted.
  ASSERT_TRUE(devices::ispuart_set("hangup-after", "1000", &err));
  ASSERT_EQ(tool({"--no-system", "--no-marker"}), 0);
  const std::vector<std::string> files = ispListing();
  start();
  ASSERT_TRUE(waitLog("serialport_write: couldn't write whole Binary", 15000)) << log();
  EXPECT_NE(log().find("[484]"), std::string::npos);
  for (const auto& f : files) EXPECT_TRUE(onCard(f)) << f;
  ASSERT_EQ(downloads().size(), 1u);
  EXPECT_NE(downloads()[0].first.find("got 1000 sumok 0 whole 0"), std::string::npos) << downloads()[0].first;
  ASSERT_TRUE(waitLog("Creator ... Complete", 8000));
  EXPECT_FALSE(rebooted());
}

TEST_F(UpdaterRun, PortMissingSendsNothing) {
  // startIsp() is left out on purpose: without the image processor there is no port to open, and
  // both files must stay.
  ASSERT_EQ(tool({"--no-system", "--no-marker"}), 0);
  start();
  ASSERT_TRUE(waitLog("couldn't open port", 10000)) << log();
  ASSERT_TRUE(waitLog("Creator ... Complete", 8000));
  EXPECT_EQ(ispListing().size(), 2u);
  EXPECT_FALSE(rebooted());
}

TEST_F(UpdaterRun, EmptyCardWaitsThenSignalRebootsAndKeepsAlive) {
  // No tool() call precedes this start, so the card holds no update files at all.
  start();
  ASSERT_TRUE(waitLog("Creator ... Complete", 10000)) << log();
  EXPECT_NE(log().find("Not Fond ISP Update Files"), std::string::npos);
  // The run is over once the main thread sits in its final pause: from
  // there only a signal leads to a reboot, so none can come in the next
  // 10 s (or ever) without one.
  ASSERT_TRUE(waitFor([&] { return inFinalWait(); }, 10000)) << log();
  // These checks come before the signal, so that the reboot seen after it can only be the signal's
  // doing.
  EXPECT_FALSE(rebooted());
  EXPECT_EQ(journal().find("/sbin/reboot"), std::string::npos);
  EXPECT_EQ(readFile(b_.root() + "/board/micom.log").find("start"), std::string::npos) << "nothing sent";
  ::kill(pid_, SIGTERM);
  ASSERT_TRUE(waitFor([&] { return rebooted(); }, 5000)) << log();
  EXPECT_NE(log().find("Norvelle BackTrace Obtained"), std::string::npos);
  EXPECT_NE(log().find("\033[22;32mSIGTERM\n"), std::string::npos);
  EXPECT_NE(journal().find("/sbin/reboot"), std::string::npos);
  // The keep-alive: one START, then polls about once a second.
  ASSERT_TRUE(waitFor([&] { return count(readFile(b_.root() + "/board/micom.log"), " poll ") >= 2; }, 5000));
  const std::string m = readFile(b_.root() + "/board/micom.log");
  EXPECT_EQ(count(m, " start 08 00"), 1) << m;
  EXPECT_LT(m.find(" start "), m.find(" poll "));
}

// An empty card leaves the background of the stored language on the panel
// (0 Korean, 1 English, 2 Japanese, any other Korean) and no popup: the
// screenshot is that picture.
TEST_F(UpdaterRun, EmptyCardShowsTheStoredLanguagesBackground) {
  // Language 5 has no picture of its own. The log must still show the stored 5, while the panel
  // shows the Korean background.
  const struct {
    int language;
    const char* picture;
  } cases[] = {{0, "kor"}, {1, "eng"}, {2, "jpn"}, {5, "kor"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    std::string block(1024, '\0');
    std::memcpy(block.data(), "VONK", 4);
    block[4] = static_cast<char>(c.language);
    {
      std::fstream f(b_.root() + "/dev/ndda1", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(93323264);
      f.write(block.data(), 1024);
    }
    start();
    // Waiting for the final pause rather than a log line makes sure the drawing is over when the
    // screenshot is taken.
    ASSERT_TRUE(waitFor([&] { return inFinalWait(); }, 10000)) << log();
    EXPECT_NE(log().find("language = " + std::to_string(c.language)), std::string::npos) << log();
    const std::string png = b_.root() + "/board/background_" + std::to_string(c.language) + ".png";
    ASSERT_EQ(runTool({board::testing::bin_dir() + "/boardsim", "screenshot", b_.root(), png}), 0);
    // If this environment variable names a directory, the screenshots are also kept there; the
    // temporary board's copies are not meant to last.
    if (const char* dir = std::getenv("UPDATER_SCREENSHOTS"))
      fs::copy_file(png, std::string(dir) + "/" + fs::path(png).filename().string(), fs::copy_options::overwrite_existing);
    // ImageMagick counts the pixels that differ from the picture.
    std::string out;
    // compare prints its count on standard error, which runTool collects along with standard
    // output. The exit status is ignored because the text decides: only "0" passes, so a compare
    // that could not run fails the test as well.
    runTool({"/usr/bin/compare", "-metric", "AE", png,
             std::string(DASHCAM_SOURCE_DIR) + "/share/images/" + c.picture + ".png", "null:"},
            &out);
    EXPECT_EQ(out, "0") << c.picture;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// A processor that never answers: five headers, each retry after the 5 s
// reply time, then the file stays on the card and the unit does not reboot.
TEST_F(UpdaterRun, SilentProcessorGetsFiveHeadersThenTheFileStays) {
  startIsp();
  std::string err;
  ASSERT_TRUE(devices::ispuart_set("silent", "on", &err)) << err;
  ASSERT_EQ(tool({"--no-system", "--no-marker", "--isp", "FW"}), 0);
  const std::vector<std::string> files = ispListing();
  ASSERT_EQ(files.size(), 1u);
  start();
  // Five reply times of 5 s make about 25 s; the rest of the 90 s is room for a slow machine.
  ASSERT_TRUE(waitLog("no answer to the header; the file stays", 90000)) << log();
  std::vector<unsigned long long> at;
  std::istringstream headers(readFile(b_.root() + "/board/ispuart/headers.log"));
  for (std::string line; std::getline(headers, line);) {
    EXPECT_NE(line.find(" ignored"), std::string::npos) << line;
    // Every line begins with its time in milliseconds. stoull reads the leading digits and stops
    // at the first other character, so the rest of the line does no harm.
    at.push_back(std::stoull(line));
  }
  ASSERT_EQ(at.size(), 5u);
  // Each retry comes only after the reply time has passed (a loaded
  // machine stretches it, never shortens it).
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 4900u) << "header " << i;
  EXPECT_TRUE(onCard(files[0]));
  EXPECT_TRUE(downloads().empty());
  ASSERT_TRUE(waitFor([&] { return inFinalWait(); }, 15000)) << log();
  EXPECT_FALSE(rebooted());
}

TEST_F(UpdaterRun, SignalDuringTheFlashingWaitsForTheUpdate) {
  // The delay stretches the flasher's work, so that the signals arrive while it is still busy and
  // not after it.
  board::write_node("/board/fwup/delay_ms", "150\n");
  ASSERT_EQ(tool({"--no-isp"}), 0);
  start();
  // The loader is the second of three images. Once its call is in the journal, the flashing has
  // begun and mtd is still to come.
  ASSERT_TRUE(waitFor([&] { return journal().find("LOADER7300.VONK") != std::string::npos; }, 15000)) << log();
  ::kill(pid_, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(pid_, SIGTERM);  // a second one does not end the program mid-flash
  ASSERT_TRUE(waitFor([&] { return rebooted(); }, 30000)) << log();
  const std::string j = journal();
  // If the mtd call were missing, the left side would be npos and the comparison would fail, so
  // this line proves both that the call was made and that it came before the reboot.
  EXPECT_LT(j.find("OS7300.VONK -t mtd"), j.find("/sbin/reboot")) << j;
  for (const char* t : {"nand1", "bootloader", "mtd"}) EXPECT_EQ(partState(t).substr(0, 3), "ok ") << t;
  EXPECT_FALSE(onCard("UPDATE7300.VONK"));
}

TEST_F(UpdaterRun, MissingSystemOffDialogStillCleansUpAndReboots) {
  // The device's share/ without popup_sysoff.xml.
  const std::string share = b_.root() + "/app/share";
  // fs::remove takes away a link or an empty directory but refuses a filled one. The full copy
  // that follows gives the board its own share directory, so deleting the dialog file below leaves
  // the source tree alone.
  fs::remove(share);
  fs::copy(std::string(DASHCAM_SOURCE_DIR) + "/share", share, fs::copy_options::recursive);
  fs::remove(share + "/script/popup_sysoff.xml");
  ASSERT_EQ(tool({"--no-isp"}), 0);
  start();
  ASSERT_TRUE(waitFor([&] { return rebooted(); }, 60000)) << log();
  EXPECT_NE(log().find("Catch popup_sys_off"), std::string::npos);
  EXPECT_FALSE(onCard("UPDATE7300.VONK"));
  EXPECT_FALSE(onCard("OS7300.VONK"));
}

TEST_F(UpdaterRun, NodeleteKeepsTheFiles) {
  startIsp();
  board::write_node("/mnt/SD0/Configs/debug.xml",
                    "<debug><function name=\"active\"><func name=\"nodelete\" enable=\"true\"/></function></debug>");
  // With no_erase_firmware.txt holding 1, nothing is sent.
  board::write_node("/mnt/SD0/no_erase_firmware.txt", "1\n");
  ASSERT_EQ(tool({"--no-system", "--no-marker"}), 0);
  start();
  ASSERT_TRUE(waitLog("Creator ... Complete", 10000)) << log();
  EXPECT_TRUE(downloads().empty());
  EXPECT_FALSE(rebooted());
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The second half starts another updater on the same board, with debug.xml still in place. Only
  // the no_erase_firmware.txt file is taken away.
  pid_ = -1;
  // Alone: sent and kept; the marker becomes TMP7300.VONK.
  fs::remove(card("no_erase_firmware.txt"));
  ASSERT_EQ(tool({"--no-system"}), 0);
  start();
  ASSERT_TRUE(waitFor([&] { return rebooted(); }, 20000)) << log();
  EXPECT_EQ(downloads().size(), 2u);
  // The line appears once for each of the two files, which shows that both were sent and then
  // deliberately left on the card.
  EXPECT_EQ(count(log(), "SysStat.nodelete : true."), 2);
  EXPECT_EQ(ispListing().size(), 2u);
  EXPECT_FALSE(onCard("UPDATE7300.VONK"));
  EXPECT_TRUE(onCard("TMP7300.VONK"));
}

TEST_F(UpdaterRun, CardNotMountedFlashesNothingAndSoundsTheAlarm) {
  ASSERT_EQ(tool({"--no-isp"}), 0);
  // The board's mount table is replaced after the tool has filled the card. The files are all
  // there, so only the missing mount entry can keep the updater from flashing.
  board::write_node("/proc/mounts", "proc /proc proc rw 0 0\n");
  start();
  ASSERT_TRUE(waitLog("mount fail.", 10000)) << log();
  // Three entries in the journal show that the alarm sound repeats and is not played just once.
  ASSERT_TRUE(waitFor([&] { return count(journal(), "share/sound/event.pcm") >= 3; }, 8000)) << journal();
  EXPECT_EQ(count(journal(), "krx4410_fwup"), 0);
  EXPECT_TRUE(onCard("UPDATE7300.VONK"));
}

}  // namespace

namespace {

// The updater of this board's start-up, found by its program and board root.
pid_t boardUpdater(const std::string& root) {
  const std::string exe = board::testing::bin_dir() + "/updater";
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    // Only the purely numeric names in /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Reading the link fails for processes of other users and for those that end during the scan.
    // With the error code the call returns an empty path and the entry is skipped; without it the
    // scan would throw.
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec).string() != exe) continue;
    const std::string env = readFile((e.path() / "environ").string());
    // Entries in environ end with a zero byte. Including it in the search keeps the root /tmp/a
    // from matching a process whose root is /tmp/ab.
    if (env.find("BOARD_ROOT=" + root + '\0') != std::string::npos) return std::stoi(pid);
  }
  return -1;
}

// boardsim run as the device's start-up: updater for an update, cockpit
// once it is installed, and cockpit again after an update it refused.
class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b_.ok());
    fs::create_directories(b_.root() + "/board/updater");
    board::write_node("/board/updater/speedup", "20\n");
  }
  void TearDown() override {
    if (run_ > 0) {
      ::kill(run_, SIGKILL);
      ::waitpid(run_, nullptr, 0);
    }
  }
  // Starts boardsim in the background and returns at once. Its output goes to a file that out()
  // reads again on every poll. out_ is set before the fork because the child opens that path and
  // the parent reads it later.
  void run(int seconds) {
    out_ = b_.root() + "/board/run.out";
    run_ = ::fork();
    if (run_ == 0) {
      const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string bs = board::testing::bin_dir() + "/boardsim";
      const std::string s = std::to_string(seconds);
      ::execl(bs.c_str(), "boardsim", "run", b_.root().c_str(), "--no-gps", "--for", s.c_str(), nullptr);
      ::_exit(127);
    }
  }
  std::string out() const { return readFile(out_); }
  // The arguments are joined with spaces into a shell command, so none of them may contain spaces
  // or characters special to the shell. The assertion leaves only this function, not the test that
  // called it.
  void mk(const std::vector<std::string>& args) {
    std::string cmd = board::testing::bin_dir() + "/mkupdate " + b_.root();
    for (const auto& a : args) cmd += " " + a;
    ASSERT_EQ(std::system((cmd + " > /dev/null").c_str()), 0);
  }
  board::testing::TempBoard b_;
  pid_t run_ = -1;
  std::string out_;
};

TEST_F(StartUp, UpdateThenCockpit) {
  mk({"--no-isp"});
  run(40);
  // The limit of 35 s stays below the 40 s given to boardsim, so the wait ends while the start-up
  // is still running.
  ASSERT_TRUE(UpdaterRun::waitFor([&] { return out().find("cockpit started (pid") != std::string::npos; }, 35000))
      << out();
  EXPECT_NE(out().find("updater started (pid"), std::string::npos);
  EXPECT_LT(out().find("updater started"), out().find("cockpit started"));
  EXPECT_FALSE(fs::exists(b_.root() + "/mnt/SD0/UPDATE7300.VONK"));
  EXPECT_EQ(readFile(b_.root() + "/board/nand/mtd.state").substr(0, 3), "ok ");
}

TEST_F(StartUp, RefusedUpdateIsNotTriedAgain) {
  mk({"--no-isp", "--bad", "os:corrupt"});
  run(40);
  pid_t u = -1;
  // The assignment inside the condition keeps the process number of the last poll for the kill
  // below. While no updater is found the value is -1 and the wait goes on.
  ASSERT_TRUE(UpdaterRun::waitFor([&] { return (u = boardUpdater(b_.root())) > 0; }, 10000)) << out();
  // The refusal comes at once (no download); give it its moment.
  ASSERT_TRUE(UpdaterRun::waitFor([&] { return out().find("system update refused") != std::string::npos; }, 10000))
      << out();
  ::kill(u, SIGTERM);  // the driver's restart: the signal reboots
  ASSERT_TRUE(UpdaterRun::waitFor([&] { return out().find("cockpit started (pid") != std::string::npos; }, 20000))
      << out();
  EXPECT_NE(out().find("the update was not installed"), std::string::npos);
  // The marker is still on the card when cockpit starts, so the start-up must have remembered the
  // refusal and did not decide by the marker alone.
  EXPECT_TRUE(fs::exists(b_.root() + "/mnt/SD0/UPDATE7300.VONK"));
  EXPECT_FALSE(fs::exists(b_.root() + "/board/nand"));
}

}  // namespace
