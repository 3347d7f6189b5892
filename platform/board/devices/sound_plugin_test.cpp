// The board's sound codec as ALSA applications see it: real-time pacing,
// the microphone's test signal and input file, overruns, the speaker's WAV
// file (judged by ffprobe/ffmpeg) and the "ADC PCM" control.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "board/testing.h"
#include "board/sound.h"
#include "devices/sound_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs a tool of this machine (not of the board) and returns its exit
// status, with its standard output in *out.
int run_host(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    if (out) out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int16_t ramp(uint64_t n) { return static_cast<int16_t>(static_cast<uint16_t>(n * BOARD_SOUND_RAMP_STEP)); }

// Index of the first sample that breaks the ramp, or -1.
long ramp_break(const std::vector<int16_t>& s) {
  for (size_t i = 1; i < s.size(); ++i)
    if (static_cast<uint16_t>(s[i] - s[i - 1]) != BOARD_SOUND_RAMP_STEP) return static_cast<long>(i);
  return -1;
}

class SoundPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok()) << board_.error();
    std::string err;
    conf_ = board::sound_config(&err);
    ASSERT_NE(conf_, nullptr) << err;
  }
  void TearDown() override {
    if (pcm_) snd_pcm_close(pcm_);
  }

  // Opens plug:tcc with the engine's format; mmap access as the engine uses.
  void open_pcm(snd_pcm_stream_t stream, snd_pcm_access_t access, unsigned buffer_us = 256000) {
    ASSERT_EQ(snd_pcm_open_lconf(&pcm_, "plug:tcc", stream, 0, conf_), 0);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_GE(snd_pcm_hw_params_any(pcm_, hw), 0);
    ASSERT_GE(snd_pcm_hw_params_set_access(pcm_, hw, access), 0);
    ASSERT_GE(snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE), 0);
    ASSERT_GE(snd_pcm_hw_params_set_channels(pcm_, hw, 1), 0);
    ASSERT_GE(snd_pcm_hw_params_set_rate(pcm_, hw, 22050, 0), 0);
    unsigned period_us = buffer_us / 4;
    int dir = 0;
    ASSERT_GE(snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period_us, &dir), 0);
    ASSERT_GE(snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer_us, &dir), 0);
    ASSERT_GE(snd_pcm_hw_params(pcm_, hw), 0);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer_);
  }

  std::vector<int16_t> capture(size_t frames, snd_pcm_access_t access) {
    std::vector<int16_t> out(frames);
    size_t done = 0;
    while (done < frames) {
      snd_pcm_sframes_t r = access == SND_PCM_ACCESS_MMAP_INTERLEAVED
                                ? snd_pcm_mmap_readi(pcm_, out.data() + done, frames - done)
                                : snd_pcm_readi(pcm_, out.data() + done, frames - done);
      if (r < 0) {
        ADD_FAILURE() << "read: " << snd_strerror(static_cast<int>(r));
        break;
      }
      done += static_cast<size_t>(r);
    }
    return out;
  }

  board::testing::TempBoard board_;
  snd_config_t* conf_ = nullptr;
  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_uframes_t buffer_ = 0;
};

// Both access types give the ramp without a gap, at the speed of real time.
TEST_F(SoundPlugin, CaptureIsTheRampInRealTime) {
  for (snd_pcm_access_t access : {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED}) {
    SCOPED_TRACE(snd_pcm_access_name(access));
    open_pcm(SND_PCM_STREAM_CAPTURE, access);
    ASSERT_EQ(snd_pcm_start(pcm_), 0);
    auto t0 = Clock::now();
    std::vector<int16_t> s = capture(22050 / 2, access);  // half a second
    double took = seconds_since(t0);
    EXPECT_EQ(ramp_break(s), -1);
    EXPECT_GT(took, 0.4);  // paced, not the millisecond of ALSA's null device
    EXPECT_LT(took, 5.0);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }
}

// A reader a whole ring late gets a real overrun; after recovery the signal
// has skipped the time that was lost rather than carrying on where it was.
TEST_F(SoundPlugin, LateReaderGetsAnOverrunAndTheSignalKeepsTime) {
  open_pcm(SND_PCM_STREAM_CAPTURE, SND_PCM_ACCESS_MMAP_INTERLEAVED, 100000);
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(pcm_, sw);
  snd_pcm_sw_params_set_stop_threshold(pcm_, sw, buffer_);
  ASSERT_EQ(snd_pcm_sw_params(pcm_, sw), 0);
  ASSERT_EQ(snd_pcm_start(pcm_), 0);
  std::vector<int16_t> a = capture(1024, SND_PCM_ACCESS_MMAP_INTERLEAVED);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int16_t dummy[256];
  snd_pcm_sframes_t r = snd_pcm_mmap_readi(pcm_, dummy, 256);
  ASSERT_EQ(r, -EPIPE);
  ASSERT_EQ(snd_pcm_recover(pcm_, static_cast<int>(r), 1), 0);
  std::vector<int16_t> b = capture(1024, SND_PCM_ACCESS_MMAP_INTERLEAVED);
  EXPECT_EQ(ramp_break(b), -1);
  // Frames between the two reads, from the ramp's values (mod 65536).
  uint16_t gap = static_cast<uint16_t>(b[0] - a.back());
  uint32_t frames = 0;
  while (static_cast<uint16_t>(frames * BOARD_SOUND_RAMP_STEP) != gap) ++frames;
  // The 400 ms slept and the first read's tail, not the next frame of a
  // stalled clock (a loose upper bound for a busy machine).
  EXPECT_GT(frames, 22050u * 350 / 1000);
  EXPECT_LT(frames, 22050u * 1500 / 1000);
}

// Whatever is played lands in the speaker file exactly; ffmpeg reads it as a
// 22050 Hz mono PCM file and decodes the same samples; it took real time.
TEST_F(SoundPlugin, PlaybackLandsInTheSpeakerWavFile) {
  open_pcm(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_MMAP_INTERLEAVED);
  std::vector<int16_t> tone(22050);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = ramp(i * 3 + 5);
  auto t0 = Clock::now();
  size_t done = 0;
  while (done < tone.size()) {
    snd_pcm_sframes_t r = snd_pcm_mmap_writei(pcm_, tone.data() + done, tone.size() - done);
    ASSERT_GT(r, 0) << snd_strerror(static_cast<int>(r));
    done += static_cast<size_t>(r);
  }
  ASSERT_EQ(snd_pcm_drain(pcm_), 0);
  EXPECT_GT(seconds_since(t0), 0.8);
  snd_pcm_close(pcm_);
  pcm_ = nullptr;

  const std::string wav = board_.at(BOARD_SOUND_SPEAKER_WAV);
  std::string probe;
  ASSERT_EQ(run_host({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", wav},
                               &probe),
            0);
  EXPECT_EQ(probe, "pcm_s16le,22050,1\n");
  const std::string raw = board_.root() + "/decoded.raw";
  ASSERT_EQ(run_host({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", wav, "-f", "s16le", raw}), 0);
  std::string got = slurp(raw);
  ASSERT_EQ(got.size(), tone.size() * 2);
  EXPECT_EQ(std::memcmp(got.data(), tone.data(), got.size()), 0);
}

// A writer that stops feeding gets an underrun; prepare makes it usable again
// and the file goes on with the next samples.
TEST_F(SoundPlugin, UnderrunIsReportedAndRecovered) {
  open_pcm(SND_PCM_STREAM_PLAYBACK, SND_PCM_ACCESS_RW_INTERLEAVED, 100000);
  std::vector<int16_t> block(1024, 1000);
  ASSERT_EQ(snd_pcm_writei(pcm_, block.data(), block.size()), 1024);  // starts it
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(snd_pcm_writei(pcm_, block.data(), block.size()), -EPIPE);
  ASSERT_EQ(snd_pcm_prepare(pcm_), 0);
  EXPECT_EQ(snd_pcm_writei(pcm_, block.data(), block.size()), 1024);
  snd_pcm_close(pcm_);
  pcm_ = nullptr;
  EXPECT_EQ(slurp(board_.at(BOARD_SOUND_SPEAKER_WAV)).size(), 44u + 2 * 2048u);
}

// A microphone file given to the board replaces the test signal, looped.
TEST_F(SoundPlugin, MicrophoneFileIsPlayedLooped) {
  std::vector<int16_t> voice = {100, -200, 300, -400, 500, -600, 700};
  {
    std::ofstream f(board_.at(BOARD_SOUND_MICROPHONE), std::ios::binary);
    f.write(reinterpret_cast<const char*>(voice.data()), static_cast<std::streamsize>(voice.size() * 2));
  }
  open_pcm(SND_PCM_STREAM_CAPTURE, SND_PCM_ACCESS_MMAP_INTERLEAVED);
  ASSERT_EQ(snd_pcm_start(pcm_), 0);
  std::vector<int16_t> s = capture(700, SND_PCM_ACCESS_MMAP_INTERLEAVED);
  // The first frame is wherever the clock stood at start; from there on the
  // file follows itself.
  size_t phase = 0;
  while (phase < voice.size() && voice[phase] != s[0]) ++phase;
  ASSERT_LT(phase, voice.size());
  for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], voice[(phase + i) % voice.size()]) << i;
}

snd_mixer_elem_t* find_adc(snd_mixer_t** mixer, snd_config_t* conf) {
  snd_ctl_t* ctl = nullptr;
  snd_hctl_t* hctl = nullptr;
  if (snd_mixer_open(mixer, 0) < 0) return nullptr;
  if (snd_ctl_open_lconf(&ctl, "default", 0, conf) < 0) return nullptr;
  if (snd_hctl_open_ctl(&hctl, ctl) < 0) return nullptr;
  if (snd_mixer_attach_hctl(*mixer, hctl) < 0) return nullptr;
  snd_mixer_selem_register(*mixer, nullptr, nullptr);
  snd_mixer_load(*mixer);
  snd_mixer_selem_id_t* sid;
  snd_mixer_selem_id_alloca(&sid);
  snd_mixer_selem_id_set_name(sid, "ADC PCM");
  return snd_mixer_find_selem(*mixer, sid);
}

// The simple mixer finds "ADC PCM" as a capture volume 0..127; the value it
// sets is kept in the board's file, and gain 0 mutes the microphone.
TEST_F(SoundPlugin, AdcPcmGainIsKeptAndZeroMutes) {
  snd_mixer_t* mixer = nullptr;
  snd_mixer_elem_t* e = find_adc(&mixer, conf_);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(snd_mixer_selem_has_capture_volume(e));
  long mn = -1, mx = -1;
  snd_mixer_selem_get_capture_volume_range(e, &mn, &mx);
  EXPECT_EQ(mn, 0);
  EXPECT_EQ(mx, 127);
  ASSERT_EQ(snd_mixer_selem_set_capture_volume(e, SND_MIXER_SCHN_FRONT_LEFT, 0), 0);
  snd_mixer_close(mixer);
  EXPECT_EQ(slurp(board_.at(BOARD_SOUND_ADC_PCM)), "0\n");

  open_pcm(SND_PCM_STREAM_CAPTURE, SND_PCM_ACCESS_MMAP_INTERLEAVED);
  ASSERT_EQ(snd_pcm_start(pcm_), 0);
  std::vector<int16_t> muted = capture(1024, SND_PCM_ACCESS_MMAP_INTERLEAVED);
  EXPECT_EQ(std::count(muted.begin(), muted.end(), 0), 1024);

  e = find_adc(&mixer, conf_);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(snd_mixer_selem_set_capture_volume(e, SND_MIXER_SCHN_FRONT_LEFT, 127), 0);
  snd_mixer_close(mixer);
  EXPECT_EQ(slurp(board_.at(BOARD_SOUND_ADC_PCM)), "127\n");
  std::vector<int16_t> live = capture(1024, SND_PCM_ACCESS_MMAP_INTERLEAVED);
  EXPECT_EQ(ramp_break(live), -1);
  EXPECT_NE(std::count(live.begin(), live.end(), 0), 1024);
}

// The layout's configuration names the plugins by full path and keeps every
// file of the card under the board root.
TEST_F(SoundPlugin, ConfigurationStaysUnderTheBoardRoot) {
  std::string conf = slurp(board_.at(BOARD_SOUND_ALSA_CONF));
  EXPECT_NE(conf.find("lib \"" + board::testing::bin_dir() + "/libasound_module_pcm_boardsnd.so\""),
            std::string::npos);
  EXPECT_NE(conf.find("speaker \"" + board_.root() + BOARD_SOUND_SPEAKER_WAV + "\""), std::string::npos);
  EXPECT_NE(conf.find("state \"" + board_.root() + BOARD_SOUND_ADC_PCM + "\""), std::string::npos);
  EXPECT_EQ(conf.find("/dev/snd"), std::string::npos);
}

}  // namespace
