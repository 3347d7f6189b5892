// The settings pages by injected touches: each row opens a page on the
// stored settings, taps its buttons, leaves it (back, home or the display
// time-out) and checks the sysenv.cfg words read as bytes, the amixer
// commands, the LED nodes, the popups; then the page opened again on the
// record read back from the card shows what was stored.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "AudioPlayCtrl.h"
#include "gui/testing.h"
#include "mmswindowmanager.h"
#include "DeviceNodes.h"
#include "DeviceUtil.h"
#include "board/clock.h"
#include "screens/SetCamMenuCtrl.h"
#include "screens/SetClockCtrl.h"
#include "screens/SetInfoCtrl.h"
#include "screens/SetLCDCtrl.h"
#include "screens/SetLEDCtrl.h"
#include "screens/SetMemoryCtrl.h"
#include "screens/SetTouchCtrl.h"
#include "devices/isp_board.h"
#include "screens/SetSystemCtrl.h"
#include "screens/SetSystemCtrl2.h"
#include "screens/SetVoiceCtrl.h"
#include "testing/screens.h"

namespace {

namespace fs = std::filesystem;
using cockpit::testing::journalLines;
using cockpit::testing::readHostFile;
using cockpit::testing::writeHostFile;

// Drives the settings pages with injected touches on a simulated board and compares what reached
// the record, sysenv.cfg, the message queues and the device nodes. One table-driven test takes a
// Row from the first opening to a second showing after a restart; the fault, clock, information
// and picture suites reuse the same SettingsPages helpers. Touches are handled asynchronously, so
// the helpers wait after a tap and collect popup texts into popups_ on the way, to be checked at
// the end. The record, appState and appContext are shared by the whole process, so the order of
// seeding, opening and restoring matters throughout.
enum class Leave { Back, Home, TimeOut };
using Words = std::vector<std::pair<int, int32_t>>;  // (word index, value)
using Texts = std::vector<std::pair<const char*, const char*>>;  // (widget, shown key or image)

constexpr const char* kFrontLed = "/sys/devices/platform/vonk-gpio/mode";
constexpr const char* kRearLed = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode";
// Indices into SysInfo seen as an array of 32-bit words. In the file the four magic bytes come
// first, so word 7 starts at byte 4 + 4 * 7 = 32.
constexpr int kTouch = 7, kSpeaker = 8, kMic = 9, kFront = 13, kRear = 14;

// What the LED nodes hold before a row: a row that switches nothing leaves it.
constexpr const char* kUntouched = "untouched\n";

// Builds the command as the journal holds it, so a row spells out just the part after cset.
std::string amixer(const char* args) { return std::string("/usr/bin/amixer cset ") + args; }

// One visit to a page and what it has to leave behind. Empty has two meanings: for fileWords,
// popups, amixerLines, messages and diskMessages it is the expectation that nothing happened,
// while empty nodes, registers, motionRegisters and shownAfter check nothing. The members from
// speakerForPrompts on have defaults, so a row may stop before them; a row that needs a late one
// must fill in those between, such as -1 for the speaker.
struct Row {
  const char* what;
  // Called twice for a row: for the visit itself and for the showing after the restart.
  std::function<SettingsScreen*()> make;
  Words stored;                                    // written to the record before opening
  std::vector<std::pair<const char*, int>> taps;  // (button, times)
  Leave leave;
  Words fileWords;  // the words in sysenv.cfg afterwards; empty: no file written
  std::vector<const char*> popups;
  // Compared whole and in order, so an extra, repeated or swapped command fails the row too.
  std::vector<std::string> amixerLines;
  std::vector<std::pair<const char*, const char*>> nodes;  // (node, content) afterwards
  Texts shownAfter;  // on the next showing, from the record read back from the card
  int speakerForPrompts = -1;  // the prompt player's level afterwards (-1: not checked)
  std::vector<std::pair<int32_t, int32_t>> messages = {};  // (code, value) sent to fenwix, in order
  std::vector<uint32_t> motionRegisters = {};  // 0xE1B2, 0xE1B6, 0xE1BA, 0xE1BE, 0xE1C2 afterwards (empty: not checked)
  std::vector<std::pair<int32_t, int32_t>> diskMessages = {};  // sent to fenwix's disk manager (mailbox 100)
  std::vector<std::pair<uint32_t, uint32_t>> registers = {};    // image-processor registers afterwards
  int32_t zoom = -1;                                            // frontZoom afterwards (-1: not checked)
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name for the
// parameter, where it would otherwise dump the bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

// These makers are plain functions because they have to fit both Row::make and the bare function
// pointers of the page lists further down. The caller owns the page; the tests put it into
// screen_.
SettingsScreen* voice() { return new SetVoiceCtrl(); }
SettingsScreen* led() { return new SetLEDCtrl(); }
SettingsScreen* system1() { return new SetSystemCtrl(); }
SettingsScreen* system2() { return new SetSystemCtrl2(); }
SettingsScreen* memory() { return new SetMemoryCtrl(); }
SettingsScreen* lcd() { return new SetLCDCtrl(); }
SettingsScreen* touch() { return new SetTouchCtrl(); }
SettingsScreen* clockPage() { return new SetClockCtrl(); }
SettingsScreen* camera() { return new SetCamMenuCtrl(); }
SettingsScreen* info() { return new SetInfoCtrl(); }
constexpr int kNightBright = 5, kTint = 6, kMirror = 29;
using nodes::kRearAe, nodes::kRearMirror, nodes::kRearSaturation, nodes::kRearSharpness;
constexpr int kWeek = 10, kRatio = 12, kParkTime = 15, kCut = 16, kBright = 17, kLcdOff = 18;
constexpr int32_t kRatioCode = dashcam::MSG_UI_SET_MEMORYRATIO;
// The backlight node as the preview leaves it ("" : never written).
constexpr const char* kBacklight = nodes::kBacklight;
constexpr int kParkImpact = 28, kParkQuality = 20, kMotion = 21, kParkRec = 22;
using dashcam::MSG_UI_MOTION_SENSITIVITY, dashcam::MSG_UI_PARK_GSENSOR_SENSORTIVITY, dashcam::MSG_UI_SET_PARK_QUALITY,
    dashcam::MSG_UI_SET_PARK_REC;
// The five motion registers for levels 0, 2 and 3, in the order in which the test reads them.
// Levels 0 and 3 differ in the first value alone (60 against 47), so the other four cannot tell
// these two levels apart.
const std::vector<uint32_t> kMotion0 = {60, 0, 4, 60, 23}, kMotion2 = {60, 10, 6, 37, 19}, kMotion3 = {47, 0, 4, 60, 23};
constexpr int kImpact = 19;
constexpr int32_t kImpactCode = dashcam::MSG_UI_GSENSOR_SENSORTIVITY;

const char* const kLevel0 = "share/images/volum/Volum-Level-0.png";
const char* const kLevel3 = "share/images/volum/Volum-Level-3.png";

// A tap moves a button one item on and wraps at the end, which fixes the tap counts: from speaker
// level 3, three taps go 4, 5, 0, and from rear LED 2, two taps go 0, 1. A full round ends where
// it began and must count as no change, even when each step was already heard or previewed. The
// motion message carries on or off and not the level: level 3 expects 1, level 0 expects 0. Rows
// with a stored word out of range expect item 0 both shown and saved, without a tap.
const Row kRows[] = {
    // Sound.
    {"sound: back unchanged", voice, {}, {}, Leave::Back, {}, {}, {}, {}, {{"Touch-Volum-value", "FUNC_ON"}}},
    {"sound: click toggled twice: two saves, no popup", voice, {}, {{"Touch-Volum", 2}}, Leave::Back,
     {{kTouch, 0}, {kSpeaker, 3}}, {}, {}, {}, {{"Touch-Volum-value", "FUNC_ON"}}},
    {"sound: click toggled once: saved at the press, popup on leaving", voice, {}, {{"Touch-Volum", 1}}, Leave::Back,
     {{kTouch, 1}, {kSpeaker, 3}, {kMic, 0}}, {"POPUP_SAVESETTING_STR"},
     {amixer("numid=59 1"), amixer("numid=66 1")}, {}, {{"Touch-Volum-value", "FUNC_OFF"}}},
    {"sound: click stays stored after a time-out", voice, {}, {{"Touch-Volum", 1}}, Leave::TimeOut, {{kTouch, 1}},
     {}, {}, {}, {{"Touch-Volum-value", "FUNC_OFF"}}},
    {"sound: speaker 3 -> 5 -> 0 steps the codec at each press, stored by home", voice, {},
     {{"Speaker-Volum", 3}}, Leave::Home, {{kSpeaker, 0}, {kMic, 0}}, {"POPUP_SAVESETTING_STR"},
     {amixer("numid=17 24"), amixer("numid=28 1"), amixer("numid=29 1"), amixer("numid=17 26"), amixer("numid=28 1"),
      amixer("numid=29 1"), amixer("numid=17 0"), amixer("numid=28 0"), amixer("numid=29 0"), amixer("numid=59 1"),
      amixer("numid=66 1")},
     {}, {{"Speaker-Volum-value", kLevel0}}, 0},
    {"sound: a full round of six levels is no change to store", voice, {}, {{"Speaker-Volum", 6}}, Leave::Back, {}, {},
     {amixer("numid=17 24"), amixer("numid=28 1"), amixer("numid=29 1"), amixer("numid=17 26"), amixer("numid=28 1"),
      amixer("numid=29 1"), amixer("numid=17 0"), amixer("numid=28 0"), amixer("numid=29 0"), amixer("numid=17 15"),
      amixer("numid=28 1"), amixer("numid=29 1"), amixer("numid=17 18"), amixer("numid=28 1"), amixer("numid=29 1"),
      amixer("numid=17 21"), amixer("numid=28 1"), amixer("numid=29 1")},
     {},
     {{"Speaker-Volum-value", kLevel3}}},
    {"sound: speaker change dropped by the time-out", voice, {}, {{"Speaker-Volum", 1}}, Leave::TimeOut, {}, {},
     {amixer("numid=17 24"), amixer("numid=28 1"), amixer("numid=29 1")}, {}, {{"Speaker-Volum-value", kLevel3}}},
    {"sound: only the microphone: stored, capture off, popup", voice, {}, {{"Mic-Toggle", 1}}, Leave::Back,
     {{kMic, 1}, {kSpeaker, 3}}, {"POPUP_SAVESETTING_STR"}, {amixer("numid=59 0"), amixer("numid=66 0")}, {},
     {{"Mic-Toggle-value", "FUNC_OFF"}}},
    {"sound: a stored level above 5 shows level 0 and is stored as 0", voice, {{kSpeaker, 9}}, {}, Leave::Back,
     {{kSpeaker, 0}}, {"POPUP_SAVESETTING_STR"}, {amixer("numid=59 1"), amixer("numid=66 1")}, {},
     {{"Speaker-Volum-value", kLevel0}}},
    // LEDs.
    {"led: back unchanged switches nothing", led, {}, {}, Leave::Back, {}, {}, {}, {{kFrontLed, kUntouched}, {kRearLed, kUntouched}},
     {{"front_led_twinkle-value", "LED_TWINKLE_03_STR"}}},
    {"led: only the rear, 2 -> 0 -> 1: both LEDs switched on", led, {}, {{"rear_led_twinkle", 2}}, Leave::Back,
     {{kFront, 2}, {kRear, 1}}, {"POPUP_SAVESETTING_STR"}, {}, {{kFrontLed, "1\n"}, {kRearLed, "1\n"}},
     {{"rear_led_twinkle-value", "LED_TWINKLE_02_STR"}}},
    {"led: front to 0 by home: front dark at once", led, {}, {{"front_led_twinkle", 3}}, Leave::Home,
     {{kFront, 0}, {kRear, 2}}, {"POPUP_SAVESETTING_STR"}, {}, {{kFrontLed, "0\n"}, {kRearLed, "1\n"}},
     {{"front_led_twinkle-value", "LED_TWINKLE_01_STR"}}},
    {"led: five presses are a full round", led, {}, {{"front_led_twinkle", 5}, {"rear_led_twinkle", 3}}, Leave::Back,
     {}, {}, {}, {{kFrontLed, kUntouched}}, {{"front_led_twinkle-value", "LED_TWINKLE_03_STR"}}},
    {"led: change dropped by the time-out", led, {}, {{"front_led_twinkle", 1}}, Leave::TimeOut, {}, {}, {},
     {{kFrontLed, kUntouched}}, {{"front_led_twinkle-value", "LED_TWINKLE_03_STR"}}},
    {"led: a stored rear 3 shows item 0 and is stored 0, rear dark", led, {{kRear, 3}}, {}, Leave::Back,
     {{kRear, 0}, {kFront, 2}}, {"POPUP_SAVESETTING_STR"}, {}, {{kFrontLed, "1\n"}, {kRearLed, "0\n"}},
     {{"rear_led_twinkle-value", "LED_TWINKLE_01_STR"}}},
    // System page 1.
    {"system: back unchanged sends nothing", system1, {}, {}, Leave::Back, {}, {}, {}, {},
     {{"driving_impact-value", "SET_SENSITIVITY_04_STR"}}},
    {"system: impact 3 -> 4 by back", system1, {}, {{"driving_impact", 1}}, Leave::Back, {{kImpact, 4}},
     {"POPUP_SAVESETTING_STR"}, {}, {}, {{"driving_impact-value", "SET_SENSITIVITY_05_STR"}}, -1, {{kImpactCode, 4}}},
    {"system: impact 3 -> 5 by home", system1, {}, {{"driving_impact", 2}}, Leave::Home, {{kImpact, 5}},
     {"POPUP_SAVESETTING_STR"}, {}, {}, {{"driving_impact-value", "SET_SENSITIVITY_06_STR"}}, -1, {{kImpactCode, 5}}},
    {"system: six presses are a full round", system1, {}, {{"driving_impact", 6}}, Leave::Back, {}, {}, {}, {},
     {{"driving_impact-value", "SET_SENSITIVITY_04_STR"}}},
    {"system: change dropped by the time-out", system1, {}, {{"driving_impact", 1}}, Leave::TimeOut, {}, {}, {}, {},
     {{"driving_impact-value", "SET_SENSITIVITY_04_STR"}}},
    {"system: a stored 6 shows item 0, stored and sent as 0", system1, {{kImpact, 6}}, {}, Leave::Back,
     {{kImpact, 0}}, {"POPUP_SAVESETTING_STR"}, {}, {}, {{"driving_impact-value", "SET_SENSITIVITY_01_STR"}}, -1,
     {{kImpactCode, 0}}},
    // System page 2: the registers hold the stored level's row from the start.
    {"page 2: back unchanged", system2, {}, {}, Leave::Back, {}, {}, {}, {},
     {{"motion_sensitivity-value", "SET_SENSITIVITY_04_STR"}}, -1, {}, kMotion2},
    {"page 2: motion 2 -> 3: level 3's row, then 2010 with 1", system2, {}, {{"motion_sensitivity", 1}}, Leave::Back,
     {{kMotion, 3}}, {"POPUP_SAVESETTING_STR"}, {}, {}, {{"motion_sensitivity-value", "SET_SENSITIVITY_05_STR"}}, -1,
     {{MSG_UI_MOTION_SENSITIVITY, 1}}, kMotion3},
    {"page 2: motion 2 -> 0: the off row, then 2010 with 0", system2, {}, {{"motion_sensitivity", 2}}, Leave::Back,
     {{kMotion, 0}}, {"POPUP_SAVESETTING_STR"}, {}, {}, {{"motion_sensitivity-value", "SET_SENSITIVITY_01_STR"}}, -1,
     {{MSG_UI_MOTION_SENSITIVITY, 0}}, kMotion0},
    {"page 2: all four by home: 2012, 2015, 2010, 2013, one save", system2, {},
     {{"parking_rec_set", 2}, {"motion_sensitivity", 1}, {"parking_rec_quality", 1}, {"parking_impact", 1}},
     Leave::Home, {{kParkImpact, 3}, {kParkQuality, 1}, {kMotion, 3}, {kParkRec, 0}}, {"POPUP_SAVESETTING_STR"}, {}, {},
     {{"parking_rec_set-value", "FRONT_RECORDE"}, {"parking_impact-value", "SET_SENSITIVITY_05_STR"}}, -1,
     {{MSG_UI_PARK_GSENSOR_SENSORTIVITY, 3}, {MSG_UI_SET_PARK_QUALITY, 1}, {MSG_UI_MOTION_SENSITIVITY, 1},
      {MSG_UI_SET_PARK_REC, 0}},
     kMotion3},
    {"page 2: switch-off chosen with ACC on: stored, no shutdown", system2, {}, {{"parking_rec_set", 1}}, Leave::Back,
     {{kParkRec, 2}}, {"POPUP_SAVESETTING_STR"}, {}, {}, {{"parking_rec_set-value", "FRONT_RECORDE_SYSTEMOFF"}}, -1,
     {{MSG_UI_SET_PARK_REC, 2}}},
    {"page 2: a stored impact 5 shows item 0, stored and sent as 0", system2, {{kParkImpact, 5}}, {}, Leave::Back,
     {{kParkImpact, 0}}, {"POPUP_SAVESETTING_STR"}, {}, {}, {{"parking_impact-value", "SET_SENSITIVITY_01_STR"}}, -1,
     {{MSG_UI_PARK_GSENSOR_SENSORTIVITY, 0}}},
    {"page 2: change dropped by the time-out", system2, {}, {{"motion_sensitivity", 1}}, Leave::TimeOut, {}, {}, {}, {},
     {{"motion_sensitivity-value", "SET_SENSITIVITY_04_STR"}}, -1, {}, kMotion2},
    // Memory card: the split is only shown until it is left; 2014 goes to
    // the disk manager at every save, with the preset.
    {"memory: back unchanged sends nothing", memory, {}, {}, Leave::Back, {}, {}, {}, {},
     {{"inf_ratio", "80%"}, {"mot_ratio", "10%"}, {"evt_ratio", "10%"}, {"mem_disk_ratio", "share/images/memory/3-n.png"},
      {"mem_format_week-value", "MEMORY_WEEK1"}}},
    {"memory: four taps on the split are a full round", memory, {}, {{"mem_disk_ratio", 4}}, Leave::Back, {}, {}, {},
     {}, {{"inf_ratio", "80%"}}},
    {"memory: split 2 -> 3 by back: stored and sent", memory, {}, {{"mem_disk_ratio", 1}}, Leave::Back,
     {{kRatio, 3}, {kWeek, 0}}, {"POPUP_SAVESETTING_STR"}, {}, {},
     {{"inf_ratio", "40%"}, {"mot_ratio", "10%"}, {"evt_ratio", "50%"}, {"mem_disk_ratio", "share/images/memory/4-n.png"}},
     -1, {}, {}, {{kRatioCode, 3}}},
    {"memory: split 2 -> 0 by home", memory, {}, {{"mem_disk_ratio", 2}}, Leave::Home, {{kRatio, 0}},
     {"POPUP_SAVESETTING_STR"}, {}, {}, {{"inf_ratio", "60%"}, {"mot_ratio", "30%"}, {"evt_ratio", "10%"}}, -1, {}, {},
     {{kRatioCode, 0}}},
    {"memory: only the reminder: the unchanged preset is sent", memory, {}, {{"mem_format_week", 1}}, Leave::Back,
     {{kWeek, 1}, {kRatio, 2}}, {"POPUP_SAVESETTING_STR"}, {}, {}, {{"mem_format_week-value", "MEMORY_WEEK2"}}, -1, {},
     {}, {{kRatioCode, 2}}},
    {"memory: split dropped by the time-out", memory, {}, {{"mem_disk_ratio", 1}}, Leave::TimeOut, {}, {}, {}, {},
     {{"inf_ratio", "80%"}}},
    {"memory: a stored preset 7 shows preset 0, stored and sent as 0", memory, {{kRatio, 7}, {kWeek, 5}}, {},
     Leave::Back, {{kRatio, 0}, {kWeek, 0}}, {"POPUP_SAVESETTING_STR"}, {}, {},
     {{"inf_ratio", "60%"}, {"mem_disk_ratio", "share/images/memory/1-n.png"}}, -1, {}, {}, {{kRatioCode, 0}}},
    // Display and power: the brightness is previewed at each tap.
    {"display: back unchanged writes nothing", lcd, {}, {}, Leave::Back, {}, {}, {}, {{kBacklight, kUntouched}},
     {{"parking_rec_time-value", "PARKING_REC_04_STR"}, {"cut_voltage-value", "12.1V"},
      {"lcd_bright-value", "SET_DISPLAY_BRIGHTNESS_02"}, {"lcd_off-value", "SET_LCD_OFF_TIME_01"}}},
    {"display: brightness 1 -> 3 previewed at each tap, stored by back", lcd, {}, {{"lcd_bright", 2}}, Leave::Back,
     {{kBright, 3}, {kParkTime, 3}, {kCut, 2}, {kLcdOff, 0}}, {"POPUP_SAVESETTING_STR"}, {}, {{kBacklight, "210\n"}},
     {{"lcd_bright-value", "SET_DISPLAY_BRIGHTNESS_04"}}},
    {"display: previewed brightness dropped by the time-out", lcd, {}, {{"lcd_bright", 1}}, Leave::TimeOut, {}, {}, {},
     {{kBacklight, "170\n"}}, {{"lcd_bright-value", "SET_DISPLAY_BRIGHTNESS_02"}}},
    {"display: parking limit 3 -> 6 (no limit) by home", lcd, {}, {{"parking_rec_time", 3}}, Leave::Home,
     {{kParkTime, 6}}, {"POPUP_SAVESETTING_STR"}, {}, {}, {{"parking_rec_time-value", "PARKING_REC_07_STR"}}},
    {"display: seven taps on the parking limit are a full round", lcd, {}, {{"parking_rec_time", 7}}, Leave::Back, {},
     {}, {}, {}, {{"parking_rec_time-value", "PARKING_REC_04_STR"}}},
    {"display: display off 0 -> 4 (never)", lcd, {}, {{"lcd_off", 4}}, Leave::Back, {{kLcdOff, 4}},
     {"POPUP_SAVESETTING_STR"}, {}, {}, {{"lcd_off-value", "SET_LCD_OFF_TIME_05"}}},
    {"display: cut-off switched off, question unanswered: all four dropped", lcd, {},
     {{"cut_voltage", 2}, {"lcd_off", 1}}, Leave::Back, {}, {}, {}, {}, {{"cut_voltage-value", "12.1V"},
     {"lcd_off-value", "SET_LCD_OFF_TIME_01"}}},
    {"display: cut-off already off: no question", lcd, {{kCut, 4}}, {{"lcd_off", 1}}, Leave::Back,
     {{kCut, 4}, {kLcdOff, 1}}, {"POPUP_SAVESETTING_STR"}, {}, {}, {{"cut_voltage-value", "SET_BATTERY_CUT_SET"}}},
    {"display: cut-off 2 -> 3, no question", lcd, {}, {{"cut_voltage", 1}}, Leave::Back, {{kCut, 3}},
     {"POPUP_SAVESETTING_STR"}, {}, {}, {{"cut_voltage-value", "12.4V"}}},
    {"display: stored words out of range show item 0", lcd, {{kParkTime, 7}, {kBright, -1}}, {}, Leave::Back,
     {{kParkTime, 0}, {kBright, 0}}, {"POPUP_SAVESETTING_STR"}, {}, {},
     {{"parking_rec_time-value", "PARKING_REC_01_STR"}, {"lcd_bright-value", "SET_DISPLAY_BRIGHTNESS_01"}}},
    // Camera: applied on leaving, each changed setting to its camera.
    {"camera: back unchanged writes nothing", camera, {}, {}, Leave::Back, {}, {}, {},
     {{kRearAe, kUntouched}, {kRearMirror, kUntouched}},
     {{"setting-front-bright-value", "SET_NIGHT_BRIGHTNESS_02_STR"}, {"setting-back-tint-value", "30%"},
      {"setting-front-zoom-value", "FUNC_OFF"}, {"setting-back-reversal-value", "DIRECT_VIEW"}},
     -1, {}, {}, {}, {{0xE10D, 0}, {0xE0F6, 0}}},
    {"camera: only the mirror: its node, saved", camera, {}, {{"setting-back-reversal", 1}}, Leave::Back,
     {{kMirror, 1}, {kNightBright, 1}, {kTint, 1}}, {"POPUP_SAVESETTING_STR"}, {},
     {{kRearMirror, "1\n"}, {kRearAe, kUntouched}}, {{"setting-back-reversal-value", "REVERSE_VIEW"}}, -1, {}, {}, {},
     {{0xE10D, 0}}},
    {"camera: night brightness 1 -> 3 by home: both registers", camera, {}, {{"setting-front-bright", 2}},
     Leave::Home, {{kNightBright, 3}}, {"POPUP_SAVESETTING_STR"}, {}, {{kRearMirror, kUntouched}},
     {{"setting-front-bright-value", "SET_NIGHT_BRIGHTNESS_04_STR"}}, -1, {}, {}, {}, {{0xE10D, 0xA2}, {0xE0F6, 0x36}}},
    {"camera: tint 1 -> 0: the three rear nodes", camera, {}, {{"setting-back-tint", 2}}, Leave::Back, {{kTint, 0}},
     {"POPUP_SAVESETTING_STR"}, {}, {{kRearAe, "9\n"}, {kRearSharpness, "6\n"}, {kRearSaturation, "3\n"}},
     {{"setting-back-tint-value", "15%"}}},
    {"camera: three taps on the tint are no change", camera, {}, {{"setting-back-tint", 3}}, Leave::Back, {}, {}, {},
     {{kRearAe, kUntouched}}, {{"setting-back-tint-value", "30%"}}},
    {"camera: only the zoom: saved, no camera written, off after a restart", camera, {}, {{"setting-front-zoom", 1}},
     Leave::Back, {{kNightBright, 1}}, {"POPUP_SAVESETTING_STR"}, {}, {{kRearAe, kUntouched}, {kRearMirror, kUntouched}},
     {{"setting-front-zoom-value", "FUNC_OFF"}}, -1, {}, {}, {}, {{0xE10D, 0}}, 1},
    {"camera: changes dropped by the time-out", camera, {}, {{"setting-back-reversal", 1}, {"setting-front-zoom", 1}},
     Leave::TimeOut, {}, {}, {}, {{kRearMirror, kUntouched}}, {{"setting-back-reversal-value", "DIRECT_VIEW"}}, -1, {},
     {}, {}, {}, 0},
    {"camera: a stored brightness 4 shows item 0 and writes level 0", camera, {{kNightBright, 4}}, {}, Leave::Back,
     {{kNightBright, 0}}, {"POPUP_SAVESETTING_STR"}, {}, {},
     {{"setting-front-bright-value", "SET_NIGHT_BRIGHTNESS_01_STR"}}, -1, {}, {}, {}, {{0xE10D, 0x82}, {0xE0F6, 0x20}}},
};

// Gives a test the default record, a prompt player and a plain window under the page. The other
// fixtures here derive from it, so a change to the order in SetUp or TearDown reaches them all.
class SettingsPages : public cockpit::testing::ScreensTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    *BaseCtrl::getSysInfoRecord() = settings::default_sysinfo();
    // The sound page hands its level to the player in appContext and skips that step when the
    // pointer is null, so without this object the speaker check would have nothing to read.
    audio_ = std::make_unique<AudioPlayCtrl>();
    appContext.audioPlayCtrl = audio_.get();
    // Stands for the screen from which a page was opened. A page that closes has to bring back the
    // window on the stack, and the row test checks that on this one.
    below_ = new MMSWindow("below", MMSFBRectangle(0, 0, 480, 272));
    below_->show();
    appContext.screenStack.push_back({below_});
  }
  void TearDown() override {
    // The page goes first, while the player, the window below and the base's set-up still exist.
    // The working directory goes back before the base tears down, because useDialogWith may have
    // moved it into a tree under the board's root.
    screen_.reset();
    if (!home_.empty()) fs::current_path(home_);
    appContext.audioPlayCtrl = nullptr;
    audio_.reset();
    delete below_;
    ScreensTest::TearDown();
  }

  // Shows the page and waits for its window, since a touch injected earlier would have no page to
  // land on. A failed assertion returns from this helper alone: the test is marked as failed, but
  // its body goes on.
  void open() {
    screen_->showCurrWindows(true);
    ASSERT_TRUE(waitUntil([&] { return screen_->window() && screen_->window()->isShown(); }));
  }
  // Reads and runs out every popup shown until `done` holds.
  template <class F>
  void untilReadingPopups(F done, unsigned ms = 3000) {
    // True while a popup stays up, so its text is taken once although the loop meets it many
    // times. A look that finds no popup clears it, and that gap is what makes two popups with the
    // same text count as two.
    bool seen = false;
    // The result of the wait is dropped: running out of time does not fail the test here, so the
    // caller has to check the state it waited for.
    waitUntil([&] {
      appContext.popupCtrl->withCurrentWindow([&](MMSWindow* p) {
        if (p && p->isShown()) {
          // A popup without this label is run out like the others but leaves no entry in popups_.
          if (!seen)
            if (MMSWidget* l = p->findWidget("popup-l-x-1")) popups_.push_back(l->getText());
          seen = true;
          // Fires the popup's own timer, so the popup ends by its usual path without its display
          // time being waited out.
          gui::testing::fire_popup_timer(appContext.popupCtrl->baseWindow());
        } else {
          seen = false;
        }
      });
      // Asked after the look at the popup, so a popup that is already up when the condition comes
      // true is still read.
      return done();
    }, ms);
  }
  bool idle() { return screen_->isIdle(); }
  // Taps and returns at once. Needed where the tap brings up a question that the test wants to
  // answer, because tapWidget would run the question out by its timer.
  void tapOnly(const char* name) {
    auto [x, y] = centre(screen_->window()->findWidget(name));
    gui::testing::tap(x, y);
  }
  // Waits for the question popup and taps its yes or no, again while the
  // popup stays (a tap can come before the popup takes touches).
  bool answer(const char* button) {
    for (int tries = 0; tries < 5; ++tries) {
      // Kept just to compare addresses. The popup may be deleted once the callback has returned,
      // so the button's position is copied out inside the callback and p is not followed
      // afterwards.
      MMSWindow* p = nullptr;
      std::pair<int, int> at{-1, -1};
      waitUntil([&] {
        appContext.popupCtrl->withCurrentWindow([&](MMSWindow* w) {
          MMSWidget* b = w && w->isShown() ? w->findWidget(button) : nullptr;
          if (b != nullptr) {
            p = w;
            at = centre(b);
          }
        });
        return p != nullptr;
      });
      // No popup on the first try means that the question did not come, which is a failure. On a
      // later try it means that an earlier tap did close it, after its one-second wait had run
      // out, which is success.
      if (p == nullptr) return tries > 0;
      gui::testing::tap(at.first, at.second);
      auto gone = [&] {
        bool g = false;
        // A null w already differs from p, so isShown() is asked only while the same popup is
        // still the current one.
        appContext.popupCtrl->withCurrentWindow([&](MMSWindow* w) { g = w != p || !w->isShown(); });
        return g;
      };
      if (waitUntil(gone, 1000)) return true;
    }
    return false;
  }
  // Runs the rest of the test with a share/ whose `dialog` has `from`
  // replaced by `to` (the rest links to the source's).
  void useDialogWith(const char* dialog, const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string xml = readHostFile(std::string(DASHCAM_SOURCE_DIR) + "/" + dialog);
    for (const auto& [from, to] : edits) {
      const size_t p = xml.find(from);
      // An edit whose text is no longer in the dialog fails the test here, where it would
      // otherwise run on an unchanged dialog and prove nothing. Only the first place where the
      // text occurs is replaced.
      ASSERT_NE(p, std::string::npos) << from;
      xml.replace(p, from.size(), to);
    }
    const fs::path tree = fs::path(board_.root()) / "tree", src = fs::path(DASHCAM_SOURCE_DIR) / "share";
    fs::create_directories(tree / "share" / "script");
    for (const auto& e : fs::directory_iterator(src))
      if (e.path().filename() != "script") fs::create_directory_symlink(e.path(), tree / "share" / e.path().filename());
    // The script folder is a real one with its files linked singly, because the edited dialog has
    // to stand among them; the other folders are linked whole.
    for (const auto& e : fs::directory_iterator(src / "script"))
      fs::create_symlink(e.path(), tree / "share" / "script" / e.path().filename());
    // The link has to go first: writing through it would change the dialog in the source tree.
    fs::remove(tree / dialog);
    ASSERT_TRUE(writeHostFile(tree / dialog, xml));
    // Dialog paths such as share/script/set_touch.xml are relative, so it is the change of
    // directory that makes the page load the edited copy. home_ is how TearDown finds the way
    // back.
    home_ = fs::current_path();
    fs::current_path(tree);
  }
  // A complete tap: it waits until the touch has been delivered and then until the page is idle
  // again, reading popups meanwhile. Without the second wait a quick series could meet a page that
  // is still busy and lose taps, and the row's count would no longer be the item reached.
  void tapWidget(const char* name) {
    MMSWidget* w = screen_->window()->findWidget(name);
    ASSERT_NE(nullptr, w) << name;
    auto [x, y] = centre(w);
    gui::testing::tap(x, y);
    gui::testing::wait_idle();
    untilReadingPopups([&] { return idle(); });
  }
  // Leaves the page in one of three ways. The time-out is called directly and drops what was not
  // stored, so there is no popup to read. Back and home are real taps in the top bar whose save
  // may show a message, so both wait through untilReadingPopups.
  void leave(Leave how) {
    if (how == Leave::TimeOut) {
      screen_->runTimeOutEvent();
      return;
    }
    if (how == Leave::Back) {
      gui::testing::tap(440, 20);
      // Back deletes the page's window, so the null pointer is the sign that the save and its
      // popup are over.
      untilReadingPopups([&] { return screen_->window() == nullptr; });
      return;
    }
    // Listens before the tap, so the event cannot slip through between the two. Home saves and
    // posts this event but does not close the page itself; the time-out call further down does
    // that.
    cockpit::testing::EventLog events("VONKINPUTEVENT.TIMEOUT");
    gui::testing::tap(20, 20);
    untilReadingPopups([&] { return idle() && screen_->inputKind == 0; });
    EXPECT_TRUE(events.waitFor(1)) << "home posts the display time-out";
    screen_->runTimeOutEvent();  // the router's part
  }
  std::string sysenv() { return readHostFile(at(settings::kSysEnvPath)); }
  // Puts a word together from its bytes, lowest first, which makes the check independent of the
  // host's byte order and alignment. The bytes are read as unsigned char so that values from 0x80
  // up are not sign-extended, and the top byte is widened to unsigned before it is shifted by 24.
  // Four bytes of 0xFF give -1. The caller has to know that the string reaches at least byte 4 + 4
  // * i + 3.
  static int32_t word(const std::string& bytes, int i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 + 4 * i;
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
  }
  // A value's text, or the picture of an image or a button without text.
  std::string shown(const char* widget) {
    MMSWidget* v = screen_->window()->findWidget(widget);
    if (v->getType() == MMSWIDGETTYPE_IMAGE || (v->getType() == MMSWIDGETTYPE_BUTTON && v->getText().empty()))
      return v->getImage(MMSLOOK_NORMAL);
    return v->getText();
  }
  // What fenwix's disk manager would read.
  std::vector<std::pair<int32_t, int32_t>> sentToDisk() {
    // Receiving takes the messages out of the queue, so a second call returns just what came since
    // the first.
    std::vector<std::pair<int32_t, int32_t>> out;
    dashcam::ControlMessage m;
    while (appContext.systemMsgQ->recvQ(&m, dashcam::MBOX_DISK, true) > 0) out.emplace_back(m.code, m.value);
    return out;
  }

  // Owns the page. A pointer of the derived type taken from it is good until the next reset().
  std::unique_ptr<SettingsScreen> screen_;
  std::unique_ptr<AudioPlayCtrl> audio_;
  MMSWindow* below_ = nullptr;
  // Popup texts in order of appearance, gathered over the whole test and not cleared between
  // showings. A question closed through answer() is not in here, because answer() reads no text.
  std::vector<std::string> popups_;
  fs::path home_;
};

// Takes one row through a visit and a restart. What the first visit left behind is compared before
// the second page opens, so the second opening cannot add to it or hide something missing.
TEST_P(SettingsPages, TouchesLeaveAndRestart) {
  const Row& row = GetParam();
  SysInfo* r = BaseCtrl::getSysInfoRecord();
  // The words go into the record in memory and not into a file, so a sysenv.cfg found afterwards
  // was written by the page.
  for (auto [i, v] : row.stored) reinterpret_cast<int32_t*>(r)[i] = v;
  for (const char* node : {kFrontLed, kRearLed, kBacklight, kRearAe, kRearSharpness, kRearSaturation, kRearMirror})
    ASSERT_TRUE(writeHostFile(at(node), kUntouched));
  // The zoom is kept in appState and not in sysenv.cfg, so it has to be reset by hand here and
  // once more for the restart.
  appState.frontZoom = 0;
  screen_.reset(row.make());
  open();
  for (auto [button, times] : row.taps)
    for (int n = 0; n < times; ++n) tapWidget(button);
  leave(row.leave);
  EXPECT_EQ(screen_->window(), nullptr) << "closed";
  EXPECT_TRUE(below_->isShown()) << "the screen below is back";

  // Turned into strings because comparing the row's const char* values would compare addresses.
  std::vector<std::string> want(row.popups.begin(), row.popups.end());
  EXPECT_EQ(popups_, want);
  EXPECT_EQ(journalLines("/usr/bin/amixer"), row.amixerLines);
  for (auto [node, content] : row.nodes) EXPECT_EQ(readHostFile(at(node)), content) << node;
  EXPECT_EQ(sent(0), row.messages);
  EXPECT_EQ(sentToDisk(), row.diskMessages);
  if (!row.registers.empty()) {
    auto regs = devices::isp_registers();
    for (auto [reg, value] : row.registers) EXPECT_EQ(regs[reg], value) << std::hex << reg;
  }
  if (row.zoom >= 0) {
    EXPECT_EQ(appState.frontZoom, row.zoom);
  }
  if (!row.motionRegisters.empty()) {
    auto regs = devices::isp_registers();
    std::vector<uint32_t> got;
    // The addresses stand in the order of the expected lists, so a level's whole row is compared
    // at once and a failure prints all five values.
    for (uint32_t reg : {0xE1B2u, 0xE1B6u, 0xE1BAu, 0xE1BEu, 0xE1C2u}) got.push_back(regs[reg]);
    EXPECT_EQ(got, row.motionRegisters);
  }
  if (row.speakerForPrompts >= 0) {
    EXPECT_EQ(audio_->getVolume(), row.speakerForPrompts);
  }

  const std::string bytes = sysenv();
  if (row.fileWords.empty()) {
    EXPECT_TRUE(bytes.empty()) << "no sysenv.cfg written";
  } else {
    ASSERT_EQ(bytes.size(), settings::kSysEnvBytes);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xB0\xE8\xA9\x3D", 4));
    // Just the words that a row lists are compared. Some rows also list a word they did not touch,
    // such as the speaker's 3 beside a changed microphone, to show that saving one setting keeps
    // its neighbours.
    for (auto [i, v] : row.fileWords) EXPECT_EQ(word(bytes, i), v) << "word " << i;
  }

  // cockpit again on the same board: the record from the card, and the
  // run-time words as every start has them.
  *r = settings::default_sysinfo();
  appState.frontZoom = 0;
  // With no file there is nothing to read back, and the defaults set just before are what the page
  // has to show.
  if (!bytes.empty()) {
    ASSERT_EQ(BaseCtrl::readSysInfo(), 1);
  }
  // The new page is made before reset() deletes the old one, so for a moment both exist.
  screen_.reset(row.make());
  open();
  for (auto [widget, text] : row.shownAfter) EXPECT_EQ(shown(widget), text) << widget;
  // Closes the second showing along the path that stores nothing.
  screen_->runTimeOutEvent();
}

// Each row becomes a test with a fixture of its own, so rows do not depend on their order, and a
// row added to kRows is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, SettingsPages, ::testing::ValuesIn(kRows));

// A suite of its own, because GoogleTest does not allow plain and parameterised tests to share
// one. These tests have no Row: a call of GetParam() in them would abort.
class SettingsFaults : public SettingsPages {};

// Page 1's change survives a visit to the LED page and is sent once, when
// page 1 itself is left; the LED page's back shows page 1 again.
TEST_F(SettingsFaults, PageOneKeepsItsChoiceUnderAChild) {
  auto* page = new SetSystemCtrl();
  screen_.reset(page);
  open();
  tapWidget("driving_impact");  // 3 -> 4
  MMSWindow* pageWindow = page->window();
  auto* ledPage = static_cast<SetLEDCtrl*>(page->ledCtrl());
  tapWidget("system_led");
  // tapWidget waits for page 1, while the LED page opens a window of its own, so that window needs
  // a wait of its own.
  ASSERT_TRUE(waitUntil([&] { return ledPage->window() && ledPage->window()->isShown(); }));
  EXPECT_FALSE(pageWindow->isShown()) << "page 1 hidden under the LED page";
  EXPECT_TRUE(sent(0).empty());
  // The LED page is not screen_, so tapWidget cannot reach its widgets and the tap and the wait
  // are done by hand.
  auto [x, y] = centre(ledPage->window()->findWidget("rear_led_twinkle"));
  gui::testing::tap(x, y);  // 2 -> 0
  waitUntil([&] { return ledPage->isIdle() && ledPage->getButtonsConnItemPos("rear_led_twinkle") == 0; });
  gui::testing::tap(440, 20);
  // Waits for both halves of the return, the LED window gone and page 1 shown again, since the
  // next tap has to land on page 1.
  untilReadingPopups([&] { return ledPage->window() == nullptr && pageWindow->isShown(); });
  EXPECT_TRUE(pageWindow->isShown()) << "page 1 back";
  EXPECT_EQ(BaseCtrl::getSysInfoRecord()->rearLedTwinkle, 0);
  // The button already stands at 4, but the choice stays in the button until page 1 itself is
  // left, so the LED page's save must not carry it along.
  EXPECT_EQ(BaseCtrl::getSysInfoRecord()->drivingImpact, 3) << "page 1 not stored yet";
  EXPECT_EQ(readHostFile(at(kRearLed)), "0\n");
  leave(Leave::Back);
  // One message belongs to the LED page's save and one to page 1's.
  EXPECT_EQ(popups_, (std::vector<std::string>{"POPUP_SAVESETTING_STR", "POPUP_SAVESETTING_STR"}));
  EXPECT_EQ(sent(0), (std::vector<std::pair<int32_t, int32_t>>{{kImpactCode, 4}}));
  const std::string bytes = sysenv();
  EXPECT_EQ(word(bytes, kImpact), 4);
  EXPECT_EQ(word(bytes, kRear), 0);
}

// sysenv.cfg cannot be written (its folder is a file): the click keeps its
// stored word and says the save failed; a leaving save says so too.
TEST_F(SettingsFaults, AFailedSaveIsSaidAndTheClickKeepsItsWord) {
  // A plain file in place of the folder makes the save fail for root as well, which taking away
  // permissions would not do.
  fs::remove_all(at(settings::kConfigsDir));
  ASSERT_TRUE(writeHostFile(at(settings::kConfigsDir), "x"));
  screen_.reset(voice());
  open();
  tapWidget("Touch-Volum");
  // The press set the word to 1, the save failed and setTouchVolum put back the old 0, in the
  // record and on the button.
  EXPECT_EQ(BaseCtrl::getSysInfoRecord()->touchVolum, 0);
  EXPECT_EQ(shown("Touch-Volum-value"), "FUNC_ON") << "the button shows what is stored";
  tapWidget("Mic-Toggle");
  leave(Leave::Back);
  // The first text comes from the press on the click, the second from leaving. It is the
  // microphone that makes leaving try a save: the failed click did not flip touchChanged_.
  EXPECT_EQ(popups_, (std::vector<std::string>{kSaveFailedText, kSaveFailedText}));
}

// A sound dialog without the speaker button: the page still works, and its
// save keeps the stored level instead of the 0 of an unknown button.
TEST_F(SettingsFaults, AButtonMissingFromTheDialogKeepsItsWord) {
  // Renaming the widgets hides them from a lookup by name while the dialog stays well formed.
  useDialogWith(SetVoiceCtrl::kDialog, {{"<button name=\"Speaker-Volum\"", "<button name=\"Speaker-Volum-gone\""},
                                        {"<image name=\"Speaker-Volum-value\"", "<image name=\"Speaker-Volum-value-gone\""}});
  // 4 is neither the 0 of an unknown button nor the default 3, so the check at the end can tell a
  // kept word from both.
  BaseCtrl::getSysInfoRecord()->speakerVolum = 4;
  screen_.reset(voice());
  open();
  EXPECT_TRUE(screen_->initSucceeded());
  tapWidget("Mic-Toggle");
  leave(Leave::Back);
  EXPECT_EQ(popups_, (std::vector<std::string>{"POPUP_SAVESETTING_STR"}));
  EXPECT_EQ(word(sysenv(), kSpeaker), 4) << "not the 0 of a button never registered";
  EXPECT_EQ(word(sysenv(), kMic), 1);
}

// Stored "switch off while parked" with ACC off: back saves nothing new
// and starts the shutdown; the page stays with touch off.
TEST_F(SettingsFaults, PageTwoParkedShutDownAndUpPageStoresNothing) {
  // The choice is stored before the page opens, so it is leaving with the car parked that has to
  // start the shutdown, and not a change of the setting.
  BaseCtrl::getSysInfoRecord()->parkRecSet = 2;
  appState.accOn = 0;
  screen_.reset(system2());
  open();
  cockpit::testing::EventLog events("VONKINPUTEVENT.PARKSHUTDOWN");
  // Tapped directly because leave() would wait for the window to close, and here the page is meant
  // to stay.
  gui::testing::tap(440, 20);
  ASSERT_TRUE(events.waitFor(1));
  waitUntil([&] { return idle(); });
  EXPECT_NE(screen_->window(), nullptr) << "the page stays while the unit powers off";
  EXPECT_TRUE(sent(0).empty());
  EXPECT_TRUE(sysenv().empty());
  screen_->runTimeOutEvent();

  // "system_up_page" after a change: nothing stored, sent or written.
  appState.accOn = 1;
  screen_.reset(system2());
  open();
  tapWidget("parking_rec_quality");
  int backs = 0;
  auto* page2 = static_cast<SettingsScreen*>(screen_.get());
  // Connected before the tap, so the one emission on the way out is counted.
  page2->backSignal->connect([&](bool) { ++backs; });
  tapWidget("system_up_page");
  waitUntil([&] { return screen_->window() == nullptr; });
  EXPECT_EQ(screen_->window(), nullptr);
  EXPECT_EQ(backs, 1);
  // The tap moved the button from 0 to 1, but this way out skips the save, so the record still
  // holds the default.
  EXPECT_EQ(BaseCtrl::getSysInfoRecord()->parkingRecQuality, 0);
  EXPECT_TRUE(sent(0).empty());
  EXPECT_TRUE(sysenv().empty());
  EXPECT_TRUE(popups_.empty());
}

// An image processor that never confirms: each register gets its five
// tries and the message still goes to fenwix.
TEST_F(SettingsFaults, MotionRegistersNeverConfirmed) {
  screen_.reset(system2());
  open();
  // Switched off after the page is open, so the register writes that go unconfirmed are those of
  // the save.
  ASSERT_EQ(cockpit::testing::runBoardsim("isp", {"confirm", "off"}), 0);
  tapWidget("motion_sensitivity");
  leave(Leave::Back);
  // The message carries 1, for on, although the level is 3; the level itself goes into sysenv.cfg.
  EXPECT_EQ(sent(0), (std::vector<std::pair<int32_t, int32_t>>{{MSG_UI_MOTION_SENSITIVITY, 1}}));
  EXPECT_EQ(word(sysenv(), kMotion), 3);
  ASSERT_EQ(cockpit::testing::runBoardsim("isp", {"confirm", "on"}), 0);
}


// The memory screen's format: a yes/no question of 10 s; no and silence
// change nothing. Yes stops everything and formats; when the formatter
// never starts, the card-error text is shown and the unit restarts.
class FormatNeverStarts : public SetMemoryCtrl {
 public:
  // Atomic because the test polls it while the page does its work on another thread.
  std::atomic<int> reboots{0};

 protected:
  // Replaces the restart with a count, so the test can see that it was asked for and go on
  // afterwards.
  void rebootAfterFailedFormat() override { ++reboots; }
};

TEST_F(SettingsFaults, CardFormatNoAndSilenceChangeNothingAndAFormatThatNeverStartsReboots) {
  DiskFormatPauses& pauses = diskFormatPauses();
  // The pauses belong to the whole process, so the copy puts the usual lengths back for the tests
  // that follow.
  const DiskFormatPauses kept = pauses;
  pauses.settleMs = pauses.unmountMs = 10;
  auto* page = new FormatNeverStarts();
  screen_.reset(page);
  open();
  // Silence: the question runs out.
  tapWidget("mem_format");
  // tapWidget has run the question out by its timer, which is the case of silence. The two answers
  // below use tapOnly, so that the question is still up when answer() looks for it.
  EXPECT_EQ(page->reboots, 0);
  EXPECT_NE(screen_->window(), nullptr);
  // No.
  tapOnly("mem_format");
  ASSERT_TRUE(answer("popup_no"));
  untilReadingPopups([&] { return idle(); });
  EXPECT_EQ(page->reboots, 0);
  EXPECT_TRUE(journalLines("/bin/umount").empty()) << "the card untouched";
  // This node receives a "d" when touch is switched off for a format, so its absence shows that
  // the format path was not entered.
  EXPECT_EQ(readHostFile(at(nodes::kTouchController)).find('d'), std::string::npos);
  // Yes, with no formatter on the board.
  for (const char* f : {"/nand1/mkdosfs", "/nand1/mkexfatfs"}) fs::remove(at(f));
  tapOnly("mem_format");
  ASSERT_TRUE(answer("popup_yes"));
  // The whole format path up to the formatter, on a loaded machine.
  untilReadingPopups([&] { return page->reboots == 1 && idle(); }, 20000);
  EXPECT_EQ(page->reboots, 1);
  ASSERT_FALSE(popups_.empty());
  // Only the last text is compared, so other popups on the way do not matter.
  EXPECT_EQ(popups_.back(), kSaveFailedText);
  EXPECT_EQ(readHostFile(at(nodes::kTouchController)), "d\n") << "touch off for the format";
  EXPECT_EQ(journalLines("/bin/umount"), std::vector<std::string>{"/bin/umount /mnt/SD0"});
  EXPECT_TRUE(sysenv().empty()) << "nothing stored";
  EXPECT_TRUE(sentToDisk().empty());
  pauses = kept;
  screen_->runTimeOutEvent();
}

// A memory dialog lacking a share label: init fails, the page still
// closes by back, and nothing is stored or sent.
TEST_F(SettingsFaults, MemoryDialogLackingAShareLabelStoresNothing) {
  useDialogWith(SetMemoryCtrl::kDialog, {{"<label name=\"evt_ratio\"", "<label name=\"evt_ratio-gone\""}});
  screen_.reset(memory());
  open();
  EXPECT_FALSE(screen_->initSucceeded());
  // Tried although init failed, so the empty results below cover a page that was used and not
  // merely opened.
  tapWidget("mem_disk_ratio");
  leave(Leave::Back);
  EXPECT_TRUE(popups_.empty());
  EXPECT_TRUE(sysenv().empty());
  EXPECT_TRUE(sentToDisk().empty());
}

// A sysenv.cfg that is short, has a bad magic or a bad model tag is not
// taken: the start writes the defaults back, and every page shows them.
TEST_F(SettingsFaults, CorruptSysenvGivesTheDefaultsEverywhere) {
  SysInfo odd = settings::default_sysinfo();
  // Turns 0 into 1 and a positive word into 0: the click goes 0 -> 1, motion detection 2 -> 0. If
  // one of the broken files were accepted, the pages would therefore show something other than the
  // defaults.
  for (int32_t* w : {&odd.touchVolum, &odd.micToggle, &odd.frontLedTwinkle, &odd.drivingImpact, &odd.motionSensitivity,
                     &odd.memDiskRatio, &odd.memFormatWeek, &odd.parkingRecTime, &odd.lcdBright, &odd.frontBright,
                     &odd.backReversal})
    *w = 1 - (*w > 0 ? 1 : 0);  // another valid item than the default
  // Also a valid level and different from the default 3.
  odd.speakerVolum = 5;
  uint8_t good[settings::kSysEnvBytes];
  settings::encode_sysenv(odd, good);
  std::string bytes(reinterpret_cast<char*>(good), sizeof good);
  SysInfo badTag = odd;
  // The tag is altered before encoding, so the file is a properly encoded record whose one
  // difference is the tag.
  badTag.modelTag[0] = 'X';
  uint8_t tagged[settings::kSysEnvBytes];
  settings::encode_sysenv(badTag, tagged);
  // Three ways to be refused, each with the rest intact. The short file keeps its right magic, so
  // its length alone must give it away. The length 4 on the bad magic is needed: without it the
  // string would stop at its first zero byte and the file would be four bytes short as well.
  const struct {
    const char* what;
    std::string content;
  } files[] = {{"short", bytes.substr(0, 100)},
               {"bad magic", std::string("\x00\x00\x00\x00", 4) + bytes.substr(4)},
               {"bad model tag", std::string(reinterpret_cast<char*>(tagged), sizeof tagged)}};
  const std::pair<SettingsScreen* (*)(), Texts> pages[] = {
      {voice, {{"Touch-Volum-value", "FUNC_ON"}, {"Speaker-Volum-value", kLevel3}, {"Mic-Toggle-value", "FUNC_ON"}}},
      {led, {{"front_led_twinkle-value", "LED_TWINKLE_03_STR"}}},
      {system1, {{"driving_impact-value", "SET_SENSITIVITY_04_STR"}}},
      {system2, {{"motion_sensitivity-value", "SET_SENSITIVITY_04_STR"}}},
      {memory, {{"inf_ratio", "80%"}, {"mem_format_week-value", "MEMORY_WEEK1"}}},
      {lcd, {{"parking_rec_time-value", "PARKING_REC_04_STR"}, {"lcd_bright-value", "SET_DISPLAY_BRIGHTNESS_02"}}},
      {camera, {{"setting-front-bright-value", "SET_NIGHT_BRIGHTNESS_02_STR"},
                {"setting-back-reversal-value", "DIRECT_VIEW"}}},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    ASSERT_TRUE(writeHostFile(at(settings::kSysEnvPath), f.content));
    // The file is in place before the state is reset and loaded, which is the order a start meets.
    // It is done for each file, so the defaults taken for one cannot pass for those of the next.
    resetAppState();
    EXPECT_EQ(BaseCtrl::loadSysInfo(), 0) << "not taken";
    const std::string rewritten = sysenv();
    ASSERT_EQ(rewritten.size(), settings::kSysEnvBytes);
    // The odd record holds 0 in this word and the defaults 2, so a 2 on the card shows that the
    // file was really rewritten.
    EXPECT_EQ(word(rewritten, kRatio), 2) << "the defaults written back";
    for (const auto& [make, texts] : pages) {
      screen_.reset(make());
      open();
      for (auto [widget, text] : texts) EXPECT_EQ(shown(widget), text) << widget;
      screen_->runTimeOutEvent();
    }
  }
}

// Switching the battery cut-off off: yes stores every change, no drops
// them all; the display-off choice sets lcdNeverOff.
TEST_F(SettingsFaults, CutOffQuestionYesStoresNoDropsAndNeverOffFollows) {
  // The refusal comes first on purpose for the logic: had it stored anything, the same taps in the
  // second pass would start from other items and not end at 4 and 4.
  for (const char* reply : {"popup_no", "popup_yes"}) {
    screen_.reset(lcd());
    open();
    tapWidget("cut_voltage");
    tapWidget("cut_voltage");  // 2 -> 4, no cut-off
    for (int i = 0; i < 4; ++i) tapWidget("lcd_off");  // 0 -> 4, never off
    // Tapped directly because leave() would run the question out by its timer, and silence drops
    // the changes just as no does.
    gui::testing::tap(440, 20);
    ASSERT_TRUE(answer(reply));
    untilReadingPopups([&] { return screen_->window() == nullptr; });
  }
  EXPECT_EQ(popups_, std::vector<std::string>{"POPUP_SAVESETTING_STR"}) << "the save after yes only";
  EXPECT_EQ(word(sysenv(), kCut), 4);
  EXPECT_EQ(word(sysenv(), kLcdOff), 4);
  EXPECT_EQ(appState.lcdNeverOff, 1);
  screen_.reset(lcd());
  open();
  // The cut-off is already stored as off, so leaving asks nothing this time, and the flag follows
  // the display-off choice back to 0.
  tapWidget("lcd_off");  // 4 -> 0
  leave(Leave::Back);
  EXPECT_EQ(word(sysenv(), kLcdOff), 0);
  EXPECT_EQ(appState.lcdNeverOff, 0);
}

// On a 24-volt vehicle the same stored step shows the 24-volt list.
TEST_F(SettingsFaults, TwentyFourVoltListKeepsTheStoredStep) {
  appState.is24Volt = 1;
  screen_.reset(lcd());
  open();
  // The default step 2 reads 12.1V in the other list and 24.2V here. The tap goes on to step 3,
  // and the number stored is the step and not the voltage.
  EXPECT_EQ(shown("cut_voltage-value"), "24.2V");
  tapWidget("cut_voltage");
  EXPECT_EQ(shown("cut_voltage-value"), "24.8V");
  leave(Leave::Back);
  EXPECT_EQ(word(sysenv(), kCut), 3);
  appState.is24Volt = 0;
}

// The touch test, opened from the display page: the first press below the
// bar shows pointer0; presses in the top bar, releases and presses beside
// the target count for nothing; the fourth target says "saved" once and
// returns to the display page, which is shown again.
TEST_F(SettingsFaults, TouchTestCompletesAndReturns) {
  auto* page = new SetLCDCtrl();
  screen_.reset(page);
  open();
  // Belongs to the display page, so it stays usable over several showings and keeps its
  // testState() between them.
  SetTouchCtrl* test = page->touchCtrl();
  int backs = 0;
  test->backSignal->connect([&](bool) { ++backs; });
  tapWidget("system_touch");
  ASSERT_TRUE(waitUntil([&] { return test->window() && test->window()->isShown(); }));
  EXPECT_FALSE(page->window()->isShown()) << "the display page hidden under the test";
  // Looks the widget up at each call because a reopened test has a new window.
  auto visible = [&](int i) { return test->window()->findWidget("pointer" + std::to_string(i))->isVisible(); };
  auto press = [&](int x, int y) {
    gui::testing::tap(x, y);
    gui::testing::wait_idle();
  };
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(visible(i));
  // y 30 lies above kTopBarHeight, 56, so the filter does not pass the press on to onPress.
  press(240, 30);  // top bar
  EXPECT_FALSE(visible(0));
  EXPECT_EQ(test->testState(), 0);
  // The filter passes on presses alone, so a release cannot start the test.
  gui::testing::inject_touch(240, 150, false);  // a release alone
  gui::testing::wait_idle();
  EXPECT_FALSE(visible(0));
  press(240, 150);  // anywhere below the bar: the start
  EXPECT_TRUE(visible(0));
  EXPECT_EQ(test->testState(), 1);
  EXPECT_EQ(test->targetIndex(), 0) << "the start is not a hit";
  // The same spot as before now has another meaning: pointer0 is visible, so onPress compares the
  // press with its rectangle, finds it outside and changes nothing.
  press(240, 150);  // beside the target
  EXPECT_EQ(test->testState(), 1);
  // Each hit hides one target and shows the next. Hitting pointer0 makes the index 1 and the state
  // 2, hitting pointer2 makes them 3 and 4.
  for (int i = 0; i < 3; ++i) {
    auto [x, y] = centre(test->window()->findWidget("pointer" + std::to_string(i)));
    press(x, y);
    EXPECT_FALSE(visible(i));
    EXPECT_TRUE(visible(i + 1));
    EXPECT_EQ(test->testState(), i + 2);
  }
  auto [x, y] = centre(test->window()->findWidget("pointer3"));
  gui::testing::tap(x, y);
  // The fourth hit merely starts the input timer, which shows the message and closes the window.
  // The wait therefore has to read popups, which press() does not do.
  untilReadingPopups([&] { return test->window() == nullptr && test->isIdle(); });
  EXPECT_EQ(test->window(), nullptr) << "closed";
  EXPECT_EQ(test->testState(), 5);
  EXPECT_EQ(popups_, std::vector<std::string>{"POPUP_SAVESETTING_STR"});
  // The completed_ branch of runHandleInput closes the window without emitting backSignal; the
  // common_back branch is the one that emits it.
  EXPECT_EQ(backs, 0) << "completion returns through the screen stack";
  EXPECT_TRUE(page->window()->isShown()) << "the display page again";
  EXPECT_TRUE(sysenv().empty());
  EXPECT_TRUE(sent(0).empty());

  // Reopened and left by back mid-test: the saved message once more (the
  // last run completed), the next run starts at pointer0 again.
  tapWidget("system_touch");
  ASSERT_TRUE(waitUntil([&] { return test->window() && test->window()->isShown(); }));
  // This press takes testState_ from the 5 kept by the finished run to 1. Back shows the message
  // only in state 5, so the run broken off here stays silent.
  press(240, 150);
  EXPECT_EQ(test->testState(), 1);
  gui::testing::tap(440, 20);
  untilReadingPopups([&] { return test->window() == nullptr && test->isIdle(); });
  EXPECT_EQ(backs, 1);
  EXPECT_EQ(popups_.size(), 1u) << "no message for an interrupted test";
  tapWidget("system_touch");
  ASSERT_TRUE(waitUntil([&] { return test->window() && test->window()->isShown(); }));
  // init hid the targets and set the index to 0 again, although the run before was left with
  // pointer0 showing.
  EXPECT_FALSE(visible(0));
  EXPECT_EQ(test->targetIndex(), 0);
  // The test is closed before the page that opened it.
  test->runTimeOutEvent();
  screen_->runTimeOutEvent();
}

// A touch dialog lacking a target: presses do nothing, back still closes it.
TEST_F(SettingsFaults, TouchDialogLackingATarget) {
  useDialogWith(SetTouchCtrl::kDialog, {{"<image name=\"pointer2\"", "<image name=\"pointer2-gone\""}});
  auto* test = new SetTouchCtrl();
  screen_.reset(test);
  open();
  EXPECT_FALSE(test->initSucceeded());
  gui::testing::tap(240, 150);
  gui::testing::wait_idle();
  // The filter asks initSucceeded() before it calls onPress, so the null entry for pointer2 is not
  // reached. Back still works because the filter offers an event to the top-bar buttons first.
  EXPECT_EQ(test->testState(), 0);
  leave(Leave::Back);
  EXPECT_EQ(test->window(), nullptr);
  EXPECT_TRUE(popups_.empty());
}

// The clock page: the board clock set to a moment, a field chosen by a
// tap, stepped by "up"/"down"; the labels and the board clock afterwards.
// Every case again with the host's zone at UTC and at one with daylight
// saving: the board clock never goes through the host's zone.
struct ClockCase {
  const char* what;
  int y, mo, d, h, mi;  // the clock before
  // The widget tapped before the steps. One that cannot be chosen leaves the year chosen, which
  // the last case uses.
  const char* field;
  int steps;  // + up, - down
  // The clock wanted afterwards, in the same order as the one before; the seconds are checked
  // separately.
  int wy, wmo, wd, wh, wmi;
};
// The cases fix these rules. A step stays inside its field and carries nothing over: day up from
// 28 February 2015 gives 1 February, month up from December gives January of the same year. When a
// month or year step leads to a month too short for the day, the day becomes 1: 31 May down gives
// 1 April, 29 February 2016 up gives 1 February 2017. Years stop at 2013 and 2037 without
// wrapping; from 2005, below that range, up gives 2006 but down jumps to 2013.
const ClockCase kClockCases[] = {
    {"day up from 28 February 2015", 2015, 2, 28, 10, 0, "day", 1, 2015, 2, 1, 10, 0},
    {"day up from 28 February 2016", 2016, 2, 28, 10, 0, "day", 1, 2016, 2, 29, 10, 0},
    {"day up from 29 February 2016", 2016, 2, 29, 10, 0, "day", 1, 2016, 2, 1, 10, 0},
    {"day down from 1 April", 2020, 4, 1, 10, 0, "day", -1, 2020, 4, 30, 10, 0},
    {"day down from 1 February 2016", 2016, 2, 1, 10, 0, "day", -1, 2016, 2, 29, 10, 0},
    {"day down from 1 February 2015", 2015, 2, 1, 10, 0, "day", -1, 2015, 2, 28, 10, 0},
    {"day down from 1 December", 2020, 12, 1, 10, 0, "day", -1, 2020, 12, 31, 10, 0},
    {"month up from 31 January", 2021, 1, 31, 10, 0, "month", 1, 2021, 2, 1, 10, 0},
    {"month down from 31 May", 2021, 5, 31, 10, 0, "month", -1, 2021, 4, 1, 10, 0},
    {"month up from December", 2021, 12, 15, 10, 0, "month", 1, 2021, 1, 15, 10, 0},
    {"year up from 29 February 2016", 2016, 2, 29, 10, 0, "year", 1, 2017, 2, 1, 10, 0},
    {"year up at 2037 stays", 2037, 6, 1, 10, 0, "year", 1, 2037, 6, 1, 10, 0},
    {"year down at 2013 stays", 2013, 6, 1, 10, 0, "year", -1, 2013, 6, 1, 10, 0},
    {"year down from 2005 gives 2013", 2005, 6, 1, 10, 0, "year", -1, 2013, 6, 1, 10, 0},
    {"year up from 2005 gives 2006", 2005, 6, 1, 10, 0, "year", 1, 2006, 6, 1, 10, 0},
    {"hour up from 23 stays on the day", 2021, 3, 14, 23, 5, "hour", 1, 2021, 3, 14, 0, 5},
    {"hour down from 0", 2021, 3, 14, 0, 5, "hour", -1, 2021, 3, 14, 23, 5},
    {"minute up from 59 stays in the hour", 2021, 3, 14, 8, 59, "minute", 1, 2021, 3, 14, 8, 0},
    {"minute down from 0", 2021, 3, 14, 8, 0, "minute", -1, 2021, 3, 14, 8, 59},
    {"the night the host's clocks go forward", 2021, 3, 28, 1, 59, "minute", 1, 2021, 3, 28, 1, 0},
    {"the afternoon cannot be chosen: the year stays chosen", 2020, 6, 1, 10, 0, "afternoon", 1, 2021, 6, 1, 10, 0},
};

// Adds what the clock needs to SettingsPages: tiny storage loaded before a page opens, and readers
// that look at the bytes in NAND and not at the page's own copy.
class ClockPage : public SettingsPages {
 protected:
  // timegm takes the fields as UTC, so the host's TZ, which the first test changes, has no say in
  // the moment; mktime would shift it.
  static time_t moment(int y, int mo, int d, int h, int mi, int s) {
    struct tm t = cockpit::testing::dateAt(y, mo, d, h, mi, s);
    return timegm(&t);
  }
  // Valid only while screen_ holds a SetClockCtrl. The information page's fixture derives from
  // this one and puts another type there.
  SetClockCtrl* clock() { return static_cast<SetClockCtrl*>(screen_.get()); }
  std::string label(const char* f) { return shown((std::string(f) + "_label").c_str()); }
  // The zone word of the tiny-storage record as it is in the board's NAND.
  int32_t nandZone() {
    std::ifstream nand(at("/dev/ndda1"), std::ios::binary);
    nand.seekg(settings::kTinyNandOffset);
    // Twelve bytes hold the tag, the language and the zone, four each. word() skips the first
    // four, so its index 1 is bytes 8 to 11. A read that falls short gives -1, which is no zone
    // number.
    std::string head(12, '\0');
    if (!nand.read(head.data(), 12)) return -1;
    return word(head, 1);  // after the tag, the language, then the zone
  }
  void SetUp() override {
    SettingsPages::SetUp();
    ASSERT_EQ(BaseCtrl::loadTinyStorage(), 1);  // as cockpit's start does
  }
  // Like tapWidget but without reading popups, so a popup that came up unexpectedly would stay
  // there. Both waits are needed for a series of steps, since each one has to be finished before
  // the next.
  void press(const char* name) {
    tapOnly(name);
    gui::testing::wait_idle();
    waitUntil([&] { return idle(); });
  }
};

TEST_F(ClockPage, EdgeCasesStepTheBoardClockWithoutTheHostsZone) {
  const char* hostTz = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate what getenv returned. After them hostTz
  // only tells whether TZ was set at all.
  const std::string keep = hostTz ? hostTz : "";
  const time_t hostBefore = ::time(nullptr);
  // In London the hour from 01:00 to 01:59 did not exist on 28 March 2021. A page that converted
  // through the host's zone would move that night's case by an hour, and the summer cases as well,
  // while under UTC0 it would still pass.
  for (const char* tz : {"UTC0", "Europe/London"}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    for (const ClockCase& c : kClockCases) {
      SCOPED_TRACE(std::string(tz) + ": " + c.what);
      // Starts at second 37, so that a step which cleared the seconds shows up below as a value
      // under 37.
      ASSERT_EQ(board::set_wall(moment(c.y, c.mo, c.d, c.h, c.mi, 37)), 0);
      screen_.reset(new SetClockCtrl());
      open();
      press(c.field);
      for (int n = 0; n < std::abs(c.steps); ++n) press(c.steps > 0 ? "up" : "down");
      const struct tm now = board::wall_tm();
      EXPECT_EQ(now.tm_year + 1900, c.wy);
      EXPECT_EQ(now.tm_mon + 1, c.wmo);
      EXPECT_EQ(now.tm_mday, c.wd);
      EXPECT_EQ(now.tm_hour, c.wh);
      EXPECT_EQ(now.tm_min, c.wmi);
      EXPECT_GE(now.tm_sec, 37) << "the seconds kept";
      // Leaves three seconds for opening the page and for the taps, during which the board clock
      // runs on.
      EXPECT_LE(now.tm_sec, 40);
      char day[8];
      // The day label has two digits with a leading zero; the year below is compared without
      // padding.
      std::snprintf(day, sizeof day, "%02d", c.wd);
      EXPECT_EQ(label("day"), day) << "the labels show the clock as set";
      EXPECT_EQ(label("year"), std::to_string(c.wy));
      screen_->runTimeOutEvent();
    }
  }
  // A TZ that was not set has to be removed and not set to an empty string, because an empty TZ
  // means UTC and a missing one the system's zone.
  if (hostTz) ::setenv("TZ", keep.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  // Two minutes allow for the running time of all the cases. Their dates lie between 2005 and
  // 2037, so setting the host's clock by mistake would show as a far larger gap.
  EXPECT_LE(std::llabs(static_cast<long long>(::time(nullptr) - hostBefore)), 120) << "the host clock untouched";
}

// The zone: stored at each step and at the opening (outside 0..98 is 83),
// wrapping at both ends; it never moves the clock. Back: tiny storage,
// 2002 with the zone, the hardware clock written, "saved"; the time-out
// tells fenwix nothing.
TEST_F(ClockPage, ZoneStepsAndTheSave) {
  // Outside 0..98, so the page has to replace it by 83.
  appState.tinyCfg.utcOffset = 120;
  ASSERT_EQ(board::set_wall(moment(2022, 7, 1, 12, 0, 0)), 0);
  screen_.reset(new SetClockCtrl());
  open();
  EXPECT_EQ(label("utc"), "UTC_TIMEZONE_083_STR");
  // Read before the first press, so it was the opening that stored the corrected zone.
  EXPECT_EQ(nandZone(), 83);
  press("utc");
  // 83 + 15 = 98, the last zone; one more step has to wrap to 0, and one step down from there back
  // to 98.
  for (int n = 0; n < 15; ++n) press("up");  // 83 -> 98
  EXPECT_EQ(nandZone(), 98);
  press("up");
  EXPECT_EQ(label("utc"), "UTC_TIMEZONE_000_STR");
  EXPECT_EQ(nandZone(), 0);
  press("down");
  EXPECT_EQ(nandZone(), 98);
  press("down");
  EXPECT_EQ(label("utc"), "UTC_TIMEZONE_097_STR");
  EXPECT_EQ(board::wall_tm().tm_hour, 12) << "the zone does not move the clock";
  // So far the zone has been stored at each step, but the hardware clock is written on leaving by
  // back.
  EXPECT_TRUE(journalLines("/sbin/hwclock").empty());
  screen_->runTimeOutEvent();
  EXPECT_TRUE(sent(0).empty()) << "a time-out tells fenwix nothing";

  // Opened again without a step, so the 97 sent below comes from the stored zone and not from a
  // press on this showing.
  screen_.reset(new SetClockCtrl());
  open();
  leave(Leave::Back);
  EXPECT_EQ(sent(0), (std::vector<std::pair<int32_t, int32_t>>{{dashcam::MSG_UI_SET_UTC, 97}}));
  EXPECT_EQ(journalLines("/sbin/hwclock"), std::vector<std::string>{"/sbin/hwclock -wu"});
  EXPECT_FALSE(readHostFile(at("/board/rtc")).empty()) << "the board's RTC set";
  EXPECT_EQ(popups_, std::vector<std::string>{"POPUP_SAVESETTING_STR"});
  EXPECT_TRUE(sysenv().empty()) << "the clock page writes no sysenv.cfg";
}

// Pressing a field and releasing beside every field keeps the chosen one;
// the refresh fired all along a step never undoes its corrected day.
TEST_F(ClockPage, ReleaseBesideAFieldAndRefreshesInsideSteps) {
  ASSERT_EQ(board::set_wall(moment(2021, 1, 31, 9, 30, 0)), 0);
  screen_.reset(new SetClockCtrl());
  open();
  press("month");
  // Press and release are injected separately so that they land in different places; tap() would
  // put both on the same spot.
  gui::testing::inject_touch(centre(screen_->window()->findWidget("day")).first, 90, true);
  gui::testing::inject_touch(350, 250, false);
  gui::testing::wait_idle();
  // The press on "day" alone must not move the choice, or the steps that follow would change the
  // wrong field.
  EXPECT_TRUE(screen_->window()->findWidget("month")->isSelected());
  EXPECT_FALSE(screen_->window()->findWidget("day")->isSelected());
  std::atomic<bool> stop{false};
  // Fires the refresh without a pause from a second thread, so that some firings fall inside the
  // step. Left to its own pace, the timer would seldom hit that moment.
  std::thread refresher([&] {
    while (!stop) gui::testing::fire_timer(clock()->refreshTimer());
  });
  // February 2021 has 28 days, so a 31 February that was merely normalised would end up three days
  // into March. The page has to correct the day itself, and a refresh in between must not bring
  // the 31 back.
  press("up");  // 31 January -> 1 February, not 3 March
  stop = true;
  // Joined before the page closes, so the refresh is not fired into a page that is going away.
  refresher.join();
  const struct tm now = board::wall_tm();
  EXPECT_EQ(now.tm_mon + 1, 2);
  EXPECT_EQ(now.tm_mday, 1);
  EXPECT_EQ(label("day"), "01");
  screen_->runTimeOutEvent();
}

// A clock dialog lacking a field: nothing stepped, stored or sent; back
// still closes it.
TEST_F(ClockPage, DialogLackingAField) {
  useDialogWith(SetClockCtrl::kDialog, {{"<button name=\"minute\"", "<button name=\"minute-gone\""}});
  // A zone within range, so the silence checked below comes from the failed init and not from the
  // value.
  appState.tinyCfg.utcOffset = 81;
  screen_.reset(new SetClockCtrl());
  open();
  EXPECT_FALSE(screen_->initSucceeded());
  tapOnly("up");
  gui::testing::wait_idle();
  leave(Leave::Back);
  EXPECT_EQ(screen_->window(), nullptr);
  EXPECT_TRUE(sent(0).empty());
  EXPECT_TRUE(journalLines("/sbin/hwclock").empty());
  EXPECT_TRUE(popups_.empty());
}

// The information page: each arrow steps English -> Korean -> Japanese ->
// English at once, stores it in NAND, switches the translator, the icon
// and the main window's background; no sysenv.cfg, no popup.
class InfoPage : public ClockPage {
 protected:
  // Puts the language back to English, then takes the window out of appContext before deleting it,
  // so that nothing can reach a deleted window. main_ stays null in a test that needs no
  // background, and deleting null does nothing.
  void TearDown() override {
    BaseCtrl::setLanguage(2);
    appContext.mainWindow = nullptr;
    delete main_;
    ClockPage::TearDown();
  }
  int32_t nandLanguage() {
    std::ifstream nand(at("/dev/ndda1"), std::ios::binary);
    nand.seekg(settings::kTinyNandOffset);
    // Eight bytes are enough here: the tag, then the language, which word() finds at index 0 after
    // skipping the tag.
    std::string head(8, '\0');
    if (!nand.read(head.data(), 8)) return -1;
    return word(head, 0);
  }
  MMSWindow* main_ = nullptr;
};

TEST_F(InfoPage, ArrowsStepTheLanguageAndStoreIt) {
  main_ = new MMSWindow("main", MMSFBRectangle(0, 0, 480, 272));
  appContext.mainWindow = main_;
  // Two numberings meet in this test. The stored language is 0 Korean, 1 English, 2 Japanese; the
  // translator's code is one higher, so stored 1 goes with setLanguage(2).
  appState.tinyCfg.language = 1;
  BaseCtrl::setLanguage(2);
  screen_.reset(info());
  open();
  EXPECT_EQ(shown("info-language-icon"), "share/images/info/info-language-icon.png");
  // One press and the state expected after it. Both arrows go the same way round: starting from 1,
  // info_next gives 0, info_back goes on to 2, and info_next returns to 1.
  struct Step {
    const char* arrow;
    int language, code;
    const char* theme;
    const char* icon;
  } steps[] = {{"info_next", 0, 1, "Korea", "share/images/info/info-language-icon.png"},
               {"info_back", 2, 3, "Japan", "share/images/info/japan/info-language-icon.png"},
               {"info_next", 1, 2, "default", "share/images/info/info-language-icon.png"}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.theme);
    press(st.arrow);
    EXPECT_EQ(appState.tinyCfg.language, st.language);
    // Read from NAND while the page is still open, so the value cannot come from a save on
    // leaving.
    EXPECT_EQ(nandLanguage(), st.language) << "stored at each press";
    EXPECT_EQ(MMSWindowManager::instance()->getTranslator()->getTargetLang(), st.code);
    EXPECT_EQ(main_->getBgImagePath(), std::string("share/themes/") + st.theme + "/image/main_bg.png");
    EXPECT_EQ(shown("info-language-icon"), st.icon);
    EXPECT_TRUE(screen_->window()->findWidget("title")->isVisible());
  }
  leave(Leave::Back);
  EXPECT_TRUE(popups_.empty());
  EXPECT_TRUE(sysenv().empty());
  EXPECT_TRUE(sent(0).empty());
}

TEST_F(InfoPage, VersionsUnknownLanguageAndTheSaveOnLeaving) {
  BaseCtrl::getSysInfoRecord()->ispMajorVersion = 3;
  BaseCtrl::getSysInfoRecord()->ispMinorVersion = 12;
  // Outside the three known languages: the page has to open without choosing a picture for it, and
  // the first press has to lead back to a known one.
  appState.tinyCfg.language = 7;
  screen_.reset(info());
  open();
  EXPECT_EQ(shown("version_info"), "1.66");
  EXPECT_EQ(shown("isp_version_info"), "3.12");
  const std::string dialogIcon = shown("info-language-icon");
  EXPECT_EQ(dialogIcon, "share/images/info/info-language-icon.png") << "the dialog's own picture stays";
  press("info_next");
  EXPECT_EQ(appState.tinyCfg.language, 0) << "an unknown language becomes Korean";
  screen_->runTimeOutEvent();
  // The press switched the translator to Korean; this returns it to English for the second half.
  BaseCtrl::setLanguage(2);

  // Left by back without a press: the record is written all the same.
  appState.tinyCfg.language = 2;
  // With this flag the three version texts take another form, and the one for the image processor
  // becomes empty.
  appState.versionDebug = 1;
  screen_.reset(info());
  open();
  EXPECT_EQ(shown("version"), "B:017:K:030");
  EXPECT_EQ(shown("version_info"), "A:170:R:015");
  EXPECT_EQ(shown("isp_version_info"), "") << "no image-processor version";
  EXPECT_EQ(shown("info-language-icon"), "share/images/info/japan/info-language-icon.png");
  // The 2 was set in memory alone and NAND still has the 0 from the press above. That it is still
  // 0 here shows that opening writes nothing, so the 2 found afterwards was written by leaving.
  EXPECT_EQ(nandLanguage(), 0);
  leave(Leave::Back);
  EXPECT_EQ(nandLanguage(), 2);
  EXPECT_TRUE(popups_.empty());
  appState.versionDebug = 0;
}

// A suite of its own, so a test filter on its name runs the picture test alone.
class SettingsPictures : public SettingsPages {};

// The voice-recording button's own pictures follow its item; the pages in
// English and in Korean and Japanese scripts (copied to
// $COCKPIT_SCREENSHOTS to be looked at).
TEST_F(SettingsPictures, MicrophoneLookAndScreenshots) {
  screen_.reset(voice());
  open();
  MMSWidget* mic = screen_->window()->findWidget("Mic-Toggle");
  EXPECT_EQ(mic->getImage(MMSLOOK_NORMAL), "share/images/volum/voice-rec-on-n.png");
  tapWidget("Mic-Toggle");
  // The tap went through onButton to setMicToggleImage with item 1, which selects the second row
  // of kMicLooks.
  EXPECT_EQ(mic->getImage(MMSLOOK_NORMAL), "share/images/volum/voice-rec-off-n.png");
  EXPECT_EQ(mic->getImage(MMSLOOK_PRESSED), "share/images/volum/voice-rec-off-p.png");
  screen_->runTimeOutEvent();
  // The pictures are for a person to look at (texts fitting their widgets
  // is ScreenTexts' test): taken only when asked for.
  const char* dir = std::getenv("COCKPIT_SCREENSHOTS");
  // A normal run ends here and passes on the button checks alone.
  if (dir == nullptr) return;
  struct Lang {
    int code;
    const char* name;
  } langs[] = {{2, "en"}, {1, "ko"}, {3, "ja"}};
  for (const Lang& l : langs) {
    // Two settings are needed for one language: texts follow the translator's code, some pictures
    // the stored number. The line below maps codes 1, 2, 3 to 0, 1, 2.
    MMSWindowManager::instance()->getTranslator()->setTargetLang(l.code);
    // The stored language, which the camera and information pictures follow.
    appState.tinyCfg.language = l.code == 1 ? 0 : l.code == 3 ? 2 : 1;
    for (auto [make, name] : {std::pair<SettingsScreen* (*)(), const char*>{voice, "sound"}, {led, "led"}, {system1, "system1"}, {system2, "system2"}, {memory, "memory"},
                                {lcd, "display"}, {touch, "touch"}, {clockPage, "clock"},
                                {camera, "camera"}, {info, "info"}}) {
      screen_.reset(make());
      open();
      const std::string png = board_.root() + "/" + name + "-" + l.name + ".png";
      // Lets the window finish drawing before another process takes the picture.
      gui::testing::wait_idle();
      ASSERT_EQ(0, cockpit::testing::runHostTool(
                       {board::testing::bin_dir() + "/boardsim", "screenshot", board_.root(), png}));
      // Without overwrite_existing the copy would throw when the folder still has the pictures of
      // an earlier run.
      fs::copy_file(png, std::string(dir) + "/" + fs::path(png).filename().string(),
                      fs::copy_options::overwrite_existing);
      screen_->runTimeOutEvent();
    }
  }
  // The loop ends on Japanese, so the translator is put back to English for what runs next.
  MMSWindowManager::instance()->getTranslator()->setTargetLang(2);
}

}  // namespace
