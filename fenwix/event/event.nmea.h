// NMEA 0183 parser: one sentence from the GPS receiver into the GPS state
// the GPS reader publishes. A pure function of the sentence and the state:
// no input or output, no allocation, no state of its own.
//
// A sentence is "$" address "," fields ["*hh"], at most kNmeaMaxLine
// characters. The address is a two-letter talker and a three-letter
// sentence name (GPRMC, GNRMC, GLGSV, GAGSV, BDGSV, GBGSV...) or a
// proprietary five-letter name (PGRMC). Decoded: RMC (fix status, UTC date
// and time, position, speed), GSV (satellites in view) and GSA (fix mode,
// satellites used, dilution of precision). GGA, GLL, VTG, ZDA and the
// PGRM* sentences are recognised and ignored; so is any other address.
//
// What a sentence must be to be taken:
// - "*hh" present: the two hex digits must match the XOR of every byte
//   between "$" and "*"; a wrong or malformed checksum refuses the whole
//   sentence (serial noise must not move the position or set the clock).
//   A sentence without a checksum is taken (NMEA allows it).
// - At most kNmeaMaxFields fields; a number field holds only a plain
//   decimal; a value out of its range leaves the stored one.
// - RMC time and date are merged together, and only when both are
//   complete and name a real instant (hh < 24, mm < 60, ss < 61, a day
//   that exists in its month); the year comes from every such date.
// - GSV cycles are kept per talker and taken only when whole (parts 1..n
//   in order); the satellites in view are the sum over the talkers, so a
//   multi-constellation receiver reports all its systems. A talker whose
//   cycles stop is dropped after kNmeaTalkerAge RMC epochs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace fenwix {

inline constexpr size_t kNmeaMaxLine = 164;  // characters, line end included
inline constexpr int kNmeaMaxFields = 32;
inline constexpr int kGpsMaxSatellites = 20;  // entries of the satellite table
inline constexpr int kNmeaTalkers = 7;        // GP GL GA BD/GB GQ GN, and any other
inline constexpr int kNmeaTalkerAge = 3;

struct GpsSatellite {
  int32_t prn;
  int32_t elevation;  // degrees 0..90
  int32_t azimuth;    // degrees 0..359
  int32_t snr;        // dB-Hz 0..99
};

// One talker's satellites: the last whole GSV cycle and the one in progress.
struct GpsTalkerSats {
  int32_t count;  // entries with a non-zero PRN, 0..kGpsMaxSatellites
  GpsSatellite sat[kGpsMaxSatellites];
  int32_t age;  // RMC epochs since the last whole cycle
  int32_t pending_parts;  // parts of the cycle in progress (0: none)
  int32_t pending_next;   // next part expected
  int32_t pending_count;
  GpsSatellite pending[kGpsMaxSatellites];
};

// The GPS reader's state: cleared to zeros at start, on reopen and on loss
// of fix; the parser keeps it.
struct GpsState {
  int32_t status;       // 0 no fix, 1 fix
  struct tm fix_time;   // UTC of the last fix (tm_mon 0..11, tm_year since 1900)
  double latitude;      // degrees, south negative
  double longitude;     // degrees, west negative
  double speed;         // km/h
  int32_t satellites;   // in view over every talker, 0..kGpsMaxSatellites
  GpsSatellite sat[kGpsMaxSatellites];  // the talkers' tables in talker order
  int32_t sentence_number;  // of the last GSV
  int32_t sentence_count;
  // GSA; nothing reads them.
  int32_t fix_mode;  // 1 none, 2 2D, 3 3D
  int32_t used[12];
  double pdop, hdop, vdop;
  GpsTalkerSats talker[kNmeaTalkers];
};

// What a sentence changed (gps_parse_sentence's result).
enum : uint32_t {
  GPS_CHANGE_STATUS = 1u << 0,
  GPS_CHANGE_TIME = 1u << 1,  // an RMC with status A brought a whole, valid date and time
  GPS_CHANGE_POSITION = 1u << 2,
  GPS_CHANGE_SPEED = 1u << 3,
  GPS_CHANGE_SATELLITES = 1u << 4,
  GPS_CHANGE_DOP = 1u << 5,
  GPS_SENTENCE_TAKEN = 1u << 6,    // recognised and accepted (decoded or not)
  GPS_SENTENCE_CHECKED = 1u << 7,  // it carried a checksum, and it matched
};

// Parses one line beginning with "$" (NUL-terminated; a line end, if any,
// ends the sentence). Returns the change bits; 0 for a refused sentence,
// which leaves the state as it was.
uint32_t gps_parse_sentence(const char* line, GpsState* state);

}  // namespace fenwix
