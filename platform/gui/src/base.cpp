// Small services: colours, the mutex wrapper, tick, sleep, command runner.
#include <errno.h>
#include <time.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "board/run.h"
#include "common/tick.h"
#include "mmsbase.h"

// Converts colour text, reads and compares millisecond ticks, sleeps and starts external commands,
// each as a stateless call. Ticks and process creation are passed on to the common and board code,
// while colour parsing and command splitting happen here. The boolean calls write their output
// only on success, so a caller's earlier value survives a failure.
bool mmsParseColor(const std::string& text, MMSFBColor* out) {
  if (text.size() != 7 && text.size() != 9) return false;
  if (text[0] != '#') return false;
  unsigned v[4] = {0, 0, 0, 255};
  // The digits of a pair sit at i + 1 and i + 2, past the '#'. Seven characters give i = 0, 2, 4,
  // so v[3] keeps its opaque 255.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    unsigned byte = 0;
    for (int k = 1; k <= 2; ++k) {
      char c = text[i + k];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      byte = byte * 16 + static_cast<unsigned>(d);
    }
    v[i / 2] = byte;
  }
  *out = MMSFBColor(v[0], v[1], v[2], v[3]);
  return true;
}

int MMSMutex::trylock() { return m_.try_lock() ? 0 : EBUSY; }

unsigned int getMTimeStamp() { return dashcam::get_tick_ms(); }

unsigned int getMDiff(unsigned int start, unsigned int end) { return dashcam::get_elapsed_ms(start, end); }

void msleep(unsigned int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // An interrupted nanosleep stores the time left in ts, so the retry sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool executeCmd(const std::string& cmd, pid_t* cpid) {
  std::istringstream in(cmd);
  std::vector<std::string> argv;
  for (std::string w; in >> w;) argv.push_back(w);
  if (argv.empty()) return false;
  pid_t pid = board::spawn(argv);
  if (pid <= 0) {
    std::fprintf(stderr, "[MMS] executeCmd: cannot start %s\n", argv[0].c_str());
    return false;
  }
  if (cpid != nullptr) *cpid = pid;
  return true;
}
