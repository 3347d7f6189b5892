// Free functions through which cockpit reaches the hardware that has no
// driver of its own: the raw copies of the NAND records, the shared-memory
// segments, sysfs attribute nodes, the image processor's registers, the rear
// camera's picture settings and the speaker level. None keeps state. Outside
// programs run as argument vectors through the board's runner.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- NAND records ----
// Each copies one 1024-byte record between /dev/ndda1 and its scratch file in
// /tmp with dd, then syncs. The copy to the scratch file lands in a fresh file
// that then replaces the fixed name, so a link planted there is never
// followed. The copy to NAND writes exactly the record's 1024 bytes. True when
// dd succeeded.
bool readGsensorStorage();
bool writeGsensorStorage();
bool readTinyStorage();
bool writeTinyStorage();

// ---- Shared memory ----
// Creates (or attaches to) the segment of a device key with at least `size`
// bytes, owner and group only, and zeroes it. nullptr ("shmget Error" or
// "shmat Error" logged) when it cannot be had.
void* get_shm(int32_t key, size_t size);
void close_shm(void* addr);

// ---- Outside programs ----
// Runs an argument vector and returns its exit status (-1 when it could not be
// started), logging the command.
int runCommand(const std::vector<std::string>& argv);
// Starts a program (a command line split at blanks, quotes kept together)
// without waiting; its pid, or 0 when it could not be started. The child
// gets this environment without LD_PRELOAD.
pid_t startProgram(const std::string& command);
// "/bin/echo VALUE > NODE" of the device, without a shell.
void echoToNode(const std::string& node, const std::string& value);

// ---- Speaker ----
// Level 0 mutes (volume and both output switches off), 1..5 set the output
// volume 15, 18, 21, 24, 26 with both switches on; other levels do nothing.
void setSpeakerVolume(int level);

// ---- Attribute nodes ----
// Reads at most size - 1 bytes of a node, NUL-terminated; 0 or -1.
int readSysfs(const char* path, char* buf, size_t size);
// Up to `size` bytes of a node as they are (binary values); the count read,
// or -1 (logged as readSysfs logs).
int readSysfsBytes(const char* path, void* buf, size_t size);
// Writes "REG VAL" (hex) to a register node in one write; 1 or 0.
int nv2421_write(const char* path, uint32_t reg, uint32_t value);
// Up to 5 writes, each read back (hex) and compared; 1 on the first match.
int nv2421_write_confirm(const char* path, uint32_t reg, uint32_t value);

// ---- Image processor and cameras ----
void setIspReset(bool on);
// The processor's start register, or -1 when it cannot be read.
int readIspSddr();
void initIspRegisters();
// Night brightness 0..3 (others as 0): luminance gain and brightness.
void setNightBrightness(int level);
// Rear-camera tint 0..2 (others: the middle one).
void setRearCameraTint(int level);
// The stored picture settings, then the rear camera switched on.
void applyCameraSettings();
bool isRearCameraConnected();
// Up to 10 reads of the presence node; on a camera, its serial link is
// enabled. True when it was.
bool enableRearCameraSedes();

// ---- Other ----
// Whether a process with this id exists (the host's process table: the
// board's programs are this machine's processes).
bool processExists(pid_t pid);
// Sort order of recording paths by base name alone: a strict weak ordering
// (strcmp of the names), so a name that is a prefix of another sorts first.
bool compareFileName(const std::string& a, const std::string& b);

// ---- Card format ----
// The pauses of the card formats (the device's values; tests shorten them).
struct DiskFormatPauses {
  unsigned settleMs = 3000;      // after the format popup, before unmounting
  unsigned unmountMs = 500;      // after the unmount
  unsigned menuShowMs = 10000;   // the least the menu format shows its popup
  unsigned bootShowMs = 12000;   // the same for the format at start-up
  unsigned rebootEveryMs = 5000;
};
DiskFormatPauses& diskFormatPauses();
// The size of the mounted card in bytes (statfs of /mnt/SD0; on the board
// the card device's size); 0 when it cannot be read.
uint64_t mountedCardBytes();
