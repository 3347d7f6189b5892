// The debug log line of every cockpit class.
#include "Log.h"

#include <cstdarg>
#include <cstdio>

#include "common/tick.h"

namespace cockpit {

void log_line(const char* cls, const char* func, int line, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // One write per line, so lines of different threads do not interleave.
  std::fprintf(stderr, "\033[22;35m[<<%8u>> %s:%s:%d] %s\r\n\033[0m", dashcam::get_tick_ms(), cls ? cls : "", func,
               line, msg);
}

}  // namespace cockpit
