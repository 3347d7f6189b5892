// Sub-commands of boardsim beyond layout.
#pragma once

#include <string>

namespace boardsim {

// Starts the device's programs on the board in `dir` and waits for them.
int run_device(const std::string& dir, int argc, char** argv);
// The device with cockpit, supervised: its peers, cockpit in DIR/app,
// reboots and power-off (the board root's queues already emptied).
// gps_from: the GPS receiver's synthetic drive from that second of its
// route; negative: no receiver (whose first fix moves the clock).
// factory: the factory marker (/mnt/SD0/PRODUCT.txt) put on the card at
// each boot, so cockpit starts its factory test mode.
int supervise_device(const std::string& dir, long run_for_seconds, long gps_from, bool factory = false);

// G-sensor samples: "DIR rest [SECONDS]" or "DIR impact STRENGTH [AXIS]".
int gsensor(int argc, char** argv);

// The power microcontroller: "DIR serve" or "DIR SETTING [VALUE]".
int micom(int argc, char** argv);

// screenshot DIR OUT.png: the framebuffer as a PNG.
int screenshot(int argc, char** argv);

// touch DIR X Y [press|release|tap]: a touch on the board's touch device.
int touch(int argc, char** argv);

// report DIR KIND|value N: one event of the board's report driver.
int report(int argc, char** argv);

// isp DIR registers | confirm on|off: the image processor's register model.
int isp(int argc, char** argv);

// card DIR VERB ...: faults of the board's SD card (full, eio, remove,
// insert, status).
int card(int argc, char** argv);

// gps DIR play FILE [--loop] | drive | fix LAT LON SPEED_KMH | silent | garbage:
// the GPS receiver on dev/ttyTCC1.
int gps(int argc, char** argv);

// motion DIR front|rear|still: what the cameras see, for the multiplexer's
// motion detector.
int motion(int argc, char** argv);

// lane DIR centre|drift left|drift right|none|curve left|curve right.
int lane(int argc, char** argv);

}  // namespace boardsim

namespace boardsim {
// isp-port: the image processor's download port: "DIR serve", "DIR state" or
// "DIR KNOB VALUE".
int isp_port(int argc, char** argv);
}  // namespace boardsim
