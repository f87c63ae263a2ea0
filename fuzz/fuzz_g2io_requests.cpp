// Requests to the IO-point service from a peer: the binary methods ("Search",
// "Events", "GetValue", "GetCDB", "LoadList", "Test", and an unknown one)
// with any body on either channel, and the JSON methods with any JSON text,
// signed or not. A result for every input, nothing read past a body, no
// export beyond its cap, and the points keep their types.
//
// Input: [selector][flags][body...]: a selector below 7 picks a binary
// method, others the JSON method (selector - 7) modulo 10 ("GetChangeLog"
// hands the change log to the file-transfer client, which holds at most
// one entry per point here); flags bit 0 picks the binding channel, bit 1
// marks the message validated, bit 2 makes it an UnAck instead of a Request.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/FuzzG2IO.h"
#include "fuzz/FuzzQuiet.h"
#include "services/ChronoDB.h"

namespace {

constexpr const char* k_Binary[7] = {"Search", "Events", "GetValue", "GetCDB", "LoadList", "Test", "Other"};
constexpr const char* k_JSON[10] = {"Discover", "Highspeed", "GetList",  "GetBindings",  "SetBindings",
                                    "write",    "GetPoint",  "SetPoint", "GetChangeLog", "Other"};
// Points whose ids a fuzzer finds in the seeds: an input of level 4 that
// logs, an output of level 5, an input of level 3.
constexpr const char* k_Points[3] = {"aaaaaaaa-0000-4000-8000-000000000001", "aaaaaaaa-0000-4000-8000-000000000002",
                                     "aaaaaaaa-0000-4000-8000-000000000003"};
constexpr uint8_t k_Types[3] = {ComValue_Type_DOUBLE, ComValue_Type_BOOL, ComValue_Type_STRING};

G2IO* Points() {
  static G2IO points[3];
  static bool made = [] {
    for (int i = 0; i < 3; ++i) {
      wUUID u{};
      uuid_Parse(&u, k_Points[i]);
      ComValue id{};
      ComValue_SetUUID(&id, u.bytes);
      json_t* config = json_pack("{s:s}", "path", "Fuzz/P");
      if (G2IO_Initialize(&points[i], &id, i == 1 ? 0 : 1, k_Types[i], i == 2 ? 3 : 4 + i, config) != 0) abort();
      json_decref(config);
    }
    // A day of hourly values to export.
    if (ChronoDB_InitializePtr(&points[0].log, G2IO_LogFolder, k_Points[0]) < 0) abort();
    ChronoDB_Create(points[0].log, 1705312800000ULL, 3600000, ComValue_Type_DOUBLE);
    for (int h = 0; h < 24; ++h) {
      uint64_t t = 1705312800000ULL + h * 3600000ULL;
      ComValue v{};
      ComValue_SetDouble(&v, h);
      ChronoDB_SetValue(points[0].log, &t, &v);
    }
    return true;
  }();
  (void)made;
  return points;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FuzzFolder inside(FuzzG2IO::Folder());
  FuzzG2IO& world = FuzzG2IO::Get();
  G2IO* points = Points();
  const uint8_t selector = data[0];
  const uint8_t flags = data[1];
  const uint64_t now = SystemMonotonicMS(nullptr);

  if (selector < 7) {
    ComMessage m;
    ComMessage_Initialize(&m, (flags & 4) != 0 ? ComMessage_Type_UnAck : ComMessage_Type_Request, 0);
    m.state = ComMessage_State_RECEIVED;
    m.proto = ComMessage_ProtoType_WCOM;
    ComValue_SetUI16(&m.id, 7);
    const uint8_t peer[16] = {0x0b, 0x0b, 0x0b, 0x0b, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x0b};
    ComValue_SetUUID(&m.src, peer);
    m.dst = world.self;
    ComValue_SetString(&m.function, G2IODevice_Function, 0);
    ComValue_SetUI8(&m.channel, (flags & 1) != 0 ? G2IODevice_BindingChannel : G2IODevice_ServiceChannel);
    ComMessage_SetMethodString(&m, k_Binary[selector]);
    // The body in memory of its own, so that a read past it shows.
    uint8_t* body = static_cast<uint8_t*>(malloc(size - 2 + 1));
    memcpy(body, data + 2, size - 2);
    ComMessage_SetBody(&m, body, static_cast<uint32_t>(size - 2), static_cast<uint32_t>(size - 2));
    wComTransport_MessageReceived(&world.transport, &m, now);
    free(body);
  } else {
    json_error_t error{};
    json_t* request = json_loadb(reinterpret_cast<const char*>(data + 2), size - 2, JSON_DECODE_ANY, &error);
    if (request != nullptr) {
      ComMessage m;
      ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
      ComMessage_SetMethodString(&m, k_JSON[(selector - 7) % 10]);
      if ((flags & 2) != 0) {
        m.cryptography.RSA_Signed = 1;
        m.cryptography.RSA_Validated = 1;
        m.cryptography.signer[0] = flags;
      }
      json_t* reply = nullptr;
      G2IODevice_JSONMessageReceived(&world.service, &m, request, &reply, now);
      if (reply != nullptr) {
        char* text = json_dumps(reply, JSON_COMPACT);
        free(text);
      }
      json_decref(reply);
      json_decref(request);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (points[i].value.type != k_Types[i]) abort();
    if (points[i].connections->entries.count > G2IO_MaxConnections) abort();
  }
  G2IODevice_TaskWork(world.service.task, now);
  world.Drain(now);
  return 0;
}
