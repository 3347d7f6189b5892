// The updater's log on standard error: "\033[22;35m", "[class:function:line] ",
// the text, "\r\n" and "\033[0m" (cockpit's form without the tick). ULOG
// takes the class from the object's ctrlName; ULOG_AS names it.
#pragma once

namespace updater {
void log_line(const char* cls, const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
}  // namespace updater

#define ULOG_AS(cls, fmt, ...) ::updater::log_line((cls), __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ULOG(fmt, ...) ULOG_AS(ctrlName.c_str(), fmt __VA_OPT__(, ) __VA_ARGS__)
