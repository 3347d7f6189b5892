// The front camera's image processor as its register nodes show it, under
// /sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/: writing "REG VAL" (two hex
// numbers) to "write" sets a register, and reading "write" gives back the
// value the processor confirms for the last write ("%X\n"). The registers
// live in board/isp/registers (one "REG VAL" line each, sorted), so tests and
// people can see what was set; while board/isp/no-confirm exists, the read
// back never matches what was written (a processor that does not answer).
// "rst" (reset line) and "sddr" (start register) are plain nodes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace devices {

constexpr const char* kIspWriteNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/write";
constexpr const char* kIspSddrNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/sddr";
constexpr const char* kIspRegisters = "/board/isp/registers";
constexpr const char* kIspNoConfirm = "/board/isp/no-confirm";

// Registers the stand-in for the write node (idempotent).
void register_isp_device();
// The registers set so far on the board in board::root().
std::map<uint32_t, uint32_t> isp_registers();
// Switches the never-confirming processor on or off.
int isp_set_no_confirm(bool on);

}  // namespace devices
