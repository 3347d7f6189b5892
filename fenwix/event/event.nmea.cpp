// NMEA 0183 parser: checksum, field split, phrase table, RMC, GSV and GSA.
#include "event/event.nmea.h"

#include <cstring>

namespace fenwix {
namespace {

// Turns one receiver line into updates of the caller's GpsState and returns bits for what changed.
// The line is checked and cut into fields, the address picks a decoder from the phrase table, and
// the decoder writes the state. RMC brings time, position and speed and also ages the satellite
// lists; GSV gathers a cycle of several sentences per talker and publishes it only once whole. All
// memory between sentences lives in GpsState, so one stream should keep using the same object.
constexpr double kKnotKmh = 1.852;

// Points into the caller's line and is not null-terminated: use n, and only while the line lives.
struct Field {
  const char* p;
  int n;
  bool empty() const { return n == 0; }
  bool is(char c) const { return n == 1 && p[0] == c; }
};

// Entries from count on are uninitialised, so a decoder must know the field count before it reads
// an index.
struct Fields {
  Field f[kNmeaMaxFields];
  int count;
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Digits only, at most `max` of them; false otherwise.
bool digits(const char* p, int n, int max) {
  if (n == 0 || n > max) return false;
  for (int i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// The caller must have checked that both characters are digits.
int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// A plain decimal: [-]digits[.digits], at most 15 digits in all; no
// exponent, no "inf" or "nan".
bool decimal(const Field& fl, double* out) {
  const char* p = fl.p;
  int n = fl.n;
  bool neg = false;
  if (n > 0 && (*p == '-' || *p == '+')) {
    neg = *p == '-';
    ++p;
    --n;
  }
  double v = 0, scale = 1;
  int nd = 0;
  bool dot = false;
  for (int i = 0; i < n; ++i) {
    if (p[i] == '.' && !dot) {
      dot = true;
      continue;
    }
    // A second dot also fails here, as it is no digit. Fifteen digits stay below 2^53, so v
    // remains exact in a double.
    if (p[i] < '0' || p[i] > '9' || ++nd > 15) return false;
    v = v * 10 + (p[i] - '0');
    if (dot) scale *= 10;
  }
  // Refuses an empty field, a lone sign and a lone dot.
  if (nd == 0) return false;
  *out = (neg ? -v : v) / scale;
  return true;
}

bool integer(const Field& fl, int lo, int hi, int32_t* out) {
  // Six digits cannot overflow an int. A sign is refused, and on failure the output keeps its old
  // value, which callers use as their default.
  if (!digits(fl.p, fl.n, 6)) return false;
  int v = 0;
  for (int i = 0; i < fl.n; ++i) v = v * 10 + (fl.p[i] - '0');
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// ddmm.mmmm (latitude) or dddmm.mmmm (longitude) with its hemisphere.
bool coordinate(const Field& value, const Field& hemi, bool lat, double* out) {
  double v;
  if (!decimal(value, &v) || v < 0) return false;
  // 3723.2475 splits into 37 degrees and 23.2475 minutes, giving about 37.38746.
  const double deg = static_cast<double>(static_cast<long>(v / 100));
  const double min = v - deg * 100;
  if (min >= 60.0) return false;
  double d = deg + min / 60.0;
  // Checked before the sign is applied; exactly 90 or 180 passes.
  if (d > (lat ? 90.0 : 180.0)) return false;
  if (lat ? hemi.is('S') : hemi.is('W')) {
    d = -d;
  } else if (!(lat ? hemi.is('N') : hemi.is('E'))) {
    return false;
  }
  *out = d;
  return true;
}

// Cuts at the first "*" or control character; checks the checksum when
// one is there. Splits at commas, field 0 the address without "$".
bool split(const char* line, Fields* out, bool* checked) {
  if (line == nullptr || line[0] != '$') return false;
  size_t len = 0;
  // The second test lets bytes above 127 through where char is signed, so the result is the same
  // on either kind of platform.
  while (line[len] >= 32 || (line[len] < 0)) {
    if (++len > kNmeaMaxLine) return false;
  }
  // Count the line end into the limit as the receiver sends it (CR LF).
  if (len + 2 > kNmeaMaxLine) return false;
  const char* end = static_cast<const char*>(std::memchr(line, '*', len));
  *checked = false;
  if (end != nullptr) {
    const size_t star = static_cast<size_t>(end - line);
    if (len - star != 3) return false;  // "*hh" and nothing after it
    const int h = hex(line[star + 1]), l = hex(line[star + 2]);
    if (h < 0 || l < 0) return false;
    uint8_t sum = 0;
    // The sum covers what lies between the dollar sign and the star, both left out.
    for (size_t i = 1; i < star; ++i) sum ^= static_cast<uint8_t>(line[i]);
    if (sum != ((h << 4) | l)) return false;
    *checked = true;
  } else {
    end = line + len;
  }
  out->count = 0;
  const char* p = line + 1;
  while (true) {
    // Checked before the write, so a line with too many fields is refused instead of cut short.
    if (out->count == kNmeaMaxFields) return false;
    const char* c = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    const char* stop = c ? c : end;
    // Empty fields are kept so that positions hold: "A,,B" gives three, and a trailing comma adds
    // an empty one.
    out->f[out->count++] = {p, static_cast<int>(stop - p)};
    if (c == nullptr) break;
    p = c + 1;
  }
  return true;
}

// Reads two characters unchecked, relying on address_ok. Index 6 is shared by all talkers not
// listed.
int talker_index(const Field& addr) {
  static const char* const kTalkers[] = {"GP", "GL", "GA", "BD", "GQ", "GN"};
  if (addr.p[0] == 'G' && addr.p[1] == 'B') return 3;  // BeiDou under its other talker
  for (int i = 0; i < 6; ++i)
    if (addr.p[0] == kTalkers[i][0] && addr.p[1] == kTalkers[i][1]) return i;
  return 6;
}

bool real_instant(const struct tm& t) {
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table. February 29 passes here and is settled by
  // the leap rule below.
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > kDays[t.tm_mon]) return false;
  const int y = t.tm_year + 1900;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(t.tm_mon == 1 && t.tm_mday == 29 && !leap);
}

// The combined table: every talker's last whole cycle, in talker order.
void publish_satellites(GpsState* s) {
  int n = 0;
  for (const GpsTalkerSats& t : s->talker)
    for (int i = 0; i < t.count && n < kGpsMaxSatellites; ++i) s->sat[n++] = t.sat[i];
  // Clears the rest, so a shorter list leaves no old satellites behind.
  for (int i = n; i < kGpsMaxSatellites; ++i) s->sat[i] = GpsSatellite{};
  s->satellites = n;
}

uint32_t decode_rmc(const Fields& fs, GpsState* s) {
  const Field* f = fs.f;
  // Only the status drops: time, position and speed keep their last values, and the talkers do not
  // age.
  if (f[2].is('V')) {
    const uint32_t ch = s->status != 0 ? uint32_t{GPS_CHANGE_STATUS} : 0u;
    s->status = 0;
    return ch;
  }
  if (!f[2].is('A')) return 0;
  uint32_t ch = 0;
  // Each RMC is one epoch: talkers whose GSV cycles stopped age out.
  bool sats_changed = false;
  for (GpsTalkerSats& t : s->talker) {
    // A whole GSV cycle sets age back to 0; the list is dropped on the first valid RMC that takes
    // age past the limit.
    if (t.count > 0 && ++t.age > kNmeaTalkerAge) {
      t.count = 0;
      sats_changed = true;
    }
  }
  // The date is field 9, so a sentence of 8 or 9 fields still gives position and speed but no
  // time.
  if (fs.count >= 10) {
    const Field& tf = f[1];
    const Field& df = f[9];
    // hhmmss[.sss] and ddmmyy, both whole.
    int tdig = 0;
    while (tdig < tf.n && tf.p[tdig] >= '0' && tf.p[tdig] <= '9') ++tdig;
    double frac = 0;
    // Here decimal only proves that the fraction is well formed; its value is not used.
    const bool time_ok = tdig == 6 && (tf.n == 6 || (tf.p[6] == '.' && decimal(tf, &frac)));
    if (time_ok && digits(df.p, df.n, 6) && df.n == 6) {
      struct tm t{};
      t.tm_hour = two(tf.p);
      t.tm_min = two(tf.p + 2);
      t.tm_sec = two(tf.p + 4);
      t.tm_mday = two(df.p);
      t.tm_mon = two(df.p + 2) - 1;
      // tm counts years from 1900, so "24" becomes 124, the year 2024.
      t.tm_year = two(df.p + 4) + 100;
      // Second 60 is let through for a leap second. A refused time leaves the previous fix_time in
      // place.
      if (t.tm_hour < 24 && t.tm_min < 60 && t.tm_sec < 61 && real_instant(t)) {
        s->fix_time = t;
        ch |= GPS_CHANGE_TIME;
      }
    }
  }
  double v;
  // Latitude and longitude are taken separately, and one that fails keeps its old value.
  if (!f[3].empty() && coordinate(f[3], f[4], true, &v)) {
    s->latitude = v;
    ch |= GPS_CHANGE_POSITION;
  }
  if (!f[5].empty() && coordinate(f[5], f[6], false, &v)) {
    s->longitude = v;
    ch |= GPS_CHANGE_POSITION;
  }
  double knots = 0;
  // A missing or unusable speed counts as 0 and does not keep the last one; 10 knots gives 18.52
  // km/h.
  if (!f[7].empty() && !(decimal(f[7], &knots) && knots >= 0 && knots < 10000)) knots = 0;
  s->speed = knots * kKnotKmh;
  ch |= GPS_CHANGE_SPEED;
  if (s->status == 0) {
    s->status = 1;
    ch |= GPS_CHANGE_STATUS;
  }
  if (sats_changed) {
    publish_satellites(s);
    ch |= GPS_CHANGE_SATELLITES;
  }
  return ch;
}

uint32_t decode_gsv(const Fields& fs, GpsState* s) {
  const Field* f = fs.f;
  GpsTalkerSats& t = s->talker[talker_index(f[0])];
  int32_t parts = 0, part = 0;
  // A malformed header drops the talker's published list at once, while a part that is merely out
  // of order, below, only abandons the cycle being gathered.
  if (fs.count <= 3 || !integer(f[1], 1, 9, &parts) || !integer(f[2], 1, 9, &part) || part > parts) {
    t.pending_parts = 0;
    if (t.count == 0) return 0;
    t.count = 0;
    publish_satellites(s);
    return GPS_CHANGE_SATELLITES;
  }
  s->sentence_count = parts;
  s->sentence_number = part;
  // Part 1 always starts afresh, whatever was left of an earlier cycle.
  if (part == 1) {
    t.pending_parts = parts;
    t.pending_next = 1;
    t.pending_count = 0;
  }
  // A part out of order, or of another cycle: the cycle is not whole.
  if (t.pending_parts != parts || t.pending_next != part) {
    t.pending_parts = 0;
    return 0;
  }
  // Groups of four from field 4; an incomplete last group is left out.
  for (int i = 4; i + 3 < fs.count && t.pending_count < kGpsMaxSatellites; i += 4) {
    GpsSatellite sat{};
    if (!integer(f[i], 0, 999, &sat.prn)) continue;
    // sat starts zeroed and integer writes only on success, so an empty or out-of-range value
    // reads as 0.
    if (!f[i + 1].empty()) integer(f[i + 1], 0, 90, &sat.elevation);
    if (!f[i + 2].empty()) integer(f[i + 2], 0, 359, &sat.azimuth);
    if (!f[i + 3].empty()) integer(f[i + 3], 0, 99, &sat.snr);
    t.pending[t.pending_count] = sat;
    // A satellite numbered 0 is not counted, and the next one overwrites its slot.
    if (sat.prn != 0) ++t.pending_count;
  }
  ++t.pending_next;
  // Until the last part arrives, the previous whole cycle stays published.
  if (part < parts) return 0;
  // Whole: a cycle in which no satellite has an azimuth tells nothing.
  bool any_azimuth = false;
  for (int i = 0; i < t.pending_count; ++i) any_azimuth = any_azimuth || t.pending[i].azimuth != 0;
  t.count = any_azimuth ? t.pending_count : 0;
  for (int i = 0; i < t.count; ++i) t.sat[i] = t.pending[i];
  t.age = 0;
  t.pending_parts = 0;
  publish_satellites(s);
  return GPS_CHANGE_SATELLITES;
}

uint32_t decode_gsa(const Fields& fs, GpsState* s) {
  const Field* f = fs.f;
  int32_t mode = 0;
  // An unreadable mode keeps the old one, whereas unreadable satellite numbers and dilutions below
  // become 0.
  if (integer(f[2], 1, 3, &mode)) s->fix_mode = mode;
  for (int i = 0; i < 12; ++i) {
    int32_t prn = 0;
    s->used[i] = integer(f[3 + i], 1, 255, &prn) ? prn : 0;
  }
  double v;
  s->pdop = decimal(f[15], &v) && v >= 0 ? v : 0;
  s->hdop = decimal(f[16], &v) && v >= 0 ? v : 0;
  // The table guarantees 17 fields, up to index 16, so this one needs its own count check.
  s->vdop = fs.count > 17 && decimal(f[17], &v) && v >= 0 ? v : 0;
  return GPS_CHANGE_DOP;
}

// A null decode marks a sentence that is recognised but changes nothing in the state.
struct Phrase {
  const char* name;
  int min_fields;  // field 0 counted
  uint32_t (*decode)(const Fields&, GpsState*);
};

constexpr Phrase kPhrases[] = {
    {"RMC", 8, decode_rmc},  {"GGA", 0, nullptr},   {"GLL", 0, nullptr},   {"GSA", 17, decode_gsa},
    {"GSV", 0, decode_gsv},  {"VTG", 0, nullptr},   {"ZDA", 0, nullptr},   {"PGRMC", 0, nullptr},
    {"PGRME", 0, nullptr},   {"PGRMI", 0, nullptr}, {"PGRMO", 0, nullptr},
};

bool address_ok(const Field& a) {
  // Two talker characters and three of phrase, or a five-letter name; the fixed length lets the
  // code after this index freely.
  if (a.n != 5) return false;
  for (int i = 0; i < 5; ++i)
    if (!((a.p[i] >= 'A' && a.p[i] <= 'Z') || (a.p[i] >= '0' && a.p[i] <= '9'))) return false;
  return true;
}

}  // namespace

uint32_t gps_parse_sentence(const char* line, GpsState* state) {
  if (state == nullptr) return 0;
  Fields fs;
  bool checked = false;
  if (!split(line, &fs, &checked) || !address_ok(fs.f[0])) return 0;
  const Field& a = fs.f[0];
  for (const Phrase& ph : kPhrases) {
    const size_t len = std::strlen(ph.name);
    // A three-letter name is compared after the talker, so GPRMC and GNRMC both match RMC; a
    // five-letter name must match whole.
    const bool match = len == 3 ? std::memcmp(a.p + 2, ph.name, 3) == 0 : std::memcmp(a.p, ph.name, 5) == 0;
    if (!match) continue;
    // A decoded sentence with fewer fields than it needs is refused whole.
    if (ph.decode != nullptr && fs.count < ph.min_fields) return 0;
    // A sentence without a checksum is still taken, and only the missing bit tells the caller.
    uint32_t ch = GPS_SENTENCE_TAKEN | (checked ? uint32_t{GPS_SENTENCE_CHECKED} : 0u);
    if (ph.decode != nullptr) ch |= ph.decode(fs, state);
    return ch;
  }
  return 0;
}

}  // namespace fenwix
