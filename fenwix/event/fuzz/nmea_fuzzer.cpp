// libFuzzer target for the NMEA parser: the input is a stream of lines fed
// into one state, as the GPS reader feeds them; after each line every field
// of the state must stay within its range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "event/event.nmea.h"

namespace {

// Aborting instead of using assert keeps the checks active under NDEBUG, and libFuzzer reports the
// abort as a crash with its input.
void check(bool ok) {
  if (!ok) std::abort();
}

void check_state(const fenwix::GpsState& s) {
  using namespace fenwix;
  check(s.status == 0 || s.status == 1);
  check(s.satellites >= 0 && s.satellites <= kGpsMaxSatellites);
  check(s.sentence_number >= 0 && s.sentence_number <= 9 && s.sentence_count >= 0 && s.sentence_count <= 9);
  check(std::isfinite(s.latitude) && std::fabs(s.latitude) <= 90.0);
  check(std::isfinite(s.longitude) && std::fabs(s.longitude) <= 180.0);
  check(std::isfinite(s.speed) && s.speed >= 0);
  const struct tm& t = s.fix_time;
  check(t.tm_hour >= 0 && t.tm_hour < 24 && t.tm_min >= 0 && t.tm_min < 60 && t.tm_sec >= 0 && t.tm_sec < 61);
  check(t.tm_mon >= 0 && t.tm_mon < 12 && t.tm_mday >= 0 && t.tm_mday <= 31);
  // tm_year counts from 1900, so 100 to 199 means 2000 to 2099; 0 is the zeroed state before a
  // date is set.
  check(t.tm_year == 0 || (t.tm_year >= 100 && t.tm_year <= 199));
  check(s.fix_mode >= 0 && s.fix_mode <= 3);
  int sum = 0;
  for (const GpsTalkerSats& k : s.talker) {
    check(k.count >= 0 && k.count <= kGpsMaxSatellites);
    check(k.pending_count >= 0 && k.pending_count <= kGpsMaxSatellites);
    check(k.age >= 0 && k.age <= kNmeaTalkerAge + 1);
    sum += k.count;
  }
  // The total must equal the sum of the talkers' counts, capped at kGpsMaxSatellites.
  check(s.satellites == (sum > kGpsMaxSatellites ? kGpsMaxSatellites : sum));
  for (int i = 0; i < s.satellites; ++i) check(s.sat[i].prn > 0 && s.sat[i].prn <= 999);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fenwix::GpsState state;
  // The state is static, so it is cleared for each input; otherwise a failure could depend on
  // earlier inputs and not reproduce alone.
  std::memset(&state, 0, sizeof state);
  char line[512];
  size_t n = 0;
  // Running to i == size ends the last line without a newline, and testing that first avoids
  // reading data[size]. "a\nb" gives "a" and "b"; empty input gives one empty line.
  for (size_t i = 0; i <= size; ++i) {
    const bool end = i == size || data[i] == '\n';
    if (!end) {
      // Bytes after the 511th are dropped until the newline, leaving room for the terminator.
      if (n < sizeof line - 1) line[n++] = static_cast<char>(data[i]);
      continue;
    }
    line[n] = '\0';
    fenwix::gps_parse_sentence(line, &state);
    check_state(state);
    n = 0;
  }
  return 0;
}
