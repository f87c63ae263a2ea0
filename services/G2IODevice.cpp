/*
 * Runs the IO-point service: it keeps the table of registered points, answers remote requests
 * about them and sends reports of its own. Both sessions deliver into the same two receivers,
 * which look the method up by name in a JSON or a binary table; most handlers then find their
 * point by id in the slot table. A periodic task sends the service report, gives each registered
 * point its pass of work and then runs the point-report cycle. A point report in flight is tracked
 * by the `reporting` and `reported` flags of the point's binding list, which the transport's
 * removal event updates. The global service is published only once fully built, and its points are
 * unregistered before its sessions are destroyed.
 */
#include "services/G2IODevice.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/Apps.h"
#include "core/DorvCore.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/File.h"
#include "core/foundation/JSON.h"
#include "core/foundation/Log.h"
#include "core/foundation/Saturate.h"
#include "messaging/CloudClient.h"
#include "messaging/quilClient.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSession.h"
#include "services/ChronoDB.h"
#include "services/G2IO.h"

// Null while no service runs. G2IODAPP_Start sets it after a successful initialisation and
// G2IODAPP_Stop clears it before the teardown begins.
G2IODevice* g_G2IODevice = nullptr;
G2IODAPP* g_G2IODAPP = nullptr;

namespace {

constexpr const char* k_ZeroId = "00000000-0000-0000-0000-000000000000";
// Two characters of prefix such as "U-" plus the 36 characters of a uuid text make 38; the prefix
// is stripped later, in Judge.
constexpr size_t k_MaxRightsId = 38;   // characters of an id that count
constexpr size_t k_RightsLetters = 5;  // letters of an entry

bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }
bool Listed(const G2IO* p) { return p->scopeLevel == 4 || p->scopeLevel == 5; }
// Wider than Listed by level 3: such a point shows its bindings in GetBindings, but GetList and
// LoadList leave it out, Search answers -1 for it and Write refuses it with
// G2IODevice_Write_Level.
bool Bound(const G2IO* p) { return p->scopeLevel >= 3 && p->scopeLevel <= 5; }

// A method's name and handler, for the tables the handlers search.
template <class Handler>
struct MethodRow {
  const char* name;
  Handler handler;
};
// Compares names exactly, including case, and gives null when no row matches, so the caller must
// test the result before calling it.
template <class Handler, size_t N>
Handler FindMethod(const MethodRow<Handler> (&rows)[N], const char* name) {
  for (const MethodRow<Handler>& row : rows) {
    if (strcmp(row.name, name) == 0) return row.handler;
  }
  return nullptr;
}

// --- replies ---------------------------------------------------------------------------

// A Response to request through the service session, starting [1][code]:
// the message, or none ("Failed to create reponse message!").
ComMessage* CreateReply(G2IODevice* s, const ComMessage* request, int8_t code, const char* failure) {
  ComMessage* reply = nullptr;
  if (wComSession_CreateResponseMessage(s->serviceSession, -1, request, &reply) != 0 || reply == nullptr) {
    printf("%s", failure);
    return nullptr;
  }
  // From here on the message exists in the session, so a failure marks it REMOVE for the transport
  // to collect; it must not be freed here, and the caller gets none and has nothing to clean up.
  if (Buffer_AddUInt8(&reply->buffer, 1) != 0 || Buffer_AddInt8(&reply->buffer, code) != 0) {
    reply->state = ComMessage_State_REMOVE;
    printf("%s", failure);
    return nullptr;
  }
  return reply;
}
constexpr const char* k_ReplyFailed = "Failed to create reponse message!\r";

// Sends a reply (1000 ms, 1 retry): true when the transport took it; a
// refused one is handed back for removal.
bool SendReply(G2IODevice* s, ComMessage* reply) {
  // No callback is attached, so nobody learns whether the reply arrived; the return value tells
  // only whether the transport accepted it.
  const int r = wComSession_SendMessage(s->serviceSession, reply, G2IODevice_ReplyTimeoutMS, 1, nullptr, nullptr);
  if (r != 0) {
    printf("wComSession_SendMessage: %i\r\n", r);
    reply->state = ComMessage_State_REMOVE;
    return false;
  }
  return true;
}

// The whole answer is two bytes, [1][code], for requests that need no data back or that failed.
bool AnswerCode(G2IODevice* s, const ComMessage* request, int8_t code) {
  ComMessage* reply = CreateReply(s, request, code, k_ReplyFailed);
  return reply != nullptr && SendReply(s, reply);
}

// --- reports ---------------------------------------------------------------------------

// The transport's events of a point report.
int ReportEvent(void* user, uint32_t event, ComMessage*, ComMessage*, uint64_t) {
  // Until the message is removed the transport still holds this list as its user pointer, so the
  // other events must neither free it nor let a new report start.
  if (event != ComMessage_Event_REMOVED) return 0;
  auto* list = static_cast<G2IO_Connections*>(user);
  list->reporting = 0;
  list->reported = 1;
  // The point is already gone and had to leave its list behind for this callback. The list is
  // taken out of releasingLists before it is freed, because otherwise G2IO_ReleaseWaiting would
  // find a dead pointer there. Nothing may touch `list` after the free.
  if (list->releasePending) {
    if (list->service != nullptr) LinkedList_Remove(&list->service->releasingLists, list);
    LinkedList_Dispose(&list->entries);
    free(list);
  }
  return 0;
}

// An UnAck without destination on session with body: true when taken.
template <class Body>
bool SendReport(wComSession* session, const char* method, Body&& body, ComMessage_EventFunc callback, void* user) {
  ComMessage* m = nullptr;
  if (wComSession_CreateMessage(session, nullptr, ComMessage_Type_UnAck, method, -1, &m) != 0) return false;
  // The body writer answers false when a field does not fit; the half-filled message is then
  // dropped without ever being sent.
  if (!body(&m->buffer)) {
    m->state = ComMessage_State_REMOVE;
    return false;
  }
  if (wComSession_SendMessage(session, m, G2IODevice_ReplyTimeoutMS, 1, callback, user) != 0) {
    // The callback is detached before the message is given up. Otherwise its later removal would
    // run ReportEvent for a report the cycle never counted, setting `reported` wrongly or touching
    // a list that has been freed meanwhile.
    if (user != nullptr) ComMessage_RemoveCallback(m, user);
    m->state = ComMessage_State_REMOVE;
    return false;
  }
  return true;
}

// The time is noted before sending, so a refused report waits for the next interval instead of
// being tried on every pass. The flags are cleared only after the transport took the message, so a
// refused report loses none of them.
void ServiceReport(G2IODevice* s, uint64_t now) {
  s->lastServiceReport = now;
  const bool sent = SendReport(
      s->serviceSession, "Events",
      [&](Buffer* b) {
        // One byte more than the length is sent so that the terminating zero goes along and the
        // receiver can tell where the name ends: a name of 4 characters takes 5 bytes, and the
        // flag byte is the sixth.
        return Buffer_AddBuffer(b, s->name.text, s->name.length + 1) == 0 && Buffer_AddUInt8(b, s->flags) == 0;
      },
      nullptr, nullptr);
  if (sent) s->flags = 0;
}

// Sends [1][id][event bits][value] without a destination on the binding session. The caller must
// set `reporting` when this gives true, because the list is now the user pointer of an outstanding
// message.
bool PointReport(G2IODevice* s, G2IO* p) {
  G2IO_Connections* list = p->connections;
  // With no event waiting the report is a keep-alive and carries bit 4, so the receiver does not
  // see an empty event byte.
  const uint8_t bits = list->reportEvents != 0 ? list->reportEvents : uint8_t{G2IO_Event_Periodic};
  return SendReport(
      s->bindingSession, "Events",
      [&](Buffer* b) {
        return Buffer_AddUInt8(b, 1) == 0 && Buffer_AddComValue(b, &p->id) == 0 && Buffer_AddUInt8(b, bits) == 0 &&
               Buffer_AddComValue(b, &p->value) == 0;
      },
      ReportEvent, list);
}

// A point that has never reported is due at once. Otherwise the interval depends on two things:
// whether events are waiting and whether high speed is on. The time since the last report is an
// unsigned difference, so `now` must come from the same clock as lastReport and not lie before it.
bool ReportDue(const G2IODevice* s, const G2IO_Connections* list, uint64_t now) {
  if (list->lastReport == 0) return true;
  const bool fast = s->highspeedStart != 0;
  const uint64_t since = now - list->lastReport;
  if (list->reportEvents != 0) return since >= (fast ? G2IODevice_ChangedReportFastMS : G2IODevice_ChangedReportMS);
  return since >= (fast ? G2IODevice_IdleReportFastMS : G2IODevice_IdleReportMS);
}

// The point-report cycle: at most 10 reports in flight; points whose report
// has just gone move to the end, so that every point gets its turn.
void ReportCycle(G2IODevice* s, uint64_t now) {
  // The first call only arms the timer, which gives the service G2IODevice_FirstCycleMS before its
  // first point reports go out.
  if (s->nextCycle == 0) {
    s->nextCycle = now + G2IODevice_FirstCycleMS;
    return;
  }
  if (now < s->nextCycle) return;
  s->nextCycle = now + G2IODevice_CycleMS;
  int inFlight = 0;
  std::vector<G2IODevice_Item*> moved;
  LinkedList_ForEach<G2IODevice_Item>(&s->reportOrder, [&](G2IODevice_Item* slot) {
    // The report order should hold occupied slots only, since G2IODevice_Remove takes a slot out
    // when its point leaves. A slot without a point or binding list is skipped here because the
    // code below dereferences both.
    if (slot->point == nullptr || slot->count <= 0 || slot->point->connections == nullptr) {
      wrintf("Warning! Found unused G2IODevice_Item in dynamic list!");
      return;
    }
    G2IO_Connections* list = slot->point->connections;
    if (list->reporting) {
      inFlight++;
    } else if (list->reported) {
      // A slot whose report has just gone sends nothing in this cycle even if it is due again; it
      // only gives up its place. Clearing the flag makes the move happen once per finished report.
      list->reported = 0;
      moved.push_back(slot);
    } else if (inFlight < G2IODevice_MaxReportsInFlight && ReportDue(s, list, now) && PointReport(s, slot->point)) {
      // These fields change only when the transport took the report. After a refusal the event
      // bits stay and the point is due again in the next cycle; bits raised from now on wait for
      // the next report.
      list->lastReport = now;
      list->reportEvents = 0;
      list->reporting = 1;
      inFlight++;
    }
  });
  // The moves wait until the walk is over, since relinking entries inside it would change the list
  // being walked. The finished slots keep their order among themselves: A B C D with A and B
  // finished becomes C D A B.
  for (G2IODevice_Item* slot : moved) {
    LinkedList_Remove(&s->reportOrder, slot);
    LinkedList_AddLast(&s->reportOrder, slot);
  }
}

// --- request fields --------------------------------------------------------------------

// The point named by the request's "id": 0 with it; -1 no "id" text; -2 it
// does not parse; -3 no such point.
int RequestedPoint(G2IODevice* s, const json_t* request, G2IO** out) {
  *out = nullptr;
  const char* idText = js_getString(request, "id");
  if (idText == nullptr) return -1;
  ComValue id;
  // Zero and negative results both count as unreadable, so -2 tells a malformed id apart from a
  // well-formed one that no point carries, which gives -3.
  if (ComValue_Parse(idText, &id) <= 0) return -2;
  G2IODevice_Item* slot = G2IODevice_Find(s, &id);
  if (slot == nullptr) return -3;
  *out = slot->point;
  return 0;
}

// [1][ComValue] at the start of a binary request: true with the id.
bool ReadVersionAndId(ComMessage* m, ComValue* id) {
  // Reading advances the buffer, so after true the handler goes on with the fields behind the id.
  // A version other than 1 ends it before the id is read, as the layout that follows is known for
  // version 1 only.
  uint8_t version = 0;
  return Buffer_ReadUInt8(&m->buffer, &version) == 0 && version == 1 && Buffer_ReadComValue(&m->buffer, id) == 0;
}

void PrintUnhandled(const ComMessage* m) {
  ComMessage_Print(">G2IODevice_JSONMessageReceived<", m);
  printf("Method: \"%s\"\r\n", ComValue_ToString_ex(&m->method).c_str());
}

// The point's document with the fields every reply shows.
json_t* PointDocument(const G2IO* p) {
  // A deep copy lets the live fields be added without altering the point's own settings, which are
  // what gets saved. The current value replaces the stored "value", which may lag behind until the
  // next save. The caller owns the result.
  json_t* doc = json_deep_copy(p->settings);
  if (doc == nullptr) return nullptr;
  json_object_set_new(doc, "id", json_string(ComValue_ToString(&p->id).c_str()));
  json_object_set_new(doc, "dir", json_integer(p->direction));
  json_object_set_new(doc, "value", json_string(ComValue_ToString(&p->value).c_str()));
  json_object_set_new(doc, "unit", json_string(jansson_readString(p->settings, "unit")));
  json_object_set_new(doc, "writable", json_boolean(G2IO_GetWritable(p) != 0));
  return doc;
}

// --- JSON methods ------------------------------------------------------------------------

using JSONMethod = int (*)(G2IODevice* s, ComMessage* m, json_t* request, json_t** data, uint64_t now);

int Discover(G2IODevice* s, ComMessage*, json_t*, json_t** data, uint64_t) {
  *data = json_pack("{s:i, s:s}", "version", 1, "name", s->name.text);
  return 0;
}

// Each call starts the period anew, so a client keeps high speed on by repeating the request;
// G2IODevice_TaskWork ends it after G2IODevice_HighspeedMS. Zero stands for off, so a clock
// reading of 0 is stored as 1.
int Highspeed(G2IODevice* s, ComMessage*, json_t*, json_t**, uint64_t now) {
  if (s->highspeedStart == 0) wrintf("G2IO: Highspeed enabled");
  s->highspeedStart = now != 0 ? now : 1;
  return 0;
}

// {"version":1,"list":[...]} with one object per point that `take` takes, in table order.
template <class Take, class Element>
json_t* ListOf(G2IODevice* s, Take&& take, Element&& element) {
  // The array belongs to this function until json_pack takes it over through "o", and each element
  // passes to the array in the same way, so neither may be released here.
  json_t* list = json_array();
  for (G2IODevice_Item& slot : s->table) {
    if (slot.point != nullptr && slot.count > 0 && take(slot.point)) json_array_append_new(list, element(slot.point));
  }
  return json_pack("{s:i, s:o}", "version", 1, "list", list);
}

int GetList(G2IODevice* s, ComMessage*, json_t*, json_t** data, uint64_t) {
  *data = ListOf(s, Listed, [](const G2IO* p) {
    // The texts from ComValue_ToString are temporaries that live until the end of this full
    // expression; json_pack copies them within it, so their c_str() pointers must not be stored
    // and used later.
    return json_pack("{s:s, s:s, s:i, s:s, s:s, s:b}", "id", ComValue_ToString(&p->id).c_str(), "path",
                     jansson_readString(p->settings, "path"), "dir", static_cast<int>(p->direction), "value",
                     ComValue_ToString(&p->value).c_str(), "unit", jansson_readString(p->settings, "unit"), "writable",
                     G2IO_GetWritable(p) != 0);
  });
  return 0;
}

int GetBindings(G2IODevice* s, ComMessage*, json_t*, json_t** data, uint64_t) {
  *data = ListOf(
      s, [](const G2IO* p) { return Bound(p) && p->connections != nullptr && p->connections->entries.count > 0; },
      [](const G2IO* p) {
        // This array goes into the packed object through "o" and is then owned by it. Dynamic
        // bindings are listed beside the configured ones and told apart by the "dynamic" field.
        json_t* bindings = json_array();
        LinkedList_ForEach<G2IO_Connection>(&p->connections->entries, [&](G2IO_Connection* c) {
          json_array_append_new(bindings, json_pack("{s:s, s:i, s:b}", "id", ComValue_ToString(&c->target).c_str(),
                                                    "mode", static_cast<int>(c->mode), "dynamic", c->dynamic != 0));
        });
        return json_pack("{s:s, s:o}", "initiator", ComValue_ToString(&p->id).c_str(), "list", bindings);
      });
  return 0;
}

// Only a missing "list" array fails the whole request. An element that lacks an initiator or a
// list, or names an unknown point, is skipped while the others are applied, so 0 does not mean
// that every element took effect.
int SetBindings(G2IODevice* s, ComMessage*, json_t* request, json_t** data, uint64_t) {
  const json_t* list = json_object_get(request, "list");
  if (!json_is_object(request) || !json_is_array(list)) return -1;
  size_t i;
  const json_t* element;
  json_array_foreach(list, i, element) {
    const char* initiator = js_getString(element, "initiator");
    const json_t* bindings = json_object_get(element, "list");
    if (initiator == nullptr || !json_is_array(bindings)) continue;
    wrintf("G2IO: idStr = %s OK", initiator);
    ComValue id;
    if (ComValue_Parse(initiator, &id) <= 0) continue;
    wrintf("G2IO: id = %s OK", initiator);
    G2IODevice_Item* slot = G2IODevice_Find(s, &id);
    if (slot == nullptr) continue;
    // The array replaces the point's configured bindings as a whole, so an empty one removes them
    // all. The 0 says that it did not come from the point file, which is why a change is also
    // stored in the settings.
    const int r = G2IO_Connections_SetList(slot->point->connections, bindings, 0);
    wrintf("G2IO: G2IO_SetBindings = %i", r);
  }
  *data = json_object();
  return 0;
}

// The "time" of a timed write: 0 none; 1 a duration in *ms; -1 refused.
int OverrideTime(const json_t* request, uint64_t* ms) {
  // A time that is absent or not a number, such as the text "1500", gives 0 and thus an untimed
  // write. The number 0 gives 1, a timed write with a duration of 0 ms, which is not the same
  // thing.
  const json_t* time = json_object_get(request, "time");
  double x = 0;
  if (json_is_integer(time)) {
    x = static_cast<double>(json_integer_value(time));
  } else if (json_is_real(time)) {
    x = json_real_value(time);
  } else {
    return 0;
  }
  // The range is checked while the number is still a double, because converting a NaN or a value
  // outside the integer's range is not defined. For example, -1 is refused, while 1500.0 passes
  // and becomes 1500.
  if (std::isnan(x) || x < 0 || x > static_cast<double>(G2IODevice_MaxOverrideMS)) return -1;
  *ms = Saturate_ToUInt64(x);
  return 1;
}

int Write(G2IODevice* s, ComMessage* m, json_t* request, json_t** data, uint64_t) {
  const IdText sender = uuid_Text(m->cryptography.signer);
  *data = json_object();
  // The rights are checked before the request is read, so a denied sender gets the same code
  // whether or not the point exists. The signer can stand for the sender because
  // G2IODevice_JSONMessageReceived lets "write" through only with a validated signature.
  if (G2IODevice_CheckRights(s->rights.text, sender.c_str()) != 0) return G2IODevice_Write_Denied;
  const char* idText = js_getString(request, "id");
  const char* valueText = js_getString(request, "value");
  if (!json_is_object(request) || idText == nullptr || valueText == nullptr) return G2IODevice_Write_BadRequest;
  uint64_t timeMs = 0;
  const int timed = OverrideTime(request, &timeMs);
  if (timed < 0) {
    wrintf("G2IO: write of %s refused: \"time\" is not a duration from 0 to %llu ms", idText,
           static_cast<unsigned long long>(G2IODevice_MaxOverrideMS));
    return G2IODevice_Write_BadTime;
  }
  wrintf("G2IO: SET %s = %s", idText, valueText);
  ComValue id, value;
  if (ComValue_Parse(idText, &id) <= 0) return G2IODevice_Write_BadId;
  if (ComValue_Parse(valueText, &value) <= 0) return G2IODevice_Write_BadValue;
  G2IODevice_Item* slot = G2IODevice_Find(s, &id);
  if (slot == nullptr) return G2IODevice_Write_NoPoint;
  G2IO* p = slot->point;
  if (!Listed(p)) return G2IODevice_Write_Level;
  // This also refuses a point whose writable flag is set while an exclusive binding that has not
  // timed out feeds it.
  if (!G2IO_GetWritable(p)) return G2IODevice_Write_Refused;
  // The point's type is fixed: a value of another type would change it.
  if (value.type != p->valueType) return G2IODevice_Write_BadValue;
  // The result goes back to the sender as it is: 0 when the value was taken, or -6 when it equals
  // the current one or the change log could not be written.
  return G2IO_Write(p, &value, timed == 1, timeMs, sender.c_str(), SystemTimeMS(nullptr));
}

int GetPoint(G2IODevice* s, ComMessage*, json_t* request, json_t** data, uint64_t) {
  G2IO* p = nullptr;
  const int r = RequestedPoint(s, request, &p);
  if (r != 0) return r;
  json_t* doc = PointDocument(p);
  if (doc == nullptr) return 0;
  json_object_set_new(doc, "path", json_string(jansson_readString(p->settings, "path")));
  // Settings that were never made are shown with defaults, so the client finds both fields: a
  // missing "log_enabled" appears as false and a missing or non-integer "log_interval" as 0.
  json_object_set_new(doc, "log_enabled", json_boolean(json_is_true(json_object_get(p->settings, "log_enabled"))));
  const json_t* interval = json_object_get(p->settings, "log_interval");
  json_object_set_new(doc, "log_interval", json_integer(json_is_integer(interval) ? json_integer_value(interval) : 0));
  *data = doc;
  return 0;
}

int SetPoint(G2IODevice* s, ComMessage*, json_t* request, json_t** data, uint64_t) {
  printf("SetPoint\r");
  JanssonText text(json_dumps(request, JSON_COMPACT));
  wrintf("G2IO: %s", text != nullptr ? text.get() : "");
  G2IO* p = nullptr;
  const int r = RequestedPoint(s, request, &p);
  if (r != 0) return r;
  const json_t* enabled = json_object_get(request, "log_enabled");
  const json_t* interval = json_object_get(request, "log_interval");
  // Logging changes only when both fields are present. With one of them or none the request
  // changes nothing and just returns the point's document.
  if (enabled != nullptr && interval != nullptr) {
    // A value that is not an integer becomes -1 and so falls to the same range check as a negative
    // one. The upper bound is tested before the narrowing cast further down; 500 is refused, 0 and
    // 1000 pass.
    const json_int_t ms = json_is_integer(interval) ? json_integer_value(interval) : -1;
    if (!json_is_boolean(enabled) || ms < 0 || ms > UINT32_MAX || (ms != 0 && ms < G2IO_MinLogIntervalMS)) {
      wrintf("G2IO: SetPoint refused: log_enabled must be a boolean and log_interval 0 or %u to %u ms",
             G2IO_MinLogIntervalMS, UINT32_MAX);
      return -4;
    }
    printf("enabled: %s, interval: %i\r\n", json_is_true(enabled) ? "True" : "False", static_cast<int>(ms));
    // This only stores the settings; the log file itself is opened, created or replaced on the
    // point's next pass of work, so the document returned below may be ahead of it.
    G2IO_SetLogging(p, json_is_true(enabled), static_cast<uint32_t>(ms));
  }
  *data = PointDocument(p);
  return 0;
}

// The point's change log handed to the file-transfer client, and how far its
// upload has come: 0 the link is ready ("url"); 1 under way; 2 sending
// ("progress"); 3 the point has no change log; -2 the client refused the
// file; -3 the upload failed. Asked again until it answers 0.
int GetChangeLog(G2IODevice* s, ComMessage*, json_t* request, json_t** data, uint64_t) {
  printf("GetChangeLog\r");
  G2IO* p = nullptr;
  const int found = RequestedPoint(s, request, &p);
  if (found != 0) return found;
  const FixedText<128> path = G2IO_ChangeLogPath(p);
  printf("path: \"%s\"\r\n", path.c_str());
  quilClientFile* entry = nullptr;
  const int opened = quilClient_OpenFile(path.c_str(), &entry);
  wrintf("quilClient_OpenFile: %i", opened);
  if (opened != 0) return -2;
  json_t* reply = json_pack("{s:i, s:i}", "version", 1, "state", entry->state);
  // 1 stays for every state not named in the switch, which tells the client to ask again.
  int code = 1;
  switch (entry->state) {
    case quilClientFile_State_NoLocalFile: code = 3; break;
    case quilClientFile_State_Sending:
      code = 2;
      json_object_set_new(reply, "progress", json_real(entry->progress));
      break;
    case quilClientFile_State_Error: code = -3; break;
    case quilClientFile_State_Done:
      code = 0;
      json_object_set_new(reply, "url", json_string(quilClientFile_GetURL(entry)));
      break;
    default: break;
  }
  // The entry is given back only after its progress or link has been copied into the reply, since
  // neither may be read through it afterwards.
  quilClientFile_Release(&entry);
  wrintf("GetChangeLog: %i", code);
  *data = reply;
  return code;
}

// The names are the method texts of the messages and match by exact case; "write" is the
// lower-case one. That name is also compared in G2IODevice_JSONMessageReceived, where it demands
// the signature, so the two places must change together.
constexpr MethodRow<JSONMethod> k_JSONMethods[] = {
    {.name = "Discover", .handler = Discover},         {.name = "Highspeed", .handler = Highspeed},
    {.name = "GetList", .handler = GetList},           {.name = "GetBindings", .handler = GetBindings},
    {.name = "SetBindings", .handler = SetBindings},   {.name = "write", .handler = Write},
    {.name = "GetPoint", .handler = GetPoint},         {.name = "SetPoint", .handler = SetPoint},
    {.name = "GetChangeLog", .handler = GetChangeLog},
};

// --- binary methods ------------------------------------------------------------------------

using BinaryMethod = int (*)(G2IODevice* s, ComMessage* m, uint64_t now);

// A search goes out without a destination, so a controller that does not have the point stays
// silent and leaves the answer to the one that has it. A point that is present but of a lower
// level does answer, with -1.
int Search(G2IODevice* s, ComMessage* m, uint64_t) {
  ComValue id;
  if (!ReadVersionAndId(m, &id)) return 1;
  wrintf("Search: %s\r\n", ComValue_ToString(&id).c_str());
  G2IODevice_Item* slot = G2IODevice_Find(s, &id);
  if (slot == nullptr) {
    printf("Not found!\r");
    return 1;
  }
  ComMessage* reply = CreateReply(s, m, Listed(slot->point) ? 0 : -1, k_ReplyFailed);
  if (reply == nullptr) return 1;
  const int r = wComSession_SendMessage(s->serviceSession, reply, G2IODevice_ReplyTimeoutMS, 1, nullptr, nullptr);
  if (r == 0) {
    printf("RESPONSE SENT!\r");
  } else {
    printf("wComSession_SendMessage: %i\r\n", r);
    reply->state = ComMessage_State_REMOVE;
  }
  return 1;
}

int Events(G2IODevice* s, ComMessage* m, uint64_t now) {
  // Service reports and point reports go out under the same method name as UnAck messages with
  // other layouts. Only a Request is a binding delivery, so the rest must be ignored before any
  // field is read.
  if (m->type != ComMessage_Type_Request) return 0;
  ComValue target;
  if (!ReadVersionAndId(m, &target)) return 0;
  G2IODevice_Item* slot = G2IODevice_Find(s, &target);
  if (slot == nullptr) {
    printf("Not found!\r");
    return 0;
  }
  ComValue source, value;
  uint8_t bits = 0, mode = 0;
  // A message that is cut short or has a mode other than 0 or 1 gets no answer, and nothing
  // reaches the point, because all fields are read before the first use.
  if (Buffer_ReadComValue(&m->buffer, &source) != 0 || Buffer_ReadUInt8(&m->buffer, &bits) != 0 ||
      Buffer_ReadUInt8(&m->buffer, &mode) != 0 || mode > 1 || Buffer_ReadComValue(&m->buffer, &value) != 0) {
    return 0;
  }
  int8_t code = -1;
  if (Listed(slot->point)) {
    // The sending device's address is passed along so that the point can compare it with the
    // device its binding knows. Each non-zero result, whether 1, 2 or -1, becomes -2 on the wire;
    // -1 is kept for a point of too low a level.
    code = G2IO_RemoteEventsFrom(slot->point, &m->src, &source, bits, mode, &value, now) == 0 ? 0 : -2;
  }
  AnswerCode(s, m, code);
  return 1;
}

int GetValue(G2IODevice* s, ComMessage* m, uint64_t) {
  ComValue id;
  if (!ReadVersionAndId(m, &id)) return 0;
  uint64_t time = 0;
  if (Buffer_ReadUInt64(&m->buffer, &time) != 0) {
    printf("Failed to read time!\r");
    return 0;
  }
  G2IODevice_Item* slot = G2IODevice_Find(s, &id);
  if (slot == nullptr) {
    printf("Not found!\r");
    return 0;
  }
  uint64_t slotTime = time;
  ComValue value;
  ComValue_Clear(&value);
  // The time goes in as the one asked for and comes back as the time of the slot that was read. A
  // point without an open log is handled like a failed lookup.
  const int r = slot->point->log != nullptr ? ChronoDB_GetValue(slot->point->log, &slotTime, &value, 1) : -1;
  if (r != 0) {
    printf("ChronoDB_GetValue(%i): \r\n", r);
    // Both are set back because the failed lookup may have changed them. The reply still carries
    // code 0, now with the requested time and a cleared value, so the receiver has to tell "no
    // value" from the value itself.
    slotTime = time;
    ComValue_Clear(&value);
  }
  ComMessage* reply = CreateReply(s, m, 0, k_ReplyFailed);
  if (reply == nullptr) return 1;
  if (Buffer_AddUInt64(&reply->buffer, slotTime) != 0 || Buffer_AddComValue(&reply->buffer, &value) != 0) {
    reply->state = ComMessage_State_REMOVE;
    return 1;
  }
  SendReply(s, reply);
  return 1;
}

// --- exports -------------------------------------------------------------------------------

// The slots of an export in memory: whole blocks as the time-series file
// holds them after its header (8 slots of the type's width, then the written
// map and the second map, never set).
struct ExportBlocks {
  uint8_t type;
  uint32_t blockSize;  // ChronoDB_BlockSize
  uint32_t width;      // bytes of one slot; BOOL slots share the block's first byte
  uint64_t start;      // epoch ms of slot 0 (a multiple of interval)
  uint64_t interval;
  std::vector<uint8_t> bytes;  // the blocks written so far
  int64_t misses = 0;          // steps without a value in the source
  int firstMiss = 0;           // the code of the first of them

  // Stores value in the slot of slotTime: 0, or a ChronoDB_Set code.
  int Set(uint64_t slotTime, const ComValue* value) {
    // Maps a time to its block and slot. With start 0, interval 1000 and 8 slots per block,
    // slotTime 10000 gives index 10, thus block 1 and slot 2. A time before start must be turned
    // away first, as the unsigned difference would wrap to a huge index.
    if (slotTime < start) return ChronoDB_Set_BeforeStart;
    const uint64_t index = (slotTime - start) / interval;
    const uint64_t block = index / ChronoDB_BlockSlots;
    const uint32_t slot = static_cast<uint32_t>(index % ChronoDB_BlockSlots);
    const uint64_t end = (block + 1) * blockSize;
    if (end > G2IODevice_MaxExportBytes) return ChronoDB_Set_TooFar;
    // Blocks that are skipped over are filled with zeros, so their written map marks no slot. The
    // pointer into the vector is taken after this line because growing may move the storage.
    if (bytes.size() < end) bytes.resize(end, 0);
    uint8_t* b = bytes.data() + block * blockSize;
    uint8_t encoded[ComValue_SlotMax] = {};
    if (ComValue_WriteToBuffer(value, encoded, sizeof encoded) < 0) return ChronoDB_Set_Encoding;
    const uint8_t bit = static_cast<uint8_t>(1u << slot);
    if (type == ComValue_Type_BOOL) {
      // All eight BOOL values share one byte, one bit each: slot 2 is bit 0x04. Both branches keep
      // the other bits, so earlier slots of the block survive.
      b[0] = encoded[0] != 0 ? static_cast<uint8_t>(b[0] | bit) : static_cast<uint8_t>(b[0] & ~bit);
    } else {
      memcpy(b + slot * width, encoded, width);
    }
    // A reader tells a stored zero from an empty slot by this bit alone, so it has to be set for
    // every value written.
    b[blockSize - ChronoDB_MapSize] |= bit;
    return 0;
  }
};

int ExportVisit(void* context, uint64_t, int result, uint64_t slotTime, const ComValue* value) {
  auto* blocks = static_cast<ExportBlocks*>(context);
  // A step without a value is no failure: it is counted, its slot stays unwritten and the walk
  // goes on. Only the first code is kept, so that Export can log one line instead of one per step.
  if (result != 0) {
    if (blocks->misses++ == 0) blocks->firstMiss = result;
    return 0;
  }
  const int r = blocks->Set(slotTime, value);
  if (r < 0) wrintf("ChronoDB_SetValue: %i\r\n", r);
  // Only the size limit answers 1, since later steps would lie even further out; a value that
  // cannot be encoded costs just its own slot.
  return r == ChronoDB_Set_TooFar ? 1 : 0;
}

// Removes the temporary file and closes it, whatever the export's outcome.
struct TempExport {
  ChronoDB db{};
  // A copy of the name, because it is needed after the database has been disposed. It stays empty
  // until a new file was really opened, so a failed opening removes nothing.
  std::string path;
  ~TempExport() {
    ChronoDB_Dispose(&db);
    if (!path.empty()) remove(path.c_str());
  }
};

// The export of point p's series over [S, E) resampled at I, as a
// time-series file in *out: 0, or a G2IODevice_Export code.
int Export(G2IO* p, uint64_t S, uint64_t E, uint64_t I, std::vector<uint8_t>* out) {
  // The interval is a divisor below, so 0 has to be turned away before any arithmetic.
  if (I == 0) return G2IODevice_Export_Range;
  TempExport tmp;
  const int opened = ChronoDB_Initialize(&tmp.db, G2IODevice_ExportFolder, nullptr);
  // Only a newly made file will do. On any other outcome tmp.path is still empty, so the
  // destructor leaves whatever is on the disk alone.
  if (opened != ChronoDB_Open_New) {
    printf("G2IO_Initialize: %i\r\n", opened);
    return G2IODevice_Export_TempFile;
  }
  tmp.path = tmp.db.path.text;
  ChronoDB* src = p->log;
  // The log's own type goes first, as the slots being copied were written in it; the point's type
  // serves only when there is no log.
  const uint8_t type = src != nullptr ? src->header.valueType : p->valueType;
  // This empty series starting at S is the result when the point has no log or the range does not
  // touch it. Otherwise the second ChronoDB_Create below replaces it.
  int r = ChronoDB_Create(&tmp.db, S, I, type);
  if (r != 0) {
    printf("ChronoDB_Create: %i\r\n", r);
    return G2IODevice_Export_TempFile;
  }
  if (src != nullptr) {
    uint64_t from = std::max(S, src->header.start);
    const uint64_t to = std::min(E, ChronoDB_End(src));
    if (from < to) {
      // Moves the start back onto the log's slot grid so that the first step meets a slot: with an
      // interval of 1000, 12345 becomes 12000. Moving back keeps from < to, which the subtractions
      // below depend on.
      from -= from % src->header.interval;
      // `to` is exclusive, hence the -1: from 12000 to 15000 in steps of 1000 gives 2999 / 1000 +
      // 1 = 3 steps.
      const uint64_t steps = (to - from - 1) / I + 1;
      const uint64_t tmpStart = from - from % I;
      // Counts the blocks up to the one holding the last step. With tmpStart 12000, to 32000 and I
      // 1000, 19999 / 1000 = 19 and 19 / 8 + 1 = 3 blocks.
      const uint64_t blocks = (to - 1 - tmpStart) / I / ChronoDB_BlockSlots + 1;
      const uint64_t blockSize = ChronoDB_BlockSize(type);
      // Checked before anything is collected, so a tiny interval over a long range cannot exhaust
      // the memory. The limit is divided by the block size rather than the block count multiplied,
      // which could overflow.
      if (steps > G2IODevice_MaxExportSlots || blocks > (G2IODevice_MaxExportBytes - ChronoDB_HeaderSize) / blockSize) {
        wrintf("G2IO: GetCDB of %s refused: %llu steps of %llu ms (at most %llu steps and %llu bytes)",
               ComValue_ToString(&p->id).c_str(), static_cast<unsigned long long>(steps),
               static_cast<unsigned long long>(I), static_cast<unsigned long long>(G2IODevice_MaxExportSlots),
               static_cast<unsigned long long>(G2IODevice_MaxExportBytes));
        return G2IODevice_Export_TooLarge;
      }
      r = ChronoDB_Create(&tmp.db, from, I, type);
      if (r != 0) {
        printf("ChronoDB_Create: %i\r\n", r);
        return G2IODevice_Export_TempFile;
      }
      memcpy(tmp.db.header.tag, src->header.tag, ChronoDB_TagSize);
      // The image starts at the header's start and not at `from`, since slot 0 lies on a multiple
      // of I: from 12500 with I 1000 starts at 12000.
      ExportBlocks image{type,
                         static_cast<uint32_t>(blockSize),
                         static_cast<uint32_t>(std::max(1, ComValue_SlotSize(type))),
                         tmp.db.header.start,
                         I,
                         {}};
      ChronoDB_Walk(src, from, to, I, ExportVisit, &image);
      if (image.misses != 0) {
        wrintf("ChronoDB_GetValue: %i\r\n (%lld of %llu steps without a value)", image.firstMiss,
               static_cast<long long>(image.misses), static_cast<unsigned long long>(steps));
      }
      // The blocks are gathered in memory and written in one piece behind the header. An empty
      // image means that no step had a value, and then the header alone makes up the file.
      if (!image.bytes.empty() &&
          FileEEPROM_Write(&tmp.db.store, ChronoDB_HeaderSize, image.bytes.data(),
                           static_cast<int32_t>(image.bytes.size())) != static_cast<int32_t>(image.bytes.size())) {
        return G2IODevice_Export_TempFile;
      }
    }
    if (ChronoDB_WriteHeader(&tmp.db) != 0) return G2IODevice_Export_TempFile;
  }
  FILE* f = nullptr;
  if (File_Open(&f, tmp.path.c_str(), "rb") != 0) {
    wrintf("File_Open(%s): %i", tmp.path.c_str(), -1);
    return G2IODevice_Export_Open;
  }
  // Declared after tmp and therefore destroyed before it: the read handle is closed by the time
  // tmp's destructor removes the file.
  FilePtr owner(f);
  const long size = File_Length(f);
  if (size < 0 || static_cast<uint64_t>(size) > G2IODevice_MaxExportBytes) return G2IODevice_Export_Open;
  out->resize(static_cast<size_t>(size));
  if (size > 0 && fread(out->data(), 1, out->size(), f) != out->size()) return G2IODevice_Export_Open;
  return 0;
}

int GetCDB(G2IODevice* s, ComMessage* m, uint64_t) {
  ComValue id;
  if (!ReadVersionAndId(m, &id)) return 0;
  G2IODevice_Item* slot = G2IODevice_Find(s, &id);
  if (slot == nullptr) {
    printf("Not found!\r");
    return 0;
  }
  uint8_t mode = 0;
  if (Buffer_ReadUInt8(&m->buffer, &mode) != 0) {
    printf("Failed to read mode!\r");
    return 0;
  }
  if (mode > 1) {
    printf("Failed to unknown mode!\r");
    return 0;
  }
  // Mode 0 is a known mode that is answered with a code, while an unknown one above gets no reply
  // at all. Only mode 1 goes on to the range and the export.
  if (mode == 0) {
    AnswerCode(s, m, G2IODevice_Export_Mode);
    return 1;
  }
  uint64_t S = 0, E = 0, I = 0;
  if (Buffer_ReadUInt64(&m->buffer, &S) != 0 || Buffer_ReadUInt64(&m->buffer, &E) != 0 ||
      Buffer_ReadUInt64(&m->buffer, &I) != 0 || I == 0) {
    printf("Failed to read start or end time!\r");
    AnswerCode(s, m, G2IODevice_Export_Range);
    return 1;
  }
  std::vector<uint8_t> file;
  const int r = Export(slot->point, S, E, I, &file);
  if (r != 0) {
    AnswerCode(s, m, static_cast<int8_t>(r));
    return 1;
  }
  ComMessage* reply = CreateReply(s, m, 0, k_ReplyFailed);
  if (reply == nullptr) return 1;
  printf("size = %u\r\n", static_cast<unsigned>(file.size()));
  if (Buffer_AddUInt16(&reply->buffer, static_cast<uint16_t>(file.size() & 0xFFFF)) != 0 ||
      Buffer_AddBuffer(&reply->buffer, file.data(), static_cast<uint32_t>(file.size())) != 0) {
    reply->state = ComMessage_State_REMOVE;
    printf("%s", k_ReplyFailed);
    return 1;
  }
  SendReply(s, reply);
  return 1;
}

int LoadList(G2IODevice* s, ComMessage* m, uint64_t) {
  uint8_t version = 0;
  // The read result needs no check: version starts at 0, so an empty message is refused just like
  // a wrong version.
  Buffer_ReadUInt8(&m->buffer, &version);
  if (version != 1) {
    wrintf("Received unknown message version! Version: %u", version);
    return 0;
  }
  ComMessage* reply = CreateReply(s, m, 0, "Failed to create reponse message!\r\n");
  if (reply == nullptr) return 0;
  for (const G2IODevice_Item& slot : s->table) {
    if (slot.point == nullptr || slot.count <= 0 || !Listed(slot.point)) continue;
    // The ids follow each other without a count, so the receiver reads to the end of the message.
    // If one cannot be added the whole reply is dropped, because a shortened list would look
    // complete.
    if (Buffer_AddComValue(&reply->buffer, &slot.point->id) != 0) {
      reply->state = ComMessage_State_REMOVE;
      return 0;
    }
  }
  return SendReply(s, reply) ? 1 : 0;
}

// Echoes the unread bytes of the request. The reply is made directly and not through CreateReply,
// which would put [1][code] in front and spoil the echo.
int Test(G2IODevice* s, ComMessage* m, uint64_t) {
  printf("Test: %u\r\n", m->buffer.m_BytesLeft);
  ComMessage* reply = nullptr;
  if (wComSession_CreateResponseMessage(s->serviceSession, -1, m, &reply) != 0 || reply == nullptr) {
    printf("%s", k_ReplyFailed);
    return 1;
  }
  if (Buffer_AddBuffer(&reply->buffer, m->buffer.m_ReadPtr, m->buffer.m_BytesLeft) != 0) {
    reply->state = ComMessage_State_REMOVE;
    return 1;
  }
  SendReply(s, reply);
  return 1;
}

// Both sessions share one receiver, so each of these methods can be called on either channel; the
// replies go out through the service session.
constexpr MethodRow<BinaryMethod> k_BinaryMethods[] = {
    {.name = "Search", .handler = Search},     {.name = "Events", .handler = Events},
    {.name = "GetValue", .handler = GetValue}, {.name = "GetCDB", .handler = GetCDB},
    {.name = "LoadList", .handler = LoadList}, {.name = "Test", .handler = Test},
};

// --- access list ---------------------------------------------------------------------------

// What one closed or unclosed entry says about sender.
enum class Verdict { None, Allow, Deny };

// Reads one entry: the prefix "A-", "G-", "N-" or "U-" is dropped, and the rest must equal the
// sender or k_ZeroId, which matches everyone. Only the third letter decides: "--W--" allows,
// "--X--" denies and "-----" says nothing. An entry naming somebody else has no effect, even when
// it is malformed.
Verdict Judge(std::string_view id, std::string_view letters, bool closed, std::string_view sender) {
  if (id.size() >= 2 && id[1] == '-' && (id[0] == 'A' || id[0] == 'G' || id[0] == 'N' || id[0] == 'U')) {
    id.remove_prefix(2);
  }
  if (id != k_ZeroId && id != sender) return Verdict::None;
  // An entry that names this sender but cannot be read is taken as a refusal.
  if (!closed || letters.size() != k_RightsLetters) return Verdict::Deny;
  if (letters[2] == 'X') return Verdict::Deny;
  return letters[2] == 'W' ? Verdict::Allow : Verdict::None;
}

// --- sessions ------------------------------------------------------------------------------

void DestroySession(wComSession** session) {
  // Does nothing for a session that was never opened, which lets G2IODevice_Dispose clean up after
  // an initialisation that stopped halfway.
  if (*session == nullptr) return;
  printf("wComDevice_DestroySession(%p)\r\n", static_cast<void*>(*session));
  wComSession_Dispose(*session);
  *session = nullptr;
}

// The two sessions differ only in their channel. The service becomes the user pointer of the
// receivers, so a session has to be destroyed before the service is freed.
int OpenSession(G2IODevice* s, uint8_t channel, wComSession** out) {
  ComValue function, ch;
  ComValue_SetString(&function, G2IODevice_Function, 0);
  ComValue_SetUI8(&ch, channel);
  if (wComDevice_CreateSession(s->device, G2IODevice_ServiceId, &function, &ch, nullptr, out) != 0) return -1;
  (*out)->m_FuncOut.user = s;
  (*out)->m_FuncOut.next = nullptr;
  (*out)->m_FuncOut.received = G2IODevice_MessageReceived;
  (*out)->m_FuncOut.receivedJSON = G2IODevice_JSONMessageReceived;
  return 0;
}

// Null when there is no configuration or the key is missing; each caller then puts its own default
// in place.
const char* ConfiguredText(const char* key) {
  const char* text = g_DorvCore.config != nullptr ? js_getString(g_DorvCore.config, key) : nullptr;
  return text;
}

}  // namespace

// --- lifecycle --------------------------------------------------------------------------

int G2IODevice_Initialize(G2IODevice* service, const char* name, wComDevice* device) {
  // With everything zeroed, G2IODevice_Dispose can tell what was set up and serves as the cleanup
  // for each failure below. The first two returns come before there is anything to release.
  memset(service, 0, sizeof *service);
  if (Folder_Create(G2IODevice_Folder) < 0) return -1;
  const std::string write = std::string(G2IODevice_Folder) + "/write";
  if (Folder_Create(write.c_str()) < 0) return -3;
  wString_Initialize(&service->folder, 16);
  wString_Set(&service->folder, G2IODevice_Folder);
  wrintf("G2IODevice(%p): %s\r\n", static_cast<void*>(service), service->folder.text);
  service->device = device;
  if (device == nullptr || OpenSession(service, G2IODevice_ServiceChannel, &service->serviceSession) != 0) {
    G2IODevice_Dispose(service);
    return -4;
  }
  if (OpenSession(service, G2IODevice_BindingChannel, &service->bindingSession) != 0) {
    G2IODevice_Dispose(service);
    return -5;
  }
  const char* rights = ConfiguredText("rights");
  wString_Initialize(&service->rights, 64);
  wString_Set(&service->rights, rights != nullptr ? rights : G2IODevice_DefaultRights);
  wString_Initialize(&service->name, 32);
  wString_Set(&service->name, name != nullptr ? name : G2IODevice_DefaultName);
  // Created last, because its work uses the sessions, the name and the table. From the first run
  // on, the service has to be complete.
  service->task = StateMachineWorker_CreateTask(service, G2IODevice_TaskWork, G2IODevice_TaskName, nullptr);
  if (service->task == nullptr) {
    G2IODevice_Dispose(service);
    return -6;
  }
  // Goes out with the task's first pass, since a lastServiceReport of 0 makes the service report
  // due at once.
  service->flags = G2IODevice_Flag_Started;
  return 0;
}

void G2IODevice_Dispose(G2IODevice* service) {
  for (G2IODevice_Item& slot : service->table) {
    // The points are let go first, while the sessions still exist, because this drops the
    // callbacks of messages those sessions hold. Without it, destroying a session could call back
    // into binding lists that are already gone.
    if (slot.point != nullptr) G2IO_Unregister(slot.point);
    slot = {};
  }
  G2IO_ReleaseWaiting(service);
  LinkedList_Dispose(&service->reportOrder);
  // The task is only marked; the worker that made it disposes of it, so it must not be freed here.
  if (service->task != nullptr) service->task->removed = 1;
  service->task = nullptr;
  DestroySession(&service->bindingSession);
  DestroySession(&service->serviceSession);
  wString_Dispose(&service->folder);
  wString_Dispose(&service->name);
  wString_Dispose(&service->rights);
}

int G2IODAPP_Start(void*) {
  printf("G2IODAPP_Start();\r");
  if (g_G2IODAPP == nullptr) return -1;
  // A second start is harmless: it reports success and keeps the running service with its
  // registered points.
  if (g_G2IODevice != nullptr) return 0;
  const char* name = ConfiguredText("name");
  auto* service = new (std::nothrow) G2IODevice{};
  if (service == nullptr) {
    wrintf("WAllocator_Alloc: Failed to allocate memory for G2IODevice!\r\n");
    printf("G2IODevice_InitializeGlobal: %i\r\n", 255);
    return -2;
  }
  // Without a cloud network the device is null; G2IODevice_Initialize then fails with -4, and the
  // caller sees -2.
  const int r = G2IODevice_Initialize(service, name != nullptr ? name : G2IODevice_DefaultName,
                                      g_CloudNetwork != nullptr ? g_CloudNetwork->device : nullptr);
  if (r != 0) {
    wrintf("G2IODevice_Initialize: %i\r\n", r);
    printf("G2IODevice_InitializeGlobal: %i\r\n", 254);
    delete service;
    return -2;
  }
  g_G2IODevice = service;
  return 0;
}

int G2IODAPP_Stop(void*) {
  printf("G2IODAPP_Stop();\r");
  if (g_G2IODAPP == nullptr) return -1;
  if (G2IODevice* service = g_G2IODevice) {
    // The global is cleared before the teardown, so code that looks the service up in the meantime
    // finds none instead of one half taken apart.
    g_G2IODevice = nullptr;
    G2IODevice_Dispose(service);
    delete service;
  }
  return 0;
}

// --- work ------------------------------------------------------------------------------------

void G2IODevice_TaskWork(StateMachineTask* task, uint64_t now) {
  auto* s = static_cast<G2IODevice*>(task->ctx);
  if (s->highspeedStart != 0 && now - s->highspeedStart >= G2IODevice_HighspeedMS) {
    wrintf("G2IO: Highspeed disabled");
    s->highspeedStart = 0;
  }
  if (s->lastServiceReport == 0) {
    if (s->flags == 0) s->flags = G2IODevice_Flag_Periodic;
    // Intervals count from the last attempt, with one length for waiting flags and another for an
    // idle service. An idle report sets the periodic flag first, so the flag byte sent is not 0.
    ServiceReport(s, now);
  } else if (s->flags != 0 ? now - s->lastServiceReport >= G2IODevice_FlagReportMS
                           : now - s->lastServiceReport >= G2IODevice_PeriodicReportMS) {
    if (s->flags == 0) s->flags = G2IODevice_Flag_Periodic;
    ServiceReport(s, now);
  }
  // Read once per pass, so that all points judge their overrides and log slots by the same moment.
  const uint64_t wall = SystemTimeMS(nullptr);
  for (G2IODevice_Item& slot : s->table) {
    if (slot.point != nullptr && slot.count > 0) G2IO_Work(slot.point, wall, now);
  }
  // Runs after the points have worked, so events they raised in this pass can already go out in
  // this cycle.
  ReportCycle(s, now);
}

int G2IODevice_JSONMessageReceived(void* user, ComMessage* message, json_t* request, json_t** data, uint64_t now) {
  auto* s = static_cast<G2IODevice*>(user);
  // The method is used as a C string from here on, which only holds for a STRING value.
  if (message->method.type != ComValue_Type_STRING) return 0;
  const char* method = reinterpret_cast<const char*>(message->method.value);
  if (strcmp(method, "write") == 0 && !message->cryptography.RSA_Validated) {
    // Only a signed write is taken; the rest get no answer.
    PrintUnhandled(message);
    return 0;
  }
  if (const JSONMethod handler = FindMethod(k_JSONMethods, method)) return handler(s, message, request, data, now);
  PrintUnhandled(message);
  return 0;
}

int G2IODevice_MessageReceived(void* user, ComMessage* message, uint64_t now) {
  auto* s = static_cast<G2IODevice*>(user);
  if (message->method.type != ComValue_Type_STRING) return 0;
  const char* method = reinterpret_cast<const char*>(message->method.value);
  // An unknown name just gives 0, unlike in the JSON receiver, which also prints the message.
  const BinaryMethod handler = FindMethod(k_BinaryMethods, method);
  return handler != nullptr ? handler(s, message, now) : 0;
}

// --- table --------------------------------------------------------------------------------

G2IODevice_Item* G2IODevice_Add(G2IODevice* service, G2IO* point) {
  G2IODevice_Item* free = nullptr;
  for (G2IODevice_Item& slot : service->table) {
    // A slot is free only when both fields are empty; one that is half cleared is reported and
    // passed over rather than reused.
    if (slot.count == 0 && slot.point == nullptr) {
      free = &slot;
      break;
    }
    if (slot.count == 0) wrintf("Warning! Found count = 0 with ptr set to something but NULL in G2IO!");
    if (slot.count < 0) wrintf("Warning! Found count < 0 in G2IO!");
  }
  if (free == nullptr) return nullptr;
  // New slots go first: the list is rebuilt with the slot at its head.
  LinkedList order{};
  // The new order is built completely before the old one is dropped, so running out of memory
  // leaves the table and the order as they were. At the head, a new point gets its turn first in
  // the next cycle.
  bool ok = LinkedList_AddLast(&order, free) == 0;
  LinkedList_ForEach<G2IODevice_Item>(&service->reportOrder,
                                      [&](G2IODevice_Item* s) { ok = ok && LinkedList_AddLast(&order, s) == 0; });
  if (!ok) {
    LinkedList_Dispose(&order);
    return nullptr;
  }
  LinkedList_Dispose(&service->reportOrder);
  // The struct copy hands the nodes to the service, so `order` must not be disposed after this.
  service->reportOrder = order;
  free->count = 1;
  free->point = point;
  service->flags |= G2IODevice_Flag_PointAdded;
  return free;
}

int G2IODevice_Remove(G2IODevice* service, G2IO* point) {
  for (G2IODevice_Item& slot : service->table) {
    if (slot.point != point) continue;
    if (slot.count > 0) slot.count--;
    slot.point = nullptr;
    // The slot must leave the report order together with its point, since ReportCycle expects only
    // occupied slots there and G2IODevice_Add puts the slot in again when it is reused.
    LinkedList_Remove(&service->reportOrder, &slot);
    service->flags |= G2IODevice_Flag_PointRemoved;
    return 0;
  }
  return 1;
}

G2IODevice_Item* G2IODevice_Find(G2IODevice* service, const ComValue* id) {
  // Accepts a missing service, for which no point exists. The slot returned is borrowed and
  // describes the point only while that stays registered.
  if (service == nullptr) return nullptr;
  for (G2IODevice_Item& slot : service->table) {
    if (slot.point != nullptr && slot.count > 0 && Same(slot.point->id, *id)) return &slot;
  }
  return nullptr;
}

// --- access list ----------------------------------------------------------------------------

int G2IODevice_CheckRights(const char* rights, const char* sender) {
  // The list is a row of "<id>#<five letters>;" entries, read character by character. A refusal
  // ends the reading at once and beats any permission, whatever their order; a sender that no
  // entry allows is denied too. With "U-a#--W--;U-b#--X--;" a gets 0, while b and c are denied.
  if (rights == nullptr || sender == nullptr) return G2IODevice_Write_Denied;
  const std::string_view who(sender);
  bool allowed = false;
  std::string id, letters;
  bool inLetters = false;
  bool held39 = false;  // a 39th id character, dropped when "#" follows it
  for (const char* c = rights; *c != '\0'; ++c) {
    if (!inLetters) {
      if (*c == ';') continue;
      if (*c == '#') {
        inLetters = true;
        held39 = false;
        continue;
      }
      // Reached when a 40th character follows the held one. The whole list is then refused for
      // every sender, because the overlong entry might have been a refusal meant for this one.
      if (held39) return G2IODevice_Write_Denied;  // an id too long to read: nobody can tell whom it names
      if (id.size() < k_MaxRightsId) {
        id += *c;
      } else {
        held39 = true;
      }
      continue;
    }
    const bool closed = *c == ';';
    // Up to five letters are collected. "--W--;" is closed by the semicolon, while in "--W--x" the
    // x arrives as a sixth character with closed false, which Judge takes as a refusal if the
    // entry names the sender.
    if (!closed && letters.size() < k_RightsLetters) {
      letters += *c;
      continue;
    }
    // ";" closes the entry; a sixth character is consumed and closes it as a malformed one.
    const Verdict v = Judge(id, letters, closed, who);
    if (v == Verdict::Deny) return G2IODevice_Write_Denied;
    if (v == Verdict::Allow) allowed = true;
    id.clear();
    letters.clear();
    inLetters = false;
  }
  // A last entry without its ";" is judged as unclosed: it denies the sender it names and is
  // ignored for others, so a list that was cut off cannot grant a permission by its last entry.
  if ((inLetters || !id.empty()) && Judge(id, letters, false, who) == Verdict::Deny) return G2IODevice_Write_Denied;
  return allowed ? 0 : G2IODevice_Write_Denied;
}
