// The Solar block (609, runs on pulses): sunrise and sunset of the current
// and the next day for a position, as wall-clock seconds, the time left until
// them, and whether it is night or day (each with its own offset). The sun
// times come from a low-precision solar position model counted from J2000.0
// and refined iteratively; all date arithmetic is UTC.
#pragma once

#include <cstdint>

#include "logic/LogicsBlock.h"

// Events of CalcTime, RiseSet and sunTime.
enum SolarFlag : int {
  Solar_Sunset = 0,
  Solar_Sunrise = 1,
};

// Results of RiseSet and isNightPeriod's view of a date.
enum SolarStatus : int {
  Solar_Found = 0,        // the event lies on the date
  Solar_SunUp = 1,        // no such event that date; the sun is up at its start (polar day: it does not set)
  Solar_SunDown = 2,      // no such event that date; the sun is down at its start (polar night: it does not rise)
  Solar_BadPosition = 3,  // latitude not within [-90, 90], or latitude or longitude not finite
};

// CalcTime's markers for a sun that stays below or above the horizon.
inline constexpr double Solar_StaysDown = 0;
inline constexpr double Solar_StaysUp = 180;

// Sun events of recent days, so that a run of the same day and position
// does not repeat the iteration.
struct SolarCacheEntry {
  int64_t day;  // days since 1970-01-01 (UTC)
  double latitude;
  double longitude;
  int32_t flag;    // SolarFlag
  int32_t status;  // SolarStatus
  double hours;    // UTC hours of the event in [0, 24) when found
  uint8_t valid;
};
inline constexpr int Solar_CacheSize = 8;

struct Logics_Solar {
  LogicsBlock* block;
  LogicsSlot inTime;           // "Time" DEC: wall-clock seconds to compute for (unconnected: now)
  LogicsSlot inLatitude;       // "Latitude" DEC
  LogicsSlot inLongitude;      // "Longitude" DEC
  LogicsSlot inIsNightOffset;  // "IsNightOffset" DEC
  LogicsSlot inIsDayOffset;    // "IsDayOffset" DEC
  double systemTime;           // "SystemTime": wall clock of the run, s
  double todaysSunset;         // "TodaysSunset", s since 1970; -1 none that date
  double nextSunset;           // "NextSunset"
  double timeToNextSunset;     // "TimeToNextSunset", s
  double todaysSunrise;        // "TodaysSunrise"
  double nextSunrise;          // "NextSunrise"
  double timeToNextSunrise;    // "TimeToNextSunrise", s
  uint8_t isNight;             // "IsNight" BOOL
  uint8_t isDay;               // "IsDay" BOOL
  double latitude;             // degrees, north positive
  double longitude;            // degrees, east positive
  double isNightOffset;        // s added to the time IsNight looks at
  double isDayOffset;          // s added to the time IsDay looks at
  SolarCacheEntry cache[Solar_CacheSize];
  uint32_t cacheNext;  // entry replaced next
};

// Hours (UTC) of sunrise (flag 1) or sunset (flag 0) near guess, T in Julian
// centuries of 36524 days from J2000.0; or Solar_StaysDown (0) or
// Solar_StaysUp (180). At most ten refinements.
double CalcTime(int flag, double T, double latitude, double longitude, double guess);
// The event of that UTC date: Solar_Found with its hours in [0, 24) in out,
// else another SolarStatus (out untouched).
int RiseSet(int year, int month, int day, double* out, int flag, double latitude, double longitude);
// The event's UTC hour, minute and second: 0; or non-zero with zeros
// (RiseSet's 1 comes back as 2, its 2 as 1, its 3 as 3).
int sunTime(int year, int month, int day, int flag, int* hour, int* minute, double latitude, double longitude,
            int* second);
// 1 when the wall-clock time t (s) is at night there, 0 when it is day, -1
// for a bad position.
int isNightPeriod(double t, double latitude, double longitude);

// Initialiser of the factory table: 0, or -1 when the record cannot be allocated.
int Logics_Solar_Initialize(LogicsBlock* block);
