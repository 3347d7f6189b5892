// The player, its capture and keep, and the image viewer, driven by
// injected touches on the simulated board against a scripted engine on the
// control queue: it records every code the screens send and answers as
// fenwix does (frames and fps at a start, the position, the channel
// switch, a known frame in the capture segment).
#include "screens/SetPlayerCtrl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/shm.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "board/ipc.h"
#include "gui/testing.h"
#include "mmswindowmanager.h"
#include "screens/ImgViewerCtrl.h"
#include "screens/SetBrowseCtrl.h"
#include "testing/screens.h"

namespace {

namespace fs = std::filesystem;
namespace M = dashcam;
using cockpit::testing::readHostFile;
using cockpit::testing::runHostTool;
using cockpit::testing::writeHostFile;

struct Sent {
  int32_t code, value;
  std::string text;
};

// The engine's side of the queue.
class ScriptedEngine {
 public:
  ScriptedEngine() : thread_([this] { run(); }) {}
  ~ScriptedEngine() {
    quit_ = true;
    thread_.join();
  }
  std::vector<Sent> take() {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard<std::mutex> l(m_);
    std::vector<Sent> out;
    out.swap(got_);
    return out;
  }
  std::vector<int32_t> codes() {
    std::vector<int32_t> out;
    for (const Sent& s : take()) out.push_back(s.code);
    return out;
  }
  bool waitFor(int32_t code, unsigned ms = 3000) {
    for (unsigned i = 0; i < ms / 5; ++i) {
      {
        std::lock_guard<std::mutex> l(m_);
        for (const Sent& s : got_)
          if (s.code == code) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void answer(int32_t code, int32_t value) {
    M::ControlMessage r;
    r.mailbox = M::MBOX_UI;
    r.code = code;
    r.value = value;
    appContext.systemMsgQ->putQ(r);
  }
  std::atomic<int> frames{1500}, fps{25}, pos{-1};
  std::atomic<int> captureAnswer{0};  // the confirmation's value; INT32_MIN: none
  // The frame copied into the capture segment for a size.
  std::function<void(uint8_t*, int, int)> frame = [](uint8_t* f, int w, int h) {
    std::memset(f, 128, size_t(w) * h * 3 / 2);
  };

 private:
  void run() {
    while (!quit_) {
      M::ControlMessage m;
      if (appContext.systemMsgQ->recvQ(&m, M::MBOX_SYSTEM, true) <= 0 &&
          appContext.systemMsgQ->recvQ(&m, M::MBOX_DISK, true) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      {
        std::lock_guard<std::mutex> l(m_);
        got_.push_back({m.code, m.value, m.text});
      }
      if (m.code == M::MSG_UI_PLAYER_START) {
        answer(M::MSG_UI_PLAYER_FRAMES, frames);
        answer(M::MSG_UI_PLAYER_FPS, fps);
      } else if (m.code == M::MSG_UI_PLAYER_POS && pos >= 0) {
        answer(M::MSG_UI_PLAYER_POS, pos);
      } else if (m.code == M::MSG_UI_PLAYER_SWITCH) {
        answer(M::MSG_UI_PLAYER_CHANNEL, 1);
      } else if (m.code == M::MSG_UI_PLAYER_CAPTURE && captureAnswer != INT32_MIN) {
        const int w = m.value == 1 ? 1920 : 1280, h = m.value == 1 ? 1080 : 720;
        const int id = shmget(board::ipc_key(M::SHM_CAPTURE_KEY), M::SHM_CAPTURE_SIZE, 0);
        if (id >= 0) {
          void* p = shmat(id, nullptr, 0);
          if (p != reinterpret_cast<void*>(-1)) {
            frame(static_cast<uint8_t*>(p), w, h);
            shmdt(p);
          }
        }
        answer(M::MSG_UI_PLAYER_CAPTURE_CFM, captureAnswer);
      }
    }
  }
  std::atomic<bool> quit_{false};
  std::mutex m_;
  std::vector<Sent> got_;
  std::thread thread_;
};

class PlayerTest : public cockpit::testing::ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    for (const char* d : {"Driving", "Event", "Parking", "Keeping", "Images"})
      fs::create_directories(at(std::string("/mnt/SD0/") + d));
    signup_.onSubscription.connect([](MMSEvent* ev) {
      const std::string status = ev->getData("status"), value = ev->getData("value");
      auto& l = appContext.ctrlList;
      for (size_t i = 0; i < l.size(); ++i)
        if (l[i]->playerEventKind == BaseCtrl::kPlayerEvent) l[i]->runRecordEvent(status, value);
    });
    signup_.executeSubscription();
    appContext.systemMsgQ->start();
    browser_ = new SetBrowseCtrl();
    player_ = browser_->playerOf();
    engine_ = new ScriptedEngine();
  }
  void TearDown() override {
    delete engine_;
    delete browser_;
    appContext.ctrlList.clear();
    const int id = shmget(board::ipc_key(M::SHM_CAPTURE_KEY), 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    ScreensTest::TearDown();
  }
  void put(const std::string& rel, const std::string& bytes = "data") {
    ASSERT_TRUE(writeHostFile(at("/mnt/SD0/" + rel), bytes));
  }
  void tapAt(int x, int y) {
    // A touch while an action runs is dropped: wait for the last one.
    ASSERT_TRUE(waitUntil([&] { return !player_->inputTimer->isRunning() && !player_->isInputPending(); }, 15000));
    gui::testing::tap(x, y);
    ASSERT_TRUE(gui::testing::wait_idle());
    ASSERT_TRUE(waitUntil([&] { return !player_->inputTimer->isRunning() && !player_->isInputPending(); }, 15000));
  }
  void tapWidget(MMSWidget* w) {
    ASSERT_NE(nullptr, w);
    auto [x, y] = centre(w);
    tapAt(x, y);
  }
  MMSWidget* bottom(const char* n) { return player_->bottomWindowOf()->findWidget(n); }
  MMSWidget* body(const char* n) { return player_->bodyWindowOf()->findWidget(n); }
  std::string text(MMSWidget* w) { return w->getText(); }
  // Opens the browser on the card and plays its entry `index` by a tap;
  // waits for the engine's frames and fps to be taken.
  void play(int index, bool drivingTab = false) {
    if (browser_->window() == nullptr) browser_->showCurrWindows(true);
    if (drivingTab) browser_->loadDirFileLists("/mnt/SD0/Driving", "NOR");
    appContext.popupCtrl->showWindow(false, false);
    ASSERT_TRUE(waitUntil([&] { return !appContext.popupCtrl->isPopupBusy(); }, 8000)) << gui::testing::dump_scene();
    auto* items = dynamic_cast<MMSMenuWidget*>(browser_->window()->findWidget("file_items"));
    ASSERT_NE(items, nullptr);
    auto [x, y] = centre(items->getItem(index));
    gui::testing::tap(x, y);
    ASSERT_TRUE(waitUntil([&] { return player_->topWindowOf() != nullptr && player_->totalSecondsOf() > 0; }));
    ASSERT_TRUE(waitUntil([&] { return !appContext.popupCtrl->isPopupBusy(); }));
  }
  // One "pos" report through the queue, as the poll brings it.
  void position(int p) {
    engine_->answer(M::MSG_UI_PLAYER_POS, p);
    ASSERT_TRUE(waitUntil([&] { return player_->currentSecondsOf() == p * player_->totalSecondsOf() / 100 || p >= 100; }));
    ASSERT_TRUE(gui::testing::wait_idle());
  }
  // Taps keep and answers its question (nullptr: none expected; "": its
  // time runs out); the notices after it run their two seconds.
  void keep(const char* answer) {
    std::atomic<bool> done{false};
    std::thread keeper([&] {
      tapWidget(bottom("btn-keep"));
      done = true;
    });
    if (answer != nullptr) {
      std::pair<int, int> at{-1, -1};
      const bool asked = waitUntil([&] {
        bool q = false;
        appContext.popupCtrl->withCurrentWindow([&](MMSWindow* w) {
          q = w && w->findWidget("popup_yes") && w->isShown();
          if (q && *answer != '\0') at = centre(w->findWidget(answer));
        });
        return q;
      });
      EXPECT_TRUE(asked);
      if (asked && *answer == '\0') {
        gui::testing::fire_popup_timer(appContext.popupCtrl->baseWindow());
      } else if (asked) {
        gui::testing::tap(at.first, at.second);
      }
    }
    keeper.join();
  }
  static int count(const std::vector<int32_t>& v, int32_t code) { return int(std::count(v.begin(), v.end(), code)); }

  MMSEventSignup signup_{"VONKINPUTEVENT.PLAYER"};
  SetBrowseCtrl* browser_ = nullptr;
  SetPlayerCtrl* player_ = nullptr;
  ScriptedEngine* engine_ = nullptr;
};

TEST_F(PlayerTest, StartTimesBarAndBallFollowTheReports) {
  put("Driving/20261223-120000_NOR_D1.avi");
  play(0);
  std::vector<Sent> s = engine_->take();
  auto start = std::find_if(s.begin(), s.end(), [](const Sent& m) { return m.code == M::MSG_UI_PLAYER_START; });
  ASSERT_NE(start, s.end());
  EXPECT_EQ(start->text, "/mnt/SD0/Driving/20261223-120000_NOR_D1.avi");
  EXPECT_EQ(text(player_->topWindowOf()->findWidget("filename")), "20261223-120000_NOR_D1.avi");
  EXPECT_EQ(text(bottom("alltime")), "01:00");
  EXPECT_EQ(text(bottom("currtime")), "00:00");
  // The body is the colour key, blending on, the poll running, the
  // display kept awake.
  EXPECT_EQ(player_->bodyWindowOf()->getBgColor(), MMSFBColor(255, 0, 255, 255));
  EXPECT_EQ(player_->bodyWindowOf()->getBgImagePath(), "");
  EXPECT_TRUE(std::any_of(s.begin(), s.end(), [](const Sent& m) { return m.code == M::MSG_UI_SET_BLEND && m.value == 1; }));
  EXPECT_TRUE(player_->positionTimer()->isRunning());
  EXPECT_EQ(gui::testing::timer_interval(player_->positionTimer()), 250u);
  EXPECT_FALSE(appContext.displayTimer->isRunning());
  EXPECT_FALSE(body("btn-rearcam")->isVisible()) << "a one-camera file";
  ASSERT_TRUE(gui::testing::fire_timer(player_->positionTimer()));
  EXPECT_TRUE(engine_->waitFor(M::MSG_UI_PLAYER_POS));
  struct Case {
    int pos;
    const char* curr;
    int bar;
  };
  for (const Case& c : {Case{50, "00:30", 177}, Case{0, "00:00", 2}, Case{99, "00:59", 350}}) {
    SCOPED_TRACE(c.pos);
    position(c.pos);
    EXPECT_EQ(text(bottom("currtime")), c.curr);
    EXPECT_EQ(player_->progressWindowOf()->getGeometry().w, c.bar);
    EXPECT_EQ(player_->ballWindowOf()->getGeometry().x, c.bar + 50);
    EXPECT_EQ(player_->ballWindowOf()->getGeometry().y, 192);
  }
  // 100 % stops the poll and leaves the bar; the lock is free again.
  position(100);
  EXPECT_FALSE(player_->positionTimer()->isRunning());
  EXPECT_EQ(player_->progressWindowOf()->getGeometry().w, 350);
  position(50);
  EXPECT_EQ(player_->progressWindowOf()->getGeometry().w, 177);
  // A rate of 0 gives no duration: every touch is skipped until the next file.
  player_->runRecordEvent("frames", "1500");
  player_->runRecordEvent("fps", "0");
  EXPECT_EQ(text(bottom("alltime")), "00:00");
  player_->runRecordEvent("pos", "50");
  EXPECT_EQ(player_->currentSecondsOf(), 0);
  engine_->take();
  tapWidget(bottom("btn-rewind"));
  EXPECT_EQ(count(engine_->codes(), M::MSG_UI_PLAYER_START), 0);
  player_->runRecordEvent("fps", "25");
  position(50);
  EXPECT_EQ(text(bottom("currtime")), "00:30");
}

TEST_F(PlayerTest, SeeksOnTheBarOnlyInsideItsMiddleWhilePlayingOneAtATime) {
  put("Driving/20261223-120000_NOR_D1.avi");
  play(0);
  position(50);
  const MMSFBRectangle bar = bottom("progress_bar")->getGeometry();
  const MMSFBRectangle win = player_->bottomWindowOf()->getGeometry();
  auto at = [&](int percent) { return win.x + bar.x + (bar.w * percent + 99) / 100; };
  const int y = win.y + 20;
  engine_->take();
  struct Case {
    int percent;
    bool sends;
  };
  for (const Case& c : {Case{3, false}, Case{97, false}, Case{50, true}}) {
    SCOPED_TRACE(c.percent);
    tapAt(at(c.percent), y);
    std::vector<Sent> s = engine_->take();
    const bool seek = std::any_of(s.begin(), s.end(), [&](const Sent& m) {
      return m.code == M::MSG_UI_PLAYER_SEEK && m.value == c.percent;
    });
    EXPECT_EQ(seek, c.sends);
  }
  // One seek in flight until the next position.
  EXPECT_TRUE(player_->isSeekPending());
  tapAt(at(60), y);
  EXPECT_EQ(count(engine_->codes(), M::MSG_UI_PLAYER_SEEK), 0);
  position(50);
  tapAt(at(60), y);
  EXPECT_EQ(count(engine_->codes(), M::MSG_UI_PLAYER_SEEK), 1);
  position(50);
  // Paused: no seek.
  tapWidget(bottom("btn-play"));
  ASSERT_FALSE(player_->isPlaying());
  EXPECT_EQ(bottom("btn-play")->getImage(MMSLOOK_NORMAL), "share/images/Player/play-n.png");
  engine_->take();
  tapAt(at(40), y);
  EXPECT_EQ(count(engine_->codes(), M::MSG_UI_PLAYER_SEEK), 0);
}

TEST_F(PlayerTest, ButtonsCamerasNeighboursEndOfFileAndBack) {
  put("Driving/20261223-120000_NOR_F2.avi");
  put("Driving/20261223-120100_NOR_D1.avi");
  put("Driving/20261223-120200_NOR_D1.avi");
  play(0);
  position(50);
  // A two-camera file: rear once, then only front switches back.
  EXPECT_TRUE(body("btn-rearcam")->isVisible());
  engine_->take();
  tapWidget(body("btn-rearcam"));
  EXPECT_FALSE(player_->isFront());
  tapWidget(body("btn-rearcam"));
  tapWidget(body("btn-frontcam"));
  EXPECT_TRUE(player_->isFront());
  EXPECT_EQ(count(engine_->codes(), M::MSG_UI_PLAYER_SWITCH), 2);
  // A tap on the picture hides the controls, another shows them.
  tapAt(240, 140);
  EXPECT_FALSE(player_->areControlsShown());
  EXPECT_FALSE(player_->bottomWindowOf()->isShown());
  EXPECT_FALSE(body("btn-zoom")->isVisible());
  tapAt(240, 140);
  EXPECT_TRUE(player_->areControlsShown());
  EXPECT_TRUE(player_->bottomWindowOf()->isShown());
  EXPECT_TRUE(body("btn-rearcam")->isVisible());
  // Wind plays the next entry; its end then brings nothing more of the
  // player's own (the rewind/wind request stands until the next file).
  tapWidget(bottom("btn-wind"));
  ASSERT_TRUE(waitUntil([&] { return player_->playPathOf().find("120100") != std::string::npos; }));
  position(50);
  tapWidget(bottom("btn-rewind"));
  ASSERT_TRUE(waitUntil([&] { return player_->playPathOf().find("120000") != std::string::npos; }));
  // The end of a file plays the next one.
  position(50);
  engine_->take();
  engine_->answer(M::MSG_UI_PLAYER_END, 0);
  ASSERT_TRUE(waitUntil([&] { return player_->playPathOf().find("120100") != std::string::npos; }));
  EXPECT_EQ(count(engine_->codes(), M::MSG_UI_PLAYER_START), 1);
  // Back while paused: resume, then pause again, and the browser returns.
  position(50);
  tapWidget(bottom("btn-play"));
  engine_->take();
  tapWidget(bottom("btn-back"));
  EXPECT_EQ(count(engine_->codes(), M::MSG_UI_PLAYER_PAUSE), 2);
  EXPECT_EQ(player_->topWindowOf(), nullptr);
  EXPECT_EQ(appContext.screenStack.size(), 1u);
  EXPECT_FALSE(player_->positionTimer()->isRunning());
  // Back while playing: one pause.
  appContext.popupCtrl->showWindow(false, false);
  play(2);
  position(50);
  engine_->take();
  tapWidget(bottom("btn-back"));
  EXPECT_EQ(count(engine_->codes(), M::MSG_UI_PLAYER_PAUSE), 1);
  // The last entry's end closes the player.
  appContext.popupCtrl->showWindow(false, false);
  play(2);
  engine_->answer(M::MSG_UI_PLAYER_END, 0);
  ASSERT_TRUE(waitUntil([&] { return player_->topWindowOf() == nullptr; }));
  EXPECT_EQ(appContext.screenStack.size(), 1u);
  EXPECT_TRUE(appContext.displayTimer->isRunning());
}

TEST_F(PlayerTest, APathLongerThanTheMessageIsRefusedNotCut) {
  put("Driving/20261223-120000_NOR_D1.avi");
  play(0);
  engine_->take();
  player_->playFile("/mnt/SD0/Driving/" + std::string(40, 'x') + "/20261223-120000_NOR_D1.avi");
  EXPECT_EQ(count(engine_->codes(), M::MSG_UI_PLAYER_START), 0);
  EXPECT_EQ(player_->playPathOf(), "/mnt/SD0/Driving/20261223-120000_NOR_D1.avi");
}

// ---- Capture ----

// The pixel (x, y) of a JPEG as ImageMagick reads it.
std::array<int, 3> pixelOf(const std::string& file, int x, int y) {
  std::string out;
  runHostTool({"/usr/bin/convert", file, "-format", "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) +
                                                  "}.r)] %[fx:int(255*p{" + std::to_string(x) + "," +
                                                  std::to_string(y) + "}.g)] %[fx:int(255*p{" + std::to_string(x) +
                                                  "," + std::to_string(y) + "}.b)]",
               "info:"},
              &out);
  std::array<int, 3> px{-1, -1, -1};
  std::sscanf(out.c_str(), "%d %d %d", &px[0], &px[1], &px[2]);
  return px;
}

std::string probeSize(const std::string& file) {
  std::string out;
  runHostTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
               "-of", "csv=p=0", file},
              &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(PlayerTest, ConversionFollowsItsTableAtTheEdges) {
  // Luma 128 with both chroma planes at 255: red and blue clamp high, green low.
  struct Case {
    uint8_t y, first, second;
    std::array<int, 3> rgb;
  };
  const Case cases[] = {{128, 128, 128, {128, 128, 128}},
                        {128, 255, 255, {255, 0, 255}},
                        {100, 128, 160, {155, 77, 100}},  // U +32: R = 100 + 55.4, G = 100 - 22.3
                        {0, 0, 0, {0, 179, 0}}};           // U, V -128: G = 89.3 + 90 = 179.3
  for (const Case& c : cases) {
    uint8_t frame[4 * 2 + 2 + 2];
    std::memset(frame, c.y, 8);
    std::memset(frame + 8, c.first, 2);
    std::memset(frame + 10, c.second, 2);
    uint8_t rgb[4 * 2 * 3] = {};
    ASSERT_TRUE(SetPlayerCtrl::yuvToRgb(frame, rgb, 4, 2));
    EXPECT_EQ((std::array<int, 3>{rgb[21], rgb[22], rgb[23]}), c.rgb) << int(c.y) << " " << int(c.first) << " " << int(c.second);
  }
  uint8_t rgb[3];
  EXPECT_FALSE(SetPlayerCtrl::yuvToRgb(nullptr, rgb, 2, 2));
  EXPECT_FALSE(SetPlayerCtrl::yuvToRgb(rgb, rgb, 1, 2));
}

TEST_F(PlayerTest, CapturesWriteTheFrameAsJpegNamedByTimeAndCamera) {
  put("Driving/20261223-120000_NOR_F2.avi");
  fs::remove_all(at("/mnt/SD0/Images"));  // made when missing
  // A gradient of luma across, saturated chroma in the top half.
  engine_->frame = [](uint8_t* f, int w, int h) {
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) f[size_t(i) * w + j] = uint8_t(j * 255 / (w - 1));
    const size_t ys = size_t(w) * h, cs = ys / 4;
    for (size_t k = 0; k < cs; ++k) {
      const bool top = k < cs / 2;
      f[ys + k] = top ? 255 : 128;
      f[ys + cs + k] = top ? 255 : 128;
    }
  };
  play(0);
  position(50);
  struct Case {
    bool rear;
    const char* suffix;
    const char* size;
  };
  for (const Case& c : {Case{false, "_IMG_C1.jpg", "1920,1080"}, Case{true, "_IMG_C2.jpg", "1280,720"}}) {
    SCOPED_TRACE(c.suffix);
    if (c.rear) {
      tapWidget(body("btn-rearcam"));
      position(50);
    }
    engine_->take();
    tapWidget(body("btn-capture"));
    ASSERT_TRUE(waitUntil([&] { return !player_->lastCapture().empty() && player_->captureModeOf() == 0; }, 8000));
    const std::string file = at(player_->lastCapture());
    EXPECT_NE(file.find(c.suffix), std::string::npos) << file;
    EXPECT_EQ(probeSize(file), c.size);
    const int w = c.rear ? 1280 : 1920, h = c.rear ? 720 : 1080;
    // Saturated top: magenta; grey bottom: the luma ramp (JPEG tolerance).
    auto top = pixelOf(file, w / 2, h / 8);
    EXPECT_GT(top[0], 240);
    EXPECT_LT(top[1], 15);
    EXPECT_GT(top[2], 240);
    for (int x : {w / 8, w / 2, w * 7 / 8}) {
      auto px = pixelOf(file, x, h * 7 / 8);
      const int want = x * 255 / (w - 1);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], want, 6) << x;
    }
    // Paused for the frame, playing again after.
    std::vector<int32_t> codes = engine_->codes();
    EXPECT_EQ(count(codes, M::MSG_UI_PLAYER_PAUSE), 2);
    EXPECT_TRUE(player_->isPlaying());
    EXPECT_TRUE(player_->positionTimer()->isRunning());
    fs::remove(file);
  }
}

TEST_F(PlayerTest, AStrayLateOrFailedCaptureReportWritesNothing) {
  put("Driving/20261223-120000_NOR_D1.avi");
  play(0);
  position(50);
  auto images = [&] { return std::distance(fs::directory_iterator(at("/mnt/SD0/Images")), fs::directory_iterator{}); };
  // No request pending.
  engine_->answer(M::MSG_UI_PLAYER_CAPTURE_CFM, 0);
  // A failure answer: nothing written, playback resumed.
  engine_->captureAnswer = -1;
  tapWidget(body("btn-capture"));
  ASSERT_TRUE(waitUntil([&] { return player_->captureModeOf() == 0 && player_->isPlaying(); }, 5000));
  // No answer at all: the mode stands, "pos" is ignored, and a late answer
  // after the windows went writes nothing.
  engine_->captureAnswer = INT32_MIN;
  engine_->take();
  ASSERT_TRUE(waitUntil([&] { return !appContext.popupCtrl->isPopupBusy(); }));
  tapWidget(body("btn-capture"));
  ASSERT_TRUE(engine_->waitFor(M::MSG_UI_PLAYER_CAPTURE));
  EXPECT_EQ(player_->captureModeOf(), 2);
  appContext.popupCtrl->showWindow(false, false);
  player_->showCurrWindows(false);
  engine_->answer(M::MSG_UI_PLAYER_CAPTURE_CFM, 0);
  gui::testing::wait_idle();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(images(), 0);
}

// ---- Keep ----

TEST_F(PlayerTest, KeepCopiesIntoKeepingByFolderStateAndAnswer) {
  enum Answer { None, Yes, No, TimeOut };
  struct Case {
    int kept;
    Answer answer;
    std::vector<std::string> after;
    bool diskKeep;
  };
  const std::string mine = "20261223-120000_KEP_D1.avi";
  auto old = [](int i) { return "20261222-1" + std::to_string(i) + "0000_KEP_D1.avi"; };
  const Case cases[] = {
      {0, None, {mine}, true},
      {4, None, {old(0), old(1), old(2), old(3), mine}, true},
      {5, Yes, {mine, "notes.txt"}, true},
      {5, No, {old(1), old(2), old(3), old(4), mine}, true},
      {5, TimeOut, {old(1), old(2), old(3), old(4), mine}, true},
  };
  const std::string bytes(300000, 'v');
  put("Driving/20261223-120000_NOR_D1.avi", bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kept) + " kept, answer " + std::to_string(c.answer));
    fs::remove_all(at("/mnt/SD0/Keeping"));
    fs::create_directories(at("/mnt/SD0/Keeping"));
    for (int i = 0; i < c.kept; ++i) put("Keeping/" + old(i));
    if (c.kept == 5) put("Keeping/notes.txt");  // not a recording: emptying leaves it
    std::vector<std::string> want = c.after;
    // The first kept file by name is a recording (digits sort first), so
    // the note stays unless the folder's recordings are all removed.
    if (c.kept == 5 && c.answer != Yes) want.push_back("notes.txt");
    std::sort(want.begin(), want.end());
    play(0, true);
    position(50);
    engine_->take();
    keep(c.answer == None ? nullptr : c.answer == Yes ? "popup_yes" : c.answer == No ? "popup_no" : "");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(at("/mnt/SD0/Keeping"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, want);
    EXPECT_TRUE(readHostFile(at("/mnt/SD0/Keeping/" + mine)) == bytes) << "a byte-equal copy";
    std::vector<Sent> s = engine_->take();
    EXPECT_EQ(std::any_of(s.begin(), s.end(), [](const Sent& m) { return m.code == M::MSG_UI_DISK_KEEP; }), c.diskKeep);
    EXPECT_TRUE(player_->isPlaying());
    // A second keep of the same file copies nothing.
    const auto before = names;
    keep(nullptr);
    names.clear();
    for (const auto& e : fs::directory_iterator(at("/mnt/SD0/Keeping"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, before);
    appContext.popupCtrl->showWindow(false, true);
    player_->showCurrWindows(false);
    browser_->showCurrWindows(false);
  }
}

TEST_F(PlayerTest, AKeepCutShortLeavesNoPartialFileAndSaysNoSuccess) {
  put("Driving/20261223-120000_NOR_D1.avi", std::string(2 << 20, 'v'));
  play(0);
  position(50);
  // A file-size limit below the recording's size: the copy fails part-way.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{}, lim{};
  getrlimit(RLIMIT_FSIZE, &old);
  lim = old;
  lim.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &lim);
  keep(nullptr);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_TRUE(fs::is_empty(at("/mnt/SD0/Keeping")));
  MMSWindow* w = appContext.popupCtrl->currentWindow();
  EXPECT_TRUE(w == nullptr || !w->isShown()) << "no success popup";
  // With room again the next keep works.
  keep(nullptr);
  EXPECT_EQ(fs::file_size(at("/mnt/SD0/Keeping/20261223-120000_KEP_D1.avi")), size_t(2 << 20));
}

// ---- Viewer ----

// A JPEG of w x h: left half red, right half blue.
void writeTwoColourJpeg(const std::string& file, int w, int h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      uint8_t* p = &rgb[(size_t(i) * w + j) * 3];
      p[0] = j < w / 2 ? 230 : 20;
      p[1] = 20;
      p[2] = j < w / 2 ? 20 : 230;
    }
  ASSERT_TRUE(SetPlayerCtrl::writeJpeg(file, rgb.data(), w, h, 90));
}

TEST_F(PlayerTest, TheViewerZoomsInFourStepsAndGoesBack) {
  writeTwoColourJpeg(at("/mnt/SD0/Images/20261223-120000_IMG_C1.jpg"), 1920, 1080);
  browser_->showCurrWindows(true);
  auto* items = dynamic_cast<MMSMenuWidget*>(browser_->window()->findWidget("file_items"));
  auto [ix, iy] = centre(items->getItem(0));
  gui::testing::tap(ix, iy);
  ImgViewerCtrl* v = player_->viewer();
  ASSERT_TRUE(waitUntil([&] { return v->isLoaded(); }));
  MMSWidget* label = v->topWindowOf()->findWidget("filename");
  EXPECT_EQ(label->getText(), "20261223-120000_IMG_C1.jpg");
  auto tapV = [&](int x, int y) {
    gui::testing::tap(x, y);
    ASSERT_TRUE(gui::testing::wait_idle());
    ASSERT_TRUE(waitUntil([&] { return !v->inputTimer->isRunning() && !v->isBusy(); }));
  };
  // Outside zoom mode a tap on the picture does nothing.
  tapV(240, 100);
  EXPECT_EQ(v->zoomLevelOf(), 0);
  auto [zx, zy] = centre(v->bodyWindowOf()->findWidget("capture-zoom"));
  tapV(zx, zy);
  EXPECT_EQ(label->getText(), "x1");
  EXPECT_FALSE(v->bottomWindowOf()->isShown());
  // Step 2 at the top-left corner: offset 0; the bottom-right: the largest.
  tapV(5, 40);
  EXPECT_EQ(label->getText(), "x2");
  EXPECT_EQ(std::make_pair(ImgViewerCtrl::offsetX(), ImgViewerCtrl::offsetY()), std::make_pair(0, 0));
  const uint32_t corner = v->shownPixels()[0];
  EXPECT_GT((corner >> 16) & 0xff, 0xa0u) << "the red half fills the view";
  EXPECT_LT(corner & 0xff, 0x40u);
  tapV(240, 136);
  tapV(240, 136);
  tapV(240, 136);  // x4 wraps to x1: the whole picture
  EXPECT_EQ(label->getText(), "x1");
  EXPECT_EQ(std::make_pair(ImgViewerCtrl::offsetX(), ImgViewerCtrl::offsetY()), std::make_pair(0, 0));
  tapV(470, 265);
  EXPECT_EQ(std::make_pair(ImgViewerCtrl::offsetX(), ImgViewerCtrl::offsetY()), std::make_pair(480, 272));
  // The tapped point comes to the centre: (720, 408) of the x2 picture is
  // (1080, 612) of the x3 one, shown from (840, 476).
  tapV(240, 136);
  EXPECT_EQ(label->getText(), "x3");
  EXPECT_EQ(std::make_pair(ImgViewerCtrl::offsetX(), ImgViewerCtrl::offsetY()), std::make_pair(840, 476));
  // Back leaves zoom mode, a second back the viewer.
  auto [bx, by] = centre(v->bodyWindowOf()->findWidget("capture-back"));
  tapV(bx, by);
  EXPECT_TRUE(v->bodyWindowOf()->findWidget("capture-zoom")->isVisible());
  EXPECT_EQ(label->getText(), "20261223-120000_IMG_C1.jpg");
  tapV(bx, by);
  EXPECT_FALSE(v->isLoaded());
  EXPECT_EQ(appContext.screenStack.size(), 1u);
}

TEST_F(PlayerTest, APictureLargerThanItsNameOrBrokenIsHandledCleanly) {
  ImgViewerCtrl* v = player_->viewer();
  fs::create_directories(at("/tmp"));
  writeTwoColourJpeg(at("/tmp/big.jpg"), 2400, 1400);
  EXPECT_TRUE(v->showFileImage("/tmp/big.jpg", 1280, 720));
  EXPECT_EQ(std::make_pair(v->imageWidthOf(), v->imageHeightOf()), std::make_pair(2400, 1400));
  v->showCurrWindows(false);
  const std::string good = readHostFile(at("/tmp/big.jpg"));
  ASSERT_TRUE(writeHostFile(at("/tmp/broken.jpg"), good.substr(0, good.size() / 3)));
  ASSERT_TRUE(writeHostFile(at("/tmp/junk.jpg"), "not a picture"));
  for (const char* f : {"/tmp/broken.jpg", "/tmp/junk.jpg", "/tmp/missing.jpg"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(v->showFileImage(f, 1920, 1080));
    v->showCurrWindows(false);
  }
  // The zoom frame is read once and removed; a link in its place is not read.
  writeTwoColourJpeg(at("/tmp/zoom.jpg"), 1280, 720);
  EXPECT_TRUE(v->showCaptureImage("20261223-120000_NOR_D1.avi", 1280, 720));
  EXPECT_FALSE(fs::exists(at("/tmp/zoom.jpg")));
  v->showCurrWindows(false);
  fs::create_symlink(at("/tmp/big.jpg"), at("/tmp/zoom.jpg"));
  EXPECT_FALSE(v->showCaptureImage("20261223-120000_NOR_D1.avi", 1280, 720));
  EXPECT_TRUE(fs::exists(at("/tmp/big.jpg")));
}

TEST_F(PlayerTest, ADisplayTimeOutWithThePlayerOrViewerOpenUnwindsTheStack) {
  put("Driving/20261223-120000_NOR_D1.avi");
  play(0);
  position(50);
  ASSERT_EQ(appContext.screenStack.size(), 2u);
  timeOut(nullptr);
  EXPECT_TRUE(appContext.screenStack.empty());
  EXPECT_EQ(player_->topWindowOf(), nullptr);
  EXPECT_EQ(browser_->window(), nullptr);
  EXPECT_FALSE(player_->positionTimer()->isRunning());
  // The zoom view over the player.
  appContext.popupCtrl->showWindow(false, false);
  play(0);
  position(50);
  tapWidget(body("btn-zoom"));
  ASSERT_TRUE(waitUntil([&] { return player_->viewer()->isLoaded(); }, 5000));
  EXPECT_EQ(appContext.screenStack.size(), 3u);
  timeOut(nullptr);
  EXPECT_TRUE(appContext.screenStack.empty());
  EXPECT_FALSE(player_->viewer()->isLoaded());
  EXPECT_EQ(player_->topWindowOf(), nullptr);
}


// The keep question and the viewer at x2, in English and Korean, as the
// driver sees them (kept under $SCREENSHOT_DIR for a look); ImageMagick
// checks the question's text is drawn on its panel.
TEST_F(PlayerTest, ScreenshotsOfTheKeepQuestionAndTheViewerInTwoLanguages) {
  const char* dir = std::getenv("SCREENSHOT_DIR");
  const std::string shots = dir ? dir : at("/tmp");
  fs::create_directories(shots);
  writeTwoColourJpeg(at("/mnt/SD0/Images/20261223-120000_IMG_C1.jpg"), 1920, 1080);
  for (const auto& [code, name] : {std::pair<int, const char*>{2, "en"}, {1, "ko"}}) {
    SCOPED_TRACE(name);
    MMSWindowManager::instance()->getTranslator()->setTargetLang(code);
    ASSERT_TRUE(appContext.popupCtrl->show_L2_Window(10, "POPUP_KEEP_FOLDER_STR1", "POPUP_KEEP_FOLDER_STR2",
                                                     "share/images/popup/popup-L/folder-empty.png"));
    ASSERT_TRUE(gui::testing::wait_idle());
    const std::string q = shots + "/keep-question-" + name + ".png";
    ASSERT_EQ(cockpit::testing::runBoardsim("screenshot", {q}), 0);
    std::string sd;
    ASSERT_EQ(runHostTool({"/usr/bin/convert", q, "-crop", "300x40+150+110", "-colorspace", "Gray", "-format",
                           "%[fx:standard_deviation]", "info:"},
                          &sd),
              0);
    EXPECT_GT(std::stod(sd), 0.05) << "the question's text is drawn";
    appContext.popupCtrl->showWindow(false, true);
    ASSERT_TRUE(waitUntil([&] { return !appContext.popupCtrl->isPopupBusy(); }, 5000));
    ImgViewerCtrl* v = player_->viewer();
    ASSERT_TRUE(v->showFileImage("/mnt/SD0/Images/20261223-120000_IMG_C1.jpg", 1920, 1080));
    auto tapV = [&](int x, int y) {
      gui::testing::tap(x, y);
      ASSERT_TRUE(gui::testing::wait_idle());
      ASSERT_TRUE(waitUntil([&] { return !v->inputTimer->isRunning() && !v->isBusy(); }));
    };
    auto [zx, zy] = centre(v->bodyWindowOf()->findWidget("capture-zoom"));
    tapV(zx, zy);
    tapV(240, 136);
    ASSERT_EQ(v->topWindowOf()->findWidget("filename")->getText(), "x2");
    const std::string z = shots + "/viewer-x2-" + name + ".png";
    ASSERT_EQ(cockpit::testing::runBoardsim("screenshot", {z}), 0);
    // The centre of the two-colour picture at x2: red on the left, blue on the right.
    std::string px;
    ASSERT_EQ(runHostTool({"/usr/bin/convert", z, "-format", "%[fx:p{100,150}.r>0.6&&p{380,150}.b>0.6]", "info:"}, &px), 0);
    EXPECT_EQ(px, "1");
    v->showCurrWindows(false);
  }
  MMSWindowManager::instance()->getTranslator()->setTargetLang(2);
}

}  // namespace
