// The device description: which board the engine runs on (model name,
// cameras, display, network mode), read once at start-up from the INI file
// ./etc/DEV_KRX4410_FH1HD1.cfg into DeviceConfig, with the INI reader it uses.
//
// File format: lines separated by LF or CR LF (a last line without a break
// counts); "[NAME]" heads a section; "key = value"; '#' and "//" start a
// comment that runs to the end of the line. A line may hold at most 127
// characters: a longer one makes the whole file unusable (the reader reports
// its line number). A key is the first word of its line and matches only
// whole (the key `enable` does not match "enableX" or "xenable"). A number is
// taken from the first decimal digit after '=' and read C-style (0x10 is 16,
// 010 is 8); a minus sign is skipped (-1 reads 1). A text value runs from the
// first non-blank after '=' to the end of the line, trailing blanks removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fenwix {

// The memory card's mount point, and the node that reads "1" while the rear
// camera is connected.
constexpr const char* kCardRoot = "/mnt/SD0";
constexpr const char* kRearPresenceNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check";

// ---------------------------------------------------------------- INI reader

struct FcfgHandle {
  std::vector<std::string> lines;  // comment-free lines, breaks removed
  size_t next = 0;                 // index of the next line to read
  int long_line = 0;               // 1-based number of the first over-long line, 0 = none
  size_t long_length = 0;          // its length in characters
  std::string path;                // as given, for messages
};

// The longest line the reader takes, in characters without the line break.
inline constexpr size_t kFcfgMaxLine = 127;

// Opens and reads the whole file (path mapped with board::path; relative
// paths are relative to the working directory). `mode` must be a read mode
// ("r"). Returns a handle, or nullptr (errno set) when the file cannot be
// opened or read. A file with an over-long line still opens: check
// fcfg_long_line before trusting any lookup, since lookups stop at that line.
FcfgHandle* fcfg_open(const char* path, const char* mode);
void fcfg_close(FcfgHandle* h);
// 1-based number of the first line of 128 or more characters, or 0.
int fcfg_long_line(const FcfgHandle* h);

// 1 when the section exists, else 0.
int fcfg_has_section(const char* section, FcfgHandle* h);
// Copies the text value into dest, at most `length` bytes; the rest of dest
// is zero-filled, and no terminator is added when the value fills `length`.
// Returns 1, 0 (no section) or -1 (no key, or the key's line has no '=').
int fcfg_get_string(const char* section, const char* key, char* dest, size_t length, FcfgHandle* h);
// Stores the number in *out. Returns 1, 0 (no section), -1 (no key, or no
// '='), or -2 (the value holds no digit; *out is left alone).
int fcfg_get_int(const char* section, const char* key, int* out, FcfgHandle* h);
// The number, or 0 after printing "<\"SECTION:KEY:CODE\" is not exist!>".
int fcfg_get_int_or_zero(const char* section, const char* key, FcfgHandle* h);

// ------------------------------------------------------- device description

#pragma pack(push, 1)
struct DeviceCameraConfig {
  uint8_t enable;
  uint8_t sensorType;
  uint16_t width;
  uint16_t height;
  uint16_t maxFrameRate;
  uint16_t capturePath;  // not in the file; 0
  uint32_t supportResolution0;
  uint32_t supportResolution1;
  uint32_t supportResolution2;
  uint8_t supportSubstream;
  uint16_t subWidth;
  uint16_t subHeight;
  uint8_t spare0[2];
  uint16_t subCapturePath;  // not in the file; 0
  uint8_t loadSenDependBoard;  // rear block only; a spare byte in the front block
  uint8_t spare1;
  uint8_t sedes;
  uint8_t spare2[2];
};

struct DeviceConfig {
  uint32_t version;
  char modelName[32];  // NUL-terminated only when shorter than 32 bytes
  uint8_t mainChip;
  uint8_t spare0;
  uint8_t gSensor;
  uint8_t GPS;
  uint8_t keyPad;
  uint8_t liveDisplay;  // 4 = composite (CVBS) output only
  uint8_t parkingMode;  // not in the file: 0
  uint8_t playBack;     // not in the file: 0
  uint8_t snapShot;     // not in the file: 0
  uint8_t subStream;    // not in the file: 0
  uint8_t spare1[2];
  DeviceCameraConfig frontCamera;
  DeviceCameraConfig rearCamera;
  struct {
    uint8_t enable;  // 0 none; 1, 2, 3 the network recording mode
    uint8_t networkType;
  } network;
  uint8_t useDetectRearCam;  // 0 none, 1 or 2 the detection modes
  uint8_t autoBacklightOn;
};
#pragma pack(pop)

static_assert(sizeof(DeviceCameraConfig) == 36);
static_assert(offsetof(DeviceCameraConfig, supportResolution0) == 10);
static_assert(offsetof(DeviceCameraConfig, loadSenDependBoard) == 31);
static_assert(offsetof(DeviceCameraConfig, sedes) == 33);
static_assert(offsetof(DeviceConfig, mainChip) == 36);
static_assert(offsetof(DeviceConfig, frontCamera) == 48);
static_assert(offsetof(DeviceConfig, rearCamera) == 84);
static_assert(offsetof(DeviceConfig, network) == 120);
static_assert(sizeof(DeviceConfig) == 124);

// Number of cameras in use (1 or 2). First set by the device description,
// later by the start-up handshake, the camera model policy and the camera
// plan; read by every module that loops over the cameras.
extern uint8_t MAX_CAMERA_CHANNEL;

inline constexpr const char* kDeviceConfigPath = "./etc/DEV_KRX4410_FH1HD1.cfg";

// Reads the device description at `path` into the process-wide record
// (zeroed first) and sets MAX_CAMERA_CHANNEL. Returns the record, or nullptr
// on any error: no file (or unreadable), a missing DEVICE_INFO, FRONT_CAMERA,
// REAR_CAMERA or NETWORK section, a version of 99 or less, or a line of 128
// characters or more. Each error prints its line to standard output and, when
// `error` is given, puts the same text there. The record is not usable after
// an error, and the caller must end the program (with a non-zero status,
// so the failure is not mistaken for an orderly end): the engine cannot run
// without its description. Messages, each a line on standard output:
//   "DeviceConfigOpen::<line> >> There is no Device Config file!" (followed
//     by a line with the path and the system's error text)
//   "ERROR:: no section found! :<SECTION>"
//   "DeviceConfigOpen::<line> >> ERROR!! DEVICE INFO FILE VERSION MISSMATCH!!"
//   "DeviceConfigOpen::<line> >> ERROR!! line <n> of <path> is too long
//     (<k> characters, at most 127)"
DeviceConfig* DeviceConfigOpenPath(const char* path, std::string* error = nullptr);
// DeviceConfigOpenPath with ./etc/DEV_KRX4410_FH1HD1.cfg.
DeviceConfig* DeviceConfigOpen(std::string* error = nullptr);
DeviceConfig* GetDeviceConfig();

// Camera c: 0 front, any other the rear camera.
uint8_t GetCameraEnable(int c);
uint32_t GetCameraSupportResolution0(int c);
void GetCameraSize(int c, int* width, int* height);
uint16_t GetCameraCapturePath(int c);  // 0 for c other than 0 or 1
uint8_t GetFrontSensorType();
uint8_t GetRearSensorType();
uint8_t GetUseDetectRearCam();
uint8_t GetNetworkEnable();

// Used by the camera model policy at start-up; each logs the new value.
void SetCameraEnable(int c);  // enable = 1
void SetCameraSize(int c, int width, int height);
void SetCameraSupportResolution0(int c, uint32_t index);
void SetCameraSupportResolution1(int c, uint32_t index);

// Copies modelName without its terminator into dest (at most 32 bytes);
// returns the number of bytes copied.
size_t CopyModelName(char* dest);
// Length of modelName, bounded by its 32 bytes.
size_t ModelNameLength();

// Loads the kernel modules for the described board; returns 1.
int load_device_drivers();

}  // namespace fenwix
