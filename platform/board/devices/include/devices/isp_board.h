// The front camera's image processor as its register nodes show it, under
// /sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/: writing "REG VAL" (two hex
// numbers) to "write" sets a register, and reading "write" gives back the
// value the processor confirms for the last write ("%X\n"). The registers
// live in board/isp/registers (one "REG VAL" line each, sorted), so tests and
// people can see what was set, and every write in its order in
// board/isp/writes ("REG VAL" lines); while board/isp/no-confirm exists, the read
// back never matches what was written (a processor that does not answer).
//
// Register 0xE028 reads back in "sddr" ("%X\n"; 1000 before any write),
// unless board/isp/sddr-stuck exists: then "sddr" keeps its old value.
// Writing 1 into 0xE002 after 0 starts a defect-pixel scan with the
// threshold in 0xE001 (board/isp/scan: "START_MS THRESHOLD", monotonic
// clock). "dpcdone" reads non-zero while the scan runs: board/isp/scan-ms
// long (300 ms when missing; "never": a scan that never ends). Once it has
// ended, "dpcscannum" gives ("%X\n") how many of the defect pixels planted
// in the front camera's picture stand out by more than the threshold; 0
// before and during a scan. "rst" (reset line) is a plain node.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace devices {

constexpr const char* kIspWriteNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/write";
constexpr const char* kIspSddrNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/sddr";
constexpr const char* kIspDpcDoneNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/dpcdone";
constexpr const char* kIspDpcScanNumNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/dpcscannum";
constexpr const char* kIspRegisters = "/board/isp/registers";
constexpr const char* kIspWrites = "/board/isp/writes";
constexpr const char* kIspNoConfirm = "/board/isp/no-confirm";
constexpr const char* kIspSddrStuck = "/board/isp/sddr-stuck";
constexpr const char* kIspScan = "/board/isp/scan";
constexpr const char* kIspScanMs = "/board/isp/scan-ms";
constexpr int kIspDefaultScanMs = 300;

// Registers the stand-ins for the write, dpcdone and dpcscannum nodes
// (idempotent).
void register_isp_device();
// The registers set so far on the board in board::root().
std::map<uint32_t, uint32_t> isp_registers();
// Every register write so far, in order ("REG VAL").
std::vector<std::string> isp_writes();
// Switches the never-confirming processor on or off.
int isp_set_no_confirm(bool on);
// Switches the stuck "sddr" on or off.
int isp_set_sddr_stuck(bool on);
// How long a scan runs; a negative value: it never ends.
int isp_set_scan_ms(int ms);

// A defect pixel of the front camera's sensor, placed in the 480 x 272
// picture the panel shows: it differs from what the scene has there by
// `contrast` threshold steps (kDefectLumaPerStep luma levels each), brighter
// (hot) or darker (dead).
struct PlantedDefect {
  int x, y;
  int contrast;
  bool hot;
};
constexpr int kDefectLumaPerStep = 3;
const std::vector<PlantedDefect>& planted_defects();
// How many planted defects a scan with this threshold finds.
int defects_above(uint32_t threshold);
// Draws the planted defects into a front camera's luma plane of any size,
// each over the camera pixels of its picture pixel.
void draw_planted_defects(uint8_t* luma, int width, int height, int stride);

}  // namespace devices
