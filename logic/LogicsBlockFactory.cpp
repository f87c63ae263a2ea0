// The block factory's table: every block type of the program, one row each,
// sorted by type number, and the common steps that build a block before its
// family's initialiser runs. A family is added by including its header and
// naming its initialiser in its rows; a row whose initialiser is none is
// refused like an unknown type.
#include "logic/LogicsBlockFactory.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "core/foundation/ComID.h"
#include "core/foundation/Log.h"
#include "core/foundation/Saturate.h"
#include "logic/LogicsAppRecord.h"
#include "logic/blocks/Logics_Actuators.h"
#include "logic/blocks/Logics_Dimmer.h"
#include "logic/blocks/Logics_Filters.h"
#include "logic/blocks/Logics_IOPoints.h"
#include "logic/blocks/Logics_InlinePage.h"
#include "logic/blocks/Logics_Logic.h"
#include "logic/blocks/Logics_Math.h"
#include "logic/blocks/Logics_NeuralNetwork.h"
#include "logic/blocks/Logics_PIDRegulator.h"
#include "logic/blocks/Logics_PIDRegulatorv2.h"
#include "logic/blocks/Logics_Sequencing.h"
#include "logic/blocks/Logics_Solar.h"
#include "logic/blocks/Logics_Timer.h"
#include "logic/blocks/Logics_Values.h"

namespace {

// The position of a row matters as well as its number: it is the index into s_Overrides, and
// FindRow searches the rows by binary search, so a new row must go in at its sorted place.
// pulseDivisor is copied into each block before its initialiser runs. A row with a null
// initialiser is still found by type; it is refused later, when LogicsBlock_Initialize gets no
// function to call.
constexpr std::array k_Types = std::to_array<LogicsBlockType>({
    {.type = 0, .name = "InlinePage", .pulseDivisor = 0, .initialize = Logics_InlinePage_Initialize},
    {.type = 2, .name = "BooleanInput", .pulseDivisor = 0, .initialize = Logics_BooleanInput_Initialize},
    {.type = 3, .name = "BooleanOutput", .pulseDivisor = 0, .initialize = Logics_BooleanOutput_Initialize},
    {.type = 4, .name = "DecimalInput", .pulseDivisor = 0, .initialize = Logics_DecimalInput_Initialize},
    {.type = 5, .name = "DecimalOutput", .pulseDivisor = 0, .initialize = Logics_DecimalOutput_Initialize},
    {.type = 6, .name = "StringInput", .pulseDivisor = 0, .initialize = Logics_StringInput_Initialize},
    {.type = 7, .name = "StringOutput", .pulseDivisor = 0, .initialize = Logics_StringOutput_Initialize},
    {.type = 101, .name = "DigitalInput", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 102, .name = "AnalogInput", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 103, .name = "DigitalOutput", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 104, .name = "AnalogOutput", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 105, .name = "RGB", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 106, .name = "InternalDigtalOutput", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 201, .name = "AND", .pulseDivisor = 0, .initialize = Logics_AND_Initialize},
    {.type = 202, .name = "OR", .pulseDivisor = 0, .initialize = Logics_OR_Initialize},
    {.type = 203, .name = "XOR", .pulseDivisor = 0, .initialize = Logics_XOR_Initialize},
    {.type = 204, .name = "NOT", .pulseDivisor = 0, .initialize = Logics_NOT_Initialize},
    {.type = 301, .name = "ToggleSwitch", .pulseDivisor = 0, .initialize = Logics_ToggleSwitch_Initialize},
    {.type = 302, .name = "DecimalSelector", .pulseDivisor = 0, .initialize = Logics_DecimalSelector_Initialize},
    {.type = 303, .name = "StringSelector", .pulseDivisor = 0, .initialize = Logics_StringSelector_Initialize},
    {.type = 304, .name = "Inverter", .pulseDivisor = 0, .initialize = Logics_Inverter_Initialize},
    {.type = 305, .name = "BinaryAlarm", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 306, .name = "BinarySequencer", .pulseDivisor = 0, .initialize = Logics_BinarySequencer_Initialize},
    {.type = 307, .name = "Dimmer", .pulseDivisor = 0, .initialize = Logics_Dimmer_Initialize},
    {.type = 308, .name = "OnOff", .pulseDivisor = 0, .initialize = Logics_OnOff_Initialize},
    {.type = 309, .name = "16Bitstate", .pulseDivisor = 0, .initialize = Logics_16Bitstate_Initialize},
    {.type = 310, .name = "Sequencer", .pulseDivisor = 0, .initialize = Logics_Sequencer_Initialize},
    {.type = 311, .name = "Hand0Auto", .pulseDivisor = 0, .initialize = Logics_Hand0Auto_Initialize},
    {.type = 501, .name = "SecondsToString", .pulseDivisor = 1, .initialize = Logics_SecondsToString_Initialize},
    {.type = 502, .name = "Alarm", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 503, .name = "Converter", .pulseDivisor = 0, .initialize = Logics_Converter_Initialize},
    {.type = 504, .name = "TimeToString", .pulseDivisor = 1, .initialize = Logics_TimeToString_Initialize},
    {.type = 505, .name = "Memory", .pulseDivisor = 0, .initialize = Logics_Memory_Initialize},
    {.type = 506, .name = "StringConcat", .pulseDivisor = 1, .initialize = Logics_StringConcat_Initialize},
    {.type = 601, .name = "Timer", .pulseDivisor = 0, .initialize = Logics_Timer_Initialize},
    {.type = 602, .name = "Pulser", .pulseDivisor = 0, .initialize = Logics_Pulser_Initialize},
    {.type = 603, .name = "SystemTime", .pulseDivisor = 0, .initialize = Logics_SystemTime_Initialize},
    {.type = 604, .name = "SystemMonotonic", .pulseDivisor = 0, .initialize = Logics_SystemMonotonic_Initialize},
    {.type = 606, .name = "PWM", .pulseDivisor = 0, .initialize = Logics_PWM_Initialize},
    {.type = 607, .name = "IncreaseDecrease", .pulseDivisor = 0, .initialize = Logics_IncreaseDecrease_Initialize},
    {.type = 608, .name = "KLTBokning", .pulseDivisor = 1, .initialize = nullptr},
    {.type = 609, .name = "Solar", .pulseDivisor = 1, .initialize = Logics_Solar_Initialize},
    {.type = 610, .name = "MultiStage", .pulseDivisor = 0, .initialize = Logics_MultiStage_Initialize},
    {.type = 611, .name = "TimeCounter", .pulseDivisor = 0, .initialize = Logics_TimeCounter_Initialize},
    {.type = 612, .name = "TimeSinceBoot", .pulseDivisor = 0, .initialize = Logics_TimeSinceBoot_Initialize},
    {.type = 613, .name = "TimeSinceStart", .pulseDivisor = 0, .initialize = Logics_TimeSinceStart_Initialize},
    {.type = 614, .name = "MinOnMinOff", .pulseDivisor = 0, .initialize = Logics_MinOnMinOff_Initialize},
    {.type = 615, .name = "PreheatPlanner", .pulseDivisor = 0, .initialize = Logics_PreheatPlanner_Initialize},
    {.type = 701, .name = "Math", .pulseDivisor = 0, .initialize = Logics_Math_Initialize},
    {.type = 702, .name = "If", .pulseDivisor = 0, .initialize = Logics_If_Initialize},
    {.type = 703, .name = "Span", .pulseDivisor = 0, .initialize = Logics_Span_Initialize},
    {.type = 704, .name = "Min", .pulseDivisor = 0, .initialize = Logics_Min_Initialize},
    {.type = 705, .name = "MAX", .pulseDivisor = 0, .initialize = Logics_MAX_Initialize},
    {.type = 706, .name = "PulseCounter", .pulseDivisor = 0, .initialize = Logics_PulseCounter_Initialize},
    {.type = 707, .name = "Dewpoint", .pulseDivisor = 0, .initialize = Logics_Dewpoint_Initialize},
    {.type = 708, .name = "Constant", .pulseDivisor = 0, .initialize = Logics_Constant_Initialize},
    {.type = 709, .name = "Damper", .pulseDivisor = 0, .initialize = Logics_Damper_Initialize},
    {.type = 710, .name = "AnalogScaler", .pulseDivisor = 0, .initialize = Logics_AnalogScaler_Initialize},
    {.type = 711, .name = "Average", .pulseDivisor = 0, .initialize = Logics_Average_Initialize},
    {.type = 712,
     .name = "InstantaneousCounter",
     .pulseDivisor = 0,
     .initialize = Logics_InstantaneousCounter_Initialize},
    {.type = 713, .name = "SineWave", .pulseDivisor = 0, .initialize = Logics_SineWave_Initialize},
    {.type = 714, .name = "AnalogFilter", .pulseDivisor = 0, .initialize = Logics_AnalogFilter_Initialize},
    {.type = 801, .name = "ScheduleV2", .pulseDivisor = 1, .initialize = nullptr},
    {.type = 1001, .name = "Thermostat", .pulseDivisor = 0, .initialize = Logics_Thermostat_Initialize},
    {.type = 1002, .name = "PIDRegulator", .pulseDivisor = 0, .initialize = Logics_PIDRegulator_Initialize},
    {.type = 1003, .name = "PIDRegulatorv2", .pulseDivisor = 0, .initialize = Logics_PIDRegulatorv2_Initialize},
    {.type = 1101, .name = "SerialCarrier", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 1102, .name = "TCPCarrier", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 1111, .name = "MSTPDataLink", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 1112, .name = "wComDataLink", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 1113, .name = "ASCIIDataLink", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 1114, .name = "UDPDataLink", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 1115, .name = "ModbusRTU", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 1121, .name = "wComNetwork", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 1201, .name = "Window", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 1303, .name = "AnalogAlarm", .pulseDivisor = 0, .initialize = nullptr},
    {.type = 1304, .name = "MoldRisk", .pulseDivisor = 0, .initialize = Logics_MoldRisk_Initialize},
    {.type = 1401, .name = "Spotprice", .pulseDivisor = 1, .initialize = nullptr},
    {.type = 1402, .name = "SpotpriceDisplacement", .pulseDivisor = 1, .initialize = nullptr},
    {.type = 1403, .name = "SpotpriceSelector", .pulseDivisor = 1, .initialize = nullptr},
    {.type = 1501, .name = "NeuralNetwork", .pulseDivisor = 0, .initialize = Logics_NeuralNetwork_Initialize},
});

// to_array takes the length from the rows, so this count has to be changed by hand whenever a row
// is added or removed; an accidental loss stops the build.
static_assert(k_Types.size() == 81, "the program knows 81 block types");
// lower_bound in FindRow gives a meaningful result only on sorted rows; a misplaced row could make
// valid types look unknown.
static_assert(std::ranges::is_sorted(k_Types, {}, &LogicsBlockType::type), "rows sorted by type number");
// adjacent_find compares neighbours only, which is enough because the check above has already put
// equal numbers side by side. A second row with the same number could never be reached, since
// lower_bound stops at the first.
static_assert(std::ranges::adjacent_find(k_Types, {}, &LogicsBlockType::type) == k_Types.end(),
              "each type number once");

// Test seam: initialisers that replace a row's own, by row.
std::array<LogicsBlock_Initializer, k_Types.size()> s_Overrides{};

// The pointer returned points into the static table, so it stays valid for the whole run and
// callers may subtract k_Types.data() from it to get the row index.
const LogicsBlockType* FindRow(uint32_t type) {
  auto it = std::ranges::lower_bound(k_Types, type, {}, &LogicsBlockType::type);
  // lower_bound yields the first row not below the wanted type, which need not be equal to it: 605
  // lands on the row of 606 and is rejected by the comparison. A type above 1501 yields end(), so
  // that test must come before the dereference.
  return it != k_Types.end() && it->type == type ? &*it : nullptr;
}

}  // namespace

// A non-null row means only that the number is known, not that a block of it can be built; ask
// LogicsBlockFactory_GetInitializer for that.
const LogicsBlockType* LogicsBlockFactory_Find(uint32_t type) { return FindRow(type); }

// The rows show the table's own initialisers; a replacement set through
// LogicsBlockFactory_SetInitializer does not appear here.
std::span<const LogicsBlockType> LogicsBlockFactory_Types() { return k_Types; }

// The replacement wins over the row's own function, so a row with a null initialiser becomes
// buildable once a replacement is set. Null means either an unknown type or a row with neither.
LogicsBlock_Initializer LogicsBlockFactory_GetInitializer(uint32_t type) {
  const LogicsBlockType* row = FindRow(type);
  if (row == nullptr) return nullptr;
  // s_Overrides has one slot for each table row in the same order, so the distance from the
  // table's start is the slot number.
  LogicsBlock_Initializer over = s_Overrides[static_cast<size_t>(row - k_Types.data())];
  return over != nullptr ? over : row->initialize;
}

// Returns the earlier replacement, not the initialiser that was in effect: the first call for a
// type gives null even when its row has a function. Passing that result back restores the former
// state, as null removes the replacement. An unknown type also gives null and changes nothing.
LogicsBlock_Initializer LogicsBlockFactory_SetInitializer(uint32_t type, LogicsBlock_Initializer init) {
  const LogicsBlockType* row = FindRow(type);
  if (row == nullptr) return nullptr;
  LogicsBlock_Initializer& slot = s_Overrides[static_cast<size_t>(row - k_Types.data())];
  LogicsBlock_Initializer before = slot;
  slot = init;
  return before;
}

// --- building a block ------------------------------------------------------------

namespace {

constexpr char k_ZeroUuidText[] = "00000000-0000-0000-0000-000000000000";

// A block number or type: an integer clamped to the u32 range, a real
// truncated and saturated. False for any other JSON type.
bool ReadNumber(const json_t* value, int64_t* out) {
  // The integer is handed on unclamped, so that the caller can still tell an out-of-range type
  // from a valid one; ClampU32 narrows it afterwards. A missing key arrives as null, fails both
  // type tests and gives false with out untouched.
  if (json_is_integer(value)) {
    *out = json_integer_value(value);
    return true;
  }
  // Truncation means that a type written as 201.9 is read as 201.
  if (json_is_real(value)) {
    *out = Saturate<int64_t>(json_real_value(value));
    return true;
  }
  return false;
}

// Works on the 64-bit value so that nothing wraps: -5 becomes 0, and 4294967296 becomes 4294967295
// where a plain cast would give 0.
uint32_t ClampU32(int64_t v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// The first object of the settings' "block" array whose "uuid" is this text.
json_t* FindSettingsEntry(const json_t* settings, const char* uuidText) {
  // json_object_get answers null for null settings or a missing key, so an application without
  // settings ends at the array test. The entry returned is borrowed from the settings document.
  json_t* list = json_object_get(settings, "block");
  if (!json_is_array(list)) return nullptr;
  for (size_t i = 0; i < json_array_size(list); ++i) {
    json_t* entry = json_array_get(list, i);
    // An element of another type is skipped rather than ending the search, so one odd entry does
    // not hide those after it.
    if (!json_is_object(entry)) continue;
    const char* uuid = json_string_value(json_object_get(entry, "uuid"));
    // The comparison is exact and case-sensitive, against the text held in the block and not the
    // one in the block object.
    if (uuid != nullptr && std::strcmp(uuid, uuidText) == 0) return entry;
  }
  return nullptr;
}

// The block's uuid: a fresh one during a template import (written into the
// block object), else the parsed "uuid" text. A text that is not a uuid gets a
// fresh uuid for this load only, so that such blocks never share a storage file.
void SetUuid(LogicsBlock* block, const wUUID& u) {
  // Bytes and text are always replaced together, because the text names the storage file and must
  // stand for the same uuid. The sizes are those of the block's fields, 16 bytes and 37 characters
  // with the terminator.
  std::memcpy(block->uuid, u.bytes, sizeof block->uuid);
  std::memcpy(block->uuidText, u.text, sizeof block->uuidText);
}

// False only when no import is running and "uuid" is missing or not a string. Needs block->blockId
// set beforehand, because the log line below prints it.
bool ReadUuid(LogicsBlock* block, uint32_t type) {
  wUUID u;
  // Any uuid already in the object is ignored here, so importing one template twice gives blocks
  // with separate identities and storage files.
  if (block->app != nullptr && block->app->templateImport) {
    uuid_Generate(&u);
    SetUuid(block, u);
    // json_object_set_new takes over the new string's reference, so nothing is released here. This
    // changes the application document itself, and the change stays even if the block is refused
    // later.
    json_object_set_new(block->object, "uuid", json_string(block->uuidText));
    return true;
  }
  const char* text = json_string_value(json_object_get(block->object, "uuid"));
  if (text == nullptr) return false;
  // Zero means the text was parsed. The block then takes the text from the parsed uuid, not the
  // document's spelling.
  if (uuid_Parse(&u, text) == 0) {
    SetUuid(block, u);
  } else {
    // The block object keeps its unusable text, so the next load generates another uuid and does
    // not find the storage file written under this one.
    uuid_Generate(&u);
    SetUuid(block, u);
    wrintf("LogicsBlock_Initialize: block #%u (type #%u) of \"%s\" has no valid uuid, using %s", block->blockId, type,
           block->app != nullptr && block->app->path.text != nullptr ? block->app->path.text : "", block->uuidText);
  }
  return true;
}

void PrintLoadLine(const char* what, uint32_t type, uint32_t blockId, const void* record) {
  printf("%s block type #%u as blockID #%u into %p\r\n", what, type, blockId, record);
}

}  // namespace

// Builds one block from its object in the application document. On LogicsBlock_Init_OK the caller
// owns the block in out; on any other result out is untouched and the record is already released.
// The object and the application are borrowed and must outlive the block.
int LogicsBlock_Initialize(LogicsApp* app, json_t* object, LogicsBlock** out) {
  // The parentheses zero every field, so family record, operations and storage are null until
  // something sets them.
  auto* block = new (std::nothrow) LogicsBlock();
  if (block == nullptr) return LogicsBlock_Init_NoMemory;
  block->app = app;
  block->object = object;
  // Keys that are absent leave their pointers null. An object that is not a JSON object passes
  // this step, but is refused below because it has no "id".
  if (json_is_object(object)) {
    block->input = json_object_get(object, "input");
    block->constant = json_object_get(object, "constant");
    block->persistent = json_object_get(object, "persistent");
  }
  std::memcpy(block->uuidText, k_ZeroUuidText, sizeof k_ZeroUuidText);

  // Kept in 64 bits beside the clamped fields, since the range test on type below needs the value
  // as it was read.
  int64_t id = 0;
  int64_t type = 0;
  if (!ReadNumber(json_object_get(object, "id"), &id) || !ReadNumber(json_object_get(object, "type"), &type)) {
    // A plain delete is enough here and after ReadUuid: no family record or storage is attached
    // yet, and the JSON pointers are borrowed.
    delete block;
    return LogicsBlock_Init_Refused;
  }
  // Must precede ReadUuid, whose log line names the block by this number.
  block->blockId = ClampU32(id);
  block->type = ClampU32(type);
  if (!ReadUuid(block, block->type)) {
    delete block;
    return LogicsBlock_Init_Refused;
  }
  // Needs the final uuid text from ReadUuid, and must come before the initialiser so that
  // parameter lookups made there already see the settings entry.
  block->settings = app != nullptr ? FindSettingsEntry(app->settings, block->uuidText) : nullptr;

  // A type outside the u32 range is unknown, whatever it saturates to.
  const bool inRange = type >= 0 && type <= std::numeric_limits<uint32_t>::max();
  // Without the range test a type of -1, clamped to 0, would build an InlinePage block.
  const LogicsBlockType* row = inRange ? LogicsBlockFactory_Find(block->type) : nullptr;
  LogicsBlock_Initializer init = row != nullptr ? LogicsBlockFactory_GetInitializer(block->type) : nullptr;
  // Starting at failure lets an unknown type, a row without an initialiser and a failed
  // initialiser share one exit.
  int rc = -1;
  if (init != nullptr) {
    // Set before the call, so the initialiser can already read it.
    block->pulseDivisor = row->pulseDivisor;
    rc = init(block);
  }
  if (rc != 0) {
    PrintLoadLine("Failed to load", block->type, block->blockId, block);
    // The full dispose replaces the plain delete used above, because an initialiser that failed
    // midway may have attached its family record. The load line is printed first, as it reads
    // fields of the block.
    LogicsBlock_Dispose(block);
    return LogicsBlock_Init_Refused;
  }
  PrintLoadLine("Loaded", block->type, block->blockId, block);
  *out = block;
  return LogicsBlock_Init_OK;
}
