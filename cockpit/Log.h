// cockpit's debug log on standard error: "\033[22;35m", then
// "[<<%8d>> class:function:line] " with the millisecond tick, the message,
// "\r\n" and "\033[0m". CLOG takes the class name from the object's ctrlName
// member; CLOG_AS names it for free functions and other classes.
#pragma once

#include <string>

namespace cockpit {

void log_line(const char* cls, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace cockpit

#define CLOG_AS(cls, fmt, ...) ::cockpit::log_line((cls), __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define CLOG(fmt, ...) CLOG_AS(ctrlName.c_str(), fmt __VA_OPT__(, ) __VA_ARGS__)
