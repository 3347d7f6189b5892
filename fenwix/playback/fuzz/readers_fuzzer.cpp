// libFuzzer target of the playback's file readers: the input is written as a
// recording on a private board and read as an AVI recording and as a stream
// file: open, every frame of both channels, the sound, the rate probe and a
// seek target. Built and run by scripts/fuzz-playback with clang.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "playback/playback.avidec.h"

namespace fenwix {
// The manager's side, as the readers use it here: no reports, no threads.
PlaybackGlobals& pb() {
  static PlaybackGlobals g;
  return g;
}
void playback_send_report(int32_t, int32_t, int) {}
bool playback_sleep(uint32_t) { return false; }
void playback_wake_sleepers() {}
void playback_hand_over_audio(int64_t) {}
void playback_key_frame_hold(int, float) {}
void playback_channel_size(int, int*, int*) {}
int hal_decoder_cmd44() { return 1; }
}  // namespace fenwix

using namespace fenwix;

namespace {

std::string g_root;

void setup() {
  char tmpl[] = "/tmp/playback-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  g_root = tmpl;
  setenv("BOARD_ROOT", g_root.c_str(), 1);
  mkdir((g_root + "/mnt").c_str(), 0755);
  mkdir((g_root + "/mnt/SD0").c_str(), 0755);
  mkdir((g_root + "/mnt/SD0/Driving").c_str(), 0755);
  // The readers' log lines are not the point here.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

void read_as(int type, const char* path, std::vector<uint8_t>& buf) {
  PlaybackGlobals& g = pb();
  PlayManager pm{};
  pm.file_type = type;
  pm.run_flag = 1;
  pm.play_state = PLAY_STATE_PAUSE;
  g.pm = &pm;
  for (auto& p : g.play_file) {
    p = PlayFile{};
    p.fdv = p.fda = -1;
  }
  if (playback_open_file(path, 0) == 0) {
    uint8_t fsh[PB_FSH];
    for (int want = 0; want < 2; ++want) {
      pm.key_seen[0] = pm.key_seen[1] = 0;
      for (int i = 0; i < 4096; ++i) {
        int ch = 0, key = 0;
        const int n = type == FILE_TYPE_AVI ? avi_read_video_frame(buf.data() + 8, fsh, want, &ch, &key)
                                            : avs_read_video_frame(buf.data() + 8, want);
        if (n <= 0) break;
        if (size_t(n) > PB_FRAME_MAX) std::abort();
      }
    }
    pm.play_state = PLAY_STATE_PLAY;
    for (int i = 0; i < 4096; ++i) {
      const int n = type == FILE_TYPE_AVI ? avi_read_audio_chunk(buf.data() + 8) : avs_read_audio_frame(buf.data() + 8);
      if (n <= 0) break;
      if (size_t(n) > PB_FRAME_MAX) std::abort();
    }
    playback_find_key_offset(50, 0);
    playback_find_key_offset(2, 1);
  }
  __get_fps_of_decoderfile(path, 0, type);
  __get_fps_of_decoderfile(path, 1, type);
  close_playback_files();
  g.pm = nullptr;
  if (pm.avi_info) AVI_close_file(pm.avi_info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> buf(PB_BUF_ALLOC);
  if (g_root.empty()) setup();
  const char* logical = "/mnt/SD0/Driving/20260101-120000_NOR_D2.avi";
  {
    std::ofstream f(g_root + logical, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  read_as(FILE_TYPE_AVI, logical, buf);
  read_as(FILE_TYPE_AVS, logical, buf);
  return 0;
}
