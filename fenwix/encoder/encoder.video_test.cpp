// The video path end to end on the simulated board: bring-up order, the
// parameter block, H.264 streams from the ring judged by ffprobe, FSH
// fields, a small ring under a slow reader, and the rate switch.
#include "encoder/encoder.video.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "board/device.h"
#include "board/node.h"
#include "board/testing.h"
#include "devices/video_board.h"
#include "encoder/encoder.data_queue.h"
#include "hal/orchard/hal_capture.h"
#include "testing/run.h"
#include "testing/settings.h"

namespace fenwix {
namespace {

using devices::video_testing::calls;

// Brings the encoder path up on a simulated board and checks it from two sides: the device calls
// the board recorded, and the entries read back from the ring. Each test first plants its settings
// and then calls init_encoder, or expects it to fail. The stream tests read through record_for,
// which compares entries with the checksums of what the encoder wrote. SetUp resets the board and
// cuts the rate switch pause, and TearDown removes the queue before the capture and the encoder it
// depends on. The table test at the end needs no board.
class VideoPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tb_.ok()) << tb_.error();
    devices::video_testing::reset();
    encoder_video_set_switch_pause_ms(10);
  }
  void TearDown() override {
    deinit_data_queue();
    hal_capture_forget();
    hal_encoder_close();
    devices::video_testing::reset();
    data_queue_set_rate_source(nullptr);
  }
  // Cheap pictures: front 360x360, rear 640x480, sub-streams 176x144.
  static EncoderVideoConfig small(int cameras) {
    // Quality stays 0, so resolution indexes 4 and 6 both give 512 kbit/s while the sub-streams
    // keep their fixed 1024. The tests below count on these numbers.
    EncoderVideoConfig c;
    c.cameras = cameras;
    c.cam[0].resol = 4;
    c.cam[1].resol = 6;
    for (auto& k : c.cam) k.fps = 30;
    c.cam[2].resol = c.cam[3].resol = 4;
    c.sub_w[0] = c.sub_w[1] = 176;
    c.sub_h[0] = c.sub_h[1] = 144;
    return c;
  }
  // The value written here decides which nc_mux order BringUpOrder expects: 123 with the rear
  // camera plugged in, 023 without.
  void plug_rear(bool on) {
    board::write_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check", on ? "1\n" : "0\n");
  }
  board::testing::TempBoard tb_;
};

// Format queries are dropped so the expected lists hold only the calls that set something up; the
// order of the rest is kept.
std::vector<std::string> filtered_calls() {
  std::vector<std::string> out;
  for (const std::string& c : calls()) {
    if (c.find("G_FMT") != std::string::npos) continue;
    out.push_back(c);
  }
  return out;
}

// Compares the whole call list, so an added, missing or swapped device call fails the test. With
// rear sensor type 5 the encoder is still configured for channel 3, but video3 is never started.
TEST_F(VideoPath, BringUpOrder) {
  struct Case {
    const char* name;
    int cameras;
    uint32_t rear_sensor;
    bool rear_plugged;
    std::vector<std::string> streams;  // capture starts, in order
    std::string param;                 // the parameter block as the encoder saw it
  } cases[] = {
      {"one camera", 1, 0, false, {"video0", "video2"},
       "vpu_enc 10 [0 on 360x360@30 512k gop30] [2 on 176x144@30 1024k gop30]"},
      {"two cameras", 2, 0, true, {"video0", "video1", "video2", "video3"},
       "vpu_enc 10 [0 on 360x360@30 512k gop30] [1 on 640x480@30 512k gop30] [2 on 176x144@30 1024k gop30] "
       "[3 on 176x144@30 1024k gop30]"},
      {"two cameras, rear sensor type 5", 2, 5, true, {"video0", "video1", "video2"},
       "vpu_enc 10 [0 on 360x360@30 512k gop30] [1 on 640x480@30 512k gop30] [2 on 176x144@30 1024k gop30] "
       "[3 on 176x144@30 1024k gop30]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty call list and closes everything at its end; otherwise the
    // open calls would be missing from the next case's list.
    devices::video_testing::reset();
    plug_rear(c.rear_plugged);
    EncoderVideoConfig cfg = small(c.cameras);
    cfg.rear_sensor_type = c.rear_sensor;
    testsettings::use_video_settings(cfg);
    ASSERT_EQ(init_encoder(), 1);
    std::vector<std::string> got = filtered_calls();
    // The 4096 is the audio size the bring-up sets: 1 channel x 2 bytes x 2048.
    std::vector<std::string> expect = {
        "open /dev/vpu_mgr", "vpu_mgr 10 clock 1920x1080", "open /dev/vpu_enc", "vpu_enc 41 0", c.param,
        "vpu_enc 31 start", "vpu_enc 42 4096",
        // Capture set-up opens all four cameras whatever the count.
        "open /dev/video0", "open /dev/nc_mux", "open /dev/video2", "open /dev/video1", "open /dev/video3"};
    for (const std::string& s : c.streams) {
      expect.push_back(s + " S_FMT " + std::string(s == "video0" ? "360x360" : s == "video1" ? "640x480" : "176x144"));
      expect.push_back(s + " REQBUFS 14");
      expect.push_back(s + " STREAMON");
    }
    for (const char* s : {"nc_mux 1280 0", "nc_mux 1536 720x480", "nc_mux 1537 176x144", "nc_mux 256",
                          "nc_mux 1024 1"})
      expect.push_back(s);
    expect.push_back(c.rear_plugged ? "nc_mux 512 order 123 320x152" : "nc_mux 512 order 023 320x152");
    expect.push_back("nc_mux 1027 1");
    for (const char* s : {"video0 0xc00456d0", "video1 0xc00456d0", "video2 0xc00456d0", "video3 0xc00456d0",
                          "vpu_enc 39 0", "vpu_enc mmap 47185920"})
      expect.push_back(s);
    EXPECT_EQ(got, expect);
    deinit_data_queue();
    hal_capture_forget();
    hal_encoder_close();
  }
}

// Without the encoder node the configuration fails, both bring-up entry points return 0 and
// g_started stays 0.
TEST_F(VideoPath, SetUpFailureIsReported) {
  ASSERT_EQ(::unlink(tb_.at("/dev/vpu_enc").c_str()), 0);
  testsettings::use_video_settings(small(1));
  EXPECT_EQ(encoder_video_init(), 0);
  EXPECT_EQ(init_encoder(), 0);
  EXPECT_EQ(encoder_started(), 0);
}

// The plan has one camera, yet the capture set-up opens all four nodes, so a missing video3 is
// fatal. EXPECT_EXIT runs the call in a child process, which keeps the test program alive.
TEST_F(VideoPath, MissingCameraEndsTheProgram) {
  ASSERT_EQ(::unlink(tb_.at("/dev/video3").c_str()), 0);
  testsettings::use_video_settings(small(1));
  EXPECT_EXIT(encoder_video_init(), ::testing::ExitedWithCode(1), "");
}

// Runs a pop client over the live ring and keeps every channel's stream.
struct Capture {
  // Per channel: the H.264 payload without the entry headers, ready to be written to a file.
  std::map<int, std::string> stream;
  // One header per video entry, in the same order as the payloads in stream.
  std::map<int, std::vector<FSH>> headers;
  int corrupt = 0;
  // Counts every non-empty pop, video or not.
  int delivered = 0;
};

// Pops until the span is over and retries when a pop returns nothing. A reader_pause above zero
// sleeps after each entry, which makes the client slower than the encoder.
Capture record_for(int32_t id, std::chrono::milliseconds span, std::chrono::milliseconds reader_pause = {}) {
  Capture cap;
  std::vector<uint8_t> buf(DQ_MAX_ENTRY);
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    uint32_t n = data_queue_pop(id, buf.data(), uint32_t(buf.size()));
    if (n == 0) continue;
    ++cap.delivered;
    FSH h = FSH::from(buf.data());
    // The pop marks early sound; the encoder wrote the byte without it.
    std::vector<uint8_t> orig(buf.begin(), buf.begin() + n);
    // Clears only the top bit, so 0x85 becomes 0x05, and works on a copy so that the popped entry
    // stays as delivered.
    orig[FSH_EARLY_SOUND_BYTE] &= 0x7F;
    if (!devices::video_testing::entry_written(devices::video_testing::entry_checksum(orig.data(), n))) ++cap.corrupt;
    if (h.video()) {
      cap.stream[h.ch()].append(reinterpret_cast<const char*>(buf.data() + FSH_SIZE), h.vl());
      cap.headers[h.ch()].push_back(h);
    }
    if (reader_pause.count()) std::this_thread::sleep_for(reader_pause);
  }
  return cap;
}

DataQueueRates two_cam_rates() {
  DataQueueRates r;
  r.cameras = 2;
  return r;
}

// Follows the pictures from the camera to the decoder: size, key frame spacing, frame counters,
// header fields and bit rate, for each of the four channels.
TEST_F(VideoPath, StreamsAreValidH264AtTheConfiguredSize) {
  plug_rear(true);
  testsettings::use_video_settings(small(2));
  data_queue_set_rate_source(two_cam_rates);
  ASSERT_EQ(init_encoder(), 1);
  GpsStamp gps{22, 21, 54, 0, 37.5f, 1, {}, 127.25f, 0, {}, 57.9f, 23, 11, 15, 0};
  hal_capture_set_gps(gps);
  hal_capture_set_gsensor(0.5f, -1.0f, 0.25f);
  int32_t id = data_queue_pop_create(0xF, PopRole::Continuous);
  ASSERT_GE(id, 0);
  // At 30 fps this yields about 126 frames a channel. Even if the first second passes waiting for
  // a key frame, some 96 remain, enough for the three key frames asked for below.
  Capture cap = record_for(id, std::chrono::milliseconds(4200));
  EXPECT_EQ(cap.corrupt, 0);
  struct Want {
    int ch, w, h, kbps, res;
  } wants[] = {{0, 360, 360, 512, 4}, {1, 640, 480, 512, 6}, {2, 176, 144, 1024, 0xF}, {3, 176, 144, 1024, 0xF}};
  for (const Want& w : wants) {
    SCOPED_TRACE("channel " + std::to_string(w.ch));
    const std::string& s = cap.stream[w.ch];
    ASSERT_GT(s.size(), 1000u);
    std::string path = tb_.at("/tmp/ch" + std::to_string(w.ch) + ".h264");
    std::ofstream(path, std::ios::binary) << s;
    std::string info = testrun::run_host_output({"/usr/bin/ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0",
                                "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", path});
    EXPECT_EQ(info, "h264," + std::to_string(w.w) + "," + std::to_string(w.h) + "\n");
    std::string frames = testrun::run_host_output({"/usr/bin/ffprobe", "-v", "error", "-f", "h264", "-show_entries",
                                  "frame=key_frame", "-of", "csv=p=0", path});
    std::vector<int> keys;
    int n = 0;
    // ffprobe prints one flag per frame, so counting the digits numbers the frames: "1 0 0 1"
    // gives n = 4 and key frames at 0 and 3.
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i] == '0' || frames[i] == '1') {
        if (frames[i] == '1') keys.push_back(n);
        ++n;
      }
    ASSERT_GE(keys.size(), 3u) << frames;
    EXPECT_EQ(keys[0], 0);  // the stream starts at a key frame (the pop's wait)
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(keys[i] - keys[i - 1], 30) << "one key frame a second";
    // Every decoded picture carries the camera's frame counter, one up from
    // the picture before: no frame lost or repeated on the way.
    std::string raw = testrun::run_host_output({"/usr/bin/ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-f", "rawvideo",
                               "-pix_fmt", "gray", "-"});
    size_t fsz = size_t(w.w) * w.h;
    // Gray output has one byte per pixel, so a 360x360 picture takes 129,600 bytes and the total
    // shows that every frame was decoded.
    ASSERT_EQ(raw.size(), fsz * size_t(n));
    int prev = -1;
    for (int i = 0; i < n; ++i) {
      int c = devices::read_frame_counter(reinterpret_cast<const uint8_t*>(raw.data()) + fsz * i, w.w, w.h, w.w);
      ASSERT_GE(c, 0) << "frame " << i;
      if (prev >= 0) {
        // The counter has 16 bits: 0xFFFF is followed by 0.
        ASSERT_EQ(c, (prev + 1) & 0xFFFF) << "frame " << i;
      }
      prev = c;
    }
    // FSH fields of every entry.
    const auto& hs = cap.headers[w.ch];
    ASSERT_EQ(int(hs.size()), n);
    for (size_t i = 0; i < hs.size(); ++i) {
      EXPECT_EQ(hs[i].fps(), 30);
      EXPECT_EQ(hs[i].codectype(), 1);
      EXPECT_EQ(hs[i].res(), w.res);
      EXPECT_EQ(hs[i].vop() == 1, hs[i].fc() == 0);
      if (i) {
        // The sequence number is a byte, and the cast makes 255 + 1 equal 0.
        EXPECT_EQ(uint8_t(hs[i - 1].seqnum() + 1), hs[i].seqnum());
      }
      EXPECT_LT(hs[i].msec(), 1000);
    }
    // Only the last header is checked for sensor data, because the values were set after the
    // bring-up and early entries may have been written without them.
    EXPECT_FLOAT_EQ(hs.back().gs_y(), -1.0f);
    EXPECT_FLOAT_EQ(hs.back().speed(), 57.9f);
    EXPECT_EQ(hs.back().dir_lati(), 1);
    EXPECT_EQ(hs.back().gps_time(), 1448317314u);  // 2015-11-23 22:21:54
    // Bit rate over whole seconds from the first key frame.
    size_t bytes = 0;
    int counted = 0;
    // Stops just before the last key frame, so only whole key frame groups count. With key frames
    // at 0, 30, 60 and 90 that is 90 frames or 3 seconds, and 192,000 bytes would come out as 512
    // kbit/s.
    for (size_t i = size_t(keys[0]); i < size_t(keys.back()); ++i, ++counted) bytes += hs[i].vl();
    double kbps = bytes * 8.0 / (counted / 30.0) / 1000.0;
    std::printf("channel %d: %.0f kbit/s (table %d)\n", w.ch, kbps, w.kbps);
    // The margin is 40 percent either way: for 512 kbit/s, between about 307 and 717.
    EXPECT_GT(kbps, w.kbps * 0.6) << kbps;
    EXPECT_LT(kbps, w.kbps * 1.4) << kbps;
  }
}

// Two clients read the same small ring at different speeds. The slow one may lose entries, but
// whatever it gets has to be intact.
TEST_F(VideoPath, SmallRingSlowReaderGetsNoCorruptEntry) {
  devices::video_testing::set_ring_data_size(192 * 1024);
  plug_rear(true);
  testsettings::use_video_settings(small(2));
  data_queue_set_rate_source(two_cam_rates);
  ASSERT_EQ(init_encoder(), 1);
  int32_t fast = data_queue_pop_create(0xF, PopRole::Continuous);
  int32_t slow = data_queue_pop_create(0xF, PopRole::Network);
  std::thread t([&] {
    Capture c = record_for(fast, std::chrono::milliseconds(3000));
    EXPECT_EQ(c.corrupt, 0);
    EXPECT_GT(c.delivered, 100);
  });
  // The 15 ms pause holds this reader to about 66 entries a second, at most some 200 in the span.
  // Four channels at 30 fps write about 360 pictures in that time.
  Capture c = record_for(slow, std::chrono::milliseconds(3000), std::chrono::milliseconds(15));
  t.join();
  EXPECT_EQ(c.corrupt, 0);
  EXPECT_GT(c.delivered, 20);
  // The slow reader could not keep up: the ring lapped it.
  uint64_t written = 0;
  for (int ch = 0; ch < 5; ++ch) written += devices::video_testing::entries_written(ch);
  // Written entries must exceed one and a half times the delivered ones: with 200 delivered, more
  // than 300. This proves that the reader really fell behind and the checksum test above meant
  // something.
  EXPECT_GT(written, uint64_t(c.delivered) * 3 / 2);
}

// Checks the two ways a wait on the encoder ends without data: EINTR when the encoder is stopped,
// ETIMEDOUT when it gives nothing.
TEST_F(VideoPath, StopWakesTheWaiterAndAStalledEncoderTimesOut) {
  testsettings::use_video_settings(small(1));
  ASSERT_EQ(init_encoder(), 1);
  int32_t id = data_queue_pop_create(0x1, PopRole::Continuous);
  std::vector<uint8_t> buf(DQ_MAX_ENTRY);
  devices::video_testing::stall_encoder(true);
  // Draining: the pop returns 0 once the stalled encoder gives nothing.
  for (int i = 0; i < 200 && data_queue_pop(id, buf.data(), uint32_t(buf.size())) != 0; ++i) {
  }
  EXPECT_EQ(data_queue_pop(id, buf.data(), uint32_t(buf.size())), 0u);
  int rc = 1;
  // errno belongs to the thread, so it is read inside the waiter and handed out through rc, which
  // the test reads only after the join.
  std::thread w([&] { rc = board::dev_ioctl(hal_encoder_fd(), devices::VPU_WAIT, nullptr) < 0 ? errno : 0; });
  // Gives the waiter time to block in the wait, so that the stop has somebody to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  hal_encoder_stop();
  w.join();
  EXPECT_EQ(rc, EINTR);
  rc = board::dev_ioctl(hal_encoder_fd(), devices::VPU_WAIT, nullptr) < 0 ? errno : 0;
  EXPECT_EQ(rc, ETIMEDOUT);
}

// Taking the queue down while recording threads wait in a pop: it is freed
// only after they have left (under ASan a use after free shows otherwise).
TEST_F(VideoPath, QueueTakenDownOnlyAfterWaitingPopsLeave) {
  testsettings::use_video_settings(small(1));
  ASSERT_EQ(init_encoder(), 1);
  // With the encoder stalled the readers run out of entries and end up waiting inside a pop, the
  // state the takedown has to cope with.
  devices::video_testing::stall_encoder(true);
  std::atomic<int> inside{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> th;
  for (int k = 0; k < 2; ++k) {
    int32_t id = data_queue_pop_create(0x1, k ? PopRole::Event : PopRole::Continuous);
    ASSERT_GE(id, 0);
    // id is captured by value because it ends with the loop pass; the rest is shared by reference
    // and outlives the threads, which are joined below.
    th.emplace_back([&, id] {
      std::vector<uint8_t> buf(DQ_MAX_ENTRY);
      while (!stop) {
        // The counter brackets the pop, so a value above zero means that a reader is inside the
        // queue code.
        inside++;
        data_queue_pop(id, buf.data(), uint32_t(buf.size()));
        inside--;
      }
    });
  }
  // Let the readers drain what was encoded before the stall and block.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(inside.load(), 0);
  // Set before the takedown, so a reader whose pop returns leaves its loop instead of entering the
  // queue again.
  stop = true;
  deinit_data_queue();
  EXPECT_EQ(inside.load(), 0) << "a pop was still running on the freed queue";
  for (auto& t : th) t.join();
  // A pop without a queue returns 0, even with a null buffer.
  EXPECT_EQ(data_queue_pop(0, nullptr, 0), 0u);
}

// Switches to parking and back. Parking index 3 with quality 2 gives 1536 kbit/s at 10 fps, and
// driving index 4 with quality 0 gives 512 at 30 fps.
TEST_F(VideoPath, ParkingSwitchUsesTheParkingFrameRate) {
  EncoderVideoConfig cfg = small(1);
  cfg.cam[0].park_fps = 10;
  cfg.cam[0].park_resol = 3;
  cfg.cam[0].park_quality = 2;
  testsettings::use_video_settings(cfg);
  ASSERT_EQ(init_encoder(), 1);
  // Drops the bring-up's calls, whose clock setting would otherwise show up in the filtered list.
  devices::video_testing::clear_calls();
  encoder_video_apply_mode(0);
  encoder_video_apply_mode(1);
  std::vector<std::string> rate;
  for (const auto& c : calls())
    if (c.rfind("vpu_enc 38", 0) == 0 || c.rfind("vpu_mgr", 0) == 0 || c.find("0xc00456db") != std::string::npos)
      rate.push_back(c);
  // Each switch has to set the clock, then change the rate, then notify the camera, in that order.
  EXPECT_EQ(rate, (std::vector<std::string>{"vpu_mgr 10 clock 1920x1080", "vpu_enc 38 [0 10fps 1536k]",
                                            "video0 0xc00456db", "vpu_mgr 10 clock 1920x1080",
                                            "vpu_enc 38 [0 30fps 512k]", "video0 0xc00456db"}));
}

TEST_F(VideoPath, StopAllStopsOnceAndClosesEveryCamera) {
  plug_rear(true);
  testsettings::use_video_settings(small(2));
  ASSERT_EQ(init_encoder(), 1);
  ::testing::internal::CaptureStdout();
  encoder_stop_all();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("EncoderVideoStop(ch:0)"), std::string::npos);
  // The stop of channel 0 has already cleared g_started, so the call for channel 1 returns before
  // it prints.
  EXPECT_EQ(out.find("EncoderVideoStop(ch:1)"), std::string::npos);
  // All four descriptors are gone although only streams 0 and 2 were stopped by channel, because
  // encoder_video_close closes every camera.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(hal_capture_camera_fd(i), -1);
  EXPECT_EQ(encoder_capture_running(), 0);
  std::string rst;
  board::read_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/rst", &rst);
  EXPECT_EQ(rst, "0");
}

TEST(EncoderTables, ResolutionAndRates) {
  struct Case {
    int index, pal, w, h;
  } sizes[] = {{0, 0, 1920, 1080}, {1, 1, 1280, 720}, {2, 0, 720, 480}, {2, 1, 720, 576},
               {3, 1, 720, 288},   {4, 0, 360, 360},  {4, 1, 360, 288}, {6, 0, 640, 480}};
  for (const Case& c : sizes) {
    VideoSize s{0, 0};
    EXPECT_EQ(EncoderVideoGetResolution(&s, c.index, c.pal), 1);
    EXPECT_EQ(s.width, c.w) << c.index;
    EXPECT_EQ(s.height, c.h) << c.index;
  }
  // Index 7 is one past the table; the odd start values show that a refused call leaves the size
  // alone.
  VideoSize keep{7, 8};
  EXPECT_EQ(EncoderVideoGetResolution(&keep, 7, 0), 0);
  EXPECT_EQ(keep.width, 7);
  EXPECT_EQ(encoder_video_driving_bitrate(0, 2), 12288u);
  EXPECT_EQ(encoder_video_parking_bitrate(0, 2), 11776u);
  for (uint32_t q = 0; q < 3; ++q) EXPECT_EQ(encoder_video_parking_bitrate(3, q), 1536u);

  EncoderVideoConfig cfg;
  cfg.pal = 1;
  // Index 2 is the one resolution for which the standard field follows the PAL setting, and its
  // height becomes 576.
  cfg.cam[0].resol = 2;
  // Index 1 would mean 1280x720 in the table, but the sub-stream keeps 640x360 and takes only the
  // start quantizer 10 from that index.
  cfg.cam[2].resol = 1;
  cfg.sub_w[0] = 640;
  cfg.sub_h[0] = 360;
  testsettings::use_video_settings(cfg);
  EncoderParam p[4];
  encoder_video_make_param(p);
  EXPECT_EQ(p[0].standard, 1u);
  EXPECT_EQ(p[0].height, 576);
  EXPECT_EQ(p[2].bitrate, 1024u);
  EXPECT_EQ(p[2].width, 640);  // from the device description, not the table
  EXPECT_EQ(p[2].height, 360);
  EXPECT_EQ(p[2].init_quant, 10u);
}

}  // namespace
}  // namespace fenwix
