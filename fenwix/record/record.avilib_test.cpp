// Recording file library: header bytes, chunk rules, the power-cut repair,
// and real players (ffprobe/ffmpeg) reading what it writes.
#include "record/record.avilib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "board/paths.h"
#include "board/testing.h"
#include "testing/media.h"

namespace fenwix {
namespace {

using namespace testmedia;

std::string slurp(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint32_t rd32(const std::string& s, size_t off) {
  uint32_t v;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}

// The expected header block, written from the file format's tables with
// literal offsets, not from the library's structures.
struct Golden {
  std::vector<uint8_t> b = std::vector<uint8_t>(2048, 0);
  void s(size_t off, const char* t) { std::memcpy(&b[off], t, 4); }
  void u32(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void u16(size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
  }
  void video(size_t o, uint32_t scale, uint32_t start, uint32_t len, uint32_t w, uint32_t h) {
    s(o, "LIST"), u32(o + 4, 124), s(o + 8, "strl"), s(o + 12, "strh"), u32(o + 16, 64);
    s(o + 20, "vids"), s(o + 24, "H264"), u32(o + 40, scale), u32(o + 44, 1000000), u32(o + 48, start);
    u32(o + 52, len), u32(o + 60, 0xFFFFFFFF), s(o + 84, "strf"), u32(o + 88, 40), u32(o + 92, 40);
    u32(o + 96, w), u32(o + 100, h), u16(o + 104, 1), u16(o + 106, 24), s(o + 108, "H264"), u32(o + 112, w * h);
  }
  void audio(size_t o, uint32_t samples) {
    s(o, "LIST"), u32(o + 4, 100), s(o + 8, "strl"), s(o + 12, "strh"), u32(o + 16, 64), s(o + 20, "auds");
    s(o + 24, "WAV2"), u32(o + 40, 2), u32(o + 44, 44100), u32(o + 52, samples), u32(o + 56, 22050);
    u32(o + 60, 0xFFFFFFFF), u32(o + 64, 2), s(o + 84, "strf"), u32(o + 88, 16), u16(o + 92, 1), u16(o + 94, 1);
    u32(o + 96, 22050), u32(o + 100, 44100), u16(o + 104, 2), u16(o + 106, 16);
  }
  void data(size_t o, uint32_t scale, uint32_t len, uint32_t type) {
    s(o, "LIST"), u32(o + 4, 148), s(o + 8, "strl"), s(o + 12, "strh"), u32(o + 16, 64), s(o + 20, "dats");
    s(o + 24, "USER"), u32(o + 40, scale), u32(o + 44, 1000000), u32(o + 52, len), u32(o + 60, 0xFFFFFFFF);
    s(o + 84, "strf"), u32(o + 88, 64), u32(o + 92, 100), u32(o + 96, type);
  }
};

void expect_bytes_equal(const std::vector<uint8_t>& want, const std::string& got, size_t n) {
  ASSERT_GE(got.size(), n);
  for (size_t i = 0; i < n; ++i) {
    if (want[i] != static_cast<uint8_t>(got[i])) {
      ADD_FAILURE() << "first difference at byte " << i << ": want " << int(want[i]) << " got "
                    << int(static_cast<uint8_t>(got[i]));
      return;
    }
  }
}

class AviLib : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(board_.ok()) << board_.error(); }
  std::string host(const char* logical) { return board_.at(logical); }
  board::testing::TempBoard board_;
};

TEST(AviPeriod, ConfiguredAndMeasuredRates) {
  struct Case {
    double f;
    int w;
    bool measured;
    int32_t p;
  } cases[] = {
      {30, 1920, false, 33444}, {25, 1920, false, 40160}, {30, 1280, false, 33388}, {30, 720, false, 33333},
      {0.0005, 1920, false, 0}, {0, 720, false, 0},        {29.97, 1920, true, 33367}, {30, 1280, true, 33334},
      {30.05, 1280, true, 33334}, {25.03, 1280, true, 40000}, {29.98, 1280, true, 33367}, {24.97, 1280, true, 40049},
      {0.05, 1280, false, 0},   {NAN, 1920, true, 0},      {INFINITY, 1920, true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(AVI_frame_period(c.f, c.w, c.measured), c.p) << c.f << " " << c.w;
}

TEST_F(AviLib, OneCameraHeaderBlockByteForByte) {
  AviFile* a = AVI_create_file("/mnt/SD0/one.avi");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->write_pos, 2048);
  AVI_set_front_video(a, 1920, 1080, 30.0, "H264");
  AVI_set_audio_stream(a, 1, 22050, 16, 1);
  AVI_set_data_stream(a, 1);
  std::string key(12345, '\x11');
  key[0] = 0, key[1] = 0, key[2] = 0, key[3] = 1, key[4] = 0x67;
  std::vector<uint8_t> fsh(72, 0xAB);
  std::vector<uint8_t> pcm(2048, 0x22);
  ASSERT_EQ(AVI_write_front_frame(a, key.data(), 12345, 1), 0);
  ASSERT_EQ(AVI_write_front_fsh(a, fsh.data(), 72), 0);
  ASSERT_EQ(AVI_write_sound(a, pcm.data(), 2048), 0);
  ASSERT_EQ(AVI_flush_header(a), 0);
  int32_t end = a->write_pos;
  // 2048 + (8+12346) + (8+72) + (8+2048)
  EXPECT_EQ(end, 2048 + 12354 + 80 + 2056);

  Golden g;
  g.s(0, "RIFF"), g.u32(4, end - 8), g.s(8, "AVI "), g.s(12, "LIST"), g.u32(16, 484 - 20), g.s(20, "hdrl");
  g.s(24, "avih"), g.u32(28, 56), g.u32(32, 33444), g.u32(36, 10000000), g.u32(44, 0x00010000), g.u32(48, 1);
  g.u32(56, 3), g.u32(64, 1920), g.u32(68, 1080);
  g.video(88, 33444, 0, 1, 1920, 1080);
  g.audio(220, 1024);
  g.data(328, 33444, 1, 1);
  g.s(484, "JUNK"), g.u32(488, 1544);
  g.s(2036, "LIST"), g.u32(2040, end - 2044), g.s(2044, "movi");
  std::fflush(a->file);
  std::string file = slurp(host("/mnt/SD0/one.avi"));
  expect_bytes_equal(g.b, file, 2048);
  // Chunks: ids, lengths, the pad byte keeping the next chunk even.
  EXPECT_EQ(file.substr(2048, 4), "00dc");
  EXPECT_EQ(rd32(file, 2052), 12345u);
  EXPECT_EQ(file.substr(2048 + 12354, 4), "02tx");
  EXPECT_EQ(file.substr(2048 + 12354 + 80, 4), "01wb");
  EXPECT_EQ(rd32(file, 2048 + 12354 + 84), 2048u);

  ASSERT_EQ(AVI_close_file(a), 0);
  file = slurp(host("/mnt/SD0/one.avi"));
  ASSERT_EQ(file.size(), static_cast<size_t>(end) + 8 + 3 * 16);
  g.u32(4, static_cast<uint32_t>(file.size() - 8));
  g.u32(44, 0x00010010);
  g.u32(2040, end - 2044);
  expect_bytes_equal(g.b, file, 2048);
  EXPECT_EQ(file.substr(end, 4), "idx1");
  EXPECT_EQ(rd32(file, end + 4), 48u);
  struct {
    const char* id;
    uint32_t flags, off, len;
  } idx[] = {{"00dc", 0x10, 2048, 12345}, {"02tx", 0, 2048 + 12354, 72}, {"01wb", 0x10, 2048 + 12354 + 80, 2048}};
  for (int i = 0; i < 3; ++i) {
    size_t e = end + 8 + 16 * i;
    EXPECT_EQ(file.substr(e, 4), idx[i].id);
    EXPECT_EQ(rd32(file, e + 4), idx[i].flags);
    EXPECT_EQ(rd32(file, e + 8), idx[i].off);
    EXPECT_EQ(rd32(file, e + 12), idx[i].len);
    // An entry's offset points at the chunk's own header.
    EXPECT_EQ(file.substr(idx[i].off, 4), idx[i].id);
    EXPECT_EQ(rd32(file, idx[i].off + 4), idx[i].len);
  }
}

TEST_F(AviLib, TwoCameraHeaderBlockByteForByte) {
  AviFile* a = AVI_create_file("/mnt/SD0/two.avi");
  ASSERT_NE(a, nullptr);
  AVI_set_front_video(a, 1920, 1080, 30.0, "H264");
  AVI_set_rear_video(a, 1280, 720, 30.0, "H264");
  AVI_set_audio_stream(a, 1, 22050, 16, 1);
  AVI_set_data_stream(a, 0);
  std::string key(100, '\x01');
  key[4] = 0x67;
  std::string p(51, '\x02');
  std::vector<uint8_t> fsh(72, 1);
  // 30 rear frames before the front's first key frame: dwStart 29.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(AVI_write_rear_frame(a, i ? p.data() : key.data(), i ? 51 : 100, i == 0), 0);
  ASSERT_EQ(AVI_write_front_frame(a, key.data(), 100, 1), 0);
  ASSERT_EQ(AVI_write_front_fsh(a, fsh.data(), 72), 0);
  ASSERT_EQ(AVI_write_rear_fsh(a, fsh.data(), 72), 0);
  EXPECT_EQ(a->video_start, 29);
  ASSERT_EQ(AVI_close_file(a), 0);
  std::string file = slurp(host("/mnt/SD0/two.avi"));
  int32_t data_end = 2048 + 108 + 29 * 60 + 108 + 80 + 80;
  int entries = 33;
  ASSERT_EQ(file.size(), static_cast<size_t>(data_end + 8 + 16 * entries));

  Golden g;
  g.s(0, "RIFF"), g.u32(4, file.size() - 8), g.s(8, "AVI "), g.s(12, "LIST"), g.u32(16, 616 - 20), g.s(20, "hdrl");
  g.s(24, "avih"), g.u32(28, 56), g.u32(32, 33444), g.u32(36, 10000000), g.u32(44, 0x00010010), g.u32(48, 1);
  g.u32(56, 4), g.u32(64, 1920), g.u32(68, 1080);
  g.video(88, 33444, 29, 1, 1920, 1080);
  g.video(220, 33444, 0, 30, 1280, 720);  // the rear uses the front width's correction
  g.audio(352, 0);
  g.data(460, 33444, 1, 0);
  g.s(616, "JUNK"), g.u32(620, 1412);
  g.s(2036, "LIST"), g.u32(2040, data_end - 2044), g.s(2044, "movi");
  expect_bytes_equal(g.b, file, 2048);
  EXPECT_EQ(file.substr(2048, 4), "01dc");
  EXPECT_EQ(file.substr(data_end - 268, 4), "00dc");
  EXPECT_EQ(file.substr(data_end - 160, 4), "03tx");
  EXPECT_EQ(file.substr(data_end - 80, 4), "04tx");
}

TEST_F(AviLib, RearStreamWithoutFramesStillDeclared) {
  AviFile* a = AVI_create_file("/mnt/SD0/r.avi");
  ASSERT_NE(a, nullptr);
  AVI_set_front_video(a, 640, 480, 30.0, "H264");
  AVI_set_rear_video(a, 640, 480, 30.0, "H264");
  AVI_set_audio_stream(a, 1, 22050, 16, 1);
  AVI_set_data_stream(a, 0);
  ASSERT_EQ(AVI_close_file(a), 0);
  std::string f = slurp(host("/mnt/SD0/r.avi"));
  EXPECT_EQ(rd32(f, 32 + 24), 4u);         // dwStreams
  EXPECT_EQ(f.substr(220 + 20, 4), "vids");  // rear list present
  EXPECT_EQ(rd32(f, 220 + 52), 0u);        // dwLength 0
}

TEST_F(AviLib, SizeLimitBoundary) {
  AviFile* a = AVI_create_file("/mnt/SD0/big.avi");
  ASSERT_NE(a, nullptr);
  AVI_set_front_video(a, 640, 480, 30.0, "H264");
  AVI_set_audio_stream(a, 1, 22050, 16, 1);
  AVI_set_data_stream(a, 0);
  std::vector<uint8_t> pcm(100, 0);
  ASSERT_EQ(AVI_write_sound(a, pcm.data(), 100), 0);
  // Jump the end of data close to the limit (a sparse file keeps it cheap).
  const int32_t len = 100;
  a->write_pos = static_cast<int32_t>(AVI_MAX_FILE_BYTES - 16 * a->index_count - 32 - len);
  ASSERT_EQ(fseeko(a->file, a->write_pos, SEEK_SET), 0);
  EXPECT_EQ(AVI_write_sound(a, pcm.data(), len), 0) << AVI_strerror(AVI_last_error());
  int count = a->index_count;
  int32_t pos = a->write_pos;
  // Now pos + 16*count + 32 + 1 is past the limit by construction.
  EXPECT_EQ(AVI_write_sound(a, pcm.data(), 1), -1);
  EXPECT_EQ(AVI_last_error(), AVI_ERR_SIZELIM);
  EXPECT_EQ(a->index_count, count);
  EXPECT_EQ(a->write_pos, pos);
  AVI_close_file(a);
}

TEST_F(AviLib, FailedWritesKeepTheHandleAndLeaveNoEntry) {
  AviFile* a = AVI_create_file("/mnt/SD0/f.avi");
  ASSERT_NE(a, nullptr);
  AVI_set_front_video(a, 640, 480, 30.0, "H264");
  AVI_set_audio_stream(a, 1, 22050, 16, 1);
  AVI_set_data_stream(a, 0);
  std::vector<uint8_t> pcm(4096, 3);
  ASSERT_EQ(AVI_write_sound(a, pcm.data(), 4096), 0);
  // A stream that refuses writes stands for a card that fails.
  FILE* good = a->file;
  FILE* bad = std::fopen(host("/mnt/SD0/f.avi").c_str(), "r");
  ASSERT_NE(bad, nullptr);
  std::setvbuf(bad, nullptr, _IONBF, 0);
  a->file = bad;
  int count = a->index_count;
  int32_t pos = a->write_pos;
  EXPECT_EQ(AVI_write_sound(a, pcm.data(), 4096), -1);
  EXPECT_EQ(AVI_last_error(), AVI_ERR_WRITE);
  EXPECT_EQ(a->index_count, count);
  EXPECT_EQ(a->write_pos, pos);
  EXPECT_EQ(a->audio_bytes, 4096);
  EXPECT_EQ(AVI_flush_header(a), -1);
  EXPECT_EQ(AVI_last_error(), AVI_ERR_WRITE);
  // The handle is still the writer's: it goes on once the card works again.
  a->file = good;
  std::fclose(bad);
  EXPECT_EQ(AVI_write_sound(a, pcm.data(), 4096), 0);
  EXPECT_EQ(a->index_count, count + 1);
  ASSERT_EQ(AVI_close_file(a), 0);
  AviFile* r = AVI_scan_file("/mnt/SD0/f.avi", 0, 0);
  EXPECT_EQ(r, nullptr);  // no video frames: a read handle is refused
  EXPECT_EQ(AVI_last_error(), AVI_ERR_NO_VIDS);
}

TEST_F(AviLib, ReadHandleRefusesWrites) {
  std::string e;
  auto f = make_h264(160, 120, 10, 10, 0, &e);
  ASSERT_EQ(f.size(), 10u) << e;
  Recording rec;
  ASSERT_TRUE(write_recording("/mnt/SD0/ro.avi", f, {}, 160, 120, true, &rec));
  AviFile* r = AVI_scan_file("/mnt/SD0/ro.avi", 0, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->video_frames, 10);
  EXPECT_EQ(r->width, 160);
  EXPECT_EQ(r->audio_strn, 1);
  EXPECT_EQ(r->user_strn, 2);
  EXPECT_EQ(AVI_write_front_frame(r, f[0].data(), 10, 1), -1);
  EXPECT_EQ(AVI_last_error(), AVI_ERR_NOT_PERM);
  EXPECT_EQ(AVI_close_file(r), 0);
  // Key frames from the index: only dc chunks with the key flag.
  int n = -1;
  AviIndexEntry* keys = AVI_load_index("/mnt/SD0/ro.avi", &n);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(std::memcmp(keys[0].id, "00dc", 4), 0);
  EXPECT_EQ(keys[0].offset, 2048u);
  std::free(keys);
}

// ffprobe and ffmpeg judge a two-camera recording written by the library.
TEST_F(AviLib, PlayersReadTwoCameraRecording) {
  std::string e;
  auto front = make_h264(320, 240, 90, 30, 0, &e);
  ASSERT_EQ(front.size(), 90u) << e;
  auto rear = make_h264(320, 240, 90, 30, 1, &e);
  ASSERT_EQ(rear.size(), 90u) << e;
  Recording rec;
  ASSERT_TRUE(write_recording("/mnt/SD0/20260101-000000_NOR_D2.avi", front, rear, 320, 240, true, &rec));
  std::string path = host("/mnt/SD0/20260101-000000_NOR_D2.avi");
  std::string err;
  auto streams = probe(path, &err);
  ASSERT_EQ(streams.size(), 4u) << err;
  EXPECT_EQ(streams[0].type, "video");
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_EQ(streams[0].packets, 90);
  EXPECT_EQ(streams[1].type, "video");
  EXPECT_EQ(streams[1].packets, 90);
  EXPECT_EQ(streams[2].type, "audio");
  EXPECT_EQ(streams[2].codec, "pcm_s16le");
  EXPECT_EQ(streams[2].sample_rate, 22050);
  EXPECT_EQ(streams[2].channels, 1);
  EXPECT_EQ(streams[3].type, "data");
  // The declared duration is the recorded time (90 frames at 30/s), within
  // one frame; every sound byte comes back out of the decoder.
  EXPECT_NEAR(streams[0].duration, 3.0, 1.0 / 30.0);
  EXPECT_NEAR(streams[1].duration, 3.0, 1.0 / 30.0);
  EXPECT_EQ(decoded_audio_bytes(path), rec.audio_blocks * 4096L);
  int rc = 0;
  EXPECT_EQ(decode_errors(path, &rc), "");
  EXPECT_EQ(rc, 0);
}

// Cameras seldom deliver exactly 30 frames a second, and the close declares
// the measured rate. Players stamp H.264 frames in a standard rate of their
// own choosing; a declared rate just above it gave two frames one time stamp
// about every 1/error frames, so the files are a minute long here. Every
// stream must decode cleanly and the declared length must be the span.
TEST_F(AviLib, PlayersReadMinuteRecordingsAtMeasuredRates) {
  std::string e;
  const int kFrames = 1800;
  auto front = make_h264(64, 48, kFrames, 30, 0, &e);
  ASSERT_EQ(front.size(), static_cast<size_t>(kFrames)) << e;
  auto rear = make_h264(64, 48, kFrames, 30, 1, &e);
  ASSERT_EQ(rear.size(), static_cast<size_t>(kFrames)) << e;
  for (double fps : {25.0, 25.03, 24.97, 29.97, 29.98, 29.99, 30.0, 30.02, 30.05, 15.02}) {
    SCOPED_TRACE(fps);
    const std::string name = "/mnt/SD0/rate" + std::to_string(static_cast<int>(fps * 100)) + ".avi";
    Recording rec;
    ASSERT_TRUE(write_recording(name.c_str(), front, rear, 64, 48, true, &rec, nullptr, fps));
    const std::string path = host(name.c_str());
    int rc = 0;
    EXPECT_EQ(decode_errors(path, &rc), "");
    EXPECT_EQ(rc, 0);
    std::string err;
    auto streams = probe(path, &err);
    ASSERT_EQ(streams.size(), 4u) << err;
    // Frame count times the declared period against the recorded span plus
    // one frame.
    const double recorded = kFrames / fps;
    EXPECT_NEAR(streams[0].duration, recorded, 0.002 * recorded + 1.0 / fps);
    EXPECT_NEAR(streams[1].duration, recorded, 0.002 * recorded + 1.0 / fps);
    ::unlink(path.c_str());
  }
}

// A power cut leaves the file at some byte; the repair keeps every whole
// chunk, appends an index behind it and players read every whole frame.
// A 320x240 recording of `frames` frames (groups of 30) as a power cut
// leaves it (no index), with the chunk boundaries of the writer's own index.
struct CutRecording {
  std::string bytes;
  std::vector<AviIndexEntry> idx;
};
bool cut_recording(int frames, CutRecording* out) {
  std::string e;
  auto front = make_h264(320, 240, frames, 30, 0, &e);
  if (static_cast<int>(front.size()) != frames) return false;
  Recording rec;
  AviFile* open = nullptr;
  if (!write_recording("/mnt/SD0/src.avi", front, {}, 320, 240, false, &rec, &open)) return false;
  out->idx.assign(open->index_entries, open->index_entries + open->index_count);
  out->bytes = slurp(board::path("/mnt/SD0/src.avi"));
  AVI_close_file(open);
  return true;
}

TEST_F(AviLib, RepairAfterCutAtTableOfPoints) {
  CutRecording src;
  ASSERT_TRUE(cut_recording(75, &src));
  const std::vector<AviIndexEntry>& idx = src.idx;
  const std::string& full = src.bytes;

  // Find the third key frame's chunk (frame 60) and a chunk inside GOP 2.
  size_t key60 = 0, mid = 0;
  int dc = 0;
  for (size_t i = 0; i < idx.size(); ++i) {
    if (std::memcmp(idx[i].id, "00dc", 4) != 0) continue;
    if (dc == 60) key60 = i;
    if (dc == 45) mid = i;
    ++dc;
  }
  ASSERT_GT(key60, 0u);
  struct Cut {
    const char* name;
    size_t at;           // bytes kept
    size_t whole_chunks;  // chunks wholly before the cut
    int frames;          // whole front frames
  };
  const AviIndexEntry& m = idx[mid];
  const AviIndexEntry& k = idx[key60];
  std::vector<Cut> cuts = {
      {"mid-chunk", m.offset + 8 + m.length / 2, mid, 45},
      {"mid-chunk-header", m.offset + 4, mid, 45},
      {"right-after-key-frame", k.offset + 8 + k.length + (k.length & 1), key60 + 1, 61},
      {"after-key-frame-header", k.offset + 8, key60, 60},
      {"whole-file", full.size(), idx.size(), 75},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    std::string logical = std::string("/mnt/SD0/cut-") + c.name + ".avi";
    {
      std::ofstream o(host(logical.c_str()), std::ios::binary);
      o.write(full.data(), static_cast<std::streamsize>(c.at));
    }
    EXPECT_EQ(AVI_load_index(logical.c_str(), nullptr), nullptr);  // no idx1 yet
    AviFile* a = AVI_scan_file(logical.c_str(), 1, 1);
    ASSERT_NE(a, nullptr) << AVI_strerror(AVI_last_error());
    EXPECT_EQ(static_cast<size_t>(a->index_count), c.whole_chunks);
    EXPECT_EQ(a->video_frames, c.frames);
    EXPECT_EQ(a->start_sec, 1767225600);
    int32_t data_end = a->write_pos;
    ASSERT_EQ(AVI_close_file(a), 0);
    std::string f = slurp(host(logical.c_str()));
    EXPECT_EQ(rd32(f, 32 + 12), AVI_FLAGS_INDEX);
    EXPECT_EQ(rd32(f, 32 + 16), static_cast<uint32_t>(c.frames));
    ASSERT_GE(f.size(), static_cast<size_t>(data_end) + 8);
    EXPECT_EQ(f.substr(data_end, 4), "idx1");
    EXPECT_EQ(f.size(), data_end + 8 + 16 * c.whole_chunks);
    // Every entry names a chunk that is still there, whole.
    for (size_t i = 0; i < c.whole_chunks; ++i) {
      size_t eo = data_end + 8 + 16 * i;
      uint32_t off = rd32(f, eo + 8), len = rd32(f, eo + 12);
      ASSERT_LE(off + 8 + len, static_cast<uint32_t>(data_end));
      EXPECT_EQ(f.substr(off, 4), f.substr(eo, 4));
    }
    auto s = probe(host(logical.c_str()));
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].packets, c.frames);
    EXPECT_EQ(decode_errors(host(logical.c_str())), "");
    int n = 0;
    AviIndexEntry* keys = AVI_load_index(logical.c_str(), &n);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(n, (c.frames + 29) / 30);
    std::free(keys);
  }
}

// Damage inside the data does not end the repair: every whole chunk behind
// it is kept and indexed, and a zero tail ends the walk without a search
// through it.
TEST_F(AviLib, RepairResynchronisesBehindDamage) {
  CutRecording src;
  ASSERT_TRUE(cut_recording(90, &src));
  const std::vector<AviIndexEntry>& idx = src.idx;
  const std::string& full = src.bytes;
  const size_t n = idx.size();
  auto spoil = [&](size_t chunk, size_t at, uint32_t v) {
    std::string s = full;
    std::memcpy(&s[idx[chunk].offset + at], &v, 4);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t zero_tail;
    size_t chunks;  // whole chunks the repair must index
  } cases[] = {
      {"id-spoiled-at-10%", spoil(n / 10, 0, 0x3F3F3F3F), 0, n - 1},
      {"length-0xFFFFFFF0-at-50%", spoil(n / 2, 4, 0xFFFFFFF0), 0, n - 1},
      {"first-length-spoiled", spoil(0, 4, 0x7FFFFFF0), 0, n - 1},
      {"id-zeroed-at-33%", spoil(n / 3, 0, 0), 0, n - 1},
      {"64-MiB-sparse-zero-tail", full, 64u << 20, n},
      {"9-MiB-written-zero-tail", full + std::string(9u << 20, '\0'), 0, n},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logical = std::string("/mnt/SD0/") + c.name + ".avi";
    {
      std::ofstream o(host(logical.c_str()), std::ios::binary);
      o.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    }
    if (c.zero_tail) {
      ASSERT_EQ(::truncate(host(logical.c_str()).c_str(), static_cast<off_t>(c.bytes.size() + c.zero_tail)), 0);
    }
    AviFile* a = AVI_scan_file(logical.c_str(), 1, 1);
    ASSERT_NE(a, nullptr) << AVI_strerror(AVI_last_error());
    EXPECT_EQ(static_cast<size_t>(a->index_count), c.chunks);
    // The last chunk of the recording is among them: nothing behind the
    // damage was dropped.
    ASSERT_GT(a->index_count, 0);
    EXPECT_EQ(a->index_entries[a->index_count - 1].offset, idx.back().offset);
    ASSERT_EQ(AVI_close_file(a), 0);
    const std::string f = slurp(host(logical.c_str()));
    EXPECT_EQ(rd32(f, 32 + 12), AVI_FLAGS_INDEX);
    EXPECT_EQ(f.size(), full.size() + 8 + 16 * c.chunks) << "the zero tail is cut off behind the index";
    auto st = probe(host(logical.c_str()));
    ASSERT_FALSE(st.empty());
    if (c.chunks == n) {
      EXPECT_EQ(decode_errors(host(logical.c_str())), "");
    }
  }
}

// Card files are outside input: sizes that claim more than the file holds
// must not be believed.
TEST_F(AviLib, HostileFilesAreRefusedOrBounded) {
  std::string e;
  auto front = make_h264(160, 120, 5, 5, 0, &e);
  ASSERT_EQ(front.size(), 5u) << e;
  Recording rec;
  AviFile* open = nullptr;
  ASSERT_TRUE(write_recording("/mnt/SD0/h.avi", front, {}, 160, 120, false, &rec, &open));
  AVI_close_file(open);  // clean copy with index for the idx1 case
  const std::string good = slurp(host("/mnt/SD0/h.avi"));
  auto with = [&](size_t off, uint32_t v) {
    std::string s = good;
    std::memcpy(&s[off], &v, 4);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool opens_for_repair;
  } cases[] = {
      {"empty", "", false},
      {"not-riff", std::string("RIFX") + good.substr(4), false},
      {"header-only-cut", good.substr(0, 1000), false},
      {"hdrl-size-huge", with(16, 0x7FFFFFF0), false},
      {"idx1-size-huge", with(good.size() - 8 - 16 * rec.frames * 2 - 16 * rec.audio_blocks + 4, 0xFFFFFFF0), true},
      // The repair passes the spoiled chunk and keeps the rest.
      {"chunk-size-huge", with(2052, 0xFFFFFF00), true},
      {"strh-size-huge", with(104, 0x7FFFFFFF), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream o(host("/mnt/SD0/bad.avi"), std::ios::binary);
      o.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    }
    AviFile* r = AVI_scan_file("/mnt/SD0/bad.avi", 0, 0);
    if (r) AVI_close_file(r);
    AviFile* u = AVI_scan_file("/mnt/SD0/bad.avi", 1, 1);
    EXPECT_EQ(u != nullptr, c.opens_for_repair) << AVI_strerror(AVI_last_error());
    if (u) AVI_close_file(u);
    int n = 0;
    AviIndexEntry* k = AVI_load_index("/mnt/SD0/bad.avi", &n);
    std::free(k);
  }
}

}  // namespace
}  // namespace fenwix

namespace fenwix {
namespace {

// The close-time period must give frames x period = the recorded time; the
// configured-rate width correction would add 0.3 % at 1920 wide.
TEST(AviPeriod, MeasuredSpanGivesTheRecordedDuration) {
  struct Case {
    int frames;
    uint32_t span_ms;
    double want_fps;  // 0: configured rate kept
  } cases[] = {{1800, 59967, 1799 * 1000.0 / 59967}, {1, 0, 0}, {2, 0, 0}, {0, 1000, 0}, {900, 59940, 899 * 1000.0 / 59940}};
  for (const auto& c : cases) {
    AviFile a{};
    a.width = 1920;
    a.fps = 30.0;
    a.video_frames = c.frames;
    AVI_set_measured_span(&a, c.span_ms, 0);
    if (c.want_fps == 0) {
      EXPECT_EQ(a.fps, 30.0);
      EXPECT_EQ(a.rates_measured, 0);
      continue;
    }
    EXPECT_DOUBLE_EQ(a.fps, c.want_fps);
    int32_t p = AVI_frame_period(a.fps, a.width, a.rates_measured != 0);
    double declared_ms = c.frames * (p / 1000.0);
    double recorded_ms = c.span_ms * static_cast<double>(c.frames) / (c.frames - 1);
    EXPECT_NEAR(declared_ms, recorded_ms, 1000.0 / c.want_fps) << c.frames;
    EXPECT_NEAR(declared_ms / recorded_ms, 1.0, 0.0005);
  }
}

}  // namespace
}  // namespace fenwix

namespace fenwix {
namespace {

// A frame header rides with the next chunk's system call. A writer process
// that dies between two calls must leave every video frame it handed over in
// the file, and lose at most the header of the last frame; header rewrites,
// explicit flushes and the close never leave a header behind.
TEST_F(AviLib, ProcessDeathBetweenCallsLosesAtMostTheLastFrameHeader) {
  std::string e;
  auto front = make_h264(160, 120, 12, 6, 0, &e);
  ASSERT_EQ(front.size(), 12u) << e;
  auto rear = make_h264(160, 120, 12, 6, 1, &e);
  ASSERT_EQ(rear.size(), 12u) << e;
  std::vector<uint8_t> pcm(4096, 5);
  // One step of the writer's sequence per frame pair.
  enum Step { FRONT, FRONT_FSH, REAR, REAR_FSH, SOUND, FLUSH };
  struct Case {
    const char* name;
    int pairs;       // whole frame pairs before the last one
    Step last;       // the last call of the next pair that returned
    int front_dc;    // front frames the repair must find
    int rear_dc;
    int headers;     // frame-header chunks it must find (both cameras)
  } cases[] = {
      {"after-front-frame", 4, FRONT, 5, 4, 8},
      {"after-front-header", 4, FRONT_FSH, 5, 4, 8},  // that header is the one lost
      {"after-rear-frame", 4, REAR, 5, 5, 9},
      {"after-rear-header", 4, REAR_FSH, 5, 5, 9},
      {"after-sound", 4, SOUND, 5, 5, 10},
      {"after-flush", 4, FLUSH, 5, 5, 10},
      {"after-key-frame-header-rewrite", 6, FLUSH, 7, 7, 14},  // frame 6 opens a group
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* path = "/mnt/SD0/died.avi";
    AviFile* a = AVI_create_file(path);
    ASSERT_NE(a, nullptr);
    AVI_set_front_video(a, 160, 120, 30.0, "H264");
    AVI_set_rear_video(a, 160, 120, 30.0, "H264");
    AVI_set_audio_stream(a, 1, 22050, 16, 1);
    AVI_set_data_stream(a, 0);
    ASSERT_EQ(AVI_flush_header(a), 0);
    auto pair = [&](int i, Step upto) {
      int key = is_key(front[i]) ? 1 : 0;
      auto fsh = make_fsh(0, 1767225600, static_cast<uint16_t>(i * 33), key, 30, i % 6,
                          static_cast<uint32_t>(front[i].size()), 0, static_cast<uint8_t>(i));
      auto rfsh = make_fsh(1, 1767225600, static_cast<uint16_t>(i * 33), key, 30, i % 6,
                           static_cast<uint32_t>(rear[i].size()), 0, static_cast<uint8_t>(i));
      ASSERT_EQ(AVI_write_front_frame(a, front[i].data(), static_cast<int32_t>(front[i].size()), key), 0);
      if (upto == FRONT) return;
      ASSERT_EQ(AVI_write_front_fsh(a, fsh.data(), 72), 0);
      if (upto == FRONT_FSH) return;
      ASSERT_EQ(AVI_write_rear_frame(a, rear[i].data(), static_cast<int32_t>(rear[i].size()), key), 0);
      if (upto == REAR) return;
      ASSERT_EQ(AVI_write_rear_fsh(a, rfsh.data(), 72), 0);
      if (upto == REAR_FSH) return;
      if (i % 3 == 1 || upto == SOUND) {
        ASSERT_EQ(AVI_write_sound(a, pcm.data(), 4096), 0);
      }
      if (upto == SOUND) return;
      if (key) {
        ASSERT_EQ(AVI_flush_header(a), 0);
      } else if (upto == FLUSH) {
        ASSERT_EQ(AVI_flush(a), 0);
      }
    };
    for (int i = 0; i < c.pairs; ++i) pair(i, FLUSH);
    pair(c.pairs, c.last);
    // The process dies: nothing more reaches the file.
    std::fclose(a->file);
    std::free(a->index_entries);
    std::free(a);

    AviFile* r = AVI_scan_file(path, 1, 1);
    ASSERT_NE(r, nullptr) << AVI_strerror(AVI_last_error());
    EXPECT_EQ(r->video_frames, c.front_dc);
    EXPECT_EQ(r->ch2_video_frames, c.rear_dc);
    int headers = 0;
    for (int i = 0; i < r->index_count; ++i) headers += r->index_entries[i].id[2] == 't';
    EXPECT_EQ(headers, c.headers);
    ASSERT_EQ(AVI_close_file(r), 0);
    auto s = probe(host(path));
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].packets, c.front_dc);
    EXPECT_EQ(s[1].packets, c.rear_dc);
    EXPECT_EQ(decode_errors(host(path)), "");
  }
}

// The continuous writer copies the handle after a front frame's header (which
// is then still pending) and may later put the copy back to cut the file at
// that frame; the close must then write the copy's header bytes, the index
// right behind them, and nothing that names the frames cut away.
TEST_F(AviLib, HandleCopyPutBackWithPendingHeaderClosesAtThatFrame) {
  std::string e;
  auto front = make_h264(160, 120, 20, 10, 0, &e);
  ASSERT_EQ(front.size(), 20u) << e;
  AviFile* a = AVI_create_file("/mnt/SD0/trim.avi");
  ASSERT_NE(a, nullptr);
  AVI_set_front_video(a, 160, 120, 30.0, "H264");
  AVI_set_audio_stream(a, 1, 22050, 16, 1);
  AVI_set_data_stream(a, 0);
  ASSERT_EQ(AVI_flush_header(a), 0);
  AviFile copy{};
  for (int i = 0; i < 20; ++i) {
    int key = is_key(front[i]) ? 1 : 0;
    auto fsh = make_fsh(0, 1767225600, static_cast<uint16_t>(i * 33), key, 30, i % 10,
                        static_cast<uint32_t>(front[i].size()), 0, static_cast<uint8_t>(i));
    ASSERT_EQ(AVI_write_front_frame(a, front[i].data(), static_cast<int32_t>(front[i].size()), key), 0);
    ASSERT_EQ(AVI_write_front_fsh(a, fsh.data(), 72), 0);
    if (i == 12) {
      ASSERT_GT(a->pend_len, 0);
      copy = *a;
    }
    if (key) {
      ASSERT_EQ(AVI_flush_header(a), 0);
    }
  }
  const int32_t cut_end = copy.write_pos;
  AviFile keep = *a;
  *a = copy;
  a->index_entries = keep.index_entries;
  a->index_capacity = keep.index_capacity;
  a->front_frame_index = keep.front_frame_index;
  a->audio_chunk_index = keep.audio_chunk_index;
  ASSERT_EQ(AVI_close_file(a), 0);
  std::string f = slurp(host("/mnt/SD0/trim.avi"));
  ASSERT_EQ(f.size(), static_cast<size_t>(cut_end) + 8 + 16 * 26);
  EXPECT_EQ(f.substr(cut_end, 4), "idx1");
  EXPECT_EQ(f.substr(cut_end - 80, 4), "02tx");  // frame 12's header, whole
  EXPECT_EQ(rd32(f, cut_end - 80 + 8), 0x1FFu);
  EXPECT_EQ(rd32(f, 32 + 16), 13u);
  auto st = probe(host("/mnt/SD0/trim.avi"));
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].packets, 13);
  EXPECT_EQ(decode_errors(host("/mnt/SD0/trim.avi")), "");
}

// A frame header that can never reach the card is not listed at close: the
// index and the header name only bytes the file holds.
TEST_F(AviLib, PendingHeaderThatCannotBeWrittenIsDroppedAtClose) {
  AviFile* a = AVI_create_file("/mnt/SD0/p.avi");
  ASSERT_NE(a, nullptr);
  AVI_set_front_video(a, 640, 480, 30.0, "H264");
  AVI_set_audio_stream(a, 1, 22050, 16, 1);
  AVI_set_data_stream(a, 0);
  ASSERT_EQ(AVI_flush_header(a), 0);
  std::string key(100, '\x01');
  key[4] = 0x67;
  std::vector<uint8_t> fsh(72, 9);
  ASSERT_EQ(AVI_write_front_frame(a, key.data(), 100, 1), 0);
  ASSERT_EQ(AVI_write_front_fsh(a, fsh.data(), 72), 0);
  const int32_t frame_end = a->write_pos - 80;
  // The card stops taking writes.
  FILE* good = a->file;
  FILE* bad = std::fopen(host("/mnt/SD0/p.avi").c_str(), "r");
  ASSERT_NE(bad, nullptr);
  a->file = bad;
  EXPECT_EQ(AVI_flush(a), -1);
  EXPECT_EQ(AVI_last_error(), AVI_ERR_WRITE);
  EXPECT_EQ(AVI_flush_header(a), -1);
  EXPECT_EQ(AVI_close_file(a), -1);
  std::fclose(good);
  // Only the frame made it: a repair finds it and no header chunk.
  AviFile* r = AVI_scan_file("/mnt/SD0/p.avi", 1, 1);
  ASSERT_NE(r, nullptr) << AVI_strerror(AVI_last_error());
  EXPECT_EQ(r->index_count, 1);
  EXPECT_EQ(r->write_pos, frame_end);
  AVI_close_file(r);
}

}  // namespace
}  // namespace fenwix

namespace fenwix {
namespace {

// A file repaired after a power cut declares the rates its frame headers
// measure, as a clean close does: the header's configured rate was already
// corrected for the camera width while recording and must not be corrected
// a second time (at 1920 wide that added 0.8 %: half a second a minute).
TEST_F(AviLib, RepairedFileDeclaresTheDurationItsFramesSpan) {
  std::string e;
  // Long enough (12 s) that 0.8 % is more than a frame period.
  const auto front = make_h264(160, 96, 300, 25, 0, &e);
  ASSERT_EQ(front.size(), 300u) << e;
  const auto rear = make_h264(160, 96, 290, 25, 1, &e);
  ASSERT_EQ(rear.size(), 290u) << e;
  struct Case {
    int width;
    double fps;
    bool with_rear;
  } cases[] = {{1920, 25.0, true}, {1920, 30.0, false}, {1280, 25.0, true}, {720, 30.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.fps));
    Recording rec;
    AviFile* open = nullptr;
    ASSERT_TRUE(write_recording("/mnt/SD0/cut.avi", front, c.with_rear ? rear : std::vector<std::string>{},
                                c.width, c.width * 9 / 16, false, &rec, &open, c.fps));
    std::free(open->index_entries);  // the power goes: the handle is never closed
    std::fclose(open->file);
    std::free(open);
    AviFile* r = AVI_scan_file("/mnt/SD0/cut.avi", 1, 1);
    ASSERT_NE(r, nullptr) << AVI_strerror(AVI_last_error());
    ASSERT_EQ(AVI_close_file(r), 0);
    const std::string f = slurp(host("/mnt/SD0/cut.avi"));
    // Front: dwScale at 88+40, dwLength at 88+52; rear list at 220.
    const double period_ms = 1000.0 / c.fps;
    auto check = [&](size_t list, int frames) {
      const double declared_ms = rd32(f, list + 40) * static_cast<double>(rd32(f, list + 52)) / 1000.0;
      EXPECT_EQ(rd32(f, list + 52), static_cast<uint32_t>(frames));
      EXPECT_NEAR(declared_ms, frames * period_ms, period_ms) << "list at " << list;
    };
    check(88, rec.frames);
    if (c.with_rear) check(220, rec.rear_frames);
    EXPECT_EQ(rd32(f, 32), rd32(f, 88 + 40)) << "dwMicroSecPerFrame is the front period";
  }
}

}  // namespace
}  // namespace fenwix
