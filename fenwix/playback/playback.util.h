// The registry of readable file formats through which playback recognises a
// recording and reads its header: one format, "avi", probed by its RIFF
// signature. (The engine's running flag, which this module also held, is
// system/system.app's set_system_alive.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenwix {

struct PlayFile;

struct ProbeData {
  const uint8_t* buf;
  size_t size;
};

struct InputFormat {
  const char* name;
  const char* long_name;
  uint32_t priv_data_size;
  int (*read_probe)(const ProbeData* p);
  int (*read_header)(PlayFile* pf);
  InputFormat* next;
};

void av_register_input_format(InputFormat* fmt);
void av_register_all();
// 0 with the format stored in pf, or -1 (nothing read, or no format matched).
int av_probe_input_format(PlayFile* pf);
// The chosen format's header reader; -1 without one.
int av_read_header(PlayFile* pf);
// 1 on a RIFF AVI signature (only the bytes read take part), else 0.
int avi_signature_probe(const ProbeData* p);
// The registered formats (tests).
const InputFormat* av_first_input_format();

}  // namespace fenwix
