/*
 * Implements four value blocks as sets of callbacks: each Initialize creates a record and
 * registers the functions that later work on it through a void pointer. Constexpr pin tables map a
 * pin name and kind to a field offset, so the pin lookups hand out addresses inside the record;
 * the 16Bitstate inputs are found by parsing the name instead. Each Work reads its connected
 * slots, compares them with what the record already holds, and rewrites the outputs in place only
 * on a difference. Constant has no Work, so its outputs are settled in Initialize. Memory also
 * passes a changed number on to storage.
 */
#include "logic/blocks/Logics_Values.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "logic/blocks/Logics_Family.h"

namespace {

// --- pin tables ---------------------------------------------------------------

constexpr LogicsPin k_ConstantOutputs[] = {
    {.name = "Boolean", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Constant, Boolean)},
    {.name = "Decimal", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Constant, Decimal)},
    {.name = "String", .kind = LogicsPin_STRING, .offset = offsetof(Logics_Constant, String)},
};

constexpr LogicsPin k_ConverterOutputs[] = {
    {.name = "Boolean", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Converter, Boolean)},
    {.name = "Decimal", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Converter, Decimal)},
    {.name = "String", .kind = LogicsPin_STRING, .offset = offsetof(Logics_Converter, String)},
};
// The names repeat those of k_ConverterOutputs but lead to other fields: "Boolean" is the slot
// BooleanIn here and the byte Boolean there. The tables must not be swapped, because this one
// yields LogicsSlot addresses and the other plain values.
constexpr LogicsPin k_ConverterInputs[] = {
    {.name = "Boolean", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Converter, BooleanIn)},
    {.name = "Decimal", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Converter, DecimalIn)},
    {.name = "String", .kind = LogicsPin_STRING, .offset = offsetof(Logics_Converter, StringIn)},
};

constexpr LogicsPin k_MemoryOutputs[] = {
    {.name = "Value", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Memory, Value)},
};
constexpr LogicsPin k_MemoryInputs[] = {
    {.name = "Value", .kind = LogicsPin_DEC, .offset = offsetof(Logics_Memory, ValueIn)},
    {.name = "Store", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_Memory, Store)},
};

// There is no input table to match: the sixteen inputs differ only by number, so GetInputPtr works
// the slot out from the name.
constexpr LogicsPin k_BitstateOutputs[] = {
    {.name = "Output", .kind = LogicsPin_STRING, .offset = offsetof(Logics_16Bitstate, Output)},
};

// Initialize reads and Work writes under this one key, so changing it would leave numbers stored
// earlier unrestored.
constexpr char k_MemoryKey[] = "value";

// The texts that count as true.
bool IsTrueText(const char* t) {
  // Compares the whole text byte for byte, so "1", "tRUE" and " true" do not count.
  return std::strcmp(t, "true") == 0 || std::strcmp(t, "True") == 0 || std::strcmp(t, "TRUE") == 0;
}

// The number a text begins with (leading blanks skipped, the rest ignored).
bool ScanNumber(const char* t, double* out) { return std::sscanf(t, "%lf", out) == 1; }

}  // namespace

// --- Constant -----------------------------------------------------------------

int Logics_Constant_Initialize(LogicsBlock* block) {
  auto* c = LogicsBlock_NewFamily<Logics_Constant>(block, {.GetOutputPtr = Logics_Constant_GetOutputPtr,
                                                           .GetInputPtr = Logics_Constant_GetInputPtr,
                                                           .Work = nullptr,
                                                           .Dispose = Logics_Constant_Dispose});
  if (c == nullptr) return -1;
  // The text has to come first, because the other two outputs are derived from it: "12.5 kg" gives
  // Boolean 0 and Decimal 12.5.
  if (Logics_TextInitParam(&c->String, block, "Value") != 0) return -1;
  const char* text = Logics_Text(&c->String);
  c->Boolean = IsTrueText(text) ? 1 : 0;
  // A text with no leading number gives 0, and that includes "true": Boolean is 1 but Decimal 0,
  // unlike in Logics_Converter_Work, where the same text gives 1.
  if (!ScanNumber(text, &c->Decimal)) c->Decimal = 0;
  return 0;
}
int Logics_Constant_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_ConstantOutputs, data, kind, pin, out);
}
int Logics_Constant_GetInputPtr(void*, const char*, const char*, LogicsSlot**) { return 0; }
void Logics_Constant_Dispose(void* data) {
  auto* c = static_cast<Logics_Constant*>(data);
  // String lies inside the record, so its text is released before the record goes.
  wString_Dispose(&c->String);
  LogicsBlock_DeleteFamily(c);
}

// --- Converter ----------------------------------------------------------------

int Logics_Converter_Initialize(LogicsBlock* block) {
  auto* c = LogicsBlock_NewFamily<Logics_Converter>(block, {.GetOutputPtr = Logics_Converter_GetOutputPtr,
                                                            .GetInputPtr = Logics_Converter_GetInputPtr,
                                                            .Work = Logics_Converter_Work,
                                                            .Dispose = Logics_Converter_Dispose});
  if (c == nullptr) return -1;
  return Logics_TextInit(&c->String);
}
int Logics_Converter_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_ConverterOutputs, data, kind, pin, out);
}
int Logics_Converter_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_ConverterInputs, data, kind, pin, out);
}
// Converts only when the driving input differs from its own output (or on the
// first run), so a steady input costs one comparison.
void Logics_Converter_Work(void* data, int32_t, double) {
  auto* c = static_cast<Logics_Converter*>(data);
  // The order of the branches is the priority: while an earlier input is connected, the later ones
  // are not even read. With none connected the outputs keep their last values.
  if (LogicsSlot_Connected(c->BooleanIn)) {
    const uint8_t b = LogicsSlot_Bool(c->BooleanIn);
    // Without valid, a first input that happened to equal the starting output would return here,
    // and the other two outputs would never be worked out from it.
    if (c->valid != 0 && b == c->Boolean) return;
    c->valid = 1;
    c->Boolean = b;
    // Just the byte 1 counts as true for the number and the text, while Boolean passes the byte on
    // as it came.
    c->Decimal = b == 1 ? 1.0 : 0.0;
    wString_Set(&c->String, b == 1 ? "true" : "false");
  } else if (LogicsSlot_Connected(c->DecimalIn)) {
    const double x = LogicsSlot_Dec(c->DecimalIn);
    // A NaN never equals itself, so it is converted again on each run.
    if (c->valid != 0 && x == c->Decimal) return;
    c->valid = 1;
    c->Decimal = x;
    // The threshold is 1, not "other than 0": 2.5 gives Boolean 1 and the text "2.5000", while 0.5
    // and -3 give Boolean 0.
    c->Boolean = x >= 1 ? 1 : 0;
    wString_Set(&c->String, "");
    wString_sprintf(&c->String, "%2.4lf", x);
  } else if (LogicsSlot_Connected(c->StringIn)) {
    const char* t = LogicsSlot_String(c->StringIn);
    // Compares texts rather than numbers, so a change from "1" to "1.0" is passed on although both
    // scan to 1.
    if (c->valid != 0 && std::strcmp(t, Logics_Text(&c->String)) == 0) return;
    c->valid = 1;
    const bool truth = IsTrueText(t);
    c->Boolean = truth ? 1 : 0;
    // A number that can be read wins; the truth value only fills in when there is none. "12 abc"
    // gives Decimal 12 with Boolean 0, "True" gives 1 and 1, "abc" gives 0 and 0.
    if (!ScanNumber(t, &c->Decimal)) c->Decimal = truth ? 1 : 0;
    wString_Set(&c->String, t);
  }
}
void Logics_Converter_Dispose(void* data) {
  auto* c = static_cast<Logics_Converter*>(data);
  wString_Dispose(&c->String);
  LogicsBlock_DeleteFamily(c);
}

// --- Memory -------------------------------------------------------------------

int Logics_Memory_Initialize(LogicsBlock* block) {
  auto* m = LogicsBlock_NewFamily<Logics_Memory>(block, {.GetOutputPtr = Logics_Memory_GetOutputPtr,
                                                         .GetInputPtr = Logics_Memory_GetInputPtr,
                                                         .Work = Logics_Memory_Work,
                                                         .Dispose = Logics_Memory_Dispose});
  if (m == nullptr) return -1;
  // Restoring before the first Work means that an input equal to the stored number ends at the
  // comparison there and causes no new write.
  LogicsBlock_GetStorage_WLDEC(block, k_MemoryKey, &m->Value);
  return 0;
}
int Logics_Memory_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_MemoryOutputs, data, kind, pin, out);
}
int Logics_Memory_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_MemoryInputs, data, kind, pin, out);
}
void Logics_Memory_Work(void* data, int32_t, double) {
  auto* m = static_cast<Logics_Memory*>(data);
  if (!LogicsSlot_Connected(m->ValueIn)) return;
  if (LogicsSlot_Connected(m->Store) && !LogicsSlot_IsTrue(m->Store)) return;
  const double x = LogicsSlot_Dec(m->ValueIn);
  if (x == m->Value) return;
  m->Value = x;
  // Not stored when the storage holds it already, nor when it is NaN or infinite (JSON has neither).
  LogicsStore_PutDec(m->block, k_MemoryKey, x, LogicsStore_Deferred);
}
// Unlike the other three records, this one has no text to release first.
void Logics_Memory_Dispose(void* data) { LogicsFamily_Dispose<Logics_Memory>(data); }

// --- 16Bitstate ---------------------------------------------------------------

unsigned Logics_16Bitstate_PinNumber(const char* pin) {
  // The prefix is case-sensitive. "Bit 7", "Bit+7" and "Bit7x" all give 7; "bit7", "Bit-7", "Bit0"
  // and "Bit17" give 0.
  if (pin == nullptr || std::strncmp(pin, "Bit", 3) != 0) return 0;
  const char* p = pin + 3;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+') ++p;  // a "-" would wrap around in the scan: refused
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  unsigned n = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    n = n * 10 + static_cast<unsigned>(*p - '0');
    // n is at most 16 before each step, so it cannot pass 16 * 10 + 9 = 169 here. "Bit100" goes 1,
    // 10, 100 and is refused at 100.
    if (n > Logics_16Bitstate_Bits) return 0;  // stop before any overflow
  }
  return n >= 1 ? n : 0;
}

void Logics_16Bitstate_Format(wString* out, uint16_t state) {
  // Sixteen digits, fifteen commas and the closing zero byte fill the 32 bytes exactly.
  char text[2 * Logics_16Bitstate_Bits];
  for (unsigned i = 0; i < Logics_16Bitstate_Bits; ++i) {
    text[2 * i] = (state >> i) & 1u ? '1' : '0';
    text[2 * i + 1] = ',';
  }
  // Replaces the comma after the last digit. State 5, bits 0 and 2, reads "1,0,1" followed by
  // thirteen ",0".
  text[2 * Logics_16Bitstate_Bits - 1] = '\0';
  wString_Set(out, text);
}

int Logics_16Bitstate_Initialize(LogicsBlock* block) {
  auto* s = LogicsBlock_NewFamily<Logics_16Bitstate>(block, {.GetOutputPtr = Logics_16Bitstate_GetOutputPtr,
                                                             .GetInputPtr = Logics_16Bitstate_GetInputPtr,
                                                             .Work = Logics_16Bitstate_Work,
                                                             .Dispose = Logics_16Bitstate_Dispose});
  if (s == nullptr) return -1;
  if (Logics_TextInit(&s->Output) != 0) return -1;
  // Work rebuilds the text only when the word changes, so the text of the starting state is
  // written here; otherwise Output would stay as Logics_TextInit left it until an input changed
  // the word.
  Logics_16Bitstate_Format(&s->Output, s->state);
  return 0;
}
int Logics_16Bitstate_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_BitstateOutputs, data, kind, pin, out);
}
int Logics_16Bitstate_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  if (data == nullptr || kind == nullptr || std::strcmp(kind, LogicsPin_BOOL) != 0) return 0;
  const unsigned n = Logics_16Bitstate_PinNumber(pin);
  // On 0 the caller's pointer is left untouched. Pin numbers start at 1 and the array at 0, so
  // "Bit16" is Bit[15]; "Bit7" and "Bit07" reach the same slot.
  if (n == 0) return 0;
  *out = &static_cast<Logics_16Bitstate*>(data)->Bit[n - 1];
  return 1;
}
void Logics_16Bitstate_Work(void* data, int32_t, double) {
  auto* s = static_cast<Logics_16Bitstate*>(data);
  uint16_t word = 0;
  for (unsigned i = 0; i < Logics_16Bitstate_Bits; ++i) {
    // Bit1 and Bit3 true give 1 | 4 = 5. The cast narrows the wider result of the OR back to
    // sixteen bits.
    if (LogicsSlot_IsTrue(s->Bit[i])) word = static_cast<uint16_t>(word | (1u << i));
  }
  if (word == s->state) return;
  // state and Output change together, because the early return above takes an equal word to mean
  // that the text is current.
  s->state = word;
  Logics_16Bitstate_Format(&s->Output, word);
}
void Logics_16Bitstate_Dispose(void* data) {
  auto* s = static_cast<Logics_16Bitstate*>(data);
  wString_Dispose(&s->Output);
  LogicsBlock_DeleteFamily(s);
}
