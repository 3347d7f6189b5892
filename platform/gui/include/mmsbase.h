// Basic types and services of the GUI layer: rectangles, colours, the mutex
// wrapper, the millisecond tick and sleep, the command runner, initialisation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

struct MMSFBRectangle {
  int x = 0, y = 0, w = 0, h = 0;
  MMSFBRectangle() = default;
  MMSFBRectangle(int x_, int y_, int w_, int h_) : x(x_), y(y_), w(w_), h(h_) {}
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
  bool operator==(const MMSFBRectangle&) const = default;
};

struct MMSFBColor {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  MMSFBColor() = default;
  MMSFBColor(uint8_t r_, uint8_t g_, uint8_t b_, uint8_t a_ = 255) : r(r_), g(g_), b(b_), a(a_) {}
  bool operator==(const MMSFBColor&) const = default;
};

// "#RRGGBB" or "#RRGGBBAA"; false for anything else.
bool mmsParseColor(const std::string& text, MMSFBColor* out);

// The layer's error: a dialog file that cannot be parsed, a window a call
// needs that is missing. Loading a file that does not exist is not an error
// (the load gives null).
class MMSError : public std::runtime_error {
 public:
  explicit MMSError(const std::string& what) : std::runtime_error(what) {}
};

// A non-recursive mutex with the framework's names.
class MMSMutex {
 public:
  int lock() { m_.lock(); return 0; }
  int unlock() { m_.unlock(); return 0; }
  // 0 when taken, EBUSY when another holds it.
  int trylock();
 private:
  std::mutex m_;
};

// The millisecond tick: (seconds mod 1000) * 1000 + milliseconds.
unsigned int getMTimeStamp();
// end - start on that tick, one wrap added when end is the smaller.
unsigned int getMDiff(unsigned int start, unsigned int end);
// Sleeps for that many milliseconds (a cancellation point for MMSThread).
void msleep(unsigned int ms);

// Starts a program without a shell: cmd is split into words at blanks.
// Stores the child's pid in *cpid and returns true, or false when it could
// not be started. The caller reaps the child.
bool executeCmd(const std::string& cmd, pid_t* cpid = nullptr);

// Initialises the layer: reads the configuration file (screen, framebuffer,
// touch device and controller node, fonts, themes), opens the framebuffer
// and the touch device and starts the input, event and drawing threads.
// Returns false, with a line on standard error, when the configuration is
// missing or wrong or the framebuffer cannot be opened. A second call
// without mmsRelease returns true and changes nothing.
bool mmsInit(unsigned int flags, int argc, char* argv[], const std::string& configfile,
             const std::string& appname = "", const std::string& iconname = "");
// Stops the layer's threads and closes its devices (tests, orderly ends).
void mmsRelease();
// The application name given to mmsInit.
std::string mmsAppName();
