// The three settings records of cockpit and their stored forms.
//
// SysInfo: 40 signed 32-bit words, kept on the card as
// /mnt/SD0/Configs/sysenv.cfg: the magic 0x3DA9E8B0 (bytes B0 E8 A9 3D), then
// the 40 words little-endian, 164 bytes. A file is taken only when it holds at
// least those 164 bytes, the magic and the model tag 'Q', '7', '3'.
//
// TinyCfg and GsensorStorage: 1024-byte blocks on the raw NAND (/dev/ndda1)
// behind the tag "VONK", copied to and from scratch files in /tmp with dd.
// TinyCfg keeps what must survive a card change or format: language, time
// zone, the image processor's firmware version and a backup of the lane
// calibration.
//
// The structs are the records in host memory; the stored forms are written and
// read word by word in little-endian order (encode/decode below), so the
// bytes on the card and the NAND do not depend on the host.
#pragma once

#include <cstddef>
#include <cstdint>

struct SysInfo {
  int32_t modelTag[3];
  int32_t versionMajor;
  int32_t versionMinor;
  int32_t frontBright;
  int32_t backTint;
  int32_t touchVolum;
  int32_t speakerVolum;
  int32_t micToggle;
  int32_t memFormatWeek;
  int32_t lastFormatTime;
  int32_t memDiskRatio;
  int32_t frontLedTwinkle;
  int32_t rearLedTwinkle;
  int32_t parkingRecTime;
  int32_t cutVoltage;
  int32_t lcdBright;
  int32_t lcdOff;
  int32_t drivingImpact;
  int32_t parkingRecQuality;
  int32_t motionSensitivity;
  int32_t parkRecSet;
  int32_t micomVersionMajor;
  int32_t micomVersionMinor;
  int32_t spare25;
  int32_t ispMajorVersion;
  int32_t ispMinorVersion;
  int32_t parkingImpact;
  int32_t backReversal;
  int32_t ldwsAlarm;
  int32_t SetCalibration;
  int32_t ldwsOnSwitch;
  int32_t TopHLineYPoint;
  int32_t BottomHLineYPoint;
  int32_t lTireXPoint;
  int32_t rTireXPoint;
  int32_t lTireXOffset;
  int32_t rTireXOffset;
  int32_t spare39;
};
static_assert(sizeof(SysInfo) == 160, "SysInfo is 40 words");
static_assert(offsetof(SysInfo, lastFormatTime) == 11 * 4);
static_assert(offsetof(SysInfo, ldwsAlarm) == 30 * 4);
static_assert(offsetof(SysInfo, spare39) == 39 * 4);

struct TinyCfg {
  char tag[4];
  int32_t language;
  int32_t utcOffset;
  int32_t ispMajorVersion;
  int32_t ispMinorVersion;
  int32_t reserved;
  int32_t ldwsAlarm;
  int32_t SetCalibration;
  int32_t ldwsOnSwitch;
  int32_t TopHLineYPoint;
  int32_t BottomHLineYPoint;
  int32_t lTireXPoint;
  int32_t rTireXPoint;
  int32_t lTireXOffset;
  int32_t rTireXOffset;
  uint8_t zero[1024 - 60];
};
static_assert(sizeof(TinyCfg) == 1024, "tinyCfg is one 1024-byte block");
static_assert(offsetof(TinyCfg, ldwsAlarm) == 24);
static_assert(offsetof(TinyCfg, rTireXOffset) == 56);

struct GsensorStorage {
  char tag[4];
  int32_t xOffset;
  int32_t yOffset;
  int32_t zOffset;
  uint8_t zero[1024 - 16];
};
static_assert(sizeof(GsensorStorage) == 1024, "GsensorStorage is one 1024-byte block");

namespace settings {

constexpr uint32_t SYSENV_MAGIC = 0x3DA9E8B0;
constexpr size_t kSysInfoBytes = sizeof(SysInfo);
constexpr size_t kSysEnvBytes = 4 + kSysInfoBytes;
constexpr size_t kNandRecordBytes = 1024;
constexpr const char kNandTag[4] = {'V', 'O', 'N', 'K'};

constexpr const char* kConfigsDir = "/mnt/SD0/Configs";
constexpr const char* kSysEnvPath = "/mnt/SD0/Configs/sysenv.cfg";

// The raw NAND partition and where each record lies on it.
constexpr const char* kNandDevice = "/dev/ndda1";
constexpr long kGsensorNandOffset = 93321216;  // 0x58FF800
constexpr long kTinyNandOffset = 93323264;     // 0x5900000
constexpr const char* kTinyScratch = "/tmp/tinyStorage.cfg";
constexpr const char* kGsensorScratch = "/tmp/GsensorStorage.cfg";

SysInfo default_sysinfo();
TinyCfg default_tinycfg();
GsensorStorage default_gsensor();

// The 164 bytes of sysenv.cfg for a record.
void encode_sysenv(const SysInfo& r, uint8_t out[kSysEnvBytes]);
// The record from sysenv.cfg's bytes; false (out untouched) unless `n` is at
// least 164 and the magic and the model tag are right. Bytes past 164 are
// ignored.
bool decode_sysenv(const uint8_t* in, size_t n, SysInfo* out);

// The 1024 bytes of a NAND record and back (every word little-endian).
void encode_tiny(const TinyCfg& r, uint8_t out[kNandRecordBytes]);
void decode_tiny(const uint8_t in[kNandRecordBytes], TinyCfg* out);
void encode_gsensor(const GsensorStorage& r, uint8_t out[kNandRecordBytes]);
void decode_gsensor(const uint8_t in[kNandRecordBytes], GsensorStorage* out);
bool has_nand_tag(const uint8_t* in);

}  // namespace settings
