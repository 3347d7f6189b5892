// The input-format registry and the AVI signature probe.
#include "playback/playback.util.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "playback/playback.internal.h"

namespace fenwix {
namespace {

constexpr const char* kSrc = "playback/playback.util";

// Head of a list linked through each format's own next field, so a registered object must outlive
// its use here. Probing follows registration order and the first match wins.
InputFormat* g_first = nullptr;

InputFormat g_avi_format = {"avi", "AVI format", sizeof(AviDemux), avi_signature_probe, avi_read_header, nullptr};

}  // namespace

void av_register_input_format(InputFormat* fmt) {
  std::printf("av_register_input_format \r");
  if (fmt == nullptr) return;
  // p addresses the link rather than the node, so filling an empty list and appending at the tail
  // are the same write.
  InputFormat** p = &g_first;
  while (*p != nullptr && *p != fmt) p = &(*p)->next;
  // A format registered again stays where it is: the list keeps one of each.
  if (*p == nullptr) *p = fmt;
  fmt->next = nullptr;
}

void av_register_all() { av_register_input_format(&g_avi_format); }

const InputFormat* av_first_input_format() { return g_first; }

int av_probe_input_format(PlayFile* pf) {
  if (pf == nullptr || pf->fpv == nullptr) {
    std::printf("[%s:%d] ERROR\n", kSrc, __LINE__);
    return -1;
  }
  std::vector<uint8_t> buf(PB_PROBE_BYTES);
  size_t n = std::fread(buf.data(), 1, buf.size(), pf->fpv);
  // A file shorter than the buffer is fine, since only n bytes are offered to the probes. The
  // rewind leaves a recognised file at offset 0 for whatever reads it next.
  if (n == 0 || std::fseek(pf->fpv, 0, SEEK_SET) != 0) {
    std::printf("[%s:%d] ERROR\n", kSrc, __LINE__);
    return -1;
  }
  std::printf("av_probe_input_format \r");
  if (g_first == nullptr) std::printf("NULL is RRRRRRRRRRRRRR \r");
  ProbeData pd{buf.data(), n};
  for (InputFormat* f = g_first; f != nullptr; f = f->next) {
    if (f->read_probe != nullptr && f->read_probe(&pd) > 0) {
      std::printf("find \r");
      pf->iformat = f;
      std::printf("[%s:%d]%08X \r\n", kSrc, __LINE__, unsigned(reinterpret_cast<uintptr_t>(f)));
      return 0;
    }
  }
  std::printf("[%s:%d] ERROR\n", kSrc, __LINE__);
  return -1;
}

// Relies on av_probe_input_format having set iformat, and passes the reader's own result through
// unchanged.
int av_read_header(PlayFile* pf) {
  if (pf == nullptr || pf->iformat == nullptr || pf->iformat->read_header == nullptr) return -1;
  return pf->iformat->read_header(pf);
}

int avi_signature_probe(const ProbeData* p) {
  static const char* const kPairs[][2] = {
      {"RIFF", "AVI "}, {"RIFF", "AVIX"}, {"RIFF", "AVI\x19"}, {"ON2 ", "ON2f"}, {"RIFF", "AMV "}};
  // Twelve bytes cover both tags: bytes 0 to 3 and 8 to 11 are compared, while 4 to 7, the RIFF
  // size, may hold anything.
  if (p == nullptr || p->buf == nullptr || p->size < 12) return 0;
  for (const auto& pr : kPairs)
    if (std::memcmp(p->buf, pr[0], 4) == 0 && std::memcmp(p->buf + 8, pr[1], 4) == 0) return 1;
  return 0;
}

}  // namespace fenwix
