#!/usr/bin/python3
"""High-latitude reference table for SolarTest.cpp, from astral (Debian:
python3-astral).

Run once: /usr/bin/python3 tests/logic/blocks/solar_polar_reference.py >
tests/logic/blocks/SolarPolarReference.h (SolarTest.cpp includes it).
Nothing here runs at test time.

Places from 60 to 78 degrees north and south, on the dates of the weeks
around the start and end of their polar day and night, where a date may
still have one event but not the other, or an event just after local
midnight (a sun that dips below the horizon for minutes).

astral's own sunrise_utc and sunset_utc take the sun's position once, at
00:00 UTC of the date, which near the polar edges moves their times by up to
a quarter of an hour from the sun at the moment of the event. The table
therefore takes astral's solar position model (declination and equation of
time) at each instant and finds where the sun's centre crosses astral's
horizon of -0.833 degrees (34' refraction and 16' semi-diameter), without
astral's refraction model: sampled every two minutes, refined by bisection
to a second. A date's event is the one that falls on that UTC date; a date
without one gets the state of the sun at 00:00 UTC of the date: 1 up, 2 down
(also for polar day and night).

Rows left out: dates with two risings (or settings) on one UTC date, and
dates on which astral's answer is not settled: where moving the horizon by
0.01 degrees (about what two low-precision models of the sun differ by)
changes whether the event exists or moves it by more than two minutes. There
the event's time is a matter of the model, not of the place.
"""
import datetime
import math

import astral

A = astral.Astral()
HORIZON = -0.833
STEP = 120  # s
SHIFT = 0.01  # degrees


def elevation(lat, lon, t):
    """The geometric elevation of the sun's centre, degrees, at Unix time t (astral's model)."""
    dt = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=t)
    jd = A._julianday(dt.date())
    minutes = dt.hour * 60 + dt.minute + dt.second / 60.0
    jc = A._jday_to_jcentury(jd + minutes / 1440.0)
    dec = math.radians(A._sun_declination(jc))
    eqtime = A._eq_of_time(jc)
    solar = (minutes + eqtime + 4.0 * lon) % 1440.0
    hour_angle = math.radians(solar / 4.0 - 180.0)
    phi = math.radians(lat)
    csz = math.sin(phi) * math.sin(dec) + math.cos(phi) * math.cos(dec) * math.cos(hour_angle)
    return 90.0 - math.degrees(math.acos(max(-1.0, min(1.0, csz))))


def crossing(lat, lon, a, b, horizon):
    """The second in (a, b] where the elevation passes the horizon."""
    up = elevation(lat, lon, a) > horizon
    while b - a > 1:
        m = (a + b) / 2
        if (elevation(lat, lon, m) > horizon) == up:
            a = m
        else:
            b = m
    return b


def events(lat, lon, midnight, horizon):
    """Rising and setting times (Unix seconds) on the UTC date starting at midnight."""
    rises, sets = [], []
    prev = elevation(lat, lon, midnight) > horizon
    for k in range(1, 86400 // STEP + 1):
        t = midnight + k * STEP
        now = elevation(lat, lon, t) > horizon
        if now != prev:
            e = crossing(lat, lon, t - STEP, t, horizon)
            if e < midnight + 86400:
                (rises if now else sets).append(e)
        prev = now
    return rises, sets


def answer(lat, lon, midnight, rising, horizon=HORIZON):
    """(status, UTC hours) of the date's rising or setting; None for two on one date."""
    rises, sets = events(lat, lon, midnight, horizon)
    found = rises if rising else sets
    if len(found) > 1:
        return None
    if found:
        return 0, (found[0] - midnight) / 3600.0
    return (1 if elevation(lat, lon, midnight) > horizon else 2), -1.0


def settled(lat, lon, midnight, rising):
    base = answer(lat, lon, midnight, rising)
    if base is None:
        return False
    for shift in (-SHIFT, SHIFT):
        other = answer(lat, lon, midnight, rising, HORIZON + shift)
        if other is None or (other[0] == 0) != (base[0] == 0):
            return False
        if base[0] == 0 and abs(other[1] - base[1]) * 60 > 2.0:
            return False
    return True


def epoch(day):
    return int((datetime.datetime(day.year, day.month, day.day) - datetime.datetime(1970, 1, 1)).total_seconds())


# (name, latitude, longitude, centre dates of the weeks looked at)
PLACES = [
    ("Utqiagvik", 71.2906, -156.7886, [(2024, 5, 10), (2024, 8, 1), (2024, 11, 18), (2025, 1, 22)]),
    ("Tromso", 69.65, 18.96, [(2024, 5, 19), (2024, 7, 26), (2024, 11, 27), (2025, 1, 15)]),
    ("Longyearbyen", 78.22, 15.65, [(2024, 4, 19), (2024, 8, 23), (2024, 10, 26), (2025, 2, 16)]),
    ("Murmansk", 68.97, 33.09, [(2024, 5, 22), (2024, 7, 22), (2024, 12, 2), (2025, 1, 10)]),
    ("Inuvik", 68.36, -133.72, [(2024, 5, 25), (2024, 7, 19)]),
    ("lat 66 N, 100 E", 66.0, 100.0, [(2024, 6, 18), (2024, 6, 24)]),
    ("lat 60 N, 170 W", 60.0, -170.0, [(2024, 6, 21)]),
    ("McMurdo", -77.85, 166.67, [(2024, 4, 24), (2024, 8, 20), (2024, 10, 24), (2025, 2, 20)]),
    ("lat 70 S, 0", -70.0, 0.0, [(2024, 5, 25), (2024, 7, 19), (2024, 11, 20), (2025, 1, 23)]),
    ("lat 68 S, 140 E", -68.0, 140.0, [(2024, 6, 5), (2024, 7, 8), (2024, 12, 5), (2025, 1, 6)]),
    ("lat 74 S, 120 W", -74.0, -120.0, [(2024, 5, 10), (2024, 8, 2), (2024, 11, 5), (2025, 2, 6)]),
    ("lat 62 S, 60 W", -62.0, -60.0, [(2024, 12, 21)]),
]
WEEK = range(-3, 4)

rows = []
for name, lat, lon, centres in PLACES:
    for c in centres:
        for k in WEEK:
            day = datetime.date(*c) + datetime.timedelta(days=k)
            midnight = epoch(day)
            for flag in (1, 0):
                if not settled(lat, lon, midnight, flag == 1):
                    continue
                status, hours = answer(lat, lon, midnight, flag == 1)
                rows.append((name, lat, lon, day, flag, status, hours))

print("// Generated by solar_polar_reference.py from astral; do not edit.")
print("#pragma once")
print()
print('#include "SolarReference.h"')
print()
print("inline const SolarDayRow k_SolarPolarDays[] = {")
for name, lat, lon, day, flag, status, hours in rows:
    print("    {%r, %r, %d, %d, %d, %d, %d, %.5f},  // %s" % (lat, lon, day.year, day.month, day.day, flag, status,
                                                          hours, name))
print("};")
