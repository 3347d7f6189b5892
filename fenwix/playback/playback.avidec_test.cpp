// The file readers and utilities on their own: the key-frame test, the
// format probe, stream files, and recordings cut short, corrupted and
// mutated at random, none of which may crash, hang or overrun a buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "playback/playback.avidec.h"
#include "playback/playback.playutil.h"
#include "playback/playback.util.h"
#include "playback/playback_test_support.h"

namespace fenwix {
namespace {

using namespace pbtest;

// The test accepts only the four-byte start code followed by 0x67, whose low five bits are 7, a
// sequence parameter set. 0x65 has type 5, a picture slice, and gives 0. So do the three-byte
// start code and a start code with no byte after it.
TEST(PlayUtil, KeyFrameIsAStartCodeAndASequenceParameterSet) {
  struct Case {
    std::vector<uint8_t> b;
    int want;
  };
  const Case cases[] = {{{0, 0, 0, 1, 0x67, 0x42}, 1}, {{0, 0, 0, 1, 0x65, 0x88}, 0}, {{0, 0, 1, 0x67, 0}, 0},
                        {{0, 0, 0, 1}, 0}};
  for (const Case& c : cases) EXPECT_EQ(is_h264_sps(c.b.data(), c.b.size()), c.want);
  // An empty buffer with a valid pointer is simply no key frame (0), while a null pointer is an
  // error of its own (-1) even with a length given.
  const uint8_t none[1] = {0};
  EXPECT_EQ(is_h264_sps(none, 0), 0);
  EXPECT_EQ(is_h264_sps(nullptr, 5), -1);
}

TEST(PlayUtil, AviSignatureNeedsTheBytesItCompares) {
  struct Case {
    std::string bytes;
    int want;
  };
  // The length is passed by hand because the samples contain zero bytes: built from the bare
  // literal, the first string would end after its fifth byte.
  auto bin = [](const char* s, size_t n) { return std::string(s, n); };
  // Twelve bytes are enough for a match, since the form type ends there. The ten-byte sample
  // breaks off inside it and must give 0 without a read past its end.
  const Case cases[] = {{bin("RIFF\x10\0\0\0AVI LIST", 16), 1}, {bin("RIFF\x10\0\0\0AVIXxxxx", 16), 1},
                        {bin("RIFF\0\0\0\0AVI\x19", 12), 1},      {bin("ON2 \0\0\0\0ON2fxxxx", 16), 1},
                        {bin("RIFF\0\0\0\0AMV xxxx", 16), 1},      {bin("RIFF\0\0\0\0WAVEfmt ", 16), 0},
                        {bin("RIFF\0\0\0\0AV", 10), 0},            {"", 0}};
  for (const Case& c : cases) {
    ProbeData p{reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()};
    EXPECT_EQ(avi_signature_probe(&p), c.want) << c.bytes.size();
  }
  av_register_all();
  av_register_all();  // registering again keeps one entry
  ASSERT_NE(av_first_input_format(), nullptr);
  EXPECT_EQ(av_first_input_format()->next, nullptr);
  EXPECT_STREQ(av_first_input_format()->name, "avi");
}

// A run record for the readers without the run's threads.
class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(init_message_queues(), 1);
    pm = new PlayManager{};
    pm->file_type = FILE_TYPE_AVI;
    pm->run_flag = 1;
    // Not in play: the readers' holds and delays end at once.
    pm->play_state = PLAY_STATE_PAUSE;
    pb().pm = pm;
    // PlayFile{} sets both descriptors to 0, which is a valid descriptor, so they are set to -1,
    // the value that marks a closed side.
    for (auto& p : pb().play_file) {
      p = PlayFile{};
      p.fdv = p.fda = -1;
    }
    buf.resize(PB_BUF_ALLOC);
  }
  // The files are closed while the run record is still in place, and the shared pointer is cleared
  // before the record is deleted, so nothing reaches a freed record through pb().
  void TearDown() override {
    close_playback_files();
    pb().pm = nullptr;
    delete pm;
    drain_control_messages(dashcam::MBOX_UI);
  }
  // Opens and reads everything: frames of both channels, the sound, the
  // probe and a seek target. Counts what was read.
  struct Read {
    int open = 0, frames = 0, keys = 0, audio = 0, fps = 0;
    // A byte offset in the file, unlike keys above, which counts key frames.
    int64_t key = 0;
  };
  Read read_all(const std::string& logical) {
    Read r;
    r.open = playback_open_file(logical.c_str(), 0);
    r.fps = __get_fps_of_decoderfile(logical.c_str(), 0, pm->file_type);
    r.key = playback_find_key_offset(50, 0);
    uint8_t fsh[PB_FSH];
    for (int want = 0; want < 2; ++want) {
      // Each pass reads the whole file for one channel, so the handle goes back first: to the
      // stored position in a recording, to byte 16, just past the header, in a stream file.
      if (pm->file_type == FILE_TYPE_AVI && pf().fpv) fseeko(pf().fpv, pf().position, SEEK_SET);
      if (pm->file_type == FILE_TYPE_AVS && pf().fdv >= 0) lseek(pf().fdv, off_t(SFH_SIZE), SEEK_SET);
      // With the flags cleared, each pass has to find its channel's parameter set anew before
      // frames count.
      pm->key_seen[0] = pm->key_seen[1] = 0;
      // The bound ends the loop if a reader keeps returning data without moving on in a damaged
      // file.
      for (int i = 0; i < 100000; ++i) {
        int ch = 0, key = 0;
        const int n = pm->file_type == FILE_TYPE_AVI ? avi_read_video_frame(buf.data() + 8, fsh, want, &ch, &key)
                                                     : avs_read_video_frame(buf.data() + 8, want);
        if (n <= 0) break;
        EXPECT_LE(size_t(n), PB_FRAME_MAX);
        r.frames++;
        // The stream-file reader has no key output, so keys stays 0 for that type.
        r.keys += key;
      }
    }
    pm->play_state = PLAY_STATE_PLAY;  // the stream-file sound reads only in play
    for (int i = 0; i < 100000; ++i) {
      const int n = pm->file_type == FILE_TYPE_AVI ? avi_read_audio_chunk(buf.data() + 8)
                                                   : avs_read_audio_frame(buf.data() + 8);
      if (n <= 0) break;
      r.audio++;
    }
    // Back to pause, so that the next call on this fixture again reads its video without holds and
    // delays.
    pm->play_state = PLAY_STATE_PAUSE;
    close_playback_files();
    drain_control_messages(dashcam::MBOX_UI);
    return r;
  }
  PlayFile& pf() { return pb().play_file[0]; }

  board::testing::TempBoard b;
  PlayManager* pm = nullptr;
  std::vector<uint8_t> buf;
};

// The 60 frames are the sum of the two passes, 30 for each channel, and the 6 key frames likewise.
// The expected frame time follows from the rate: 1000 / 30 = 33.3 ms.
TEST_F(Readers, ARecordingReadsWholeWithItsKeyFramesSoundAndRate) {
  auto r = make_recording(b, "20260101-140000_NOR_D2.avi", 30, 10, true);
  ASSERT_GT(r.frames, 0);
  const Read got = read_all(r.logical);
  EXPECT_EQ(got.open, 0);
  EXPECT_EQ(got.frames, 60);
  EXPECT_EQ(got.keys, 6);
  EXPECT_EQ(got.fps, 30);
  EXPECT_GT(got.key, 2048);
  EXPECT_EQ(pm->channel_count, 2);
  EXPECT_GT(got.audio, 5);
  EXPECT_NEAR(pb().g_frame_msec[0], 33.3, 0.5);
}

// Writes `bytes` as a recording on the card.
std::string put(const board::testing::TempBoard& b, const std::string& name, const std::string& bytes) {
  const std::string logical = "/mnt/SD0/Driving/" + name;
  std::error_code ec;
  std::filesystem::create_directories(b.at("/mnt/SD0/Driving"), ec);
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // path is returned. Truncation matters because the loops below reuse one name for contents of
  // different lengths.
  std::ofstream(b.at(logical), std::ios::binary | std::ios::trunc) << bytes;
  return logical;
}

std::string slurp(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Silences the readers' log lines for a loop of many files.
struct Quiet {
  // The flush comes before the switch so that lines already buffered still reach the real output.
  // The destructor flushes before it switches back, which sends the silenced lines to /dev/null.
  Quiet() : saved(dup(1)) {
    fflush(stdout);
    int n = open("/dev/null", O_WRONLY);
    dup2(n, 1);
    close(n);
  }
  ~Quiet() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  int saved;
};

TEST_F(Readers, TwoHundredCutAndCorruptedRecordingsNeitherCrashNorHang) {
  auto r = make_recording(b, "20260101-140100_NOR_D2.avi", 30, 10, true);
  const std::string whole = slurp(r.host);
  ASSERT_GT(whole.size(), 10000u);
  // A fixed seed gives the same damaged files on each run, so a failure can be repeated.
  std::mt19937 rng(14);
  int opened = 0;
  const uint64_t t0 = dashcam::mono_ms();
  {
    Quiet q;
    for (int i = 0; i < 200; ++i) {
      std::string f = whole;
      if (i < 100) {
        // Cut anywhere: in the header, in a chunk header, in a frame.
        f.resize(size_t(uint64_t(whole.size()) * uint64_t(i) / 100 + rng() % 64) % whole.size());
      } else {
        // Corrupt: sizes made huge or odd, ids and header words overwritten.
        const int hits = 1 + int(rng() % 8);
        for (int h = 0; h < hits; ++h) {
          // Odd rounds damage the first 2048 bytes, even rounds the rest. The largest offset is
          // size - 5, so the four bytes written stay inside the string.
          const size_t at = i % 2 ? rng() % 2048 : 2048 + rng() % (whole.size() - 2052);
          // The fixed values are -1 and a number just below the signed maximum when read as signed
          // sizes, where additions and comparisons are most likely to overflow.
          const uint32_t v = rng() % 3 == 0 ? 0xFFFFFFFFu : rng() % 3 == 0 ? 0x7FFFFFF1u : uint32_t(rng());
          std::memcpy(&f[at], &v, 4);
        }
      }
      const Read got = read_all(put(b, "20260101-140200_NOR_D2.avi", f));
      if (got.open == 0) opened++;
    }
  }
  // Without this check the test would also pass if every damaged file were refused at the open and
  // the frame readers never ran.
  EXPECT_GT(opened, 50) << "most cut files still open";
  EXPECT_LT(dashcam::mono_ms() - t0, 60000u);
}

TEST_F(Readers, RandomMutationsOfARecordingNeitherCrashNorHang) {
  auto r = make_recording(b, "20260101-140300_NOR_D1.avi", 20, 10, false);
  const std::string whole = slurp(r.host);
  std::mt19937 rng(1226);
  Quiet q;
  for (int i = 0; i < 600; ++i) {
    std::string f = whole;
    // Up to 16 edits, each adding or removing at most 9 bytes, move later chunks by no more than
    // 144 bytes, so sizes and real positions disagree while much of the structure survives.
    const int ops = 1 + int(rng() % 16);
    for (int k = 0; k < ops; ++k) {
      const size_t at = rng() % f.size();
      switch (rng() % 4) {
        case 0: f[at] = char(rng()); break;                                      // a byte
        case 1: f.insert(at, std::string(1 + rng() % 9, char(rng()))); break;     // bytes in
        case 2: f.erase(at, std::min<size_t>(1 + rng() % 9, f.size() - at)); break;  // bytes out
        default: {
          // Either one of the 16 largest 32-bit values or a number below 600000, a range that
          // spans the 524288-byte frame limit.
          const uint32_t v = rng() % 2 ? 0xFFFFFFFFu - rng() % 16 : rng() % 600000;
          if (at + 4 <= f.size()) std::memcpy(&f[at], &v, 4);
        }
      }
    }
    if (f.empty()) continue;
    read_all(put(b, "20260101-140400_NOR_D1.avi", f));
  }
}

// A stream file: the 16-byte header with its end offset, then entries.
struct Avs {
  std::string bytes = std::string(16, '\0');
  // Appends a 72-byte header and vl + al payload bytes. Clearing good spoils the first header
  // byte. len_override rewrites the word at byte 8, with the channel in the low 4 bits and the
  // length from bit 12: channel 0 and length 40 give 0x28000. The payload keeps its real size.
  void entry(int ch, int vop, uint32_t vl, uint32_t al, char fill, bool good = true, uint32_t len_override = 0) {
    auto h = testmedia::make_fsh(ch, 0, 0, vop, 25, 0, vl, al, 0);
    if (!good) h[0] = 0x00;
    if (len_override) {
      uint32_t w8 = uint32_t(ch & 0xF) | (len_override << 12);
      std::memcpy(&h[8], &w8, 4);
    }
    bytes.append(reinterpret_cast<const char*>(h.data()), 72);
    bytes.append(vl + al, fill);
  }
  void end(uint64_t e) { std::memcpy(&bytes[8], &e, 8); }
};

TEST_F(Readers, StreamFilesReadByChannelFromTheirFirstKeyEntry) {
  pm->file_type = FILE_TYPE_AVS;
  Avs a;
  a.entry(0, 0, 100, 0, 'a');  // before the key entry: skipped
  a.entry(0, 1, 200, 0, 'b');
  a.entry(1, 1, 150, 0, 'r');
  a.entry(0, 0, 120, 0, 'c');
  a.entry(0, 0, 0, 4096, 's');
  // The end offset is that of the last byte: five headers and 4666 payload bytes after the 16-byte
  // header make 5042, so 5041 is stored.
  a.end(a.bytes.size() - 1);
  const Read got = read_all(put(b, "20260101-140500_NOR_D1.avi", a.bytes));
  EXPECT_EQ(got.open, 0);
  EXPECT_EQ(got.frames, 3);  // front b and c, rear r
  EXPECT_EQ(got.audio, 1);
  EXPECT_EQ(got.fps, 25);

  struct Bad {
    const char* what;
    Avs file;
    int open, frames;
  };
  Avs first_bad, later_bad, short_len, huge;
  first_bad.entry(0, 1, 10, 0, 'x', false);
  first_bad.end(1000);
  later_bad.entry(0, 1, 10, 0, 'x');
  // The good entry after this one must not be read: a lost preamble ends the reading, with no
  // search for the next header, hence one frame.
  later_bad.entry(0, 0, 10, 0, 'y', false);
  later_bad.entry(0, 0, 10, 0, 'z');
  later_bad.end(1000);
  short_len.entry(0, 1, 10, 0, 'x', true, 40);  // a length below its own header
  short_len.end(1000);
  huge.entry(0, 1, 10, 0, 'x');
  huge.end(~0ull);  // the end beyond the file: ends at the failed read
  const Bad bad[] = {{"first entry without preamble", first_bad, -2, 0},
                     {"later entry without preamble", later_bad, 0, 1},
                     {"length below the header", short_len, 0, 0},
                     {"end offset past the file", huge, 0, 1}};
  Quiet q;
  for (const Bad& c : bad) {
    const Read r2 = read_all(put(b, "20260101-140600_NOR_D1.avi", c.file.bytes));
    EXPECT_EQ(r2.open, c.open) << c.what;
    EXPECT_EQ(r2.frames, c.frames) << c.what;
  }
  // An empty file has not even the 16-byte header and fails the open with the same code as a bad
  // first entry.
  EXPECT_EQ(read_all(put(b, "20260101-140700_NOR_D1.avi", "")).open, -2);
}

}  // namespace
}  // namespace fenwix
