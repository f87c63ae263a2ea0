// Thermostat and gain-form PID regulator. The regulator's arithmetic (whole
// second computation time, a fixed sample time in the sums, an integral that
// is never limited, the 1-s gate at 0 and 100) is kept as installed loops
// were tuned against it.
#include "logic/blocks/Logics_PIDRegulator.h"

#include <cmath>
#include <cstddef>

#include "core/foundation/Log.h"
#include "core/foundation/Saturate.h"
#include "logic/blocks/Logics_Family.h"

namespace {

// --- Thermostat ---------------------------------------------------------------

constexpr LogicsPin k_ThermostatOutputs[] = {
    {.name = "Active", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Thermostat, Active)},
    {.name = "Error", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Thermostat, Error)},
};
constexpr LogicsPin k_ThermostatInputs[] = {
    {.name = "Temperature", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Thermostat, TemperatureIn)},
    {.name = "SetPoint", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Thermostat, SetPointIn)},
    {.name = "Hysteresis", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Thermostat, HysteresisIn)},
};

constexpr LogicsBlockOps k_ThermostatOps = {
    .GetOutputPtr = Logics_Thermostat_GetOutputPtr,
    .GetInputPtr = Logics_Thermostat_GetInputPtr,
    .Work = Logics_Thermostat_Work,
    .Dispose = LogicsFamily_Dispose<Logics_Thermostat>,
};

// --- PIDRegulator -------------------------------------------------------------

constexpr double k_PID1_DefaultSampleTime = 0.1;
// Undamped passes a controller output at or beyond these at most once a second
// (fixed values, not the Min and Max limits).
constexpr double k_PID1_GateLow = 0;
constexpr double k_PID1_GateHigh = 100;
constexpr double k_PID1_GateSeconds = 1;

constexpr LogicsPin k_PIDOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulator, Output)},
    {.name = "Undamped", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulator, Undamped)},
    {.name = "Raw", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulator, Raw)},
    {.name = "Error", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulator, Error)},
};
constexpr LogicsPin k_PIDInputs[] = {
    {.name = "Temperature", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulator, TemperatureIn)},
    {.name = "SetPoint", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulator, SetPointIn)},
    {.name = "Proportional", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulator, ProportionalIn)},
    {.name = "Integral", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulator, IntegralIn)},
    {.name = "Derivative", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulator, DerivativeIn)},
    {.name = "Lock", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_PIDRegulator, LockIn)},
    {.name = "Reverse", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_PIDRegulator, ReverseIn)},
};

constexpr LogicsBlockOps k_PIDOps = {
    .GetOutputPtr = Logics_PIDRegulator_GetOutputPtr,
    .GetInputPtr = Logics_PIDRegulator_GetInputPtr,
    .Work = Logics_PIDRegulator_Work,
    .Dispose = LogicsFamily_Dispose<Logics_PIDRegulator>,
};

// Takes the tunings when all three are >= 0 (held negated while the controller
// acts in reverse) and starts the sums afresh; otherwise the gains stay.
void SetTunings(Logics_PIDRegulator* p) {
  if (!(p->Proportional >= 0 && p->Integral >= 0 && p->Derivative >= 0)) return;
  double sign = p->controllerDirection == 1 ? -1.0 : 1.0;
  p->kp = sign * p->Proportional;
  p->ki = sign * p->Integral;
  p->kd = sign * p->Derivative;
  p->lastError = 0;
  p->integralSum = 0;
}

// Tuning and direction pins: true when anything changed.
bool TakeTuningInputs(Logics_PIDRegulator* p) {
  bool changed = Logics_PID_TakeChanged(p->ProportionalIn, &p->Proportional);
  changed |= Logics_PID_TakeChanged(p->IntegralIn, &p->Integral);
  changed |= Logics_PID_TakeChanged(p->DerivativeIn, &p->Derivative);
  if (LogicsSlot_Connected(p->ReverseIn)) {
    uint8_t reverse = LogicsSlot_Bool(p->ReverseIn);
    int32_t wanted = reverse == 1 ? 1 : reverse == 0 ? 0 : p->Direction;
    if (wanted != p->Direction) {
      p->Direction = wanted;
      if (p->controllerDirection != p->Direction) {
        p->kp = -p->kp;
        p->ki = -p->ki;
        p->kd = -p->kd;
        p->controllerDirection = p->Direction;
      }
      changed = true;
    }
  }
  return changed;
}

// One computation when due: the first run, or outside the dead zone once the
// sample time has passed since the last computation's whole second.
void Compute(Logics_PIDRegulator* p, double temperature, double now) {
  bool due = !p->computed || (std::fabs(temperature - p->SetPoint) > p->DeadZone && now - p->lastTime >= p->sampleTime);
  if (!due) return;
  if (LogicsSlot_IsTrue(p->LockIn)) {
    p->output = p->LockValue;
    p->computed = 1;
    return;
  }
  double e = p->SetPoint - p->input;
  // A NaN reading would stay in the never-limited integral for good; it
  // waits for a number instead.
  if (std::isnan(e)) return;
  p->integralSum += e * p->sampleTime;
  double sum = p->kp * e + p->ki * p->integralSum + p->kd * (e - p->lastError) / p->sampleTime;
  p->lastError = e;
  p->unclampedSum = sum;
  p->output = Logics_PID_Limit(sum, p->outMin, p->outMax);
  p->lastTime = std::trunc(now);
  p->computed = 1;
}

void RefreshUndamped(Logics_PIDRegulator* p, double now) {
  if (p->undampedNextChange != 0 && p->undampedNextChange > now) return;
  p->Undamped = p->output;
  bool atLimit = p->output <= k_PID1_GateLow || p->output >= k_PID1_GateHigh;
  p->undampedNextChange = atLimit ? now + k_PID1_GateSeconds : 0;
}

void Damp(Logics_PIDRegulator* p, double now) {
  double v = p->Undamped;
  if (!(p->Damping > 0)) {
    p->Output = v;
    return;
  }
  double elapsed = p->lastDampingTime != 0 ? now - p->lastDampingTime : 0;
  p->lastDampingTime = now;
  p->dampedValue = Logics_PID_MoveToward(p->dampedValue, v, elapsed * p->dampingRate);
  p->Output = Logics_PID_Hundredths(p->dampedValue);
}

}  // namespace

// --- shared -------------------------------------------------------------------

double Logics_PID_SampleTime(const LogicsBlock* block, const char* family, double requested, double fallback) {
  if (requested > 0) return requested;
  wrintf("%s: SampleTime %g is not above 0 in blockID #%u, using %g", family, requested,
         block != nullptr ? block->blockId : 0u, fallback);
  return fallback;
}

// --- Thermostat ---------------------------------------------------------------

int Logics_Thermostat_Initialize(LogicsBlock* block) {
  auto* t = LogicsBlock_NewFamily<Logics_Thermostat>(block, k_ThermostatOps);
  if (t == nullptr) return -1;
  t->SetPoint = Logics_ParamDec(block, "SetPoint", 20);
  t->Hysteresis = Logics_ParamDec(block, "Hysteresis", 2);
  LogicsBlock_GetConstant_BOOL(block, "Cooling", &t->Cooling);
  return 0;
}

int Logics_Thermostat_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_ThermostatOutputs, data, kind, pin, out);
}

int Logics_Thermostat_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_ThermostatInputs, data, kind, pin, out);
}

void Logics_Thermostat_Work(void* data, int32_t, double) {
  auto* t = static_cast<Logics_Thermostat*>(data);
  if (!LogicsSlot_Connected(t->TemperatureIn)) return;
  double temperature = LogicsSlot_Dec(t->TemperatureIn);
  if (std::isnan(temperature)) {
    t->Active = 0;
    t->Error = 1;
    return;
  }
  t->Error = 0;
  LogicsSlot_TakeDec(t->SetPointIn, &t->SetPoint);
  LogicsSlot_TakeDec(t->HysteresisIn, &t->Hysteresis);
  bool low = temperature <= t->SetPoint - t->Hysteresis;
  bool high = temperature >= t->SetPoint + t->Hysteresis;
  // Heating switches on below the band and off above it; cooling the reverse.
  bool on = t->Cooling ? high : low;
  bool off = t->Cooling ? low : high;
  if (on) {
    t->Active = 1;
  } else if (off) {
    t->Active = 0;
  }
}

// --- PIDRegulator -------------------------------------------------------------

int Logics_PIDRegulator_Initialize(LogicsBlock* block) {
  auto* p = LogicsBlock_NewFamily<Logics_PIDRegulator>(block, k_PIDOps);
  if (p == nullptr) return -1;
  Logics_PID_ReadCommon(block, p);
  p->Min = Logics_ParamDec(block, "Min", 0);
  p->Max = Logics_ParamDec(block, "Max", 100);
  p->SampleTime = Logics_ParamDec(block, "SampleTime", k_PID1_DefaultSampleTime);
  p->DeadZone = Logics_ParamDec(block, "DeadZone", 0.1);
  p->LockValue = Logics_ParamDec(block, "LockValue", 0);

  p->outMin = 0;
  p->outMax = 100;
  if (p->Min < p->Max) {
    p->outMin = p->Min;
    p->outMax = p->Max;
  }
  // The gains are held negated while the controller acts in reverse.
  p->controllerDirection = p->Direction;
  SetTunings(p);
  p->sampleTime = Logics_PID_SampleTime(block, "PIDRegulator", p->SampleTime, k_PID1_DefaultSampleTime);
  wrintf("PID1_setsampletime: %u", Saturate_ToUInt32(p->sampleTime));
  p->lastTime = 0;
  if (p->Damping > 0) {
    p->dampingRate = p->Max == p->Min ? 1 : std::fabs(p->Max - p->Min) / p->Damping;
    p->dampedValue = 0;
    p->lastDampingTime = 0;
  }
  p->automatic = 1;
  return 0;
}

int Logics_PIDRegulator_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_PIDOutputs, data, kind, pin, out);
}

int Logics_PIDRegulator_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_PIDInputs, data, kind, pin, out);
}

void Logics_PIDRegulator_Work(void* data, int32_t, double now) {
  auto* p = static_cast<Logics_PIDRegulator*>(data);
  double temperature = 0;
  if (Logics_PID_TakeProcessValue(p, &temperature)) {
    if (TakeTuningInputs(p)) {
      // A retune neither computes nor refreshes Undamped on its run.
      SetTunings(p);
    } else {
      Compute(p, temperature, now);
      RefreshUndamped(p, now);
    }
    Damp(p, now);
    p->Error = temperature - p->SetPoint;
    if (std::isnan(p->Output)) p->Output = 0;
  }
  if (std::isnan(p->Undamped)) p->Undamped = 0;
  p->Raw = p->unclampedSum;
}
