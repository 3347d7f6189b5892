// Test support of the GUI layer: inject touches, read states, wait until the
// layer is idle, fire a timer now, dump the visible scene.
#pragma once

#include <string>

#include "mmstimer.h"
#include "mmswindow.h"

namespace gui::testing {

// Queues a touch at screen coordinates, as the touch device would report it
// (the touch controller node still decides whether it is taken).
void inject_touch(int x, int y, bool pressed);
// A press and then a release at one point.
void tap(int x, int y);
// Waits until the touch device and the injected queue are drained, every
// posted event was delivered and the screen is drawn. False on time-out.
bool wait_idle(unsigned int timeout_ms = 3000);
// Makes a running timer expire now; false when it is not running.
bool fire_timer(MMSTimer* t);
// The interval a timer was last started with, in ms (0 when never started).
unsigned int timer_interval(MMSTimer* t);
// Makes a shown popup's pending self-hide happen now; false when none is
// pending (duration 0 or not shown).
bool fire_popup_timer(MMSPopupWindow* p);
// One line per shown window (top-level windows from the top down, children
// indented), then one line per visible widget with its state and shown
// text, e.g.
//   window main_window 0,0 480x272
//     button ok 10,200 100x50 pressed "OK"
std::string dump_scene();
// The state of one window or widget as one such line.
std::string describe(MMSWindow* w);
std::string describe(MMSWidget* w);
// How many pixels a label's or button's translated text is wider than the
// room its widget gives it (the widget's width less the 2-pixel margins);
// 0 or less when it fits.
int text_overflow(MMSWidget* w);
// Windows that exist (shown or not).
size_t windows_alive();
// How many frames have been drawn into the framebuffer.
unsigned long frames_drawn();
// Touches dropped because the touch controller was off.
unsigned long touches_dropped();

}  // namespace gui::testing
