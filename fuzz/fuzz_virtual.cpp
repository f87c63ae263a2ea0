// JSON requests of any content for the virtual device registry, handed to its
// handler the way the session hands them: every method, with two devices
// whose points can be wired and a model whose create handler makes devices
// (and their points) from the request's "data". Then the registry's task runs
// its pushes, pulls and saves. A result for every input, and no file anywhere
// but plain device files, kept bad copies and the configuration in "virtual".
//
// Input: [method selector][JSON text]: the selector's low 3 bits pick "list",
// "connect", "disconnect", "create", "get", "set", "delete" or an unknown
// method. Each input starts from an empty working folder.
#include <jansson.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/JSON.h"
#include "devices/VirtualManager.h"
#include "fuzz/FuzzQuiet.h"
#include "messaging/ComMessage.h"
#include "messaging/wComDevice.h"
#include "messaging/wComTransport.h"

namespace {

constexpr const char* k_Methods[8] = {"list", "connect", "disconnect", "create", "get", "set", "delete", "other"};
constexpr const char* k_A = "a0000000-0000-4000-8000-00000000000a";
constexpr const char* k_B = "b0000000-0000-4000-8000-00000000000b";
constexpr size_t k_MaxPointsPerCreate = 32;

uint64_t g_Now = 1000000;
uint64_t Now(void*) { return g_Now; }
const ClockSource k_Clock{nullptr, Now, Now};

// The scratch folder each input works in; the fuzzer's own paths are relative
// to the folder it was started in, which is restored after every input.
struct Scratch {
  std::filesystem::path folder;
  std::filesystem::path home = std::filesystem::current_path();
  wComTransport transport{};
  wComDevice* device = nullptr;
  Scratch() {
    char templ[] = "/tmp/dorv-fuzz-virtual-XXXXXX";
    if (mkdtemp(templ) == nullptr) abort();
    folder = templ;
    Clock_SetSource(&k_Clock);
    wComTransport_Initialize(&transport);
    if (wComTransport_CreateDevice(&transport, nullptr, nullptr, &device) != 0) abort();
  }
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

// The devices the fuzz model made, held as its owner holds them.
std::vector<VirtualDevice*> g_Made;

int Create(VirtualModel* model, void*, json_t* data, VirtualDevice** out) {
  json_object_set_new(data, "type", json_string(model->type.c_str()));
  json_object_set_new(data, "model", json_string(model->model.c_str()));
  VirtualDevice* d = nullptr;
  const int r = VirtualManager_CreateDevice(g_VirtualManager, json_deep_copy(data), &d);
  if ((r == 0 || r == 1) != (d != nullptr)) abort();
  if (d == nullptr) return -1;
  g_Made.push_back(d);
  const json_t* points = json_object_get(data, "points");
  size_t i;
  json_t* point;
  json_array_foreach(points, i, point) {
    if (i >= k_MaxPointsPerCreate) break;
    VirtualPoint* p = nullptr;
    const int made = VirtualDevice_CreatePoint(d, json_incref(point), &p);
    if ((made == 0) != (p != nullptr) || made > 0 || made < -4) abort();
  }
  *out = d;
  return 0;
}

VirtualDevice* Find(const char* id) {
  for (VirtualDevice* d : g_Made) {
    if (strcmp(d->uuid.text, id) == 0) return d;
  }
  return nullptr;
}

json_t* Get(void*, const char* id) {
  const VirtualDevice* d = Find(id);
  return d != nullptr ? VirtualDevice_GetData(d) : nullptr;
}

int Set(void*, const char* id, json_t* data) { return Find(id) != nullptr && json_object_size(data) > 0 ? 0 : 1; }

int Destroy(void*, const char* id) {
  for (auto it = g_Made.begin(); it != g_Made.end(); ++it) {
    if (strcmp((*it)->uuid.text, id) != 0) continue;
    VirtualDevice* d = *it;
    g_Made.erase(it);
    VirtualManager_DestroyDevice(g_VirtualManager, &d);
    return 0;
  }
  return 1;
}

VirtualDevice* FixedDevice(const char* id, const char* name, std::vector<VirtualDevice*>* held) {
  VirtualDevice* d = nullptr;
  json_t* descriptor = json_pack("{ssssssss}", "id", id, "type", "device", "model", "Fixed", "name", name);
  if (VirtualManager_CreateDevice(g_VirtualManager, descriptor, &d) != 0) abort();
  held->push_back(d);
  for (const char* point : {"{\"name\":\"Out\",\"direction\":1,\"type\":9}", "{\"name\":\"In\",\"type\":9}",
                            "{\"name\":\"Level\",\"direction\":1,\"type\":11}"}) {
    if (VirtualDevice_CreatePoint(d, json_loads(point, 0, nullptr), nullptr) != 0) abort();
  }
  return d;
}

// Only plain files in "virtual": the configuration and "<uuid>.json" files
// (the folder starts empty, so nothing is ever kept aside here, and a
// temporary file left behind is a failed write).
void CheckFiles() {
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    if (e.path().filename() != "virtual") abort();
  }
  for (const auto& e : std::filesystem::directory_iterator("virtual")) {
    if (!e.is_regular_file()) abort();
    const std::string name = e.path().filename().string();
    if (name == "config.json") continue;
    if (name.size() != 41 || !uuid_Validate(name.substr(0, 36).c_str()) || name.compare(36, 5, ".json") != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Scratch& scratch = TheScratch();
  JanssonPtr request(json_loadb(reinterpret_cast<const char*>(data + 1), size - 1, JSON_DECODE_ANY, nullptr));
  if (request == nullptr) return 0;
  std::filesystem::current_path(scratch.folder);
  std::error_code ec;
  std::filesystem::remove_all("virtual", ec);

  StateMachineWorker_Initialize();
  g_VirtualManager = new VirtualManager{};
  if (VirtualManager_InitializeOnDevice(g_VirtualManager, scratch.device) != 0) abort();
  VirtualModel* model = VirtualManager_AddModel(nullptr, "device", "Fuzz", "Fuzz model");
  model->create = Create;
  model->get = Get;
  model->set = Set;
  model->destroy = Destroy;
  VirtualManager_AddModel(nullptr, "device", "Bare", "No handlers");
  std::vector<VirtualDevice*> held;
  VirtualPoint* out = nullptr;
  VirtualDevice_GetPoint(FixedDevice(k_A, "A", &held), "Out", &out);
  FixedDevice(k_B, "B", &held);
  VirtualPoint_Connect(out, (std::string(k_B) + ".In").c_str());

  ComMessage message;
  ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
  message.content = ComMessage_Content_JSON;
  ComMessage_SetMethodString(&message, k_Methods[data[0] & 7]);
  json_t* answer = nullptr;
  const int code = VirtualManager_JSON_Received(g_VirtualManager, &message, request.get(), &answer, g_Now);
  if (code < -6 || code > 1) abort();
  json_decref(answer);

  ComValue on{};
  ComValue_SetBool(&on, true);
  VirtualPoint_SetValue(out, &on);
  for (int i = 0; i < 4; ++i) {
    g_Now += 600;
    VirtualManager_TaskWork(g_VirtualManager->task, g_Now);
  }
  CheckFiles();

  for (VirtualDevice*& d : g_Made) VirtualManager_DestroyDevice(g_VirtualManager, &d);
  g_Made.clear();
  for (VirtualDevice*& d : held) VirtualManager_DestroyDevice(g_VirtualManager, &d);
  VirtualManager_DisposeGlobal();
  StateMachineWorker_Dispose();
  std::filesystem::current_path(scratch.home);
  return 0;
}
