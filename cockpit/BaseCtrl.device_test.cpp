// Device settings helpers: the values written to the board's nodes, the
// rear-camera report arming, and the microphone switch muting what the
// board's codec captures.
#include <alsa/asoundlib.h>

#include "BaseCtrl.h"
#include "devices/sound_config.h"
#include "testing/testing.h"

using cockpit::testing::journalLines;
using cockpit::testing::readHostFile;
using cockpit::testing::writeHostFile;

namespace {

// Reads and presets the board's nodes by their logical paths; at() turns such a path into the host
// file behind it, so the tests compare exactly what the helpers wrote.
class DeviceHelpersTest : public cockpit::testing::BoardTest {
 protected:
  std::string node(const std::string& logical) const { return readHostFile(at(logical)); }
  void set(const std::string& logical, const std::string& text) { ASSERT_TRUE(writeHostFile(at(logical), text)); }
};

TEST_F(DeviceHelpersTest, BacklightLevelsAndTheDisplayFlag) {
  struct Case {
    int level;
    const char* written;
    int lcdOn;
  } cases[] = {{0, "80\n", 1}, {1, "130\n", 1}, {2, "170\n", 1}, {3, "210\n", 1}, {4, "0\n", 0}, {255, "0\n", 0},
               {-1, "0\n", 0}};
  // The four valid levels run first and leave lcdOn at 1, so the first off case, level 4, must
  // really clear the flag. 255 and -1 then check both far ends of the range.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    BaseCtrl::setBacklight(c.level);
    EXPECT_EQ(node("/sys/devices/platform/vonk-gpio/backlight"), c.written);
    EXPECT_EQ(appState.lcdOn, c.lcdOn);
  }
}

TEST_F(DeviceHelpersTest, LedPatterns) {
  const std::string front = "/sys/devices/platform/vonk-gpio/mode";
  const std::string rear = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode";
  struct Case {
    int pattern;
    const char* written;
  } twinkle[] = {{0, "0\n"}, {1, "2\n"}, {4, "5\n"}, {5, "0\n"}, {-3, "0\n"}};
  // 1 and 4 are the ends of the valid range and come out one higher; 0, 5 and -3 lie outside it
  // and must give 0.
  for (const Case& c : twinkle) {
    BaseCtrl::setFrontLedTwinkle(c.pattern);
    EXPECT_EQ(node(front), c.written) << c.pattern;
  }
  BaseCtrl::setFrontLed(1);
  EXPECT_EQ(node(front), "1\n");
  // The node still holds 1 from the call before, so reading 1 again shows that the bad state was
  // dropped and not written as 2 or 0.
  BaseCtrl::setFrontLed(2);
  EXPECT_EQ(node(front), "1\n") << "2 is not a state";
  BaseCtrl::setRearLed(1);
  EXPECT_EQ(node(rear), "1\n");
  BaseCtrl::setRearLed(2);
  EXPECT_EQ(node(rear), "1\n");
  BaseCtrl::setRearLedTwinkle(2);
  EXPECT_EQ(node(rear), "3\n");
  // The node holds 3 at this point. Pattern 3 is out of range, so only the leading write of 0
  // takes place and the LED ends off.
  BaseCtrl::setRearLedTwinkle(3);
  EXPECT_EQ(node(rear), "0\n");
}

// Both touch helpers write to the same node, so each letter is read back before the next call
// replaces it.
TEST_F(DeviceHelpersTest, TouchGpsMirror) {
  BaseCtrl::setTouchEnable(false);
  EXPECT_EQ(node("/proc/ak4184"), "d\n");
  BaseCtrl::setTouchResume(false);
  EXPECT_EQ(node("/proc/ak4184"), "s\n");
  BaseCtrl::setTouchResume(true);
  EXPECT_EQ(node("/proc/ak4184"), "r\n");
  BaseCtrl::setTouchEnable(true);
  EXPECT_EQ(node("/proc/ak4184"), "i\n");
  BaseCtrl::setGpsEnable(true);
  EXPECT_EQ(node("/sys/devices/platform/vonk-gpio/gpsenable"), "1\n");
  BaseCtrl::setRearCameraMirror(true);
  EXPECT_EQ(node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mirror"), "1\n");
}

TEST_F(DeviceHelpersTest, RearCameraReportsAreNotArmedWhileParkedFrontOnly) {
  const std::string out = "/sys/devices/platform/report/r_out_enable", in = "/sys/devices/platform/report/r_in_enable",
                    clear = "/sys/devices/platform/report/clear",
                    check = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check";
  // Both fields must be 0 for the camera to be ignored.
  appState.sysInfo.parkRecSet = 0;
  appState.accOn = 0;
  set(clear, "x\n");
  set(check, "1\n");
  // The code only ever writes 1 to the clear node, so the preset "x" surviving proves that the
  // function returned before clearing.
  BaseCtrl::setRearCameraPlugOutCheck(true);
  EXPECT_EQ(node(out), "0\n");
  EXPECT_EQ(node(clear), "x\n");
  BaseCtrl::setRearCameraPlugInCheck(true);
  EXPECT_EQ(node(in), "0\n");
  EXPECT_EQ(node(check), "1\n") << "the presence node is left alone";

  // Setting accOn is enough to arm the reports; parkRecSet stays 0.
  appState.accOn = 1;
  BaseCtrl::setRearCameraPlugOutCheck(true);
  EXPECT_EQ(node(out), "1\n");
  EXPECT_EQ(node(clear), "1\n");
  BaseCtrl::setRearCameraPlugOutCheck(false);
  EXPECT_EQ(node(out), "0\n");
  // With the camera no longer ignored, switching off writes 0 to the enable node and to the
  // presence node, which held 1 until now.
  BaseCtrl::setRearCameraPlugInCheck(false);
  EXPECT_EQ(node(in), "0\n");
  EXPECT_EQ(node(check), "0\n");
}

// Voice recording off: both microphone switches go to 0 and the codec
// captures silence; on again, the microphone's signal returns.
TEST_F(DeviceHelpersTest, MicrophoneSwitchMutesCapture) {
  // Opens the capture device afresh on each call, reads one block and returns how many samples are
  // not zero, so silence gives exactly 0.
  auto capture = [] {
    std::string err;
    snd_config_t* conf = board::sound_config(&err);
    EXPECT_NE(conf, nullptr) << err;
    snd_pcm_t* pcm = nullptr;
    EXPECT_EQ(snd_pcm_open_lconf(&pcm, "plug:tcc", SND_PCM_STREAM_CAPTURE, 0, conf), 0);
    // Mono 16-bit at 22050 Hz, with resampling allowed and a latency of 100000 microseconds.
    EXPECT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 22050, 1, 100000), 0);
    std::vector<int16_t> s(1024);
    // The device is opened in blocking mode, so the read waits for all 1024 frames, about 46 ms of
    // sound; a short read or an error code fails the check.
    EXPECT_EQ(snd_pcm_readi(pcm, s.data(), s.size()), static_cast<snd_pcm_sframes_t>(s.size()));
    snd_pcm_close(pcm);
    size_t nonzero = 0;
    for (int16_t v : s) nonzero += v != 0;
    return nonzero;
  };
  BaseCtrl::setMicSwitch(1);
  EXPECT_EQ(capture(), 0u);
  BaseCtrl::setMicSwitch(0);
  // More than 1000 of 1024 leaves room for up to 23 samples that happen to be zero in a live
  // signal.
  EXPECT_GT(capture(), 1000u);
  // 2 is no valid toggle and must run no command; the journal comparison below would show extra
  // lines.
  BaseCtrl::setMicSwitch(2);
  const std::vector<std::string> want{"/usr/bin/amixer cset numid=59 0", "/usr/bin/amixer cset numid=66 0",
                                      "/usr/bin/amixer cset numid=59 1", "/usr/bin/amixer cset numid=66 1"};
  // The whole list is compared, so order and count matter: toggle 1 gives the two lines ending in
  // 0, then toggle 0 the two ending in 1.
  EXPECT_EQ(journalLines("/usr/bin/amixer"), want);
}

}  // namespace
