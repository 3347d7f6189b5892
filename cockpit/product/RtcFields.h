// The factory clock test's arithmetic, apart from its screen: the up/down
// steps of the six fields, the clock built from the fields, and whether the
// start-up reset keeps the clock.
#pragma once

#include <ctime>

namespace product {

enum RtcField { kYear = 0, kMonth, kDay, kHour, kMinute, kSecond, kRtcFieldCount };

// The value a field's label gets from "up" (or "down") on value v. The
// results outside a field's range (month 0, day 31 after 30 down, hour 24)
// are left for the clock's normalisation to carry into the next unit.
int rtcFieldStep(int field, int v, bool up);
// The text a field's label shows for a value: the year plain, the rest "%02d".
void formatRtcField(int field, int v, char* out, unsigned size);
// The clock the six field values ask for, taking the other fields from now
// (board clock: broken-down time without a zone). -1 when the date cannot
// be had (a year at or below 1900).
time_t clockFromRtcFields(const struct tm& now, const int values[kRtcFieldCount]);
// Whether the start-up reset keeps a clock: 2014 and 2015, or 2013 from
// November on.
bool keepClockAtStart(const struct tm& now);
// The reset's clock: 1 November 2013 at midnight, the other fields of now.
time_t defaultClock(const struct tm& now);
// The local clock for a GPS fix's UTC time: the fixed 9 hours later, an
// hour past 23 carried into the next day; -1 when it cannot be had.
time_t gpsLocalClock(const struct tm& utc);

}  // namespace product
