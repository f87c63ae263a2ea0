// The six IO-point families share one shape per direction; what differs is
// the value kind, which a small traits type holds (pin kind, point type,
// conversions). The records stay the plain structs of the header, and the
// shared steps are templates over record and traits.
#include "logic/blocks/Logics_IOPoints.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/foundation/ComID.h"
#include "core/foundation/Log.h"
#include "devices/VirtualManager.h"
#include "logic/LogicsAppRecord.h"
#include "logic/blocks/Logics_Family.h"

namespace {

// Gives boolean, decimal and text application values a face as published IO points, as virtual
// device points, or, for inputs, as a link to an output block. Each entry point at the end picks a
// record and a kind and calls the shared template, so a change in a template reaches three
// families at once. Initialisation reads the scope, publishes the point when the scope asks for
// one and then joins the virtual device; a work turn moves the value between slot, record, point
// and virtual point. The record's published flag and its virtualPoint pointer carry the outcome of
// initialisation to the work and dispose steps, which skip whatever was not made.
constexpr char k_DefaultName[] = "NoName";

// --- value kinds ----------------------------------------------------------------

struct BoolKind {
  using Value = uint8_t;
  static constexpr const char* kind = LogicsPin_BOOL;
  static constexpr uint8_t type = ComValue_Type_BOOL;
  // A plain byte needs no storage, so Init cannot fail and Free has nothing to do; both exist
  // because the shared steps call them for every kind.
  static int Init(Value*) { return 0; }
  static void Free(Value*) {}
  static void FromSlot(Value* v, LogicsSlot slot) { *v = LogicsSlot_Bool(slot); }
  // Reduces whatever the conversion yields to exactly 0 or 1, the form Com compares and publishes.
  static void FromPoint(Value* v, const ComValue& c) { *v = ComValue_ToBool(&c) ? 1 : 0; }
  static void FromVirtual(Value* v, const ComValue& c) { FromPoint(v, c); }
  static ComValue Com(const Value& v) {
    ComValue c{};
    ComValue_SetBool(&c, v != 0);
    return c;
  }
};

// The decimal kind: a double held in the record itself, with Init and Free empty as for BOOL. Both
// sources go through the same numeric conversion, so FromVirtual simply forwards to FromPoint.
struct DecKind {
  using Value = double;
  static constexpr const char* kind = LogicsPin_DEC;
  static constexpr uint8_t type = ComValue_Type_DOUBLE;
  static int Init(Value*) { return 0; }
  static void Free(Value*) {}
  static void FromSlot(Value* v, LogicsSlot slot) { *v = LogicsSlot_Dec(slot); }
  static void FromPoint(Value* v, const ComValue& c) { *v = ComValue_ToDouble(&c); }
  static void FromVirtual(Value* v, const ComValue& c) { FromPoint(v, c); }
  static ComValue Com(const Value& v) {
    ComValue c{};
    ComValue_SetDouble(&c, v);
    return c;
  }
};

// The one kind whose value owns storage: Init can fail and must be paired with Free, which is why
// the shared initialisers check Init and the dispose steps free before deleting the record.
struct StringKind {
  using Value = wString;
  static constexpr const char* kind = LogicsPin_STRING;
  static constexpr uint8_t type = ComValue_Type_STRING;
  static int Init(Value* v) { return Logics_TextInit(v); }
  static void Free(Value* v) { wString_Dispose(v); }
  static void FromSlot(Value* v, LogicsSlot slot) { Logics_TextReplace(v, LogicsSlot_String(slot)); }
  // A point's STRING value holds its text NUL-terminated; another type reads as "".
  static void FromPoint(Value* v, const ComValue& c) {
    Logics_TextReplace(v, c.type == ComValue_Type_STRING ? reinterpret_cast<const char*>(c.value) : "");
  }
  // Unlike FromPoint, this converts a value of any type to its text, so a number received from the
  // virtual device arrives as digits and not as an empty text.
  static void FromVirtual(Value* v, const ComValue& c) { Logics_TextReplace(v, ComValue_ToString_ex(&c).c_str()); }
  // A text longer than a value holds is carried shortened; the block keeps it whole.
  static ComValue Com(const Value& v) {
    ComValue c{};
    ComValue_SetString(&c, Logics_Text(&v), 1);
    return c;
  }
};

// What tells the input families apart in their log lines.
struct InputNames {
  const char* prefix;    // "G2IO: Logics_BooleanInput: " ...
  const char* kindName;  // "BOOL", "DEC", "STRING"
  // LinkedValue compares this with the linked block's type before touching its record, so a
  // boolean input can only bind to a boolean output, and so on.
  uint32_t linkedType;   // the output family a link must name
};

// --- shared steps ---------------------------------------------------------------

// The IO point's configuration {"path", "description", ["unit"], ["value"]}.
json_t* PointConfig(LogicsBlock* block, bool withUnit, const ComValue* initial) {
  // Stands when the block has no "Name" constant, so that the path still ends in a name.
  const char* name = k_DefaultName;
  LogicsBlock_GetConstant_STRING(block, "Name", &name);
  const char* description = "";
  LogicsBlock_GetConstant_STRING(block, "Description", &description);
  // The full name of the application and the block name are joined by one slash: "House/Heating"
  // and "Pump" give "House/Heating/Pump". A block without an application gets "/Pump".
  const std::string path =
      std::string(block->app != nullptr ? LogicsApp_GetFullName(block->app) : "") + "/" + (name != nullptr ? name : "");
  json_t* config =
      json_pack("{s:s, s:s}", "path", path.c_str(), "description", description != nullptr ? description : "");
  // json_pack fails when memory runs out and also when a string is not valid UTF-8. Publish turns
  // the null into -2.
  if (config == nullptr) return nullptr;
  if (withUnit) {
    const char* unit = "";
    LogicsBlock_GetConstant_STRING(block, "Unit", &unit);
    // The set_new form takes over the new string's reference, so nothing is released here. If
    // json_string returns null the key is simply left out and the configuration is still used.
    json_object_set_new(config, "unit", json_string(unit != nullptr ? unit : ""));
  }
  // The value travels as text whatever its type. Outputs pass no initial value, so their
  // configuration has no "value" key.
  if (initial != nullptr) json_object_set_new(config, "value", json_string(ComValue_ToString(initial).c_str()));
  return config;
}

// Makes the IO point of a block of scope 3 to 5: 0 published or built without
// a point (no service, a full table: the block works unpublished); -2 the
// point cannot be made (out of memory, a bad argument).
template <class Record>
int Publish(Record* r, uint32_t direction, uint8_t type, bool withUnit, const ComValue* initial) {
  LogicsBlock* block = r->block;
  json_t* config = PointConfig(block, withUnit, initial);
  if (config == nullptr) return -2;
  // The block's own UUID identifies the point, so the identity follows the block and not its name
  // or path.
  ComValue id{};
  ComValue_SetUUID(&id, block->uuid);
  const int rc = G2IO_Initialize(&r->point, &id, direction, type, r->scope, config);
  // Drops the reference PointConfig returned, on success and failure alike, before the result is
  // examined.
  json_decref(config);
  if (rc == G2IO_Result_OK) {
    // Set only after G2IO_Initialize succeeded. Unpublish and the work steps rely on it to know
    // that the point may be used.
    r->published = 1;
    return 0;
  }
  wrintf("G2IO_Initialize(%s): %i", block->uuidText, rc);
  // A 0 from here does not prove that a point exists: with no service or a full table, published
  // stays 0. Callers therefore test r->published after the call as well as the result.
  return rc == G2IO_Result_NoService || rc == G2IO_Result_TableFull ? 0 : -2;
}

// The virtual point of a published block in a top-level application, when
// its device takes it; the block works without one otherwise.
template <class Record>
void JoinVirtualDevice(Record* r, uint32_t direction, uint8_t type) {
  // A block outside an application, or in one without a virtual device, leaves here with
  // virtualPoint untouched, and the work steps then skip their virtual part.
  VirtualDevice* device = r->block->app != nullptr ? r->block->app->virtualDevice : nullptr;
  if (device == nullptr) return;
  const char* name = k_DefaultName;
  LogicsBlock_GetConstant_STRING(r->block, "Name", &name);
  json_t* description = json_pack("{s:s, s:i, s:i}", "name", name != nullptr ? name : "", "direction",
                                  static_cast<int>(direction), "type", static_cast<int>(type));
  if (description == nullptr) return;
  // A refused point is no error for the block. The pointer is reset so that neither the work steps
  // nor Unpublish act on something a failed call may have left there.
  if (VirtualDevice_CreatePoint(device, description, &r->virtualPoint) != 0) r->virtualPoint = nullptr;
}

// Takes back what Publish and JoinVirtualDevice made, each only if it exists, so it also suits a
// block whose initialisation stopped early. The virtual point is destroyed through the device it
// names itself, not through the application.
template <class Record>
void Unpublish(Record* r) {
  if (r->published) G2IO_Dispose(&r->point);
  r->published = 0;
  if (r->virtualPoint != nullptr) VirtualDevice_DestroyPoint(r->virtualPoint->device, &r->virtualPoint);
}

// Both ends are included. Lower scopes, among them the link scope, get neither an IO point nor a
// virtual point.
bool Published(uint32_t scope) { return scope >= Logics_IOScope_FirstPoint && scope <= Logics_IOScope_Max; }

// Sets the point's value when it differs from value (event 2 with it).
template <class K>
void UpdatePoint(G2IO* point, const typename K::Value& value) {
  const ComValue c = K::Com(value);
  // Without the comparison each work turn would set the point again and raise its event even when
  // nothing had changed.
  if (ComValue_Compare(&point->value, &c) != 0) G2IO_SetValue(point, &c);
}

// --- inputs ---------------------------------------------------------------------

template <class Record, class K>
int InputInitialize(LogicsBlock* block, const LogicsBlockOps& ops, bool withUnit, bool logsNoDevice) {
  // Returns -1 when the record or its texts cannot be allocated, -2 when a wanted point cannot be
  // made, else 0. An unpublished block also counts as success.
  Record* r = LogicsBlock_NewFamily<Record>(block, ops);
  if (r == nullptr) return -1;
  if (K::Init(&r->value) != 0 || K::Init(&r->initial) != 0) return -1;  // Dispose frees what was made
  json_t* scope = nullptr;
  LogicsBlock_GetConstant(block, "Scope", &scope);
  // A missing "Scope" leaves the pointer null, which Logics_IOScope reads as 0, so the block is
  // not published.
  r->scope = Logics_IOScope(scope);
  // The jansson getters accept null and answer null, so a block without "link", or with one that
  // is not a string, needs no separate test.
  const char* link = json_string_value(json_object_get(block->object, "link"));
  wUUID u;
  if (link != nullptr && uuid_Validate(link) && uuid_Parse(&u, link) == 0) {
    std::memcpy(r->linkUuid, u.bytes, sizeof r->linkUuid);
    // Keeps the text produced by uuid_Parse, not the configured string, because LinkedValue finds
    // the block by an exact text comparison with uuidText.
    std::memcpy(r->linkUuidText, u.text, sizeof r->linkUuidText);
  }
  // The choice must be made at compile time: each getter takes a pointer of a different type, and
  // the branches for the other kinds would not compile for this record's initial field.
  if constexpr (K::type == ComValue_Type_BOOL) {
    LogicsBlock_GetConstant_BOOL(block, "Value", &r->initial);
  } else if constexpr (K::type == ComValue_Type_DOUBLE) {
    LogicsBlock_GetConstant_WLDEC(block, "Value", &r->initial);
  } else {
    const char* text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "Value", &text) != 0 && text != nullptr) wString_Set(&r->initial, text);
  }
  const ComValue initial = K::Com(r->initial);
  if (!Published(r->scope)) return 0;
  if (Publish(r, G2IO_Direction_Input, K::type, withUnit, &initial) != 0) return -2;
  // Publish succeeded without a point. The virtual device is not joined either, since it serves
  // published blocks only.
  if (!r->published) return 0;
  // Only the boolean input asks for this message. It does not alter the outcome, as
  // JoinVirtualDevice checks for the device itself.
  if (logsNoDevice && (block->app == nullptr || block->app->virtualDevice == nullptr)) {
    wrintf("VirtualDevice not initialized!");
  }
  // Inputs join with the pull direction and take values from the device; OutputInitialize uses
  // push.
  JoinVirtualDevice(r, VirtualPoint_Direction_Pull, K::type);
  return 0;
}

// The address behind "Value" of a Scope 1 input: the linked output's value
// once the link holds, else the block's own value (with the error flag set).
template <class Record, class K>
void* LinkedValue(Record* r, const InputNames& names) {
  // The search runs only until a block is found, after which r->linked is reused. The walk covers
  // the whole list, and the null test inside it makes the first match win. With no link text or no
  // application there is nothing to search.
  if (r->linked == nullptr && r->linkUuidText[0] != '\0' && r->block->app != nullptr) {
    LinkedList_ForEach<LogicsBlock>(&r->block->app->blocks, [&](LogicsBlock* b) {
      if (r->linked == nullptr && std::strcmp(b->uuidText, r->linkUuidText) == 0) r->linked = b;
    });
  }
  // The tests run from cheap to deep: a block must exist, then have the right type, a record and
  // an output getter, before the getter is called. Each failing path logs its own message and
  // falls through to the error at the end.
  if (r->linked == nullptr) {
    wrintf("%sFailed to find linked block!", names.prefix);
  } else if (r->linked->type != names.linkedType || r->linked->data == nullptr ||
             r->linked->ops.GetOutputPtr == nullptr) {
    wrintf("%sLinked block is not a %s!", names.prefix, names.kindName);
  } else {
    void* at = nullptr;
    // Asks for the same kind as this input, so the returned address can be read as K::Value. The
    // getter signals a known pin with 1, and a null address is refused as well.
    if (r->linked->ops.GetOutputPtr(r->linked->data, K::kind, "Value", &at) == 1 && at != nullptr) {
      // Besides handing the address to the reader, this connects the input's own slot, so
      // InputWork copies the linked value into r->value on later turns. The address lies in the
      // linked block's record and is good only as long as that record exists.
      r->input = at;
      wrintf("%sConnected to linked block!", names.prefix);
      return at;
    }
    wrintf("%sFailed to get output from linked block!", names.prefix);
  }
  // InputWork returns at once while this is set, so the reader, given the block's own value
  // instead, sees it stand still.
  r->error = 1;
  return &r->value;
}

// Answers 1 with an address for a known pin, else 0; name and kind must both match, so "Value"
// asked as DEC on a boolean input gives 0. For a Scope 1 input, asking for "Value" is what
// triggers the link search, so the linked block must already be in the application's list with its
// record made.
template <class Record, class K>
int InputGetOutputPtr(void* data, const char* kind, const char* pin, void** out, const InputNames& names) {
  auto* r = static_cast<Record*>(data);
  if (kind == nullptr || pin == nullptr) return 0;
  if (std::strcmp(pin, "Value") == 0 && std::strcmp(kind, K::kind) == 0) {
    *out = r->scope == Logics_IOScope_Link ? LinkedValue<Record, K>(r, names) : static_cast<void*>(&r->value);
    return 1;
  }
  if (std::strcmp(pin, "Error") == 0 && std::strcmp(kind, LogicsPin_BOOL) == 0) {
    *out = &r->error;
    return 1;
  }
  return 0;
}

// Sources are applied in rising priority: the slot or the point first, the virtual point after it,
// so the virtual point wins when they disagree. The writable flag is settled last, from the state
// of this turn.
template <class Record, class K>
void InputWork(Record* r) {
  if (r->error) return;
  if (LogicsSlot_Connected(r->input)) {
    K::FromSlot(&r->value, r->input);
    if (r->published) UpdatePoint<K>(&r->point, r->value);
  } else if (r->published) {
    K::FromPoint(&r->value, r->point.value);  // a remote write reaches the application here
  }
  VirtualPoint* vp = r->virtualPoint;
  if (vp != nullptr) {
    // A difference means the device has delivered something new. With value 20 and receivedValue
    // 21.5, both become 21.5, the block takes it and the point follows. On the next turn they are
    // equal and this branch is not taken again.
    if (ComValue_Compare(&vp->value, &vp->receivedValue) != 0) {
      vp->value = vp->receivedValue;
      K::FromVirtual(&r->value, vp->value);
      if (r->published) UpdatePoint<K>(&r->point, r->value);
    } else if (vp->hasConnections && vp->value.type == K::type) {
      // Nothing new arrived, but a connected virtual point still holds the value. If it has 21.5
      // and a remote write put 18 into the point, the block has just read 18; the difference found
      // here restores 21.5 in both block and point.
      const ComValue own = K::Com(r->value);
      if (ComValue_Compare(&vp->value, &own) != 0) {
        K::FromVirtual(&r->value, vp->value);
        if (r->published) UpdatePoint<K>(&r->point, r->value);
      }
    }
  }
  if (r->published) {
    // Remote writes make sense only while nothing else drives the value.
    const uint8_t writable = !LogicsSlot_Connected(r->input) && !(vp != nullptr && vp->hasConnections) ? 1 : 0;
    // Called only on a change, not on every turn. The flag is 1 just when the slot is unconnected
    // and no virtual point has connections; either of them alone makes it 0.
    if (writable != r->point.writable) G2IO_SetWritable(&r->point, writable);
  }
}

// The point and the virtual point go first, while the record that holds them is intact, then the
// texts, and the record last. After a failed Init the second text may never have been made, so
// Free must cope with the state a new record starts in.
template <class Record, class K>
void InputDispose(void* data) {
  auto* r = static_cast<Record*>(data);
  Unpublish(r);
  K::Free(&r->value);
  K::Free(&r->initial);
  LogicsBlock_DeleteFamily(r);
}

// --- outputs --------------------------------------------------------------------

template <class Record, class K>
int OutputInitialize(LogicsBlock* block, const LogicsBlockOps& ops, bool withUnit) {
  // Follows the input version with the same result codes, but reads no link and no "Value"
  // constant: an output gets its value only from its slot.
  Record* r = LogicsBlock_NewFamily<Record>(block, ops);
  if (r == nullptr) return -1;
  if (K::Init(&r->value) != 0) return -1;
  json_t* scope = nullptr;
  LogicsBlock_GetConstant(block, "Scope", &scope);
  r->scope = Logics_IOScope(scope);
  if (!Published(r->scope)) return 0;
  if (Publish(r, G2IO_Direction_Output, K::type, withUnit, nullptr) != 0) return -2;
  // Tested here because Publish also returns 0 when it made no point.
  if (r->published) JoinVirtualDevice(r, VirtualPoint_Direction_Push, K::type);
  return 0;
}

// Carries the value one way, from the slot to the record and on to the point and the virtual
// point; nothing is read back. With the slot unconnected neither point is touched.
template <class Record, class K>
void OutputWork(Record* r) {
  if (!LogicsSlot_Connected(r->input)) return;  // the value keeps its last state
  K::FromSlot(&r->value, r->input);
  if (r->published) UpdatePoint<K>(&r->point, r->value);
  VirtualPoint* vp = r->virtualPoint;
  // A virtual point of another type is left alone. For a matching one the comparison below keeps
  // an unchanged value from being pushed again each turn.
  if (vp != nullptr && vp->value.type == K::type) {
    const ComValue c = K::Com(r->value);
    if (ComValue_Compare(&vp->value, &c) != 0) VirtualPoint_SetValue(vp, &c);
  }
}

// Same order as for inputs, with a single value to free, since outputs keep no initial value.
template <class Record, class K>
void OutputDispose(void* data) {
  auto* r = static_cast<Record*>(data);
  Unpublish(r);
  K::Free(&r->value);
  LogicsBlock_DeleteFamily(r);
}

// One table per record and kind, holding byte offsets from the start of the record. The data
// pointer given to LogicsPin_GetOutput must therefore be the very record type the table was built
// for.
template <class Record, class K>
constexpr LogicsPin k_OutputPins[] = {
    {"Online", LogicsPin_BOOL, offsetof(Record, online)},
    {"Value", K::kind, offsetof(Record, value)},
    {"Error", LogicsPin_BOOL, offsetof(Record, error)},
};
// The slot and the output share the pin name "Value" but sit in separate tables, so input and
// output lookups do not collide.
template <class Record, class K>
constexpr LogicsPin k_OutputInputPins[] = {{"Value", K::kind, offsetof(Record, input)}};

constexpr InputNames k_BooleanNames{"G2IO: Logics_BooleanInput: ", "BOOL", Logics_IOType_BooleanOutput};
constexpr InputNames k_DecimalNames{"Logics_DecimalInput: ", "DEC", Logics_IOType_DecimalOutput};
constexpr InputNames k_StringNames{"Logics_StringInput: ", "STRING", Logics_IOType_StringOutput};

}  // namespace

// Turns the configured scope into a number from 0 to Logics_IOScope_Max; null, text and
// out-of-range numbers give 0. A real number loses its fraction, so 4.9 becomes 4 and -0.5 becomes
// 0.
uint32_t Logics_IOScope(const json_t* value) {
  if (json_is_integer(value)) {
    const json_int_t v = json_integer_value(value);
    // The range is tested before the cast, because narrowing first would wrap: 4294967299 would
    // turn into 3 and publish the block.
    return v >= 0 && v <= Logics_IOScope_Max ? static_cast<uint32_t>(v) : 0;
  }
  if (!json_is_real(value)) return 0;
  const double scope = std::trunc(json_real_value(value));  // NaN stays NaN and fails both tests
  return scope >= 0 && scope <= Logics_IOScope_Max ? static_cast<uint32_t>(scope) : 0;
}

// --- BooleanInput -----------------------------------------------------------------

int Logics_BooleanInput_Initialize(LogicsBlock* block) {
  // The trailing arguments mean no "unit" in the point's configuration, and a log line when there
  // is no virtual device.
  return InputInitialize<Logics_BooleanInput, BoolKind>(block,
                                                        {.GetOutputPtr = Logics_BooleanInput_GetOutputPtr,
                                                         .GetInputPtr = Logics_BooleanInput_GetInputPtr,
                                                         .Work = Logics_BooleanInput_Work,
                                                         .Dispose = Logics_BooleanInput_Dispose},
                                                        false, true);
}
int Logics_BooleanInput_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return InputGetOutputPtr<Logics_BooleanInput, BoolKind>(data, kind, pin, out, k_BooleanNames);
}
// Input blocks offer no pin to connect; their slot is filled by LinkedValue. The decimal and text
// inputs answer the same way.
int Logics_BooleanInput_GetInputPtr(void*, const char*, const char*, LogicsSlot**) { return 0; }
// The two unnamed arguments are not needed, as the result depends only on the current values and
// not on elapsed time. This holds for all six families.
void Logics_BooleanInput_Work(void* data, int32_t, double) {
  InputWork<Logics_BooleanInput, BoolKind>(static_cast<Logics_BooleanInput*>(data));
}
void Logics_BooleanInput_Dispose(void* data) { InputDispose<Logics_BooleanInput, BoolKind>(data); }

// --- DecimalInput -----------------------------------------------------------------

int Logics_DecimalInput_Initialize(LogicsBlock* block) {
  // Decimal points carry a "unit", hence the first flag; the missing-device message stays off.
  return InputInitialize<Logics_DecimalInput, DecKind>(block,
                                                       {.GetOutputPtr = Logics_DecimalInput_GetOutputPtr,
                                                        .GetInputPtr = Logics_DecimalInput_GetInputPtr,
                                                        .Work = Logics_DecimalInput_Work,
                                                        .Dispose = Logics_DecimalInput_Dispose},
                                                       true, false);
}
int Logics_DecimalInput_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return InputGetOutputPtr<Logics_DecimalInput, DecKind>(data, kind, pin, out, k_DecimalNames);
}
int Logics_DecimalInput_GetInputPtr(void*, const char*, const char*, LogicsSlot**) { return 0; }
void Logics_DecimalInput_Work(void* data, int32_t, double) {
  InputWork<Logics_DecimalInput, DecKind>(static_cast<Logics_DecimalInput*>(data));
}
void Logics_DecimalInput_Dispose(void* data) { InputDispose<Logics_DecimalInput, DecKind>(data); }

// --- StringInput ------------------------------------------------------------------

int Logics_StringInput_Initialize(LogicsBlock* block) {
  // Here Init really allocates, once for the value and once for the initial text, so -1 can also
  // mean that a text could not be made.
  return InputInitialize<Logics_StringInput, StringKind>(block,
                                                         {.GetOutputPtr = Logics_StringInput_GetOutputPtr,
                                                          .GetInputPtr = Logics_StringInput_GetInputPtr,
                                                          .Work = Logics_StringInput_Work,
                                                          .Dispose = Logics_StringInput_Dispose},
                                                         false, false);
}
// The address handed out is that of the wString in the record, not of its characters, so a reader
// must go through the wString to see a replaced text.
int Logics_StringInput_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return InputGetOutputPtr<Logics_StringInput, StringKind>(data, kind, pin, out, k_StringNames);
}
int Logics_StringInput_GetInputPtr(void*, const char*, const char*, LogicsSlot**) { return 0; }
void Logics_StringInput_Work(void* data, int32_t, double) {
  InputWork<Logics_StringInput, StringKind>(static_cast<Logics_StringInput*>(data));
}
void Logics_StringInput_Dispose(void* data) { InputDispose<Logics_StringInput, StringKind>(data); }

// --- BooleanOutput ----------------------------------------------------------------

int Logics_BooleanOutput_Initialize(LogicsBlock* block) {
  return OutputInitialize<Logics_BooleanOutput, BoolKind>(block,
                                                          {.GetOutputPtr = Logics_BooleanOutput_GetOutputPtr,
                                                           .GetInputPtr = Logics_BooleanOutput_GetInputPtr,
                                                           .Work = Logics_BooleanOutput_Work,
                                                           .Dispose = Logics_BooleanOutput_Dispose},
                                                          false);
}
int Logics_BooleanOutput_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_OutputPins<Logics_BooleanOutput, BoolKind>, data, kind, pin, out);
}
int Logics_BooleanOutput_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_OutputInputPins<Logics_BooleanOutput, BoolKind>, data, kind, pin, out);
}
void Logics_BooleanOutput_Work(void* data, int32_t, double) {
  OutputWork<Logics_BooleanOutput, BoolKind>(static_cast<Logics_BooleanOutput*>(data));
}
void Logics_BooleanOutput_Dispose(void* data) { OutputDispose<Logics_BooleanOutput, BoolKind>(data); }

// --- DecimalOutput ----------------------------------------------------------------

int Logics_DecimalOutput_Initialize(LogicsBlock* block) {
  // As with the decimal input, the last argument adds the "Unit" constant to the point's
  // configuration; the boolean and text outputs pass false.
  return OutputInitialize<Logics_DecimalOutput, DecKind>(block,
                                                         {.GetOutputPtr = Logics_DecimalOutput_GetOutputPtr,
                                                          .GetInputPtr = Logics_DecimalOutput_GetInputPtr,
                                                          .Work = Logics_DecimalOutput_Work,
                                                          .Dispose = Logics_DecimalOutput_Dispose},
                                                         true);
}
int Logics_DecimalOutput_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_OutputPins<Logics_DecimalOutput, DecKind>, data, kind, pin, out);
}
int Logics_DecimalOutput_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_OutputInputPins<Logics_DecimalOutput, DecKind>, data, kind, pin, out);
}
void Logics_DecimalOutput_Work(void* data, int32_t, double) {
  OutputWork<Logics_DecimalOutput, DecKind>(static_cast<Logics_DecimalOutput*>(data));
}
void Logics_DecimalOutput_Dispose(void* data) { OutputDispose<Logics_DecimalOutput, DecKind>(data); }

// --- StringOutput -----------------------------------------------------------------

int Logics_StringOutput_Initialize(LogicsBlock* block) {
  return OutputInitialize<Logics_StringOutput, StringKind>(block,
                                                           {.GetOutputPtr = Logics_StringOutput_GetOutputPtr,
                                                            .GetInputPtr = Logics_StringOutput_GetInputPtr,
                                                            .Work = Logics_StringOutput_Work,
                                                            .Dispose = Logics_StringOutput_Dispose},
                                                           false);
}
int Logics_StringOutput_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_OutputPins<Logics_StringOutput, StringKind>, data, kind, pin, out);
}
int Logics_StringOutput_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_OutputInputPins<Logics_StringOutput, StringKind>, data, kind, pin, out);
}
void Logics_StringOutput_Work(void* data, int32_t, double) {
  OutputWork<Logics_StringOutput, StringKind>(static_cast<Logics_StringOutput*>(data));
}
// Must run even for an unpublished block, because the text in the record owns storage that
// deleting the record alone is not shown to release.
void Logics_StringOutput_Dispose(void* data) { OutputDispose<Logics_StringOutput, StringKind>(data); }
