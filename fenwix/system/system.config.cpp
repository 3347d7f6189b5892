// SystemConfig: defaults, config.dat load and atomic save, accessors.
#include "system/system.config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board/card.h"
#include "board/paths.h"
#include "system/system.device.h"

namespace fenwix {
namespace {

// The one live record. It is all zero until LoadSystemConfig fills it, and GetSystemConfig hands
// out its address, so callers who write through that pointer change the values the accessors below
// return.
SystemConfig g_config{};
std::mutex g_save_mutex;  // one save at a time: they share the temporary file

constexpr const char* kSrc = "system/system.config";

// Both upper limits must hold: kCameraBlocks keeps the index inside the Camera array, while the
// channel limit may be tighter. With MAX_CAMERA_CHANNEL at 1, for example, the second test lets k
// reach 3 and the first may still refuse it.
bool camera_ok(int k) { return k >= 0 && k < kCameraBlocks && k <= MAX_CAMERA_CHANNEL + 2; }

std::string config_file(const char* base) { return std::string(base) + "/Configs/config.dat"; }

// Closes without losing the error code of the step that failed before it, since close may set
// errno itself. The result of close is still returned.
int close_keep_errno(int fd) {
  int e = errno;
  int rc = ::close(fd);
  errno = e;
  return rc;
}

}  // namespace

SystemConfig* GetSystemConfig() { return &g_config; }

const char* ConfigLoadName(ConfigLoad r) {
  switch (r) {
    case ConfigLoad::Ok: return "ok";
    case ConfigLoad::Absent: return "absent";
    case ConfigLoad::Invalid: return "invalid";
    case ConfigLoad::IoError: return "I/O error";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer, so the
  // result is a printable string in every case.
  return "?";
}

int SetSystemConfigDefaults(SystemConfig* c, int pal, int park_resol) {
  if (c == nullptr) return -1;
  CopyModelName(c->szModelName);
  c->VERSION_MAJOR = kConfigVersion[0];
  c->VERSION_MINOR1 = kConfigVersion[1];
  c->VERSION_MINOR2 = kConfigVersion[2];

  static const char* kTitles[3] = {"FRONT", " REAR", " CAM "};
  for (int k = 0; k < 3; ++k) {
    CameraConfig& cam = c->Camera[k];
    cam.nChannel = static_cast<uint8_t>(k);
    // The copy below leaves out the terminator, so the clearing supplies the zero bytes after the
    // text. Each title is five characters long, with the spaces in " REAR" and " CAM " counted.
    std::memset(cam.Title, 0, sizeof cam.Title);
    std::memcpy(cam.Title, kTitles[k], std::strlen(kTitles[k]));
    cam.Color.nContrast = cam.Color.nBright = cam.Color.nHue = cam.Color.nSaturation = 50;
    cam.Color.bSharpness = 0;
    cam.Motion.bEnable = 1;
    cam.Motion.Sensitivity.nSensitivity = 1;
    cam.Motion.Sensitivity.nSpatial = 3;
    cam.Motion.Sensitivity.nBlackLevel = 3;
    cam.Motion.Sensitivity.nWhiteLevel = 3;
    cam.Motion.nPostEventRecTime = 30;
    cam.Motion.nBuzzerTime = 0;
    cam.Record.nFPS = 30;
    cam.Record.nQuality = 2;
    cam.Record.bAudio = 1;
    cam.Record.nSchedule = 1;
    // Block 2, the front sub-stream, takes the rear camera's resolution.
    cam.Record.nResol = static_cast<uint8_t>(GetCameraSupportResolution0(k == 0 ? 0 : 1));
    cam.ParkRecord.nFPS = 30;
    cam.ParkRecord.nQuality = 2;
    cam.ParkRecord.nResol = static_cast<uint8_t>(park_resol);
  }
  std::memset(c->SensorTables, 2, sizeof c->SensorTables);

  c->RecMan.SystemMode = 1;
  // GetRecordMode returns the upper four bits of this byte, so the default 0x30 reads back as mode
  // 3.
  c->RecMan.ReocrdMode = 0x30;
  c->RecMan.AutoParkingMode = 0;
  c->RecMan.bOverWrite = 1;
  c->RecMan.bAuto = 1;
  c->RecMan.bSubStream = 0;
  c->RecMan.bPreEventRec = 1;
  c->RecMan.bAVI = 1;

  c->Sensor.nSenseGsensor = 3;
  c->Sensor.bGSensorEvent = 1;
  c->Sensor.nPostEventRecTime = 30;
  c->Sensor.nBuzzerTime = 0;
  c->Sensor.nSenseParkGsensor = 2;

  c->System.bSpeakerOn = 1;
  std::memset(c->System.Password, 0, sizeof c->System.Password);
  c->System.bPAL = static_cast<uint8_t>(pal);
  c->System.nVideoOut = 0;
  c->System.nMicVolume = 6;
  c->System.nSpeakerVolume = 6;
  c->System.nLanguage = 1;
  c->System.nLogSet = 15;
  c->System.nOverspeed = 100;
  c->System.nSpeedometer = 0;
  c->System.bDirIndicator = 0;
  c->System.bReverseGear = 0;

  // At most two entries are filled, fewer if the board has fewer channels, and each channel starts
  // out mapped to its own number.
  int channels = MAX_CAMERA_CHANNEL < 2 ? MAX_CAMERA_CHANNEL : 2;
  for (int i = 0; i < channels; ++i) c->ChannelNumber[i] = static_cast<uint8_t>(i);

  // The five ratios add up to 100 (75 + 0 + 20 + 1 + 4), so raising one means lowering another to
  // keep the total.
  c->inf_ratio = 75;
  c->park_ratio = 0;
  c->evt_ratio = 20;
  c->jpg_ratio = 1;
  c->free_ratio = 4;

  c->reserved127 = 0;
  c->byte128 = 0x12;
  c->byte129 = 0x74;
  c->System.flags = 31;
  std::memset(c->reserved63, 0xFF, sizeof c->reserved63);

  c->LDWS.nMode = 0;
  c->LDWS.bApply = 0;
  c->LDWS.nCalibration = 0;
  // The line and tyre defaults have to stay inside the limits in CheckSystemConfigRanges, 0 to 272
  // for Y and 0 to 480 for X. Otherwise a repaired field would get the lower limit instead of the
  // default.
  c->LDWS.nTopLineY = 130;
  c->LDWS.nBottomLineY = 200;
  c->LDWS.nLeftTireX = 200;
  c->LDWS.nRightTireX = 300;
  c->LDWS.nWarnSide = 0;
  c->LDWS.nLeftOffset = 0;
  c->LDWS.nRightOffset = 0;
  c->LDWS.nWarnState = 0;
  return 0;
}

// Repairs a record in place, field by field, and returns how many fields it replaced, so one bad
// value does not cost the user the other settings. Zero means nothing was changed, or that the
// record was null. Only the fields listed here are checked.
int CheckSystemConfigRanges(SystemConfig* c) {
  if (c == nullptr) return 0;
  // Zeroed first because the defaults routine skips some fields: Run.nUtc and nLiveLayout
  // therefore default to 0, as does any camera block after the third.
  SystemConfig d{};
  SetSystemConfigDefaults(&d, c->System.bPAL, 0);
  int replaced = 0;
  // Packed fields cannot be bound to references: go through get/set.
  auto check = [&](const char* name, long value, long lo, long hi, long def, auto&& store) {
    // Both limits are allowed values. A microphone volume of 9 stays, while 12 falls outside 0..9,
    // is replaced by the default 6 and adds one to the count.
    if (value >= lo && value <= hi) return;
    // Some defaults come from the board, such as the recording resolution, and might not fit the
    // range themselves. Falling back to the lower limit ensures the stored value always passes the
    // check.
    if (def < lo || def > hi) def = lo;
    std::printf("[%s:%d] config.dat %s = %ld out of range %ld..%ld, default %ld\n", kSrc, __LINE__, name, value, lo,
                hi, def);
    store(def);
    ++replaced;
  };
  check("Run.nUtc", c->Run.nUtc, 0, 98, d.Run.nUtc, [&](long v) { c->Run.nUtc = static_cast<int32_t>(v); });
  check("nLiveLayout", c->nLiveLayout, 0, 3, d.nLiveLayout,
        [&](long v) { c->nLiveLayout = static_cast<int32_t>(v); });
  check("System.nMicVolume", c->System.nMicVolume, 0, 9, d.System.nMicVolume,
        [&](long v) { c->System.nMicVolume = static_cast<uint8_t>(v); });
  check("System.nSpeakerVolume", c->System.nSpeakerVolume, 0, 9, d.System.nSpeakerVolume,
        [&](long v) { c->System.nSpeakerVolume = static_cast<uint8_t>(v); });
  check("Sensor.nSenseGsensor", c->Sensor.nSenseGsensor, 0, 5, d.Sensor.nSenseGsensor,
        [&](long v) { c->Sensor.nSenseGsensor = static_cast<uint8_t>(v); });
  check("Sensor.nSenseParkGsensor", c->Sensor.nSenseParkGsensor, 0, 4, d.Sensor.nSenseParkGsensor,
        [&](long v) { c->Sensor.nSenseParkGsensor = static_cast<uint8_t>(v); });
  for (int k = 0; k < kCameraBlocks; ++k) {
    CameraConfig& cam = c->Camera[k];
    const CameraConfig& def = d.Camera[k];
    // The name is rebuilt in this buffer before each check, which uses it only for the message
    // during the call, so reusing the buffer is fine.
    char name[48];
    std::snprintf(name, sizeof name, "Camera[%d].Record.nResol", k);
    check(name, cam.Record.nResol, 0, 6, def.Record.nResol,
          [&](long v) { cam.Record.nResol = static_cast<uint8_t>(v); });
    std::snprintf(name, sizeof name, "Camera[%d].Record.nQuality", k);
    check(name, cam.Record.nQuality, 0, 2, def.Record.nQuality,
          [&](long v) { cam.Record.nQuality = static_cast<uint8_t>(v); });
    std::snprintf(name, sizeof name, "Camera[%d].ParkRecord.nResol", k);
    check(name, cam.ParkRecord.nResol, 0, 6, def.ParkRecord.nResol,
          [&](long v) { cam.ParkRecord.nResol = static_cast<uint8_t>(v); });
    std::snprintf(name, sizeof name, "Camera[%d].ParkRecord.nQuality", k);
    check(name, cam.ParkRecord.nQuality, 0, 2, def.ParkRecord.nQuality,
          [&](long v) { cam.ParkRecord.nQuality = static_cast<uint8_t>(v); });
  }
  // The lane picture is 480 x 272; the lines and tyre marks index its rows and
  // columns, the mode indexes the speed thresholds.
  check("LDWS.nMode", c->LDWS.nMode, 0, 3, d.LDWS.nMode, [&](long v) { c->LDWS.nMode = static_cast<int32_t>(v); });
  check("LDWS.nTopLineY", c->LDWS.nTopLineY, 0, 272, d.LDWS.nTopLineY,
        [&](long v) { c->LDWS.nTopLineY = static_cast<int32_t>(v); });
  check("LDWS.nBottomLineY", c->LDWS.nBottomLineY, 0, 272, d.LDWS.nBottomLineY,
        [&](long v) { c->LDWS.nBottomLineY = static_cast<int32_t>(v); });
  check("LDWS.nLeftTireX", c->LDWS.nLeftTireX, 0, 480, d.LDWS.nLeftTireX,
        [&](long v) { c->LDWS.nLeftTireX = static_cast<int32_t>(v); });
  check("LDWS.nRightTireX", c->LDWS.nRightTireX, 0, 480, d.LDWS.nRightTireX,
        [&](long v) { c->LDWS.nRightTireX = static_cast<int32_t>(v); });
  check("LDWS.nLeftOffset", c->LDWS.nLeftOffset, 0, 10, d.LDWS.nLeftOffset,
        [&](long v) { c->LDWS.nLeftOffset = static_cast<int32_t>(v); });
  check("LDWS.nRightOffset", c->LDWS.nRightOffset, 0, 10, d.LDWS.nRightOffset,
        [&](long v) { c->LDWS.nRightOffset = static_cast<int32_t>(v); });
  check("LDWS.nWarnSide", c->LDWS.nWarnSide, 0, 3, d.LDWS.nWarnSide,
        [&](long v) { c->LDWS.nWarnSide = static_cast<int32_t>(v); });
  return replaced;
}

// Reads the record straight into dest, then accepts it only if size, model name and version all
// match. Returns 0 or -1, with the reason in status, which may be null. After a failure dest may
// be zeroed or hold rejected bytes, so the caller must refill it. Ranges are not checked here.
int LoadConfigFromStroage(SystemConfig* dest, const char* base, ConfigLoad* status) {
  ConfigLoad dummy;
  ConfigLoad& st = status ? *status : dummy;
  // Set in advance so that every early return reports an I/O error unless a later step knows
  // better. LoadSystemConfig does not overwrite the card's file on that result.
  st = ConfigLoad::IoError;
  if (base == nullptr) {
    std::printf("[%s:%d] Unsupported config FILE PATH (%s)\n", "LoadConfigFromStroage", __LINE__, "(null)");
    return -1;
  }
  if (dest == nullptr) return -1;
  std::memset(dest, 0, sizeof *dest);
  std::string path = config_file(base);
  std::printf("[%s:%d] Load config FILE PATH = %s\n", "LoadConfigFromStroage", __LINE__, path.c_str());

  // Read-only: loading must never change the card. O_NONBLOCK keeps a FIFO
  // in its place from hanging start-up.
  int fd = ::open(board::path(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    // Copied at once because printf may change errno, and the choice between Absent and IoError
    // below depends on it.
    int e = errno;
    std::printf("[%s:%d] ERROR. open : %s/Configs : %s\n", "LoadConfigFromStroage", __LINE__, base,
                std::strerror(e));
    st = e == ENOENT ? ConfigLoad::Absent : ConfigLoad::IoError;
    return -1;
  }
  struct stat sb {};
  // The non-blocking open succeeds on a FIFO or a directory too, so this test is what turns them
  // away before anything is read.
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    std::printf("[%s:%d] ERROR. %s is not a readable file\n", "LoadConfigFromStroage", __LINE__, path.c_str());
    ::close(fd);
    return -1;
  }
  size_t got = 0;
  auto* out = reinterpret_cast<unsigned char*>(dest);
  // A read may return fewer bytes than asked for, so the loop continues from where it stopped. It
  // ends at a full record or at end of file, and a read interrupted by a signal is repeated.
  while (got < kSystemConfigSize) {
    ssize_t n = ::read(fd, out + got, kSystemConfigSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      std::printf("[%s:%d] ERROR. read %s : %s\n", "LoadConfigFromStroage", __LINE__, path.c_str(), std::strerror(e));
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // One more byte tells a longer file apart from a whole record.
  char extra;
  ssize_t more;
  do more = ::read(fd, &extra, 1);
  while (more < 0 && errno == EINTR);
  ::close(fd);

  // From here on the file has been opened and read, so a failure means its content is wrong.
  // LoadSystemConfig answers that by writing a default record over it.
  st = ConfigLoad::Invalid;
  if (got == 0) {
    std::printf("read p_config file from SDcard\n");
    return -1;
  }
  // The extra byte counts as one, so a file of any greater length is shown as just one byte more
  // than the expected size.
  std::printf("[%s:%d] Read Config file size = %d:%d\n", "LoadConfigFromStroage", __LINE__,
              static_cast<int>(got) + (more > 0 ? 1 : 0), static_cast<int>(kSystemConfigSize));
  if (got != kSystemConfigSize || more != 0) {
    std::printf("[%s:%d] ERROR. config.dat is not a whole record\n", "LoadConfigFromStroage", __LINE__);
    return -1;
  }
  char model[32];
  size_t mlen = CopyModelName(model);
  // The stored name comes from the file and may lack a terminator, so its length is bounded by the
  // field. The message below prints it with an explicit length for the same reason.
  size_t slen = strnlen(dest->szModelName, sizeof dest->szModelName);
  if (slen != mlen || std::memcmp(dest->szModelName, model, mlen) != 0) {
    std::printf("[%s:%d] Not Equal Model Name(\"%.*s\" : \"%.*s\") \n", "LoadConfigFromStroage", __LINE__,
                static_cast<int>(slen), dest->szModelName, static_cast<int>(mlen), model);
    return -1;
  }
  // All three parts must match exactly, and there is no conversion from other versions. Changing
  // kConfigVersion therefore makes existing files Invalid, and the next LoadSystemConfig replaces
  // the user's settings with defaults.
  if (dest->VERSION_MAJOR != kConfigVersion[0] || dest->VERSION_MINOR1 != kConfigVersion[1] ||
      dest->VERSION_MINOR2 != kConfigVersion[2]) {
    std::printf("[%s:%d] Not Equal Config Version(%d.%d.%d : %d.%d.%d) \n", "LoadConfigFromStroage", __LINE__,
                dest->VERSION_MAJOR, dest->VERSION_MINOR1, dest->VERSION_MINOR2, kConfigVersion[0],
                kConfigVersion[1], kConfigVersion[2]);
    return -1;
  }
  std::printf("[%s:%d]LoadConfigFromStroage : %s, size:%d\n", "LoadConfigFromStroage", __LINE__, path.c_str(),
              static_cast<int>(got));
  st = ConfigLoad::Ok;
  return 0;
}

// Writes the record to a temporary file, syncs it, renames it over config.dat and syncs the
// folder. Until the rename, the old config.dat is untouched, so a power cut leaves either the old
// or the new record. A null base means "/nand1".
int SaveSystemConfig(const SystemConfig* record, const char* base) {
  if (record == nullptr) return -1;
  if (base == nullptr) base = "/nand1";
  const std::string path = config_file(base);
  const std::string tmp = path + ".tmp";
  // The plain system calls below take the mapped names, while the board helpers card_open and
  // on_card are given the unmapped ones. Keep the two kinds apart.
  const std::string mapped = board::path(path);
  const std::string mapped_tmp = board::path(tmp);

  std::lock_guard<std::mutex> lock(g_save_mutex);
  // A snapshot, so the bytes on the card are one moment's record even while
  // other threads keep writing their fields.
  unsigned char snap[kSystemConfigSize];
  std::memcpy(snap, record, sizeof snap);

  // The temporary file is made afresh and exclusively: a stale one (or a
  // link planted at its name) goes first, and nothing is written through a
  // link to somewhere else.
  if (::unlink(mapped_tmp.c_str()) != 0 && errno != ENOENT)
    std::printf("%s::%d >> cannot remove stale %s : %s\n", "SaveSystemConfig", __LINE__, tmp.c_str(),
                std::strerror(errno));
  int fd = board::card_open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    std::printf("%s::%d >> ERROR File open : %s\n", "SaveSystemConfig", __LINE__, path.c_str());
    std::printf("%s::%d >> %s : %s\n", "SaveSystemConfig", __LINE__, tmp.c_str(), std::strerror(e));
    return -1;
  }
  // Shared exit for failures after the open: it reports, closes the descriptor if still open,
  // removes the temporary file and returns -1. perror comes first because it needs the errno of
  // the failed step.
  auto fail = [&](const char* what) {
    std::perror("write p_config file\n");
    std::printf("%s::%d >> ERROR %s : %s\n", "SaveSystemConfig", __LINE__, what, tmp.c_str());
    if (fd >= 0) close_keep_errno(fd);
    ::unlink(mapped_tmp.c_str());
    return -1;
  };
  size_t done = 0;
  while (done < sizeof snap) {
    ssize_t n = board::on_card(tmp) ? board::card_write(fd, snap + done, sizeof snap - done)
                                    : ::write(fd, snap + done, sizeof snap - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so one is supplied for perror to print. Treating 0
      // as a failure also keeps the loop from spinning without progress.
      if (n == 0) errno = ENOSPC;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on the medium before the rename. Otherwise a power cut could leave the new
  // name pointing at a file whose contents never arrived.
  if ((board::on_card(tmp) ? board::card_fsync(fd) : ::fsync(fd)) != 0) return fail("fsync");
  int rc = ::close(fd);
  // Marks the descriptor as gone even when close failed, so that fail does not close it again. By
  // then the number could belong to a file opened by another thread.
  fd = -1;
  if (rc != 0) return fail("close");
  if (::rename(mapped_tmp.c_str(), mapped.c_str()) != 0) return fail("rename");
  // The rename itself must reach the card before the save counts.
  std::string dir = board::path(std::string(base) + "/Configs");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing here returns -1 although the rename has already happened, so config.dat holds the new
  // record and only its durability is in doubt.
  if (dfd < 0 || ::fsync(dfd) != 0) {
    std::printf("%s::%d >> ERROR sync folder : %s/Configs : %s\n", "SaveSystemConfig", __LINE__, base,
                std::strerror(errno));
    if (dfd >= 0) ::close(dfd);
    return -1;
  }
  ::close(dfd);
  return 0;
}

int SaveSystemConfigToSD() { return SaveSystemConfig(&g_config, kCardRoot); }

// Always returns the live record, filled either from the card or with defaults; both arguments are
// ignored. Values repaired by the range check stay in memory and reach the card only with the next
// save.
SystemConfig* LoadSystemConfig(int, char**) {
  ConfigLoad st = ConfigLoad::IoError;
  if (LoadConfigFromStroage(&g_config, kCardRoot, &st) == 0) {
    std::printf("%s:%d load SD config.dat \n", "LoadSystemConfig", __LINE__);
    CheckSystemConfigRanges(&g_config);
    return &g_config;
  }
  std::printf("%s:%d load default config\n", "LoadSystemConfig", __LINE__);
  // A failed load may have left part of a rejected file here, and the defaults do not cover every
  // field, so the record has to be cleared first.
  std::memset(&g_config, 0, sizeof g_config);
  SetSystemConfigDefaults(&g_config, 0, 0);
  if (st == ConfigLoad::Absent || st == ConfigLoad::Invalid) {
    SaveSystemConfigToSD();
  } else {
    // The card's file may be fine and only unreadable now: keep it.
    std::printf("[%s:%d] config.dat not rewritten after an I/O error\n", kSrc, __LINE__);
  }
  return &g_config;
}

// ---------------------------------------------------------------- accessors

uint8_t GetRecordResol(int k) { return camera_ok(k) ? g_config.Camera[k].Record.nResol : 255; }
// The accessors answer a bad camera index with 0, except for resolution and record mode, which
// give 255 because 0 is a valid resolution.
uint8_t GetRecordFps(int k) { return camera_ok(k) ? g_config.Camera[k].Record.nFPS : 0; }
uint8_t GetParkRecordFps(int k) { return camera_ok(k) ? g_config.Camera[k].ParkRecord.nFPS : 0; }
uint8_t GetRecordAudio(int k) { return camera_ok(k) ? g_config.Camera[k].Record.bAudio : 0; }
uint8_t GetMotionSensitivity(int k) {
  return camera_ok(k) ? g_config.Camera[k].Motion.Sensitivity.nSensitivity : 0;
}
uint8_t GetMotionPostEventRecTime(int k) { return camera_ok(k) ? g_config.Camera[k].Motion.nPostEventRecTime : 0; }
// The mode is one setting for the whole recorder; k is only checked, and every valid camera gets
// the same answer.
uint8_t GetRecordMode(int k) {
  return camera_ok(k) ? static_cast<uint8_t>(g_config.RecMan.ReocrdMode >> 4) : 255;
}

// Changes the live record only: neither frame rate setter saves, so the new rate reaches the card
// with the next save made for another reason. Returns the stored byte, or -1 for a bad camera.
int SetRecordFps(int k, int fps) {
  if (!camera_ok(k)) return -1;
  return g_config.Camera[k].Record.nFPS = static_cast<uint8_t>(fps);
}

int SetParkRecordFps(int k, int fps) {
  if (!camera_ok(k)) return -1;
  return g_config.Camera[k].ParkRecord.nFPS = static_cast<uint8_t>(fps);
}

// Saves the whole record at once, including any earlier unsaved changes. The return value is what
// memory now holds and does not tell whether the save succeeded.
int SetRecordAudio(int k, int on) {
  if (!camera_ok(k)) return -1;
  g_config.Camera[k].Record.bAudio = static_cast<uint8_t>(on);
  SaveSystemConfigToSD();
  return g_config.Camera[k].Record.bAudio;
}

int SetMotionSensitivity(int k, int level) {
  if (!camera_ok(k)) return -1;
  g_config.Camera[k].Motion.Sensitivity.nSensitivity = static_cast<uint8_t>(level);
  SaveSystemConfigToSD();
  return g_config.Camera[k].Motion.Sensitivity.nSensitivity;
}

uint8_t GetSenseGsensor() { return g_config.Sensor.nSenseGsensor; }
int SetSenseGsensor(int level) {
  g_config.Sensor.nSenseGsensor = static_cast<uint8_t>(level);
  SaveSystemConfigToSD();
  return g_config.Sensor.nSenseGsensor;
}
uint8_t GetSenseParkGsensor() { return g_config.Sensor.nSenseParkGsensor; }
int SetSenseParkGsensor(int level) {
  g_config.Sensor.nSenseParkGsensor = static_cast<uint8_t>(level);
  SaveSystemConfigToSD();
  return g_config.Sensor.nSenseParkGsensor;
}
uint8_t GetSensorPostEventRecTime() { return g_config.Sensor.nPostEventRecTime; }
uint8_t GetSystemPAL() { return g_config.System.bPAL; }
uint8_t GetSpeakerOn() { return g_config.System.bSpeakerOn; }
uint8_t GetMicVolume() { return g_config.System.nMicVolume; }
uint8_t GetSpeakerVolume() { return g_config.System.nSpeakerVolume; }
uint8_t GetSubStream() { return g_config.RecMan.bSubStream; }
uint8_t GetPreEventRec() { return g_config.RecMan.bPreEventRec; }
uint8_t GetAVI() { return g_config.RecMan.bAVI; }

// ------------------------------------------------------- GPS run-time fields

namespace {
// Guards the three GPS fields as a group, so a reader never sees the speed of one update with the
// satellite count of another. It is separate from the save mutex, so GPS updates do not wait for a
// card write.
std::mutex g_gps_run_mu;
}  // namespace

GpsRunFields GetGpsRun() {
  std::lock_guard<std::mutex> g(g_gps_run_mu);
  GpsRunFields f{};
  // Copied bytewise because the record's fields are packed and may be unaligned. The sizes come
  // from GpsRunFields, so its members must keep the same widths as the fields in Run.
  std::memcpy(&f.speed_kmh, &g_config.Run.dGpsSpeed, sizeof f.speed_kmh);
  std::memcpy(&f.fix, &g_config.Run.bGpsFix, sizeof f.fix);
  std::memcpy(&f.satellites, &g_config.Run.nGpsSatellites, sizeof f.satellites);
  return f;
}

void SetGpsRun(const GpsRunFields& f) {
  std::lock_guard<std::mutex> g(g_gps_run_mu);
  std::memcpy(&g_config.Run.dGpsSpeed, &f.speed_kmh, sizeof f.speed_kmh);
  std::memcpy(&g_config.Run.bGpsFix, &f.fix, sizeof f.fix);
  std::memcpy(&g_config.Run.nGpsSatellites, &f.satellites, sizeof f.satellites);
}

// Each of these takes its own snapshot. Code that needs speed, fix and satellites to belong
// together should call GetGpsRun once.
double GetGpsSpeed() { return GetGpsRun().speed_kmh; }
int32_t GetGpsFix() { return GetGpsRun().fix; }
int32_t GetGpsSatellites() { return GetGpsRun().satellites; }

// Reads all three fields and writes them back so that the fix keeps its value. Both calls take the
// GPS mutex themselves, and it is not recursive, so this must not be called with it held.
void SetGpsSpeedSatellites(double speed_kmh, int32_t satellites) {
  GpsRunFields f = GetGpsRun();
  f.speed_kmh = speed_kmh;
  f.satellites = satellites;
  SetGpsRun(f);
}

void SetGpsFix(int32_t fix) {
  GpsRunFields f = GetGpsRun();
  f.fix = fix;
  SetGpsRun(f);
}

}  // namespace fenwix
