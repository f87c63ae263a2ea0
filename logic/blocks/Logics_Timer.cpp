/*
 * Runs the timing and clock blocks that hand their results to output pins. Each block keeps its
 * state in a record built by its Initialize, which must succeed before the other calls. The pin
 * tables map a name and kind to a field of that record, Work recomputes the output fields on a
 * run, and Dispose ends the record. The Timer packs its inputs into a TimerRun and passes it to
 * one function per timing type. These functions share the fields running and start, so time only
 * advances when a run happens, and an output changes at the first run after its moment.
 */
#include "logic/blocks/Logics_Timer.h"

#include <cmath>
#include <cstddef>
#include <ctime>

#include "core/foundation/DateTime.h"
#include "core/foundation/Saturate.h"
#include "logic/blocks/Logics_Family.h"

namespace {

// --- pin tables ---------------------------------------------------------------

constexpr LogicsPin k_TimerOutputs[] = {
    {.name = "Active", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Timer, Active)},
    {.name = "Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Timer, Time)},
};
// Inputs and outputs sit in separate tables, so the name "Time" can stand for the input slot
// TimeIn here and for the remaining time among the outputs. Entries hold byte offsets into one
// struct, so a table may only be used with a record of that struct, and the kind must suit the
// field's type.
constexpr LogicsPin k_TimerInputs[] = {
    {.name = "Enabled", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Timer, Enabled)},
    {.name = "Reset", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Timer, Reset)},
    {.name = "Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Timer, TimeIn)},
};

constexpr LogicsPin k_CounterOutputs[] = {
    {.name = "Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_TimeCounter, Time)},
};
constexpr LogicsPin k_CounterInputs[] = {
    {.name = "Active", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_TimeCounter, Active)},
    {.name = "Reset", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_TimeCounter, Reset)},
};

constexpr LogicsPin k_SystemTimeOutputs[] = {
    {.name = "Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_SystemTime, Time)},
};
constexpr LogicsPin k_SystemMonotonicOutputs[] = {
    {.name = "Monotonic", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Monotonic, Value)},
};
// Reads the same field as the table above, since both blocks share one record type and differ only
// in the pin name they answer to.
constexpr LogicsPin k_TimeSinceBootOutputs[] = {
    {.name = "Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Monotonic, Value)},
};
constexpr LogicsPin k_TimeSinceStartOutputs[] = {
    {.name = "Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_TimeSinceStart, Time)},
};

constexpr LogicsPin k_SecondsOutputs[] = {
    {.name = "Output", .kind = LogicsPin_STRING, .offset = offsetof(Logics_SecondsToString, Output)},
};
constexpr LogicsPin k_SecondsInputs[] = {
    {.name = "Input", .kind = LogicsPin_DEC, .offset = offsetof(Logics_SecondsToString, Input)},
};

constexpr LogicsPin k_TimeTextOutputs[] = {
    {.name = "String", .kind = LogicsPin_STRING, .offset = offsetof(Logics_TimeToString, String)},
};
constexpr LogicsPin k_TimeTextInputs[] = {
    {.name = "Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_TimeToString, TimeIn)},
    {.name = "Format", .kind = LogicsPin_STRING, .offset = offsetof(Logics_TimeToString, FormatIn)},
    {.name = "UTC", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_TimeToString, UTCIn)},
};

// Used both to restore the count and to store it. Changing the text would make existing counts
// unreachable, and they would start again from 0.
constexpr char k_CounterKey[] = "time";

// --- Timer: one function per timing type --------------------------------------
// e is the Enabled byte (1 while unconnected), reset the Reset byte, T the time.

struct TimerRun {
  uint8_t e;
  uint8_t reset;
  double T;
  double now;
};

// Starts a period: running from now with T remaining.
void TimerStart(Logics_Timer* t, const TimerRun& r, uint8_t active) {
  t->start = r.now;
  t->running = 1;
  t->Active = active;
  t->Time = r.T;
}

// Back to idle: not running, no start, Active false.
void TimerStop(Logics_Timer* t, double remaining) {
  t->Active = 0;
  t->start = 0;
  t->running = 0;
  // This is what the output shows for the stopping run only: the whole T after a Reset, or 0 when
  // Enabled ended an on delay. The next idle run that does not start a period shows T again.
  t->Time = remaining;
}

// With T 5 and start 100, a run at 102 gives 5 - 2 = 3. Past the end the result is negative, so
// callers test for expiry and show 0 instead.
double TimerRemaining(const Logics_Timer* t, const TimerRun& r) { return r.T - (r.now - t->start); }

// An idle timer: Enabled starts a period (Active as given), else it rests with
// Active false and the whole time showing.
void TimerIdle(Logics_Timer* t, const TimerRun& r, uint8_t active) {
  // Looks at the level of Enabled, not at an edge. A timer that went idle while Enabled is held
  // would start again on the next run, which is why several types stay running after their time is
  // up until Enabled falls.
  if (r.e == 1) {
    TimerStart(t, r, active);
  } else {
    t->Active = 0;
    t->Time = r.T;
  }
}

// Type 1. Enabled starts the pulse, and its fall does not shorten it; only Reset or the passing of
// T ends it. The order of the tests matters: Reset wins over expiry, and expiry wins over a
// restart by a new edge.
void TimerPulse(Logics_Timer* t, const TimerRun& r) {
  if (t->running == 0) {
    if (t->resetLatch != 0) {
      // After a Reset both inputs must be seen at 0 in the same run before a new pulse is
      // possible. That run only clears the latch; the earliest start is the run after it.
      if (r.reset == 1 || r.e == 1) return;
      t->resetLatch = 0;
      t->Active = 0;
      t->Time = r.T;
    } else {
      TimerIdle(t, r, 1);
    }
    return;
  }
  if (r.reset == 1) {
    TimerStop(t, r.T);
    // Without the latch, an Enabled still held at 1 would start a new pulse on the next run, as
    // TimerIdle goes by the level.
    t->resetLatch = 1;
    return;
  }
  if (r.now > t->start + r.T) {  // expired: idle again only once Enabled is 0
    t->Active = 0;
    t->Time = 0;
    // With start at 0 the expiry test becomes now > T, which stays true as the clock moves on. A
    // held Enabled therefore keeps coming back to this branch with Active 0 until it falls.
    t->start = 0;
    if (r.e == 0) t->running = 0;
    return;
  }
  // edge is cleared by a run that sees Enabled low during the period, so the next high counts as a
  // new edge. With T 5 and a period counted from 100, a fall seen at 102 and a rise at 103 move
  // the end from 105 to 108.
  if (r.e == 1 && t->edge == 0) {  // a new rising edge restarts the period
    t->start = r.now;
    t->Active = 1;
    t->edge = 1;
  } else if (r.e != 1) {
    t->edge = 0;
  }
  t->Time = TimerRemaining(t, r);
}

// Types 2 and 3; latch keeps timing after Enabled fell.
void TimerOnDelay(Logics_Timer* t, const TimerRun& r, bool latch) {
  // Active is 0 when the period starts and turns 1 only on expiry. Reset is looked at only while
  // running.
  if (t->running == 0) {
    TimerIdle(t, r, 0);
    return;
  }
  if (r.reset == 1) {
    TimerStop(t, r.T);
  } else if (!latch && r.e == 0) {
    // Without the latch a fall of Enabled ends both the waiting and an Active that was already
    // reached. With it this branch is skipped, so a short Enabled is enough to start the delay and
    // only Reset brings the timer back to idle.
    TimerStop(t, 0);
  } else if (r.now > t->start + r.T) {
    // The comparison is strict: with T 5 and start 100, a run at exactly 105 still shows Active 0
    // with 0 remaining, and the first later run sets Active.
    t->Active = 1;
    t->Time = 0;
  } else {
    t->Time = TimerRemaining(t, r);
  }
}

// Type 4. Reset is tested first, so it also holds an idle timer at rest while Enabled is 1.
void TimerOffDelay(Logics_Timer* t, const TimerRun& r) {
  if (r.reset == 1) {
    TimerStop(t, r.T);
  } else if (t->running != 0) {
    if (r.e == 1) {
      t->Active = 1;
      // Moving start on each run with Enabled at 1 means the off delay counts from the last run
      // that saw it high. With T 5 and a last high at 100, Active falls at the first run at or
      // after 105.
      t->start = r.now;
      t->Time = r.T;
    } else if (r.now >= t->start + r.T) {
      // running stays 1 here, so later runs repeat this result until Enabled rises, which sets
      // Active and start again through the branch above.
      t->Active = 0;
      t->Time = 0;
    } else {
      t->Time = TimerRemaining(t, r);
    }
  } else {
    TimerIdle(t, r, 1);
  }
}

// Type 5. Reset has no effect, and start is not moved by further edges, so Enabled going low and
// high again within T does not lengthen the pulse.
void TimerExtendedPulse(Logics_Timer* t, const TimerRun& r) {
  if (t->running == 0) {
    TimerIdle(t, r, 1);
    return;
  }
  const bool elapsed = r.now >= t->start + r.T;
  if (r.e == 0) {
    t->Time = TimerRemaining(t, r);
    // Idle needs both conditions, a low Enabled and a passed T. With T 5 and start 100, a fall at
    // 102 leaves Active on until a run at 105 or later, while a fall at 108 ends it in that same
    // run.
    if (elapsed) {
      t->Active = 0;
      t->Time = 0;
      t->running = 0;
    }
  } else {
    // Active is left at 1 while Enabled is held, even with the time used up; only the remaining
    // time stops at 0.
    t->Time = elapsed ? 0 : TimerRemaining(t, r);
  }
}

// start 0 while on; start = the moment Active fell, while the off time runs.
void TimerMinOffTime(Logics_Timer* t, const TimerRun& r) {
  // Type 6 has three states: idle (running 0), on (running 1, start 0) and off time (running 1,
  // start set). Because start 0 means "on", a fall has to be stamped with a clock value other than
  // 0. Reset is not consulted.
  if (t->running == 0) {
    if (r.e == 1) {
      t->Active = 1;
      t->running = 1;
      t->start = 0;
    } else {
      t->Active = 0;
    }
    t->Time = r.T;
  } else if (t->start == 0) {
    t->Active = r.e == 1 ? 1 : 0;
    // The off time begins at the run that sees the fall. With T 5 and a fall seen at 100, Enabled
    // is ignored until 105, however often it rises before then.
    if (r.e != 1) t->start = r.now;
    t->Time = r.T;
  } else if (r.now < t->start + r.T) {
    t->Active = 0;
    t->Time = TimerRemaining(t, r);
  } else if (r.e == 1) {
    // Going straight back to the on state skips idle. Time keeps its earlier value for this run
    // and shows T from the next one.
    t->Active = 1;
    t->start = 0;
  } else {
    TimerStop(t, r.T);
  }
}

// Type 7. Whichever comes first ends the pulse: the fall of Enabled or the passing of T. Reset is
// not consulted.
void TimerEndedPulse(Logics_Timer* t, const TimerRun& r) {
  if (t->running == 0) {
    if (r.e == 1) {
      TimerStart(t, r, 1);
    } else {
      t->Active = 0;
    }
  } else if (r.e == 0) {
    // Only this branch returns to idle, so a new pulse needs a fall of Enabled seen by a run. With
    // T 5 and start 100, a fall at 103 cuts the pulse to 3 s.
    t->Active = 0;
    t->Time = 0;
    t->running = 0;
  } else if (r.now >= t->start + r.T) {  // stays running until Enabled falls: one pulse per hold
    t->Active = 0;
    t->Time = 0;
  } else {
    t->Time = TimerRemaining(t, r);
  }
}

// The clock sources have no inputs.
int NoInputs(void*, const char*, const char*, LogicsSlot**) { return 0; }

}  // namespace

// --- Timer --------------------------------------------------------------------

int Logics_Timer_Initialize(LogicsBlock* block) {
  auto* t = LogicsBlock_NewFamily<Logics_Timer>(block, {.GetOutputPtr = Logics_Timer_GetOutputPtr,
                                                        .GetInputPtr = Logics_Timer_GetInputPtr,
                                                        .Work = Logics_Timer_Work,
                                                        .Dispose = Logics_Timer_Dispose});
  if (t == nullptr) return -1;
  // Set before the parameter is read, so that Pulse is the type when the block has no "Type".
  t->Type = Logics_Timer_Pulse;
  LogicsBlock_GetConstant_ENUM(block, "Type", &t->Type);
  t->TimeValue = Logics_ParamDec(block, "Time", 1);
  return 0;
}
int Logics_Timer_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_TimerOutputs, data, kind, pin, out);
}
int Logics_Timer_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_TimerInputs, data, kind, pin, out);
}
void Logics_Timer_Work(void* data, int32_t, double now) {
  auto* t = static_cast<Logics_Timer*>(data);
  // Taken before the snapshot below, so a connected "Time" acts in the same run. A changed T also
  // applies to a period already under way, because the end is computed from start and T each time
  // and is not stored.
  LogicsSlot_TakeDec(t->TimeIn, &t->TimeValue);
  // An unconnected Enabled counts as 1, so such a timer starts by itself on its first run.
  const TimerRun r{.e = LogicsSlot_Connected(t->Enabled) ? LogicsSlot_Bool(t->Enabled) : uint8_t{1},
                   .reset = LogicsSlot_Bool(t->Reset),
                   .T = t->TimeValue,
                   .now = now};
  switch (t->Type) {
    case Logics_Timer_Pulse: TimerPulse(t, r); break;
    case Logics_Timer_OnDelay: TimerOnDelay(t, r, false); break;
    case Logics_Timer_LatchOnDelay: TimerOnDelay(t, r, true); break;
    case Logics_Timer_OffDelay: TimerOffDelay(t, r); break;
    case Logics_Timer_ExtendedPulse: TimerExtendedPulse(t, r); break;
    case Logics_Timer_MinOffTime: TimerMinOffTime(t, r); break;
    case Logics_Timer_EndedPulse: TimerEndedPulse(t, r); break;
    default: break;  // an unknown type does nothing
  }
}
void Logics_Timer_Dispose(void* data) { LogicsFamily_Dispose<Logics_Timer>(data); }

// --- TimeCounter --------------------------------------------------------------

int Logics_TimeCounter_Initialize(LogicsBlock* block) {
  auto* c = LogicsBlock_NewFamily<Logics_TimeCounter>(block, {.GetOutputPtr = Logics_TimeCounter_GetOutputPtr,
                                                              .GetInputPtr = Logics_TimeCounter_GetInputPtr,
                                                              .Work = Logics_TimeCounter_Work,
                                                              .Dispose = Logics_TimeCounter_Dispose});
  if (c == nullptr) return -1;
  // The flag is only read into the record; counting and storing below do not depend on it.
  LogicsBlock_GetConstant_BOOL(block, "Persistent", &c->Persistent);
  LogicsBlock_GetStorage_WLDEC(block, k_CounterKey, &c->Time);
  return 0;
}
int Logics_TimeCounter_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_CounterOutputs, data, kind, pin, out);
}
int Logics_TimeCounter_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_CounterInputs, data, kind, pin, out);
}
void Logics_TimeCounter_Work(void* data, int32_t pulse, double now) {
  auto* c = static_cast<Logics_TimeCounter*>(data);
  if (LogicsSlot_Connected(c->Active)) {
    if (LogicsSlot_IsTrue(c->Active)) {
      // The first active run only notes the time, as there is no earlier step to measure from.
      // Active runs at 10, 12 and 15 add nothing, then 2, then 3, giving 5.
      if (c->previous != 0) c->Time += now - c->previous;
      c->previous = now;
    } else {
      // Forgetting the last step keeps the pause out of the count. The stretch between the last
      // active run and this one is not counted either.
      c->previous = 0;
    }
  }
  // Comes after the counting so that Reset wins in a run where both are true, and before the
  // storing so that the cleared count is what gets kept. Clearing previous makes the next active
  // run a first step again.
  if (LogicsSlot_IsTrue(c->Reset)) {
    c->Time = 0;
    c->previous = 0;
  }
  // On pulses, unless the storage holds the count already or it is not finite.
  if (pulse >= 0) LogicsStore_PutDec(c->block, k_CounterKey, c->Time, LogicsStore_Deferred);
}
void Logics_TimeCounter_Dispose(void* data) { LogicsFamily_Dispose<Logics_TimeCounter>(data); }

// --- clock sources ------------------------------------------------------------

int Logics_SystemTime_Initialize(LogicsBlock* block) {
  return Logics_NewPlain<Logics_SystemTime>(block, {.GetOutputPtr = Logics_SystemTime_GetOutputPtr,
                                                    .GetInputPtr = Logics_SystemTime_GetInputPtr,
                                                    .Work = Logics_SystemTime_Work,
                                                    .Dispose = Logics_SystemTime_Dispose});
}
int Logics_SystemTime_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_SystemTimeOutputs, data, kind, pin, out);
}
int Logics_SystemTime_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return NoInputs(data, kind, pin, out);
}
void Logics_SystemTime_Work(void* data, int32_t, double) {
  // Reads the wall clock instead of using now, which is the application clock. Dividing as a
  // double keeps the milliseconds: 1500 ms becomes 1.5.
  static_cast<Logics_SystemTime*>(data)->Time = static_cast<double>(SystemTimeMS(nullptr)) / 1000.0;
}
void Logics_SystemTime_Dispose(void* data) { LogicsFamily_Dispose<Logics_SystemTime>(data); }

int Logics_SystemMonotonic_Initialize(LogicsBlock* block) {
  return Logics_NewPlain<Logics_Monotonic>(block, {.GetOutputPtr = Logics_SystemMonotonic_GetOutputPtr,
                                                   .GetInputPtr = Logics_SystemMonotonic_GetInputPtr,
                                                   .Work = Logics_SystemMonotonic_Work,
                                                   .Dispose = Logics_SystemMonotonic_Dispose});
}
int Logics_SystemMonotonic_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_SystemMonotonicOutputs, data, kind, pin, out);
}
int Logics_SystemMonotonic_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return NoInputs(data, kind, pin, out);
}
void Logics_SystemMonotonic_Work(void* data, int32_t, double now) { static_cast<Logics_Monotonic*>(data)->Value = now; }
void Logics_SystemMonotonic_Dispose(void* data) { LogicsFamily_Dispose<Logics_Monotonic>(data); }

// The same clock as SystemMonotonic under the pin name "Time".
int Logics_TimeSinceBoot_Initialize(LogicsBlock* block) {
  // Shares the record and all operations but GetOutputPtr with SystemMonotonic, so a change to
  // those functions affects both blocks.
  return Logics_NewPlain<Logics_Monotonic>(block, {.GetOutputPtr = Logics_TimeSinceBoot_GetOutputPtr,
                                                   .GetInputPtr = Logics_SystemMonotonic_GetInputPtr,
                                                   .Work = Logics_SystemMonotonic_Work,
                                                   .Dispose = Logics_SystemMonotonic_Dispose});
}
int Logics_TimeSinceBoot_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_TimeSinceBootOutputs, data, kind, pin, out);
}

int Logics_TimeSinceStart_Initialize(LogicsBlock* block) {
  auto* s = LogicsBlock_NewFamily<Logics_TimeSinceStart>(block, {.GetOutputPtr = Logics_TimeSinceStart_GetOutputPtr,
                                                                 .GetInputPtr = Logics_TimeSinceStart_GetInputPtr,
                                                                 .Work = Logics_TimeSinceStart_Work,
                                                                 .Dispose = Logics_TimeSinceStart_Dispose});
  if (s == nullptr) return -1;
  // Must come from the same clock as the now given to Work, since Work subtracts the two. With
  // start 12.5, a run at 20 gives 7.5.
  s->start = static_cast<double>(SystemMonotonicMS(nullptr)) / 1000.0;
  return 0;
}
int Logics_TimeSinceStart_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_TimeSinceStartOutputs, data, kind, pin, out);
}
int Logics_TimeSinceStart_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return NoInputs(data, kind, pin, out);
}
void Logics_TimeSinceStart_Work(void* data, int32_t, double now) {
  auto* s = static_cast<Logics_TimeSinceStart*>(data);
  s->Time = now - s->start;
}
void Logics_TimeSinceStart_Dispose(void* data) { LogicsFamily_Dispose<Logics_TimeSinceStart>(data); }

// --- SecondsToString ----------------------------------------------------------

int Logics_SecondsToString_Initialize(LogicsBlock* block) {
  auto* s = LogicsBlock_NewFamily<Logics_SecondsToString>(block, {.GetOutputPtr = Logics_SecondsToString_GetOutputPtr,
                                                                  .GetInputPtr = Logics_SecondsToString_GetInputPtr,
                                                                  .Work = Logics_SecondsToString_Work,
                                                                  .Dispose = Logics_SecondsToString_Dispose});
  if (s == nullptr) return -1;
  return Logics_TextInit(&s->Output);
}
int Logics_SecondsToString_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_SecondsOutputs, data, kind, pin, out);
}
int Logics_SecondsToString_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_SecondsInputs, data, kind, pin, out);
}
// Negative, NaN and huge inputs saturate to 0 .. 2^32 - 1 seconds.
void Logics_SecondsToString_Work(void* data, int32_t, double) {
  auto* s = static_cast<Logics_SecondsToString*>(data);
  // With no input the output keeps the text it had.
  if (!LogicsSlot_Connected(s->Input)) return;
  wString_Set(&s->Output, "");
  // For example, 90061 s is 1 day, 1 hour, 1 minute and 1 second.
  time_PrintFromSeconds(&s->Output, Saturate_ToUInt32(LogicsSlot_Dec(s->Input)));
}
void Logics_SecondsToString_Dispose(void* data) {
  auto* s = static_cast<Logics_SecondsToString*>(data);
  wString_Dispose(&s->Output);
  LogicsBlock_DeleteFamily(s);
}

// --- TimeToString -------------------------------------------------------------

void Logics_TimeToString_Format(wString* out, const char* format, double epoch_s, uint8_t utc) {
  // Saturating first matters because converting a double outside the integer's range, or a NaN, is
  // undefined behaviour in C++.
  const time_t t = static_cast<time_t>(Saturate_ToInt64(epoch_s));
  struct tm parts {};
  char text[Logics_TimeToString_BufferSize];
  // True means the time was broken down successfully. Both calls return null when the year does
  // not fit struct tm, which saturated extreme times can cause; strftime is then not reached. They
  // fill the caller's struct rather than a shared static one.
  const bool broken = utc == 1 ? gmtime_r(&t, &parts) != nullptr : localtime_r(&t, &parts) != nullptr;
  // strftime gives 0 and leaves the buffer undefined when the text does not fit.
  if (!broken || std::strftime(text, sizeof text, format, &parts) == 0) text[0] = '\0';
  Logics_TextReplace(out, text);
}

int Logics_TimeToString_Initialize(LogicsBlock* block) {
  auto* s = LogicsBlock_NewFamily<Logics_TimeToString>(block, {.GetOutputPtr = Logics_TimeToString_GetOutputPtr,
                                                               .GetInputPtr = Logics_TimeToString_GetInputPtr,
                                                               .Work = Logics_TimeToString_Work,
                                                               .Dispose = Logics_TimeToString_Dispose});
  if (s == nullptr) return -1;
  if (Logics_TextInit(&s->String) != 0) return -1;
  if (Logics_TextInitParam(&s->Format, block, "Format") != 0) return -1;
  LogicsBlock_GetConstant_BOOL(block, "UTC", &s->UTC);
  return 0;
}
int Logics_TimeToString_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_TimeTextOutputs, data, kind, pin, out);
}
int Logics_TimeToString_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_TimeTextInputs, data, kind, pin, out);
}
void Logics_TimeToString_Work(void* data, int32_t, double) {
  auto* s = static_cast<Logics_TimeToString*>(data);
  double when = SystemTime();  // read on every run, so a backward step is reported
  // The fraction is cut toward zero, so 1.9 becomes 1 and -1.9 becomes -1.
  if (LogicsSlot_Connected(s->TimeIn)) when = std::trunc(LogicsSlot_Dec(s->TimeIn));
  // Overwrites the format held in the record, so the parameter's text is gone after the first run
  // with a connected input.
  if (LogicsSlot_Connected(s->FormatIn)) Logics_TextReplace(&s->Format, LogicsSlot_String(s->FormatIn));
  LogicsSlot_TakeBool(s->UTCIn, &s->UTC);
  Logics_TimeToString_Format(&s->String, Logics_Text(&s->Format), when, s->UTC);
}
void Logics_TimeToString_Dispose(void* data) {
  auto* s = static_cast<Logics_TimeToString*>(data);
  // Both texts live inside the record, so they have to be released before it is.
  wString_Dispose(&s->String);
  wString_Dispose(&s->Format);
  LogicsBlock_DeleteFamily(s);
}
