/*
 * Supplies the small logic blocks: gates, inverters, switches that remember their state,
 * selectors, text joining and number comparison. Each family follows one pattern: Initialize
 * creates a record and loads its parameters or stored state, the pin lookups turn a kind and name
 * into an address inside that record, and Work reads the input slots and writes Output in place.
 * Since other blocks are connected to the address of Output, a Work that returns early leaves its
 * last value visible. The families differ mainly in what they do with unconnected inputs and with
 * bytes other than 0 and 1.
 */
#include "logic/blocks/Logics_Logic.h"

#include <cstddef>
#include <string>

#include "logic/blocks/Logics_Family.h"

namespace {

// --- pin tables ---------------------------------------------------------------

constexpr LogicsPin k_GateOutputs[] = {
    {.name = "Output", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Gate, Output)},
};
// AND, OR and XOR share the Logics_Gate record and therefore these tables; a pin added here
// appears on all three.
constexpr LogicsPin k_GateInputs[] = {
    {.name = "Input1", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Gate, Input1)},
    {.name = "Input2", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Gate, Input2)},
};

constexpr LogicsPin k_NotOutputs[] = {
    {.name = "Output", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Not, Output)},
};
// Shared by NOT and Inverter, which use the same record and differ only in Work.
constexpr LogicsPin k_NotInputs[] = {
    {.name = "Input", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Not, Input)},
};

constexpr LogicsPin k_ToggleOutputs[] = {
    {.name = "Output", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_ToggleSwitch, Output)},
};
constexpr LogicsPin k_ToggleInputs[] = {
    {.name = "Input", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_ToggleSwitch, Input)},
};

constexpr LogicsPin k_OnOffOutputs[] = {
    {.name = "Output", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_OnOff, Output)},
};
// The table order has no bearing on priority; Logics_OnOff_Work decides that On comes before Off
// and Off before Trigger.
constexpr LogicsPin k_OnOffInputs[] = {
    {.name = "On", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_OnOff, On)},
    {.name = "Off", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_OnOff, Off)},
    {.name = "Trigger", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_OnOff, Trigger)},
};

constexpr LogicsPin k_DecSelOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(Logics_DecimalSelector, Output)},
};
// "Input1" and "Input2" name both a pin and a parameter of the block. The offsets here lead to the
// slots; the parameter values live in the separate fields Input1Value and Input2Value.
constexpr LogicsPin k_DecSelInputs[] = {
    {.name = "Select", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_DecimalSelector, Select)},
    {.name = "Input1", .kind = LogicsPin_DEC, .offset = offsetof(Logics_DecimalSelector, Input1)},
    {.name = "Input2", .kind = LogicsPin_DEC, .offset = offsetof(Logics_DecimalSelector, Input2)},
};

constexpr LogicsPin k_StrSelOutputs[] = {
    {.name = "Output", .kind = LogicsPin_STRING, .offset = offsetof(Logics_StringSelector, Output)},
};
// The two text pins have same-named parameters as well, kept in Input1Text and Input2Text.
constexpr LogicsPin k_StrSelInputs[] = {
    {.name = "Select", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_StringSelector, Select)},
    {.name = "Input1", .kind = LogicsPin_STRING, .offset = offsetof(Logics_StringSelector, Input1)},
    {.name = "Input2", .kind = LogicsPin_STRING, .offset = offsetof(Logics_StringSelector, Input2)},
};

constexpr LogicsPin k_ConcatOutputs[] = {
    {.name = "Output", .kind = LogicsPin_STRING, .offset = offsetof(Logics_StringConcat, Output)},
};
constexpr LogicsPin k_ConcatInputs[] = {
    {.name = "Input1", .kind = LogicsPin_STRING, .offset = offsetof(Logics_StringConcat, Input1)},
    {.name = "Input2", .kind = LogicsPin_STRING, .offset = offsetof(Logics_StringConcat, Input2)},
};

constexpr LogicsPin k_IfOutputs[] = {
    {.name = "Output", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_If, Output)},
};
constexpr LogicsPin k_IfInputs[] = {
    {.name = "Input1", .kind = LogicsPin_DEC, .offset = offsetof(Logics_If, Input1)},
    {.name = "Input2", .kind = LogicsPin_DEC, .offset = offsetof(Logics_If, Input2)},
};

// --- gates --------------------------------------------------------------------

// A gate input after its invert flag: true only on exactly 1, or exactly 0 when
// inverted (an unconnected input reads 0).
bool GateInput(LogicsSlot slot, uint8_t invert) {
  // A byte other than 0 or 1 fails both tests: a 2 counts as false whether or not the input is
  // inverted.
  uint8_t b = LogicsSlot_Bool(slot);
  return invert != 0 ? b == 0 : b == 1;
}

// XOR takes the bytes as they are; an inverted input becomes 1 when it was 0, else 0.
uint8_t XorInput(LogicsSlot slot, uint8_t invert) {
  uint8_t b = LogicsSlot_Bool(slot);
  // Without inversion the raw byte is passed on, so XOR sees 2 and 1 as different, while GateInput
  // would reduce the 2 to false.
  return invert != 0 ? (b == 0 ? 1 : 0) : b;
}

// Common start of the three gates. The operations come from the caller, because they alone tell an
// AND from an OR or XOR once the record exists. The invert flags are copied into the record here,
// and Work uses those copies.
int GateInitialize(LogicsBlock* block, const LogicsBlockOps& ops) {
  auto* g = LogicsBlock_NewFamily<Logics_Gate>(block, ops);
  if (g == nullptr) return -1;
  LogicsBlock_GetConstant_BOOL(block, "InvertInput1", &g->InvertInput1);
  LogicsBlock_GetConstant_BOOL(block, "InvertInput2", &g->InvertInput2);
  LogicsBlock_GetConstant_BOOL(block, "InvertOutput", &g->InvertOutput);
  return 0;
}

// Comparing with != flips the value exactly when the invert flag is set: true with the flag gives
// 0, false with it gives 1. Testing the flag against 0 first makes any nonzero byte count as set,
// and the result is always 0 or 1.
uint8_t GateResult(const Logics_Gate* g, bool value) { return (value != (g->InvertOutput != 0)) ? 1 : 0; }

}  // namespace

int Logics_AND_Initialize(LogicsBlock* block) {
  return GateInitialize(block, {.GetOutputPtr = Logics_AND_GetOutputPtr,
                                .GetInputPtr = Logics_AND_GetInputPtr,
                                .Work = Logics_AND_Work,
                                .Dispose = Logics_AND_Dispose});
}
// The address handed out lies inside the block's record, so it stays good until Dispose and needs
// no new lookup after each Work. The same holds for the other families here.
int Logics_AND_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_GateOutputs, data, kind, pin, out);
}
int Logics_AND_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_GateInputs, data, kind, pin, out);
}
void Logics_AND_Work(void* data, int32_t, double) {
  auto* g = static_cast<Logics_Gate*>(data);
  // An unconnected input reads 0 and so blocks the AND, unless its invert flag turns it into true.
  // For example, Input1 = 1 and Input2 unconnected with InvertInput2 set gives true && true, so
  // Output is 1, or 0 when InvertOutput is set too.
  g->Output = GateResult(g, GateInput(g->Input1, g->InvertInput1) && GateInput(g->Input2, g->InvertInput2));
}
void Logics_AND_Dispose(void* data) { LogicsFamily_Dispose<Logics_Gate>(data); }

int Logics_OR_Initialize(LogicsBlock* block) {
  return GateInitialize(block, {.GetOutputPtr = Logics_OR_GetOutputPtr,
                                .GetInputPtr = Logics_OR_GetInputPtr,
                                .Work = Logics_OR_Work,
                                .Dispose = Logics_OR_Dispose});
}
int Logics_OR_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_GateOutputs, data, kind, pin, out);
}
int Logics_OR_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_GateInputs, data, kind, pin, out);
}
void Logics_OR_Work(void* data, int32_t, double) {
  auto* g = static_cast<Logics_Gate*>(data);
  // One unconnected input with its invert flag set is enough to hold this at true before
  // InvertOutput is applied.
  g->Output = GateResult(g, GateInput(g->Input1, g->InvertInput1) || GateInput(g->Input2, g->InvertInput2));
}
void Logics_OR_Dispose(void* data) { LogicsFamily_Dispose<Logics_Gate>(data); }

int Logics_XOR_Initialize(LogicsBlock* block) {
  return GateInitialize(block, {.GetOutputPtr = Logics_XOR_GetOutputPtr,
                                .GetInputPtr = Logics_XOR_GetInputPtr,
                                .Work = Logics_XOR_Work,
                                .Dispose = Logics_XOR_Dispose});
}
int Logics_XOR_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_GateOutputs, data, kind, pin, out);
}
int Logics_XOR_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_GateInputs, data, kind, pin, out);
}
void Logics_XOR_Work(void* data, int32_t, double) {
  auto* g = static_cast<Logics_Gate*>(data);
  // The inputs are compared as bytes, not as truth values: 2 and 1 give 1, while 2 and 2 give 0.
  // Two unconnected inputs are equal and give 0, or 1 if just one of them is inverted.
  g->Output = GateResult(g, XorInput(g->Input1, g->InvertInput1) != XorInput(g->Input2, g->InvertInput2));
}
void Logics_XOR_Dispose(void* data) { LogicsFamily_Dispose<Logics_Gate>(data); }

// --- NOT and Inverter ---------------------------------------------------------

int Logics_NOT_Initialize(LogicsBlock* block) {
  // NOT has no parameters and no stored state, so creating the record is all there is to do.
  return Logics_NewPlain<Logics_Not>(block, {.GetOutputPtr = Logics_NOT_GetOutputPtr,
                                             .GetInputPtr = Logics_NOT_GetInputPtr,
                                             .Work = Logics_NOT_Work,
                                             .Dispose = Logics_NOT_Dispose});
}
int Logics_NOT_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_NotOutputs, data, kind, pin, out);
}
int Logics_NOT_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_NotInputs, data, kind, pin, out);
}
// An unconnected NOT gives false.
void Logics_NOT_Work(void* data, int32_t, double) {
  auto* n = static_cast<Logics_Not*>(data);
  // The conditional applies to the whole && expression, so an unconnected input ends in 0 and not
  // in the inverse of the 0 it would read as.
  n->Output = LogicsSlot_Connected(n->Input) && !LogicsSlot_IsTrue(n->Input) ? 1 : 0;
}
void Logics_NOT_Dispose(void* data) { LogicsFamily_Dispose<Logics_Not>(data); }

int Logics_Inverter_Initialize(LogicsBlock* block) {
  // The record type is the same as for NOT, but the operations must be Inverter's own: the two
  // Work functions disagree on an unconnected input.
  return Logics_NewPlain<Logics_Not>(block, {.GetOutputPtr = Logics_Inverter_GetOutputPtr,
                                             .GetInputPtr = Logics_Inverter_GetInputPtr,
                                             .Work = Logics_Inverter_Work,
                                             .Dispose = Logics_Inverter_Dispose});
}
int Logics_Inverter_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_NotOutputs, data, kind, pin, out);
}
int Logics_Inverter_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_NotInputs, data, kind, pin, out);
}
// Unlike NOT, an unconnected Inverter keeps its last Output.
void Logics_Inverter_Work(void* data, int32_t, double) {
  auto* n = static_cast<Logics_Not*>(data);
  // Returning before the write is what keeps the old Output; dropping this test would make an
  // unconnected input be inverted like any other.
  if (!LogicsSlot_Connected(n->Input)) return;
  n->Output = LogicsSlot_IsTrue(n->Input) ? 0 : 1;
}
void Logics_Inverter_Dispose(void* data) { LogicsFamily_Dispose<Logics_Not>(data); }

// --- ToggleSwitch -------------------------------------------------------------

int Logics_ToggleSwitch_Initialize(LogicsBlock* block) {
  auto* t = LogicsBlock_NewFamily<Logics_ToggleSwitch>(block, {.GetOutputPtr = Logics_ToggleSwitch_GetOutputPtr,
                                                               .GetInputPtr = Logics_ToggleSwitch_GetInputPtr,
                                                               .Work = Logics_ToggleSwitch_Work,
                                                               .Dispose = Logics_ToggleSwitch_Dispose});
  if (t == nullptr) return -1;
  // MinTime is added to the clock value given to Work, so it is in the clock's unit. It is how
  // long the input must hold before the switch toggles, 0.1 when the parameter is missing.
  t->MinTime = Logics_ParamDec(block, "MinTime", 0.1);
  LogicsBlock_GetConstant_BOOL(block, "InvertInput", &t->InvertInput);
  LogicsBlock_GetConstant_BOOL(block, "InvertOutput", &t->InvertOutput);
  // Brings back the state saved by the last toggle under the same key "output" that Work writes;
  // the two keys must stay equal.
  LogicsBlock_GetStorage_BOOL(block, "output", &t->Output);
  return 0;
}
int Logics_ToggleSwitch_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_ToggleOutputs, data, kind, pin, out);
}
int Logics_ToggleSwitch_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_ToggleInputs, data, kind, pin, out);
}
// Toggles once per press, after the input has held for MinTime. With MinTime 0.1 and the input
// turning 1 at 10.0, that pass sets the deadline to 10.1, a pass at 10.05 waits, and the first
// pass at or after 10.1 toggles and latches. The latch then blocks further toggles until the input
// is 0 again.
void Logics_ToggleSwitch_Work(void* data, int32_t, double now) {
  auto* t = static_cast<Logics_ToggleSwitch*>(data);
  // An unconnected input freezes the state machine: a running deadline and the latch both stay as
  // they are.
  if (!LogicsSlot_Connected(t->Input)) return;
  uint8_t in = LogicsSlot_Bool(t->Input);
  // Tested before anything else, so that a button held down does not start a new deadline and
  // toggle again every MinTime. Only an exact 0 releases it.
  if (t->latched != 0) {  // toggled: wait for the release
    if (in == 0) t->latched = 0;
    return;
  }
  // Any interruption before the deadline clears it, so short pulses do not add up: the next press
  // waits the full MinTime again. A byte such as 2 also counts as an interruption.
  if (in != 1) {
    t->deadline = 0;
    return;
  }
  // A deadline of 0 means that no press is being timed. The pass that sets it never toggles, so
  // even a MinTime of 0 needs a second pass with the input at 1.
  if (t->deadline == 0) {
    t->deadline = now + t->MinTime;
    return;
  }
  if (now < t->deadline) return;
  // The latch is set and the deadline cleared together, which leaves the timer ready for the next
  // press once the latch is released.
  t->latched = 1;
  t->deadline = 0;
  t->Output = t->Output != 0 ? 0 : 1;
  // Saved only on a toggle, not on every pass, and with the deferred mode, so the write need not
  // happen at once.
  LogicsStore_PutBool(t->block, "output", t->Output, LogicsStore_Deferred);
}
void Logics_ToggleSwitch_Dispose(void* data) { LogicsFamily_Dispose<Logics_ToggleSwitch>(data); }

// --- OnOff --------------------------------------------------------------------

int Logics_OnOff_Initialize(LogicsBlock* block) {
  auto* o = LogicsBlock_NewFamily<Logics_OnOff>(block, {.GetOutputPtr = Logics_OnOff_GetOutputPtr,
                                                        .GetInputPtr = Logics_OnOff_GetInputPtr,
                                                        .Work = Logics_OnOff_Work,
                                                        .Dispose = Logics_OnOff_Dispose});
  if (o == nullptr) return -1;
  // Restores what On or Off last saved. The memory of the trigger is not stored.
  LogicsBlock_GetStorage_BOOL(block, "output", &o->Output);
  return 0;
}
int Logics_OnOff_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_OnOffOutputs, data, kind, pin, out);
}
int Logics_OnOff_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_OnOffInputs, data, kind, pin, out);
}
// On and Off are stored on every run they hold (the write itself is deferred
// to once per storage interval); a Trigger toggle is not stored, so a restart
// returns to the value On or Off last set.
void Logics_OnOff_Work(void* data, int32_t, double) {
  auto* o = static_cast<Logics_OnOff*>(data);
  // On is tested first, so On and Off held together give 1. While either holds, Trigger is not
  // looked at and lastTrigger keeps its old value. If Trigger rises while On is held and is still
  // true when On ends, that next pass sees a fresh edge and toggles Output from 1 to 0.
  if (LogicsSlot_IsTrue(o->On)) {
    o->Output = 1;
    LogicsStore_PutBool(o->block, "output", 1, LogicsStore_Deferred);
  } else if (LogicsSlot_IsTrue(o->Off)) {
    o->Output = 0;
    LogicsStore_PutBool(o->block, "output", 0, LogicsStore_Deferred);
  } else if (LogicsSlot_Connected(o->Trigger)) {
    // Disconnecting Trigger leaves lastTrigger alone, so a trigger lost while true must be seen
    // false once before it can toggle again.
    if (LogicsSlot_IsTrue(o->Trigger)) {
      // Only the change from false to true toggles; lastTrigger is set after the test, so a
      // trigger held over many passes acts once.
      if (o->lastTrigger == 0) o->Output = o->Output != 0 ? 0 : 1;
      o->lastTrigger = 1;
    } else {
      o->lastTrigger = 0;
    }
  }
}
void Logics_OnOff_Dispose(void* data) { LogicsFamily_Dispose<Logics_OnOff>(data); }

// --- DecimalSelector ----------------------------------------------------------

int Logics_DecimalSelector_Initialize(LogicsBlock* block) {
  auto* s = LogicsBlock_NewFamily<Logics_DecimalSelector>(block, {.GetOutputPtr = Logics_DecimalSelector_GetOutputPtr,
                                                                  .GetInputPtr = Logics_DecimalSelector_GetInputPtr,
                                                                  .Work = Logics_DecimalSelector_Work,
                                                                  .Dispose = Logics_DecimalSelector_Dispose});
  if (s == nullptr) return -1;
  // The parameters are loaded into the same fields that Work refreshes from the slots, so each
  // serves as the value of its input until a wired value replaces it.
  LogicsBlock_GetConstant_WLDEC(block, "Input1", &s->Input1Value);
  LogicsBlock_GetConstant_WLDEC(block, "Input2", &s->Input2Value);
  return 0;
}
int Logics_DecimalSelector_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_DecSelOutputs, data, kind, pin, out);
}
int Logics_DecimalSelector_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_DecSelInputs, data, kind, pin, out);
}
void Logics_DecimalSelector_Work(void* data, int32_t, double) {
  auto* s = static_cast<Logics_DecimalSelector*>(data);
  // Without a selection nothing is updated, neither Output nor the remembered input values.
  if (!LogicsSlot_Connected(s->Select)) return;
  // Both inputs are taken on each selecting pass, not just the chosen one, so the other side is up
  // to date when Select changes.
  LogicsSlot_TakeDec(s->Input1, &s->Input1Value);
  LogicsSlot_TakeDec(s->Input2, &s->Input2Value);
  // Any nonzero byte chooses Input2. With Input1Value 1.5 and Input2Value 20, Select 0 gives 1.5
  // and Select 1 gives 20.
  s->Output = LogicsSlot_Bool(s->Select) == 0 ? s->Input1Value : s->Input2Value;
}
void Logics_DecimalSelector_Dispose(void* data) { LogicsFamily_Dispose<Logics_DecimalSelector>(data); }

// --- StringSelector -----------------------------------------------------------

int Logics_StringSelector_Initialize(LogicsBlock* block) {
  auto* s = LogicsBlock_NewFamily<Logics_StringSelector>(block, {.GetOutputPtr = Logics_StringSelector_GetOutputPtr,
                                                                 .GetInputPtr = Logics_StringSelector_GetInputPtr,
                                                                 .Work = Logics_StringSelector_Work,
                                                                 .Dispose = Logics_StringSelector_Dispose});
  if (s == nullptr) return -1;
  // The three texts must be set up before the first Work, which replaces Output and may fall back
  // on the parameter texts. The first one that fails ends the initialisation with -1.
  if (Logics_TextInit(&s->Output) != 0) return -1;
  if (Logics_TextInitParam(&s->Input1Text, block, "Input1") != 0) return -1;
  if (Logics_TextInitParam(&s->Input2Text, block, "Input2") != 0) return -1;
  return 0;
}
int Logics_StringSelector_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_StrSelOutputs, data, kind, pin, out);
}
int Logics_StringSelector_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_StrSelInputs, data, kind, pin, out);
}
void Logics_StringSelector_Work(void* data, int32_t, double) {
  auto* s = static_cast<Logics_StringSelector*>(data);
  // As in DecimalSelector, an unconnected Select leaves the last Output standing.
  if (!LogicsSlot_Connected(s->Select)) return;
  // Exactly 1 chooses Input2 and every other byte Input1, so a 2 selects Input1 here but Input2 in
  // DecimalSelector. Only the chosen side is read.
  Logics_TextReplace(&s->Output, LogicsSlot_Bool(s->Select) == 1 ? Logics_TextOrParam(s->Input2, &s->Input2Text)
                                                                 : Logics_TextOrParam(s->Input1, &s->Input1Text));
}
// This family does not use LogicsFamily_Dispose directly because its record owns three texts. They
// are released while the record still exists; afterwards their fields could no longer be reached.
void Logics_StringSelector_Dispose(void* data) {
  auto* s = static_cast<Logics_StringSelector*>(data);
  wString_Dispose(&s->Output);
  wString_Dispose(&s->Input1Text);
  wString_Dispose(&s->Input2Text);
  LogicsBlock_DeleteFamily(s);
}

// --- StringConcat -------------------------------------------------------------

int Logics_StringConcat_Initialize(LogicsBlock* block) {
  auto* c = LogicsBlock_NewFamily<Logics_StringConcat>(block, {.GetOutputPtr = Logics_StringConcat_GetOutputPtr,
                                                               .GetInputPtr = Logics_StringConcat_GetInputPtr,
                                                               .Work = Logics_StringConcat_Work,
                                                               .Dispose = Logics_StringConcat_Dispose});
  if (c == nullptr) return -1;
  // The same order as in StringSelector: the output text first, then a fallback text for each
  // input, stopping at the first failure.
  if (Logics_TextInit(&c->Output) != 0) return -1;
  if (Logics_TextInitParam(&c->Input1Text, block, "Input1") != 0) return -1;
  if (Logics_TextInitParam(&c->Input2Text, block, "Input2") != 0) return -1;
  return 0;
}
int Logics_StringConcat_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_ConcatOutputs, data, kind, pin, out);
}
int Logics_StringConcat_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_ConcatInputs, data, kind, pin, out);
}
// Joined in a copy first: an input may be wired to this block's own Output.
// A join fed by its own Output would grow on every pulse; the text is cut at
// Logics_StringConcat_MaxLength so that no document can exhaust memory.
void Logics_StringConcat_Work(void* data, int32_t, double) {
  // Unlike the selectors, this runs without any connection: two unconnected inputs give the two
  // parameter texts joined, which makes a constant.
  auto* c = static_cast<Logics_StringConcat*>(data);
  std::string joined = Logics_TextOrParam(c->Input1, &c->Input1Text);
  joined += Logics_TextOrParam(c->Input2, &c->Input2Text);
  // The limit counts bytes and is applied to the joined text, so Input1 is kept in preference to
  // Input2. A join that is 3 bytes over the limit loses its last 3 bytes.
  if (joined.size() > Logics_StringConcat_MaxLength) joined.resize(Logics_StringConcat_MaxLength);
  wString_Set(&c->Output, joined.c_str());
}
// The three texts are owned by the record and must go before it, as in StringSelector.
void Logics_StringConcat_Dispose(void* data) {
  auto* c = static_cast<Logics_StringConcat*>(data);
  wString_Dispose(&c->Output);
  wString_Dispose(&c->Input1Text);
  wString_Dispose(&c->Input2Text);
  LogicsBlock_DeleteFamily(c);
}

// --- If -----------------------------------------------------------------------

int Logics_If_Initialize(LogicsBlock* block) {
  auto* f = LogicsBlock_NewFamily<Logics_If>(block, {.GetOutputPtr = Logics_If_GetOutputPtr,
                                                     .GetInputPtr = Logics_If_GetInputPtr,
                                                     .Work = Logics_If_Work,
                                                     .Dispose = Logics_If_Dispose});
  if (f == nullptr) return -1;
  // The comparison is fixed here for the life of the record. A number outside the five known kinds
  // is not refused at this point; Work deals with it.
  LogicsBlock_GetConstant_ENUM(block, "Type", &f->Type);
  // As in DecimalSelector, the parameters fill the fields that Work later refreshes, so one side
  // can be a constant limit: Input1 wired to 5 against an Input2 parameter of 3 gives 1 for
  // Greater and 0 for Less.
  LogicsBlock_GetConstant_WLDEC(block, "Input1", &f->Input1Value);
  LogicsBlock_GetConstant_WLDEC(block, "Input2", &f->Input2Value);
  return 0;
}
int Logics_If_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_IfOutputs, data, kind, pin, out);
}
int Logics_If_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_IfInputs, data, kind, pin, out);
}
// Plain double comparisons: anything compared with NaN is false.
void Logics_If_Work(void* data, int32_t, double) {
  auto* f = static_cast<Logics_If*>(data);
  // The inputs are taken before the type is looked at, so the remembered values advance even when
  // the type is unknown and nothing is compared.
  LogicsSlot_TakeDec(f->Input1, &f->Input1Value);
  LogicsSlot_TakeDec(f->Input2, &f->Input2Value);
  const double a = f->Input1Value;
  const double b = f->Input2Value;
  bool result;
  switch (f->Type) {
    // Equality is exact, with no tolerance: a computed 0.1 + 0.2 is not equal to 0.3 in double
    // arithmetic.
    case Logics_If_Equal: result = a == b; break;
    case Logics_If_Greater: result = a > b; break;
    case Logics_If_Less: result = a < b; break;
    case Logics_If_GreaterOrEqual: result = a >= b; break;
    case Logics_If_LessOrEqual: result = a <= b; break;
    // An unknown type returns before the write, so Output keeps its earlier value. This also means
    // that result is always assigned when the code below reads it.
    default: return;
  }
  f->Output = result ? 1 : 0;
}
void Logics_If_Dispose(void* data) { LogicsFamily_Dispose<Logics_If>(data); }
