// Dimmer: one run is a fixed sequence of working values, push button, toggle,
// up and down, level commands, input commands, then limiting.
#include "logic/blocks/Logics_Dimmer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "logic/blocks/Logics_Family.h"

namespace {

constexpr LogicsPin k_Outputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Dimmer, Output)},
    {.name = "Delay", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Dimmer, Delay)},
    {.name = "Active", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, Active)},
    {.name = "AtMax", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, AtMax)},
    {.name = "AtMin", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, AtMin)},
};
constexpr LogicsPin k_Inputs[] = {
    {.name = "Push", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, PushIn)},
    {.name = "Toogle", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, ToogleIn)},
    {.name = "Up", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, UpIn)},
    {.name = "Down", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, DownIn)},
    {.name = "SetMax", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, SetMaxIn)},
    {.name = "SetMin", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, SetMinIn)},
    {.name = "SetLast", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, SetLastIn)},
    {.name = "SetOff", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, SetOffIn)},
    {.name = "SetInput", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, SetInputIn)},
    {.name = "HoldInput", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, HoldInputIn)},
    {.name = "TempInput", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Dimmer, TempInputIn)},
    {.name = "Input", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Dimmer, InputIn)},
    {.name = "MaxValue", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Dimmer, MaxValueIn)},
    {.name = "MinValue", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Dimmer, MinValueIn)},
    {.name = "Speed", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Dimmer, SpeedIn)},
};

constexpr LogicsBlockOps k_Ops = {
    .GetOutputPtr = Logics_Dimmer_GetOutputPtr,
    .GetInputPtr = Logics_Dimmer_GetInputPtr,
    .Work = Logics_Dimmer_Work,
    .Dispose = LogicsFamily_Dispose<Logics_Dimmer>,
};

// The levels of one run.
struct Levels {
  double min;    // effective minimum: the larger of OffValue and MinValue
  double max;    // effective maximum: at least the effective minimum
  double range;  // max - min
};

// The ramp step over elapsed seconds. A Speed of 0 or less (or NaN) ramps at
// once: an unbounded step once time has passed, none before (range / 0 * 0
// would be NaN, and a NaN level turns the light off).
double RampStep(const Logics_Dimmer* d, const Levels& lv, double elapsed) {
  if (d->Speed > 0) return lv.range / d->Speed * elapsed;
  return elapsed > 0 ? std::numeric_limits<double>::infinity() : 0;
}

// One ramp step. Downward, a level at or above the effective minimum stops
// there: a step that passed below OffValue would otherwise switch the light
// off, depending only on how far apart the runs were.
void RampBy(Logics_Dimmer* d, const Levels& lv, double step, bool down) {
  if (!down) {
    d->Output += step;
  } else if (d->Output >= lv.min) {
    d->Output = std::max(d->Output - step, lv.min);
  } else {
    d->Output -= step;
  }
}

void Toggle(Logics_Dimmer* d) {
  if (d->Output > d->OffValue) {
    d->lastLevel = d->Output;
    d->Output = d->OffValue;
  } else {
    d->Output = d->lastLevel;
  }
}

// One run of a long press: ramp in the current direction; at the limit hold
// for Delay seconds, then turn.
void PushRamp(Logics_Dimmer* d, const Levels& lv, double now) {
  d->Delay = 0;
  bool down = d->direction == Logics_Dimmer_Down;
  bool room = down ? d->Output > lv.min : d->Output < lv.max;
  if (room) {
    if (d->lastRampTime != 0) RampBy(d, lv, RampStep(d, lv, now - d->lastRampTime), down);
    d->holdEnd = 0;
    d->lastRampTime = now;
    return;
  }
  if (d->holdEnd == 0) d->holdEnd = now + d->DelayTime;
  d->Delay = d->holdEnd - now;
  if (now >= d->holdEnd) {
    d->direction = down ? Logics_Dimmer_Up : Logics_Dimmer_Down;
    d->lastRampTime = 0;
  }
}

void Push(Logics_Dimmer* d, const Levels& lv, double now) {
  if (LogicsSlot_IsTrue(d->PushIn)) {
    if (d->confirmTime != 0) {
      // Pushed again within the window: no toggle, the ramp turns.
      d->confirmTime = 0;
      d->direction = d->direction == Logics_Dimmer_Down ? Logics_Dimmer_Up : Logics_Dimmer_Down;
    }
    if (d->longPressTime == 0) {
      d->longPressTime = now + d->DelayTime;
      d->holdEnd = 0;
      d->lastRampTime = 0;
    } else if (now >= d->longPressTime) {
      PushRamp(d, lv, now);
    } else {
      d->Delay = d->longPressTime - now;
    }
    return;
  }
  if (d->confirmTime == 0) {
    if (d->longPressTime != 0 && now < d->longPressTime) d->confirmTime = now + d->DelayTime / 2;
    d->Delay = 0;
  } else if (now >= d->confirmTime) {
    d->confirmTime = 0;
    Toggle(d);
  } else {
    d->Delay = d->confirmTime - now;
  }
  d->longPressTime = 0;
}

// Up or Down while held: the first run of a hold records the time, later runs
// step (no step while no ramp time is recorded).
void Hold(Logics_Dimmer* d, const Levels& lv, LogicsSlot in, uint8_t* edge, bool down, double now) {
  bool held = LogicsSlot_IsTrue(in);
  if (held) {
    if (*edge && d->lastRampTime != 0) RampBy(d, lv, RampStep(d, lv, now - d->lastRampTime), down);
    d->lastRampTime = now;
  }
  *edge = held;
}

void InputCommands(Logics_Dimmer* d) {
  double input = LogicsSlot_Dec(d->InputIn);
  bool set = LogicsSlot_IsTrue(d->SetInputIn);
  if (set && !d->setInputEdge) d->Output = input;
  d->setInputEdge = set;
  if (LogicsSlot_IsTrue(d->HoldInputIn)) d->Output = input;
  bool temp = LogicsSlot_IsTrue(d->TempInputIn);
  if (temp && !d->tempInputActive) {
    d->lastLevel = d->Output;
    d->Output = input;
    d->tempInputActive = 1;
  } else if (!temp && d->tempInputActive) {
    d->Output = d->lastLevel;
    d->tempInputActive = 0;
  }
}

// Output is exactly OffValue or lies within the effective minimum and maximum.
void Limit(Logics_Dimmer* d, const Levels& lv) {
  if (std::isnan(d->Output)) d->Output = 0;
  if (d->Output > lv.max) {
    d->Output = lv.max;
  } else if (d->Output < d->OffValue) {
    d->Output = d->OffValue;
  } else if (d->Output != d->OffValue && d->Output < lv.min) {
    d->Output = lv.min;
  }
}

}  // namespace

int Logics_Dimmer_Initialize(LogicsBlock* block) {
  auto* d = LogicsBlock_NewFamily<Logics_Dimmer>(block, k_Ops);
  if (d == nullptr) return -1;
  d->builtMaxValue = Logics_ParamDec(block, "MaxValue", 100);
  d->builtMinValue = Logics_ParamDec(block, "MinValue", 10);
  d->builtOffValue = Logics_ParamDec(block, "OffValue", 0);
  d->builtSpeed = Logics_ParamDec(block, "Speed", 5);
  d->builtDelay = Logics_ParamDec(block, "Delay", 1);
  if (!(d->builtDelay >= 0)) d->builtDelay = 0;
  d->direction = Logics_Dimmer_Down;
  return 0;
}

int Logics_Dimmer_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_Outputs, data, kind, pin, out);
}

int Logics_Dimmer_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_Inputs, data, kind, pin, out);
}

void Logics_Dimmer_Work(void* data, int32_t, double now) {
  auto* d = static_cast<Logics_Dimmer*>(data);
  d->MaxValue = d->builtMaxValue;
  d->MinValue = d->builtMinValue;
  d->OffValue = d->builtOffValue;
  d->Speed = d->builtSpeed;
  d->DelayTime = d->builtDelay;
  d->lastLevel = std::max(d->lastLevel, d->MinValue);
  LogicsSlot_TakeDec(d->MaxValueIn, &d->MaxValue);
  LogicsSlot_TakeDec(d->MinValueIn, &d->MinValue);
  LogicsSlot_TakeDec(d->SpeedIn, &d->Speed);
  Levels lv;
  lv.min = std::max(d->OffValue, d->MinValue);
  lv.max = std::max(lv.min, d->MaxValue);
  lv.range = lv.max - lv.min;

  if (LogicsSlot_Connected(d->PushIn)) Push(d, lv, now);

  bool toogle = LogicsSlot_IsTrue(d->ToogleIn);
  if (toogle && !d->toogleEdge) Toggle(d);
  d->toogleEdge = toogle;

  Hold(d, lv, d->UpIn, &d->upEdge, false, now);
  Hold(d, lv, d->DownIn, &d->downEdge, true, now);

  // Level commands in this order; a later one wins.
  if (LogicsSlot_IsTrue(d->SetMaxIn)) d->Output = lv.max;
  if (LogicsSlot_IsTrue(d->SetMinIn)) d->Output = lv.min;
  if (LogicsSlot_IsTrue(d->SetLastIn)) d->Output = d->lastLevel;
  if (LogicsSlot_IsTrue(d->SetOffIn)) d->Output = d->OffValue;

  if (LogicsSlot_Connected(d->InputIn)) InputCommands(d);

  Limit(d, lv);
  d->AtMax = d->Output == lv.max;
  d->AtMin = d->Output == lv.min;
  d->Active = d->Output != d->OffValue;
}
