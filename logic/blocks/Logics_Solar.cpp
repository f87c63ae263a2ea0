#include "logic/blocks/Logics_Solar.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "core/foundation/DateTime.h"
#include "core/foundation/Saturate.h"
#include "logic/blocks/Logics_Family.h"

namespace {

constexpr double k_Rad = std::numbers::pi / 180.0;
constexpr double k_J2000 = 946728000;            // 2000-01-01 12:00 UTC, s since 1970
constexpr double k_CenturySeconds = 3155673600;  // 36524 days
constexpr double k_CenturyHours = 876576;        // 36524 days
constexpr double k_CenturyDays = 36524;
constexpr double k_Converged = 0.0016666666666666668;  // hours (6 s)
constexpr int k_MaxPasses = 10;
constexpr int64_t k_DaySeconds = 86400;
// Beyond this many days from 1970 the calendar is meaningless here; it keeps
// the day arithmetic far from overflow.
constexpr int64_t k_MaxDays = int64_t{146097} * 5000000;

double Wrap360(double x) { return x - 360.0 * std::floor(x / 360.0); }

// Days from 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2000, 3, 1) == 11017);
static_assert(DaysFromCivil(2024, 3, 20) == 19802);

// A wall-clock time split as the calendar split of the clocks does it: whole
// days (floor) and the seconds of that day (truncated); not finite reads as 0.
struct DaySplit {
  int64_t day;
  int32_t secondOfDay;
};
DaySplit SplitDay(double t) {
  if (!std::isfinite(t)) t = 0;
  const int64_t day =
      std::clamp(Saturate<int64_t>(std::floor(t / static_cast<double>(k_DaySeconds))), -k_MaxDays, k_MaxDays);
  const double inDay = t - static_cast<double>(day) * static_cast<double>(k_DaySeconds);
  return {day, static_cast<int32_t>(std::clamp<int64_t>(Saturate<int64_t>(inDay), 0, k_DaySeconds - 1))};
}

// RiseSet's answer for one day.
struct SolarEvent {
  int status;    // SolarStatus
  double hours;  // when found
};

SolarEvent Missing(int status) { return {status, 0}; }

bool IsMarker(double r) { return r == Solar_StaysDown || std::fabs(r) == Solar_StaysUp; }

// The sun of the model at T (centuries from J2000.0): declination, equation
// of time (degrees) and the altitude of its rising and setting (degrees).
struct SunPosition {
  double sinDec;
  double cosDec;
  double E;
  double h0;
};

SunPosition SunAt(double T) {
  const double L = Wrap360(280.46 + 35999.7856376 * T);
  const double g = Wrap360(357.528 + 35998.0653572 * T) * k_Rad;
  const double sinG = std::sin(g);
  const double cosG = std::cos(g);
  const double sin2G = 2 * sinG * cosG;
  const double cos2G = 1 - 2 * sinG * sinG;
  const double lambda = (L + 1.915 * sinG + 0.02 * sin2G) * k_Rad;  // ecliptic longitude
  const double epsilon = (23.439 - 0.0146096 * T) * k_Rad;          // obliquity
  const double sinDec = std::sin(lambda) * std::sin(epsilon);
  const double tanHalf = std::tan(epsilon / 2);
  const double y = tanHalf * tanHalf;
  const double sin2L = std::sin(2 * lambda);
  const double sin4L = 2 * sin2L * std::cos(2 * lambda);
  return {.sinDec = sinDec,
          .cosDec = std::sqrt(1 - sinDec * sinDec),
          .E = L - (lambda - y * sin2L + 0.5 * y * y * sin4L) / k_Rad,
          .h0 = -(0.5666666666666667 + 0.2666 / (1.00014 - 0.01671 * cosG - 0.00014 * cos2G))};
}

// Whether the sun's centre is above its rising altitude at the midnight (UTC)
// that starts a day, T the centuries of that midnight.
bool SunUpAtMidnight(double T, double latitude, double longitude) {
  const SunPosition sun = SunAt(T);
  // 15 degrees an hour from solar noon, which comes 12 - (E + longitude) / 15 h after midnight.
  const double hourAngle = (sun.E + longitude - 180) * k_Rad;
  const double sinAlt =
      std::sin(latitude * k_Rad) * sun.sinDec + std::cos(latitude * k_Rad) * sun.cosDec * std::cos(hourAngle);
  return sinAlt > std::sin(sun.h0 * k_Rad);
}

// The event of the local day whose noon lies noon hours (UTC) after the
// midnight of its date, T the centuries of that noon. Each event is searched
// from its own side of noon, where it lies: the sunrise from 6 h before noon,
// the sunset from 6 h after. The sun moves in declination through the day,
// so a marker from there is checked again from the end of that side where an
// event could still be: a sun that stays up there may still dip below the
// horizon next to local midnight (the edge of polar day), one that stays down
// may still rise just before noon (the edge of polar night).
double SideEvent(int flag, double T, double latitude, double longitude, double noon) {
  const double side = flag == Solar_Sunrise ? -1 : 1;
  auto from = [&](double hoursFromNoon) {
    return CalcTime(flag, T + hoursFromNoon / k_CenturyHours, latitude, longitude, noon + hoursFromNoon);
  };
  const double r = from(6 * side);
  if (r == Solar_StaysDown) return from(0);
  if (std::fabs(r) == Solar_StaysUp) return from(12 * side);
  return r;
}

// The event that falls on a UTC day: the one of the local day of the date,
// else the one of the local day before or after when it crosses midnight
// into the date (near the date line, and at the polar edges, where the sun
// dips below the horizon around local midnight). A date without one gets the
// state of the sun at its start: up (polar day, or an event that crossed
// midnight while the sun was up) or down.
SolarEvent EventOfDay(int64_t day, int flag, double latitude, double longitude) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90) {
    return Missing(Solar_BadPosition);
  }
  longitude = std::remainder(longitude, 360.0);  // [-180, 180]
  const double noon = 12 - longitude / 15;
  const double midnight = static_cast<double>(day) * static_cast<double>(k_DaySeconds);
  const double T = (midnight + 3600.0 * noon - k_J2000) / k_CenturySeconds;

  const double r = SideEvent(flag, T, latitude, longitude, noon);
  if (!IsMarker(r) && r >= 0 && r <= 24) return {Solar_Found, r == 24 ? 0 : r};
  for (const int k : {-1, 1}) {
    const double neighbour = SideEvent(flag, T + k / k_CenturyDays, latitude, longitude, noon);
    if (IsMarker(neighbour)) continue;
    const double hours = neighbour + 24 * k;
    if (hours >= 0 && hours < 24) return {Solar_Found, hours};
  }
  const double Tmidnight = (midnight - k_J2000) / k_CenturySeconds;
  return Missing(SunUpAtMidnight(Tmidnight, latitude, longitude) ? Solar_SunUp : Solar_SunDown);
}

// Seconds of day of a found event, as sunTime splits it.
int32_t EventSeconds(double hours, int* hour, int* minute, int* second) {
  const int32_t s = Saturate<int32_t>(3600 * hours);
  *hour = s / 3600;
  *minute = (s - 3600 * *hour) / 60;
  *second = s % 60;
  if (*hour == 24) *hour = 0;
  return *hour * 3600 + *minute * 60 + *second;
}

// Night at hour B of a day with this sunrise and sunset. With one of them
// only, that one decides: the sun was down before a sunrise that no sunset
// on the date follows, and stays down after a sunset that no sunrise
// follows. With neither, the state of the sun at the start of the date holds
// all day.
int NightOf(double B, const SolarEvent& rise, const SolarEvent& set) {
  if (rise.status == Solar_BadPosition || set.status == Solar_BadPosition) return -1;
  if (rise.status != Solar_Found && set.status == Solar_Found) return B >= set.hours ? 1 : 0;
  if (set.status != Solar_Found && rise.status == Solar_Found) return B < rise.hours ? 1 : 0;
  if (rise.status != Solar_Found) return rise.status == Solar_SunDown ? 1 : 0;
  const double R = rise.hours;
  const double S = set.hours;
  if (S > R) return B < R || B >= S ? 1 : 0;
  return S <= B && B < R ? 1 : 0;
}

double HourOfDay(int32_t secondOfDay) {
  const int h = secondOfDay / 3600;
  const int m = secondOfDay % 3600 / 60;
  const int s = secondOfDay % 60;
  return h + m / 60.0 + s / 3600.0;
}

}  // namespace

double CalcTime(int flag, double T, double latitude, double longitude, double guess) {
  const double sinLat = std::sin(latitude * k_Rad);
  const double cosLat = std::cos(latitude * k_Rad);
  const double tanLat = sinLat / cosLat;
  for (int pass = 1;; ++pass) {
    const SunPosition sun = SunAt(T);
    const double E = sun.E;  // equation of time, degrees
    const double c = std::sin(sun.h0 * k_Rad) / (sun.cosDec * cosLat) - sun.sinDec / sun.cosDec * tanLat;
    if (c >= 1) return Solar_StaysDown;
    if (c <= -1) return Solar_StaysUp;
    const double H = std::acos(c) / k_Rad;
    if (H == 0) return Solar_StaysDown;
    if (H == 180) return Solar_StaysUp;
    // Solar noon is 12 - (E + longitude) / 15; the sun rises H degrees before it.
    const double time = flag == Solar_Sunrise ? 12 - (E + longitude + H) / 15 : 12 - (E + longitude - H) / 15;
    if (std::fabs(time - guess) < k_Converged || pass == k_MaxPasses) return time;
    T += (time - guess) / k_CenturyHours;
    guess = time;
  }
}

int RiseSet(int year, int month, int day, double* out, int flag, double latitude, double longitude) {
  const SolarEvent e = EventOfDay(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)), flag,
                                  latitude, longitude);
  if (e.status == Solar_Found) *out = e.hours;
  return e.status;
}

int sunTime(int year, int month, int day, int flag, int* hour, int* minute, double latitude, double longitude,
            int* second) {
  double hours = 0;
  const int status = RiseSet(year, month, day, &hours, flag, latitude, longitude);
  if (status != Solar_Found) {
    *hour = *minute = *second = 0;
    return status == Solar_SunUp ? 2 : status == Solar_SunDown ? 1 : status;
  }
  EventSeconds(hours, hour, minute, second);
  return 0;
}

int isNightPeriod(double t, double latitude, double longitude) {
  const DaySplit d = SplitDay(t);
  return NightOf(HourOfDay(d.secondOfDay), EventOfDay(d.day, Solar_Sunrise, latitude, longitude),
                 EventOfDay(d.day, Solar_Sunset, latitude, longitude));
}

// --- the block ----------------------------------------------------------------

namespace {

using SO = Logics_Solar;

constexpr LogicsPin k_SolarOutputs[] = {
    {.name = "SystemTime", .kind = LogicsPin_DEC, .offset = offsetof(SO, systemTime)},
    {.name = "TodaysSunset", .kind = LogicsPin_DEC, .offset = offsetof(SO, todaysSunset)},
    {.name = "NextSunset", .kind = LogicsPin_DEC, .offset = offsetof(SO, nextSunset)},
    {.name = "TimeToNextSunset", .kind = LogicsPin_DEC, .offset = offsetof(SO, timeToNextSunset)},
    {.name = "TodaysSunrise", .kind = LogicsPin_DEC, .offset = offsetof(SO, todaysSunrise)},
    {.name = "NextSunrise", .kind = LogicsPin_DEC, .offset = offsetof(SO, nextSunrise)},
    {.name = "TimeToNextSunrise", .kind = LogicsPin_DEC, .offset = offsetof(SO, timeToNextSunrise)},
    {.name = "IsNight", .kind = LogicsPin_BOOL, .offset = offsetof(SO, isNight)},
    {.name = "IsDay", .kind = LogicsPin_BOOL, .offset = offsetof(SO, isDay)},
};
constexpr LogicsPin k_SolarInputs[] = {
    {.name = "Time", .kind = LogicsPin_DEC, .offset = offsetof(SO, inTime)},
    {.name = "Latitude", .kind = LogicsPin_DEC, .offset = offsetof(SO, inLatitude)},
    {.name = "Longitude", .kind = LogicsPin_DEC, .offset = offsetof(SO, inLongitude)},
    {.name = "IsNightOffset", .kind = LogicsPin_DEC, .offset = offsetof(SO, inIsNightOffset)},
    {.name = "IsDayOffset", .kind = LogicsPin_DEC, .offset = offsetof(SO, inIsDayOffset)},
};

// The event of a day at the block's position, from the cache when it holds it.
SolarEvent CachedEvent(SO* s, int64_t day, int flag) {
  for (const SolarCacheEntry& e : s->cache) {
    if (e.valid && e.day == day && e.flag == flag && e.latitude == s->latitude && e.longitude == s->longitude) {
      return {e.status, e.hours};
    }
  }
  const SolarEvent ev = EventOfDay(day, flag, s->latitude, s->longitude);
  SolarCacheEntry& slot = s->cache[s->cacheNext];
  s->cacheNext = (s->cacheNext + 1) % Solar_CacheSize;
  slot = {.day = day,
          .latitude = s->latitude,
          .longitude = s->longitude,
          .flag = flag,
          .status = ev.status,
          .hours = ev.hours,
          .valid = 1};
  return ev;
}

int Night(SO* s, double t) {
  const DaySplit d = SplitDay(t);
  return NightOf(HourOfDay(d.secondOfDay), CachedEvent(s, d.day, Solar_Sunrise), CachedEvent(s, d.day, Solar_Sunset));
}

// Seconds of day of the event of that day, or -1 when there is none.
double EventSecondsOfDay(SO* s, int64_t day, int flag) {
  const SolarEvent e = CachedEvent(s, day, flag);
  if (e.status != Solar_Found) return -1;
  int h = 0, m = 0, sec = 0;
  return EventSeconds(e.hours, &h, &m, &sec);
}

// The event of the considered day (midnight d0) into today, and the first one
// not behind the wall clock, that day's or the next day's, into next and
// timeTo (both kept when the next day has none). No event that day: all three
// -1 and false.
bool Upcoming(SO* s, int64_t day, double d0, int flag, double now, double* today, double* next, double* timeTo) {
  const double seconds = EventSecondsOfDay(s, day, flag);
  if (seconds < 0) {
    *today = *next = *timeTo = -1;
    return false;
  }
  *today = d0 + seconds;
  if (now <= *today) {
    *next = *today;
    *timeTo = *today - now;
    return true;
  }
  const double after = EventSecondsOfDay(s, day + 1, flag);
  if (after >= 0) {
    *next = d0 + static_cast<double>(k_DaySeconds) + after;
    *timeTo = *next - now;
  }
  return true;
}

int Logics_Solar_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_SolarOutputs, data, kind, pin, out);
}
int Logics_Solar_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_SolarInputs, data, kind, pin, out);
}

void Logics_Solar_Work(void* data, int32_t, double) {
  auto* s = static_cast<SO*>(data);
  const double now = SystemTime();
  s->systemTime = now;
  const double t = LogicsSlot_Connected(s->inTime) ? LogicsSlot_Dec(s->inTime) : now;
  LogicsSlot_TakeDec(s->inLatitude, &s->latitude);
  LogicsSlot_TakeDec(s->inLongitude, &s->longitude);
  LogicsSlot_TakeDec(s->inIsNightOffset, &s->isNightOffset);
  LogicsSlot_TakeDec(s->inIsDayOffset, &s->isDayOffset);

  s->isNight = Night(s, t + s->isNightOffset) == 1 ? 1 : 0;
  s->isDay = Night(s, t + s->isDayOffset) == 0 ? 1 : 0;

  // The considered date starts as t's date; a sunset already behind the wall
  // clock moves it to the next day, for the sunset and the sunrise alike.
  const DaySplit split = SplitDay(t);
  int64_t day = split.day;
  double d0 = t - split.secondOfDay;
  if (Upcoming(s, day, d0, Solar_Sunset, now, &s->todaysSunset, &s->nextSunset, &s->timeToNextSunset) &&
      now > s->todaysSunset) {
    day += 1;
    d0 += static_cast<double>(k_DaySeconds);
  }
  Upcoming(s, day, d0, Solar_Sunrise, now, &s->todaysSunrise, &s->nextSunrise, &s->timeToNextSunrise);
}

constexpr LogicsBlockOps k_SolarOps = {
    .GetOutputPtr = Logics_Solar_GetOutputPtr,
    .GetInputPtr = Logics_Solar_GetInputPtr,
    .Work = Logics_Solar_Work,
    .Dispose = LogicsFamily_Dispose<SO>,
};

}  // namespace

int Logics_Solar_Initialize(LogicsBlock* block) {
  auto* s = LogicsBlock_NewFamily<SO>(block, k_SolarOps);
  if (s == nullptr) return -1;
  LogicsBlock_GetConstant_WLDEC(block, "Latitude", &s->latitude);
  LogicsBlock_GetConstant_WLDEC(block, "Longitude", &s->longitude);
  LogicsBlock_GetConstant_WLDEC(block, "IsNightOffset", &s->isNightOffset);
  LogicsBlock_GetConstant_WLDEC(block, "IsDayOffset", &s->isDayOffset);
  return 0;
}
