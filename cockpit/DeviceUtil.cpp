// NAND record copies, shared memory, outside programs.
#include "DeviceUtil.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "SettingsRecords.h"
#include "board/ipc.h"
#include "board/node.h"
#include "board/paths.h"
#include "board/run.h"

namespace {

const char* const kLog = "DeviceUtil";

// dd from NAND into a new private file beside the scratch name, then the
// rename puts it in place: nothing already at the fixed name is written
// through.
bool nand_to_scratch(long offset, const char* scratch) {
  const std::string fixed = board::path(scratch);
  std::string tmpl = fixed + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    CLOG_AS(kLog, "cannot create a scratch file for %s: %s", scratch, std::strerror(errno));
    return false;
  }
  ::close(fd);
  const std::string tmp_logical = board::logical(tmpl);
  const std::vector<std::string> cmd{"/bin/dd", "if=" + std::string(settings::kNandDevice), "bs=1",
                                     "skip=" + std::to_string(offset), "of=" + tmp_logical, "count=1024"};
  const int rc = runCommand(cmd);
  runCommand({"/bin/sync"});
  if (rc != 0 || ::rename(tmpl.c_str(), fixed.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    return false;
  }
  return true;
}

bool scratch_to_nand(long offset, const char* scratch) {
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
  const int id = ::shmget(board::ipc_key(key), size, IPC_CREAT | board::kIpcMode);
  if (id < 0) {
    CLOG_AS(kLog, "shmget Error");
    return nullptr;
  }
  void* p = ::shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    CLOG_AS(kLog, "shmat Error");
    return nullptr;
  }
  std::memset(p, 0, size);
  return p;
}

void close_shm(void* addr) {
  if (addr == nullptr || ::shmdt(addr) != 0) std::printf("Could not close memory segment.\n");
}

void setSpeakerVolume(int level) {
  static constexpr int kVolume[] = {0, 15, 18, 21, 24, 26};
  if (static_cast<unsigned>(level) > 5) return;
  const std::string sw = level == 0 ? "0" : "1";
  runCommand({"/usr/bin/amixer", "cset", "numid=17", std::to_string(kVolume[level])});
  runCommand({"/usr/bin/amixer", "cset", "numid=28", sw});
  runCommand({"/usr/bin/amixer", "cset", "numid=29", sw});
}
