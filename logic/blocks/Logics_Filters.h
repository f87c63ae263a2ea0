// Numeric blocks that keep state between runs: the AnalogFilter smoothing
// filter (714), the SineWave generator (713), the PulseCounter (706) and
// InstantaneousCounter (712) totalisers, and the MoldRisk accumulator with its
// alarm hysteresis (1304). All run on every task turn. The filter and the two
// counters keep their Output in the block storage under "output".
#pragma once

#include <cstdint>

#include "logic/LogicsBlock.h"

struct Logics_AnalogFilter {
  LogicsBlock* block;
  LogicsSlot inInput;       // "Input" DEC
  LogicsSlot inBypass;      // "Bypass" BOOL: 1 passes Input straight through
  LogicsSlot inLevel;       // "Level" DEC
  LogicsSlot inThreshold;   // "Threshold" DEC
  LogicsSlot inAggression;  // "Aggression" DEC
  double output;            // "Output" (stored as "output")
  double strength;          // "Strength": divisor of the last step, less one
  double startupTime;       // s of warm-up after a load
  double level;             // base smoothing
  double threshold;         // differences below it are smoothed harder ...
  double aggression;        // ... by this much more
  double warmupEnd;         // application clock, s; 0 = not started
  double previousStep;      // application clock, s; 0 = none
};

struct Logics_SineWave {
  LogicsBlock* block;
  LogicsSlot inEnable;     // "Enable" BOOL: 0 holds Output and Phase at 0
  LogicsSlot inSync;       // "Sync" BOOL: a rising edge restarts at phase 0
  LogicsSlot inPause;      // "Pause" BOOL: 1 holds the wave where it is
  LogicsSlot inFrequency;  // "Frequency" DEC
  LogicsSlot inAmplitude;  // "Amplitude" DEC
  LogicsSlot inOffset;     // "Offset" DEC
  double output;           // "Output"
  double phase;            // "Phase", degrees in (-360, 360)
  double frequency;        // cycles per second
  double amplitude;
  double offset;
  double previousStep;  // application clock, s; 0 = none
  uint8_t syncLatch;    // 1 from a Sync edge until Sync is 0 again
};

struct Logics_PulseCounter {
  LogicsBlock* block;
  LogicsSlot inInput;  // "Input" BOOL: each rising edge counts
  LogicsSlot inReset;  // "Reset" BOOL
  double output;       // "Output" (stored as "output")
  double factor;       // added per edge
  double autoResetAt;  // > 0: Output returns to 0 on reaching it
  uint8_t lastInput;   // Input byte of the last change
};

struct Logics_InstantaneousCounter {
  LogicsBlock* block;
  LogicsSlot inEnable;  // "Enable" BOOL (unconnected: enabled)
  LogicsSlot inValue;   // "Value" DEC: a rate per Timeframe
  LogicsSlot inFactor;  // "Factor" DEC
  LogicsSlot inReset;   // "Reset" BOOL
  double output;        // "Output" (stored as "output")
  double timeframe;     // s the Value is counted per
  double factor;
  double previousStep;  // application clock, s; 0 = none
};

struct Logics_MoldRisk {
  LogicsBlock* block;
  LogicsSlot inTemperature;     // "Temperature" DEC
  LogicsSlot inHumidity;        // "Humidity" DEC
  LogicsSlot inSpeed;           // "Speed" DEC
  LogicsSlot inTrigThreshold;   // "TrigThreshold" DEC
  LogicsSlot inTrigHysteresis;  // "TrigHysteresis" DEC
  LogicsSlot inTempThreshold;   // "TempThreshold" DEC
  LogicsSlot inHumidThreshold;  // "HumidThreshold" DEC
  LogicsSlot inReset;           // "Reset" BOOL
  uint8_t alarm;                // the BOOL output (any pin name)
  double risk;                  // "Risk": the rate of the last step
  double cumulative;            // "Cumulative": the accumulated risk shown
  double speed;
  double trigThreshold;   // accumulated risk above it raises the alarm ...
  double trigHysteresis;  // ... which falls below TrigThreshold - TrigHysteresis
  double tempThreshold;   // degrees above which mould can grow ...
  double humidThreshold;  // ... when the humidity is above this too
  double accumulated;     // survives Reset
  double previousStep;    // application clock, s; 0 = none
};

// Initialisers of the factory table: 0, or -1 when the record cannot be allocated.
int Logics_AnalogFilter_Initialize(LogicsBlock* block);
int Logics_SineWave_Initialize(LogicsBlock* block);
int Logics_PulseCounter_Initialize(LogicsBlock* block);
int Logics_InstantaneousCounter_Initialize(LogicsBlock* block);
int Logics_MoldRisk_Initialize(LogicsBlock* block);

// The risk of one step: 1 while Temperature is above TempThreshold and
// Humidity above HumidThreshold, else 0.
double Logics_MoldRisk_Rate(double temperature, double humidity, double tempThreshold, double humidThreshold);
