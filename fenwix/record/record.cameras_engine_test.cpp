// Cameras that change under the real fenwix: a rear camera plugged in or
// pulled between recordings, and parking with the front camera alone or with
// both. Each file must declare the cameras it records, carry their count in
// its name, hold frames for each declared camera and sound as long as its
// picture.
#include <gtest/gtest.h>

#include <cmath>

#include "testing/engine.h"
#include "testing/media.h"

namespace fenwix {
namespace {

using namespace enginetest;
namespace M = dashcam;

// Five seconds of front frames at the cameras' 30 frames/s.
constexpr size_t kFramesPerFile = 150;

constexpr const char* kPresence = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check";

// Two 720p cameras (cheaper than the 1080p front of the device), the rear
// counted by the camera plan from its presence node.
void use_two_small_cameras(const board::testing::TempBoard& b) {
  std::string cfg = read_text(std::string(DASHCAM_SOURCE_DIR) + "/etc/DEV_FRONT720.cfg");
  const std::string rear_off = "[REAR_CAMERA]\nenable = 0\nsensorType = 0\nwidth = 0\nheight = 0\nmaxFrameRate = 0\n";
  const std::string rear_on = "[REAR_CAMERA]\nenable = 1\nsensorType = 1\nwidth = 1280\nheight = 720\nmaxFrameRate = 30\n";
  const size_t at = cfg.find(rear_off);
  ASSERT_NE(at, std::string::npos);
  cfg.replace(at, rear_off.size(), rear_on);
  std::ofstream(b.at("/app/etc/DEV_KRX4410_FH1HD1.cfg"), std::ios::trunc) << cfg;
}

void set_rear(const board::testing::TempBoard& b, bool plugged) {
  std::ofstream(b.at(kPresence), std::ios::trunc) << (plugged ? "1\n" : "0\n");
}

struct Expect {
  const char* folder;
  const char* suffix;  // "_NOR_D1", "_EVT_P2", ...
};

struct CameraCase {
  const char* name;
  int park_rec;
  bool rear_at_start;
  // What happens after the first seconds of driving.
  enum class Change { PlugRear, PullRear, ParkFrontOnly, ParkBoth } change;
  std::vector<Expect> files;  // in the order they were written
};

void PrintTo(const CameraCase& c, std::ostream* os) { *os << c.name; }

class CameraChange : public ::testing::TestWithParam<CameraCase> {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool wait_all(std::initializer_list<int32_t> codes, uint32_t ms, std::string* why) {
    for (int32_t c : codes)
      if (!ui_.wait(c, ms)) {
        *why = std::string("no ") + M::msg_code_name(c) + "; saw " + ui_.seen();
        return false;
      }
    return true;
  }
  board::testing::TempBoard b_;
  Cockpit ui_;
  pid_t pid_ = -1;
};

// A recording's streams as the file declares them and ffprobe reads them.
struct FileView {
  int video_streams = 0;
  std::vector<long> video_packets;
  double picture_s = 0, sound_s = 0;
};

FileView view(const std::string& host) {
  FileView v;
  for (const auto& s : testmedia::probe(host)) {
    if (s.type != "video") continue;
    ++v.video_streams;
    v.video_packets.push_back(s.packets);
    if (v.video_streams == 1) v.picture_s = s.duration;
  }
  const long pcm = testmedia::decoded_audio_bytes(host);
  v.sound_s = pcm > 0 ? pcm / 44100.0 : 0;
  return v;
}

TEST_P(CameraChange, FilesDeclareTheCamerasTheyRecord) {
  const CameraCase& c = GetParam();
  ASSERT_TRUE(b_.ok()) << b_.error();
  use_two_small_cameras(b_);
  set_rear(b_, c.rear_at_start);
  ASSERT_TRUE(write_short_event_config(b_, 3));
  ASSERT_TRUE(ui_.ok());
  ui_.burst(1, c.park_rec);
  pid_ = start_fenwix(b_);
  ASSERT_GT(pid_, 0);
  std::string why;
  ASSERT_TRUE(wait_all({M::MSG_UI_REC_READY, M::MSG_UI_SWITCH_NOR_CFM}, 20000, &why)) << why << log_tail(b_);
  // Long enough that 5 % of a file is more than the sound block or so by
  // which a file's sound may start after its first frame: counted in frames,
  // since a loaded machine's encoder can take seconds to its first one.
  ASSERT_NE(wait_for_footage(b_, "Driving", kFramesPerFile, 60000), "") << log_tail(b_);
  ui_.clear();
  using C = CameraCase::Change;
  switch (c.change) {
    case C::PlugRear:
    case C::PullRear:
      // The rear's presence changes; cockpit stops and restarts recording.
      set_rear(b_, c.change == C::PlugRear);
      ui_.send(M::MSG_UI_REC_STOP);
      ASSERT_TRUE(wait_all({M::MSG_UI_REC_STOP_CFM}, 10000, &why)) << why;
      ui_.send(M::MSG_UI_REC_RESTART, 1);
      ASSERT_TRUE(wait_all({M::MSG_UI_REC_READY, M::MSG_UI_SWITCH_NOR_CFM}, 20000, &why)) << why << log_tail(b_);
      ASSERT_NE(wait_for_footage(b_, "Driving", kFramesPerFile, 60000), "") << log_tail(b_);
      break;
    case C::ParkFrontOnly:
    case C::ParkBoth:
      if (c.change == C::ParkFrontOnly) {
        ui_.send(M::MSG_UI_SWITCH_RECMODE_PARK_RESTART);
        ASSERT_TRUE(wait_all({M::MSG_UI_REC_READY, M::MSG_UI_SWITCH_PARK_CFM}, 20000, &why)) << why << log_tail(b_);
      } else {
        ui_.send(M::MSG_UI_SWITCH_RECMODE, 0);
        ASSERT_TRUE(wait_all({M::MSG_UI_SWITCH_PARK_CFM}, 10000, &why)) << why << log_tail(b_);
      }
      sleep(7);  // the parking set-up's warm-up and the pre-event seconds
      ASSERT_EQ(run_boardsim({"gsensor", b_.root(), "impact", "3"}), 0);
      ASSERT_TRUE(wait_all({M::MSG_UI_REC_EVT, M::MSG_UI_REC_EVT_END}, 25000, &why)) << why << log_tail(b_);
      break;
  }
  ui_.send(M::MSG_POWER_OFF);
  EXPECT_TRUE(stop_reaped(pid_, 10000)) << log_tail(b_);
  pid_ = -1;
  // The allocator's table after a clean power-off: the modules' records are
  // held by design, nothing leaked, even across the restarts.
  const std::string tail = log_tail(b_, 4000);
  EXPECT_EQ(tail.find("MALLOC MEMORY LEAKS"), std::string::npos) << tail;
  EXPECT_NE(tail.find(" Errors     : [                  0 Times]"), std::string::npos) << tail;

  std::vector<std::pair<std::string, std::string>> found;  // folder, name
  for (const char* folder : {"Driving", "Event", "Parking"})
    for (const auto& n : recordings(b_, folder)) found.push_back({folder, n});
  std::string names;
  for (const auto& f : found) names += f.first + "/" + f.second + " ";
  ASSERT_EQ(found.size(), c.files.size()) << names << log_tail(b_, 20000);
  for (const Expect& e : c.files) {
    auto it = std::find_if(found.begin(), found.end(), [&](const auto& f) {
      return f.first == e.folder && f.second.find(e.suffix) != std::string::npos;
    });
    ASSERT_NE(it, found.end()) << "no " << e.folder << "/*" << e.suffix << " among " << names;
    SCOPED_TRACE(it->second);
    const int cameras = e.suffix[std::strlen(e.suffix) - 1] - '0';
    const std::string path = b_.at(std::string("/mnt/SD0/") + e.folder + "/" + it->second);
    AviFile* a = AVI_scan_host_file(path.c_str(), 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->has_rear != 0, cameras == 2) << "the streams declared are the cameras recorded";
    EXPECT_GT(a->video_frames, 0);
    if (cameras == 2) EXPECT_GT(a->ch2_video_frames, 0) << "a declared rear stream holds the rear's frames" << log_tail(b_, 40000);
    AVI_close_file(a);
    const FileView v = view(path);
    EXPECT_EQ(v.video_streams, cameras);
    for (long p : v.video_packets) EXPECT_GT(p, 0);
    std::printf("%s: %d video stream(s), picture %.2f s, sound %.2f s\n", it->second.c_str(), v.video_streams,
                v.picture_s, v.sound_s);
    ASSERT_GT(v.picture_s, 1.0);
    EXPECT_LE(std::fabs(v.sound_s - v.picture_s), 0.05 * v.picture_s) << "sound as long as the picture";
  }
}

// The count of one chunk id and a video stream's declared frames, as
// aviinfo reads them from the file's data and header.
struct AviinfoView {
  long chunks = -1, declared = -1;
};
AviinfoView aviinfo(const std::string& host, const char* id, int stream) {
  std::string out, err;
  testmedia::run_host({board::testing::bin_dir() + "/aviinfo", host}, &out, &err);
  AviinfoView v;
  const size_t at = out.find(std::string(" ") + id + " ", out.find("chunks:"));
  if (at != std::string::npos) v.chunks = std::atol(out.c_str() + at + 6);
  const std::string head = "stream " + std::to_string(stream) + ": video";
  const size_t s = out.find(head);
  const size_t f = s == std::string::npos ? s : out.find(" frames", s);
  if (f != std::string::npos) v.declared = std::atol(out.c_str() + out.rfind(' ', f - 1) + 1);
  return v;
}

// The frame counters both cameras draw, decoded from the continuous file the
// event key cut and from the event file: each track runs on from one file
// into the next, no frame lost or in both; ffprobe, aviinfo and the index
// count the same frames.
TEST(EventCutEngine, BothTracksRunOnIntoTheEventFile) {
  board::testing::TempBoard b;
  ASSERT_TRUE(b.ok()) << b.error();
  use_two_small_cameras(b);
  set_rear(b, true);
  ASSERT_TRUE(write_short_event_config(b, 3));
  Cockpit ui;
  ASSERT_TRUE(ui.ok());
  FenwixRun run(b, ui);
  std::string why;
  ASSERT_TRUE(run.start(1, 1, &why)) << why;
  // The continuous file began before the event's pre-event seconds.
  ASSERT_NE(wait_for_footage(b, "Driving", 300, 60000), "") << log_tail(b);
  ui.send(M::MSG_UI_SHORT_KEY);
  ASSERT_TRUE(ui.wait(M::MSG_UI_REC_EVT, 5000)) << ui.seen() << log_tail(b);
  ASSERT_TRUE(ui.wait(M::MSG_UI_REC_EVT_END, 20000)) << ui.seen() << log_tail(b);
  EXPECT_TRUE(run.power_off());

  const auto drv = recordings(b, "Driving");
  const auto evt = recordings(b, "Event");
  ASSERT_GE(drv.size(), 1u);
  ASSERT_EQ(evt.size(), 1u) << log_tail(b);
  const std::string files[2] = {b.at("/mnt/SD0/Driving/" + drv[0]), b.at("/mnt/SD0/Event/" + evt[0])};
  std::vector<int> track[2][2];  // [stream][file]
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(files[k]);
    AviFile* a = AVI_scan_host_file(files[k].c_str(), 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->has_rear);
    const int widths[2] = {a->width, a->ch2_width};
    const long indexed[2] = {a->video_frames, a->ch2_video_frames};
    const std::string tags[2] = {std::string(a->video_tag, 4), std::string(a->ch2_video_tag, 4)};
    const int strn[2] = {a->video_strn, a->ch2_video_strn};
    AVI_close_file(a);
    const auto probed = view(files[k]).video_packets;
    ASSERT_EQ(probed.size(), 2u);
    for (int s = 0; s < 2; ++s) {
      SCOPED_TRACE(s ? "rear" : "front");
      track[s][k] = testmedia::decoded_counters(files[k], s, widths[s]);
      EXPECT_EQ(probed[s], indexed[s]) << "ffprobe reads the frames the index holds";
      EXPECT_EQ(static_cast<long>(track[s][k].size()), indexed[s]) << "each frame decoded once";
      const AviinfoView v = aviinfo(files[k], tags[s].c_str(), strn[s]);
      EXPECT_EQ(v.chunks, indexed[s]) << "aviinfo finds no frame chunk the index leaves out";
      EXPECT_EQ(v.declared, indexed[s]);
    }
  }
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s ? "rear" : "front");
    long lost = 0, doubled = 0, unreadable = 0;
    int last = -1;
    for (int k = 0; k < 2; ++k)
      for (int c : track[s][k]) {
        if (c < 0) {
          ++unreadable;
          continue;
        }
        if (last >= 0) {
          const int step = (c - last + 65536) % 65536;
          if (step == 0 || step > 32768) ++doubled;
          else lost += step - 1;
        }
        last = c;
      }
    ASSERT_FALSE(track[s][0].empty());
    ASSERT_FALSE(track[s][1].empty());
    std::printf("%s: continuous file ends on frame %d, event file begins on %d\n", s ? "rear" : "front",
                track[s][0].back(), track[s][1].front());
    EXPECT_EQ(unreadable, 0);
    EXPECT_EQ(lost, 0) << "no frame lost at the event cut";
    EXPECT_EQ(doubled, 0) << "no frame in both files";
  }
}

using Ch = CameraCase::Change;
INSTANTIATE_TEST_SUITE_P(
    Engine, CameraChange,
    ::testing::Values(
        CameraCase{"RearPluggedInAfterStart", 1, false, Ch::PlugRear,
                   {{"Driving", "_NOR_D1"}, {"Driving", "_NOR_D2"}}},
        CameraCase{"RearPulledOut", 1, true, Ch::PullRear, {{"Driving", "_NOR_D2"}, {"Driving", "_NOR_D1"}}},
        CameraCase{"FrontOnlyParkingWithTheRearAttached", 0, true, Ch::ParkFrontOnly,
                   {{"Driving", "_NOR_D2"}, {"Event", "_EVT_P1"}}},
        CameraCase{"FrontAndRearParking", 1, true, Ch::ParkBoth, {{"Driving", "_NOR_D2"}, {"Event", "_EVT_P2"}}}),
    [](const ::testing::TestParamInfo<CameraCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace fenwix
