// Dimmer (307): push buttons and commands to a dimming level. One Push button
// toggles on a short press (Delay / 2 seconds after release, so that a second
// press within that window reverses the ramp instead) and ramps while held
// past Delay, holding Delay seconds at each limit before it turns; Toogle,
// Up and Down act directly; SetMax, SetMin, SetLast and SetOff jump; SetInput,
// HoldInput and TempInput take the level from Input. The Output is exactly
// OffValue or lies between the effective minimum and maximum; a ramp down
// stops at the minimum, never at off. Runs on every task turn; nothing is
// stored.
#pragma once

#include <cstdint>

#include "logic/LogicsBlock.h"

// Ramp directions of the push button.
enum Logics_DimmerDirection : int32_t {
  Logics_Dimmer_Up = 0,
  Logics_Dimmer_Down = 1,
};

struct Logics_Dimmer {
  LogicsBlock* block;  // owning block record
  // Boolean inputs
  LogicsSlot PushIn;       // "Push": short press toggles, long press ramps
  LogicsSlot ToogleIn;     // "Toogle": a rising edge toggles
  LogicsSlot UpIn;         // "Up": ramps up while 1
  LogicsSlot DownIn;       // "Down": ramps down while 1
  LogicsSlot SetMaxIn;     // "SetMax": effective maximum while 1
  LogicsSlot SetMinIn;     // "SetMin": effective minimum while 1
  LogicsSlot SetLastIn;    // "SetLast": last level while 1
  LogicsSlot SetOffIn;     // "SetOff": OffValue while 1 (wins over the three above)
  LogicsSlot SetInputIn;   // "SetInput": a rising edge takes Input
  LogicsSlot HoldInputIn;  // "HoldInput": follows Input while 1
  LogicsSlot TempInputIn;  // "TempInput": takes Input once while 1, restores the level when it falls
  // DEC inputs
  LogicsSlot InputIn;     // "Input": level for the three commands above
  LogicsSlot MaxValueIn;  // "MaxValue": replaces the working MaxValue
  LogicsSlot MinValueIn;  // "MinValue": replaces the working MinValue
  LogicsSlot SpeedIn;     // "Speed": replaces the working Speed
  // outputs
  double Output;   // "Output" DEC: the level
  uint8_t Active;  // "Active" BOOL: Output is not OffValue
  uint8_t AtMax;   // "AtMax" BOOL: Output is the effective maximum
  uint8_t AtMin;   // "AtMin" BOOL: Output is the effective minimum
  double Delay;    // "Delay" DEC: s left of the current wait
  // working values, set back to the built ones on every run
  double MaxValue;   // highest level
  double MinValue;   // lowest level while on
  double OffValue;   // level when off
  double Speed;      // s for a ramp across the whole range; <= 0 ramps at once
  double DelayTime;  // s a push must last to be long; also the hold at a limit
  // parameters as built
  double builtMaxValue;  // "MaxValue" (default 100)
  double builtMinValue;  // "MinValue" (default 10)
  double builtSpeed;     // "Speed" (default 5)
  double builtDelay;     // "Delay" (default 1; negative or NaN: 0)
  double builtOffValue;  // "OffValue" (default 0)
  int32_t direction;     // Logics_DimmerDirection of the next long press (starts down)
  // times on the application clock, s; 0 = not set
  double longPressTime;  // a push held until then is a long press
  double confirmTime;    // a short press toggles then, unless pushed again before
  double holdEnd;        // end of the hold at a limit
  double lastRampTime;   // time of the last ramp step (shared by Push, Up and Down)
  double lastLevel;      // level restored when switching on (at least MinValue)
  // edge flags
  uint8_t toogleEdge;       // Toogle level of the last run
  uint8_t upEdge;           // Up level of the last run
  uint8_t downEdge;         // Down level of the last run
  uint8_t setInputEdge;     // SetInput level of the last run (while Input is connected)
  uint8_t tempInputActive;  // 1 while TempInput holds the level taken from Input
};

// Family initialiser of the factory table: 0, or -1 when the record cannot be
// allocated (nothing is left behind); Dispose is the shared LogicsFamily_Dispose.
int Logics_Dimmer_Initialize(LogicsBlock* block);
int Logics_Dimmer_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Dimmer_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
// One run; pulse is not used.
void Logics_Dimmer_Work(void* data, int32_t pulse, double now);
