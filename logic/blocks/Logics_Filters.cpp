/*
 * Smooths a number, generates a sine, counts pulses, integrates a value over time and sums up
 * mould risk, one block family each. An initialiser allocates the record with its operations table
 * and reads the parameters; the filter and the two counters also restore their last Output. From
 * then on Work advances the block, taking connected number inputs in place of the parameters and
 * keeping its state in the record. Time-based blocks measure elapsed seconds from previousStep,
 * where 0 means no step yet, so they rely on a record that starts zeroed.
 */
#include "logic/blocks/Logics_Filters.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "core/foundation/Log.h"
#include "logic/blocks/Logics_Family.h"

namespace {

// Shared by the filter and both counters, each using its own block's storage. Restore and store
// must use the same key, or the value is lost across a restart.
constexpr char k_Output[] = "output";  // storage key of the running Output

// Output restored from the storage (missing file or key: logged, 0 stays).
void RestoreOutput(LogicsBlock* block, double* output) { LogicsBlock_GetStorage_WLDEC(block, k_Output, output); }

// --- AnalogFilter -------------------------------------------------------------

using AF = Logics_AnalogFilter;
// The kind must agree with the field at the offset: a DEC output is a double, and readers get a
// pointer straight into the record.
constexpr LogicsPin k_AnalogFilterOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(AF, output)},
    {.name = "Strength", .kind = LogicsPin_DEC, .offset = offsetof(AF, strength)},
};
constexpr LogicsPin k_AnalogFilterInputs[] = {
    {.name = "Input", .kind = LogicsPin_DEC, .offset = offsetof(AF, inInput)},
    {.name = "Level", .kind = LogicsPin_DEC, .offset = offsetof(AF, inLevel)},
    {.name = "Threshold", .kind = LogicsPin_DEC, .offset = offsetof(AF, inThreshold)},
    {.name = "Aggression", .kind = LogicsPin_DEC, .offset = offsetof(AF, inAggression)},
    {.name = "Bypass", .kind = LogicsPin_BOOL, .offset = offsetof(AF, inBypass)},
};

int Logics_AnalogFilter_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_AnalogFilterOutputs, data, kind, pin, out);
}
int Logics_AnalogFilter_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_AnalogFilterInputs, data, kind, pin, out);
}

// Moves Output a fraction of the way towards Input on each run, so the smoothing depends on how
// often the block runs as well as on its settings. Without a connected Input nothing changes, and
// the warm-up does not start either.
void Logics_AnalogFilter_Work(void* data, int32_t pulse, double now) {
  auto* f = static_cast<AF*>(data);
  if (!LogicsSlot_Connected(f->inInput)) return;
  LogicsSlot_TakeDec(f->inLevel, &f->level);
  LogicsSlot_TakeDec(f->inThreshold, &f->threshold);
  LogicsSlot_TakeDec(f->inAggression, &f->aggression);

  // The first run with Input connected starts the warm-up. Until it ends, Output keeps the
  // restored value, so early readings cannot disturb it.
  if (f->warmupEnd == 0) {
    f->warmupEnd = now + f->startupTime;
    return;
  }
  if (now < f->warmupEnd) return;
  // The first filtering run sees no elapsed time, so its strength is exactly the level.
  if (f->previousStep == 0) f->previousStep = now;

  const double input = LogicsSlot_Dec(f->inInput);
  if (LogicsSlot_IsTrue(f->inBypass)) {
    f->output = input;
  } else {
    const double d = input - f->output;
    // Small deviations are damped harder than large ones. With Level, Threshold and Aggression at
    // 10 and no elapsed time, Output 20 and Input 25 differ by 5, so the level is 20 and Output
    // moves 5 / 21, to about 20.24. Input 40 differs by 20, the level stays 10 and Output moves 20
    // / 11, to about 21.82.
    const double level = f->level + (std::fabs(d) < f->threshold ? f->aggression : 0.0);
    // Elapsed seconds over 1000: the filter hardens slowly when runs are sparse.
    f->strength = (1.0 + (now - f->previousStep) / 1000.0) * level;
    // The added 1 makes a strength of 0 mean no filtering: Output then lands on Input in one run.
    f->output += d / (f->strength + 1.0);
  }
  // Bypassed runs move the step time too, so the time spent in Bypass does not harden the first
  // filtered run after it.
  f->previousStep = now;
  // Runs with a negative pulse update Output without storing it.
  if (pulse >= 0) LogicsStore_PutDec(f->block, k_Output, f->output, LogicsStore_Deferred);
}

constexpr LogicsBlockOps k_AnalogFilterOps = {
    .GetOutputPtr = Logics_AnalogFilter_GetOutputPtr,
    .GetInputPtr = Logics_AnalogFilter_GetInputPtr,
    .Work = Logics_AnalogFilter_Work,
    .Dispose = LogicsFamily_Dispose<AF>,
};

// --- SineWave -----------------------------------------------------------------

using SW = Logics_SineWave;
constexpr LogicsPin k_SineWaveOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(SW, output)},
    {.name = "Phase", .kind = LogicsPin_DEC, .offset = offsetof(SW, phase)},
};
constexpr LogicsPin k_SineWaveInputs[] = {
    {.name = "Enable", .kind = LogicsPin_BOOL, .offset = offsetof(SW, inEnable)},
    {.name = "Sync", .kind = LogicsPin_BOOL, .offset = offsetof(SW, inSync)},
    {.name = "Pause", .kind = LogicsPin_BOOL, .offset = offsetof(SW, inPause)},
    {.name = "Frequency", .kind = LogicsPin_DEC, .offset = offsetof(SW, inFrequency)},
    {.name = "Amplitude", .kind = LogicsPin_DEC, .offset = offsetof(SW, inAmplitude)},
    {.name = "Offset", .kind = LogicsPin_DEC, .offset = offsetof(SW, inOffset)},
};

int Logics_SineWave_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_SineWaveOutputs, data, kind, pin, out);
}
int Logics_SineWave_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_SineWaveInputs, data, kind, pin, out);
}

// Adds up the phase in degrees from run to run instead of deriving it from absolute time, so a
// changed Frequency bends the wave without a jump. At Frequency 0.25, one second from phase 0
// gives 90 degrees, and Output is Amplitude + Offset.
void Logics_SineWave_Work(void* data, int32_t, double now) {
  auto* s = static_cast<SW*>(data);
  // An unconnected Enable counts as enabled. While disabled, Output is plain 0, not Offset, and
  // Sync is not looked at.
  if (LogicsSlot_Connected(s->inEnable) && LogicsSlot_Bool(s->inEnable) == 0) {
    // The step time stays: re-enabling advances by the whole time spent off.
    s->output = 0;
    s->phase = 0;
    return;
  }
  if (LogicsSlot_Connected(s->inSync)) {
    const uint8_t sync = LogicsSlot_Bool(s->inSync);
    // The latch makes Sync act on its rising edge: the phase restarts once, and a Sync held at 1
    // does nothing more until it has been seen at 0.
    if (s->syncLatch != 0) {
      if (sync == 0) s->syncLatch = 0;
    } else if (sync == 1) {
      s->syncLatch = 1;
      s->phase = 0;
      s->previousStep = now;
    }
  }
  if (LogicsSlot_IsTrue(s->inPause)) {
    // Moving the step time along keeps the paused time out of the phase; Output and Phase hold,
    // and the wave resumes where it stopped.
    s->previousStep = now;
    return;
  }
  LogicsSlot_TakeDec(s->inFrequency, &s->frequency);
  LogicsSlot_TakeDec(s->inAmplitude, &s->amplitude);
  LogicsSlot_TakeDec(s->inOffset, &s->offset);

  if (s->previousStep == 0) {
    // Rounding down counts the wave from the start of the current second: a first run at 12.7
    // stores 12, so a second run at 12.9 advances by 0.9 s.
    s->previousStep = std::floor(now);
    return;
  }
  // The remainder keeps the stored phase within one turn, so it does not grow with running time.
  // It takes the sign of the dividend, so a negative Frequency gives a negative phase, which the
  // sine handles as well.
  const double phase = std::fmod(s->frequency * 360.0 * (now - s->previousStep) + s->phase, 360.0);
  s->output = std::sin(phase * std::numbers::pi / 180.0) * s->amplitude + s->offset;
  s->phase = phase;
  s->previousStep = now;
}

constexpr LogicsBlockOps k_SineWaveOps = {
    .GetOutputPtr = Logics_SineWave_GetOutputPtr,
    .GetInputPtr = Logics_SineWave_GetInputPtr,
    .Work = Logics_SineWave_Work,
    .Dispose = LogicsFamily_Dispose<SW>,
};

// --- PulseCounter -------------------------------------------------------------

using PC = Logics_PulseCounter;
constexpr LogicsPin k_PulseCounterOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(PC, output)},
};
constexpr LogicsPin k_PulseCounterInputs[] = {
    {.name = "Input", .kind = LogicsPin_BOOL, .offset = offsetof(PC, inInput)},
    {.name = "Reset", .kind = LogicsPin_BOOL, .offset = offsetof(PC, inReset)},
};

int Logics_PulseCounter_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_PulseCounterOutputs, data, kind, pin, out);
}
int Logics_PulseCounter_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_PulseCounterInputs, data, kind, pin, out);
}

// Adds Factor on each rising edge of Input, found by comparing with the level of the last counted
// run. A falling edge only updates that level, which arms the next count.
void Logics_PulseCounter_Work(void* data, int32_t, double) {
  auto* c = static_cast<PC*>(data);
  if (!LogicsSlot_Connected(c->inInput)) return;
  // Reset wins over counting. Since lastInput is not updated here, an Input that rises during
  // Reset and is still 1 afterwards is counted once Reset ends.
  if (LogicsSlot_IsTrue(c->inReset)) {
    // The edge level is left alone: an Input held at 1 through Reset is no new edge.
    if (c->output == 0) return;
    c->output = 0;
    LogicsStore_PutDec(c->block, k_Output, 0, LogicsStore_Deferred);
    return;
  }
  const uint8_t level = LogicsSlot_Bool(c->inInput);
  // Without a change of level there is nothing to count or store, so steady runs end here.
  if (level == c->lastInput) return;
  c->lastInput = level;
  if (level == 1) {
    c->output += c->factor;
    // The count returns to 0 in the same run that reaches the limit, and any excess is dropped.
    // With Factor 1 and AutoResetAt 5, Output shows 1, 2, 3, 4, 0. A limit of 0 or less turns this
    // off.
    if (c->autoResetAt > 0 && c->output >= c->autoResetAt) c->output = 0;
  }
  LogicsStore_PutDec(c->block, k_Output, c->output, LogicsStore_Deferred);
}

constexpr LogicsBlockOps k_PulseCounterOps = {
    .GetOutputPtr = Logics_PulseCounter_GetOutputPtr,
    .GetInputPtr = Logics_PulseCounter_GetInputPtr,
    .Work = Logics_PulseCounter_Work,
    .Dispose = LogicsFamily_Dispose<PC>,
};

// --- InstantaneousCounter -----------------------------------------------------

using IC = Logics_InstantaneousCounter;
constexpr LogicsPin k_InstantaneousCounterOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(IC, output)},
};
constexpr LogicsPin k_InstantaneousCounterInputs[] = {
    {.name = "Enable", .kind = LogicsPin_BOOL, .offset = offsetof(IC, inEnable)},
    {.name = "Reset", .kind = LogicsPin_BOOL, .offset = offsetof(IC, inReset)},
    {.name = "Value", .kind = LogicsPin_DEC, .offset = offsetof(IC, inValue)},
    {.name = "Factor", .kind = LogicsPin_DEC, .offset = offsetof(IC, inFactor)},
};

int Logics_InstantaneousCounter_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_InstantaneousCounterOutputs, data, kind, pin, out);
}
int Logics_InstantaneousCounter_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_InstantaneousCounterInputs, data, kind, pin, out);
}

// Integrates Value over time, with Value read as an amount per Timeframe seconds. At the default
// 3600 and Factor 1, a Value of 2000 over 1800 s adds 1800 / 3600 * 2000 = 1000.
void Logics_InstantaneousCounter_Work(void* data, int32_t pulse, double now) {
  auto* c = static_cast<IC*>(data);
  if (!LogicsSlot_Connected(c->inValue)) return;
  // The first run only sets the starting time; there is no earlier step to measure from.
  if (c->previousStep <= 0) {
    c->previousStep = now;
    return;
  }
  LogicsSlot_TakeDec(c->inFactor, &c->factor);
  if (!LogicsSlot_Connected(c->inEnable) || LogicsSlot_IsTrue(c->inEnable)) {
    // The present Value is applied to the whole time since the last step, so sparse runs give a
    // coarser sum.
    c->output += (now - c->previousStep) / c->timeframe * LogicsSlot_Dec(c->inValue) * c->factor;
  }
  // Disabled runs move the step time as well, so time spent disabled is not added on re-enabling.
  c->previousStep = now;
  // Clearing after the addition also discards this run's share, so Output stays 0 for as long as
  // Reset is held.
  if (LogicsSlot_IsTrue(c->inReset)) c->output = 0;
  if (pulse >= 0) LogicsStore_PutDec(c->block, k_Output, c->output, LogicsStore_Deferred);
}

constexpr LogicsBlockOps k_InstantaneousCounterOps = {
    .GetOutputPtr = Logics_InstantaneousCounter_GetOutputPtr,
    .GetInputPtr = Logics_InstantaneousCounter_GetInputPtr,
    .Work = Logics_InstantaneousCounter_Work,
    .Dispose = LogicsFamily_Dispose<IC>,
};

// --- MoldRisk -----------------------------------------------------------------

using MR = Logics_MoldRisk;
constexpr LogicsPin k_MoldRiskOutputs[] = {
    {.name = "Risk", .kind = LogicsPin_DEC, .offset = offsetof(MR, risk)},
    {.name = "Cumulative", .kind = LogicsPin_DEC, .offset = offsetof(MR, cumulative)},
};
constexpr LogicsPin k_MoldRiskInputs[] = {
    {.name = "Temperature", .kind = LogicsPin_DEC, .offset = offsetof(MR, inTemperature)},
    {.name = "Humidity", .kind = LogicsPin_DEC, .offset = offsetof(MR, inHumidity)},
    {.name = "Speed", .kind = LogicsPin_DEC, .offset = offsetof(MR, inSpeed)},
    {.name = "TrigThreshold", .kind = LogicsPin_DEC, .offset = offsetof(MR, inTrigThreshold)},
    {.name = "TrigHysteresis", .kind = LogicsPin_DEC, .offset = offsetof(MR, inTrigHysteresis)},
    {.name = "TempThreshold", .kind = LogicsPin_DEC, .offset = offsetof(MR, inTempThreshold)},
    {.name = "HumidThreshold", .kind = LogicsPin_DEC, .offset = offsetof(MR, inHumidThreshold)},
    {.name = "Reset", .kind = LogicsPin_BOOL, .offset = offsetof(MR, inReset)},
};

// BOOL requests are answered before the table lookup, because the table lists only the DEC
// outputs. The null checks must come before strcmp, which cannot take a null pointer.
int Logics_MoldRisk_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  // The alarm flag is the block's one Boolean output, whatever the pin is called.
  if (data != nullptr && kind != nullptr && std::strcmp(kind, LogicsPin_BOOL) == 0) {
    *out = &static_cast<MR*>(data)->alarm;
    return 1;
  }
  return LogicsPin_GetOutput(k_MoldRiskOutputs, data, kind, pin, out);
}
int Logics_MoldRisk_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_MoldRiskInputs, data, kind, pin, out);
}

// Sums the time spent in mould conditions, in units of 1000 s scaled by Speed, and switches the
// alarm with hysteresis. Conditions met for 500 s at Speed 2 add 1 * 0.5 * 2 = 1.
void Logics_MoldRisk_Work(void* data, int32_t, double now) {
  auto* m = static_cast<MR*>(data);
  if (!LogicsSlot_Connected(m->inTemperature) || !LogicsSlot_Connected(m->inHumidity) ||
      LogicsSlot_IsTrue(m->inReset)) {
    // The accumulated risk itself outlives a Reset.
    m->alarm = 0;
    // Forces a new starting time, so the time spent in Reset or without a sensor is not summed.
    // The run after that publishes the kept sum again and can raise the alarm at once.
    m->previousStep = 0;
    m->risk = 0;
    m->cumulative = 0;
    return;
  }
  if (m->previousStep == 0) {
    m->previousStep = now;
    return;
  }
  LogicsSlot_TakeDec(m->inSpeed, &m->speed);
  LogicsSlot_TakeDec(m->inTrigThreshold, &m->trigThreshold);
  LogicsSlot_TakeDec(m->inTrigHysteresis, &m->trigHysteresis);
  LogicsSlot_TakeDec(m->inTempThreshold, &m->tempThreshold);
  LogicsSlot_TakeDec(m->inHumidThreshold, &m->humidThreshold);

  m->risk = Logics_MoldRisk_Rate(LogicsSlot_Dec(m->inTemperature), LogicsSlot_Dec(m->inHumidity), m->tempThreshold,
                                 m->humidThreshold);
  m->accumulated += m->risk * ((now - m->previousStep) / 1000.0) * m->speed;

  // With a threshold of 10 and a hysteresis of 2, the alarm comes on above 10, goes off below 8
  // and holds in between. The risk is never negative, so the alarm clears here only if the
  // thresholds change or a negative Speed lowers the sum. Testing the alarm first logs each change
  // once.
  if (m->accumulated > m->trigThreshold) {
    if (m->alarm == 0) {
      m->alarm = 1;
      wrintf("ALARM ON: %2.2lf", m->accumulated);
    }
  } else if (m->accumulated < m->trigThreshold - m->trigHysteresis && m->alarm != 0) {
    m->alarm = 0;
    wrintf("ALARM OFF: %2.2lf", m->accumulated);
  }
  m->previousStep = now;
  m->cumulative = m->accumulated;
}

constexpr LogicsBlockOps k_MoldRiskOps = {
    .GetOutputPtr = Logics_MoldRisk_GetOutputPtr,
    .GetInputPtr = Logics_MoldRisk_GetInputPtr,
    .Work = Logics_MoldRisk_Work,
    .Dispose = LogicsFamily_Dispose<MR>,
};

}  // namespace

// --- initialisers -------------------------------------------------------------

int Logics_AnalogFilter_Initialize(LogicsBlock* block) {
  auto* f = LogicsBlock_NewFamily<AF>(block, k_AnalogFilterOps);
  if (f == nullptr) return -1;
  f->startupTime = Logics_ParamDec(block, "StartupTime", 10);
  f->level = Logics_ParamDec(block, "Level", 10);
  f->threshold = Logics_ParamDec(block, "Threshold", 10);
  f->aggression = Logics_ParamDec(block, "Aggression", 10);
  // The filter continues from the last stored Output instead of climbing from 0 after a restart.
  RestoreOutput(block, &f->output);
  return 0;
}

int Logics_SineWave_Initialize(LogicsBlock* block) {
  auto* s = LogicsBlock_NewFamily<SW>(block, k_SineWaveOps);
  if (s == nullptr) return -1;
  s->frequency = Logics_ParamDec(block, "Frequency", 1);
  s->amplitude = Logics_ParamDec(block, "Amplitude", 1);
  // With Amplitude and Offset both 1 by default, the wave swings between 0 and 2. Neither phase
  // nor Output is restored, so each build starts a new wave.
  s->offset = Logics_ParamDec(block, "Offset", 1);
  return 0;
}

int Logics_PulseCounter_Initialize(LogicsBlock* block) {
  auto* c = LogicsBlock_NewFamily<PC>(block, k_PulseCounterOps);
  if (c == nullptr) return -1;
  c->factor = Logics_ParamDec(block, "Factor", 1);
  // The default of 0 leaves the automatic reset off.
  c->autoResetAt = Logics_ParamDec(block, "AutoResetAt", 0);
  printf("_PulseCounter->m_AutoResetAt: %2.2f\r\n", c->autoResetAt);
  RestoreOutput(block, &c->output);
  return 0;
}

int Logics_InstantaneousCounter_Initialize(LogicsBlock* block) {
  auto* c = LogicsBlock_NewFamily<IC>(block, k_InstantaneousCounterOps);
  if (c == nullptr) return -1;
  // The default of 3600 s makes Value an hourly rate.
  c->timeframe = Logics_ParamDec(block, "Timeframe", 3600);
  c->factor = Logics_ParamDec(block, "Factor", 1);
  RestoreOutput(block, &c->output);
  return 0;
}

// Restores nothing from storage, so the sum starts afresh with each build. At the default
// TrigThreshold of 0, the first risk summed at a positive Speed raises the alarm.
int Logics_MoldRisk_Initialize(LogicsBlock* block) {
  auto* m = LogicsBlock_NewFamily<MR>(block, k_MoldRiskOps);
  if (m == nullptr) return -1;
  m->speed = Logics_ParamDec(block, "Speed", 1);
  m->trigThreshold = Logics_ParamDec(block, "TrigThreshold", 0);
  m->trigHysteresis = Logics_ParamDec(block, "TrigHysteresis", 0);
  m->tempThreshold = Logics_ParamDec(block, "TempThreshold", 20);
  m->humidThreshold = Logics_ParamDec(block, "HumidThreshold", 60);
  return 0;
}

// Both readings must be strictly above their thresholds: at 20 and 60, a reading of 25 with 60
// gives 0, and 25 with 61 gives 1. A NaN reading fails its comparison and gives 0.
double Logics_MoldRisk_Rate(double temperature, double humidity, double tempThreshold, double humidThreshold) {
  return temperature > tempThreshold && humidity > humidThreshold ? 1.0 : 0.0;
}
