// NAND record copies, shared memory, outside programs.
#include "DeviceUtil.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "AppState.h"
#include "BaseCtrl.h"
#include "DeviceNodes.h"
#include "Log.h"
#include "SettingsRecords.h"
#include "board/device.h"
#include "board/ipc.h"
#include "board/node.h"
#include "board/paths.h"
#include "board/run.h"

// Gives cockpit its way to the NAND records, shared memory, outside programs, attribute nodes and
// camera settings. Commands that must finish go through runCommand, while startProgram forks by
// itself and returns as soon as it knows whether the exec worked. Text reads of nodes go through
// readSysfs, which adds a terminator to what readSysfsBytes delivers, and register writes are
// checked by reading the same node back. Nothing is remembered between calls; applyCameraSettings
// takes its levels from the shared appState.
extern char** environ;

namespace {

const char* const kLog = "DeviceUtil";

// dd from NAND into a new private file beside the scratch name, then the
// rename puts it in place: nothing already at the fixed name is written
// through.
bool nand_to_scratch(long offset, const char* scratch) {
  const std::string fixed = board::path(scratch);
  // The temporary file sits in the same directory as its target, so the rename stays within one
  // file system and replaces the old file in one step.
  std::string tmpl = fixed + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    CLOG_AS(kLog, "cannot create a scratch file for %s: %s", scratch, std::strerror(errno));
    return false;
  }
  ::close(fd);
  // dd is given the logical name, like its input device, while mkstemp and rename work on the host
  // path.
  const std::string tmp_logical = board::logical(tmpl);
  // With bs=1, skip and count are in bytes, so the copy starts exactly at the offset and takes
  // 1024 bytes.
  const std::vector<std::string> cmd{"/bin/dd", "if=" + std::string(settings::kNandDevice), "bs=1",
                                     "skip=" + std::to_string(offset), "of=" + tmp_logical, "count=1024"};
  const int rc = runCommand(cmd);
  runCommand({"/bin/sync"});
  // When dd or the rename fails, the temporary file is removed and a scratch file from an earlier
  // read keeps its content.
  if (rc != 0 || ::rename(tmpl.c_str(), fixed.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    return false;
  }
  return true;
}

bool scratch_to_nand(long offset, const char* scratch) {
  // seek counts bytes because of bs=1. conv=notrunc matters when the target is a regular file: dd
  // would otherwise cut it off at the start of the record.
  const int rc = runCommand({"/bin/dd", "if=" + std::string(scratch), "of=" + std::string(settings::kNandDevice),
                             "bs=1", "seek=" + std::to_string(offset), "count=1024", "conv=notrunc"});
  runCommand({"/bin/sync"});
  return rc == 0;
}

}  // namespace

int runCommand(const std::vector<std::string>& argv) {
  CLOG_AS(kLog, "%s", board::join_words(argv).c_str());
  return board::run(argv);
}

namespace {

// A command line split at blanks, quoted parts ("a b" or 'a b') kept together.
std::vector<std::string> splitCommand(const std::string& cmd) {
  std::vector<std::string> out;
  std::string word;
  // Kept apart from the word's length so that an empty quoted part still counts: a "" b gives
  // three words, the middle one empty.
  bool inWord = false;
  char quote = 0;
  for (char c : cmd) {
    if (quote) {
      // Only the quote that opened the part closes it, so "it's" in double quotes stays whole.
      if (c == quote) quote = 0;
      else word.push_back(c);
      continue;
    }
    if (c == '"' || c == '\'') {
      // A quote does not end the word before it: a"b c"d becomes the single word ab cd.
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      // A run of blanks adds no empty words, because inWord is false after the first one.
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  // The last word has no blank after it to push it out.
  if (inWord) out.push_back(word);
  return out;
}

}  // namespace

pid_t startProgram(const std::string& command) {
  const std::vector<std::string> words = splitCommand(command);
  if (words.empty()) return 0;
  // Everything the child needs is made here: between fork and exec a
  // threaded program may only make async-signal-safe calls.
  std::vector<char*> argv;
  // The pointers refer to the strings in words, which must stay unchanged until the exec.
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
  env.push_back(nullptr);
  // A close-on-exec pipe tells an exec that failed (its errno comes back)
  // from one that succeeded (the pipe just closes).
  int fds[2];
  // The flag is set as the pipe is made. Set later, another thread could fork and exec in between,
  // and its program would hold the write end open and keep the read below waiting.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    CLOG_AS(kLog, "cannot start %s: %s", command.c_str(), std::strerror(errno));
    return 0;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::execve(argv[0], argv.data(), env.data());
    const int e = errno;
    (void)!::write(fds[1], &e, sizeof e);
    ::_exit(127);
  }
  // Saved before close can change it. The parent must close its write end before reading, or it
  // would never see the end of the pipe.
  const int forkErrno = errno;
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    CLOG_AS(kLog, "cannot start %s: %s", command.c_str(), std::strerror(forkErrno));
    return 0;
  }
  int execErrno = 0;
  ssize_t n;
  // Blocks until the child has either run exec, which gives 0 bytes, or written its errno. A
  // signal only restarts the read.
  while ((n = ::read(fds[0], &execErrno, sizeof execErrno)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof execErrno)) {
    // The child that failed to exec is reaped here, so no zombie is left behind a return of 0.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    CLOG_AS(kLog, "cannot start %s: %s", command.c_str(), std::strerror(execErrno));
    return 0;
  }
  // The running child is not waited for here; reaping it is up to the caller.
  return pid;
}

void echoToNode(const std::string& node, const std::string& value) {
  // The device writes "/bin/echo VALUE > NODE": the text with a line end.
  board::write_node(node, value + "\n");
}

bool readGsensorStorage() {
  CLOG_AS(kLog, "Load Gsensor Offset");
  return nand_to_scratch(settings::kGsensorNandOffset, settings::kGsensorScratch);
}

bool writeGsensorStorage() {
  CLOG_AS(kLog, "Save Gsensor Offset");
  return scratch_to_nand(settings::kGsensorNandOffset, settings::kGsensorScratch);
}

bool readTinyStorage() { return nand_to_scratch(settings::kTinyNandOffset, settings::kTinyScratch); }

bool writeTinyStorage() { return scratch_to_nand(settings::kTinyNandOffset, settings::kTinyScratch); }

void* get_shm(int32_t key, size_t size) {
  // Without IPC_EXCL an existing segment is reused, but shmget fails if that one is smaller than
  // size.
  const int id = ::shmget(board::ipc_key(key), size, IPC_CREAT | board::kIpcMode);
  if (id < 0) {
    CLOG_AS(kLog, "shmget Error");
    return nullptr;
  }
  void* p = ::shmat(id, nullptr, 0);
  // shmat reports failure as -1, not as a null pointer.
  if (p == reinterpret_cast<void*>(-1)) {
    CLOG_AS(kLog, "shmat Error");
    return nullptr;
  }
  // This also wipes an existing segment, so other processes attached to it see their data go to
  // zero.
  std::memset(p, 0, size);
  return p;
}

void close_shm(void* addr) {
  // Only detaches: the segment and its content stay in the system for the next get_shm.
  if (addr == nullptr || ::shmdt(addr) != 0) std::printf("Could not close memory segment.\n");
}

void setSpeakerVolume(int level) {
  static constexpr int kVolume[] = {0, 15, 18, 21, 24, 26};
  // The cast turns negative levels into large numbers, so one comparison keeps both ends out of
  // the table.
  if (static_cast<unsigned>(level) > 5) return;
  const std::string sw = level == 0 ? "0" : "1";
  runCommand({"/usr/bin/amixer", "cset", "numid=17", std::to_string(kVolume[level])});
  runCommand({"/usr/bin/amixer", "cset", "numid=28", sw});
  runCommand({"/usr/bin/amixer", "cset", "numid=29", sw});
}

int readSysfsBytes(const char* path, void* buf, size_t size) {
  const int fd = board::dev_open(path, O_RDONLY);
  if (fd < 0) {
    std::printf("Error opening %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  const ssize_t n = board::dev_read(fd, buf, size);
  const int err = errno;
  board::dev_close(fd);
  if (n < 0) {
    std::printf("Error writing to %s: %s\n", path, std::strerror(err));
    return -1;
  }
  // May be less than size, and no terminator is added; 0 means the node had nothing to give.
  return static_cast<int>(n);
}

int readSysfs(const char* path, char* buf, size_t size) {
  if (size == 0) return -1;
  const int n = readSysfsBytes(path, buf, size - 1);
  if (n < 0) return -1;
  buf[n] = '\0';
  return 0;
}

int nv2421_write(const char* path, uint32_t reg, uint32_t value) {
  const int fd = board::dev_open(path, O_WRONLY);
  if (fd < 0) {
    std::printf("Failed to open gpio value for writing!\n");
    return 0;
  }
  char text[32];
  const int len = std::snprintf(text, sizeof text, "%X %X", reg, value);
  // The register and value go out in one write, for example "E10D 82" with a length of 7.
  const ssize_t n = board::dev_write(fd, text, static_cast<size_t>(len));
  board::dev_close(fd);
  if (n != len) {
    std::printf("Failed to write value!\n");
    return 0;
  }
  return 1;
}

int nv2421_write_confirm(const char* path, uint32_t reg, uint32_t value) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    nv2421_write(path, reg, value);
    char buf[8];
    // Stands for "no answer". Starting from 0 would let a failed read confirm a write of 0, such
    // as the one initIspRegisters makes to 0xE180.
    unsigned long result = ~0ul;
    if (readSysfs(path, buf, sizeof buf) == 0) {
      char* end = nullptr;
      result = std::strtoul(buf, &end, 16);
      // No hex digit was found; strtoul returns 0 then, which must not pass for a register holding
      // 0.
      if (end == buf) result = ~0ul;
    }
    CLOG_AS(kLog, "address=%X, set=%X, result=%lX", reg, value, result);
    if (result == value) return 1;
  }
  return 0;
}

void setIspReset(bool on) { echoToNode(nodes::kIspReset, on ? "1" : "0"); }

int readIspSddr() {
  char buf[16];
  if (readSysfs(nodes::kIspSddr, buf, sizeof buf) != 0) return -1;
  unsigned v = 0;
  if (std::sscanf(buf, "%X", &v) != 1) return -1;
  std::printf("sddr = 0x%X\n", v);
  return static_cast<int>(v);
}

void initIspRegisters() {
  nv2421_write_confirm(nodes::kIspWrite, 0xE1C6, 1);
  nv2421_write_confirm(nodes::kIspWrite, 0xE180, 0);
  nv2421_write_confirm(nodes::kIspWrite, 0xE020, 0);
}

void setNightBrightness(int level) {
  static constexpr uint32_t kGain[] = {130, 136, 147, 162};
  static constexpr uint32_t kBright[] = {32, 37, 48, 54};
  // Guards the table index; -1 becomes a huge unsigned number and takes level 0 like any other
  // unknown level.
  const bool known = static_cast<unsigned>(level) <= 3;
  const uint32_t gain = known ? kGain[level] : kGain[0], bright = known ? kBright[level] : kBright[0];
  CLOG_AS(kLog, "NV2422_YGAIN: %X", gain);
  if (!nv2421_write_confirm(nodes::kIspWrite, 0xE10D, gain)) CLOG_AS(kLog, "E10D Error");
  CLOG_AS(kLog, "NV2422_BRIGHENESS: %X", bright);
  if (!nv2421_write_confirm(nodes::kIspWrite, 0xE0F6, bright)) CLOG_AS(kLog, "E0F6 Error");
}

void setRearCameraTint(int level) {
  static constexpr int kAe[] = {9, 7, 5};
  static constexpr int kSharpness[] = {6, 6, 5};
  const bool known = static_cast<unsigned>(level) <= 2;
  // The fallbacks 7 and 6 equal the entries of level 1.
  echoToNode(nodes::kRearAe, std::to_string(known ? kAe[level] : 7));
  echoToNode(nodes::kRearSharpness, std::to_string(known ? kSharpness[level] : 6));
  echoToNode(nodes::kRearSaturation, "3");
}

void applyCameraSettings() {
  const SysInfo& s = appState.sysInfo;
  setNightBrightness(s.frontBright);
  setRearCameraTint(s.backTint);
  BaseCtrl::setRearCameraMirror(s.backReversal != 0);
  // Touch is switched back on after the read whatever its result, since the return value is not
  // tested.
  BaseCtrl::setTouchResume(false);
  // Reading the enable node switches the rear camera on ("/bin/cat NODE").
  char buf[16];
  readSysfs(nodes::kRearEnable, buf, sizeof buf);
  BaseCtrl::setTouchResume(true);
}

bool isRearCameraConnected() {
  char buf[8];
  return readSysfs(nodes::kRearCheck, buf, sizeof buf) == 0 && std::atoi(buf) == 1;
}

bool enableRearCameraSedes() {
  for (int i = 0; i < 10; ++i) {
    char buf[8];
    // Any number other than 0 counts here, whereas isRearCameraConnected asks for exactly 1. The
    // tries follow each other without a pause.
    if (readSysfs(nodes::kRearCheck, buf, sizeof buf) == 0 && std::atoi(buf) != 0) {
      echoToNode(nodes::kSedesEnable, "1");
      return true;
    }
  }
  return false;
}

bool processExists(pid_t pid) {
  // 0 is also what startProgram returns on failure, so its result can be passed in directly.
  if (pid <= 0) return false;
  char p[64];
  std::snprintf(p, sizeof p, "/proc/%d/cmdline", static_cast<int>(pid));
  // A child that has ended but was not yet reaped still has its entry and counts as existing.
  return ::access(p, F_OK) == 0;
}

bool compareFileName(const std::string& a, const std::string& b) {
  const size_t sa = a.rfind('/'), sb = b.rfind('/');
  // Without a slash the whole string is the name; a path ending in a slash has an empty name,
  // which sorts before all others.
  const char* na = a.c_str() + (sa == std::string::npos ? 0 : sa + 1);
  const char* nb = b.c_str() + (sb == std::string::npos ? 0 : sb + 1);
  return std::strcmp(na, nb) < 0;
}
