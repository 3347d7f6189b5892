// Device description: the INI reader's rules and the record's load errors.
#include "system/system.device.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "board/journal.h"
#include "board/testing.h"

namespace fenwix {
namespace {

// Tests the INI reader with small generated files, and the device record with the two sample
// descriptions and edited copies of one minimal text. Each test makes a temporary board, writes a
// file through its host path and opens it by its board path. Standard output is captured where the
// printed lines are checked or would clutter the run. The record and MAX_CAMERA_CHANNEL are
// process-wide, so a test that reads them loads its own description first.
void write_file(const std::string& host_path, const std::string& text) {
  std::ofstream f(host_path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Binary mode keeps CR and LF as they are. A file that can't be opened gives an empty string.
std::string read_text(const std::string& host_path) {
  std::ifstream f(host_path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Expects text with plain LF breaks: a CR LF in the input would come out with two CRs.
std::string with_crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A host path in the source tree, so tests read it with read_text and copy the text to the board.
std::string sample_path() { return std::string(DASHCAM_SOURCE_DIR) + "/etc/DEV_KRX4410_FH1HD1.cfg"; }

// `value` is compared only when `rc` is 1, so the failing cases just hold 0 there.
struct IntCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  int rc;
  int value;
};

TEST(FcfgReader, NumbersKeysAndSections) {
  const std::string n = std::string(128, 'x');
  // Each text isolates one rule. In "key in a value" the line "name = width" must not match
  // `width`, as a key is the first word of its line. In "key line without =" the first `k`
  // decides, so the result is -1 although "k = 6" follows.
  const IntCase cases[] = {
      {"decimal", "[S]\nk = 42\n", "S", "k", 1, 42},
      {"hex", "[S]\nk = 0x10\n", "S", "k", 1, 16},
      {"octal", "[S]\nk = 010\n", "S", "k", 1, 8},
      {"minus skipped", "[S]\nk = -1\n", "S", "k", 1, 1},
      {"no blanks", "[S]\nk=7\n", "S", "k", 1, 7},
      {"tab before =", "[S]\nk\t= 7\n", "S", "k", 1, 7},
      {"indented key", "[S]\n   k = 7\n", "S", "k", 1, 7},
      {"hash comment", "[S]\nk = 5 # 9\n", "S", "k", 1, 5},
      {"slash comment", "[S]\nk = 5 // 9\n", "S", "k", 1, 5},
      {"commented-out line", "[S]\n# k = 9\nk = 3\n", "S", "k", 1, 3},
      {"commented-out section", "# [S]\n[S]\nk = 3\n", "S", "k", 1, 3},
      {"key inside longer word after", "[S]\nenableX = 5\nenable = 3\n", "S", "enable", 1, 3},
      {"key inside longer word before", "[S]\nxenable = 5\nenable = 3\n", "S", "enable", 1, 3},
      {"key only as a prefix", "[S]\nenabled = 1\n", "S", "enable", -1, 0},
      {"key in a value", "[S]\nname = width\nwidth = 4\n", "S", "width", 1, 4},
      {"key line without =", "[S]\nk 5\nk = 6\n", "S", "k", -1, 0},
      {"no digit", "[S]\nk = none\n", "S", "k", -2, 0},
      {"no section", "[T]\nk = 1\n", "S", "k", 0, 0},
      {"section name exact", "[SS]\nk = 1\n[S]\nk = 2\n", "S", "k", 1, 2},
      {"key of the next section", "[S]\na = 1\n[T]\nk = 2\n", "S", "k", -1, 0},
      {"last line without break", "[S]\nk = 9", "S", "k", 1, 9},
      {"CRLF", "[S]\r\nk = 0x20\r\n", "S", "k", 1, 32},
      {"CRLF last line without break", "[S]\r\nk = 11", "S", "k", 1, 11},
      {"127-character line", "[S]\nk = 1 #" + std::string(127 - 7, 'c') + "\n", "S", "k", 1, 1},
      {"value above 32 bits truncated", "[S]\nk = 0x100000005\n", "S", "k", 1, 5},
  };
  // b.at gives the host path of a board path; fcfg_open does its own mapping, so it gets the plain
  // board path.
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  for (const IntCase& c : cases) {
    write_file(b.at("/etc/t.cfg"), c.text);
    FcfgHandle* h = fcfg_open("/etc/t.cfg", "r");
    ASSERT_NE(h, nullptr) << c.name;
    // This matters for the case of exactly 127 characters, the longest line that is still
    // accepted.
    EXPECT_EQ(fcfg_long_line(h), 0) << c.name;
    int v = 0;
    EXPECT_EQ(fcfg_get_int(c.section, c.key, &v, h), c.rc) << c.name;
    if (c.rc == 1) {
      EXPECT_EQ(v, c.value) << c.name;
    }
    // Every lookup starts from the top again: a second one gives the same.
    v = 0;
    EXPECT_EQ(fcfg_get_int(c.section, c.key, &v, h), c.rc) << c.name << " (again)";
    fcfg_close(h);
  }
}

TEST(FcfgReader, LongLineIsReportedAndEndsTheFile) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  write_file(b.at("/etc/t.cfg"), "[S]\na = 1\nk = 2 #" + std::string(128 - 7, 'c') + "\nb = 3\n");
  FcfgHandle* h = fcfg_open("/etc/t.cfg", "r");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fcfg_long_line(h), 3);
  int v = 0;
  EXPECT_EQ(fcfg_get_int("S", "a", &v, h), 1);
  EXPECT_EQ(fcfg_get_int("S", "b", &v, h), -1);  // nothing past the long line is read
  fcfg_close(h);
}

TEST(FcfgReader, TextValues) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // `full` has exactly the 32 characters of the buffer length passed below, and `long` has 8 more.
  write_file(b.at("/etc/t.cfg"),
             "[S]\nname =   Front cam  # note\nfull = " + std::string(32, 'N') + "\nlong = " +
                 std::string(40, 'L') + "\nempty =\n");
  FcfgHandle* h = fcfg_open("/etc/t.cfg", "r");
  ASSERT_NE(h, nullptr);
  // One byte more than the length passed to the reader; the '?' in it shows whether anything was
  // written past the 32.
  char buf[33];
  std::memset(buf, '?', sizeof buf);
  EXPECT_EQ(fcfg_get_string("S", "name", buf, 32, h), 1);
  // The blank inside the text stays. Those before it, and those left when the note is cut off, are
  // removed.
  EXPECT_STREQ(buf, "Front cam");
  std::memset(buf, '?', sizeof buf);
  EXPECT_EQ(fcfg_get_string("S", "full", buf, 32, h), 1);
  EXPECT_EQ(std::string(buf, 32), std::string(32, 'N'));
  EXPECT_EQ(buf[32], '?');  // exactly 32 bytes written, no terminator
  std::memset(buf, '?', sizeof buf);
  EXPECT_EQ(fcfg_get_string("S", "long", buf, 32, h), 1);
  EXPECT_EQ(std::string(buf, 32), std::string(32, 'L'));
  EXPECT_EQ(buf[32], '?');
  // A key with nothing after '=' counts as found, unlike the missing key below, which gives -1.
  EXPECT_EQ(fcfg_get_string("S", "empty", buf, 32, h), 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(fcfg_get_string("S", "none", buf, 32, h), -1);
  EXPECT_EQ(fcfg_get_string("X", "name", buf, 32, h), 0);
  // The captured text must be this one line alone, so the capture starts just before the call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(fcfg_get_int_or_zero("S", "none", h), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<\"S:none:-1\" is not exist!>\n");
  fcfg_close(h);
  EXPECT_EQ(fcfg_open("/etc/absent.cfg", "r"), nullptr);
}

TEST(DeviceConfig, SampleDescriptionOfTheBoard) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  // Absolute paths live under the board root: copy the sample there.
  write_file(b.at("/etc/sample.cfg"), read_text(sample_path()));
  // Starts non-empty, so that the check for "" below proves that a successful load clears it.
  std::string err = "x";
  testing::internal::CaptureStdout();
  DeviceConfig* d = DeviceConfigOpenPath("/etc/sample.cfg", &err);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(d, nullptr) << out;
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("## MAX_CAMERA_CHANNEL : 2 ##"), std::string::npos) << out;
  EXPECT_EQ(out.find("is not exist"), std::string::npos) << out;  // every key present
  // The load returns the address of the process-wide record, not of a copy.
  EXPECT_EQ(d, GetDeviceConfig());
  EXPECT_GT(uint32_t{d->version}, 99u);
  EXPECT_STREQ(d->modelName, "KRX4410_FH1HD1");
  EXPECT_EQ(MAX_CAMERA_CHANNEL, 2);
  EXPECT_EQ(d->frontCamera.enable, 1);
  EXPECT_EQ(d->frontCamera.width, 1920);
  EXPECT_EQ(d->frontCamera.height, 1080);
  // The struct is packed, and this field lies at offset 48 + 10 = 58, which is not a multiple of
  // 4; the braces hand the macro an aligned copy.
  EXPECT_EQ(uint32_t{d->frontCamera.supportResolution0}, 0u);
  EXPECT_EQ(d->rearCamera.enable, 1);
  EXPECT_EQ(d->rearCamera.width, 1280);
  EXPECT_EQ(d->rearCamera.height, 720);
  EXPECT_EQ(uint32_t{d->rearCamera.supportResolution0}, 1u);
  EXPECT_EQ(uint32_t{d->rearCamera.supportResolution1}, 255u);
  EXPECT_NE(d->liveDisplay, 4);
  EXPECT_EQ(GetNetworkEnable(), 0);
  // The members are unsigned, so a sum of 0 means that each one is 0.
  EXPECT_EQ(d->parkingMode + d->playBack + d->snapShot + d->subStream, 0);
  EXPECT_EQ(d->frontCamera.capturePath + d->rearCamera.subCapturePath, 0);

  // The same file with CR LF line ends reads the same record.
  DeviceConfig lf = *d;
  // `lf` is a copy because `d` points at the record itself, which the next load clears and
  // refills.
  write_file(b.at("/etc/crlf.cfg"), with_crlf(read_text(sample_path())));
  testing::internal::CaptureStdout();
  ASSERT_NE(DeviceConfigOpenPath("/etc/crlf.cfg"), nullptr);
  testing::internal::GetCapturedStdout();
  // Comparing raw bytes works because the packed struct has no padding and the load zeroes the
  // spare bytes.
  EXPECT_EQ(std::memcmp(&lf, GetDeviceConfig(), sizeof lf), 0);
}

// Holds the four required sections and the lowest accepted version, but leaves out many keys,
// which then read as 0. Tests below find and replace exact pieces of this text and count its
// lines, so a change here must be carried over to them.
const char* kMinimal =
    "[DEVICE_INFO]\nversion = 100\nmodelName = M1\nliveDisplay = 4\n"
    "[FRONT_CAMERA]\nenable = 1\nsensorType = 11\nwidth = 1920\nheight = 1080\nsupportResolution0 = 0x102\n"
    "[REAR_CAMERA]\nenable = 1\nsensorType = 5\nwidth = 720\nheight = 480\nsupportResolution0 = 2\n"
    "loadSenDependBoard = 3\n"
    "[NETWORK]\nenable = 2\nnetworkType = 1";  // no break after the last line

TEST(DeviceConfig, SmallFrontOnlyVariant) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  write_file(b.at("/etc/front.cfg"), read_text(std::string(DASHCAM_SOURCE_DIR) + "/etc/DEV_FRONT720.cfg"));
  testing::internal::CaptureStdout();
  DeviceConfig* d = DeviceConfigOpenPath("/etc/front.cfg");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(d, nullptr) << out;
  // The rear keys are looked up even when that camera is off, so this file must list them too.
  EXPECT_EQ(out.find("is not exist"), std::string::npos) << out;
  // Only the front camera is enabled, so the count goes from 0 to 1 and stays there.
  EXPECT_EQ(MAX_CAMERA_CHANNEL, 1);
  EXPECT_STREQ(d->modelName, "KRX4410_FH1HD1");
  EXPECT_EQ(d->frontCamera.width, 1280);
  EXPECT_EQ(d->frontCamera.height, 720);
  EXPECT_EQ(d->frontCamera.sensorType, 12);
  EXPECT_EQ(d->rearCamera.enable, 0);
}

TEST(DeviceConfig, FieldsFromAMinimalFile) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  write_file(b.at("/etc/d.cfg"), kMinimal);
  testing::internal::CaptureStdout();
  DeviceConfig* d = DeviceConfigOpenPath("/etc/d.cfg");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(d, nullptr) << out;
  EXPECT_EQ(uint32_t{d->version}, 100u);
  EXPECT_EQ(d->liveDisplay, 4);
  // The file gives the number in hex, and 0x102 needs more than 8 bits, so this also shows that
  // the field is not cut to a byte.
  EXPECT_EQ(uint32_t{d->frontCamera.supportResolution0}, 0x102u);
  EXPECT_EQ(d->rearCamera.sensorType, 5);
  EXPECT_EQ(d->rearCamera.loadSenDependBoard, 3);
  EXPECT_EQ(d->frontCamera.loadSenDependBoard, 0);
  EXPECT_EQ(d->network.enable, 2);   // the last line counts without a break
  EXPECT_EQ(d->network.networkType, 1);
  // The key is missing but its section exists, hence the code -1; the load still succeeds.
  EXPECT_NE(out.find("<\"FRONT_CAMERA:maxFrameRate:-1\" is not exist!>"), std::string::npos);

  testing::internal::CaptureStdout();
  // The getter's values are checked after the setters have run: they were copied out, and the
  // setters change the front camera only.
  int w = 0, h = 0;
  GetCameraSize(1, &w, &h);
  SetCameraEnable(0);
  SetCameraSize(0, 1280, 720);
  SetCameraSupportResolution0(0, 1);
  SetCameraSupportResolution1(0, 255);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(w, 720);
  EXPECT_EQ(h, 480);
  // The whole output is compared, so the order of the calls and the colon before
  // supportResolution0 both count.
  EXPECT_EQ(out,
            ">>>>> Get :: rearCamera 720x480\n>>>>> frontCamera enable = 1\n>>>>> frontCamera 1280x720\n"
            ">>>>> frontCamera :supportResolution0 = 1\n>>>>> frontCamera supportResolution1 = 255\n");
  EXPECT_EQ(GetCameraSupportResolution0(0), 1u);
  EXPECT_EQ(uint32_t{d->frontCamera.supportResolution1}, 255u);
  // 3 would be the rear camera for GetCameraSize, but the capture path getter takes only 0 and 1.
  EXPECT_EQ(GetCameraCapturePath(3), 0);

  testing::internal::CaptureStdout();
  // Uses the record loaded above, where liveDisplay is 4, so the mux module gets its extra
  // argument.
  EXPECT_EQ(load_device_drivers(), 1);
  testing::internal::GetCapturedStdout();
  auto j = board::read_journal();
  ASSERT_FALSE(j.empty());
  EXPECT_NE(j.back().find("/nand1/driver_files/nc_mux_drv.ko cvbs_gui=1"), std::string::npos) << j.back();
  // Two sensor, four capture, three vpu modules and the mux module make 10 commands.
  EXPECT_EQ(j.size(), 10u);
}

TEST(DeviceConfig, FrontDisabledKeepsItsKeysAtZero) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  std::string text = kMinimal;
  // 25 is the length of the searched text: 14 for the header, 1 for the break and 10 for "enable =
  // 1". The header is part of the search because the rear section has the same enable line.
  text.replace(text.find("[FRONT_CAMERA]\nenable = 1"), 25, "[FRONT_CAMERA]\nenable = 0");
  write_file(b.at("/etc/d.cfg"), text);
  testing::internal::CaptureStdout();
  DeviceConfig* d = DeviceConfigOpenPath("/etc/d.cfg");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(d, nullptr) << out;
  EXPECT_EQ(d->frontCamera.enable, 0);
  // The file still says 11 here; the 0 shows that the front keys were skipped.
  EXPECT_EQ(d->frontCamera.sensorType, 0);
  EXPECT_EQ(d->frontCamera.width, 0);
  EXPECT_EQ(uint32_t{d->frontCamera.supportResolution0}, 0u);
  EXPECT_EQ(MAX_CAMERA_CHANNEL, 1);  // the rear camera alone
  EXPECT_EQ(d->rearCamera.width, 720);
}

TEST(DeviceConfig, ModelNameOf32BytesStaysBounded) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  std::string text = kMinimal;
  // 14 is the length of "modelName = M1". The new line has 12 + 40 = 52 characters, so it is the
  // field that limits the name, not the line length.
  text.replace(text.find("modelName = M1"), 14, "modelName = " + std::string(40, 'Q'));
  write_file(b.at("/etc/d.cfg"), text);
  testing::internal::CaptureStdout();
  ASSERT_NE(DeviceConfigOpenPath("/etc/d.cfg"), nullptr);
  testing::internal::GetCapturedStdout();
  // All 32 bytes are used and no NUL is left, so the length must come from the bound.
  EXPECT_EQ(ModelNameLength(), 32u);
  char dest[40];
  std::memset(dest, '?', sizeof dest);
  EXPECT_EQ(CopyModelName(dest), 32u);
  EXPECT_EQ(std::string(dest, 32), std::string(32, 'Q'));
  // Shows that the copy wrote 32 bytes and added no terminator.
  EXPECT_EQ(dest[32], '?');
  EXPECT_EQ(GetDeviceConfig()->mainChip, 0);  // the byte after the name is untouched
}

// `message` needs to be only a part of the error text, which leaves out the source line number
// printed in front of some messages.
struct ErrorCase {
  const char* name;
  std::string text;  // empty: no file
  const char* message;
};

TEST(DeviceConfig, ErrorsGiveTheirMessage) {
  // Renaming the header keeps the keys below it in the file, so the missing section name alone
  // causes the error.
  auto without = [](const char* section) {
    std::string t = kMinimal;
    size_t at = t.find(section);
    t.replace(at, std::strlen(section), "[OTHER]");
    return t;
  };
  std::string v99 = kMinimal;
  v99.replace(v99.find("version = 100"), 13, "version = 99");
  std::string noversion = kMinimal;
  // Leaves an empty line behind. The version then reads as 0, which gives the same message as 99.
  noversion.replace(noversion.find("version = 100"), 13, "");
  std::string longline = kMinimal;
  longline.insert(longline.find("[REAR_CAMERA]"), "# " + std::string(140, '-') + "\n");
  const ErrorCase cases[] = {
      {"no file", "", "There is no Device Config file!"},
      {"no DEVICE_INFO", without("[DEVICE_INFO]"), "ERROR:: no section found! :DEVICE_INFO\n"},
      {"no FRONT_CAMERA", without("[FRONT_CAMERA]"), "ERROR:: no section found! :FRONT_CAMERA\n"},
      {"no REAR_CAMERA", without("[REAR_CAMERA]"), "ERROR:: no section found! :REAR_CAMERA\n"},
      {"no NETWORK", without("[NETWORK]"), "ERROR:: no section found! :NETWORK\n"},
      {"version 99", v99, "ERROR!! DEVICE INFO FILE VERSION MISSMATCH!!"},
      {"no version", noversion, "ERROR!! DEVICE INFO FILE VERSION MISSMATCH!!"},
      {"long line", longline, "line 11 of /etc/d.cfg is too long (142 characters, at most 127)"},
  };
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  for (const ErrorCase& c : cases) {
    // Removes the file of the previous case, so that a case with an empty text really finds none.
    std::remove(b.at("/etc/d.cfg").c_str());
    if (!c.text.empty()) write_file(b.at("/etc/d.cfg"), c.text);
    std::string err;
    testing::internal::CaptureStdout();
    DeviceConfig* d = DeviceConfigOpenPath("/etc/d.cfg", &err);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d, nullptr) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    // The error text must also appear in the output as one piece; for a missing file that is two
    // lines printed one after the other.
    EXPECT_NE(out.find(err), std::string::npos) << c.name << ": " << out;
  }
}

}  // namespace
}  // namespace fenwix
