// PIDRegulatorv2 (1003): a band/time-form PID with output limits that pins
// may change at run time, a trapezoid integral above an error limit,
// anti-windup by back-calculation, bumpless tracking of an external Position
// while Pilot is 1, and a damped output. It runs on every task turn and keeps
// nothing in the block storage.
//
// Output conventions as the PIDRegulator's (Logics_PIDRegulator.h): e = set
// point - Temperature, "Error" = Temperature - set point, Output damped to two
// decimals.
#pragma once

#include <cstdint>

#include "logic/LogicsBlock.h"

struct Logics_PIDRegulatorv2 {
  LogicsBlock* block;  // owning block record
  // inputs
  LogicsSlot TemperatureIn;   // "Temperature" DEC (process value); none: Output and Error 0
  LogicsSlot SetPointIn;      // "SetPoint" DEC
  LogicsSlot ProportionalIn;  // "Proportional" DEC: proportional band
  LogicsSlot IntegralIn;      // "Integral" DEC: integral time
  LogicsSlot DerivativeIn;    // "Derivative" DEC: taken only when above 0
  LogicsSlot LowLimitIn;      // "LowLimit" DEC
  LogicsSlot HighLimitIn;     // "HighLimit" DEC
  LogicsSlot PilotIn;         // "Pilot" BOOL: 1 (with Position connected) tracks Position
  LogicsSlot PositionIn;      // "Position" DEC: the position to track
  // outputs
  double Output;           // "Output" DEC: damped controller output, to 1/100
  double Undamped;         // "Undamped" DEC: controller output
  double Raw;              // "Raw" DEC: the sum of the last computation, limited when it saturated
  double Error;            // "Error" DEC: Temperature - set point
  uint8_t IntegralActive;  // "IntegralActive" BOOL: the trapezoid step ran in the last computation
  // parameters
  double SetPoint;        // set point (default 20)
  double Proportional;    // proportional band: the error that crosses the whole range (default 1)
  double Integral;        // integral time (default 1200)
  double Derivative;      // derivative factor (default 1; 0 or less becomes 1)
  double LowLimit;        // output low limit (default 0)
  double HighLimit;       // output high limit (default 100)
  double IntegrErrLimit;  // errors below it are summed without the trapezoid step (default 0)
  double Offset;          // added to the controller output (default 0)
  double SampleTime;      // s between computations (default 1)
  double DeadZone;        // no computation while |error| is within it (default 0)
  double Damping;         // s for Output to cross LowLimit..HighLimit; <= 0 off (default 100)
  int32_t Direction;      // read and kept; the controller always acts directly
  // controller core
  double input;                 // process value: copy of Temperature
  double output;                // controller output
  uint8_t computed;             // 1 once the first computation (or tracking) has run
  double rawValue;              // Raw of the last computation
  double band;                  // proportional band in use (always above 0)
  double integralTime;          // integral time in use
  double derivativeFactor;      // derivative factor in use
  double outHigh, outLow;       // limits of the controller output (low below high)
  double integrErrLimit;        // integral error limit in use
  double offset;                // offset in use
  double integralSum;           // I: holds the output less P, D and offset after saturation and tracking
  double lastIntegratedError;   // eI of the last trapezoid test
  double lastError;             // e of the last computation
  double lastTime;              // application clock, s, of the last computation; 0 = none
  double sampleTime;            // s, as used in the sums (always above 0)
  int32_t controllerDirection;  // always 0
  uint8_t integralActive;       // IntegralActive of the last computation
  double dampedValue;           // the damped value behind Output
  double lastDampingTime;       // application clock, s, of the last damping step; 0 = none
  double dampingRate;           // output units per second of the damped value
};

// Family initialiser of the factory table: 0, or -1 when the record cannot be
// allocated; Dispose is the shared LogicsFamily_Dispose. Logs
// "PID2_setsampletime: %u" and prints "PID2_limits: %2.2lf - %2.2lf\r\n" for
// the starting limits, then for LowLimit and HighLimit.
int Logics_PIDRegulatorv2_Initialize(LogicsBlock* block);
int Logics_PIDRegulatorv2_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_PIDRegulatorv2_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
// One control step; pulse is not used. Prints the limits when a limit pin changes.
void Logics_PIDRegulatorv2_Work(void* data, int32_t pulse, double now);
