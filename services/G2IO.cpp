/*
 * Holds one typed value per point, backed by a JSON settings document on disk, with timed
 * overrides, slot logging and bindings that carry values between points. G2IO_Initialize loads the
 * document, merges the configuration into it, opens the log and only then enters the point in the
 * service's table. Changes raise event bits, which later passes of G2IO_Work turn into saves, log
 * setup and deliveries. Ends of overrides and saves are handled before logging, and bindings come
 * last. A binding or list with a request still in the transport is parked on the service until the
 * transport lets go of it.
 */
#include "services/G2IO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/foundation/DateTime.h"
#include "core/foundation/File.h"
#include "core/foundation/JSON.h"
#include "core/foundation/Log.h"
#include "core/foundation/wString.h"
#include "messaging/wComSession.h"
#include "messaging/wComTransport.h"
#include "services/G2IODevice.h"

namespace {

// Save codes of the merge at initialisation: why the file must be written
// (the last that applies is logged).
enum SaveCode : int {
  k_SaveNone = 0,
  k_SavePath = 1,
  k_SaveDescription = 2,
  k_SaveUnit = 3,
  k_SaveNoValue = 4,
  k_SaveTimerType = 5,
  k_SaveTimerEnded = 6,
  k_SaveNoTimer = 7,
};

constexpr int k_MaxBadCopies = 100;  // "<file>.bad", "<file>.bad.1" ... ".bad.99"

ComValueText PointText(const G2IO* p) { return ComValue_ToString(&p->id); }

// Works for a point without a service too, which is its state after G2IO_Unregister; the default
// folder then applies.
const char* FolderOf(const G2IO* p) {
  return p->service != nullptr && p->service->folder.text != nullptr ? p->service->folder.text : G2IODevice_Folder;
}

bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

// The empty value of a point type: false, 0.0 or "".
ComValue EmptyValue(uint8_t type) {
  ComValue v;
  ComValue_Clear(&v);
  switch (type) {
    case ComValue_Type_BOOL: ComValue_SetBool(&v, false); break;
    case ComValue_Type_DOUBLE: ComValue_SetDouble(&v, 0.0); break;
    // G2IO_Initialize admits only BOOL, DOUBLE and STRING, so for a point's type the default case
    // means STRING.
    default: ComValue_SetString(&v, "", 0); break;
  }
  return v;
}

// A value of any type as a value of the point's type (bindings may join
// points of different kinds; the point's type is fixed at creation).
ComValue ConvertTo(uint8_t type, const ComValue* value) {
  if (value->type == type) return *value;
  ComValue v;
  ComValue_Clear(&v);
  switch (type) {
    case ComValue_Type_BOOL: ComValue_SetBool(&v, ComValue_ToBool(value)); break;
    case ComValue_Type_DOUBLE: ComValue_SetDouble(&v, ComValue_ToDouble(value)); break;
    default: ComValue_SetString(&v, ComValue_ToString_ex(value).c_str(), 1); break;
  }
  return v;
}

// --- the settings document ------------------------------------------------------

const char* DocText(const json_t* doc, const char* key) {
  // The text belongs to the document and is valid only until the member is replaced or the
  // document released. Jansson answers a null document with null, so a missing configuration reads
  // as one without members.
  const json_t* v = json_object_get(doc, key);
  return json_is_string(v) ? json_string_value(v) : nullptr;
}

// An integer member of 0 to max; def otherwise.
uint64_t DocUnsigned(const json_t* doc, const char* key, uint64_t max, uint64_t def) {
  const json_t* v = json_object_get(doc, key);
  if (!json_is_integer(v)) return def;
  const json_int_t x = json_integer_value(v);
  // The sign is tested before the cast, or -1 would become a huge count. Out of range gives def
  // and is never clamped: with max UINT32_MAX, 4294967296 yields def, not 0 by wrapping and not
  // the maximum.
  return x < 0 || static_cast<uint64_t>(x) > max ? def : static_cast<uint64_t>(x);
}

// Replaces a text member when it differs: true when it changed.
bool PutText(json_t* doc, const char* key, const char* text) {
  const char* old = DocText(doc, key);
  if (old != nullptr && strcmp(old, text) == 0) return false;
  json_object_set_new(doc, key, json_string(text));
  return true;
}
bool PutInteger(json_t* doc, const char* key, json_int_t x) {
  const json_t* v = json_object_get(doc, key);
  // A member of another JSON type, such as the text "5", counts as different and is replaced by
  // the integer.
  if (json_is_integer(v) && json_integer_value(v) == x) return false;
  json_object_set_new(doc, key, json_integer(x));
  return true;
}
bool PutBoolean(json_t* doc, const char* key, bool x) {
  const json_t* v = json_object_get(doc, key);
  // The type test matters for a missing key: json_is_true gives false for it, so storing false
  // would look unchanged and the key would never be written.
  if (json_is_boolean(v) && json_is_true(v) == x) return false;
  json_object_set_new(doc, key, json_boolean(x));
  return true;
}

// Setting a key of the point's document raises "settings changed", except "value".
void SetText(G2IO* p, const char* key, const char* text) {
  // PutText stands first in the condition, so "value" is stored as well; only the event is held
  // back.
  if (PutText(p->settings, key, text) && strcmp(key, "value") != 0) G2IO_SetEvent(p, G2IO_Event_SettingsChanged);
}
void SetInteger(G2IO* p, const char* key, json_int_t x) {
  if (PutInteger(p->settings, key, x)) G2IO_SetEvent(p, G2IO_Event_SettingsChanged);
}

// The document of a point without a file.
json_t* CreatedDocument() {
  // Holds "value" and "timer_value" from the start, so MergeConfiguration finds no missing member
  // and a new point is written at once only when the configuration brings a text that differs.
  return json_pack("{s:s, s:s, s:s, s:s, s:b, s:i, s:s, s:i}", "path", "", "description", "", "unit", "", "value", "",
                   "log_enabled", 0, "log_interval", 0, "timer_value", "", "timer_time", 0);
}

// Keeps a point file that cannot be read under the first free name of
// "<file>.bad", "<file>.bad.1" ..., never over an earlier copy, before a new
// document replaces it.
void KeepBadFile(const char* path, const char* why) {
  std::string name;
  if (File_KeepBadCopy(path, k_MaxBadCopies, &name) == 0) {
    wrintf("G2IO: %s cannot be read (%s); kept as %s", path, why, name.c_str());
    return;
  }
  wrintf("G2IO: %s cannot be read (%s) and cannot be kept aside; it is replaced", path, why);
}

// The stored document, or the created one when there is none or it cannot be read.
json_t* LoadDocument(const char* path) {
  // The caller owns the returned reference. It is null only when the new document could not be
  // allocated, since each read failure ends in a created one.
  if (!File_Exist(path)) return CreatedDocument();
  json_error_t error{};
  json_t* doc = jansson_load_file(path, &error);
  if (json_is_object(doc)) return doc;
  if (doc != nullptr) {
    json_decref(doc);
    // A file holding an array parses without an error, so the reason for the log has to be filled
    // in here.
    snprintf(error.text, sizeof error.text, "not a JSON object");
  }
  KeepBadFile(path, error.text);
  return CreatedDocument();
}

// --- override --------------------------------------------------------------------

void ClearOverride(G2IO* p) {
  // An end of 0 is what the other methods read as "no override". Fields and document are reset
  // together, or a restart would bring the override back. The setters raise an event only on a
  // difference, so clearing an idle override causes no save.
  ComValue_Clear(&p->timerValue);
  p->timerEnd = 0;
  SetText(p, "timer_value", "");
  SetInteger(p, "timer_time", 0);
}

// The override's end: the value to restore comes back.
void EndOverride(G2IO* p) {
  // The value must be taken over before ClearOverride, which wipes timerValue.
  if (!Same(p->timerValue, p->value)) {
    p->value = p->timerValue;
    G2IO_SetEvent(p, G2IO_Event_ValueChanged);
  }
  ClearOverride(p);
}

// --- merging the configuration -----------------------------------------------------

int MergeConfiguration(G2IO* p, const json_t* config, uint64_t wallMs) {
  // The configuration wins for path, description, unit and the writable flag; the stored document
  // wins for the value, the override and the bindings. PutText is used without an event for the
  // texts because the caller saves at once when the returned code is not k_SaveNone.
  int code = k_SaveNone;
  json_t* doc = p->settings;
  static constexpr struct {
    const char* key;
    SaveCode code;
  } k_Texts[] = {{"path", k_SavePath}, {"description", k_SaveDescription}, {"unit", k_SaveUnit}};
  for (const auto& row : k_Texts) {
    const char* given = DocText(config, row.key);
    // A text absent from the configuration leaves the stored one alone, while an empty text that
    // is present overwrites it.
    if (given != nullptr && PutText(doc, row.key, given)) code = row.code;
  }
  const json_t* writable = json_object_get(config, "writable");
  // Replaces the default that G2IO_Initialize derived from the direction. The flag is not put into
  // the document, so it is decided anew at each start.
  if (json_is_boolean(writable)) p->writable = json_is_true(writable) ? 1 : 0;

  // The configuration's "value" is not used: the stored one is the last value.
  if (const char* stored = DocText(doc, "value")) {
    ComValue v;
    // A stored value that does not parse or has another type is passed over, and the point keeps
    // the empty value of its own type.
    if (ComValue_Parse(stored, &v) > 0 && v.type == p->valueType && !Same(v, p->value)) {
      p->value = v;
      G2IO_SetEvent(p, G2IO_Event_ValueChanged);
    }
  } else {
    code = k_SaveNoValue;
  }

  if (const char* timer = DocText(doc, "timer_value")) {
    ComValue v;
    if (ComValue_Parse(timer, &v) > 0) {
      if (v.type != p->valueType) {
        ClearOverride(p);
        code = k_SaveTimerType;
      } else {
        p->timerValue = v;
        p->timerEnd = DocUnsigned(doc, "timer_time", INT64_MAX, 0);
        // The end is wall-clock time, so it outlasts a restart: a "timer_time" of 1,000,000 read
        // at 1,000,500 has passed. The stored value must already be merged here, because
        // EndOverride compares with it and replaces it.
        if (p->timerEnd != 0 && p->timerEnd <= wallMs) {
          // The override ended while the controller was off.
          EndOverride(p);
          code = k_SaveTimerEnded;
        }
      }
    }
  } else {
    PutText(doc, "timer_value", "");
    code = k_SaveNoTimer;
  }

  // The 1 says the list came from the document, so it is neither written back nor reported as a
  // settings change.
  if (json_object_get(doc, "con") != nullptr) G2IO_Connections_SetList(p->connections, json_object_get(doc, "con"), 1);
  return code;
}

// --- logging ---------------------------------------------------------------------------

// "log_interval" as an unsigned 32-bit count; 0 when absent or out of range.
uint32_t LogInterval(const json_t* doc) {
  return static_cast<uint32_t>(DocUnsigned(doc, "log_interval", UINT32_MAX, 0));
}

bool ClockSet(uint64_t wallMs) { return wallMs >= G2IO_ClockFloorMS; }

// The monotonic time of the file's next slot boundary after wallMs; 0 when there is none.
uint64_t NextLogTime(const ChronoDB* log, uint64_t wallMs, uint64_t now) {
  // The slot is found in wall time but kept in monotonic time, so a later step of the wall clock
  // does not move it. With wallMs 10,000, a boundary at 60,000 and now 5,000, the result is 5,000
  // + 50,000 = 55,000.
  const uint64_t next = ChronoDB_NextSlotTime(log, wallMs);
  return next > wallMs ? now + (next - wallMs) : 0;
}

void CloseLog(G2IO* p) {
  // G2IO_SetupLogging depends on the pointer being null afterwards to open the file again, and on
  // nextLog 0 to plan a new slot.
  ChronoDB_DisposePtr(&p->log);
  p->nextLog = 0;
  p->clockSuspectSince = 0;
}

// What logging the value now would do to the file: 0 fine; 1 the clock is
// behind its start; 2 the slot would grow the file by more than
// G2IO_MaxLogGrowth.
int ClockFits(const ChronoDB* log, uint64_t wallMs) {
  const ChronoDB_Header& h = log->header;
  // Must precede the subtraction below, which is unsigned and would wrap to a huge slot number.
  if (wallMs < h.start) return 1;
  // block is an index from 0, while blocks below is a count. If a block held 4 slots, a time
  // 10,000 ms after the start at an interval of 1,000 ms would be slot 10 in block 2; with one
  // block in the file, growth is 2 - 1 + 1 = 2 blocks.
  const uint64_t block = (wallMs - h.start) / h.interval / ChronoDB_BlockSlots;
  const uint64_t blockBytes = ChronoDB_BlockSize(h.valueType);
  // Avoids a division by zero; without a block size no growth limit can be worked out.
  if (blockBytes == 0) return 0;
  const uint64_t blocks =
      (log->store.size > ChronoDB_HeaderSize ? log->store.size - ChronoDB_HeaderSize : 0) / blockBytes;
  if (block < blocks) return 0;
  const uint64_t growthBlocks = block - blocks + 1;
  // The limit is divided instead of the growth being multiplied, since a far-off clock could make
  // that product overflow.
  return growthBlocks > G2IO_MaxLogGrowth / blockBytes ? 2 : 0;
}

// Logs the value into the slot of the wall clock now, under the clock rules
// of G2IO.h.
void LogValue(G2IO* p, uint64_t wallMs, uint64_t now) {
  ChronoDB* log = p->log;
  if (!ClockSet(wallMs)) return;
  const int fits = ClockFits(log, wallMs);
  if (fits != 0) {
    // Only the first misfit records the time and writes the message; later ones just let the
    // period run on.
    if (p->clockSuspectSince == 0) {
      p->clockSuspectSince = now;
      wrintf("G2IO %s: the wall clock (%s) is %s %s; logging pauses", PointText(p).c_str(),
             ms_time_to_string(nullptr, wallMs, 1).c_str(), fits == 1 ? "behind the start of" : "far beyond the end of",
             log->path.text);
    }
    // Measured in monotonic time, as the wall clock is what is in doubt. A value that fits in
    // between resets the mark to 0 below, so the clock has to stay off for the whole of
    // G2IO_ClockSettleMS.
    if (now - p->clockSuspectSince < G2IO_ClockSettleMS) return;
    // The clock has stayed there: it is the time now, and the file starts anew.
    if (fits == 2) {
      wrintf("ChronoDB %s: the clock (%s) is far beyond the file's end; the file is started anew", log->path.text,
             ms_time_to_string(nullptr, wallMs, 1).c_str());
      // On failure clockSuspectSince stays set, so the next due slot tries again without waiting
      // for the settle time.
      const int r = ChronoDB_Create(log, wallMs, log->header.interval, log->header.valueType);
      if (r != 0) {
        wrintf("ChronoDB_Create: %i\r\n", r);
        return;
      }
    }
  }
  p->clockSuspectSince = 0;
  uint64_t slotTime = wallMs;
  const int r = ChronoDB_LogValue(log, &slotTime, &p->value);
  if (r < 0) {
    wrintf("%i > ChronoDB_SetValue(%s) %s: %s\r\n", r, jansson_readString(p->settings, "path"),
           ms_time_to_string(nullptr, slotTime, 1).c_str(), ComValue_ToString(&p->value).c_str());
  }
}

// --- bindings ---------------------------------------------------------------------------

void FreeConnection(G2IO_Connection* c) { free(c); }

// Releases the list but not the bindings in it; they must have been removed or freed before.
void FreeList(G2IO_Connections* list) {
  LinkedList_Dispose(&list->entries);
  free(list);
}

// Takes a binding out of its list and releases it; one with a request
// outstanding waits for the transport to report that request removed.
void RemoveConnection(G2IO_Connections* list, G2IO_Connection* c) {
  LinkedList_Remove(&list->entries, c);
  if (c->internalSlot != nullptr) {
    // A binding with internalSlot set holds one count of that slot, taken in WorkConnection, and
    // gives it back here.
    if (c->internalSlot->count > 0) c->internalSlot->count--;
    c->internalSlot = nullptr;
  }
  c->owner = nullptr;
  // The transport still has c as the user pointer of its callback, so c is parked and
  // ConnectionEvent frees it on the REMOVED event. It uses c->service, because the owner has just
  // been cleared.
  if (c->sending && c->service != nullptr && LinkedList_AddLast(&c->service->releasingBindings, c) == 0) {
    c->releasePending = 1;
    return;
  }
  FreeConnection(c);
}

// Logs first, because RemoveConnection may free c; the caller must not touch c after this returns.
void DisposeConnection(G2IO* p, G2IO_Connection* c) {
  if (c->dynamic) wrintf("Disposing dynamic created connection %s\r\n", PointText(p).c_str());
  wrintf("G2IO_Connection_Dispose %s\r\n", PointText(p).c_str());
  RemoveConnection(p->connections, c);
}

// The transport's events of a binding's "Search" and "Events" requests.
int ConnectionEvent(void* user, uint32_t event, ComMessage* request, ComMessage* reply, uint64_t) {
  auto* c = static_cast<G2IO_Connection*>(user);
  if (event == ComMessage_Event_RESPONSE && ComMessage_MethodIs(request, "Search")) {
    // A late answer is ignored when the binding is being released, and an address already taken is
    // not replaced by a second device's answer.
    if (!c->releasePending && c->owner != nullptr && c->remoteAddress.type == ComValue_Type_NONE && reply != nullptr) {
      c->remoteAddress = reply->src;
      const G2IO* p = c->owner->point;
      wrintf("G2IO %s is connected to external G2IO %s > %s\r\n", p != nullptr ? PointText(p).c_str() : "",
             ComValue_ToString(&c->remoteAddress).c_str(), ComValue_ToString(&c->target).c_str());
    }
    return wComTransport_Callback_Settled;  // the first answer is the one taken
  }
  if (event == ComMessage_Event_REMOVED) {
    // Allows the next request, as WorkConnection sends only while this is 0. A parked binding has
    // no other holder left, so it leaves the service's list and is freed here.
    c->sending = 0;
    if (c->releasePending) {
      if (c->service != nullptr) LinkedList_Remove(&c->service->releasingBindings, c);
      wrintf("G2IO_Connection_Dispose %s\r\n", ComValue_ToString(&c->target).c_str());
      FreeConnection(c);
    }
  }
  return 0;
}

// Sends a binding request built by body: true when the transport took it.
template <class Body>
bool SendBindingRequest(G2IO* p, G2IO_Connection* c, const ComValue* dst, const char* method, Body&& body) {
  // On false, c->sending stays as it was. WorkConnection then keeps the event bits and retries a
  // delivery on its next pass, whereas a search waits for its next period.
  wComSession* session = p->service != nullptr ? p->service->bindingSession : nullptr;
  if (session == nullptr) return false;
  ComMessage* m = nullptr;
  if (wComSession_CreateMessage(session, dst, ComMessage_Type_Request, method, -1, &m) != 0) return false;
  if (!body(&m->buffer)) {
    // The message came from the session, so an unfinished one is marked for removal and not freed
    // here.
    m->state = ComMessage_State_REMOVE;
    return false;
  }
  const int r = wComSession_SendMessage(session, m, G2IO_MessageTimeoutMS, G2IO_MessageRetries, ConnectionEvent, c);
  if (r != 0) {
    wrintf("wComSession_SendMessage: %i\r\n", r);
    // The binding is not marked as sending and may be freed at any time, so the message must not
    // keep a pointer to it.
    ComMessage_RemoveCallback(m, c);
    m->state = ComMessage_State_REMOVE;
    return false;
  }
  c->sending = 1;
  return true;
}

bool SendSearch(G2IO* p, G2IO_Connection* c) {
  // The destination is null because the device that holds the target is not known yet; the
  // answer's source address supplies it.
  return SendBindingRequest(p, c, nullptr, "Search", [&](Buffer* b) {
    return Buffer_AddUInt8(b, 1) == 0 && Buffer_AddComValue(b, &c->target) == 0;
  });
}

bool SendEvents(G2IO* p, G2IO_Connection* c) {
  return SendBindingRequest(p, c, &c->remoteAddress, "Events", [&](Buffer* b) {
    // The order of these fields is the layout of the message and cannot change on the sending side
    // alone. Mode travels as a single byte.
    return Buffer_AddUInt8(b, 1) == 0 && Buffer_AddComValue(b, &c->target) == 0 && Buffer_AddComValue(b, &p->id) == 0 &&
           Buffer_AddUInt8(b, c->eventBits) == 0 && Buffer_AddUInt8(b, static_cast<uint8_t>(c->mode)) == 0 &&
           Buffer_AddComValue(b, &p->value) == 0;
  });
}

// Time since the last delivery; a binding that has just stopped searching
// (its last send lies ahead) delivers at once.
uint64_t SinceLastSend(const G2IO_Connection* c, uint64_t now) {
  // With now 10,000 and a last send set to 13,000, the result is the largest number, which passes
  // each time limit below.
  return now >= c->lastSend ? now - c->lastSend : UINT64_MAX;
}
// To another device: events at most every 500 ms, a keep-alive after 60 s.
bool RemoteDeliveryDue(const G2IO_Connection* c, uint64_t now) {
  // Events raised inside the gap gather in eventBits and go out together with the value of that
  // moment: one raised 200 ms after a send waits until 500 ms have passed.
  const uint64_t since = SinceLastSend(c, now);
  return (since >= G2IO_SendGapMS && c->eventBits != 0) || since >= G2IO_KeepAliveMS;
}
// To a point of this controller (a direct call): the first deliveries every
// 500 ms, then on every event, and a keep-alive after 60 s.
bool InternalDeliveryDue(const G2IO_Connection* c, uint64_t now) {
  const uint64_t since = SinceLastSend(c, now);
  // The comparison includes the limit and deliveries starts at 0, so G2IO_FastDeliveries + 1
  // deliveries fall in the fast phase.
  return (c->deliveries <= G2IO_FastDeliveries && since >= G2IO_SendGapMS) || c->eventBits != 0 ||
         since >= G2IO_KeepAliveMS;
}

// One pass of one binding: false when it was removed.
bool WorkConnection(G2IO* p, G2IO_Connection* c, uint64_t now) {
  // Zero means the time-out has not been started, so a new binding gets a full period from its
  // first pass.
  if (c->deadline == 0) {
    c->deadline = now + G2IO_ConnectionTimeoutMS;
  } else if (now < c->deadline) {
    c->timedOut = 0;
  } else if (!c->timedOut) {
    // The flag lets the time-out be handled once. A configured binding stays in the list and goes
    // on working, but G2IO_GetWritable no longer counts it as controlling the point. Resetting
    // deliveries brings back the fast phase.
    c->timedOut = 1;
    c->deliveries = 0;
    wrintf("Connection from %s to %s has timed out!\r\n", PointText(p).c_str(), ComValue_ToString(&c->target).c_str());
    if (c->dynamic) {
      DisposeConnection(p, c);
      return false;
    }
  }
  if (c->cleared) {
    wrintf("Connection from %s to %s has been cleared!\r\n", PointText(p).c_str(),
           ComValue_ToString(&c->target).c_str());
    if (c->dynamic) {
      DisposeConnection(p, c);
      return false;
    }
    // Reached when the binding has become a configured one since ClearDynamic marked it; it stays
    // and only starts its fast deliveries again.
    c->cleared = 0;
    c->deliveries = 0;
  }
  const bool output = p->direction == G2IO_Direction_Output;

  if (c->remoteAddress.type != ComValue_Type_NONE) {
    if (!output || !RemoteDeliveryDue(c, now)) return true;
    // The receiver takes over the value only with a ValueChanged or Periodic bit. An exclusive
    // source therefore restores its value with a keep-alive, while in the other mode a keep-alive
    // without bits only moves the deadline.
    if (c->mode == G2IO_Mode_Exclusive && c->eventBits == 0) c->eventBits = G2IO_Event_Periodic;
    // While an earlier request is outstanding the bits are kept, so the change goes out on a later
    // pass.
    if (!c->sending && SendEvents(p, c)) {
      c->lastSend = now;
      c->eventBits = 0;
    }
    return true;
  }

  if (c->internalSlot != nullptr) {
    G2IO* target = c->internalSlot->point;
    // The slot outlives its point while bindings count on it. Giving up the count and the slot
    // leads the next pass into the search below.
    if (target == nullptr) {
      if (c->internalSlot->count > 0) c->internalSlot->count--;
      c->internalSlot = nullptr;  // searches again
      return true;
    }
    if (!output || !InternalDeliveryDue(c, now)) return true;
    if (c->mode == G2IO_Mode_Exclusive && c->eventBits == 0) c->eventBits = G2IO_Event_Periodic;
    // Unlike a message, this runs G2IO_RemoteEvents on the target at once. A refusal leaves the
    // deadline where it is, so a lasting one ends in a time-out; the bits are still cleared and
    // the delivery counted.
    const int r = G2IO_RemoteEvents(target, &p->id, c->eventBits, c->mode, &p->value, now);
    if (r == 1) {
      wrintf("Warning! G2IO_RemoteEvents(%s) connected to %s result in a collision!\r\n", PointText(p).c_str(),
             ComValue_ToString(&c->target).c_str());
    } else if (r != 0) {
      wrintf("Warning! G2IO_RemoteEvents(%s): %i\r\n", PointText(p).c_str(), r);
    } else {
      c->deadline = now + G2IO_ConnectionTimeoutMS;
    }
    c->deliveries++;
    c->lastSend = now;
    c->eventBits = 0;
    return true;
  }

  // Searching, for inputs and outputs alike.
  if (now < c->lastSend) return true;
  // While searching, lastSend holds the time of the next search and so lies ahead of now. This is
  // the case that SinceLastSend turns into an immediate first delivery.
  c->lastSend = now + G2IO_SearchPeriodMS;
  // Points of this controller are tried before the network, so a search message goes out only when
  // the table has no such point.
  if (G2IODevice_Item* slot = G2IODevice_Find(p->service, &c->target)) {
    slot->count++;
    c->internalSlot = slot;
    c->deliveries = 0;
    wrintf("G2IO %s is connected to internal G2IO %s\r\n", PointText(p).c_str(), ComValue_ToString(&c->target).c_str());
    return true;
  }
  wrintf("G2IO %s is searching for G2IO %s\r\n", PointText(p).c_str(), ComValue_ToString(&c->target).c_str());
  if (!c->sending) SendSearch(p, c);
  return true;
}

// Releases a point's binding list; while its report is outstanding the list
// waits for the transport to report the report removed.
void ReleaseList(G2IO_Connections* list) {
  if (list == nullptr) return;
  // The callback removes the very entry it is given, so this relies on LinkedList_ForEach allowing
  // that.
  LinkedList_ForEach<G2IO_Connection>(&list->entries, [&](G2IO_Connection* c) { RemoveConnection(list, c); });
  // A parked list can outlive its point, so it must not keep a pointer to it.
  list->point = nullptr;
  if (list->reporting && list->service != nullptr && LinkedList_AddLast(&list->service->releasingLists, list) == 0) {
    list->releasePending = 1;
    return;
  }
  FreeList(list);
}

// Whether some binding of the service's points is dynamic: each of them goes
// on its next pass.
void ClearDynamic(G2IODevice* service) {
  // Only marks; WorkConnection does the removal when each point has its turn. It covers the whole
  // service, not one list, and a source that still delivers gets a new dynamic binding through
  // G2IO_RemoteEventsFrom.
  if (service == nullptr) return;
  for (G2IODevice_Item& slot : service->table) {
    if (slot.point == nullptr || slot.point->connections == nullptr) continue;
    LinkedList_ForEach<G2IO_Connection>(&slot.point->connections->entries, [](G2IO_Connection* c) {
      if (c->dynamic) c->cleared = 1;
    });
  }
}

// Appends a line to the change log and has it on the disk before it returns: 0, or -1.
int AppendChangeLog(const char* path, const char* line) {
  wString s{};
  if (wString_Initialize(&s, 128) != 0) return -1;
  wString_Set(&s, line);
  const int r = wString_AppendToFile(&s, path);
  wString_Dispose(&s);
  if (r != 0) {
    wrintf("wString_AppendToFile(%s): %i", path, r);
    return -1;
  }
  // The line is reported written only once it is on the disk.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // fsync works on the file, not on the descriptor that wrote it, so a read-only one will do. On
  // failure -1 is returned although the line may already stand in the file.
  const int synced = fsync(fd);
  close(fd);
  return synced == 0 ? 0 : -1;
}

}  // namespace

// --- lifecycle -----------------------------------------------------------------------

int G2IO_Initialize(G2IO* point, const ComValue* id, uint32_t direction, uint8_t valueType, uint32_t scopeLevel,
                    const json_t* config) {
  // Wipes the point without releasing anything, so a point in use has to go through G2IO_Dispose
  // first.
  memset(point, 0, sizeof *point);
  if (id == nullptr || id->type != ComValue_Type_UUID ||
      (valueType != ComValue_Type_BOOL && valueType != ComValue_Type_DOUBLE && valueType != ComValue_Type_STRING)) {
    return G2IO_Result_Argument;
  }
  G2IODevice* service = g_G2IODevice;
  if (service == nullptr) return G2IO_Result_NoService;
  point->id = *id;
  point->direction = direction;
  point->scopeLevel = scopeLevel;
  point->valueType = valueType;
  point->writable = direction == G2IO_Direction_Input ? 1 : 0;
  point->value = EmptyValue(valueType);
  point->service = service;

  // Allocated apart from the point because it can outlive it while its report is still with the
  // transport.
  auto* list = static_cast<G2IO_Connections*>(calloc(1, sizeof(G2IO_Connections)));
  if (list == nullptr) {
    point->service = nullptr;
    return G2IO_Result_Memory;
  }
  list->point = point;
  list->service = service;
  // Has to be attached before the merge, which raises events and fills the bindings through it.
  point->connections = list;

  const FixedText<128> path = G2IO_FilePath(point);
  point->settings = LoadDocument(path.c_str());
  if (point->settings == nullptr) {
    FreeList(list);
    memset(point, 0, sizeof *point);
    return G2IO_Result_Memory;
  }
  // The configuration is only read here and its texts are copied, so the caller keeps it.
  const int code = MergeConfiguration(point, config, SystemTimeMS(nullptr));
  if (code != k_SaveNone) {
    wrintf("doSave: %i\r\n", code);
    G2IO_Save(point);
  }
  G2IO_SetupLogging(point, SystemTimeMS(nullptr), SystemMonotonicMS(nullptr));

  // Comes last, so the service never finds a half-built point. If the table refuses it, everything
  // set up above is undone and the point is left zeroed.
  if (G2IODevice_Add(service, point) == nullptr) {
    wrintf("G2IODevice_Add: %i\r\n", -1);
    CloseLog(point);
    ReleaseList(point->connections);
    json_decref(point->settings);
    memset(point, 0, sizeof *point);
    return G2IO_Result_TableFull;
  }
  point->registered = 1;
  return G2IO_Result_OK;
}

// Leaves the service's table first, then gives up what the point owns. Nothing is written: changes
// still waiting for a save in G2IO_Work are not stored here. After G2IO_Unregister the service is
// null, and the rest is still released.
void G2IO_Dispose(G2IO* point) {
  const bool found = point->service != nullptr && G2IODevice_Remove(point->service, point) == 0;
  if (!found && point->settings != nullptr) wrintf("G2IODevice_Remove: %i\r\n", 1);
  json_decref(point->settings);
  point->settings = nullptr;
  ReleaseList(point->connections);
  point->connections = nullptr;
  CloseLog(point);
  point->registered = 0;
  point->service = nullptr;
}

// --- the owning block -----------------------------------------------------------------

void G2IO_SetEvent(G2IO* point, uint8_t bits) {
  // The bits are kept separately for saving, for the report and for each binding. Each holder
  // clears its own copy, so a delivery does not hide a change from the save, nor the other way
  // round.
  point->pendingEvents |= bits;
  if (point->connections == nullptr) return;
  point->connections->reportEvents |= bits;
  LinkedList_ForEach<G2IO_Connection>(&point->connections->entries, [&](G2IO_Connection* c) { c->eventBits |= bits; });
}

// Returns 1 for a change, 0 for an equal value and -1 for a wrong type, which is not converted. A
// running override is left alone, so its end will replace a value set here.
int G2IO_SetValue(G2IO* point, const ComValue* value) {
  if (value->type != point->valueType) return -1;
  if (Same(*value, point->value)) return 0;
  point->value = *value;
  G2IO_SetEvent(point, G2IO_Event_ValueChanged);
  return 1;
}

void G2IO_SetWritable(G2IO* point, uint8_t writable) {
  // Reduces the flag to 0 or 1, so that 2 after 1 is not taken for a change.
  writable = writable != 0 ? 1 : 0;
  if (point->writable == writable) return;
  point->writable = writable;
  G2IO_SetEvent(point, G2IO_Event_SettingsChanged);
}

// A live exclusive binding bars writing, for its source goes on imposing its own value. Once that
// binding has timed out the point can be written again.
int G2IO_GetWritable(const G2IO* point) {
  if (!point->writable) return 0;
  if (point->connections == nullptr) return 1;
  for (LinkedList_Node* n = point->connections->entries.head; n != nullptr; n = n->next) {
    const auto* c = static_cast<const G2IO_Connection*>(n->data);
    if (c->mode == G2IO_Mode_Exclusive && !c->timedOut) return 0;
  }
  return 1;
}

// --- the service's task ----------------------------------------------------------------

void G2IO_Work(G2IO* point, uint64_t wallMs, uint64_t now) {
  if (point->settings == nullptr) return;
  // Zero means no pass has run yet; the save intervals count from the first pass, not from the
  // start of the controller.
  if (point->lastSave == 0) point->lastSave = now;
  const uint64_t sinceSave = now - point->lastSave;
  bool save = false;
  // The end of an override is saved at once, whatever the time since the last save, so that it
  // cannot come back after a restart.
  if (point->timerEnd != 0 && point->timerEnd <= wallMs) {
    EndOverride(point);
    save = true;
  } else {
    save = sinceSave >= G2IO_WeeklySaveMS;
    const uint8_t pending = point->pendingEvents;
    // The comparison spares the disk when the value has returned to the stored one, such as true,
    // false and true again within one interval.
    if ((pending & G2IO_Event_ValueChanged) && sinceSave >= G2IO_ValueSaveMS && G2IO_HasChanged(point)) save = true;
    if (pending & G2IO_Event_SettingsChanged) {
      G2IO_SetupLogging(point, wallMs, now);
      if (sinceSave >= G2IO_SettingsSaveMS) save = true;
    }
    if ((pending & G2IO_Event_RemoteWrite) && sinceSave >= G2IO_SettingsSaveMS && G2IO_HasChanged(point)) save = true;
  }
  if (save) {
    // In between saves the document keeps the value last put there, which is what G2IO_HasChanged
    // compares with. G2IO_Save writes the document as it stands, so the current value has to be
    // entered first.
    PutText(point->settings, "value", ComValue_ToString(&point->value).c_str());
    const int r = G2IO_Save(point);
    if (r == 0) {
      point->lastSave = now;
      point->pendingEvents = 0;
    } else {
      wrintf("G2IO_Save(%s): %i\r\n", jansson_readString(point->settings, "path"), r);
    }
  }

  // The log could not be opened earlier because the clock was not set; this opens it on the first
  // pass on which it is.
  if (point->logWaiting && ClockSet(wallMs)) G2IO_SetupLogging(point, wallMs, now);
  if (point->log != nullptr && point->nextLog != 0 && point->nextLog <= now) {
    point->nextLog = NextLogTime(point->log, wallMs, now);
    LogValue(point, wallMs, now);
  }

  if (point->connections == nullptr) return;
  // WorkConnection may free c, so nothing here may use c after the call.
  LinkedList_ForEach<G2IO_Connection>(&point->connections->entries,
                                      [&](G2IO_Connection* c) { WorkConnection(point, c, now); });
}

// Does not enter the current value into the document; a caller that wants it stored does so first,
// as G2IO_Work does. Returns 0 or -2.
int G2IO_Save(G2IO* point) {
  const FixedText<128> path = G2IO_FilePath(point);
  wrintf("G2IO_Save(%s)", jansson_readString(point->settings, "path"));
  wrintf("GIODevice path: %s", FolderOf(point));
  // JanssonText owns the dumped text. It can be null when memory runs out, hence the empty text
  // for the log.
  JanssonText text(json_dumps(point->settings, JSON_INDENT(1)));
  wrintf("G2IO_Save(%s): %s\r\n", path.c_str(), text != nullptr ? text.get() : "");
  const int r = jansson_dump_file(point->settings, path.c_str(), JSON_INDENT(1));
  if (r != 0) {
    wrintf("Failed to save G2IO data! Jansson dump Errorcode: %i", r);
    return -2;
  }
  return 0;
}

int G2IO_HasChanged(const G2IO* point) {
  const char* stored = DocText(point->settings, "value");
  return stored == nullptr || strcmp(stored, ComValue_ToString(&point->value).c_str()) != 0 ? 1 : 0;
}

void G2IO_SetupLogging(G2IO* point, uint64_t wallMs, uint64_t now) {
  point->logWaiting = 0;
  const json_t* enabled = json_object_get(point->settings, "log_enabled");
  uint32_t interval = LogInterval(point->settings);
  // An interval that is too short switches logging off and is not raised to the minimum.
  if (interval != 0 && interval < G2IO_MinLogIntervalMS) {
    wrintf("G2IO %s: log_interval %u ms is below %u ms; logging is off", PointText(point).c_str(), interval,
           G2IO_MinLogIntervalMS);
    interval = 0;
  }
  if (!json_is_true(enabled) || interval == 0) {
    CloseLog(point);
    return;
  }
  const std::string uuid = uuid_Text(point->id.value).c_str();
  // The first round opens the file and compares intervals; the second is for a new file after the
  // old one was removed. If removal fails, the second round meets the same mismatch and closes the
  // log, so logging stays off until the next setup.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (point->log == nullptr) {
      if (!ClockSet(wallMs)) {
        // A new file would start at a time that is not set yet.
        point->logWaiting = 1;
        return;
      }
      const int r = ChronoDB_InitializePtr(&point->log, G2IO_LogFolder, uuid.c_str());
      wrintf("ChronoDB_InitializePtr: %i\r\n", r);
      if (r < 0) return;
      if (r == ChronoDB_Open_New) {
        const int c = ChronoDB_Create(point->log, 0, interval, point->valueType);
        if (c != 0) {
          wrintf("ChronoDB_Create: %i\r\n", c);
          CloseLog(point);
          return;
        }
      }
    }
    // This runs on each pass while a settings change waits to be saved: a slot
    // already due stays due, or its boundary would pass unlogged.
    if (point->nextLog == 0 || point->nextLog > now) point->nextLog = NextLogTime(point->log, wallMs, now);
    // A file has one fixed interval. Going from 60,000 to 10,000 ms therefore deletes the file
    // with the values logged so far and starts another.
    if (point->log->header.interval == interval) return;
    wrintf("ChronoDB interval change detected!\r\nCleaning file...\r\n");
    // The path is stored in the log object, so the file must be removed before CloseLog.
    if (remove(point->log->path.text) == 0) {
      wrintf("ChronoDB Removed file %s", point->log->path.text);
    } else {
      wrintf("ChronoDB Failed to remove file %s", point->log->path.text);
    }
    CloseLog(point);
  }
}

// --- remote requests ---------------------------------------------------------------

int G2IO_Write(G2IO* point, const ComValue* value, bool hasTime, uint64_t timeMs, const char* sender, uint64_t wallMs) {
  // Neither G2IO_GetWritable nor the value's type is checked here, so the caller must have settled
  // both.
  const bool differs = !Same(*value, point->value);
  if (differs) {
    // epoch seconds, old value, new value, writer, override time in ms
    const std::string line = std::to_string(static_cast<uint32_t>(wallMs / 1000)) + "," +
                             ComValue_ToString(&point->value).c_str() + "," + ComValue_ToString(value).c_str() + "," +
                             sender + "," + std::to_string(hasTime ? timeMs : 0) + "\r\n";
    // The line must be on the disk before anything changes; if it cannot be written, the write is
    // refused with value and override untouched.
    if (AppendChangeLog(G2IO_ChangeLogPath(point).c_str(), line.c_str()) != 0) {
      wrintf("G2IO_WriteChangeLog: %i", -1);
      return G2IODevice_Write_Refused;
    }
  }
  if (hasTime) {
    if (differs || !Same(*value, point->timerValue)) {
      // Must run while point->value is still the old value. A point at 20 that is written 25 for
      // 60,000 ms at wall time 1,000,000 keeps 20 to restore and ends at 1,060,000.
      point->timerValue = point->value;
      point->timerEnd = wallMs + timeMs;
      SetText(point, "timer_value", ComValue_ToString(&point->timerValue).c_str());
      SetInteger(point, "timer_time", static_cast<json_int_t>(point->timerEnd));
    }
  } else {
    // A write without a time ends a running override, even when the value is equal: the overriding
    // value then simply stays.
    ClearOverride(point);
  }
  // An equal value reports a refusal, although the override part above has already been applied.
  if (!differs) return G2IODevice_Write_Refused;
  point->value = *value;
  // The RemoteWrite bit lets G2IO_Work save after G2IO_SettingsSaveMS and not only after
  // G2IO_ValueSaveMS.
  G2IO_SetEvent(point, G2IO_Event_ValueChanged | G2IO_Event_RemoteWrite);
  return 0;
}

// Only the document changes here; the event makes the next pass of G2IO_Work open, change or close
// the log.
void G2IO_SetLogging(G2IO* point, bool enabled, uint32_t intervalMs) {
  if (PutBoolean(point->settings, "log_enabled", enabled)) G2IO_SetEvent(point, G2IO_Event_SettingsChanged);
  SetInteger(point, "log_interval", intervalMs);
}

// --- bindings ------------------------------------------------------------------------

int G2IO_RemoteEvents(G2IO* point, const ComValue* source, uint8_t bits, uint32_t mode, const ComValue* value,
                      uint64_t now) {
  // A null sender address marks a source on this controller and skips the check of where it was
  // found.
  return G2IO_RemoteEventsFrom(point, nullptr, source, bits, mode, value, now);
}

int G2IO_RemoteEventsFrom(G2IO* point, const ComValue* from, const ComValue* source, uint8_t bits, uint32_t mode,
                          const ComValue* value, uint64_t now) {
  // Results: 0 accepted, 1 another binding is exclusive, 2 the source is not known at that
  // address, -1 the point is an output or cannot take the binding.
  if (point->direction == G2IO_Direction_Output) {
    wrintf("m_Direction = G2IO_Direction_Output\r\n");
    return -1;
  }
  if (point->connections == nullptr) return -1;
  G2IO_Connection* match = nullptr;
  bool conflict = false;
  LinkedList_ForEach<G2IO_Connection>(&point->connections->entries, [&](G2IO_Connection* c) {
    // The walk goes on after the match, because each other binding has to be checked. With A bound
    // exclusively, events from B give 1 even if B is bound too; an exclusive B is no conflict with
    // itself.
    if (match == nullptr && Same(c->target, *source)) {
      match = c;
    } else if (c->mode == G2IO_Mode_Exclusive) {
      conflict = true;
    }
  });
  if (conflict) {
    wrintf("foundOtherWithStatic = True\r\n");
    return 1;
  }
  // A configured binding that is still searching has no address yet, so its events are refused
  // until the search is answered.
  if (match != nullptr && from != nullptr) {
    // The source is known on one device only; a point of this controller
    // never arrives in a message.
    if (match->internalSlot != nullptr || match->remoteAddress.type == ComValue_Type_NONE ||
        !Same(match->remoteAddress, *from)) {
      wrintf("G2IO %s: events of %s from %s refused: the source is not known there", PointText(point).c_str(),
             ComValue_ToString(source).c_str(), ComValue_ToString(from).c_str());
      return 2;
    }
  }
  if (match == nullptr) {
    const int r = G2IO_Connections_Add(point->connections, source, mode, 1, &match);
    if (r != 0) {
      wrintf("G2IO_Connections_Add: %i\r\n", r);
      return -1;
    }
    wrintf("Dynamic connection %s created to %s\r\n", PointText(point).c_str(), ComValue_ToString(source).c_str());
    // The address is known from the message, so this binding never needs a search.
    if (from != nullptr) match->remoteAddress = *from;
  }
  // Each accepted call moves the deadline, even one without event bits; this is how keep-alives
  // hold a binding.
  match->deadline = now + (match->internalSlot != nullptr ? G2IO_ConnectionTimeoutMS : G2IO_RemoteSourceTimeoutMS);
  match->mode = mode;
  if (bits & (G2IO_Event_ValueChanged | G2IO_Event_Periodic)) {
    // The source may have another type, and the comparison must be made in the point's own type,
    // or an equal value would look like a change.
    const ComValue v = ConvertTo(point->valueType, value);
    if (!Same(v, point->value)) {
      point->value = v;
      G2IO_SetEvent(point, G2IO_Event_ValueChanged);
    }
  }
  return 0;
}

int G2IO_Connections_Add(G2IO_Connections* list, const ComValue* target, uint32_t mode, uint8_t dynamic,
                         G2IO_Connection** out) {
  *out = nullptr;
  // Keeps targets unique within a list. A return of 1 hands out the existing binding with its mode
  // and dynamic flag unchanged, so the caller has to update them.
  for (LinkedList_Node* n = list->entries.head; n != nullptr; n = n->next) {
    auto* c = static_cast<G2IO_Connection*>(n->data);
    if (Same(c->target, *target)) {
      *out = c;
      return 1;
    }
  }
  if (list->entries.count >= G2IO_MaxConnections) {
    wrintf("G2IO: %i bindings already; %s is not bound", list->entries.count, ComValue_ToString(target).c_str());
    return -1;
  }
  auto* c = static_cast<G2IO_Connection*>(calloc(1, sizeof(G2IO_Connection)));
  if (c == nullptr) return -1;
  c->owner = list;
  c->target = *target;
  c->mode = mode;
  c->dynamic = dynamic;
  // A bit set from the start makes the first delivery due without waiting for a change.
  c->eventBits = G2IO_Event_Created;
  // Copied from the list because RemoveConnection clears the owner and still needs the service to
  // park the binding.
  c->service = list->service;
  if (LinkedList_AddLast(&list->entries, c) != 0) {
    free(c);
    return -1;
  }
  *out = c;
  return 0;
}

int G2IO_Connections_SetList(G2IO_Connections* list, const json_t* array, int fromFile) {
  // Marks all bindings, clears the mark of those listed again and removes the rest. With A and B
  // bound and B and C given, B stays, C is added and A goes. Dynamic ones are marked too, and
  // anything but an array removes them all.
  LinkedList_ForEach<G2IO_Connection>(&list->entries, [](G2IO_Connection* c) { c->marked = 1; });
  bool changed = false;
  if (json_is_array(array)) {
    size_t i;
    const json_t* element;
    json_array_foreach(array, i, element) {
      const char* idText = DocText(element, "id");
      if (idText == nullptr) continue;
      ComValue id;
      const int parsed = ComValue_Parse(idText, &id);
      if (parsed <= 0) {
        wrintf("Warning! Failed to parse ComValue \"%s\" for G2IO connection! ComValue_Parse returned errorcode %i",
               idText, parsed);
        continue;
      }
      int32_t mode = 0;
      // A mode that is missing or outside 0 to 1 falls back to 0 and does not reject the binding.
      if (jansson_extend_getIntValueByName(element, "mode", &mode) != 0 || mode < 0 || mode > 1) mode = 0;
      G2IO_Connection* c = nullptr;
      const int r = G2IO_Connections_Add(list, &id, static_cast<uint32_t>(mode), 0, &c);
      // On -1 the binding is null and the element is passed over. An id listed twice comes back as
      // 1 the second time, so its last mode counts.
      if (r == 0) {
        changed = true;
      } else if (r == 1) {
        c->marked = 0;
        c->dynamic = 0;  // configured from now on
        if (c->mode != static_cast<uint32_t>(mode)) {
          wrintf("Mode changed to: %u\r\n", static_cast<unsigned>(mode));
          c->mode = static_cast<uint32_t>(mode);
          changed = true;
        }
      }
    }
  }
  LinkedList_ForEach<G2IO_Connection>(&list->entries, [&](G2IO_Connection* c) {
    if (!c->marked) return;
    wrintf("G2IO_Connection_Dispose %s\r\n", list->point != nullptr ? PointText(list->point).c_str() : "");
    RemoveConnection(list, c);
    changed = true;
  });
  ClearDynamic(list->service);
  if (!fromFile && changed && list->point != nullptr && list->point->settings != nullptr) {
    // A deep copy keeps the document independent of the caller's array. Elements skipped above are
    // stored as given.
    json_object_set_new(list->point->settings, "con", json_is_array(array) ? json_deep_copy(array) : json_array());
    G2IO_SetEvent(list->point, G2IO_Event_SettingsChanged);
  }
  return 0;
}

// --- the service's end ---------------------------------------------------------------

void G2IO_Unregister(G2IO* point) {
  G2IODevice* service = point->service;
  wComSession* session = service != nullptr ? service->bindingSession : nullptr;
  if (G2IO_Connections* list = point->connections) {
    LinkedList_ForEach<G2IO_Connection>(&list->entries, [&](G2IO_Connection* c) {
      // The bindings are freed at once and not parked, so the transport must first forget them or
      // it would call back into freed memory. The session therefore has to exist still.
      if (c->sending && session != nullptr) wComSession_RemoveCallbacks(session, c);
      FreeConnection(c);
    });
    LinkedList_Dispose(&list->entries);
    if (list->reporting && session != nullptr) wComSession_RemoveCallbacks(session, list);
    // With these cleared, a later G2IO_Dispose frees the list directly. The settings and the log
    // stay with the point until then.
    list->reporting = 0;
    list->reported = 0;
    list->service = nullptr;
  }
  point->registered = 0;
  point->service = nullptr;
}

void G2IO_ReleaseWaiting(G2IODevice* service) {
  wComSession* session = service->bindingSession;
  LinkedList_ForEach<G2IO_Connection>(&service->releasingBindings, [&](G2IO_Connection* c) {
    // Parked entries normally wait for the REMOVED event; dropping the callback first keeps that
    // event from freeing them a second time.
    if (session != nullptr) wComSession_RemoveCallbacks(session, c);
    FreeConnection(c);
  });
  LinkedList_Dispose(&service->releasingBindings);
  LinkedList_ForEach<G2IO_Connections>(&service->releasingLists, [&](G2IO_Connections* list) {
    if (session != nullptr) wComSession_RemoveCallbacks(session, list);
    FreeList(list);
  });
  LinkedList_Dispose(&service->releasingLists);
}

// --- names ---------------------------------------------------------------------------

namespace {

// "<folder>/<middle><id text><suffix>"; empty when it does not fit (an id
// is a UUID value, so it always does).
FixedText<128> PointPath(const G2IO* point, const char* middle, const char* suffix) {
  FixedText<128> out{};
  const int n =
      snprintf(out.text, sizeof out.text, "%s/%s%s%s", FolderOf(point), middle, PointText(point).c_str(), suffix);
  // snprintf returns the length it would have needed, so 128 or more means the text was cut. An
  // empty path is returned then, since a cut one could name another file.
  if (n < 0 || static_cast<size_t>(n) >= sizeof out.text) out.text[0] = '\0';
  return out;
}

}  // namespace

FixedText<128> G2IO_FilePath(const G2IO* point) { return PointPath(point, "", ".json"); }

// Sits in the "write" folder below the point files, as "<folder>/write/<id text>.log".
FixedText<128> G2IO_ChangeLogPath(const G2IO* point) { return PointPath(point, "write/", ".log"); }
