// Playback on the real fenwix through cockpit's codes: the reports, a paused
// frame copied into segment 2580 judged against ffmpeg's decode, the screen
// as `boardsim screenshot` shows it during playback and in live view (judged
// with ImageMagick against ffmpeg's picture), and a random command stress
// that must leave the system loop answering and the power-off in its bound.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <random>

#include "board/ipc.h"
#include "testing/engine.h"
#include "playback/playback_test_support.h"

namespace fenwix {
namespace {

using namespace enginetest;
using namespace pbtest;
namespace M = dashcam;

struct ShownLine {
  uint64_t n = 0, us = 0;
  std::string size, kind, md5;
};

std::vector<ShownLine> shown_log(const board::testing::TempBoard& b) {
  std::vector<ShownLine> out;
  std::istringstream in(read_text(b.at("/board/display/shown.log")));
  ShownLine l;
  while (in >> l.n >> l.us >> l.size >> l.kind >> l.md5) out.push_back(l);
  return out;
}

// Fills the GUI layer: the colour key everywhere, a white bar on top, as the
// player screen leaves the picture area to the video layer.
void draw_gui(const board::testing::TempBoard& b, uint32_t key) {
  std::vector<uint32_t> px(480 * 272, 0xFF000000u | key);
  for (int i = 0; i < 480 * 24; ++i) px[size_t(i)] = 0xFFFFFFFFu;
  std::ofstream(b.at("/dev/fb0"), std::ios::binary | std::ios::in | std::ios::out)
      .write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size() * 4));
}

std::string shot(const board::testing::TempBoard& b, const char* name) {
  const std::string out = b.at(std::string("/board/") + name);
  EXPECT_EQ(run_boardsim({"screenshot", b.root(), out}), 0);
  // Kept for a look: PLAYBACK_SHOTS=DIR copies each screenshot there.
  if (const char* keep = std::getenv("PLAYBACK_SHOTS"))
    testmedia::run_host({"/bin/cp", out, std::string(keep) + "/" + name}, nullptr, nullptr);
  return out;
}

// ImageMagick's mean brightness (0..1) of a region of a PNG.
double mean(const std::string& png, int x, int y, int w, int h) {
  std::string o, e;
  const std::string geom = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                           std::to_string(y);
  testmedia::run_host({"/usr/bin/convert", png, "-crop", geom, "+repage", "-format", "%[fx:mean]", "info:"}, &o, &e);
  return o.empty() ? -1 : std::atof(o.c_str());
}

// ImageMagick's normalised RMSE between two regions of the same size.
double rmse(const std::string& a, const std::string& b2, const std::string& geom) {
  std::string o, e;
  testmedia::run_host({"/usr/bin/compare", "-metric", "RMSE", a + "[" + geom + "]", b2 + "[" + geom + "]", "null:"}, &o,
                      &e);
  // "1234.5 (0.0188)" on standard error.
  auto p = e.find('(');
  return p == std::string::npos ? -1 : std::atof(e.c_str() + p + 1);
}

class PlaybackEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(ui.ok());
  }
  void start(bool small) {
    if (small) use_one_small_camera(b);
    ui.burst(1, 0);
    pid = start_fenwix(b);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ui.wait(M::MSG_UI_SWITCH_NOR_CFM, 20000)) << ui.seen() << log_tail(b);
  }
  void TearDown() override {
    if (pid > 0) {
      ui.send(M::MSG_POWER_OFF);
      EXPECT_TRUE(stop_reaped(pid, 10000)) << log_tail(b);
    }
  }
  bool play(const std::string& logical) {
    ControlMessage m{};
    m.mailbox = M::MBOX_SYSTEM;
    m.code = M::MSG_UI_PLAYER_START;
    std::snprintf(m.text, sizeof m.text, "%s", logical.c_str());
    return dashcam::msgq_send(ui.queue(), m) == 0;
  }
  board::testing::TempBoard b;
  Cockpit ui;
  pid_t pid = -1;
};

TEST_F(PlaybackEngine, PausedFrameGoesIntoTheSegmentAndTheScreenShowsThePicture) {
  start(true);
  auto r = make_recording(b, "20260101-130000_NOR_D2.avi", 60, 15, true, 1280, 720, 640, 360);
  ASSERT_GT(r.frames, 0);
  const auto want = ffmpeg_md5(r.host, 0);
  std::ofstream(b.at("/board/display/record_frames"));
  ui.send(M::MSG_UI_SET_COLORKEY, 1);  // (255, 0, 255)
  draw_gui(b, 0xFF00FF);
  // A path outside the recordings is refused, and said to have ended.
  ui.clear();
  ASSERT_TRUE(play("/mnt/SD0/Driving/../../etc/passwd"));
  ASSERT_TRUE(ui.wait(M::MSG_UI_PLAYER_END, 3000)) << ui.seen();
  ui.clear();
  ASSERT_TRUE(play(r.logical));
  ASSERT_TRUE(ui.wait(M::MSG_UI_PLAYER_FPS, 5000)) << ui.seen();
  EXPECT_NE(std::find(ui.codes().begin(), ui.codes().end(), M::MSG_UI_PLAYER_FRAMES), ui.codes().end());
  ASSERT_TRUE(wait_for([&] { return shown_log(b).size() >= 20; }, 5000)) << log_tail(b);
  ui.send(M::MSG_UI_PLAYER_PAUSE);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto held = shown_log(b);
  ASSERT_FALSE(held.empty());
  const int k = index_of(want, held.back().md5);
  ASSERT_GE(k, 0) << "every shown frame is one of ffmpeg's";

  // The capture: the player creates the segment, fenwix fills and confirms.
  const int id = shmget(board::ipc_key(M::SHM_CAPTURE_KEY), M::SHM_CAPTURE_SIZE, IPC_CREAT | board::kIpcMode);
  ASSERT_GE(id, 0);
  auto* seg = static_cast<uint8_t*>(shmat(id, nullptr, 0));
  ASSERT_NE(seg, reinterpret_cast<uint8_t*>(-1));
  ui.clear();
  ui.send(M::MSG_UI_PLAYER_CAPTURE, 0);
  ControlMessage cfm{};
  bool got = false;
  for (int i = 0; i < 60 && !got; ++i)
    got = dashcam::msgq_recv_timeout(ui.queue(), M::MBOX_UI, &cfm, 100) == dashcam::RecvResult::Ok &&
          cfm.code == M::MSG_UI_PLAYER_CAPTURE_CFM;
  ASSERT_TRUE(got);
  EXPECT_EQ(cfm.value, 0);
  const std::string ref = ffmpeg_frame(r.host, 0, k);  // Y, U, V
  ASSERT_EQ(ref.size(), 1280u * 720 * 3 / 2);
  const size_t ys = 1280 * 720, cs = ys / 4;
  EXPECT_EQ(std::memcmp(seg, ref.data(), ys), 0) << "luma";
  EXPECT_EQ(std::memcmp(seg + ys, ref.data() + ys + cs, cs), 0) << "red difference (V) second";
  EXPECT_EQ(std::memcmp(seg + ys + cs, ref.data() + ys, cs), 0) << "blue difference (U) third";
  shmdt(seg);

  // The screen: the white bar of the GUI over the recorded picture.
  const std::string png = shot(b, "playback_screen.png");
  const std::string refpng = b.at("/board/ref.png");
  testmedia::run_host({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", r.host, "-map", "0:v:0", "-vf",
                       "select=eq(n\\," + std::to_string(k) + "),scale=480:272", "-frames:v", "1", refpng},
                      nullptr, nullptr);
  EXPECT_GT(mean(png, 0, 0, 480, 24), 0.99);
  const double d = rmse(png, refpng, "480x240+0+28");
  EXPECT_GE(d, 0);
  EXPECT_LT(d, 0.08) << "screenshot against ffmpeg's picture";

  // A capture while playing is refused with the failure value.
  ui.send(M::MSG_UI_PLAYER_PAUSE);
  ui.clear();
  ui.send(M::MSG_UI_PLAYER_CAPTURE, 0);
  got = false;
  for (int i = 0; i < 40 && !got; ++i)
    got = dashcam::msgq_recv_timeout(ui.queue(), M::MBOX_UI, &cfm, 100) == dashcam::RecvResult::Ok &&
          cfm.code == M::MSG_UI_PLAYER_CAPTURE_CFM;
  ASSERT_TRUE(got);
  EXPECT_EQ(cfm.value, -1);

  ui.clear();
  ui.send(M::MSG_UI_PLAYER_QUIT);
  ASSERT_TRUE(ui.wait(M::MSG_UI_PLAYER_QUIT, 5000)) << ui.seen();
  ui.clear();
  ui.send(M::MSG_UI_PLAYER_POS);
  ASSERT_TRUE(ui.wait(M::MSG_UI_PLAYER_POS, 2000));
}

TEST_F(PlaybackEngine, LiveViewShowsBothCamerasInTheLayoutTheSystemLoopSet) {
  start(false);  // front 1080p and rear 720p
  ui.send(M::MSG_UI_SET_COLORKEY, 1);
  draw_gui(b, 0xFF00FF);
  ui.send(M::MSG_UI_SET_LIVE_LAYOUT, 0);  // front with the rear in the corner
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::string pip = shot(b, "live_layout0.png");
  ui.send(M::MSG_UI_SET_LIVE_LAYOUT, 2);  // front alone
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::string alone = shot(b, "live_layout2.png");
  ui.send(M::MSG_UI_SET_DISPLAY_OUTPUT, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::string off = shot(b, "live_output_off.png");
  // The corner window (160 x 120, 8 from the edges) holds the rear picture
  // only in layout 0; the rest of the picture is the front camera in both.
  const std::string corner = "160x120+312+144", top = "300x100+0+30";
  EXPECT_GT(rmse(pip, alone, corner), 0.05);
  EXPECT_LT(rmse(pip, alone, top), 0.08);
  EXPECT_GT(mean(alone, 0, 30, 480, 200), 0.15) << "a camera picture, not black";
  EXPECT_LT(mean(off, 0, 30, 480, 200), 0.01) << "output off: the video layer is dark";
  EXPECT_GT(mean(off, 0, 0, 480, 24), 0.99) << "the GUI layer stays";
}

// A recording the engine made itself plays frame for frame as ffmpeg
// decodes it.
TEST_F(PlaybackEngine, TheEnginesOwnRecordingPlaysAsFfmpegDecodesIt) {
  start(true);
  // Footage the close keeps (a file under a second of frames is removed),
  // however slowly a loaded machine encodes; a fixed sleep was not enough.
  ASSERT_NE(wait_for_footage(b, "Driving", 90, 45000), "") << log_tail(b);
  ui.send(M::MSG_POWER_OFF);
  ASSERT_TRUE(stop_reaped(pid, 10000)) << log_tail(b);
  pid = -1;
  const auto files = recordings(b, "Driving");
  ASSERT_EQ(files.size(), 1u);
  const std::string logical = "/mnt/SD0/Driving/" + files[0];
  const auto want = ffmpeg_md5(b.at(logical), 0);
  ASSERT_GT(want.size(), 30u);
  std::ofstream(b.at("/board/display/record_frames"));
  ui.burst(1, 0);
  pid = start_fenwix(b);
  ASSERT_TRUE(ui.wait(M::MSG_UI_SWITCH_NOR_CFM, 20000)) << ui.seen();
  ui.clear();
  ASSERT_TRUE(play(logical));
  ASSERT_TRUE(ui.wait(M::MSG_UI_PLAYER_END, 15000)) << ui.seen() << log_tail(b);
  ASSERT_TRUE(wait_for([&] { return shown_log(b).size() >= want.size(); }, 2000));
  std::vector<std::string> got;
  for (auto& l : shown_log(b)) got.push_back(l.md5);
  EXPECT_EQ(got, want);
}

// A parking recording at 15 frames a second is shown at its own rate: the
// display rate the engine sets from the file, measured on the display path.
TEST_F(PlaybackEngine, FramesAreShownAtTheRecordingsOwnRate) {
  start(true);
  auto r = make_recording(b, "20260101-132000_NOR_P1.avi", 45, 15, false, 320, 240, 192, 144, 15.0);
  ASSERT_GT(r.frames, 0);
  std::ofstream(b.at("/board/display/record_frames"));
  ui.clear();
  ASSERT_TRUE(play(r.logical));
  ASSERT_TRUE(ui.wait(M::MSG_UI_PLAYER_FPS, 5000));
  ASSERT_TRUE(ui.wait(M::MSG_UI_PLAYER_END, 8000)) << ui.seen();
  ASSERT_TRUE(wait_for([&] { return shown_log(b).size() >= 45; }, 2000));
  const auto s = shown_log(b);
  const double mean_ms = double(s.back().us - s.front().us) / 1000.0 / double(s.size() - 1);
  EXPECT_NEAR(mean_ms, 66.7, 4.0);
  std::vector<std::string> got;
  for (auto& l : s) got.push_back(l.md5);
  EXPECT_EQ(got, ffmpeg_md5(r.host, 0));
}

// Random commands at random moments: every answer to a position query comes
// within its bound, and the power-off still ends fenwix in time.
TEST_F(PlaybackEngine, RandomCommandsLeaveTheLoopAnsweringAndPowerOffInItsBound) {
  start(true);
  auto one = make_recording(b, "20260101-131000_NOR_D2.avi", 60, 10, true);
  auto two = make_recording(b, "20260101-131100_NOR_D1.avi", 45, 15, false);
  std::mt19937 rng(20261226);
  const int32_t codes[] = {M::MSG_UI_PLAYER_START, M::MSG_UI_PLAYER_PAUSE, M::MSG_UI_PLAYER_SEEK,
                           M::MSG_UI_PLAYER_SWITCH, M::MSG_UI_PLAYER_QUIT, M::MSG_UI_PLAYER_CAPTURE};
  for (int i = 0; i < 36; ++i) {
    const int32_t c = codes[rng() % 6];
    if (c == M::MSG_UI_PLAYER_START)
      play(rng() % 2 ? one.logical : two.logical);
    else
      ui.send(c, c == M::MSG_UI_PLAYER_SEEK ? int32_t(rng() % 101) : 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 250));
    if (i % 6 == 5) {
      ui.clear();
      ui.send(M::MSG_UI_PLAYER_POS);
      // Behind a capture wait or a switch the answer comes within seconds.
      ASSERT_TRUE(ui.wait(M::MSG_UI_PLAYER_POS, 8000)) << "step " << i << ": " << ui.seen() << log_tail(b);
    }
  }
  const uint64_t t0 = dashcam::mono_ms();
  ui.send(M::MSG_POWER_OFF);
  EXPECT_TRUE(ui.wait(M::MSG_UI_CLOSED_FENWIX, 12000)) << log_tail(b);
  EXPECT_TRUE(stop_reaped(pid, 3000)) << log_tail(b);
  EXPECT_LT(dashcam::mono_ms() - t0, 12000u);
  pid = -1;
}

}  // namespace
}  // namespace fenwix
