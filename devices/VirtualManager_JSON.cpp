// The JSON methods of the session "Virtual". Requests come from the network:
// every key is type-checked, and a key of the wrong type is taken as missing
// (its method's code for a missing key), never trusted.
#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/foundation/JSON.h"
#include "core/foundation/Log.h"
#include "devices/VirtualManager.h"
#include "messaging/ComMessage.h"

namespace {

// Both Jansson getters accept null, so a missing key, a value that is no string and a json that is
// no object all end as a null pointer. The text is borrowed from the request and must not be freed
// or kept after the request is released.
const char* Text(const json_t* json, const char* key) { return json_string_value(json_object_get(json, key)); }

// The model a request names by "type" (default "device") and "model".
struct ModelRef {
  VirtualModel* model = nullptr;
  std::string type, name;  // copies, for logs after a handler ran
};

// 0; -1 no "model" text; -2 no such model (also for a "type" that is no text).
int FindModel(const VirtualManager* manager, const json_t* json, ModelRef* out) {
  const json_t* typeValue = json_object_get(json, "type");
  // Only an absent "type" gets the default. A number or an explicit JSON null leaves the pointer
  // null and ends in -2 below, but a missing "model" is reported first, so a request with both
  // mistakes gets -1.
  const char* type = typeValue == nullptr ? "device" : json_string_value(typeValue);
  const char* model = Text(json, "model");
  if (model == nullptr) return -1;
  if (type == nullptr) return -2;
  out->model = VirtualManager_FindModel(manager, type, model);
  if (out->model == nullptr) return -2;
  out->type = type;
  out->name = model;
  return 0;
}

// The request's "id": a text of 1 to 256 characters, else none (logged when too long).
const char* IdOf(const json_t* json, const char* method) {
  const char* id = Text(json, "id");
  if (id == nullptr || id[0] == '\0') return nullptr;
  if (strlen(id) > VirtualManager_MaxIdText) {
    wrintf("VirtualManager_JSON_Received: %s > an \"id\" of %zu characters (at most %zu)", method, strlen(id),
           VirtualManager_MaxIdText);
    return nullptr;
  }
  return id;
}

// The checks every model method makes first, in the order of their codes:
// the model (-1, -2), its handler for operation (-3) and, when id is wanted,
// the "id" (-4). 0 when all passed.
template <class Handler>
int Prepare(const VirtualManager* manager, const json_t* json, const char* method, const char* operation,
            Handler VirtualModel::*handler, ModelRef* ref, const char** id) {
  // A non-zero code from FindModel goes out unchanged, which keeps -1 and -2 the same for create,
  // get, set and delete.
  if (int r = FindModel(manager, json, ref); r != 0) return r;
  if (ref->model->*handler == nullptr) {
    wrintf("Virtual %s/%s %s function not implemented!", ref->type.c_str(), ref->name.c_str(), operation);
    return -3;
  }
  // A null id pointer means the method takes no "id", as with create, where -4 is therefore free
  // for a missing "data".
  if (id == nullptr) return 0;
  *id = IdOf(json, method);
  // Missing, empty, non-text and overlong ids all share -4; only the overlong one leaves a log
  // line.
  return *id != nullptr ? 0 : -4;
}

// The object is borrowed from the request. VirtualManager_CreateDevice takes over the reference it
// is given, so a create handler that passes this object on needs a reference of its own first.
json_t* DataObject(const json_t* json) {
  json_t* d = json_object_get(json, "data");
  return json_is_object(d) ? d : nullptr;
}

// --- methods ---------------------------------------------------------------------------------

int List(VirtualManager* manager, const json_t*, json_t** data) {
  printf("VirtualManager_JSON_Received: list > devices = %u\r\n", static_cast<unsigned>(manager->devices.size()));
  JanssonPtr list(json_array());
  if (list == nullptr) return 0;
  // The append takes over the new reference. If VirtualDevice_GetData gives none, Jansson refuses
  // the null and leaves the array as it was, so that device is missing from the answer and the
  // rest are still listed.
  for (const VirtualDevice* d : manager->devices) json_array_append_new(list.get(), VirtualDevice_GetData(d));
  *data = list.release();
  return 0;
}

// "connect" and "disconnect"; malformed texts are answered with nothing (0).
int Wire(VirtualManager* manager, const json_t* json, json_t** data, bool connect) {
  const char* src = Text(json, "src");
  const char* dst = Text(json, "dst");
  if (src == nullptr || dst == nullptr) {
    wrintf("VirtualManager_JSON_Received: connect > \"src\" and \"dst\" must be texts");
    return 0;
  }
  printf("VirtualManager_JSON_Received: connect > src = %s, dst = %s\r\n", src, dst);
  wUUID srcId{}, dstId{};
  if (!uuid_tryParse(&srcId, src) || !uuid_tryParse(&dstId, dst)) {
    wrintf("VirtualManager_JSON_Received: connect > uuid_tryParse failed");
    return 0;
  }
  // Only the source device is looked up, because the wire is stored in its point. For dst just the
  // form of the text is checked here, so its device need not be linked at this moment.
  VirtualDevice* srcDevice = VirtualManager_GetDevice(manager, srcId.bytes);
  if (srcDevice == nullptr) {
    wrintf("VirtualManager_JSON_Received: connect > srcDevice not found");
    return 0;
  }
  const char* pointName = nullptr;
  // The order matters: src is parsed first and pointName keeps the first name found, so it is the
  // source point's. The name in dst is checked and then dropped, since the wire stores the whole
  // dst text. Both names point into the request's texts.
  for (const char* text : {src, dst}) {
    wUUID id{};
    const char* name = nullptr;
    switch (VirtualManager_ParseDestination(text, &id, &name)) {
      case VirtualManager_Destination_OK: break;
      case VirtualManager_Destination_NoName: wrintf("Name to short in destination: \"%s\"", text); return 0;
      // Unlike the other malformed texts, this one answers -2 with an empty object. The limit is
      // 36 + 1 + 128 = 165 characters, and the log shows just the first 36 + 17 = 53 of them.
      case VirtualManager_Destination_TooLong:
        wrintf("VirtualManager_JSON_Received: connect > \"%.*s...\" is %zu characters long (at most %zu)",
               static_cast<int>(UUID_TextLength + 17), text, strlen(text), VirtualPoint_MaxConnection);
        *data = json_object();
        return -2;
      default: wrintf("Name not found in destination: \"%s\"", text); return 0;
    }
    if (pointName == nullptr) pointName = name;
  }
  VirtualPoint* point = nullptr;
  // This stays -1 when the source device has no such point. Connecting also gives -1 when all 16
  // slots are in use, so the caller can't tell the two apart by the code; 1 means the wire was
  // already there, or on disconnect that it was not.
  int result = -1;
  if (connect) {
    wrintf("VirtualDevice_ConnectPoint: %s > %s", src, dst);
    if (VirtualDevice_GetPoint(srcDevice, pointName, &point) == 0) result = VirtualPoint_Connect(point, dst);
  } else {
    wrintf("VirtualDevice_DisconnectPoint: %s > %s", src, dst);
    if (VirtualDevice_GetPoint(srcDevice, pointName, &point) == 0) result = VirtualPoint_Disconnect(point, dst);
  }
  printf("VirtualManager_JSON_Received: connect > result = %d\r\n", result);
  *data = json_object();
  return result;
}

int Connect(VirtualManager* manager, const json_t* json, json_t** data) { return Wire(manager, json, data, true); }
int Disconnect(VirtualManager* manager, const json_t* json, json_t** data) { return Wire(manager, json, data, false); }

int Create(VirtualManager* manager, const json_t* json, json_t** data) {
  ModelRef ref;
  if (int r = Prepare(manager, json, "create", "create", &VirtualModel::create, &ref, nullptr); r != 0) return r;
  json_t* descriptor = DataObject(json);
  if (descriptor == nullptr) return -4;
  // With no buffer and size 0, json_dumpb writes nothing and returns the bytes needed. Compact
  // form leaves out the request's own spacing, so a descriptor of exactly 262144 bytes passes and
  // one of 262145 gets -6 before the handler runs.
  const size_t size = json_dumpb(descriptor, nullptr, 0, JSON_COMPACT);
  if (size > VirtualManager_MaxCreateData) {
    wrintf("VirtualManager_JSON_Received: create > a descriptor of %zu bytes (at most %zu)", size,
           VirtualManager_MaxCreateData);
    return -6;
  }
  VirtualDevice* device = nullptr;
  // The device that comes back is held by the model's owner, not by this call, so it is only read
  // for the answer and not released here. A handler may succeed without giving a device; the
  // answer is then an empty object.
  const int r = ref.model->create(ref.model, ref.model->context, descriptor, &device);
  if (r != 0) {
    wrintf("VirtualManager_JSON_Received: create > model->create failed: %i", r);
    return -5;
  }
  *data = device != nullptr ? VirtualDevice_GetData(device) : json_object();
  return 0;
}

int Get(VirtualManager* manager, const json_t* json, json_t** data) {
  ModelRef ref;
  const char* id = nullptr;
  if (int r = Prepare(manager, json, "get", "get", &VirtualModel::get, &ref, &id); r != 0) return r;
  // The handler's result is a new reference and moves straight into *data, so it is neither copied
  // nor released here.
  json_t* result = ref.model->get(ref.model->context, id);
  if (result == nullptr) {
    wrintf("VirtualManager_JSON_Received: model->get failed!");
    return -5;
  }
  *data = result;
  return 0;
}

int Set(VirtualManager* manager, const json_t* json, json_t** data) {
  ModelRef ref;
  const char* id = nullptr;
  if (int r = Prepare(manager, json, "set", "set", &VirtualModel::set, &ref, &id); r != 0) return r;
  json_t* values = DataObject(json);
  // Prepare already uses -4 for the "id", so missing data is -5 here and a failing handler -6,
  // each one step further than in Create.
  if (values == nullptr) return -5;
  const int r = ref.model->set(ref.model->context, id, values);
  if (r != 0) {
    wrintf("VirtualManager_JSON_Received: model->set failed: %i", r);
    return -6;
  }
  *data = json_object();
  return 0;
}

int Delete(VirtualManager* manager, const json_t* json, json_t** data) {
  ModelRef ref;
  const char* id = nullptr;
  // The request says "delete" but the handler is called destroy: the first word appears in the log
  // about an overlong id, the second in the one about a missing handler.
  if (int r = Prepare(manager, json, "delete", "destroy", &VirtualModel::destroy, &ref, &id); r != 0) return r;
  const int r = ref.model->destroy(ref.model->context, id);
  if (r != 0) {
    wrintf("VirtualManager_JSON_Received: model->destroy failed: %i", r);
    return -5;
  }
  *data = json_object();
  return 0;
}

struct Method {
  std::string_view name;
  int (*handle)(VirtualManager* manager, const json_t* json, json_t** data);
};
// A new method needs only an entry here and a handler with this signature; names are compared
// whole and with case, so "List" would not find "list".
constexpr Method k_Methods[] = {
    {.name = "list", .handle = List},
    {.name = "connect", .handle = Connect},
    {.name = "disconnect", .handle = Disconnect},
    {.name = "create", .handle = Create},
    {.name = "get", .handle = Get},
    {.name = "set", .handle = Set},
    {.name = "delete", .handle = Delete},
};

}  // namespace

int VirtualManager_Received(void*, ComMessage*, uint64_t) { return 0; }

int VirtualManager_JSON_Received(void* user, ComMessage* message, json_t* json, json_t** data, uint64_t) {
  auto* manager = static_cast<VirtualManager*>(user);
  // These cases return 0 and leave *data untouched. A null json needs no check, because the
  // handlers read it only through Jansson getters that take null as a missing key.
  if (manager == nullptr || message == nullptr || data == nullptr || message->method.type != ComValue_Type_STRING) {
    return 0;
  }
  const auto method = ComValue_ToString_ex(&message->method);
  for (const Method& m : k_Methods) {
    if (m.name == method.c_str()) return m.handle(manager, json, data);
  }
  // An unknown method also gives 0 with no data, so the code alone doesn't tell it from success.
  return 0;
}
