// The Solar block and its sun-time functions against PyEphem (tables in
// SolarReference.h, made by solar_reference.py): event times within a
// minute for a spread of places and dates, within two against astral at high
// latitudes around polar day and night (SolarPolarReference.h, made by
// solar_polar_reference.py), the statuses of dates without an
// event (polar, and an event that crossed midnight UTC), night and day, and
// the block's outputs on the wall clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "BlockRig.h"
#include "SolarPolarReference.h"
#include "SolarReference.h"
#include "logic/blocks/Logics_Solar.h"

namespace {

constexpr uint32_t k_Solar = 609;
constexpr double k_OneMinute = 60;  // twice the worst error seen against the tables

// Hours apart on a 24-hour circle (an event at 23:59 against 00:01).
double HoursApart(double a, double b) {
  double d = std::fabs(a - b);
  return std::min(d, 24 - d);
}

std::string Where(double lat, double lon) { return std::to_string(lat) + "/" + std::to_string(lon); }

TEST(Solar, EventsMatchTheReference) {
  int found = 0, missing = 0;
  for (const SolarDayRow& r : k_SolarDays) {
    SCOPED_TRACE(Where(r.latitude, r.longitude) + " " + std::to_string(r.year) + "-" + std::to_string(r.month) + "-" +
                 std::to_string(r.day) + (r.flag == Solar_Sunrise ? " sunrise" : " sunset"));
    double hours = -5;
    const int status = RiseSet(r.year, r.month, r.day, &hours, r.flag, r.latitude, r.longitude);
    ASSERT_EQ(status, r.status);
    int h = -1, m = -1, s = -1;
    const int st = sunTime(r.year, r.month, r.day, r.flag, &h, &m, r.latitude, r.longitude, &s);
    if (r.status == Solar_Found) {
      ++found;
      EXPECT_GE(hours, 0);
      EXPECT_LT(hours, 24);
      EXPECT_LE(HoursApart(hours, r.hours) * 3600, k_OneMinute) << hours << " against " << r.hours;
      EXPECT_EQ(st, 0);
      const int whole = static_cast<int>(3600 * hours);
      EXPECT_EQ(h * 3600 + m * 60 + s, whole);
    } else {
      ++missing;
      EXPECT_EQ(hours, -5) << "out is left alone";
      EXPECT_EQ(st, r.status == Solar_SunUp ? 2 : 1) << "sunTime swaps 1 and 2";
      EXPECT_EQ(h + m + s, 0);
    }
  }
  EXPECT_GT(found, 150);
  EXPECT_GT(missing, 20);
}

// High latitudes in the weeks around polar day and night, against astral
// (SolarPolarReference.h, made by solar_polar_reference.py): every event the
// reference finds within two minutes, and the same status for every date
// without one. A date's events are searched from their own side of local
// noon: near the start of polar day the sun still dips below the horizon just
// after local midnight, while at local noon it no longer sets.
TEST(Solar, HighLatitudeEventsMatchTheReference) {
  int found = 0, up = 0, down = 0, north = 0, south = 0;
  for (const SolarDayRow& r : k_SolarPolarDays) {
    SCOPED_TRACE(Where(r.latitude, r.longitude) + " " + std::to_string(r.year) + "-" + std::to_string(r.month) + "-" +
                 std::to_string(r.day) + (r.flag == Solar_Sunrise ? " sunrise" : " sunset"));
    double hours = -5;
    EXPECT_EQ(RiseSet(r.year, r.month, r.day, &hours, r.flag, r.latitude, r.longitude), r.status);
    if (r.status == Solar_Found) {
      ++found;
      EXPECT_LE(HoursApart(hours, r.hours) * 3600, 2 * k_OneMinute) << hours << " against " << r.hours;
    } else {
      ++(r.status == Solar_SunUp ? up : down);
    }
    ++(r.latitude > 0 ? north : south);
  }
  EXPECT_GE(north + south, 60);
  EXPECT_GT(found, 20);
  EXPECT_GT(up, 20);
  EXPECT_GT(down, 20);
  EXPECT_GT(north, 20);
  EXPECT_GT(south, 20);
}

// The case that showed it: Utqiagvik on 2024-05-10, the last date with a
// sunrise (about 10:43 UTC, 20 minutes after local midnight) and a sunset
// (about 10:03 UTC) before polar day. Night lies between the two.
TEST(Solar, LastSunriseBeforePolarDayIsFound) {
  double rise = 0, set = 0;
  ASSERT_EQ(RiseSet(2024, 5, 10, &rise, Solar_Sunrise, 71.2906, -156.7886), Solar_Found);
  ASSERT_EQ(RiseSet(2024, 5, 10, &set, Solar_Sunset, 71.2906, -156.7886), Solar_Found);
  EXPECT_NEAR(rise, 10 + 43.0 / 60, 2.0 / 60);
  EXPECT_NEAR(set, 10 + 3.0 / 60, 2.0 / 60);
  const double midnight = 1715299200;  // 2024-05-10 00:00 UTC
  EXPECT_EQ(isNightPeriod(midnight + 10.4 * 3600, 71.2906, -156.7886), 1);
  EXPECT_EQ(isNightPeriod(midnight + 9.5 * 3600, 71.2906, -156.7886), 0);
  EXPECT_EQ(isNightPeriod(midnight + 11.5 * 3600, 71.2906, -156.7886), 0);
}

// At 0/0 on the March equinox the sun rises near 06:00 and sets near 18:00
// UTC; the two must never come out swapped.
TEST(Solar, SunriseComesBeforeSunsetAtTheEquator) {
  double rise = 0, set = 0;
  ASSERT_EQ(RiseSet(2024, 3, 20, &rise, Solar_Sunrise, 0, 0), 0);
  ASSERT_EQ(RiseSet(2024, 3, 20, &set, Solar_Sunset, 0, 0), 0);
  EXPECT_NEAR(rise, 6.07, 0.05);
  EXPECT_NEAR(set, 18.18, 0.05);
  EXPECT_EQ(isNightPeriod(1710936000, 0, 0), 0);  // 12:00 UTC is day
  EXPECT_EQ(isNightPeriod(1710979200, 0, 0), 1);  // 00:00 UTC the next night
}

// A date whose event crossed midnight UTC has none of its own; the status is
// the sun's state at the start of the date, as for polar day and night.
TEST(Solar, DayWrapStatusesFollowTheSunAtMidnight) {
  double h = 0;
  EXPECT_EQ(RiseSet(2024, 10, 23, &h, Solar_Sunrise, 23.81, 90.41), Solar_SunUp);  // Dhaka: rose at 23:59
  EXPECT_EQ(RiseSet(2024, 10, 23, &h, Solar_Sunset, 23.81, 90.41), Solar_Found);
  EXPECT_EQ(RiseSet(2024, 3, 17, &h, Solar_Sunset, 41.88, -87.63), Solar_SunDown);  // Chicago: set at 24:0x
  EXPECT_EQ(RiseSet(2024, 3, 17, &h, Solar_Sunrise, 41.88, -87.63), Solar_Found);
}

TEST(Solar, NightAndDayMatchTheReference) {
  for (const SolarNightRow& r : k_SolarNights) {
    EXPECT_EQ(isNightPeriod(r.t, r.latitude, r.longitude), r.night)
        << Where(r.latitude, r.longitude) << " t=" << static_cast<long long>(r.t);
  }
}

// On a date without a sunrise of its own the sun still sets: after that it is
// night, not day (and without a sunset, night until the sunrise).
TEST(Solar, NightOnDayWrapDatesFollowsTheEventThatExists) {
  EXPECT_EQ(isNightPeriod(1729656000 + 3 * 3600, 23.81, 90.41), 0);    // Dhaka 2024-10-23 03:00 UTC
  EXPECT_EQ(isNightPeriod(1729656000 + 18 * 3600, 23.81, 90.41), 1);   // 18:00 UTC, after its sunset
  EXPECT_EQ(isNightPeriod(1710633600 + 6 * 3600, 41.88, -87.63), 1);   // Chicago 2024-03-17 06:00 UTC
  EXPECT_EQ(isNightPeriod(1710633600 + 18 * 3600, 41.88, -87.63), 0);  // 18:00 UTC, after its sunrise
}

// Near the date line the day polar night begins (or ends) has one event of
// its own, while the other lay on the date before (or falls on the next), and
// the neighbouring date is polar: the event that exists decides, not the
// polar status of the one that is missing.
TEST(Solar, NightOnPolarEdgeDatesNearTheDateLine) {
  int day = 0, night = 0;
  for (const SolarNightRow& r : k_SolarPolarEdgeNights) {
    (r.night != 0 ? night : day) += 1;
    EXPECT_EQ(isNightPeriod(r.t, r.latitude, r.longitude), r.night)
        << Where(r.latitude, r.longitude) << " t=" << static_cast<long long>(r.t);
  }
  EXPECT_GT(day, 5);
  EXPECT_GT(night, 300);
}

TEST(Solar, PolarMarkers) {
  // T of 2024-06-21 and 2024-12-21 at noon.
  const double june = (1718971200.0 - 946728000) / 3155673600;
  const double december = (1734782400.0 - 946728000) / 3155673600;
  EXPECT_EQ(CalcTime(Solar_Sunrise, june, 80, 0, 12), Solar_StaysUp);
  EXPECT_EQ(CalcTime(Solar_Sunset, december, 80, 0, 12), Solar_StaysDown);
  EXPECT_EQ(CalcTime(Solar_Sunrise, december, -80, 0, 12), Solar_StaysUp);
  EXPECT_EQ(isNightPeriod(1718971200, 80, 0), 0);
  EXPECT_EQ(isNightPeriod(1734782400, 80, 0), 1);
}

TEST(Solar, BadPositionsAreRefusedWithoutArithmeticOnThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* what;
    double latitude, longitude;
  } rows[] = {
      {"latitude beyond the pole", 91, 0}, {"latitude NaN", nan, 10},    {"longitude NaN", 50, nan},
      {"longitude infinite", 50, inf},     {"latitude huge", -1e300, 0},
  };
  for (const Row& r : rows) {
    double h = -5;
    EXPECT_EQ(RiseSet(2024, 6, 1, &h, Solar_Sunrise, r.latitude, r.longitude), Solar_BadPosition) << r.what;
    EXPECT_EQ(h, -5) << r.what;
    int hh = 1, mm = 1, ss = 1;
    EXPECT_EQ(sunTime(2024, 6, 1, Solar_Sunset, &hh, &mm, r.latitude, r.longitude, &ss), Solar_BadPosition);
    EXPECT_EQ(hh + mm + ss, 0) << r.what;
    EXPECT_EQ(isNightPeriod(1717200000, r.latitude, r.longitude), -1) << r.what;
  }
  // A longitude past the date line means the same place as its wrapped value.
  double a = 0, b = 0;
  ASSERT_EQ(RiseSet(2024, 6, 1, &a, Solar_Sunrise, 10, 190), 0);
  ASSERT_EQ(RiseSet(2024, 6, 1, &b, Solar_Sunrise, 10, -170), 0);
  EXPECT_DOUBLE_EQ(a, b);
}

// --- the block ----------------------------------------------------------------

TEST(SolarBlock, PinsAndOutputsAtStart) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_Solar)), 0);
  for (const char* pin : {"SystemTime", "TodaysSunset", "NextSunset", "TimeToNextSunset", "TodaysSunrise",
                          "NextSunrise", "TimeToNextSunrise"}) {
    EXPECT_TRUE(rig.HasOutput(LogicsPin_DEC, pin)) << pin;
    EXPECT_EQ(rig.OutDec(pin), 0) << pin;
  }
  EXPECT_TRUE(rig.HasOutput(LogicsPin_BOOL, "IsNight"));
  EXPECT_TRUE(rig.HasOutput(LogicsPin_BOOL, "IsDay"));
  for (const char* pin : {"Time", "Latitude", "Longitude", "IsNightOffset", "IsDayOffset"}) {
    EXPECT_TRUE(rig.HasInput(LogicsPin_DEC, pin)) << pin;
  }
}

void ExpectEvent(const BlockRig& rig, const char* pin, double expected, const char* what) {
  const double got = rig.OutDec(pin);
  if (expected < 0) {
    EXPECT_EQ(got, -1) << what << ": " << pin;
  } else {
    EXPECT_LE(std::fabs(got - expected), k_OneMinute) << what << ": " << pin << " " << got << " against " << expected;
  }
}

TEST(SolarBlock, RunsMatchTheReference) {
  for (const SolarRunRow& r : k_SolarRuns) {
    BlockRig rig;
    const std::string constants =
        "\"Latitude\": " + std::to_string(r.latitude) + ", \"Longitude\": " + std::to_string(r.longitude) +
        ", \"IsNightOffset\": " + std::to_string(r.nightOffset) + ", \"IsDayOffset\": " + std::to_string(r.dayOffset);
    ASSERT_EQ(rig.Build(BlockRig::Object(k_Solar, constants)), 0);
    if (r.time >= 0) rig.Dec("Time") = r.time;
    rig.clock.SetRealtime(static_cast<uint64_t>(r.now) * 1000 + 400);  // the whole second counts
    rig.Work(1, 5.0);
    EXPECT_EQ(rig.OutDec("SystemTime"), r.now) << r.what;
    ExpectEvent(rig, "TodaysSunset", r.todaysSunset, r.what);
    ExpectEvent(rig, "NextSunset", r.nextSunset, r.what);
    ExpectEvent(rig, "TodaysSunrise", r.todaysSunrise, r.what);
    ExpectEvent(rig, "NextSunrise", r.nextSunrise, r.what);
    const double toSunset = r.nextSunset >= 0 ? rig.OutDec("NextSunset") - r.now : -1;
    const double toSunrise = r.nextSunrise >= 0 ? rig.OutDec("NextSunrise") - r.now : -1;
    EXPECT_EQ(rig.OutDec("TimeToNextSunset"), toSunset) << r.what;
    EXPECT_EQ(rig.OutDec("TimeToNextSunrise"), toSunrise) << r.what;
    EXPECT_EQ(rig.OutBool("IsNight"), r.isNight) << r.what;
    EXPECT_EQ(rig.OutBool("IsDay"), r.isDay) << r.what;
  }
}

TEST(SolarBlock, PastTimePinGivesNegativeTimesToNext) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_Solar, R"("Latitude": 59.33, "Longitude": 18.07)")), 0);
  rig.Dec("Time") = 1713952800;  // 2024-04-24 10:00 UTC, a week behind the clock
  rig.clock.SetRealtime(1714557600000ULL);
  rig.Work(1, 0);
  EXPECT_LT(rig.OutDec("TimeToNextSunset"), -5 * 86400);
  EXPECT_LT(rig.OutDec("TimeToNextSunrise"), -5 * 86400);
  // The sunrise is the following date's: its sunset lay behind the wall clock.
  EXPECT_GT(rig.OutDec("TodaysSunrise"), rig.OutDec("TodaysSunset"));
}

// Tromso, 2024-05-16: the last sunset (22:11 UTC) and sunrise (23:08) before
// polar day. Once that sunset is behind the clock the considered date is the
// 17th, which has neither: the next sunset keeps what the run before showed,
// the sunrise outputs are -1.
TEST(SolarBlock, NextEventsKeepTheirValuesWhenTheNextDayHasNone) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_Solar, R"("Latitude": 69.65, "Longitude": 18.96)")), 0);
  int h = 0, m = 0, s = 0;
  ASSERT_EQ(sunTime(2024, 5, 16, Solar_Sunset, &h, &m, 69.65, 18.96, &s), 0);
  const double sunset = 1715817600 + h * 3600 + m * 60 + s;  // 2024-05-16 00:00 UTC + the event
  ASSERT_EQ(sunTime(2024, 5, 17, Solar_Sunset, &h, &m, 69.65, 18.96, &s), 2) << "no sunset on the 17th";
  ASSERT_EQ(sunTime(2024, 5, 17, Solar_Sunrise, &h, &m, 69.65, 18.96, &s), 2) << "no sunrise on the 17th";

  rig.clock.SetRealtime(1715889600000ULL);  // 20:00 UTC, before the sunset
  rig.Work(1, 0);
  EXPECT_EQ(rig.OutDec("NextSunset"), sunset);
  EXPECT_EQ(rig.OutDec("TimeToNextSunset"), sunset - 1715889600);
  EXPECT_GT(rig.OutDec("NextSunrise"), sunset);

  rig.clock.SetRealtime(1715898600000ULL);  // 22:30 UTC, after it
  rig.Work(2, 0);
  EXPECT_EQ(rig.OutDec("TodaysSunset"), sunset);
  EXPECT_EQ(rig.OutDec("NextSunset"), sunset) << "kept";
  EXPECT_EQ(rig.OutDec("TimeToNextSunset"), sunset - 1715889600) << "kept from the run before";
  for (const char* pin : {"TodaysSunrise", "NextSunrise", "TimeToNextSunrise"}) {
    EXPECT_EQ(rig.OutDec(pin), -1) << pin;
  }
}

TEST(SolarBlock, PositionPinsReplaceTheParametersAndTheCacheFollows) {
  BlockRig moved;
  ASSERT_EQ(moved.Build(BlockRig::Object(k_Solar, R"("Latitude": 59.33, "Longitude": 18.07)")), 0);
  moved.clock.SetRealtime(1710936000000ULL);  // 2024-03-20 12:00 UTC
  moved.Work(1, 0);
  const double stockholmSunset = moved.OutDec("TodaysSunset");
  moved.Dec("Latitude") = 0;
  moved.Dec("Longitude") = 0;
  moved.Work(2, 0);

  BlockRig fresh;
  ASSERT_EQ(fresh.Build(BlockRig::Object(k_Solar)), 0);  // 0/0 by default
  fresh.clock.SetRealtime(1710936000000ULL);
  fresh.Work(1, 0);
  EXPECT_NE(moved.OutDec("TodaysSunset"), stockholmSunset);
  for (const char* pin : {"TodaysSunset", "NextSunset", "TodaysSunrise", "NextSunrise", "TimeToNextSunrise"}) {
    EXPECT_EQ(moved.OutDec(pin), fresh.OutDec(pin)) << pin;
  }
}

TEST(SolarBlock, BadPositionGivesNoEventsAndNeitherNightNorDay) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_Solar)), 0);
  rig.Dec("Latitude") = std::numeric_limits<double>::quiet_NaN();
  rig.Work(1, 0);
  for (const char* pin :
       {"TodaysSunset", "NextSunset", "TimeToNextSunset", "TodaysSunrise", "NextSunrise", "TimeToNextSunrise"}) {
    EXPECT_EQ(rig.OutDec(pin), -1) << pin;
  }
  EXPECT_EQ(rig.OutBool("IsNight"), 0);
  EXPECT_EQ(rig.OutBool("IsDay"), 0);
}

TEST(SolarBlock, WallClockGoingBackIsWarned) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_Solar)), 0);
  rig.Work(1, 0);
  rig.clock.SetRealtime(rig.clock.realtime() - 5000);
  CaptureStdout out;
  rig.Work(2, 0);
  EXPECT_NE(out.Take().find("Warning! SystemTime har been reversed!\r"), std::string::npos);
}

}  // namespace
