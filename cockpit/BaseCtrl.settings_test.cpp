// Settings records: sysenv.cfg's bytes, refused files, atomic saves under
// SIGKILL, the NAND records through dd, the calibration copies, the language
// and the format reminder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "BaseCtrl.h"
#include "board/clock.h"
#include "board/journal.h"
#include "testing/testing.h"

using cockpit::testing::readHostFile;
using cockpit::testing::writeHostFile;

namespace {

// Reads the little-endian word at a byte offset. Each char goes through uint8_t first, so a byte
// above 0x7F is not sign-extended into the higher bits. The caller checks the size: b[at + 3] must
// exist.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// The reverse of le32, lowest byte first whatever the host's byte order: 0x3DA9E8B0 becomes B0 E8
// A9 3D. It builds the expected bytes without the encoder under test.
std::string le32s(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

// A sysenv.cfg written by hand: magic, then 40 words.
std::string sysenv_bytes(const int32_t (&words)[40], uint32_t magic = 0x3DA9E8B0) {
  std::string s = le32s(magic);
  for (int32_t w : words) s += le32s(static_cast<uint32_t>(w));
  return s;
}

// Copies the first 160 bytes of the default record, so it relies on SysInfo starting with its 40
// words in file order, with no padding between them.
void default_words(int32_t (&w)[40]) {
  const SysInfo d = settings::default_sysinfo();
  std::memcpy(w, &d, sizeof w);
}

// The helpers go to the card file and the NAND image directly, not through BaseCtrl, so a mistake
// shared by an encoder and its decoder still shows up in the bytes.
class SettingsTest : public cockpit::testing::BoardTest {
 protected:
  std::string sysenv() const { return at("/mnt/SD0/Configs/sysenv.cfg"); }
  // One 1024-byte record from the NAND image. An image too short to hold it gives an empty string,
  // so the comparison fails instead of substr throwing.
  std::string nand_block(long offset) const {
    std::string all = readHostFile(at("/dev/ndda1"));
    return all.size() >= static_cast<size_t>(offset) + 1024 ? all.substr(static_cast<size_t>(offset), 1024) : "";
  }
  // Overwrites bytes in place. Mode r+b matters: w would cut the 128 MiB image down to the bytes
  // written and lose the neighbouring records.
  void put_nand(long offset, const std::string& bytes) {
    FILE* f = std::fopen(at("/dev/ndda1").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, offset, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

// Word i of the record lies at 4 + 4 * i, after the magic: speakerVolum is word 8, at byte 36. The
// last word, 39, starts at 160 and ends the file at 164. The values set here have four different
// bytes or a sign, so a swapped byte order or a lost sign would show.
TEST_F(SettingsTest, SysenvBytesAreMagicThenFortyLittleEndianWords) {
  SysInfo r = settings::default_sysinfo();
  r.lastFormatTime = 0x01020304;
  r.ldwsAlarm = -2;
  r.spare39 = 0x7F6E5D4C;
  ASSERT_EQ(BaseCtrl::saveSysInfo(settings::kSysEnvPath, &r), 1);
  const std::string b = readHostFile(sysenv());
  ASSERT_EQ(b.size(), 164u);
  EXPECT_EQ(b.substr(0, 4), std::string("\xB0\xE8\xA9\x3D", 4));
  EXPECT_EQ(le32(b, 4), 81u);  // 'Q'
  EXPECT_EQ(le32(b, 8), 55u);
  EXPECT_EQ(le32(b, 12), 51u);
  EXPECT_EQ(le32(b, 4 + 4 * 8), 3u);  // speakerVolum
  EXPECT_EQ(le32(b, 4 + 4 * 11), 0x01020304u);
  EXPECT_EQ(le32(b, 4 + 4 * 30), static_cast<uint32_t>(-2));
  EXPECT_EQ(le32(b, 4 + 4 * 33), 130u);  // TopHLineYPoint
  EXPECT_EQ(le32(b, 4 + 4 * 39), 0x7F6E5D4Cu);
  // The save goes through a temporary file beside the target; after a successful save it must be
  // gone.
  EXPECT_FALSE(std::filesystem::exists(sysenv() + ".tmp"));
}

TEST_F(SettingsTest, HandWrittenFilesAreTakenOrRefused) {
  int32_t w[40];
  default_words(w);
  // Words 8 and 33 are given values other than the defaults 3 and 130, so the checks below can
  // tell a loaded file from a refused one.
  w[8] = 5;
  w[33] = 111;
  const std::string good = sysenv_bytes(w);
  int32_t bad_tag[40];
  default_words(bad_tag);
  // The default for word 1 is 55, so this file has the right magic and length and is refused for
  // its tag alone.
  bad_tag[1] = 56;
  struct Case {
    const char* what;
    std::string bytes;
    int loaded;
  } cases[] = {
      {"exactly 164 bytes", good, 1},
      {"200 bytes, first 160 record bytes taken", good + std::string(36, '\x55'), 1},
      {"model tag word 1 is 56", sysenv_bytes(bad_tag), 0},
      {"wrong magic", sysenv_bytes(w, 0x3DA9E8B1), 0},
      {"short by one byte", good.substr(0, 163), 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The load writes the record in memory to the card when it refuses a file, so each case must
    // start from the defaults and not from the previous case's values.
    resetAppState();
    ASSERT_TRUE(writeHostFile(sysenv(), c.bytes));
    EXPECT_EQ(BaseCtrl::loadSysInfo(), c.loaded);
    const SysInfo& s = *BaseCtrl::getSysInfoRecord();
    EXPECT_EQ(s.speakerVolum, c.loaded ? 5 : 3);
    EXPECT_EQ(s.TopHLineYPoint, c.loaded ? 111 : 130);
    const std::string after = readHostFile(sysenv());
    if (c.loaded) {
      // A load that succeeds returns before the save, so even the 200-byte file keeps its 36 extra
      // bytes.
      EXPECT_EQ(after, c.bytes) << "a good file is left as it is";
    } else {
      int32_t d[40];
      default_words(d);
      EXPECT_EQ(after, sysenv_bytes(d)) << "a refused file is replaced by the defaults";
    }
  }
}

// With no folder the load creates it, saves the record in memory and returns 0, which means
// defaults were used and not that the save failed. The read that follows shows the new file is a
// valid one.
TEST_F(SettingsTest, MissingFolderIsCreatedWithDefaults) {
  std::filesystem::remove_all(at("/mnt/SD0/Configs"));
  EXPECT_EQ(BaseCtrl::loadSysInfo(), 0);
  EXPECT_EQ(readHostFile(sysenv()).size(), 164u);
  EXPECT_EQ(BaseCtrl::readSysInfo(), 1);
}

// Only loadSysInfo creates the folder. A direct save into a missing one fails and returns 0.
TEST_F(SettingsTest, UnwritableCardReportsFailure) {
  std::filesystem::remove_all(at("/mnt/SD0/Configs"));
  const SysInfo r = settings::default_sysinfo();
  EXPECT_EQ(BaseCtrl::saveSysInfo(settings::kSysEnvPath, &r), 0);
}

// A writer killed at random moments while it saves two different records in
// turn: the file on the card is always one of the two, whole.
TEST_F(SettingsTest, SaveSurvivesSigkillAtAnyMoment) {
  SysInfo a = settings::default_sysinfo(), b = settings::default_sysinfo();
  a.lcdBright = 0;
  b.lcdBright = 3;
  // A whole file must exist before the first round, since a child killed early may not have
  // finished a single save.
  ASSERT_EQ(BaseCtrl::saveSysInfo(settings::kSysEnvPath, &a), 1);
  uint8_t ea[settings::kSysEnvBytes], eb[settings::kSysEnvBytes];
  settings::encode_sysenv(a, ea);
  settings::encode_sysenv(b, eb);
  const std::string fa(reinterpret_cast<char*>(ea), sizeof ea), fb(reinterpret_cast<char*>(eb), sizeof eb);
  int saw_b = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot run on into the rest of the test; only the
      // kill ends it. It saves b first, then a and b in turn.
      for (int i = 0;; ++i) BaseCtrl::saveSysInfo(settings::kSysEnvPath, i % 2 ? &a : &b);
    }
    ::usleep(static_cast<useconds_t>(200 + (round * 397) % 3000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been reaped by now, so nothing writes while the file is read. The delay before
    // the kill varies between 200 and 3199 microseconds: round 0 waits 200, round 8 waits 200 +
    // 3176 % 3000 = 376.
    const std::string now = readHostFile(sysenv());
    ASSERT_TRUE(now == fa || now == fb) << "round " << round << ": " << now.size() << " bytes";
    saw_b += now == fb;
    resetAppState();
    ASSERT_EQ(BaseCtrl::loadSysInfo(), 1) << "round " << round;
  }
  // The file started as a, so finding b at least once proves that the children really saved and
  // the rounds did not just reread the first file.
  EXPECT_GT(saw_b, 0);
}

TEST_F(SettingsTest, TinyStorageRoundTripIsByteExactAndSparesTheNeighbour) {
  // The G-sensor record lies 2048 bytes before; the bytes right after the
  // tiny record belong to nobody we know: both must stay as they are.
  const std::string before(1024, '\x11'), after(1024, '\x22');
  put_nand(settings::kGsensorNandOffset, before);
  put_nand(settings::kTinyNandOffset + 1024, after);
  // The load has to come first: it makes the scratch file, without which the save below would be
  // refused.
  ASSERT_EQ(BaseCtrl::loadTinyStorage(), 1);  // blank (zero) flash: defaults
  TinyCfg& t = appState.tinyCfg;
  t.language = 2;
  t.utcOffset = 12;
  t.rTireXOffset = -7;
  ASSERT_EQ(BaseCtrl::saveTinyStorage(), 1);
  const std::string blk = nand_block(settings::kTinyNandOffset);
  ASSERT_EQ(blk.size(), 1024u);
  EXPECT_EQ(blk.substr(0, 4), "VONK");
  EXPECT_EQ(le32(blk, 4), 2u);
  EXPECT_EQ(le32(blk, 8), 12u);
  EXPECT_EQ(le32(blk, 24), 3u);
  EXPECT_EQ(le32(blk, 56), static_cast<uint32_t>(-7));
  // The fields end at byte 60, and the remaining 964 bytes of the 1024 are written as zeros.
  EXPECT_EQ(blk.substr(60), std::string(964, '\0'));
  EXPECT_EQ(nand_block(settings::kGsensorNandOffset), before);
  EXPECT_EQ(nand_block(settings::kTinyNandOffset + 1024), after);
  // Writing one record must leave the image at its full size; a dd that truncates its output would
  // cut off everything after the record.
  EXPECT_EQ(std::filesystem::file_size(at("/dev/ndda1")), 128u << 20);

  // Clearing memory first means the values checked below can only have come back from NAND.
  resetAppState();
  ASSERT_EQ(BaseCtrl::loadTinyStorage(), 1);
  EXPECT_EQ(appState.tinyCfg.language, 2);
  EXPECT_EQ(appState.tinyCfg.rTireXOffset, -7);
  EXPECT_EQ(std::memcmp(&appState.tinyCfg.zero, std::string(964, '\0').data(), 964), 0);
}

// A whole block of FF bytes has no tag, so the load encodes the record as it stands in memory and
// writes that to NAND. The defaults are therefore only as good as the memory before the load,
// hence the reset.
TEST_F(SettingsTest, BlankFlashGetsTheDefaults) {
  put_nand(settings::kTinyNandOffset, std::string(1024, '\xFF'));
  appState.tinyCfg.language = 9;  // what a broken record would have left
  resetAppState();
  ASSERT_EQ(BaseCtrl::loadTinyStorage(), 1);
  EXPECT_EQ(appState.tinyCfg.utcOffset, 81);
  const std::string blk = nand_block(settings::kTinyNandOffset);
  EXPECT_EQ(blk.substr(0, 4), "VONK");
  EXPECT_EQ(le32(blk, 8), 81u);
}

// A NAND that cannot be read leaves a short scratch file: the defaults are
// used, and the record on NAND (perhaps good) is not overwritten.
TEST_F(SettingsTest, UnreadableFlashIsNotOverwritten) {
  TinyCfg good = settings::default_tinycfg();
  good.language = 2;
  uint8_t enc[1024];
  settings::encode_tiny(good, enc);
  put_nand(settings::kTinyNandOffset, std::string(reinterpret_cast<char*>(enc), 1024));
  const std::string image = readHostFile(at("/dev/ndda1"));
  std::filesystem::rename(at("/dev/ndda1"), at("/dev/ndda1.away"));
  // With no node to copy from and no earlier scratch file there is nothing to open, so the load
  // returns 0 and leaves the record in memory as it was.
  EXPECT_EQ(BaseCtrl::loadTinyStorage(), 0) << "no scratch file without a copy";
  std::filesystem::rename(at("/dev/ndda1.away"), at("/dev/ndda1"));
  // A node dd cannot read (a directory in its place), and the short copy an
  // earlier failed read left behind.
  std::filesystem::rename(at("/dev/ndda1"), at("/dev/ndda1.away"));
  std::filesystem::create_directory(at("/dev/ndda1"));
  // These four bytes are the right tag, but a scratch file shorter than 1024 bytes is refused
  // before the tag counts. The language then stays at the default 0 and does not become the good
  // record's 2.
  ASSERT_TRUE(writeHostFile(at("/tmp/tinyStorage.cfg"), "VONK"));
  EXPECT_EQ(BaseCtrl::loadTinyStorage(), 1);
  EXPECT_EQ(appState.tinyCfg.language, 0);
  std::filesystem::remove(at("/dev/ndda1"));
  std::filesystem::rename(at("/dev/ndda1.away"), at("/dev/ndda1"));
  EXPECT_EQ(readHostFile(at("/dev/ndda1")), image);
}

// Both the scratch name and its temporary name point at another file. The load and the save must
// replace the links, not follow them, so the other file keeps its content.
TEST_F(SettingsTest, ScratchFileIsNotWrittenThroughALink) {
  const std::string victim = at("/mnt/SD0/victim");
  ASSERT_TRUE(writeHostFile(victim, "keep"));
  std::filesystem::create_symlink(victim, at("/tmp/tinyStorage.cfg"));
  std::filesystem::create_symlink(victim, at("/tmp/tinyStorage.cfg.tmp"));
  ASSERT_EQ(BaseCtrl::loadTinyStorage(), 1);
  ASSERT_EQ(BaseCtrl::saveTinyStorage(), 1);
  EXPECT_EQ(readHostFile(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(at("/tmp/tinyStorage.cfg")));
}

TEST_F(SettingsTest, GsensorRecordRoundTrip) {
  ASSERT_EQ(BaseCtrl::loadGsensorStorage(), 1);
  appState.gsensorStorage.xOffset = -3;
  appState.gsensorStorage.zOffset = 250;
  ASSERT_EQ(BaseCtrl::saveGsensorStorage(), 1);
  const std::string blk = nand_block(settings::kGsensorNandOffset);
  EXPECT_EQ(blk.substr(0, 4), "VONK");
  EXPECT_EQ(le32(blk, 4), static_cast<uint32_t>(-3));
  EXPECT_EQ(le32(blk, 12), 250u);
  EXPECT_EQ(nand_block(settings::kTinyNandOffset), std::string(1024, '\0')) << "the tiny record is untouched";
  resetAppState();
  ASSERT_EQ(BaseCtrl::loadGsensorStorage(), 1);
  EXPECT_EQ(appState.gsensorStorage.zOffset, 250);
}

// No load has run, so there is no scratch file. The save returns before it encodes anything and
// the NAND block stays zero.
TEST_F(SettingsTest, SaveWithoutScratchFileIsRefused) {
  EXPECT_EQ(BaseCtrl::saveTinyStorage(), 0);
  EXPECT_EQ(nand_block(settings::kTinyNandOffset), std::string(1024, '\0'));
}

// Fields that are not copied keep the defaults, which is where the expected 3, 130, 200, 300 and 5
// come from. The order of a line pair is tested before the ranges: 250 is not below 240, so both
// are dropped, while 100 is below 481, so the left value passes and only the right one fails its
// limit. A negative value fails because -1 compares as 4294967295.
TEST_F(SettingsTest, CalibrationCopiesOnlyValuesInRange) {
  TinyCfg& t = appState.tinyCfg;
  SysInfo& s = appState.sysInfo;
  t.SetCalibration = 1;
  t.ldwsAlarm = 6;          // over 5: not copied
  t.ldwsOnSwitch = 3;
  t.TopHLineYPoint = 250;   // not above the bonnet line: neither copied
  t.BottomHLineYPoint = 240;
  t.lTireXPoint = 100;
  t.rTireXPoint = 481;      // over 480: only the left one
  t.lTireXOffset = -1;      // negative: not copied
  t.rTireXOffset = 10;
  EXPECT_EQ(BaseCtrl::tinyStorageToSysConfig(), 1);
  EXPECT_EQ(s.SetCalibration, 1);
  EXPECT_EQ(s.ldwsAlarm, 3);
  EXPECT_EQ(s.ldwsOnSwitch, 3);
  EXPECT_EQ(s.TopHLineYPoint, 130);
  EXPECT_EQ(s.BottomHLineYPoint, 200);
  EXPECT_EQ(s.lTireXPoint, 100);
  EXPECT_EQ(s.rTireXPoint, 300);
  EXPECT_EQ(s.lTireXOffset, 5);
  EXPECT_EQ(s.rTireXOffset, 10);

  resetAppState();
  appState.tinyCfg.SetCalibration = 0;
  appState.tinyCfg.ldwsAlarm = 1;
  // The result is 1 whether or not anything was copied, so only the fields show that an unfinished
  // calibration is ignored.
  EXPECT_EQ(BaseCtrl::tinyStorageToSysConfig(), 1);
  EXPECT_EQ(appState.sysInfo.SetCalibration, 0);
  EXPECT_EQ(appState.sysInfo.ldwsAlarm, 3);
}

TEST_F(SettingsTest, BackupToFlashOnlyOfACompletedCalibration) {
  ASSERT_EQ(BaseCtrl::loadTinyStorage(), 1);
  appState.sysInfo.ldwsAlarm = 1;
  EXPECT_EQ(BaseCtrl::SysConfigToTinyStorage(), 1);
  EXPECT_EQ(le32(nand_block(settings::kTinyNandOffset), 24), 3u) << "uncalibrated: backup unchanged, still saved";
  EXPECT_EQ(nand_block(settings::kTinyNandOffset).substr(0, 4), "VONK");
  appState.sysInfo.SetCalibration = 1;
  // One above the limit of 10, so the backup keeps its 5 while the other fields of the same
  // calibration are still copied.
  appState.sysInfo.lTireXOffset = 11;
  EXPECT_EQ(BaseCtrl::SysConfigToTinyStorage(), 1);
  const std::string blk = nand_block(settings::kTinyNandOffset);
  EXPECT_EQ(le32(blk, 24), 1u);
  EXPECT_EQ(le32(blk, 28), 1u);
  EXPECT_EQ(le32(blk, 52), 5u) << "11 is out of range";
}

// A refused card file gives the defaults; the calibration backup on flash
// survives and comes back.
TEST_F(SettingsTest, BadCardFileKeepsTheFlashBackup) {
  ASSERT_EQ(BaseCtrl::loadTinyStorage(), 1);
  appState.sysInfo.SetCalibration = 1;
  appState.sysInfo.TopHLineYPoint = 90;
  ASSERT_EQ(BaseCtrl::SysConfigToTinyStorage(), 1);
  ASSERT_TRUE(writeHostFile(sysenv(), "garbage"));
  resetAppState();
  ASSERT_EQ(BaseCtrl::loadTinyStorage(), 1);
  // The seven bytes are refused, so the card gets the defaults and the line is back at 130. The
  // backup must be copied after this load, because a good card file would otherwise overwrite the
  // copied values.
  EXPECT_EQ(BaseCtrl::loadSysInfo(), 0);
  EXPECT_EQ(appState.sysInfo.TopHLineYPoint, 130);
  // 90 is below the default bottom line of 200, so the pair is in order and is copied. This
  // changes memory only; the card file still holds 130 until the next save.
  BaseCtrl::tinyStorageToSysConfig();
  EXPECT_EQ(appState.sysInfo.TopHLineYPoint, 90);
  EXPECT_EQ(le32(nand_block(settings::kTinyNandOffset), 36), 90u);
}

// The number stored on NAND and the translator's code differ: stored 0, 1 and 2 become codes 1, 2
// and 3. Unknown stored numbers become Korean, whereas an unknown code given to setLanguage or
// getLanguageDir falls back to the default language.
TEST_F(SettingsTest, LanguageCodesSelectThemes) {
  struct Case {
    int32_t language;
    const char* theme;
    int lang;
  } cases[] = {{0, "Korea", 1}, {1, "default", 2}, {2, "Japan", 3}, {3, "Korea", 1}, {-5, "Korea", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    appState.tinyCfg.language = c.language;
    BaseCtrl::tinyStorageToLanguage();
    EXPECT_EQ(MMSWindowManager::instance()->getThemeManager()->getThemeName(), c.theme);
    EXPECT_EQ(MMSWindowManager::instance()->getTranslator()->getTargetLang(), c.lang);
  }
  EXPECT_EQ(BaseCtrl::getLanguageDir(5), "default/");
  EXPECT_EQ(BaseCtrl::getLanguageDir(16), "Russia/");
  // The last case left the translator at 1, so the 2 checked here must come from this call.
  BaseCtrl::setLanguage(5);
  EXPECT_EQ(MMSWindowManager::instance()->getTranslator()->getTargetLang(), 2);
}

TEST_F(SettingsTest, FormatReminderFallsDueAfterEightOrFifteenDays) {
  ASSERT_EQ(BaseCtrl::loadSysInfo(), 0);
  const time_t now = board::wall_time();
  // Never formatted: the clock is noted and saved, nothing due.
  EXPECT_FALSE(BaseCtrl::isReserveFormatTime());
  EXPECT_NEAR(appState.sysInfo.lastFormatTime, now, 5);
  // The reset clears the noted time from memory, so the read shows that it was saved to the card.
  resetAppState();
  ASSERT_EQ(BaseCtrl::readSysInfo(), 1);
  EXPECT_NEAR(appState.sysInfo.lastFormatTime, now, 5);
  // The reminder is due once more than 8 days (week 0) or 15 days (week 1) have passed. The cases
  // stay a day clear of each limit, since at exactly 8 days the result would depend on whether a
  // second had passed since now was taken. Other week values turn the reminder off, however long
  // ago the last format was.
  struct Case {
    int32_t week;
    long days_ago;
    bool due;
  } cases[] = {{0, 7, false}, {0, 9, true}, {1, 14, false}, {1, 16, true}, {2, 100, false}, {-1, 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.week) + "/" + std::to_string(c.days_ago));
    appState.sysInfo.memFormatWeek = c.week;
    appState.sysInfo.lastFormatTime = static_cast<int32_t>(now - c.days_ago * 86400);
    EXPECT_EQ(BaseCtrl::isReserveFormatTime(), c.due);
  }
}

}  // namespace
