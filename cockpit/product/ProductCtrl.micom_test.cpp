// The mode, microcontroller and G-sensor screens of the factory mode by
// injected touches, against the board's microcontroller and G-sensor node.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "AppState.h"
#include "DeviceNodes.h"
#include "board/clock.h"
#include "board/node.h"
#include "common/tick.h"
#include "devices/micom_board.h"
#include "gui/testing.h"
#include "product/ProductCtrl.h"
#include "product/ThreadCtrl.h"
#include "testing/testing.h"

namespace {

using cockpit::testing::BoardTest;
using cockpit::testing::readHostFile;
using cockpit::testing::tapWidget;
using cockpit::testing::waitUntil;

constexpr const char* kOn = "share/images/product/mode/btn_press.png";
constexpr const char* kOff = "share/images/product/mode/btn_nor.png";

size_t polls() { return cockpit::testing::micomLogCount(" poll "); }

class ProductMicomTest : public BoardTest {
 protected:
  static void set(const char* what, const char* value) {
    std::string err;
    ASSERT_TRUE(devices::micom_set(what, value, &err)) << err;
  }
  void writeSample(int x, int y, int z) {
    std::string b;
    for (int a : {x, y, z}) {
      b.push_back(static_cast<char>(a & 0xFF));
      b.push_back(static_cast<char>((a >> 8) & 0xFF));
    }
    ASSERT_EQ(board::write_node(nodes::kGsensorValue, b), 0);
  }
  static bool isRed(MMSWidget* l) { return l->getColor() == MMSFBColor(255, 0, 0, 255); }
  // "MAX: 35(2)" -> 35.
  static int maxOf(MMSWidget* l) { return std::atoi(l->getText().c_str() + 5); }
  devices::MicomBoard micom_;
};

TEST_F(ProductMicomTest, ModeMicomAndGsensorScreensByTouch) {
  if (!cockpit::testing::firstProductCtrl()) GTEST_SKIP() << "one factory controller per program";
  struct tm t{};
  t.tm_year = 113, t.tm_mon = 10, t.tm_mday = 5;  // kept by the start-up reset
  ASSERT_EQ(board::set_wall(timegm(&t)), 0);
  std::string err;
  ASSERT_TRUE(micom_.start(&err)) << err;
  set("acc", "on");
  set("power-key", "on");
  startGui();
  ProductCtrl* p = new ProductCtrl();
  p->showMainMenuWindow(true);
  ASSERT_TRUE(gui::testing::wait_idle());
  MMSWindow* menu = p->testWindow(ProductCtrl::kMenu);

  // Mode: ACC on with the power key held, then ACC off and the key let go.
  tapWidget(menu->findWidget("button_mode"));
  MMSWindow* mode = p->testWindow(ProductCtrl::kMode);
  EXPECT_TRUE(mode->isShown());
  EXPECT_TRUE(menu->isShown()) << "the mode test lies above the menu";
  MMSWidget* inf = mode->findWidget("button_inf");
  MMSWidget* parking = mode->findWidget("button_parking");
  MMSWidget* power = mode->findWidget("button_power");
  EXPECT_TRUE(waitUntil([&] {
    return inf->getImage(MMSLOOK_NORMAL) == kOn && power->getImage(MMSLOOK_NORMAL) == kOn;
  }));
  EXPECT_EQ(parking->getImage(MMSLOOK_NORMAL), kOff);
  set("acc", "off");
  set("power-key", "off");
  EXPECT_TRUE(waitUntil([&] {
    return parking->getImage(MMSLOOK_NORMAL) == kOn && power->getImage(MMSLOOK_NORMAL) == kOff;
  }));
  EXPECT_EQ(inf->getImage(MMSLOOK_NORMAL), kOff);
  // About one poll a second while the screen shows.
  const size_t p0 = polls();
  usleep(3000 * 1000);
  const size_t during = polls() - p0;
  EXPECT_GE(during, 2u);
  EXPECT_LE(during, 4u);
  // The indicators take no touch.
  const MMSFBRectangle r = inf->getGeometry();
  gui::testing::inject_touch(r.x + 10, r.y + 10, true);
  ASSERT_TRUE(gui::testing::wait_idle());
  EXPECT_FALSE(inf->isPressed());
  gui::testing::inject_touch(r.x + 10, r.y + 10, false);
  ASSERT_TRUE(gui::testing::wait_idle());
  tapWidget(mode->findWidget("button_back"));
  EXPECT_FALSE(mode->isShown());
  EXPECT_FALSE(p->modeTimer()->isRunning());
  EXPECT_EQ(inf->getImage(MMSLOOK_NORMAL), kOff);
  EXPECT_EQ(parking->getImage(MMSLOOK_NORMAL), kOff);
  const size_t p1 = polls();
  usleep(1200 * 1000);
  EXPECT_EQ(polls(), p1) << "no poll after the screen is left";
  // With a worker open beneath (the card test), the mode test does not poll.
  tapWidget(menu->findWidget("button_mmc"));
  ASSERT_NE(p->threadCtrl(), nullptr);
  p->onMainMenuButtonClick(menu->findWidget("button_mode"));
  EXPECT_TRUE(mode->isShown());
  EXPECT_FALSE(p->modeTimer()->isRunning());
  usleep(1200 * 1000);
  EXPECT_EQ(polls(), p1);
  tapWidget(mode->findWidget("button_back"));
  tapWidget(p->testWindow(ProductCtrl::kMmc)->findWidget("button_back"));
  EXPECT_EQ(p->threadCtrl(), nullptr);

  // Microcontroller: the LED patterns, then the temperature.
  tapWidget(menu->findWidget("button_micom"));
  MMSWindow* micom = p->testWindow(ProductCtrl::kMicom);
  EXPECT_TRUE(micom->isShown());
  const char* leds[5] = {"0\n", "2\n", "3\n", "4\n", "5\n"};
  for (int n = 0; n < 5; ++n) {
    const std::string name = "button_0" + std::to_string(n + 1);
    tapWidget(micom->findWidget(name));
    EXPECT_EQ(readHostFile(at(nodes::kFrontLed)), leds[n]) << name;
  }
  MMSWidget* temp = micom->findWidget("temp_value");
  MMSWidget* show = micom->findWidget("button_show_temp");
  EXPECT_EQ(temp->getText(), "MICOM_SHOW_TEMPERATURE");
  set("temp-raw", "0x0320");
  tapWidget(show);
  EXPECT_FALSE(p->tempOff());
  EXPECT_TRUE(p->tempTimer()->isRunning());
  struct Raw {
    const char* raw;
    const char* shown;
  } raws[] = {{"0x0320", "3.1"}, {"0xFFF8", "-0.0"}, {"0xFCE0", "-3.1"}};
  for (const Raw& c : raws) {
    set("temp-raw", c.raw);
    EXPECT_TRUE(waitUntil([&] { return temp->getText() == c.shown; })) << c.raw << ": " << temp->getText();
  }
  tapWidget(show);
  EXPECT_TRUE(p->tempOff());
  EXPECT_FALSE(p->tempTimer()->isRunning());
  EXPECT_EQ(temp->getText(), "MICOM_SHOW_TEMPERATURE");
  // Left with the reading on: back resets the label; the next press turns
  // the reading off (the state was kept), the one after on again.
  tapWidget(show);
  EXPECT_TRUE(waitUntil([&] { return temp->getText() == "-3.1"; }));
  tapWidget(micom->findWidget("button_back"));
  EXPECT_FALSE(micom->isShown());
  EXPECT_FALSE(p->tempTimer()->isRunning());
  EXPECT_EQ(temp->getText(), "MICOM_SHOW_TEMPERATURE");
  tapWidget(menu->findWidget("button_micom"));
  tapWidget(show);
  EXPECT_TRUE(p->tempOff());
  tapWidget(micom->findWidget("button_back"));

  // G-sensor: at rest nothing counts; the first reports of the program are
  // held back (about 2.5 s).
  writeSample(0, 0, 256);
  MMSWindow* gs = p->testWindow(ProductCtrl::kGsensor);
  MMSWidget* maxl[3] = {gs->findWidget("xMax"), gs->findWidget("yMax"), gs->findWidget("zMax")};
  MMSWidget* now[3] = {gs->findWidget("x"), gs->findWidget("y"), gs->findWidget("z")};
  const uint64_t shown = dashcam::mono_ms();
  tapWidget(menu->findWidget("button_gsensor"));
  EXPECT_TRUE(gs->isShown());
  ASSERT_TRUE(waitUntil([&] { return maxl[0]->getText() == "MAX: 0(0)"; }, 8000)) << maxl[0]->getText();
  EXPECT_GE(dashcam::mono_ms() - shown, 2400u);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(now[a]->getText(), "0");
    EXPECT_FALSE(isRed(maxl[a]));
  }
  // An impact on x: its activity passes the limit, its label turns red.
  ASSERT_EQ(cockpit::testing::runBoardsim("gsensor", {"impact", "2", "x"}), 0);
  ASSERT_TRUE(waitUntil([&] { return isRed(maxl[0]); }));
  usleep(700 * 1000);  // the window passes the impact
  EXPECT_GT(maxOf(maxl[0]), 21);
  EXPECT_FALSE(isRed(maxl[1])) << maxl[1]->getText();
  EXPECT_FALSE(isRed(maxl[2])) << maxl[2]->getText();
  const std::string xText = maxl[0]->getText();
  EXPECT_NE(xText.find("("), std::string::npos);
  EXPECT_GE(std::atoi(xText.c_str() + xText.find('(') + 1), 1) << xText;
  // Any offset button keeps all three largest values.
  tapWidget(gs->findWidget("write_offset_y"));
  EXPECT_EQ(appState.gsensorStorage.xOffset, maxOf(maxl[0]));
  EXPECT_EQ(appState.gsensorStorage.yOffset, maxOf(maxl[1]));
  EXPECT_EQ(appState.gsensorStorage.zOffset, maxOf(maxl[2]));
  tapWidget(gs->findWidget("button_back"));
  EXPECT_EQ(p->threadCtrl(), nullptr);
  // Resting on its side (y at -1 g), with the board's noise: no label turns
  // red, nothing counts; the reports now come at once.
  writeSample(0, -256, 0);
  std::thread rest([] { cockpit::testing::runBoardsim("gsensor", {"rest", "2", "--at", "0", "-256", "0"}); });
  tapWidget(menu->findWidget("button_gsensor"));
  EXPECT_FALSE(isRed(maxl[0])) << "shown again: white";
  ASSERT_TRUE(waitUntil([&] { return maxl[1]->getText().rfind("MAX: -", 0) != 0; }, 2000));
  rest.join();
  for (int a = 0; a < 3; ++a) {
    EXPECT_FALSE(isRed(maxl[a])) << maxl[a]->getText();
    EXPECT_LE(maxOf(maxl[a]), 21) << maxl[a]->getText();
    EXPECT_NE(maxl[a]->getText().find("(0)"), std::string::npos) << maxl[a]->getText();
  }
  tapWidget(gs->findWidget("button_back"));

  // Power off: the frame goes out and the board's supply is cut.
  tapWidget(menu->findWidget("button_micom"));
  tapWidget(micom->findWidget("button_06"));
  EXPECT_TRUE(waitUntil([&] { return readHostFile(at("/board/power")) == "poweroff\n"; }));
  EXPECT_EQ(cockpit::testing::micomLogCount(" power-off 03 00"), 1u);
}

}  // namespace
