// The playback manager: plays one recording at a time through the video
// decoder onto the display's video layer and its sound through the speaker,
// commanded by the system loop (MSG_UI_PLAYER_...) and reporting to cockpit
// on mailbox 2000 (FRAMES, FPS, CHANNEL, END, QUIT).
//
// A run owns three threads: the control thread ThreadProcPlayback, the video
// reader t_proc_playback_read_video (feeds the decoder, which holds it to
// the display's frame rate) and the audio reader t_proc_playback_read_audio
// (paced by the blocking sound output). Every entry point returns within a
// bound: the waits for the readers are limited, the readers end on the run
// flag and their sleeps are cut short by a stop, and a stop joins only the
// threads that were started.
#pragma once

namespace fenwix {

int playback_init();
// MSG_UI_PLAYER_START: a new run, or a switch to another file of the run.
int playback_start_file(const char* path);
int playback_start(const char* path);
int playback_switch_file(const char* path);
// MSG_UI_PLAYER_SWITCH: 0 accepted, -1 refused.
int playback_next_channel();
// 0 stop, 1 play, 2 pause; -1 when nothing plays.
int playback_get_state();
// 1 done, 0 refused.
int playback_set_state(int state);
// Percent 0..100 of the file read, -1 when not available.
int playback_get_position();
// 0 done, -1 refused.
int playback_seek(int percent);
// MSG_UI_PLAYER_QUIT: ends the run (if any) and reports MSG_UI_PLAYER_QUIT.
int playback_stop();

// Ends a run that still plays (in-process harnesses).
void playback_deinit();

}  // namespace fenwix
