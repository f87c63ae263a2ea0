// Blocks that shape the timing of actuator commands, all run on every task
// turn: PWM (606, a percentage as on and off times), Pulser (602, a pulse
// train that does not drift), MinOnMinOff (614, minimum on and off times on
// the wall clock that survive a restart), IncreaseDecrease (607, a floating
// three-point actuator with a modelled position), Damper (709, a rate limiter)
// and PreheatPlanner (615, which owns the byte store "PH/%s.ph").
#pragma once

#include <cstdint>

#include "core/foundation/wString.h"
#include "devices/FileEEPROM.h"
#include "logic/LogicsBlock.h"

struct Logics_PWM {
  LogicsBlock* block;
  LogicsSlot inDuty;      // "Duty" DEC, percent
  LogicsSlot inInterval;  // "Interval" DEC
  uint8_t output;         // "Output" BOOL
  double timeToNext;      // "TimeToNext", s left of the current phase
  double interval;        // s of one on-plus-off period
  double minWidth;        // s, shortest on or off time
  uint8_t startMode;      // Output before the first phase ends
  double phaseStart;      // application clock, s; -1 until the first (StartMode) phase starts
};

struct Logics_Pulser {
  LogicsBlock* block;
  LogicsSlot inEnabled;    // "Enabled" BOOL (unconnected: enabled)
  LogicsSlot inReset;      // "Reset" BOOL: a rising edge restarts with State on
  LogicsSlot inOnPeriod;   // "OnPeriod" DEC
  LogicsSlot inOffPeriod;  // "OffPeriod" DEC
  uint8_t state;           // "State" BOOL
  double timeToOn;         // "TimeToOn", s
  double timeToOff;        // "TimeToOff", s
  double onPeriod;         // s, at least 0.001
  double offPeriod;        // s, at least 0.001
  uint8_t running;         // a phase is scheduled
  double phaseEnd;         // application clock, s, of the current phase's end; 0 = none
  uint8_t resetEdge;       // Reset seen at 1
};

struct Logics_MinOnMinOff {
  LogicsBlock* block;
  LogicsSlot inInput;   // "Input" BOOL
  LogicsSlot inMinOn;   // "MinOn" DEC
  LogicsSlot inMinOff;  // "MinOff" DEC
  uint8_t output;       // "Output" BOOL (stored as "currentOutput")
  uint8_t blocked;      // "Blocked" BOOL
  double time;          // "Time", s left of the blocking time
  double minOn;         // s held after switching on
  double minOff;        // s held after switching off
  uint8_t firstRunDone;
  double blockEnd;  // wall clock, s, end of the blocking time (stored as "nextTime"); 0 = not blocked
  double holdTime;  // s, the minimum time in force when the output last switched
  double lastTime;  // wall clock, s, of the previous run; 0 = none since the block was built
};

struct Logics_IncreaseDecrease {
  LogicsBlock* block;
  LogicsSlot inInput;    // "Input" DEC: the position wanted
  LogicsSlot inDisable;  // "Disable" BOOL
  double position;       // "Position": the modelled actuator position
  uint8_t increase;      // "Increase" BOOL
  uint8_t decrease;      // "Decrease" BOOL
  double startup;        // "Startup", s left of the closing stroke at start
  double time;           // s for a full stroke (> 0)
  double max;            // position range ...
  double min;
  double edges;         // band at each end where the end output stays on
  double deadZone;      // position error that starts a move
  double previousStep;  // application clock, s; 0 = none
  uint8_t moving;
  double startupEnd;  // application clock, s; 0 = not started, -1 = done
};

struct Logics_Damper {
  LogicsBlock* block;
  LogicsSlot inInput;   // "Input" DEC
  LogicsSlot inSet;     // "Set" BOOL: Output takes Input at once
  LogicsSlot inPause;   // "Pause" BOOL: Output holds
  LogicsSlot inSpan;    // "Span" DEC
  LogicsSlot inTime;    // "Time" DEC
  double output;        // "Output"
  double span;          // Output moves at most Span ...
  double time;          // ... per Time seconds
  double acceleration;  // read; no effect
  double brake;         // "Break": read; no effect
  double rate;          // |Span / Time| per second
  double previousStep;  // application clock, s; 0 = none
};

struct Logics_PreheatPlanner {
  LogicsBlock* block;
  LogicsSlot inIndoorTemp;   // "IndoorTemp" DEC
  LogicsSlot inSetpoint;     // "Setpoint" DEC
  LogicsSlot inOutdoorTemp;  // "OutdoorTemp" DEC
  LogicsSlot inLeadTime;     // "LeadTime" DEC
  uint8_t active;            // "Active" BOOL
  double timeToOn;           // "TimeToOn", s
  double leadTime;           // s
  uint8_t useWeatherForecast;
  FileEEPROM store;  // "PH/%s.ph", opened for each read or write (on-use mode) from build to dispose
  wString path;      // the store's path
};

// Initialisers of the factory table: 0; -1 the record cannot be allocated;
// the PreheatPlanner also -2 when its store cannot be opened (logged as
// "FileEEPROM_Initialize: %i").
int Logics_PWM_Initialize(LogicsBlock* block);
int Logics_Pulser_Initialize(LogicsBlock* block);
int Logics_MinOnMinOff_Initialize(LogicsBlock* block);
int Logics_IncreaseDecrease_Initialize(LogicsBlock* block);
int Logics_Damper_Initialize(LogicsBlock* block);
int Logics_PreheatPlanner_Initialize(LogicsBlock* block);
