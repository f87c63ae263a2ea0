// Closed-loop control blocks: the on/off Thermostat (1001) with a switching
// band, and the PIDRegulator (1002), a gain-form PID with lock, direction
// switch, dead zone and a damped output. Both run on every task turn and keep
// nothing in the block storage: a reloaded controller starts afresh.
//
// Signs: the controller error is e = set point - Temperature; the "Error"
// output is the opposite, Temperature - set point.
//
// The helpers at the end are shared with the band-form regulator
// (Logics_PIDRegulatorv2.h), which follows the same output conventions.
#pragma once

#include <cmath>
#include <cstdint>

#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Family.h"

// Thermostat (1001): Active switches on at one edge of the band around the set
// point and off at the other; inside the band it keeps its value.
struct Logics_Thermostat {
  LogicsBlock* block;        // owning block record
  LogicsSlot TemperatureIn;  // "Temperature" DEC; nothing happens while unconnected
  LogicsSlot SetPointIn;     // "SetPoint" DEC, replaces SetPoint when connected
  LogicsSlot HysteresisIn;   // "Hysteresis" DEC, replaces Hysteresis when connected
  uint8_t Active;            // "Active" BOOL
  uint8_t Error;             // "Error" BOOL: Temperature is NaN
  double SetPoint;           // parameter (default 20)
  double Hysteresis;         // parameter: half width of the band (default 2)
  uint8_t Cooling;           // parameter: on above the band instead of below it
};

// PIDRegulator (1002).
struct Logics_PIDRegulator {
  LogicsBlock* block;  // owning block record
  // inputs
  LogicsSlot TemperatureIn;   // "Temperature" DEC (process value); none: Output and Error 0
  LogicsSlot SetPointIn;      // "SetPoint" DEC
  LogicsSlot ProportionalIn;  // "Proportional" DEC: a new value retunes (and resets the sums)
  LogicsSlot IntegralIn;      // "Integral" DEC: likewise
  LogicsSlot DerivativeIn;    // "Derivative" DEC: likewise
  LogicsSlot LockIn;          // "Lock" BOOL: 1 holds the controller output at LockValue
  LogicsSlot ReverseIn;       // "Reverse" BOOL: 1 reverse, 0 direct action
  // outputs
  double Output;    // "Output" DEC: the damped controller output, to 1/100
  double Undamped;  // "Undamped" DEC: the controller output (1-s gate at 0 and 100)
  double Raw;       // "Raw" DEC: the unclamped sum of the last computation
  double Error;     // "Error" DEC: Temperature - set point
  // parameters
  double SetPoint;      // set point (default 20)
  double Proportional;  // gain kp (default 1)
  double Integral;      // gain ki (default 1200)
  double Derivative;    // gain kd (default 1)
  double Min;           // output low limit (default 0)
  double Max;           // output high limit (default 100)
  double SampleTime;    // s between computations (default 0.1)
  double DeadZone;      // no computation while |error| is within it (default 0.1)
  double LockValue;     // controller output while Lock is 1 (default 0)
  double Damping;       // s for Output to cross Min..Max; <= 0 switches damping off (default 100)
  int32_t Direction;    // 0 direct, 1 reverse
  // controller core
  double input;                 // process value: copy of Temperature
  double output;                // controller output, limited to [outMin, outMax]
  double dampingRate;           // output units per second of the damped value
  double dampedValue;           // the damped value behind Output
  double lastDampingTime;       // application clock, s, of the last damping step; 0 = none
  double unclampedSum;          // sum of the last computation before limiting
  double kp, ki, kd;            // gains in use (negated while the controller acts in reverse)
  double outMin, outMax;        // limits of the controller output
  double lastError;             // e of the last computation
  double integralSum;           // sum of e * sample time; never limited
  double lastTime;              // whole seconds of the last computation
  double sampleTime;            // s, as used in the sums (always above 0)
  uint8_t automatic;            // 1: automatic mode (from the build on)
  int32_t controllerDirection;  // direction the gains are held in: 1 reverse (negated)
  double undampedNextChange;    // application clock, s, before which Undamped keeps its value; 0 = now
  uint8_t computed;             // 1 once the first computation has run
};

// Family initialisers of the factory table: 0, or -1 when the record cannot be
// allocated (nothing is left behind). The records own nothing: their Dispose
// is the shared LogicsFamily_Dispose.
int Logics_Thermostat_Initialize(LogicsBlock* block);
int Logics_Thermostat_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Thermostat_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
// One switching step; pulse is not used.
void Logics_Thermostat_Work(void* data, int32_t pulse, double now);

// Logs "PID1_setsampletime: %u" with the sample time in whole seconds.
int Logics_PIDRegulator_Initialize(LogicsBlock* block);
int Logics_PIDRegulator_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_PIDRegulator_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
// One control step; pulse is not used.
void Logics_PIDRegulator_Work(void* data, int32_t pulse, double now);

// --- helpers shared by the regulators -----------------------------------------

// v limited to [low, high], tested low first (a low above high wins); NaN stays NaN.
inline double Logics_PID_Limit(double v, double low, double high) {
  if (v < low) return low;
  if (v > high) return high;
  return v;
}

// value moved toward target by at most step, never past it. A NaN target
// leaves value where it is: the damped output holds rather than run away.
inline double Logics_PID_MoveToward(double value, double target, double step) {
  if (std::isnan(target)) return value;
  if (target <= value) return value - step < target ? target : value - step;
  return value + step > target ? target : value + step;
}

// The first step of both regulators' runs: with Temperature unconnected,
// Output and Error become 0 and the answer is false; otherwise the process
// value is taken into *temperature and input, a connected SetPoint pin
// replaces the set point, and the answer is true.
template <class Regulator>
bool Logics_PID_TakeProcessValue(Regulator* p, double* temperature) {
  if (!LogicsSlot_Connected(p->TemperatureIn)) {
    p->Output = 0;
    p->Error = 0;
    return false;
  }
  *temperature = LogicsSlot_Dec(p->TemperatureIn);
  p->input = *temperature;
  LogicsSlot_TakeDec(p->SetPointIn, &p->SetPoint);
  return true;
}

// The parameters both regulators read with the same defaults: "SetPoint" 20,
// "Proportional" 1, "Integral" 1200, "Derivative" 1, "Damping" 100 and
// "Direction" 0 (an integer).
template <class Regulator>
void Logics_PID_ReadCommon(const LogicsBlock* block, Regulator* p) {
  p->SetPoint = Logics_ParamDec(block, "SetPoint", 20);
  p->Proportional = Logics_ParamDec(block, "Proportional", 1);
  p->Integral = Logics_ParamDec(block, "Integral", 1200);
  p->Derivative = Logics_ParamDec(block, "Derivative", 1);
  p->Damping = Logics_ParamDec(block, "Damping", 100);
  p->Direction = 0;
  LogicsBlock_GetConstant_ENUM(block, "Direction", &p->Direction);
}

// A connected tuning or limit pin whose value differs from its parameter takes
// it over: true when it did. A NaN that stays NaN is no change: otherwise every
// run would be a retune (the gain form would never compute) and the band form
// would print its limits on every task turn.
inline bool Logics_PID_TakeChanged(LogicsSlot slot, double* param) {
  if (!LogicsSlot_Connected(slot)) return false;
  double v = LogicsSlot_Dec(slot);
  if (v == *param || (std::isnan(v) && std::isnan(*param))) return false;
  *param = v;
  return true;
}

// A damped value as an output: two decimals, truncated toward zero.
inline double Logics_PID_Hundredths(double v) { return std::trunc(v * 100.0) / 100.0; }

// The sample time the sums use: SampleTime when above 0, else fallback (the
// family's default) with a log line naming the family, so that the integral
// and derivative steps never divide by zero.
double Logics_PID_SampleTime(const LogicsBlock* block, const char* family, double requested, double fallback);
