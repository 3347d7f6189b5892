// The continuous and event writers on real H.264 frames, judged by the AVI
// reader and ffprobe.
#include "record/record.write_avi1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board/testing.h"
#include "record/record.avilib.h"
#include "testing/media.h"
#include "record/record.manager.h"
#include "record/record.write_avi1_event.h"
#include "record/record.module.h"
#include "system/system.manager.h"
#include "testing/recording.h"

namespace fenwix {
namespace {

namespace tm = testmedia;

// A recording the disk side closed out (renamed from its open tag), and
// the folder it is in.
struct Closed {
  std::string path;
  std::string kind;  // "normal", "event", "motion"
};

class WriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    gop30_ = testing::card_frames(30, 0, &err);
    gop15_ = testing::card_frames(15, 1, &err);
    ASSERT_EQ(gop30_.size(), 30u) << err;
    ASSERT_EQ(gop15_.size(), 30u) << err;
  }
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    card_ = std::make_unique<testing::RecordCard>(1);
    RecordSettings rs;
    rs.camera_count = 1;
    record_manager_set_settings(rs);
    ASSERT_EQ(write_avi1_init(), 1);
    ASSERT_EQ(write_avi1_event_init(), 1);
  }
  void TearDown() override {
    write_avi1_deinit();
    write_avi1_event_deinit();
    record_manager_set_settings(RecordSettings{});
    card_.reset();
  }
  static void two_cameras() {
    RecordSettings rs;
    rs.camera_count = 2;
    record_manager_set_settings(rs);
    testing::RecordCard::set_cameras(2);
  }

  // One entry: header, frame, optional sound.
  static std::vector<uint8_t> entry(int ch, uint64_t ms, const std::string& au, int fc, uint32_t al = 0) {
    const bool key = tm::is_key(au);
    const std::vector<uint8_t> h = tm::make_fsh(ch, static_cast<uint32_t>(ms / 1000),
                                                static_cast<uint16_t>(ms % 1000), key ? 1 : 0, 30, fc,
                                                static_cast<uint32_t>(au.size()), al, 0);
    std::vector<uint8_t> e(h.size() + au.size() + al, 0x11);
    std::memcpy(e.data(), h.data(), h.size());
    std::memcpy(e.data() + h.size(), au.data(), au.size());
    return e;
  }
  static void write(const std::vector<uint8_t>& e) { write_avi1_write(e.data(), e.data()); }
  static void write_event(const std::vector<uint8_t>& e) { write_avi1_event_write(e.data(), e.data()); }

  // Feeds n front frames of a GOP pattern from `t0_ms`, 1000/30 ms apart.
  static uint64_t feed(const std::vector<std::string>& aus, int n, uint64_t t0_ms, int* index,
                       void (*sink)(const std::vector<uint8_t>&) = write) {
    uint64_t t = t0_ms;
    for (int k = 0; k < n; ++k, ++*index) {
      const int i = *index % static_cast<int>(aus.size());
      t = t0_ms + static_cast<uint64_t>(k) * 1000 / 30;
      sink(entry(0, t, aus[i], i % 30));
    }
    return t;
  }
  int front_frames(const std::string& logical) {
    AviFile* a = AVI_scan_file(logical.c_str(), 0, 0);
    if (a == nullptr) return -1;
    int n = AVI_get_front_frames(a);
    AVI_close_file(a);
    return n;
  }
  // The closed recordings on the card: Driving (oldest first), Event,
  // Parking. A file the writer discarded is not there.
  static std::vector<Closed> closed_files() {
    std::vector<Closed> out;
    for (const auto& [folder, kind] : {std::pair{"Driving", "normal"}, {"Event", "event"}, {"Parking", "motion"}})
      for (const std::string& f : testing::RecordCard::closed(folder)) out.push_back({f, kind});
    return out;
  }
  // A clean card for the next case of a table.
  static void clear_card() {
    for (const char* folder : {"Driving", "Event", "Parking"})
      for (const std::string& f : testing::RecordCard::files(folder)) std::filesystem::remove(board::path(f));
  }
  // The record manager with an event under way and no writing of its own, so
  // that the continuous writer driven here is asked to end where the event's
  // file begins.
  void start_event_recording() {
    ASSERT_EQ(init_message_queues(), 1);
    RecordSettings rs;
    rs.camera_count = record_manager_camera_count();
    rs.avi_enabled = 0;
    ASSERT_EQ(record_manager_module_start(rs), 1);
    send_record_ready();
    send_record_event_start(NC_EVENT_TYPE_GSENSOR, 0);
    for (int i = 0; i < 300 && is_event_recording() == 0; ++i) sleep_ms(10);
    ASSERT_NE(is_event_recording(), 0);
  }

  static std::vector<std::string> gop30_, gop15_;
  board::testing::TempBoard board_;
  std::unique_ptr<testing::RecordCard> card_;
};
std::vector<std::string> WriterTest::gop30_, WriterTest::gop15_;

TEST_F(WriterTest, CutsAboutEveryMinuteAtAKeyFrameWithNoFrameLost) {
  struct Case {
    const char* name;
    bool short_gop;
    int gop;
  };
  // GOPs of 15 at 30 frames/s never reach fc 29: the cut must not wait for it.
  for (const Case& c : {Case{"GOP 30", false, 30}, Case{"GOP 15", true, 15}}) {
    SCOPED_TRACE(c.name);
    clear_card();
    const auto& aus = c.short_gop ? gop15_ : gop30_;
    write_avi1_open();
    int index = 0;
    const int fed = 130 * 30;
    feed(aus, fed, 1767225600000ull, &index);
    write_avi1_close();
    const auto files = closed_files();
    ASSERT_EQ(files.size(), 3u);
    int total = 0;
    for (size_t k = 0; k < files.size(); ++k) {
      const int n = front_frames(files[k].path);
      total += n;
      if (k < 2) {
        EXPECT_GE(n, 60 * 30) << files[k].path;
        EXPECT_LE(n, 61 * 30 + c.gop) << files[k].path;
        EXPECT_EQ(n % c.gop, 0) << "a file ends with a whole group of pictures";
      }
      const auto streams = tm::probe(board_.at(files[k].path));
      ASSERT_FALSE(streams.empty()) << files[k].path;
      EXPECT_EQ(streams[0].type, "video");
      EXPECT_EQ(streams[0].codec, "h264");
      EXPECT_EQ(streams[0].packets, n);
    }
    EXPECT_EQ(total, fed) << "every frame in exactly one file";
    EXPECT_EQ(tm::decode_errors(board_.at(files[1].path)), "") << "the second file starts decodable";
  }
}

// The rear camera's key frames fall elsewhere in the minute than the
// front's. At a cut the rear frames up to the rear's own next key frame stay
// in the file before it, so both tracks run on from file to file.
TEST_F(WriterTest, BothCamerasRunOnAcrossACutWithNoFrameLostOrDoubled) {
  two_cameras();
  struct Case {
    int rear_offset;  // the rear's key frames this many frames after the front's
  } cases[] = {{0}, {1}, {10}, {29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rear_offset);
    clear_card();
    write_avi1_open();
    const uint64_t t0 = 1767225600000ull;
    const int fed = 125 * 30;
    int rear_fed = 0;
    for (int i = 0; i < fed; ++i) {
      const uint64_t t = t0 + static_cast<uint64_t>(i) * 1000 / 30;
      write(entry(0, t, gop30_[i % 30], i % 30));
      const int r = (i + 30 - c.rear_offset) % 30;
      // The rear's first frame in the recording is its first key frame.
      if (i >= c.rear_offset) ++rear_fed;
      write(entry(1, t + 5, gop30_[r], r));
    }
    write_avi1_close();
    const auto files = closed_files();
    ASSERT_EQ(files.size(), 3u);
    int front = 0, rear = 0;
    for (const auto& f : files) {
      AviFile* a = AVI_scan_file(f.path.c_str(), 0, 0);
      ASSERT_NE(a, nullptr) << f.path;
      front += a->video_frames;
      rear += a->ch2_video_frames;
      std::printf("%s: front %d rear %d (start %d)\n", f.path.c_str(), a->video_frames, a->ch2_video_frames,
                  a->ch2_video_start);
      AVI_close_file(a);
      const auto st = tm::probe(board_.at(f.path));
      ASSERT_GE(st.size(), 2u);
      EXPECT_EQ(st[1].codec, "h264");
    }
    EXPECT_EQ(front, fed);
    EXPECT_EQ(rear, rear_fed) << "every rear frame in exactly one file";
    EXPECT_EQ(tm::decode_errors(board_.at(files[1].path)), "") << "each track of the next file starts decodable";
  }
}

TEST_F(WriterTest, AClockJumpStartsANewFile) {
  struct Case {
    int64_t gap_ms;
    size_t files;
    int frames;  // of the one file
  };
  // A step back of up to a second stays in the file, but the frames at or
  // before the last written time are not written again (31 of them here).
  for (const Case& c : {Case{2000, 1, 180}, Case{2001, 2, 0}, Case{-1001, 2, 0}, Case{-1000, 1, 149}}) {
    SCOPED_TRACE(c.gap_ms);
    clear_card();
    write_avi1_open();
    int index = 0;
    const uint64_t t0 = 1767225600000ull;
    const uint64_t last = feed(gop30_, 90, t0, &index);
    // The next frame (a key frame) comes gap_ms after the last one.
    feed(gop30_, 90, static_cast<uint64_t>(static_cast<int64_t>(last) + c.gap_ms), &index);
    write_avi1_close();
    const auto files = closed_files();
    ASSERT_EQ(files.size(), c.files);
    if (c.files == 2) {
      EXPECT_EQ(front_frames(files[0].path), 90);
      EXPECT_EQ(front_frames(files[1].path), 60) << "the revealing frame's group is not written";
    } else {
      EXPECT_EQ(front_frames(files[0].path), c.frames);
    }
  }
}

TEST_F(WriterTest, SoundHandedOverInOneMillisecondIsAllWritten) {
  // A backlog of sound blocks handed over at once carries one time stamp;
  // only a block with the last one's time and number is a repeat.
  write_avi1_open();
  int index = 0;
  const uint64_t t0 = 1767225600000ull;
  const uint64_t last = feed(gop30_, 40, t0, &index);
  constexpr uint32_t kBlock = 2048;
  auto sound = [&](uint8_t seq) {
    const std::vector<uint8_t> h = tm::make_fsh(0, static_cast<uint32_t>(last / 1000),
                                                static_cast<uint16_t>(last % 1000), 0, 30, 0, 0, kBlock, seq);
    std::vector<uint8_t> e(h.size() + kBlock, 0x22);
    std::memcpy(e.data(), h.data(), h.size());
    write(e);
  };
  for (uint8_t seq : {10, 11, 12, 13}) sound(seq);
  sound(13);  // the last block again, as a rewound client hands it over
  write_avi1_close();
  const auto files = closed_files();
  ASSERT_EQ(files.size(), 1u);
  AviFile* a = AVI_scan_file(files[0].path.c_str(), 0, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->audio_bytes, static_cast<int32_t>(4 * kBlock));
  AVI_close_file(a);
}

TEST_F(WriterTest, ARewoundClientNeverWritesAFrameTwice) {
  // The data-queue client is rewound while the file stays open (a repeated
  // switch, an eject and a switch): it hands over frames again from one
  // second back, then goes on.
  write_avi1_open();
  int index = 0;
  const uint64_t t0 = 1767225600000ull;
  feed(gop30_, 90, t0, &index);
  index = 60;
  const uint64_t again = t0 + 60 * 1000 / 30;
  for (int k = 0; k < 60; ++k, ++index) {
    const uint64_t t = again + static_cast<uint64_t>(k) * 1000 / 30;
    const uint32_t al = 1024;
    write(entry(0, t, gop30_[index % 30], index % 30, al));
  }
  write_avi1_close();
  const auto files = closed_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(front_frames(files[0].path), 120) << "90 frames, then the 30 after the last written one";
  EXPECT_EQ(tm::decode_errors(board_.at(files[0].path)), "");
}

TEST_F(WriterTest, AFileOfLessThanASecondIsDiscarded) {
  write_avi1_open();
  int index = 0;
  feed(gop30_, 29, 1767225600000ull, &index);
  write_avi1_close();
  EXPECT_TRUE(closed_files().empty()) << "removed, though larger than the close-out's floor";
  EXPECT_TRUE(testing::RecordCard::files("Driving").empty());
}

TEST_F(WriterTest, EventFilesGoByKind) {
  struct Case {
    uint32_t kind;
    const char* closed_as;
    const char* folder;
  };
  const Case cases[] = {{NC_EVENT_TYPE_GSENSOR, "event", "/mnt/SD0/Event/"},
                        {NC_EVENT_TYPE_MANUAL, "event", "/mnt/SD0/Event/"},
                        {NC_EVENT_TYPE_MOTION, "motion", "/mnt/SD0/Parking/"},
                        {0, "event", "/mnt/SD0/Event/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    clear_card();
    write_avi1_event_set_type(0);
    write_avi1_event_open(c.kind);
    int index = 5;  // begins inside a group: the file waits for the I-frame
    feed(gop30_, 60, 1767225600000ull, &index, write_event);
    write_avi1_event_close();
    const auto files = closed_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].kind, c.closed_as);
    EXPECT_EQ(files[0].path.rfind(c.folder, 0), 0u) << files[0].path;
    EXPECT_EQ(front_frames(files[0].path), 35);
    EXPECT_EQ(tm::decode_errors(board_.at(files[0].path)), "") << "starts at a key frame";
  }
}

TEST_F(WriterTest, EventSoundStartsWithTheFrontPicture) {
  two_cameras();
  write_avi1_event_open(NC_EVENT_TYPE_GSENSOR);
  const uint64_t t0 = 1767225600000ull;
  const std::string none;
  auto sound = [&](uint64_t t) {
    std::vector<uint8_t> e = tm::make_fsh(0, static_cast<uint32_t>(t / 1000), static_cast<uint16_t>(t % 1000), 0,
                                          30, 0, 0, 4096, 0);
    e.resize(e.size() + 4096, 0x22);
    write_event(e);
  };
  write_event(entry(1, t0, gop30_[0], 0));  // rear I-frame first
  sound(t0 + 10);                           // before the front picture: dropped
  write_event(entry(0, t0 + 20, gop30_[1], 1));  // front P-frame: waits
  sound(t0 + 30);
  write_event(entry(0, t0 + 40, gop30_[0], 0));  // front I-frame: starts
  sound(t0 + 50);
  // The rest of the group of pictures, so that the file is long enough for
  // the close-out to keep it.
  for (int i = 1; i < 30; ++i) write_event(entry(0, t0 + 40 + static_cast<uint64_t>(i) * 1000 / 30, gop30_[i], i));
  write_avi1_event_close();
  const auto files = closed_files();
  ASSERT_EQ(files.size(), 1u);
  AviFile* a = AVI_scan_file(files[0].path.c_str(), 0, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->audio_bytes, 4096);
  EXPECT_EQ(a->video_frames, 30);
  EXPECT_EQ(a->ch2_video_frames, 1);
  AVI_close_file(a);
}

TEST_F(WriterTest, AClockStepDuringAnEventKeepsOneFile) {
  write_avi1_event_open(NC_EVENT_TYPE_GSENSOR);
  int index = 0;
  const uint64_t last = feed(gop30_, 60, 1767225600000ull, &index, write_event);
  feed(gop30_, 60, last + 33 - 3600 * 1000, &index, write_event);  // clock set back an hour
  write_avi1_event_close();
  const auto files = closed_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(front_frames(files[0].path), 120);
  const auto streams = tm::probe(board_.at(files[0].path));
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_EQ(streams[0].packets, 120);
}

}  // namespace
}  // namespace fenwix

namespace fenwix {
namespace {

TEST_F(WriterTest, AContinuousFileClosedForAnEventEndsWhereTheEventBegins) {
  start_event_recording();
  if (HasFatalFailure()) return;

  const uint64_t t0 = 1767225600000ull;
  write_avi1_open();
  int index = 0;
  feed(gop30_, 20 * 30, t0, &index);
  // The event file's first front frame: the key frame 15 s in.
  event_first_ms = t0 + 450 * 1000 / 30;
  write_avi1_close();
  deinit_recoding();

  const auto files = closed_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(front_frames(files[0].path), 450) << "ends with the frame before the event's first";
  const auto streams = tm::probe(board_.at(files[0].path));
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams[0].packets, 450);
  EXPECT_EQ(event_first_ms.load(), 0u) << "cleared after use";
}

// Two cameras: the event file's rear begins at the rear key frame before
// the front's first frame, so the rear frames from there on leave the
// continuous file (index and data both), and its rear stream ends where the
// event file's begins. The rebuilt index of a file cut by a power loss
// after the trim agrees.
TEST_F(WriterTest, TheRearFramesOfTheEventLeaveTheContinuousFile) {
  two_cameras();
  start_event_recording();
  if (HasFatalFailure()) return;

  // The rear handed over with the front (lag 0), or 25 frames behind it, so
  // that rear frames older than the event's come after the front's cut.
  for (const int lag : {0, 25}) {
    SCOPED_TRACE("rear lag " + std::to_string(lag));
    clear_card();
    const uint64_t t0 = 1767225600000ull + static_cast<uint64_t>(lag) * 100000;
    auto at = [t0](int i) { return t0 + static_cast<uint64_t>(i) * 1000 / 30; };
    const int rear_offset = 10;  // rear key frames 10 frames after the front's
    write_avi1_open();
    for (int i = 0; i < 20 * 30; ++i) {
      write(entry(0, at(i), gop30_[i % 30], i % 30));
      const int k = i - lag;
      if (k < 0) continue;
      const int r = (k + 30 - rear_offset) % 30;
      write(entry(1, at(k) + 5, gop30_[r], r));
    }
    // The event file: front from frame 450, rear from its key frame at 430.
    event_first_ms = at(450);
    event_first_rear_ms = at(430) + 5;
    write_avi1_close();

    const auto files = closed_files();
    ASSERT_EQ(files.size(), 1u);
      const int rear_kept = 430 - rear_offset;  // the rear began at its first key frame
    AviFile* a = AVI_scan_file(files[0].path.c_str(), 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->video_frames, 450);
    EXPECT_EQ(a->ch2_video_frames, rear_kept);
    // The declared rate is the kept frames over their span.
    EXPECT_NEAR(a->ch2_fps, 30.0, 0.2);
    AVI_close_file(a);
    const std::string host = board_.at(files[0].path);
    const auto streams = tm::probe(host);
    ASSERT_GE(streams.size(), 2u);
    EXPECT_EQ(streams[0].packets, 450);
    EXPECT_EQ(streams[1].packets, rear_kept) << "a reader walking the data skips the rear frames taken out";
    EXPECT_EQ(tm::decode_errors(host), "");

    // The same data without its index, as a power cut would leave it: the
    // repair's walk skips the chunks taken out.
    AviFile* w = AVI_scan_file(files[0].path.c_str(), 1, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->video_frames, 450);
    EXPECT_EQ(w->ch2_video_frames, rear_kept);
    AVI_close_file(w);
    EXPECT_EQ(event_first_rear_ms.load(), 0u) << "cleared after use";
  }
  deinit_recoding();
}

TEST_F(WriterTest, AContinuousFileBegunAfterTheEventIsDiscarded) {
  start_event_recording();
  if (HasFatalFailure()) return;
  const uint64_t t0 = 1767225600000ull;
  write_avi1_open();
  int index = 0;
  feed(gop30_, 5 * 30, t0, &index);
  event_first_ms = t0 - 1000;  // the event's footage began before this file
  write_avi1_close();
  deinit_recoding();
  EXPECT_TRUE(closed_files().empty());
  EXPECT_TRUE(testing::RecordCard::files("Driving").empty()) << "removed by the close-out";
}

}  // namespace
}  // namespace fenwix
