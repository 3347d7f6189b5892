// The updater's log line (see Log.h).
#include "Log.h"

#include <cstdarg>
#include <cstdio>

namespace updater {

void log_line(const char* cls, const char* func, int line, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\033[22;35m[%s:%s:%d] %s\r\n\033[0m", cls, func, line, text);
}

}  // namespace updater
