// Sequencer, BinarySequencer, MultiStage and Hand0Auto.
#include "logic/blocks/Logics_Sequencing.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "core/foundation/Saturate.h"
#include "logic/blocks/Logics_Family.h"

namespace {

// --- Sequencer ----------------------------------------------------------------

constexpr LogicsPin k_SequencerOutputs[] = {
    {.name = "Enabled", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Sequencer, Enabled)},
    {.name = "Stage1", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Sequencer, Stage[0])},
    {.name = "Stage2", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Sequencer, Stage[1])},
    {.name = "Stage3", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Sequencer, Stage[2])},
    {.name = "Stage4", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Sequencer, Stage[3])},
    {.name = "Stage5", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Sequencer, Stage[4])},
    {.name = "Stage6", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Sequencer, Stage[5])},
    {.name = "StageCount", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Sequencer, StageCount)},
};
// An input entry gives the place of a LogicsSlot rather than of a value, so its kind has to agree
// with the reader Work uses on it: LogicsSlot_Bool for Enable, LogicsSlot_Dec for Input.
constexpr LogicsPin k_SequencerInputs[] = {
    {.name = "Enable", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Sequencer, EnableIn)},
    {.name = "Input", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Sequencer, InputIn)},
};
constexpr LogicsBlockOps k_SequencerOps = {
    .GetOutputPtr = Logics_Sequencer_GetOutputPtr,
    .GetInputPtr = Logics_Sequencer_GetInputPtr,
    .Work = Logics_Sequencer_Work,
    .Dispose = LogicsFamily_Dispose<Logics_Sequencer>,
};

// Both comparisons are false for a NaN x, here and in SequencerOffCondition, so a stage keeps its
// state while the input is NaN.
bool SequencerOnCondition(uint8_t mode, double x, double on) {
  return mode == Logics_SequencerMode_Rising ? x >= on : x < on;
}
// The off test uses its own threshold, which gives each stage a hysteresis. With ON 60 and OFF 40
// (rising) a stage comes on at x >= 60, goes off at x < 40 and keeps its state between them. With
// ON 40 and OFF 60 (falling) it comes on below 40 and goes off at 60 or more.
bool SequencerOffCondition(uint8_t mode, double x, double off) {
  return mode == Logics_SequencerMode_Rising ? x < off : x >= off;
}

// --- BinarySequencer ----------------------------------------------------------

constexpr LogicsPin k_BinaryOutputs[] = {
    {.name = "Stage1", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_BinarySequencer, Stage[0])},
    {.name = "Stage2", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_BinarySequencer, Stage[1])},
    {.name = "Stage3", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_BinarySequencer, Stage[2])},
    {.name = "Stage4", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_BinarySequencer, Stage[3])},
    {.name = "Effective", .kind = LogicsPin_DEC, .offset = offsetof(Logics_BinarySequencer, Effective)},
    {.name = "Remaining", .kind = LogicsPin_DEC, .offset = offsetof(Logics_BinarySequencer, Remaining)},
};
constexpr LogicsPin k_BinaryInputs[] = {
    {.name = "Input", .kind = LogicsPin_DEC, .offset = offsetof(Logics_BinarySequencer, InputIn)},
    {.name = "StageNumber", .kind = LogicsPin_DEC, .offset = offsetof(Logics_BinarySequencer, StageNumberIn)},
    {.name = "Disable", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_BinarySequencer, DisableIn)},
};
constexpr LogicsBlockOps k_BinaryOps = {
    .GetOutputPtr = Logics_BinarySequencer_GetOutputPtr,
    .GetInputPtr = Logics_BinarySequencer_GetInputPtr,
    .Work = Logics_BinarySequencer_Work,
    .Dispose = LogicsFamily_Dispose<Logics_BinarySequencer>,
};

// Kept as a double because it limits the stage number, which is a DEC value and may arrive from a
// pin.
constexpr double k_BinaryMaxStages = Logics_BinarySequencer_Stages;
// The Type value that selects the rounding-up branch in Work; every other value takes the
// rounding-down branch.
constexpr int32_t k_BinaryUpward = 1;

// --- MultiStage ---------------------------------------------------------------

constexpr LogicsPin k_MultiOutputs[] = {
    {.name = "Active", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, Active)},
    {.name = "Stage1", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, Stage[0])},
    {.name = "Stage2", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, Stage[1])},
    {.name = "Stage3", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, Stage[2])},
    {.name = "Stage4", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, Stage[3])},
    {.name = "Stage5", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, Stage[4])},
    {.name = "Stage6", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, Stage[5])},
    {.name = "Stage7", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, Stage[6])},
    {.name = "Stage8", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, Stage[7])},
    {.name = "CurrentStage", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MultiStage, CurrentStage)},
    {.name = "TimeToNext", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MultiStage, TimeToNext)},
};
// Pin names count stages from 1 and the arrays from 0: Stage1Time fills StageTimeIn[0], which Work
// copies to StageTime[0]. A new stage needs an entry here and in the outputs as well as the larger
// array.
constexpr LogicsPin k_MultiInputs[] = {
    {.name = "Enabled", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, EnabledIn)},
    {.name = "Pause", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, PauseIn)},
    {.name = "NextStage", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, NextStageIn)},
    {.name = "Inhibit", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_MultiStage, InhibitIn)},
    {.name = "ForceStage", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MultiStage, ForceStageIn)},
    {.name = "Stage1Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MultiStage, StageTimeIn[0])},
    {.name = "Stage2Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MultiStage, StageTimeIn[1])},
    {.name = "Stage3Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MultiStage, StageTimeIn[2])},
    {.name = "Stage4Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MultiStage, StageTimeIn[3])},
    {.name = "Stage5Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MultiStage, StageTimeIn[4])},
    {.name = "Stage6Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MultiStage, StageTimeIn[5])},
    {.name = "Stage7Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MultiStage, StageTimeIn[6])},
    {.name = "Stage8Time", .kind = LogicsPin_DEC, .offset = offsetof(Logics_MultiStage, StageTimeIn[7])},
};
constexpr LogicsBlockOps k_MultiOps = {
    .GetOutputPtr = Logics_MultiStage_GetOutputPtr,
    .GetInputPtr = Logics_MultiStage_GetInputPtr,
    .Work = Logics_MultiStage_Work,
    .Dispose = LogicsFamily_Dispose<Logics_MultiStage>,
};

// A stage whose time is not 0 but not above 0 either (negative, or NaN from a
// pin) runs for this long.
constexpr double k_MultiFallbackStageTime = 1;
// The wait before the candidates are tried again when no stage has a time.
constexpr double k_MultiIdleRetry = 1;

void MultiAllOff(Logics_MultiStage* m) {
  for (uint8_t& s : m->Stage) s = 0;
}

// The timing is held from now: the stage keeps what remains of it.
void MultiHoldFrom(Logics_MultiStage* m, double now) {
  // What remains may be negative when the hold begins in a gap, because the stage has already run
  // out. It stays negative while held, so the stage still counts as ended after release.
  m->frozen = 1;
  m->frozenRemaining = m->stageEnd - now;
  m->frozenAt = now;
}

// Pause and Inhibit hold the timing: the stage keeps its remaining time and a
// gap between stages keeps its own. Nothing is held before the cycle starts,
// so the first stage starts and is then held.
void MultiFreeze(Logics_MultiStage* m, bool hold, double now) {
  // Releasing a hold changes neither stageEnd nor pauseEnd: the held runs have already moved them,
  // so timing simply goes on from the last of those.
  if (!hold || m->stageEnd == 0) {
    m->frozen = 0;
    m->frozenRemaining = 0;
    return;
  }
  // The first held run only records what remains; the shifting starts with the next run.
  if (!m->frozen) {
    MultiHoldFrom(m, now);
    return;
  }
  // The gap moves by the time since the previous held run, and stageEnd is rebuilt from the
  // recorded remainder. A stage due at 100 and held from 94 has 6 left, so a run at 97 sets its
  // end to 103. frozenAt must be updated after pauseEnd has used it, or the gap would not move at
  // all.
  if (m->pauseEnd != 0) m->pauseEnd += now - m->frozenAt;
  m->frozenAt = now;
  m->stageEnd = now + m->frozenRemaining;
}

// The next stage with a time: up to eight candidates after the current one (at
// the very start each candidate is the first stage); none: index -1 and a
// retry in a second. A stage that starts while the timing is held is held
// from its full time.
void MultiAdvance(Logics_MultiStage* m, double now, bool hold) {
  // Clearing pauseEnd ends the gap, which lets Work write the stage outputs again in this same
  // run.
  m->pauseEnd = 0;
  // Has to be read before stageEnd is overwritten below, since a stageEnd of 0 is the only mark of
  // a cycle that has not started.
  bool start = m->stageEnd == 0;
  int32_t previous = m->index;
  m->index = -1;
  m->stageEnd = now + k_MultiIdleRetry;
  for (int i = 0; i < Logics_MultiStage_Stages; ++i) {
    // The search wraps after the last stage, and its last candidate is the current stage itself,
    // so a lone stage with a time follows itself. With index 5 and no time for stages 7 and 8,
    // candidates 6 and 7 are passed over and 0, the first stage, is taken. If the first stage has
    // no time at the start, index becomes -1, and the retry then goes on from candidate 0 to the
    // later stages.
    int32_t candidate = start ? 0 : (previous < 0 ? 0 : (previous + 1) % Logics_MultiStage_Stages);
    double time = m->StageTime[candidate];
    // NaN differs from 0, so it passes this test, then fails time > 0 and gets the fallback time.
    if (time != 0) {
      m->index = candidate;
      m->stageEnd = now + (time > 0 ? time : k_MultiFallbackStageTime);
      break;
    }
    previous = candidate;
  }
  // Done last, so that the remainder recorded is the full time of the stage just chosen, or the
  // full retry wait when there is none.
  if (hold) MultiHoldFrom(m, now);
}

// --- Hand0Auto ----------------------------------------------------------------

constexpr LogicsPin k_HandOutputs[] = {
    {.name = "Hand", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Hand0Auto, Hand)},
    {.name = "Off", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Hand0Auto, Off)},
    {.name = "Auto", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Hand0Auto, Auto)},
    {.name = "Overriden", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Hand0Auto, Overriden)},
    {.name = "Value", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Hand0Auto, Value)},
};
constexpr LogicsPin k_HandInputs[] = {
    {.name = "HandInput", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Hand0Auto, HandInput)},
    {.name = "OffInput", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Hand0Auto, OffInput)},
    {.name = "AutoInput", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Hand0Auto, AutoInput)},
    {.name = "HandOverride", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Hand0Auto, HandOverride)},
    {.name = "OffOverride", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Hand0Auto, OffOverride)},
    {.name = "AutoOverride", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Hand0Auto, AutoOverride)},
    {.name = "OverrideValue", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Hand0Auto, OverrideValue)},
};
constexpr LogicsBlockOps k_HandOps = {
    .GetOutputPtr = Logics_Hand0Auto_GetOutputPtr,
    .GetInputPtr = Logics_Hand0Auto_GetInputPtr,
    .Work = Logics_Hand0Auto_Work,
    .Dispose = LogicsFamily_Dispose<Logics_Hand0Auto>,
};

// Positions and their Value numbers.
enum Hand0AutoPosition : int32_t {
  // These numbers are also the indexes into the override and input arrays in Work and the numbers
  // put out as Value, so they must stay consecutive from 0 and in the order of those arrays.
  Hand0Auto_Hand = 0,
  Hand0Auto_Off = 1,
  Hand0Auto_Auto = 2,
};

// Sets one output and clears none: Work zeroes all three beforehand, and its last step relies on
// this to switch on several positions together. Any number other than hand or off selects Auto.
void HandSelect(Logics_Hand0Auto* h, int32_t position) {
  switch (position) {
    case Hand0Auto_Hand: h->Hand = 1; break;
    case Hand0Auto_Off: h->Off = 1; break;
    default: h->Auto = 1; break;
  }
}

}  // namespace

// --- Sequencer ----------------------------------------------------------------

int Logics_Sequencer_Initialize(LogicsBlock* block) {
  auto* s = LogicsBlock_NewFamily<Logics_Sequencer>(block, k_SequencerOps);
  if (s == nullptr) return -1;
  s->MinOn = Logics_ParamDec(block, "MinOn", 1);
  s->MinOff = Logics_ParamDec(block, "MinOff", 1);
  s->StageDelayOn = Logics_ParamDec(block, "StageDelayOn", 2);
  s->StageDelayOff = Logics_ParamDec(block, "StageDelayOff", 1);
  for (int i = 0; i < Logics_Sequencer_Stages; ++i) {
    char key[16];
    snprintf(key, sizeof key, "Stage%i_ON", i + 1);
    LogicsBlock_GetConstant_WLDEC(block, key, &s->on[i]);
    snprintf(key, sizeof key, "Stage%i_OFF", i + 1);
    LogicsBlock_GetConstant_WLDEC(block, key, &s->off[i]);
    // The order of the two thresholds decides the direction of the stage. Equal thresholds, or a
    // NaN in either, fail both comparisons and leave the stage disabled, so Work passes over it.
    s->mode[i] = s->off[i] < s->on[i]   ? Logics_SequencerMode_Rising
                 : s->on[i] < s->off[i] ? Logics_SequencerMode_Falling
                                        : Logics_SequencerMode_Disabled;
  }
  return 0;
}

int Logics_Sequencer_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_SequencerOutputs, data, kind, pin, out);
}

int Logics_Sequencer_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_SequencerInputs, data, kind, pin, out);
}

// Each run moves a stage by at most one switch. Two timers limit it: holdUntil belongs to one
// stage and keeps its new state for a minimum time, while nextOn and nextOff are shared by the
// stages and space their switching.
void Logics_Sequencer_Work(void* data, int32_t, double now) {
  auto* s = static_cast<Logics_Sequencer*>(data);
  // With Enable unconnected, a connected Input is enough to enable the block.
  bool enabled =
      LogicsSlot_Connected(s->EnableIn) ? LogicsSlot_Bool(s->EnableIn) != 0 : LogicsSlot_Connected(s->InputIn);
  if (!enabled) {
    // The outputs are cleared once, on the run where the block becomes disabled. nextOn and
    // nextOff are not cleared, so the spacing between stages still applies if the block is enabled
    // again at once.
    if (s->Enabled) {
      s->Enabled = 0;
      for (int i = 0; i < Logics_Sequencer_Stages; ++i) {
        s->Stage[i] = 0;
        s->holdUntil[i] = 0;
      }
      s->StageCount = 0;
    }
    return;
  }
  s->Enabled = 1;
  // Counted afresh on each run from the stages that are on after their switching step below.
  s->StageCount = 0;
  if (!LogicsSlot_Connected(s->InputIn)) return;
  double x = LogicsSlot_Dec(s->InputIn);
  for (int i = 0; i < Logics_Sequencer_Stages; ++i) {
    uint8_t mode = s->mode[i];
    if (mode == Logics_SequencerMode_Disabled) continue;
    // The run that finds the hold expired only clears it; the thresholds are tested again from the
    // next run. With MinOn 1, a stage switched on at 10 is released by the first run at 11 or
    // later and can go off on the run after that.
    if (s->holdUntil[i] != 0) {
      // A stage that just switched keeps its state for MinOn or MinOff.
      if (now >= s->holdUntil[i]) s->holdUntil[i] = 0;
    } else if (!s->Stage[i]) {
      // The shared nextOn is moved within the loop, so with a StageDelayOn above 0 only one stage
      // comes on in a run, the lowest numbered first. At the default of 2, three stages called for
      // together at 10 come on no earlier than 10, 12 and 14.
      if (SequencerOnCondition(mode, x, s->on[i]) && now >= s->nextOn) {
        s->Stage[i] = 1;
        s->holdUntil[i] = now + s->MinOn;
        s->nextOn = now + s->StageDelayOn;
      }
    } else if (SequencerOffCondition(mode, x, s->off[i]) && now >= s->nextOff) {
      s->Stage[i] = 0;
      s->holdUntil[i] = now + s->MinOff;
      s->nextOff = now + s->StageDelayOff;
    }
    if (s->Stage[i]) s->StageCount += 1;
  }
}

// --- BinarySequencer ----------------------------------------------------------

int Logics_BinarySequencer_Initialize(LogicsBlock* block) {
  auto* b = LogicsBlock_NewFamily<Logics_BinarySequencer>(block, k_BinaryOps);
  if (b == nullptr) return -1;
  LogicsBlock_GetConstant_WLDEC(block, "StageNumber", &b->StageNumber);
  LogicsBlock_GetConstant_ENUM(block, "Type", &b->Type);
  return 0;
}

int Logics_BinarySequencer_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_BinaryOutputs, data, kind, pin, out);
}

int Logics_BinarySequencer_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_BinaryInputs, data, kind, pin, out);
}

// Turns a percentage into a binary code whose bits drive the stages, stage k + 1 having the weight
// 2^k. Effective reports the percentage the code stands for, and Remaining how far it is from the
// demand. While Input is unconnected the outputs keep their last values.
void Logics_BinarySequencer_Work(void* data, int32_t, double) {
  auto* b = static_cast<Logics_BinarySequencer*>(data);
  if (!LogicsSlot_Connected(b->InputIn)) return;
  LogicsSlot_TakeDec(b->StageNumberIn, &b->StageNumber);
  double n = b->StageNumber;
  // Both codings divide by a value derived from 2^n, and the block works from more than one stage
  // upward; at 1 or less the stages are cleared.
  if (!(n > 1)) {  // NaN as well
    for (uint8_t& s : b->Stage) s = 0;
    b->Effective = 0;
    b->Remaining = 0;
    return;
  }
  // The demand is a percentage: below 0 (or NaN) it asks for nothing.
  double e = LogicsSlot_Dec(b->InputIn);
  if (!(e > 0)) e = 0;
  // Full demand is handled before the coding, so the divisions below see only demands from 0 up
  // to, but not including, 100.
  if (e >= 100) {
    // Full demand sets the stages in use; the others keep their state.
    b->Stage[0] = 1;
    b->Stage[1] = 1;
    if (n > 2) b->Stage[2] = 1;
    if (n > 3) b->Stage[3] = 1;
    b->Effective = 100;
    b->Remaining = 0;
    return;
  }
  if (n > k_BinaryMaxStages) n = k_BinaryMaxStages;
  double N = std::pow(2.0, n);
  int32_t a;
  if (b->Type == k_BinaryUpward) {
    // Rounds up to the next step. With n = 3, N is 8 and h is 100 / 7 = 14.29; a demand of 50
    // gives floor(3.5) + 1 = 4, so stage 3 alone is on, Effective is 57.14 and Remaining is 7.14.
    // Here Remaining is the surplus over the demand.
    double h = 100 / (N - 1);
    a = 1 + Saturate_ToInt32(std::floor(e / h));
    b->Effective = a * h;
    b->Remaining = b->Effective - e;
  } else {
    // Splits the demand into N equal bands, one for each code from 0 to N - 1, but scales
    // Effective by N - 1 so that the highest code stands for 100. With n = 3 the bands are 12.5
    // wide: a demand of 30 gives code 2, so stage 2 alone is on, Effective is 28.57 and Remaining
    // is 1.43.
    double h = 100 / N;
    a = Saturate_ToInt32(std::floor(e / h));
    b->Effective = a * 100 / (N - 1);
    b->Remaining = e - b->Effective;
  }
  // Bit k of the code is stage k + 1, so a code of 5 (binary 101) switches on stages 1 and 3.
  for (int k = 0; k < Logics_BinarySequencer_Stages; ++k) b->Stage[k] = (a >> k) & 1;
}

// --- MultiStage ---------------------------------------------------------------

int Logics_MultiStage_Initialize(LogicsBlock* block) {
  auto* m = LogicsBlock_NewFamily<Logics_MultiStage>(block, k_MultiOps);
  if (m == nullptr) return -1;
  m->Delay = Logics_ParamDec(block, "Delay", 1);
  for (int i = 0; i < Logics_MultiStage_Stages; ++i) {
    char key[16];
    snprintf(key, sizeof key, "Stage%iTime", i + 1);
    m->StageTime[i] = Logics_ParamDec(block, key, 10);
  }
  // No stage is current until MultiAdvance chooses one; a negative index is reported as
  // CurrentStage 0 and matches no stage output.
  m->index = -1;
  return 0;
}

int Logics_MultiStage_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_MultiOutputs, data, kind, pin, out);
}

int Logics_MultiStage_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_MultiInputs, data, kind, pin, out);
}

// Steps through the stages by comparing the clock with stageEnd, and with pauseEnd during a gap.
// The order matters: holds move those times first, then a forced stage may end the run, then
// NextStage and expiry advance the cycle, and the outputs are written last from index.
void Logics_MultiStage_Work(void* data, int32_t, double now) {
  auto* m = static_cast<Logics_MultiStage*>(data);
  if (LogicsSlot_Connected(m->EnabledIn) && LogicsSlot_Bool(m->EnabledIn) == 0) {
    m->Active = 0;
    MultiAllOff(m);
    // A stageEnd of 0 marks the cycle as not started: on the next enabled run MultiFreeze drops
    // any hold left over, and MultiAdvance clears any gap left over when it picks a stage.
    m->index = 0;
    m->stageEnd = 0;
    m->CurrentStage = 0;
    m->TimeToNext = 0;
    return;
  }
  bool inhibit = LogicsSlot_IsTrue(m->InhibitIn);
  bool hold = inhibit || LogicsSlot_IsTrue(m->PauseIn);
  // Has to come before the expiry test below, which would otherwise let a held stage run out
  // against the moving clock.
  MultiFreeze(m, hold, now);
  // A new time counts from the next start of its stage; the stage now running keeps the stageEnd
  // it was given.
  for (int i = 0; i < Logics_MultiStage_Stages; ++i) LogicsSlot_TakeDec(m->StageTimeIn[i], &m->StageTime[i]);

  if (LogicsSlot_Connected(m->ForceStageIn)) {
    double force = LogicsSlot_Dec(m->ForceStageIn);
    // Values outside the range, 0 and NaN among them, leave the cycle in charge. A forced run
    // returns before the NextStage, expiry and Inhibit steps and leaves index and stageEnd alone,
    // so the cycle goes on from them once forcing ends.
    if (force >= 1 && force <= Logics_MultiStage_Stages) {
      for (int k = 0; k < Logics_MultiStage_Stages; ++k) m->Stage[k] = (k + 1) == force;
      m->TimeToNext = 0;
      m->CurrentStage = force;
      return;
    }
  }

  bool next = LogicsSlot_IsTrue(m->NextStageIn);
  // Only the change to 1 ends the stage; a pin that stays at 1 does not skip a stage on each run.
  if (next && !m->nextStageEdge) {
    m->stageEnd = now;
    // Without this, the next held run would rebuild stageEnd from the old remainder and undo the
    // skip.
    if (m->frozen) m->frozenRemaining = 0;
  }
  m->nextStageEdge = next;

  if (m->stageEnd == 0 || now >= m->stageEnd) {
    // The very first start has no stage before it and so no gap. Otherwise the gap begins on the
    // run that finds the stage expired, and MultiAdvance waits for a later run at or after
    // pauseEnd.
    if (m->stageEnd > 0 && m->Delay > 0) {
      // A gap with every stage off comes between two stages.
      if (m->pauseEnd == 0) {
        MultiAllOff(m);
        m->pauseEnd = now + m->Delay;
      } else if (now >= m->pauseEnd) {
        MultiAdvance(m, now, hold);
      }
    } else {
      MultiAdvance(m, now, hold);
    }
  }

  if (m->index < 0) {
    m->CurrentStage = 0;
    m->TimeToNext = 0;
  } else {
    m->CurrentStage = m->index + 1;
    // Delay is included because the next stage starts only after the gap. For a stage ending at
    // 100 with a Delay of 5, the value is 7 at 98 and 3 at 102, inside the gap; index still names
    // the ended stage until MultiAdvance runs.
    m->TimeToNext = m->stageEnd - now + m->Delay;
  }
  // Inhibit has already held the timing through MultiFreeze; here it only blanks the outputs, so
  // the same stage returns with its remaining time afterwards.
  if (inhibit) {
    m->Active = 0;
    m->CurrentStage = 0;
    MultiAllOff(m);
    return;
  }
  // Outside a gap the outputs are rewritten from index on each run, which brings the current stage
  // back after Inhibit or a forced stage.
  if (m->pauseEnd == 0) {
    for (int k = 0; k < Logics_MultiStage_Stages; ++k) m->Stage[k] = m->index == k;
  }
  m->Active = 1;
}

// --- Hand0Auto ----------------------------------------------------------------

int Logics_Hand0Auto_Initialize(LogicsBlock* block) { return Logics_NewPlain<Logics_Hand0Auto>(block, k_HandOps); }

int Logics_Hand0Auto_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_HandOutputs, data, kind, pin, out);
}

int Logics_Hand0Auto_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_HandInputs, data, kind, pin, out);
}

// Decides afresh on each run, with no memory of the last position. The sources are tried in
// falling priority: the override pins, OverrideValue, the plain inputs, then the unconnected
// inputs. Overriden is set only by the first two.
void Logics_Hand0Auto_Work(void* data, int32_t, double) {
  auto* h = static_cast<Logics_Hand0Auto*>(data);
  h->Hand = h->Off = h->Auto = h->Overriden = 0;
  h->Value = 0;

  const LogicsSlot overrides[] = {h->HandOverride, h->OffOverride, h->AutoOverride};
  // The first pin at 1 wins, so hand goes before off and off before auto; the plain inputs below
  // follow the same order.
  for (int32_t position = Hand0Auto_Hand; position <= Hand0Auto_Auto; ++position) {
    if (LogicsSlot_IsTrue(overrides[position])) {
      HandSelect(h, position);
      h->Overriden = 1;
      h->Value = position;
      return;
    }
  }

  if (LogicsSlot_Connected(h->OverrideValue)) {
    double v = LogicsSlot_Dec(h->OverrideValue);
    // NaN is no override value (it would saturate to 0, the hand position).
    int32_t m = std::isnan(v) ? -1 : Saturate_ToInt32(v);
    // Negative numbers mean no override and fall through to the plain inputs. Numbers above 2
    // select Auto, but Value still reports the number itself: 5 gives Auto with Value 5.
    if (m >= 0) {
      HandSelect(h, m >= Hand0Auto_Auto ? Hand0Auto_Auto : m);
      h->Overriden = 1;
      h->Value = m;
      return;
    }
  }

  const LogicsSlot inputs[] = {h->HandInput, h->OffInput, h->AutoInput};
  for (int32_t position = Hand0Auto_Hand; position <= Hand0Auto_Auto; ++position) {
    if (LogicsSlot_IsTrue(inputs[position])) {
      HandSelect(h, position);
      h->Value = position;
      return;
    }
  }
  // None is 1: every position whose input is unconnected; all connected: Auto.
  bool any = false;
  // There is no return in this loop, so several outputs can be 1 together and Value ends as the
  // highest of them. With only HandInput connected and at 0, Off and Auto are both 1 and Value is
  // 2.
  for (int32_t position = Hand0Auto_Hand; position <= Hand0Auto_Auto; ++position) {
    if (!LogicsSlot_Connected(inputs[position])) {
      HandSelect(h, position);
      h->Value = position;
      any = true;
    }
  }
  if (!any) {
    HandSelect(h, Hand0Auto_Auto);
    h->Value = Hand0Auto_Auto;
  }
}
