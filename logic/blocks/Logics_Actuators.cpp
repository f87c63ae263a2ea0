#include "logic/blocks/Logics_Actuators.h"

#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/foundation/DateTime.h"
#include "core/foundation/File.h"
#include "core/foundation/Log.h"
#include "logic/blocks/Logics_Family.h"

namespace {

// --- PWM ----------------------------------------------------------------------

using PW = Logics_PWM;
constexpr LogicsPin k_PWMOutputs[] = {
    {.name = "Output", .kind = LogicsPin_BOOL, .offset = offsetof(PW, output)},
    {.name = "TimeToNext", .kind = LogicsPin_DEC, .offset = offsetof(PW, timeToNext)},
};
constexpr LogicsPin k_PWMInputs[] = {
    {.name = "Duty", .kind = LogicsPin_DEC, .offset = offsetof(PW, inDuty)},
    {.name = "Interval", .kind = LogicsPin_DEC, .offset = offsetof(PW, inInterval)},
};

int Logics_PWM_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_PWMOutputs, data, kind, pin, out);
}
int Logics_PWM_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_PWMInputs, data, kind, pin, out);
}

void Logics_PWM_Work(void* data, int32_t, double now) {
  auto* p = static_cast<PW*>(data);
  if (!LogicsSlot_Connected(p->inDuty)) return;
  LogicsSlot_TakeDec(p->inInterval, &p->interval);
  const double duty = LogicsSlot_Dec(p->inDuty);
  if (duty <= 0 || duty >= 100) {
    p->output = duty >= 100 ? 1 : 0;
    p->timeToNext = 0;
    return;
  }
  double on = duty / 100 * p->interval;
  double off = p->interval - on;
  if (on < p->minWidth) {
    on = p->minWidth;
    off = p->interval - p->minWidth;
  } else if (off < p->minWidth) {
    on = p->interval - p->minWidth;
    off = p->minWidth;
  }
  // The first phase is the StartMode phase, counted from the first run that
  // times one; each phase then ends by switching to the other one.
  if (p->phaseStart < 0) {
    p->output = p->startMode;
    p->phaseStart = now;
  }
  const double length = p->output != 0 ? on : off;
  p->timeToNext = p->phaseStart + length - now;
  if (now >= p->phaseStart + length) {
    p->output = p->output != 0 ? 0 : 1;
    p->phaseStart = now;
  }
  if (p->timeToNext < 0) p->timeToNext = 0;
}

constexpr LogicsBlockOps k_PWMOps = {
    .GetOutputPtr = Logics_PWM_GetOutputPtr,
    .GetInputPtr = Logics_PWM_GetInputPtr,
    .Work = Logics_PWM_Work,
    .Dispose = LogicsFamily_Dispose<PW>,
};

// --- Pulser -------------------------------------------------------------------

using PU = Logics_Pulser;
constexpr double k_MinPeriod = 0.001;
constexpr LogicsPin k_PulserOutputs[] = {
    {.name = "State", .kind = LogicsPin_BOOL, .offset = offsetof(PU, state)},
    {.name = "TimeToOn", .kind = LogicsPin_DEC, .offset = offsetof(PU, timeToOn)},
    {.name = "TimeToOff", .kind = LogicsPin_DEC, .offset = offsetof(PU, timeToOff)},
};
constexpr LogicsPin k_PulserInputs[] = {
    {.name = "Enabled", .kind = LogicsPin_BOOL, .offset = offsetof(PU, inEnabled)},
    {.name = "Reset", .kind = LogicsPin_BOOL, .offset = offsetof(PU, inReset)},
    {.name = "OnPeriod", .kind = LogicsPin_DEC, .offset = offsetof(PU, inOnPeriod)},
    {.name = "OffPeriod", .kind = LogicsPin_DEC, .offset = offsetof(PU, inOffPeriod)},
};

int Logics_Pulser_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_PulserOutputs, data, kind, pin, out);
}
int Logics_Pulser_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_PulserInputs, data, kind, pin, out);
}

// A period of at least 1 ms (NaN too becomes 1 ms).
double AtLeastMinPeriod(double period) { return period >= k_MinPeriod ? period : k_MinPeriod; }

// The end of the phase that starts where the last one was scheduled to end, so
// that the train does not drift with the task turns; after a stall longer than
// the new phase it starts from now instead of racing through the backlog.
double NextPhaseEnd(const PU* p, double now, double period) {
  const double end = (p->phaseEnd != 0 ? p->phaseEnd : now) + period;
  return end > now ? end : now + period;
}

void Logics_Pulser_Work(void* data, int32_t, double now) {
  auto* p = static_cast<PU*>(data);
  if (LogicsSlot_Connected(p->inEnabled) && !LogicsSlot_IsTrue(p->inEnabled)) {
    p->state = 0;
    p->running = 0;
    p->phaseEnd = 0;
    p->resetEdge = 0;
    p->timeToOn = p->timeToOff = 0;
    return;
  }
  if (LogicsSlot_IsTrue(p->inReset)) {
    if (p->resetEdge == 0) {
      p->resetEdge = 1;
      p->state = 0;
      p->running = 0;
      p->phaseEnd = 0;
    }
  } else {
    p->resetEdge = 0;
  }
  if (LogicsSlot_TakeDec(p->inOnPeriod, &p->onPeriod)) p->onPeriod = AtLeastMinPeriod(p->onPeriod);
  if (LogicsSlot_TakeDec(p->inOffPeriod, &p->offPeriod)) p->offPeriod = AtLeastMinPeriod(p->offPeriod);

  const bool ended = p->running == 0 || now >= p->phaseEnd;
  if (p->state != 0) {
    if (ended) {
      p->state = 0;
      p->timeToOff = 0;
      p->timeToOn = p->offPeriod;
      p->phaseEnd = NextPhaseEnd(p, now, p->offPeriod);
      p->running = 1;
    } else {
      p->timeToOn = 0;
      p->timeToOff = p->phaseEnd - now;
      if (p->timeToOff > p->onPeriod) {  // the period was shortened
        p->timeToOff = p->onPeriod;
        p->phaseEnd = now + p->onPeriod;
      }
    }
  } else {
    if (ended) {
      p->state = 1;
      p->timeToOn = 0;
      p->timeToOff = p->onPeriod;
      p->phaseEnd = NextPhaseEnd(p, now, p->onPeriod);
      p->running = 1;
    } else {
      p->timeToOff = 0;
      p->timeToOn = p->phaseEnd - now;
      if (p->timeToOn > p->offPeriod) {
        p->timeToOn = p->offPeriod;
        p->phaseEnd = now + p->offPeriod;
      }
    }
  }
}

constexpr LogicsBlockOps k_PulserOps = {
    .GetOutputPtr = Logics_Pulser_GetOutputPtr,
    .GetInputPtr = Logics_Pulser_GetInputPtr,
    .Work = Logics_Pulser_Work,
    .Dispose = LogicsFamily_Dispose<PU>,
};

// --- MinOnMinOff --------------------------------------------------------------

using MM = Logics_MinOnMinOff;
constexpr char k_CurrentOutput[] = "currentOutput";
constexpr char k_NextTime[] = "nextTime";
constexpr LogicsPin k_MinOnMinOffOutputs[] = {
    {.name = "Output", .kind = LogicsPin_BOOL, .offset = offsetof(MM, output)},
    {.name = "Blocked", .kind = LogicsPin_BOOL, .offset = offsetof(MM, blocked)},
    {.name = "Time", .kind = LogicsPin_DEC, .offset = offsetof(MM, time)},
};
constexpr LogicsPin k_MinOnMinOffInputs[] = {
    {.name = "Input", .kind = LogicsPin_BOOL, .offset = offsetof(MM, inInput)},
    {.name = "MinOn", .kind = LogicsPin_DEC, .offset = offsetof(MM, inMinOn)},
    {.name = "MinOff", .kind = LogicsPin_DEC, .offset = offsetof(MM, inMinOff)},
};

int Logics_MinOnMinOff_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_MinOnMinOffOutputs, data, kind, pin, out);
}
int Logics_MinOnMinOff_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_MinOnMinOffInputs, data, kind, pin, out);
}

// The output goes with the next deferred write; the blocking end at once, so
// that a restart right after a switch still holds it.
void StoreState(MM* m) {
  LogicsStore_PutBool(m->block, k_CurrentOutput, m->output, LogicsStore_Deferred);
  LogicsStore_PutDec(m->block, k_NextTime, m->blockEnd, LogicsStore_Now);
}

void Logics_MinOnMinOff_Work(void* data, int32_t, double) {
  auto* m = static_cast<MM*>(data);
  if (!LogicsSlot_Connected(m->inInput)) {
    m->output = 0;
    m->time = 0;
    return;
  }
  if (m->firstRunDone == 0) {
    m->firstRunDone = 1;
    return;
  }
  const uint8_t x = LogicsSlot_IsTrue(m->inInput) ? 1 : 0;
  LogicsSlot_TakeDec(m->inMinOn, &m->minOn);
  LogicsSlot_TakeDec(m->inMinOff, &m->minOff);
  const double t = static_cast<double>(SystemTimeMS(nullptr)) / 1000.0;

  if (m->blockEnd == 0) {
    if (m->output != x) {
      m->output = x;
      m->holdTime = x != 0 ? m->minOn : m->minOff;
      m->blockEnd = t + m->holdTime;
      StoreState(m);
    }
  } else {
    // The end stays where the switch put it, whatever the minimum pins do
    // since. Only a wall clock that went back (or may have, while the
    // controller was off) brings it nearer: to the hold of the switch from
    // now. After a restart that hold is not known; the minimum in force now
    // stands for it.
    const bool restored = m->lastTime == 0;
    if (restored || t < m->lastTime) {
      if (restored) m->holdTime = m->output != 0 ? m->minOn : m->minOff;
      if (std::isfinite(m->holdTime) && m->blockEnd - t > m->holdTime) {
        m->blockEnd = t + m->holdTime;
        LogicsStore_PutDec(m->block, k_NextTime, m->blockEnd, LogicsStore_Now);
      }
    }
    // An end that is not a number (a minimum time that was none) holds nothing.
    if (!(t < m->blockEnd)) {
      m->blockEnd = 0;
      StoreState(m);
    }
  }
  m->lastTime = t;
  m->blocked = m->blockEnd > t ? 1 : 0;
  m->time = m->blocked != 0 ? m->blockEnd - t : 0;
}

constexpr LogicsBlockOps k_MinOnMinOffOps = {
    .GetOutputPtr = Logics_MinOnMinOff_GetOutputPtr,
    .GetInputPtr = Logics_MinOnMinOff_GetInputPtr,
    .Work = Logics_MinOnMinOff_Work,
    .Dispose = LogicsFamily_Dispose<MM>,
};

// --- IncreaseDecrease ---------------------------------------------------------

using ID = Logics_IncreaseDecrease;
constexpr double k_DefaultStroke = 120;
constexpr LogicsPin k_IncreaseDecreaseOutputs[] = {
    {.name = "Position", .kind = LogicsPin_DEC, .offset = offsetof(ID, position)},
    {.name = "Startup", .kind = LogicsPin_DEC, .offset = offsetof(ID, startup)},
    {.name = "Increase", .kind = LogicsPin_BOOL, .offset = offsetof(ID, increase)},
    {.name = "Decrease", .kind = LogicsPin_BOOL, .offset = offsetof(ID, decrease)},
};
constexpr LogicsPin k_IncreaseDecreaseInputs[] = {
    {.name = "Input", .kind = LogicsPin_DEC, .offset = offsetof(ID, inInput)},
    {.name = "Disable", .kind = LogicsPin_BOOL, .offset = offsetof(ID, inDisable)},
};

int Logics_IncreaseDecrease_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_IncreaseDecreaseOutputs, data, kind, pin, out);
}
int Logics_IncreaseDecrease_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_IncreaseDecreaseInputs, data, kind, pin, out);
}

void Logics_IncreaseDecrease_Work(void* data, int32_t, double now) {
  auto* a = static_cast<ID*>(data);
  a->increase = a->decrease = 0;
  if (LogicsSlot_IsTrue(a->inDisable)) {
    a->previousStep = now;
    return;
  }
  // Start-up: one full closing stroke, so that the modelled position 0 is true.
  if (a->startupEnd == 0) {
    a->startupEnd = now + a->time;
    a->startup = a->time;
    return;
  }
  if (a->startupEnd > 0) {
    if (now < a->startupEnd) {
      a->position = 0;
      a->decrease = 1;
      a->startup = a->startupEnd - now;
      return;
    }
    a->startup = 0;
    a->startupEnd = -1;
  }
  if (!LogicsSlot_Connected(a->inInput)) return;
  if (a->previousStep == 0) {
    a->previousStep = now;
    return;
  }
  const double input = LogicsSlot_Dec(a->inInput);
  if (std::isnan(input)) {
    // No target to move towards: the actuator rests and the model holds
    // (else a move under way would run on past the range for good).
    a->previousStep = now;
    return;
  }
  const double target = std::min(std::max(input, a->min), a->max);
  if (a->moving != 0 || std::fabs(a->position - target) > a->deadZone) {
    a->moving = 1;
    // A speed: a Min above Max must not turn the model away from its target.
    const double step = std::fabs(a->max - a->min) / a->time * (now - a->previousStep);
    if (target <= a->position) {
      a->position -= step;
      a->decrease = 1;
      if (a->position <= target) {
        a->position = target;
        a->moving = 0;
      }
    } else {
      a->position += step;
      a->increase = 1;
      if (a->position >= target) {
        a->position = target;
        a->moving = 0;
      }
    }
  }
  // Near an end the actuator is driven (or held) against its end stop.
  if (target < a->min + a->edges) {
    a->decrease = 1;
  } else if (target > a->max - a->edges) {
    a->increase = 1;
  }
  a->previousStep = now;
}

constexpr LogicsBlockOps k_IncreaseDecreaseOps = {
    .GetOutputPtr = Logics_IncreaseDecrease_GetOutputPtr,
    .GetInputPtr = Logics_IncreaseDecrease_GetInputPtr,
    .Work = Logics_IncreaseDecrease_Work,
    .Dispose = LogicsFamily_Dispose<ID>,
};

// --- Damper -------------------------------------------------------------------

using DA = Logics_Damper;
constexpr LogicsPin k_DamperOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(DA, output)},
};
constexpr LogicsPin k_DamperInputs[] = {
    {.name = "Input", .kind = LogicsPin_DEC, .offset = offsetof(DA, inInput)},
    {.name = "Span", .kind = LogicsPin_DEC, .offset = offsetof(DA, inSpan)},
    {.name = "Time", .kind = LogicsPin_DEC, .offset = offsetof(DA, inTime)},
    {.name = "Set", .kind = LogicsPin_BOOL, .offset = offsetof(DA, inSet)},
    {.name = "Pause", .kind = LogicsPin_BOOL, .offset = offsetof(DA, inPause)},
};

int Logics_Damper_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_DamperOutputs, data, kind, pin, out);
}
int Logics_Damper_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_DamperInputs, data, kind, pin, out);
}

// A rate is a speed: a negative Span or Time must not drive Output away from Input.
double DamperRate(double span, double time) { return std::fabs(span / time); }

void Logics_Damper_Work(void* data, int32_t, double now) {
  auto* d = static_cast<DA*>(data);
  if (d->previousStep == 0) {
    d->previousStep = now;
    return;
  }
  if (!LogicsSlot_Connected(d->inInput)) {
    if (std::isnan(d->output)) d->output = 0;
    return;
  }
  const double input = LogicsSlot_Dec(d->inInput);
  if (LogicsSlot_IsTrue(d->inSet)) {
    d->output = input;
    return;
  }
  if (LogicsSlot_IsTrue(d->inPause)) {
    d->previousStep = now;
    return;
  }
  bool changed = false;
  if (LogicsSlot_Connected(d->inSpan) && LogicsSlot_Dec(d->inSpan) != d->span) {
    d->span = LogicsSlot_Dec(d->inSpan);
    changed = true;
  }
  if (LogicsSlot_Connected(d->inTime) && LogicsSlot_Dec(d->inTime) != d->time) {
    d->time = LogicsSlot_Dec(d->inTime);
    changed = true;
  }
  if (d->span == 0 || d->time == 0) {
    d->output = input;
    return;
  }
  if (changed) d->rate = DamperRate(d->span, d->time);
  const double step = d->rate * (now - d->previousStep);
  const double diff = input - d->output;
  if (std::isnan(diff)) {
    // No direction to move in: an Input that is not a number holds the Output
    // (else it would drift away for good); an Output that is none (Set to
    // one) takes the Input.
    if (std::isnan(d->output)) d->output = input;
  } else if (std::fabs(diff) <= step) {
    d->output = input;
  } else {
    d->output += diff > 0 ? step : -step;
  }
  d->previousStep = now;
}

constexpr LogicsBlockOps k_DamperOps = {
    .GetOutputPtr = Logics_Damper_GetOutputPtr,
    .GetInputPtr = Logics_Damper_GetInputPtr,
    .Work = Logics_Damper_Work,
    .Dispose = LogicsFamily_Dispose<DA>,
};

// --- PreheatPlanner -----------------------------------------------------------

using PH = Logics_PreheatPlanner;
constexpr char k_PreheatFolder[] = "PH";
constexpr LogicsPin k_PreheatPlannerOutputs[] = {
    {.name = "Active", .kind = LogicsPin_BOOL, .offset = offsetof(PH, active)},
    {.name = "TimeToOn", .kind = LogicsPin_DEC, .offset = offsetof(PH, timeToOn)},
};
constexpr LogicsPin k_PreheatPlannerInputs[] = {
    {.name = "IndoorTemp", .kind = LogicsPin_DEC, .offset = offsetof(PH, inIndoorTemp)},
    {.name = "Setpoint", .kind = LogicsPin_DEC, .offset = offsetof(PH, inSetpoint)},
    {.name = "OutdoorTemp", .kind = LogicsPin_DEC, .offset = offsetof(PH, inOutdoorTemp)},
    {.name = "LeadTime", .kind = LogicsPin_DEC, .offset = offsetof(PH, inLeadTime)},
};

int Logics_PreheatPlanner_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_PreheatPlannerOutputs, data, kind, pin, out);
}
int Logics_PreheatPlanner_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_PreheatPlannerInputs, data, kind, pin, out);
}

// No planning rule is settled yet: the block keeps its lead time current and
// its outputs at rest (Active false, TimeToOn 0).
void Logics_PreheatPlanner_Work(void* data, int32_t, double) {
  auto* p = static_cast<PH*>(data);
  LogicsSlot_TakeDec(p->inLeadTime, &p->leadTime);
}

void Logics_PreheatPlanner_Dispose(void* data) {
  auto* p = static_cast<PH*>(data);
  FileEEPROM_Dispose(&p->store);
  wString_Dispose(&p->path);
  LogicsBlock_DeleteFamily(p);
}

constexpr LogicsBlockOps k_PreheatPlannerOps = {
    .GetOutputPtr = Logics_PreheatPlanner_GetOutputPtr,
    .GetInputPtr = Logics_PreheatPlanner_GetInputPtr,
    .Work = Logics_PreheatPlanner_Work,
    .Dispose = Logics_PreheatPlanner_Dispose,
};

}  // namespace

// --- initialisers -------------------------------------------------------------

int Logics_PWM_Initialize(LogicsBlock* block) {
  auto* p = LogicsBlock_NewFamily<PW>(block, k_PWMOps);
  if (p == nullptr) return -1;
  p->phaseStart = -1;
  p->interval = Logics_ParamDec(block, "Interval", 240);
  p->minWidth = Logics_ParamDec(block, "MinWidth", 1);
  LogicsBlock_GetConstant_BOOL(block, "StartMode", &p->startMode);
  p->output = p->startMode;
  return 0;
}

int Logics_Pulser_Initialize(LogicsBlock* block) {
  auto* p = LogicsBlock_NewFamily<PU>(block, k_PulserOps);
  if (p == nullptr) return -1;
  p->onPeriod = AtLeastMinPeriod(Logics_ParamDec(block, "OnPeriod", 1));
  p->offPeriod = AtLeastMinPeriod(Logics_ParamDec(block, "OffPeriod", 1));
  return 0;
}

int Logics_MinOnMinOff_Initialize(LogicsBlock* block) {
  auto* m = LogicsBlock_NewFamily<MM>(block, k_MinOnMinOffOps);
  if (m == nullptr) return -1;
  m->minOn = Logics_ParamDec(block, "MinOn", 60);
  m->minOff = Logics_ParamDec(block, "MinOff", 60);
  LogicsBlock_GetStorage_BOOL(block, k_CurrentOutput, &m->output);
  LogicsBlock_GetStorage_WLDEC(block, k_NextTime, &m->blockEnd);
  if (!std::isfinite(m->blockEnd)) m->blockEnd = 0;
  return 0;
}

int Logics_IncreaseDecrease_Initialize(LogicsBlock* block) {
  auto* a = LogicsBlock_NewFamily<ID>(block, k_IncreaseDecreaseOps);
  if (a == nullptr) return -1;
  a->time = Logics_ParamDec(block, "Time", k_DefaultStroke);
  a->max = Logics_ParamDec(block, "Max", 100);
  a->min = Logics_ParamDec(block, "Min", 0);
  a->edges = Logics_ParamDec(block, "Edges", 0.2);
  a->deadZone = Logics_ParamDec(block, "DeadZone", 0.2);
  // A stroke time of 0 or less (or none at all) would make the position run away.
  if (!(a->time > 0) || !std::isfinite(a->time)) a->time = k_DefaultStroke;
  if (a->deadZone < 0) a->deadZone = 0.2;
  return 0;
}

int Logics_Damper_Initialize(LogicsBlock* block) {
  auto* d = LogicsBlock_NewFamily<DA>(block, k_DamperOps);
  if (d == nullptr) return -1;
  d->span = Logics_ParamDec(block, "Span", 1);
  d->time = Logics_ParamDec(block, "Time", 1);
  d->acceleration = Logics_ParamDec(block, "Acceleration", 0);
  d->brake = Logics_ParamDec(block, "Break", 0);
  d->rate = DamperRate(d->span, d->time);
  return 0;
}

int Logics_PreheatPlanner_Initialize(LogicsBlock* block) {
  auto* p = LogicsBlock_NewFamily<PH>(block, k_PreheatPlannerOps);
  if (p == nullptr) return -1;
  p->leadTime = Logics_ParamDec(block, "LeadTime", 3600);
  LogicsBlock_GetConstant_BOOL(block, "UseWeatherForecast", &p->useWeatherForecast);
  if (wString_Initialize(&p->path, 48) != 0) return -1;  // the record goes through Dispose
  Folder_Create(k_PreheatFolder);
  // The uuid text is the block's canonical uuid, never outside text.
  wString_sprintf(&p->path, "%s/%s.ph", k_PreheatFolder, block->uuidText);
  // Opened for each use only: a document of thousands of planners must not
  // take the process's descriptors for good.
  const int rc = FileEEPROM_InitializeOnUse(&p->store, p->path.text);
  if (rc < 0) {
    wrintf("FileEEPROM_Initialize: %i", rc);
    return -2;
  }
  return 0;
}
