// The system loop's playback side: the check of a file to play, the
// player's commands and the still captures (of the paused playback frame
// and of the live cameras).
#include "system/system.app.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/paths.h"
#include "encoder/encoder.snapshot.h"
#include "playback/playback.manager.h"
#include "system/system.app.internal.h"
#include "system/system.manager.h"

namespace fenwix {

using namespace app;

namespace {

// Value of MSG_UI_PLAYER_CAPTURE_CFM when no frame was copied (a success
// carries 0).
constexpr int32_t kCaptureFailed = -1;

bool is_recording_name(const char* n) {
  // yyyymmdd-hhmmss_TAG_Xd.ext, as every recording and kept copy is named
  auto digits = [&](int from, int count) {
    for (int i = from; i < from + count; ++i)
      if (!std::isdigit(static_cast<unsigned char>(n[i]))) return false;
    return true;
  };
  auto letters = [&](int from, int count) {
    for (int i = from; i < from + count; ++i)
      if (!std::isalpha(static_cast<unsigned char>(n[i]))) return false;
    return true;
  };
  if (std::strlen(n) != 26) return false;
  return digits(0, 8) && n[8] == '-' && digits(9, 6) && n[15] == '_' && letters(16, 3) && n[19] == '_' &&
         letters(20, 1) && digits(21, 1) && n[22] == '.' && letters(23, 2) &&
         std::isalnum(static_cast<unsigned char>(n[25]));
}

}  // namespace

bool playback_path_acceptable(const char* text, std::string* why) {
  static const char* const kFolders[] = {"/mnt/SD0/Driving/", "/mnt/SD0/Event/", "/mnt/SD0/Parking/",
                                         "/mnt/SD0/Keeping/"};
  const size_t len = strnlen(text, 64);
  if (len >= 64) {
    *why = "not terminated";
    return false;
  }
  if (std::strstr(text, "..") != nullptr) {
    *why = "contains ..";
    return false;
  }
  const char* name = nullptr;
  for (const char* f : kFolders) {
    const size_t fl = std::strlen(f);
    if (std::strncmp(text, f, fl) == 0) name = text + fl;
  }
  if (name == nullptr) {
    *why = "not in a recording folder";
    return false;
  }
  if (std::strchr(name, '/') != nullptr || !is_recording_name(name)) {
    *why = "not a recording name";
    return false;
  }
  struct stat st{};
  if (::lstat(board::path(text).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  return true;
}

// ------------------------------------------------------------ handlers

namespace app {

void on_player_ready(const ControlMessage&) { std::printf("############### Not Yet : MSG_UI_PLAYER_READY ######\n"); }

void on_player_start(const ControlMessage& m) {
  std::printf("Receive Message :  MSG_UI_PLAYER_START %s \n", m.text);
  std::string why;
  if (!playback_path_acceptable(m.text, &why)) {
    std::printf("[%s:%d] MSG_UI_PLAYER_START refused (%s)\n", kSrc, __LINE__, why.c_str());
    // The player screen learns that nothing will play.
    send_mbox(dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_END, 0, 0, __LINE__);
    return;
  }
  playback_start_file(m.text);
}

void on_player_switch(const ControlMessage&) { playback_next_channel(); }

void on_player_quit(const ControlMessage&) { playback_stop(); }

// Pauses what plays, resumes anything else.
void on_player_pause(const ControlMessage&) {
  if (playback_get_state() == 1)
    playback_set_state(2);
  else
    playback_set_state(1);
}

// The position in percent; 0 when nothing plays.
void on_player_position(const ControlMessage&) {
  const int pos = playback_get_position();
  ControlMessage r{};
  r.mailbox = dashcam::MBOX_UI;
  r.code = dashcam::MSG_UI_PLAYER_POS;
  r.value = pos < 0 ? 0 : pos;
  if (send_control_message(r) != 0) std::printf("%s:%d::msgsnd error : \n", kSrc, __LINE__);
}

void on_player_seek(const ControlMessage& m) { playback_seek(static_cast<int>(m.value)); }

// A still of the playback frame: once the playback has paused (a second at
// most), and after a pause that lets the last frame settle.
void on_player_capture(const ControlMessage& m) {
  bool paused = false;
  for (int i = 0; i < 100 && !paused; ++i) {
    paused = playback_get_state() == 2;
    if (!paused) pause(10);
  }
  if (!paused) {
    // No frame to copy: say so rather than confirm a torn one.
    std::printf("[%s:%d] MSG_UI_PLAYER_CAPTURE: playback never paused, no frame\n", kSrc, __LINE__);
    send_mbox(dashcam::MBOX_UI, dashcam::MSG_UI_PLAYER_CAPTURE_CFM, kCaptureFailed, 0, __LINE__);
    return;
  }
  pause(250);
  snapshot_capture(0, m.value);
}

void on_live_capture(const ControlMessage&) { snapshot_capture(1, 0); }

}  // namespace app

}  // namespace fenwix
