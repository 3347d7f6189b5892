// The factory clock test's arithmetic (RtcFields.h).
#include "product/RtcFields.h"

#include <cstdio>

namespace product {

int rtcFieldStep(int field, int v, bool up) {
  if (!up) {
    static constexpr int kBelowZero[kRtcFieldCount] = {0, 12, 31, 24, 60, 60};
    const int d = v - 1;
    return d < 0 ? kBelowZero[field] : d;
  }
  switch (field) {
    case kYear: return v + 1;
    case kMonth: return v + 1 > 12 ? 0 : v + 1;
    case kDay: return (v + 1) % 31;
    case kHour: return (v + 1) % 24;
    default: return (v + 1) % 60;
  }
}

void formatRtcField(int field, int v, char* out, unsigned size) {
  std::snprintf(out, size, field == kYear ? "%d" : "%02d", v);
}

time_t clockFromRtcFields(const struct tm& now, const int values[kRtcFieldCount]) {
  struct tm t = now;
  t.tm_sec = values[kSecond];
  t.tm_min = values[kMinute];
  t.tm_hour = values[kHour];
  t.tm_mday = values[kDay];
  t.tm_mon = values[kMonth] > 0 ? values[kMonth] - 1 : 0;
  t.tm_year = values[kYear] > 1900 ? values[kYear] - 1900 : 0;
  // The board clock holds local time without a zone, so the conversion is
  // the zone-free one; it normalises out-of-range fields as mktime does.
  const time_t r = timegm(&t);
  return r < 0 ? -1 : r;
}

bool keepClockAtStart(const struct tm& now) {
  const int year = now.tm_year + 1900;
  return year == 2014 || year == 2015 || (year == 2013 && now.tm_mon >= 10);
}

time_t defaultClock(const struct tm& now) {
  struct tm t = now;
  t.tm_year = 113;
  t.tm_mon = 10;
  t.tm_mday = 1;
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  return timegm(&t);
}

time_t gpsLocalClock(const struct tm& utc) {
  struct tm t = utc;
  t.tm_hour += 9;
  t.tm_isdst = 0;
  const time_t r = timegm(&t);
  return r < 0 ? -1 : r;
}

}  // namespace product
