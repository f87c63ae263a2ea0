// Band-form PID regulator. The integral rules are kept as installed loops were
// tuned against them: below IntegrErrLimit the error is summed as e * sample
// time, at or above it the trapezoid step scales by Kp / integral time without
// the sample time, and the trapezoid result is not limited again.
#include "logic/blocks/Logics_PIDRegulatorv2.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "core/foundation/Log.h"
#include "core/foundation/Saturate.h"
#include "logic/blocks/Logics_Family.h"
#include "logic/blocks/Logics_PIDRegulator.h"

namespace {

constexpr double k_PID2_DefaultSampleTime = 1;
// Tunings in use while the built ones are refused (a band of 0 or less, or a
// negative integral time): the parameters' defaults.
constexpr double k_PID2_DefaultBand = 1;
constexpr double k_PID2_DefaultIntegralTime = 1200;
constexpr double k_PID2_DefaultDerivative = 1;
constexpr double k_PID2_StartLow = 0;
constexpr double k_PID2_StartHigh = 100;

constexpr LogicsPin k_Outputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulatorv2, Output)},
    {.name = "Undamped", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulatorv2, Undamped)},
    {.name = "Raw", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulatorv2, Raw)},
    {.name = "Error", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulatorv2, Error)},
    {.name = "IntegralActive", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_PIDRegulatorv2, IntegralActive)},
};
constexpr LogicsPin k_Inputs[] = {
    {.name = "Temperature", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulatorv2, TemperatureIn)},
    {.name = "SetPoint", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulatorv2, SetPointIn)},
    {.name = "Proportional", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulatorv2, ProportionalIn)},
    {.name = "Integral", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulatorv2, IntegralIn)},
    {.name = "Derivative", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulatorv2, DerivativeIn)},
    {.name = "LowLimit", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulatorv2, LowLimitIn)},
    {.name = "HighLimit", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulatorv2, HighLimitIn)},
    {.name = "Pilot", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_PIDRegulatorv2, PilotIn)},
    {.name = "Position", .kind = LogicsPin_DEC, .offset = offsetof(Logics_PIDRegulatorv2, PositionIn)},
};

constexpr LogicsBlockOps k_Ops = {
    .GetOutputPtr = Logics_PIDRegulatorv2_GetOutputPtr,
    .GetInputPtr = Logics_PIDRegulatorv2_GetInputPtr,
    .Work = Logics_PIDRegulatorv2_Work,
    .Dispose = LogicsFamily_Dispose<Logics_PIDRegulatorv2>,
};

void PrintLimits(double low, double high) { printf("PID2_limits: %2.2lf - %2.2lf\r\n", low, high); }

// LowLimit and HighLimit become the controller's limits when low is below high.
void TakeLimits(Logics_PIDRegulatorv2* p) {
  PrintLimits(p->LowLimit, p->HighLimit);
  if (!(p->LowLimit < p->HighLimit)) return;
  p->outLow = p->LowLimit;
  p->outHigh = p->HighLimit;
  p->output = Logics_PID_Limit(p->output, p->outLow, p->outHigh);
}

// Takes band, integral time and derivative factor when they are usable; the
// sums stay. A band of 0 would make Kp infinite, so it is refused like a
// negative one.
bool SetTunings(Logics_PIDRegulatorv2* p) {
  if (!(p->Proportional > 0 && p->Integral >= 0 && p->Derivative >= 0)) return false;
  p->band = p->Proportional;
  p->integralTime = p->Integral;
  p->derivativeFactor = p->Derivative;
  return true;
}

// Tuning and limit pins; a change is applied on the same run, which continues.
void TakeInputs(Logics_PIDRegulatorv2* p) {
  bool changed = Logics_PID_TakeChanged(p->ProportionalIn, &p->Proportional);
  changed |= Logics_PID_TakeChanged(p->IntegralIn, &p->Integral);
  if (LogicsSlot_Connected(p->DerivativeIn) && LogicsSlot_Dec(p->DerivativeIn) > 0) {
    changed |= Logics_PID_TakeChanged(p->DerivativeIn, &p->Derivative);
  }
  bool limits = Logics_PID_TakeChanged(p->LowLimitIn, &p->LowLimit);
  limits |= Logics_PID_TakeChanged(p->HighLimitIn, &p->HighLimit);
  if (limits) TakeLimits(p);
  if (changed || limits) SetTunings(p);
}

double Gain(const Logics_PIDRegulatorv2* p) { return (p->outHigh - p->outLow) / p->band; }

// Bumpless tracking: the integral takes what makes the output equal Position.
void Track(Logics_PIDRegulatorv2* p) {
  double pos = Logics_PID_Limit(LogicsSlot_Dec(p->PositionIn), p->outLow, p->outHigh);
  double e = p->SetPoint - p->input;
  p->lastTime = 0;
  p->computed = 1;
  // NaN would stay in the integral for good; the output holds instead.
  if (std::isnan(pos) || std::isnan(e)) return;
  double P = Gain(p) * e;
  double D = (e - p->lastError) / p->sampleTime * p->derivativeFactor;
  p->integralSum = pos - (P + D + p->offset);
  p->output = pos;
}

void Compute(Logics_PIDRegulatorv2* p, double now) {
  double e = p->SetPoint - p->input;
  if (std::isnan(e)) return;
  p->integralActive = 0;
  double Kp = Gain(p);
  double P = Kp * e;
  double I = p->integralSum + e * p->sampleTime;
  double D = (e - p->lastError) / p->sampleTime * p->derivativeFactor;
  double out = P + I + D + p->offset;
  p->rawValue = out;
  if (out > p->outHigh) {
    // The integral absorbs the excess, so that leaving saturation is immediate.
    p->rawValue = p->outHigh;
    I -= out - p->outHigh;
    out = p->outHigh;
  } else if (out < p->outLow) {
    p->rawValue = p->outLow;
    I += p->outLow - out;
    out = p->outLow;
  } else if (p->integralTime > 0) {
    double eI = std::fabs(e) < p->integrErrLimit ? 0 : e;
    if (eI != 0) {
      p->integralActive = 1;
      I = p->integralSum + (p->lastIntegratedError + e) * (Kp / p->integralTime) * 0.5;
      out = P + I + D + p->offset;
    }
    p->lastIntegratedError = eI;
  }
  p->integralSum = I;
  p->lastError = e;
  p->lastTime = now;
  p->output = out;
  p->computed = 1;
}

// Due: the first run, or outside the dead zone once the sample time has
// passed; the first due run after tracking only records its time.
bool ComputationDue(Logics_PIDRegulatorv2* p, double temperature, double now) {
  if (!p->computed) return true;
  if (!(std::fabs(temperature - p->SetPoint) > p->DeadZone)) return false;
  if (p->lastTime == 0) {
    p->lastTime = now;
    return false;
  }
  return now - p->lastTime >= p->sampleTime;
}

void Damp(Logics_PIDRegulatorv2* p, double now) {
  if (!(p->Damping > 0)) {
    p->Output = p->output;
    return;
  }
  double elapsed = p->lastDampingTime != 0 ? now - p->lastDampingTime : 0;
  p->lastDampingTime = now;
  p->dampedValue = Logics_PID_Limit(p->dampedValue, p->LowLimit, p->HighLimit);
  p->dampedValue = Logics_PID_MoveToward(p->dampedValue, p->output, elapsed * p->dampingRate);
  p->Output = Logics_PID_Hundredths(p->dampedValue);
}

}  // namespace

int Logics_PIDRegulatorv2_Initialize(LogicsBlock* block) {
  auto* p = LogicsBlock_NewFamily<Logics_PIDRegulatorv2>(block, k_Ops);
  if (p == nullptr) return -1;
  Logics_PID_ReadCommon(block, p);
  p->LowLimit = Logics_ParamDec(block, "LowLimit", 0);
  p->HighLimit = Logics_ParamDec(block, "HighLimit", 100);
  p->IntegrErrLimit = Logics_ParamDec(block, "IntegrErrLimit", 0);
  p->Offset = Logics_ParamDec(block, "Offset", 0);
  p->SampleTime = Logics_ParamDec(block, "SampleTime", k_PID2_DefaultSampleTime);
  p->DeadZone = Logics_ParamDec(block, "DeadZone", 0);
  if (!(p->Derivative > 0)) p->Derivative = 1;

  p->outLow = k_PID2_StartLow;
  p->outHigh = k_PID2_StartHigh;
  PrintLimits(p->outLow, p->outHigh);
  p->output = Logics_PID_Limit(p->output, p->outLow, p->outHigh);

  p->band = k_PID2_DefaultBand;
  p->integralTime = k_PID2_DefaultIntegralTime;
  p->derivativeFactor = k_PID2_DefaultDerivative;
  SetTunings(p);
  p->integrErrLimit = p->IntegrErrLimit;
  p->offset = p->Offset;
  p->integralSum = 0;
  p->lastIntegratedError = 0;
  p->lastError = 0;
  p->controllerDirection = 0;

  TakeLimits(p);
  p->sampleTime = Logics_PID_SampleTime(block, "PIDRegulatorv2", p->SampleTime, k_PID2_DefaultSampleTime);
  wrintf("PID2_setsampletime: %u", Saturate_ToUInt32(p->sampleTime));

  p->dampedValue = 0;
  p->lastDampingTime = 0;
  p->dampingRate =
      p->Damping > 0 && p->LowLimit != p->HighLimit ? std::fabs(p->HighLimit - p->LowLimit) / p->Damping : 1;
  return 0;
}

int Logics_PIDRegulatorv2_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_Outputs, data, kind, pin, out);
}

int Logics_PIDRegulatorv2_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_Inputs, data, kind, pin, out);
}

void Logics_PIDRegulatorv2_Work(void* data, int32_t, double now) {
  auto* p = static_cast<Logics_PIDRegulatorv2*>(data);
  double temperature = 0;
  if (Logics_PID_TakeProcessValue(p, &temperature)) {
    TakeInputs(p);
    bool tracking = LogicsSlot_Connected(p->PositionIn) && LogicsSlot_IsTrue(p->PilotIn);
    if (tracking) Track(p);
    if (ComputationDue(p, temperature, now)) Compute(p, now);
    p->Undamped = p->output;
    p->IntegralActive = p->integralActive;
    if (tracking) {
      p->Output = p->output;
      p->dampedValue = p->output;
    } else {
      Damp(p, now);
    }
    p->Error = temperature - p->SetPoint;
  }
  if (std::isnan(p->Output)) p->Output = 0;
  if (std::isnan(p->Undamped)) p->Undamped = 0;
  p->Raw = p->rawValue;
}
