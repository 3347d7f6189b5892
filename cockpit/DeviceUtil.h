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
// "/bin/echo VALUE > NODE" of the device, without a shell.
void echoToNode(const std::string& node, const std::string& value);

// ---- Speaker ----
// Level 0 mutes (volume and both output switches off), 1..5 set the output
// volume 15, 18, 21, 24, 26 with both switches on; other levels do nothing.
void setSpeakerVolume(int level);

// ---- Image processor and cameras (DeviceUtil.camera.cpp) ----
// Reads at most size - 1 bytes of a node, NUL-terminated; 0 or -1 (logged).
int readSysfs(const char* path, char* buf, size_t size);
// "REG VAL" in hexadecimal to a register node in one write; 1 or 0.
int nv2421_write(const char* path, unsigned reg, unsigned value);
// Up to five writes, each read back as a hexadecimal number; 1 as soon as
// the value reads back, 0 after the fifth mismatch.
int nv2421_write_confirm(const char* path, unsigned reg, unsigned value);
void setIspReset(bool on);
// The image processor's start register, -1 when it does not answer.
int readIspSddr();
void initIspRegisters();
void setNightBrightness(int level);
void setRearCameraTint(int level);
// Front brightness, rear tint and mirror from SysInfo, then the rear camera
// switched on (its enable node read with the touch controller suspended).
void applyCameraSettings();
bool isRearCameraConnected();
// Whether a process of that pid exists.
bool processExists(pid_t pid);
