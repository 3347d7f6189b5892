// The recording side's wiring into the engine: the manager's settings, its
// platform (data queue, encoder mode, ACC, voice) and the AVI writers.
#include "record/record.module.h"

#include "encoder/encoder.audio.h"
#include "encoder/encoder.video.h"
#include "record/record.manager.h"
#include "record/record.write_avi1.h"
#include "record/record.write_avi1_event.h"
#include "system/system.app.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace fenwix {

void record_manager_use_avi_writers() {
  RecordWriterOps ops;
  ops.open = write_avi1_open;
  ops.close = write_avi1_close;
  ops.write = write_avi1_write;
  ops.open_event = write_avi1_event_open;
  ops.close_event = write_avi1_event_close;
  ops.write_event = write_avi1_event_write;
  ops.set_event_type = write_avi1_event_set_type;
  record_manager_set_writers(ops);
  record_manager_set_environment(record_environment_data_queue());
}

int record_manager_module_init() {
  RecordSettings s;
  s.sub_stream = GetSubStream();
  s.avi_enabled = GetAVI();
  s.voice = GetRecordAudio(0) ? 1 : 0;
  s.network_mode = GetDeviceConfig() ? GetDeviceConfig()->network.enable : 0;
  s.camera_count = MAX_CAMERA_CHANNEL >= 2 ? 2 : 1;
  record_manager_set_settings(s);

  if (s.avi_enabled != 0) {
    RecordStreamHooks streams;
    streams.video = [](int ch, bool parking, int* w, int* h, int* fps) {
      VideoSize size{};
      EncoderVideoGetResolution(&size, GetRecordResol(ch), GetSystemPAL());
      *w = static_cast<int>(size.width);
      *h = static_cast<int>(size.height);
      *fps = parking ? GetParkRecordFps(ch) : GetRecordFps(ch);
      return *w > 0 ? 1 : 0;
    };
    streams.camera_ready = encoder_camera_ready;
    streams.audio_rate = static_cast<int>(audio_get_rate());
    streams.audio_bits = static_cast<int>(audio_get_bits());
    // The names and close-out come from the disk side when it installs its
    // hooks (record_writers_set_hooks); keep what it may have installed.
    record_writers_set_hooks(record_file_hooks(), streams);
    write_avi1_init();
    write_avi1_event_init();
    record_manager_use_avi_writers();
  }

  RecordEnvironment p = record_environment_data_queue();
  p.encoder_apply_mode = [](int driving) { encoder_video_apply_mode(driving); };
  p.get_acc = [] { return GetSystemConfig() ? static_cast<int>(GetSystemConfig()->Run.nAcc) : 1; };
  p.system_alive = [] { return get_system_alive(); };
  p.save_voice = [](int on) { SetRecordAudio(0, on); };
  p.camera_count = [] { return static_cast<int>(MAX_CAMERA_CHANNEL); };
  record_manager_set_environment(p);
  return init_recoding();
}

void record_manager_module_deinit() {
  deinit_recoding();
  write_avi1_deinit();
  write_avi1_event_deinit();
}

}  // namespace fenwix
