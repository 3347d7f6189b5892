// The settings records: sysenv.cfg on the card, tinyCfg and GsensorStorage
// on NAND through their scratch files, and the copies between SysInfo and
// tinyCfg. Every load and save runs under one lock, so two threads saving at
// once cannot interleave their files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "BaseCtrl.h"
#include "DeviceUtil.h"
#include "FileUtil.h"
#include "Log.h"
#include "board/clock.h"
#include "board/paths.h"

namespace {

const char* const kLog = "BaseCtrl";

std::recursive_mutex& settings_lock() {
  static std::recursive_mutex m;
  return m;
}

// The "at most" tests of the calibration copies compare unsigned, so a
// negative value never passes.
bool at_most(int32_t v, uint32_t limit) { return static_cast<uint32_t>(v) <= limit; }

// The eight calibration fields (beside SetCalibration) from one record into
// another, each only when it is in range; lines only when they are in order.
template <typename From, typename To>
void copy_calibration(const From& f, To* t) {
  if (at_most(f.ldwsAlarm, 5)) t->ldwsAlarm = f.ldwsAlarm;
  if (at_most(f.ldwsOnSwitch, 3)) t->ldwsOnSwitch = f.ldwsOnSwitch;
  if (f.TopHLineYPoint < f.BottomHLineYPoint) {
    if (at_most(f.TopHLineYPoint, 272)) t->TopHLineYPoint = f.TopHLineYPoint;
    if (at_most(f.BottomHLineYPoint, 272)) t->BottomHLineYPoint = f.BottomHLineYPoint;
  }
  if (f.lTireXPoint < f.rTireXPoint) {
    if (at_most(f.lTireXPoint, 480)) t->lTireXPoint = f.lTireXPoint;
    if (at_most(f.rTireXPoint, 480)) t->rTireXPoint = f.rTireXPoint;
  }
  if (at_most(f.lTireXOffset, 10)) t->lTireXOffset = f.lTireXOffset;
  if (at_most(f.rTireXOffset, 10)) t->rTireXOffset = f.rTireXOffset;
}

template <typename R>
void log_calibration(const char* prefix, const R& r) {
  CLOG_AS(kLog, "%sldwsAlarm         = %3d", prefix, r.ldwsAlarm);
  CLOG_AS(kLog, "%sSetCalibration    = %3d", prefix, r.SetCalibration);
  CLOG_AS(kLog, "%sldwsOnSwitch      = %3d", prefix, r.ldwsOnSwitch);
  CLOG_AS(kLog, "%sTopHLineYPoint    = %3d", prefix, r.TopHLineYPoint);
  CLOG_AS(kLog, "%sBottomHLineYPoint = %3d", prefix, r.BottomHLineYPoint);
  CLOG_AS(kLog, "%slTireXPoint       = %3d", prefix, r.lTireXPoint);
  CLOG_AS(kLog, "%srTireXPoint       = %3d", prefix, r.rTireXPoint);
  CLOG_AS(kLog, "%slTireXOffset      = %3d", prefix, r.lTireXOffset);
  CLOG_AS(kLog, "%srTireXOffset      = %3d", prefix, r.rTireXOffset);
}

void sync_card() { runCommand({"/bin/sync"}); }

// A NAND record through its scratch file. Load: dd the block to the scratch
// file, take it when it is whole and tagged. A whole block without the tag
// (blank flash) is replaced by the defaults on the scratch file and on NAND.
// A short copy means the flash could not be read: the defaults are used and
// put on the scratch file, but NAND is left alone, so a good record that
// failed to read once is not overwritten.
template <typename R>
int load_nand_record(R* record, const char* scratch, bool (*read_nand)(), bool (*write_nand)(),
                     void (*decode)(const uint8_t*, R*), void (*encode)(const R&, uint8_t*), const char* ok_line,
                     const char* empty_line) {
  std::lock_guard<std::recursive_mutex> lk(settings_lock());
  const bool copied = read_nand();
  uint8_t buf[settings::kNandRecordBytes] = {};
  const ssize_t n = cockpit::readFilePrefix(scratch, buf, sizeof buf);
  if (n < 0) {
    CLOG_AS(kLog, "Open Error");
    return 0;
  }
  if (n == static_cast<ssize_t>(sizeof buf) && settings::has_nand_tag(buf)) {
    decode(buf, record);
    CLOG_AS(kLog, "%s", ok_line);
    return 1;
  }
  if (n < static_cast<ssize_t>(sizeof buf)) CLOG_AS(kLog, "%s", empty_line);
  uint8_t out[settings::kNandRecordBytes];
  encode(*record, out);
  if (cockpit::writeFileAtomic(scratch, out, sizeof out) && copied && n == static_cast<ssize_t>(sizeof buf))
    write_nand();
  return 1;
}

template <typename R>
int save_nand_record(const R& record, const char* scratch, bool (*write_nand)(),
                     void (*encode)(const R&, uint8_t*)) {
  std::lock_guard<std::recursive_mutex> lk(settings_lock());
  // The scratch file is made by the load at start-up; without it the
  // record was never loaded and must not be stored over NAND.
  if (!cockpit::pathExists(scratch)) {
    CLOG_AS(kLog, "Open Error");
    return 0;
  }
  uint8_t out[settings::kNandRecordBytes];
  encode(record, out);
  if (!cockpit::writeFileAtomic(scratch, out, sizeof out)) {
    CLOG_AS(kLog, "Save Error");
    return 0;
  }
  return write_nand() ? 1 : 0;
}

std::string date_text(time_t t) {
  struct tm tm = board::wall_tm_at(t);
  char buf[64];
  return asctime_r(&tm, buf) ? std::string(buf) : std::string("?\n");
}

}  // namespace

SysInfo* BaseCtrl::getSysInfoRecord() { return &appState.sysInfo; }

bool BaseCtrl::checkSysInfoMagic(int fd) {
  uint8_t b[4];
  if (::read(fd, b, 4) != 4) return false;
  const uint32_t v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return v == settings::SYSENV_MAGIC;
}

int BaseCtrl::readSysInfo() {
  std::lock_guard<std::recursive_mutex> lk(settings_lock());
  uint8_t buf[settings::kSysEnvBytes];
  const ssize_t n = cockpit::readFilePrefix(settings::kSysEnvPath, buf, sizeof buf);
  if (n < 0) return 0;
  return settings::decode_sysenv(buf, static_cast<size_t>(n), &appState.sysInfo) ? 1 : 0;
}

int BaseCtrl::saveSysInfo(const char* path, const SysInfo* record) {
  std::lock_guard<std::recursive_mutex> lk(settings_lock());
  uint8_t buf[settings::kSysEnvBytes];
  settings::encode_sysenv(*record, buf);
  if (!cockpit::writeFileAtomic(path, buf, sizeof buf)) {
    CLOG_AS(kLog, "cannot write %s: %s", path, std::strerror(errno));
    return 0;
  }
  return 1;
}

int BaseCtrl::loadSysInfo() {
  std::lock_guard<std::recursive_mutex> lk(settings_lock());
  if (!cockpit::isDirectory(settings::kConfigsDir)) {
    ::mkdir(board::path(settings::kConfigsDir).c_str(), 0755);
  } else if (cockpit::pathExists(settings::kSysEnvPath) && readSysInfo()) {
    return 1;
  }
  saveSysInfo(settings::kSysEnvPath, &appState.sysInfo);
  sync_card();
  return 0;
}

int BaseCtrl::loadTinyStorage() {
  return load_nand_record(&appState.tinyCfg, settings::kTinyScratch, readTinyStorage, writeTinyStorage,
                          settings::decode_tiny, settings::encode_tiny, "Tiny Storage Load OK", "Tiny Storage Empty");
}

int BaseCtrl::saveTinyStorage() {
  return save_nand_record(appState.tinyCfg, settings::kTinyScratch, writeTinyStorage, settings::encode_tiny);
}

int BaseCtrl::loadGsensorStorage() {
  return load_nand_record(&appState.gsensorStorage, settings::kGsensorScratch, readGsensorStorage,
                          writeGsensorStorage, settings::decode_gsensor, settings::encode_gsensor,
                          "Gsensor Storage Load OK", "Gsensor Storage Empty");
}

int BaseCtrl::saveGsensorStorage() {
  return save_nand_record(appState.gsensorStorage, settings::kGsensorScratch, writeGsensorStorage,
                          settings::encode_gsensor);
}

int BaseCtrl::tinyStorageToSysConfig() {
  std::lock_guard<std::recursive_mutex> lk(settings_lock());
  const TinyCfg& t = appState.tinyCfg;
  SysInfo& s = appState.sysInfo;
  if (t.SetCalibration != 1) return 1;
  s.SetCalibration = 1;
  copy_calibration(t, &s);
  log_calibration("pSysInfo->", s);
  return 1;
}

int BaseCtrl::SysConfigToTinyStorage() {
  std::lock_guard<std::recursive_mutex> lk(settings_lock());
  const SysInfo& s = appState.sysInfo;
  TinyCfg& t = appState.tinyCfg;
  CLOG_AS(kLog, "==========================================");
  CLOG_AS(kLog, "tinyCfg.SetCalibration    = %3d", t.SetCalibration);
  if (s.SetCalibration == 1) {
    t.SetCalibration = 1;
    copy_calibration(s, &t);
    log_calibration("tinyCfg.", t);
  }
  saveTinyStorage();
  return 1;
}

int BaseCtrl::tinyStorageToLanguage() {
  const int32_t lang = appState.tinyCfg.language;
  CLOG_AS(kLog, "language = %d", lang);
  // 0 Korean, 1 the default language, 2 Japanese; anything else Korean.
  const int code = lang == 1 ? 2 : lang == 2 ? 3 : 1;
  setLanguage(code);
  return 1;
}

bool BaseCtrl::isReserveFormatTime() {
  std::lock_guard<std::recursive_mutex> lk(settings_lock());
  SysInfo& s = appState.sysInfo;
  const time_t now = board::wall_time();
  if (s.lastFormatTime == 0) {
    s.lastFormatTime = static_cast<int32_t>(now);
    saveSysInfo(settings::kSysEnvPath, &s);
    return false;
  }
  if (s.memFormatWeek != 0 && s.memFormatWeek != 1) return false;
  const time_t begin = s.lastFormatTime;
  struct tm tm = board::wall_tm_at(begin);
  tm.tm_mday += s.memFormatWeek == 0 ? 8 : 15;
  // The board clock holds local time as UTC-free seconds: normalise the
  // same way.
  const time_t end = timegm(&tm);
  std::printf("\nbegin:     %s", date_text(begin).c_str());
  std::printf("end:       %s", date_text(end).c_str());
  std::printf("current:   %s\n", date_text(now).c_str());
  return std::difftime(now, end) > 0;
}
