// The engine's one settings record, SystemConfig, and its file config.dat:
// 3250 bytes, packed, little-endian, no header and no checksum, stored at
// /mnt/SD0/Configs/config.dat. One copy lives in memory for the whole
// process (GetSystemConfig); modules read and write its fields in place, and
// a setter that keeps a change writes the whole record at once.
//
// Saving replaces the file atomically (temporary file in the same folder,
// fsync, rename, fsync of the folder), so a power cut leaves the old or the
// new record, never a short one. Loading accepts only a whole 3250-byte
// record that begins with this device's model name and holds this record
// version; values used as table indexes are range-checked after a load.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenwix {

#pragma pack(push, 1)

// One camera's block (328 bytes): 0 front, 1 rear, 2 and 3 the sub-streams.
struct CameraRecordConfig {
  uint8_t nFPS;
  uint8_t nQuality;  // 0..2, index of the bit-rate tables
  uint8_t bAudio;    // voice recording on
  uint8_t reserved;
  uint8_t nSchedule;
  uint8_t nResol;  // 0..6, index of the resolution table
};

struct CameraParkRecordConfig {
  uint8_t nFPS;
  uint8_t nQuality;
  uint8_t reserved[3];
  uint8_t nResol;
};

struct CameraConfig {
  uint8_t nChannel;
  char Title[9];  // NUL-terminated
  struct {
    uint8_t nContrast;
    uint8_t nBright;
    uint8_t nHue;
    uint8_t nSaturation;
    uint8_t bSharpness;
  } Color;
  struct {
    uint8_t bEnable;
    struct {
      uint8_t nSensitivity;
      uint8_t nSpatial;
      uint8_t nBlackLevel;
      uint8_t nWhiteLevel;
    } Sensitivity;
    uint8_t Area[288];
    uint8_t reserved[4];
    uint8_t nPostEventRecTime;  // seconds
    uint8_t nBuzzerTime;
  } Motion;
  uint8_t reserved[2];
  CameraRecordConfig Record;
  CameraParkRecordConfig ParkRecord;  // used while the system mode is parking
};

struct SystemConfig {
  char szModelName[32];  // not NUL-terminated when the name fills it
  uint8_t VERSION_MAJOR;
  uint8_t VERSION_MINOR1;
  uint8_t VERSION_MINOR2;
  uint8_t reserved35[28];
  uint8_t reserved63[4];  // 0xFF each
  int32_t nLiveLayout;    // 0..3
  int32_t inf_ratio;      // Driving folder's share of the card, percent
  int32_t park_ratio;
  int32_t evt_ratio;
  int32_t jpg_ratio;
  int32_t free_ratio;
  struct {
    double dGpsSpeed;  // km/h
    int32_t bGpsFix;
    int32_t nGpsSatellites;
    int32_t nAcc;  // 1 = on
    int32_t bFactory;
    int32_t bGsensorDebug;
    int32_t nUtc;     // time-zone index 0..98
    int32_t nParkRec; // 0 front only, 1 front and rear, 2 unit off
  } Run;
  uint8_t reserved127;
  uint8_t byte128;  // two 4-bit fields, not read here
  uint8_t byte129;  // two 4-bit fields, not read here
  struct {
    uint8_t reserved130 : 4;
    uint8_t bSpeakerOn : 4;
    uint8_t nMicVolume;      // 0..9
    uint8_t nSpeakerVolume;  // 0..9, index of the speaker level table
    uint8_t reserved133[2];
    uint16_t flags;  // bit 0 settable; not read here
    uint8_t reserved137[2];
    uint8_t bPAL;
    uint8_t nVideoOut;
    char Password[9];
    uint8_t nLanguage;
    uint32_t nLogSet;
    uint16_t nOverspeed;
    uint8_t nSpeedometer;
    uint8_t bDirIndicator;
    uint8_t bReverseGear;
  } System;
  uint8_t reserved160[39];
  CameraConfig Camera[5];
  uint8_t reserved1839[2];
  struct {
    uint8_t nSenseGsensor;  // driving sensitivity 0..5
    uint8_t bGSensorEvent;
    uint8_t nPostEventRecTime;  // seconds recorded after an impact
    uint8_t nBuzzerTime;
    uint8_t nSenseParkGsensor;  // parking sensitivity 0..4
  } Sensor;
  uint8_t SensorTables[5][168];  // not read here
  struct {
    uint8_t SystemMode;
    uint8_t ReocrdMode;  // bits 4..7: record mode
    uint8_t AutoParkingMode;
    uint8_t bOverWrite;
    uint8_t bAuto;
    uint8_t bSubStream;
    uint8_t bPreEventRec;
    uint8_t bAVI;
  } RecMan;
  uint8_t reserved2694[166];
  uint8_t ChannelNumber[2];  // not read here
  uint8_t reserved2862[344];
  struct {
    int32_t nMode;  // 0 off, 1..3
    int32_t bApply;
    int32_t nCalibration;
    int32_t nTopLineY;
    int32_t nBottomLineY;
    int32_t nLeftTireX;
    int32_t nRightTireX;
    int32_t nWarnSide;
    int32_t nLeftOffset;
    int32_t nRightOffset;
    int32_t nWarnState;
  } LDWS;
};

#pragma pack(pop)

inline constexpr size_t kSystemConfigSize = 3250;
inline constexpr uint8_t kConfigVersion[3] = {2, 3, 3};
inline constexpr int kCameraBlocks = 5;

static_assert(sizeof(CameraConfig) == 328);
static_assert(offsetof(CameraConfig, Motion.Area) == 20);
static_assert(offsetof(CameraConfig, Motion.nPostEventRecTime) == 312);
static_assert(offsetof(CameraConfig, Record) == 316);
static_assert(offsetof(CameraConfig, Record.nResol) == 321);
static_assert(offsetof(CameraConfig, ParkRecord.nResol) == 327);
static_assert(sizeof(SystemConfig) == kSystemConfigSize);
static_assert(offsetof(SystemConfig, VERSION_MAJOR) == 32);
static_assert(offsetof(SystemConfig, reserved63) == 63);
static_assert(offsetof(SystemConfig, nLiveLayout) == 67);
static_assert(offsetof(SystemConfig, free_ratio) == 87);
static_assert(offsetof(SystemConfig, Run.dGpsSpeed) == 91);
static_assert(offsetof(SystemConfig, Run.nUtc) == 119);
static_assert(offsetof(SystemConfig, Run.nParkRec) == 123);
static_assert(offsetof(SystemConfig, System.nMicVolume) == 131);
static_assert(offsetof(SystemConfig, System.flags) == 135);
static_assert(offsetof(SystemConfig, System.bPAL) == 139);
static_assert(offsetof(SystemConfig, System.Password) == 141);
static_assert(offsetof(SystemConfig, System.nLogSet) == 151);
static_assert(offsetof(SystemConfig, System.nOverspeed) == 155);
static_assert(offsetof(SystemConfig, System.bReverseGear) == 159);
static_assert(offsetof(SystemConfig, Camera) == 199);
static_assert(offsetof(SystemConfig, Sensor.nSenseGsensor) == 1841);
static_assert(offsetof(SystemConfig, SensorTables) == 1846);
static_assert(offsetof(SystemConfig, RecMan.SystemMode) == 2686);
static_assert(offsetof(SystemConfig, RecMan.bAVI) == 2693);
static_assert(offsetof(SystemConfig, ChannelNumber) == 2860);
static_assert(offsetof(SystemConfig, LDWS.nMode) == 3206);
static_assert(offsetof(SystemConfig, LDWS.nWarnSide) == 3234);
static_assert(offsetof(SystemConfig, LDWS.nWarnState) == 3246);

// The one in-memory record (zero until LoadSystemConfig).
SystemConfig* GetSystemConfig();

// Start-up: loads /mnt/SD0/Configs/config.dat into the in-memory record, or
// falls back to the defaults (PAL 0, parking resolution 0). The defaults are
// written back only when the file is absent or invalid, never after an I/O
// error (a card that cannot be read keeps its file). Needs the device
// description (model name, camera resolutions) to be read first. Arguments
// are not used. Returns the record, never nullptr.
SystemConfig* LoadSystemConfig(int argc = 0, char** argv = nullptr);

// What a load found.
enum class ConfigLoad {
  Ok,       // a valid record was read
  Absent,   // no config.dat
  Invalid,  // wrong size, another model name or another record version
  IoError,  // the file exists but cannot be read (not a regular file, read error)
};
const char* ConfigLoadName(ConfigLoad r);

// Reads "<base>/Configs/config.dat" into dest (zeroed first). Returns 0 when a
// valid record was read, -1 otherwise; *status, when given, tells why.
// Opens the file read-only and does not range-check (LoadSystemConfig does).
int LoadConfigFromStroage(SystemConfig* dest, const char* base, ConfigLoad* status = nullptr);

// Replaces "<base>/Configs/config.dat" ("/nand1" when base is nullptr) with
// the record, atomically. Returns 0 or -1 (logged). Saves are serialised
// within the process; the Configs folder is not created here.
int SaveSystemConfig(const SystemConfig* record, const char* base);
// SaveSystemConfig of the in-memory record to "/mnt/SD0".
int SaveSystemConfigToSD();

// The default builder: fills the default fields of a record that the caller
// has zeroed. Returns 0, or -1 for no record.
int SetSystemConfigDefaults(SystemConfig* record, int pal, int park_resol);

// Replaces every out-of-range value used as a table index (time zone,
// volumes, resolutions, qualities, layout, G-sensor sensitivities, lane
// values) with its default, logging each. Returns the number replaced.
int CheckSystemConfigRanges(SystemConfig* record);

// Per-camera accessors: camera k is valid for k <= MAX_CAMERA_CHANNEL + 2
// and within the five blocks. For any other k a getter returns the "bad
// camera" value noted and a setter changes nothing (returns -1); a setter
// returns the stored value.
uint8_t GetRecordResol(int k);                // bad: 255
uint8_t GetRecordFps(int k);                  // bad: 0
int SetRecordFps(int k, int fps);             // no save
uint8_t GetParkRecordFps(int k);              // bad: 0
int SetParkRecordFps(int k, int fps);         // no save
uint8_t GetRecordAudio(int k);                // bad: 0
int SetRecordAudio(int k, int on);            // saves config.dat
uint8_t GetMotionSensitivity(int k);          // bad: 0
int SetMotionSensitivity(int k, int level);   // saves config.dat
uint8_t GetMotionPostEventRecTime(int k);     // bad: 0
uint8_t GetRecordMode(int k);                 // bits 4..7 of RecMan.ReocrdMode; bad: 255

// Whole-record accessors. The setters store the low byte, save config.dat
// (even when the value is unchanged) and return the stored value.
uint8_t GetSenseGsensor();
int SetSenseGsensor(int level);
uint8_t GetSenseParkGsensor();
int SetSenseParkGsensor(int level);
uint8_t GetSensorPostEventRecTime();
uint8_t GetSystemPAL();
uint8_t GetSpeakerOn();
uint8_t GetMicVolume();
uint8_t GetSpeakerVolume();
uint8_t GetSubStream();
uint8_t GetPreEventRec();
uint8_t GetAVI();

// The GPS reader's run-time fields (Run.dGpsSpeed, Run.bGpsFix,
// Run.nGpsSatellites; config.dat is never rewritten for them). The GPS
// thread writes them while the overlay and the lane warning read them; the
// speed is an unaligned double in the packed record, so these accessors
// take the fields whole under a lock rather than let a reader see half a
// speed. Speed in km/h, fix 1 or 0.
struct GpsRunFields {
  double speed_kmh;
  int32_t fix;
  int32_t satellites;
};
GpsRunFields GetGpsRun();
void SetGpsRun(const GpsRunFields& f);
double GetGpsSpeed();
int32_t GetGpsFix();
int32_t GetGpsSatellites();
void SetGpsSpeedSatellites(double speed_kmh, int32_t satellites);
void SetGpsFix(int32_t fix);

}  // namespace fenwix
