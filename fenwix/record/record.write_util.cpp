// The writers' shared frame step (see record.write_util.h).
#include "record/record.write_util.h"

#include <cstdio>

#include "encoder/encoder.audio.h"
#include "encoder/encoder.video.h"
#include "record/record.manager.h"
#include "system/system.config.h"

namespace fenwix {

WriterEntry writer_entry(const uint8_t* fsh) {
  const FSH h = FSH::from(fsh);
  // The low bit picks the camera, so channels 0 and 2 count as front, 1 and 3 as rear. The frame
  // is a key frame only when the header's vop is exactly 1.
  return WriterEntry{h, h.ch() & 1, h.vl(), h.al(), h.vop() == 1};
}

WriterChannel writer_channel(int ch, bool parking) {
  WriterChannel c;
  VideoSize size{};
  EncoderVideoGetResolution(&size, GetRecordResol(ch), GetSystemPAL());
  const int fps = parking ? GetParkRecordFps(ch) : GetRecordFps(ch);
  c.width = static_cast<int>(size.width);
  c.height = static_cast<int>(size.height);
  // A rate of zero or below would leave the stream without a usable frame rate.
  c.frame_rate = fps > 0 ? fps : 30;
  return c;
}

void writer_declare_stream(AviFile* avi, int ch, int cameras, const WriterChannel& c, int data_stream) {
  if (ch == 0)
    AVI_set_front_video(avi, c.width, c.height, c.frame_rate, "H264");
  else
    AVI_set_rear_video(avi, c.width, c.height, c.frame_rate, "H264");
  // Sound and data are declared once per file, with the highest camera number. With two cameras
  // the call for 0 adds only the front video and the call for 1 adds the rest, so each camera
  // needs its call.
  if (ch == cameras - 1) {
    // The capture's format; before the microphone is set up (or without
    // one) the format it would have, so the header stays valid.
    const uint32_t rate = audio_get_rate(), bits = audio_get_bits();
    // Rate and sample size fall back separately: a rate of 0 becomes 22050 even when the bits are
    // known.
    AVI_set_audio_stream(avi, 1, rate ? static_cast<int>(rate) : 22050, bits ? static_cast<int>(bits) : 16, 1);
    AVI_set_data_stream(avi, data_stream);
  }
}

int writer_write_frame(AviFile* avi, int ch, const uint8_t* fsh, const uint8_t* entry, uint32_t vl, bool key) {
  // The picture starts FSH_SIZE bytes into the entry; the header copy below is taken from `fsh`,
  // which is passed separately.
  const int rc = ch == 0 ? AVI_write_front_frame(avi, entry + FSH_SIZE, static_cast<int32_t>(vl), key ? 1 : 0)
                         : AVI_write_rear_frame(avi, entry + FSH_SIZE, static_cast<int32_t>(vl), key ? 1 : 0);
  // No header for a frame that is not in the file.
  if (rc != 0) return rc;
  if (ch == 0)
    AVI_write_front_fsh(avi, fsh, static_cast<int32_t>(FSH_SIZE));
  else
    AVI_write_rear_fsh(avi, fsh, static_cast<int32_t>(FSH_SIZE));
  return 0;
}

int64_t writer_clock_step(const WriterChannel& c, uint64_t t, const char* src) {
  // A last time of 0 means no frame yet, so a first frame is never a step.
  if (c.last_ms == 0) return 0;
  // Signed, so that a clock set back gives a negative step instead of a huge one. Both limits are
  // inclusive: 2000 and -1000 return 0, 2001 and -1001 are returned as they are.
  const int64_t diff = static_cast<int64_t>(t) - static_cast<int64_t>(c.last_ms);
  if (diff >= -1000 && diff <= 2000) return 0;
  std::printf("%s:%d:: System time has been changed! timediff:%lld, old:%lld, new:%lld\n", src, __LINE__,
              static_cast<long long>(diff), static_cast<long long>(c.last_ms), static_cast<long long>(t));
  return diff;
}

void writer_note_first_entry(WriterChannel* c, const FSH& h) {
  // first_sec doubles as the "not yet noted" mark, so later entries leave the start alone.
  if (c->first_sec != 0) return;
  c->first_sec = static_cast<int32_t>(h.sec());
  c->first_usec = static_cast<int32_t>(h.msec()) * 1000;
}

void writer_set_spans(AviFile* avi, const WriterChannel channels[2]) {
  // A channel without frames has both times at 0 and so a span of 0. Both elements are read even
  // with one camera.
  const uint64_t d0 = channels[0].last_ms - channels[0].first_ms;
  const uint64_t d1 = channels[1].last_ms - channels[1].first_ms;
  AVI_set_measured_span(avi, static_cast<uint32_t>(d0), static_cast<uint32_t>(d1));
}

void writer_log_close(const AviFile* avi, const WriterChannel channels[2], int cameras, const char* tag,
                      const char* src) {
  const uint64_t d0 = channels[0].last_ms - channels[0].first_ms;
  const uint64_t d1 = channels[1].last_ms - channels[1].first_ms;
  // The rate is read from `avi`, so the file must still be open here.
  std::printf("%s CH1 Duration:%d, vframe:%ld, fps:%f\n", tag, static_cast<int>(d0),
              static_cast<long>(AVI_get_front_frames(avi)), avi->fps);
  if (cameras == 2)
    std::printf("%s CH2 Duration:%d, vframe:%ld, fps:%f\n", tag, static_cast<int>(d1),
                static_cast<long>(avi->ch2_video_frames), avi->ch2_fps);
  if (encoder_camera_ready() == 0) std::printf("[%s:%d] Front camera have problem!\n", src, __LINE__);
}

void writer_log_event_kinds(uint32_t* seen, const char* src) {
  const uint32_t now = record_manager_event_kind();
  const uint32_t was = *seen;
  if (now == was) return;
  const struct {
    uint32_t bit;
    const char* name;
  } kinds[] = {{NC_EVENT_TYPE_MANUAL, "MANUAL"}, {NC_EVENT_TYPE_GSENSOR, "GSENSOR"}, {NC_EVENT_TYPE_MOTION, "MOTION"}};
  for (auto& k : kinds) {
    // Only changed bits are logged: going from GSENSOR to GSENSOR and MOTION prints one NEW line,
    // for MOTION.
    if ((now & k.bit) && !(was & k.bit)) std::printf("%s:%d::NEW NC_EVENT_TYPE_%s : \n", src, __LINE__, k.name);
    if (!(now & k.bit) && (was & k.bit)) std::printf("%s:%d::END NC_EVENT_TYPE_%s : \n", src, __LINE__, k.name);
  }
  *seen = now;
}

}  // namespace fenwix
