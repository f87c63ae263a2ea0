// The registry's records, files and task; the JSON methods of its session are
// in VirtualManager_JSON.cpp.
#include "devices/VirtualManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/StateMachineWorker.h"
#include "core/foundation/File.h"
#include "core/foundation/JSON.h"
#include "core/foundation/Log.h"
#include "messaging/CloudClient.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSession.h"

// Keeps a registry of devices whose points carry values, and moves those values along wires
// between points. A wire is stored as text, a device UUID, a dot and a point name, and is looked
// up anew at each transfer, so no point holds a pointer to another. Creating a device reads its
// JSON file into the descriptor, and creating a point turns the matching saved wires into live
// ones. The task then pushes or pulls values and saves devices marked dirty. Devices are counted
// by holder and can outlive the registry, in which case their manager is null.
VirtualManager* g_VirtualManager = nullptr;

namespace {

// --- files --------------------------------------------------------------------------------

std::string FolderOf(const VirtualDevice* device) {
  // A device taken out of the registry has no manager but may still be held and saved, so it falls
  // back to the default folder.
  return device->manager != nullptr ? device->manager->folder : std::string(VirtualManager_Folder);
}

std::string FilePath(const VirtualDevice* device) {
  // The name comes from the parsed id's canonical text, never from request text.
  return FolderOf(device) + "/" + device->uuid.text + ".json";
}

// What loading a JSON file found.
enum class Load {
  Loaded,   // an object that passed the caller's check
  Missing,  // nothing at the name
  Bad,      // something that is not what the file must hold
};

// Loads an object from path; reason receives why a Bad file is bad.
Load LoadObject(const std::string& path, JanssonPtr* out, std::string* reason) {
  json_error_t error{};
  JanssonPtr doc(jansson_load_file(path.c_str(), &error));
  if (json_is_object(doc.get())) {
    *out = std::move(doc);
    return Load::Loaded;
  }
  // The parse itself succeeded, so error has no text to pass on; a top-level array, for example,
  // ends up here.
  if (doc != nullptr) {
    *reason = "not a JSON object";
    return Load::Bad;
  }
  // Only a name that is truly absent may count as Missing, because callers then write a fresh file
  // there. lstat does not follow links, so a link to nowhere is found and reported as Bad instead.
  if (json_error_code(&error) == json_error_cannot_open_file) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Load::Missing;
  }
  *reason = error.text;
  return Load::Bad;
}

// Keeps a bad file under the first free name of "<path>.bad", "<path>.bad.1"
// ... so that nothing it held is lost to the fresh file; an earlier copy is
// never replaced. The name used, or "" when every name is taken or the move
// failed (logged; the file stays where it is).
std::string KeepBadFile(const std::string& path, const char* reason) {
  std::string to;
  switch (File_KeepBadCopy(path.c_str(), VirtualDevice_BadCopies, &to)) {
    case 0: wrintf("Warning! %s cannot be read (%s); keeping it as %s", path.c_str(), reason, to.c_str()); return to;
    case 1:
      wrintf("Warning! %s cannot be read (%s), and %s.bad to %s are all taken: it is left as it is", path.c_str(),
             reason, path.c_str(), to.c_str());
      // Callers take the empty name as the sign that they must not write to path.
      return "";
    default:
      wrintf("Warning! %s cannot be read (%s) and cannot be kept as %s (%s): it is left as it is", path.c_str(), reason,
             to.c_str(), strerror(errno));
      return "";
  }
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder is accepted as well.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The saved wires of a file or descriptor: none, or an array within the cap.
bool UsableConnections(const json_t* connections) {
  // The null pointer means the member is absent. A JSON null in the file is a value that is not an
  // array, so it is refused.
  return connections == nullptr ||
         (json_is_array(connections) && json_array_size(connections) <= VirtualDevice_MaxSavedConnections);
}

// Reads the device's file; its "connections" replace the descriptor's.
Load LoadDeviceFile(VirtualDevice* device, std::string* reason) {
  const std::string path = FilePath(device);
  wrintf("VirtualDevice_LoadFile: %s", path.c_str());
  JanssonPtr doc;
  const Load load = LoadObject(path, &doc, reason);
  if (load != Load::Loaded) return load;
  // Only the wires are taken from the file; its name, type and other members are ignored in favour
  // of the descriptor the caller gave. The pointer is borrowed from doc.
  json_t* saved = json_object_get(doc.get(), "connections");
  if (!UsableConnections(saved)) {
    *reason =
        "\"connections\" is not an array of at most " + std::to_string(VirtualDevice_MaxSavedConnections) + " wires";
    return Load::Bad;
  }
  // json_object_set adds its own reference, so the array outlives doc. A file without the member
  // leaves the descriptor's wires alone.
  if (saved != nullptr) json_object_set(device->descriptor, "connections", saved);
  return Load::Loaded;
}

// --- records ------------------------------------------------------------------------------

void FreeDevice(VirtualDevice* device) {
  // The device must be out of the registry's list by now, or never have been in it, since nothing
  // here removes it. Deleting the record also frees the points it owns.
  json_decref(device->descriptor);
  delete device;
}

// Takes the device out of the list without freeing it, so holders can go on using it. The null
// manager left behind makes a second call do nothing.
void Unlink(VirtualDevice* device) {
  VirtualManager* manager = device->manager;
  if (manager == nullptr) return;
  auto& list = manager->devices;
  list.erase(std::remove(list.begin(), list.end(), device), list.end());
  device->manager = nullptr;
}

// The text is borrowed from the descriptor and lives only as long as that member does; null when
// it is missing or not a string.
const char* DescriptorText(const VirtualDevice* device, const char* key) {
  return json_string_value(json_object_get(device->descriptor, key));
}

// The descriptor's type, "device" when it has none.
const char* DeviceType(const VirtualDevice* device) {
  const char* type = DescriptorText(device, "type");
  return type != nullptr ? type : "device";
}

bool NonEmpty(const char* text) { return text != nullptr && text[0] != '\0'; }

// "any" and "*" match every type.
bool TypeMatches(const char* wanted, const char* type) {
  return strcmp(wanted, "any") == 0 || strcmp(wanted, "*") == 0 || strcmp(wanted, type) == 0;
}

// The first match in order of creation wins, and devices without a name are passed over. The
// wildcard applies to the wanted type only, not to the type a registered device has.
VirtualDevice* FindByName(const VirtualManager* manager, const char* type, const char* name) {
  for (VirtualDevice* d : manager->devices) {
    const char* dName = DescriptorText(d, "name");
    if (dName != nullptr && strcmp(dName, name) == 0 && TypeMatches(type, DeviceType(d))) return d;
  }
  return nullptr;
}

// The empty value of a type: zero payload, the type's size (an empty text).
ComValue EmptyValue(uint8_t type) {
  ComValue v{};
  if (type == ComValue_Type_STRING) {
    ComValue_SetString(&v, "", 0);
  } else {
    v.type = type;
    ComValue_GetSize(&v);
  }
  return v;
}

// An integer member within [0, max], else 0.
uint8_t SmallInt(const json_t* object, const char* key, int max) {
  const json_t* v = json_object_get(object, key);
  // Out of range falls back to 0 rather than to the nearest limit: with max 1, a 7 gives 0, and so
  // does a real number such as 1.0. max must not exceed 255 or the cast would cut the value.
  if (!json_is_integer(v)) return 0;
  const json_int_t x = json_integer_value(v);
  return x >= 0 && x <= max ? static_cast<uint8_t>(x) : 0;
}

// Makes the saved wires of every existing point of the device; the count of new wires.
int ConnectSaved(VirtualDevice* device) {
  // Each entry reads "name>uuid.target". Entries whose point does not exist yet are skipped
  // without a log, and get their turn when a later VirtualDevice_CreatePoint runs this again.
  const json_t* saved = json_object_get(device->descriptor, "connections");
  if (!json_is_array(saved)) return 0;
  int made = 0;
  size_t i;
  const json_t* entry;
  json_array_foreach(saved, i, entry) {
    const char* text = json_string_value(entry);
    if (text == nullptr) continue;
    const char* arrow = strchr(text, '>');
    if (arrow == nullptr) continue;
    VirtualPoint* point = nullptr;
    // The whole entry can be passed because the lookup stops at the arrow: for "temp>uuid.out" it
    // searches for "temp", and the text after the arrow, "uuid.out", is the wire.
    if (VirtualDevice_GetPoint(device, text, &point) != 0) continue;
    // A wire that is already in place returns 1 and is not counted, so going through the full list
    // again for each new point does no harm.
    if (VirtualPoint_Connect(point, arrow + 1) == 0) ++made;
  }
  return made;
}

// Disconnecting leaves an empty slot among used ones, so the flag has to come from a scan of all
// slots.
void UpdateHasConnections(VirtualPoint* point) {
  point->hasConnections =
      std::any_of(point->connections.begin(), point->connections.end(), [](const std::string& c) { return !c.empty(); })
          ? 1
          : 0;
}

// Points of every linked device (a few hundred devices at most).
size_t PointsIn(const VirtualManager* manager) {
  // Counted afresh on each call, so there is no total to keep in step. A device outside the
  // registry passes a null manager and gets 0.
  size_t n = 0;
  if (manager != nullptr) {
    for (const VirtualDevice* d : manager->devices) n += d->points.size();
  }
  return n;
}

// A JSON text of any bytes: a value whose text is no UTF-8 (an owner's text
// cut inside a character) shows its other bytes as '?' rather than vanish.
json_t* TextValue(const char* text) {
  if (json_t* j = json_string(text)) return j;
  std::string plain(text);
  for (char& c : plain) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return json_string(plain.c_str());
}

// --- the task ------------------------------------------------------------------------------

// The point a wire names, or none (logged under the caller's name, except a
// device that does not exist, which is passed over).
VirtualPoint* Resolve(const VirtualManager* manager, const std::string& connection, const char* caller) {
  // The name found below points into connection, so the string must stay unchanged until the point
  // has been looked up.
  wUUID id{};
  const char* name = nullptr;
  const int parsed = VirtualManager_ParseDestination(connection.c_str(), &id, &name);
  if (parsed != 0) {
    wrintf("%s: VirtualManager_ParseDestination failed with error code: %d", caller, parsed);
    return nullptr;
  }
  const VirtualDevice* target = VirtualManager_GetDevice(manager, id.bytes);
  // Silent because a wire may name a device that is not registered at the moment; logging it would
  // repeat at every transfer.
  if (target == nullptr) return nullptr;
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(target, name, &point) != 0) {
    wrintf("%s: VirtualDevice_GetPoint failed", caller);
    return nullptr;
  }
  return point;
}

// Offers the value to each wired point in slot order; one that cannot be reached or refuses does
// not stop the rest. Every nonzero result is logged, including 1 for a value the target already
// had.
void TransmitPoint(const VirtualManager* manager, const VirtualPoint* point) {
  for (const std::string& c : point->connections) {
    if (c.empty()) continue;
    VirtualPoint* target = Resolve(manager, c, "VirtualManager_TransmitPoint");
    if (target == nullptr) continue;
    const int r = VirtualPoint_ReceivedValue(target, &point->value);
    if (r != 0) wrintf("VirtualManager_TransmitPoint: VirtualPoint_ReceivedValue failed with error code: %i", r);
  }
}

// Copies the value the source holds, not the one it last received. With several wires each source
// overwrites the one before, so the last one that resolves stays.
void ReceivePoint(const VirtualManager* manager, VirtualPoint* point) {
  for (const std::string& c : point->connections) {
    if (c.empty()) continue;
    const VirtualPoint* source = Resolve(manager, c, "VirtualManager_ReceivePoint");
    if (source != nullptr) point->receivedValue = source->value;
  }
}

void WorkPoint(const VirtualManager* manager, VirtualPoint* point, uint64_t now) {
  // Zero marks a point that was not visited before. Its interval starts now, so the first transfer
  // waits for a full interval.
  if (point->lastTransfer == 0) point->lastTransfer = now;
  // If the clock reads earlier than the last transfer, the unsigned difference would wrap to a
  // huge number and force a transfer: now 900 after 1000 gives 0 instead.
  const uint64_t since = now >= point->lastTransfer ? now - point->lastTransfer : 0;
  if (point->direction == VirtualPoint_Direction_Push) {
    // transmit stays set while the interval runs, so several values set in that time go out as one
    // transfer of the latest. After a long quiet spell a new value leaves on the next visit.
    if (!point->transmit || since < VirtualManager_PushIntervalMS) return;
    TransmitPoint(manager, point);
    // Cleared whatever the targets answered: a refused value is not offered again until
    // VirtualPoint_SetValue sets the flag anew.
    point->transmit = 0;
    point->lastTransfer = now;
  } else if (since >= VirtualManager_PullIntervalMS) {
    ReceivePoint(manager, point);
    point->lastTransfer = now;
  }
}

// --- configuration -------------------------------------------------------------------------

// Reads "virtual/config.json", writing the default when it is missing or bad
// (a bad one is kept aside first). 0, or -1.
int ReadConfig(VirtualManager* manager) {
  const std::string path = manager->folder + "/config.json";
  JanssonPtr doc;
  std::string reason;
  switch (LoadObject(path, &doc, &reason)) {
    // release hands the object to the manager, which drops it in VirtualManager_Dispose.
    case Load::Loaded: manager->config = doc.release(); return 0;
    case Load::Bad:
      // Without a kept copy the default would overwrite the only one, so initialisation fails
      // instead.
      if (KeepBadFile(path, reason.c_str()).empty()) return -1;
      break;
    case Load::Missing: break;
  }
  doc.reset(json_pack("{si}", "version", VirtualManager_ConfigVersion));
  // The file is written before the manager gets the object, so a failed write leaves config null.
  if (doc == nullptr || jansson_dump_file(doc.get(), path.c_str(), JSON_INDENT(1)) != 0) return -1;
  manager->config = doc.release();
  return 0;
}

}  // namespace

// --- the registry --------------------------------------------------------------------------

int VirtualManager_InitializeGlobal() {
  // 1 means a registry is already running, which is left untouched.
  if (g_VirtualManager != nullptr) return 1;
  auto* manager = new (std::nothrow) VirtualManager{};
  if (manager == nullptr) return -1;
  if (VirtualManager_Initialize(manager) != 0) {
    delete manager;
    return -1;
  }
  // Set only after everything has succeeded, so the model functions never see a half-built
  // registry through the global.
  g_VirtualManager = manager;
  return 0;
}

void VirtualManager_DisposeGlobal() {
  if (g_VirtualManager == nullptr) return;
  // Must come before the delete: it clears the manager pointer in each registered device, so
  // holders can still release theirs afterwards.
  VirtualManager_Dispose(g_VirtualManager);
  delete g_VirtualManager;
  g_VirtualManager = nullptr;
}

int VirtualManager_Initialize(VirtualManager* manager) {
  // With no cloud network the device is null and the call below returns -1.
  return VirtualManager_InitializeOnDevice(manager, g_CloudNetwork != nullptr ? g_CloudNetwork->device : nullptr);
}

// Expects a new or disposed record, since the reset overwrites its pointers without releasing
// them. The session and the task both keep the record's address, so it must stay in place until
// VirtualManager_Dispose. Results: -1 no device, -2 no session, -3 no task, -4 no folder, -5 no
// configuration.
int VirtualManager_InitializeOnDevice(VirtualManager* manager, wComDevice* device) {
  if (device == nullptr) return -1;
  *manager = VirtualManager{};
  manager->folder = VirtualManager_Folder;
  manager->device = device;
  ComValue function{}, channel{};
  ComValue_SetString(&function, VirtualManager_Function, 0);
  ComValue_SetUI8(&channel, VirtualManager_Channel);
  if (wComDevice_CreateSession(device, VirtualManager_ServiceId, &function, &channel, nullptr, &manager->session) !=
      0) {
    manager->session = nullptr;
    return -2;
  }
  manager->session->m_FuncOut = {.reserved = nullptr,
                                 .user = manager,
                                 .next = nullptr,
                                 .received = VirtualManager_Received,
                                 .receivedJSON = VirtualManager_JSON_Received};
  int result = 0;
  manager->task = StateMachineWorker_CreateTask(manager, VirtualManager_TaskWork, VirtualManager_TaskName, nullptr);
  if (manager->task == nullptr) {
    result = -3;
  } else if (Folder_Create(manager->folder.c_str()) < 0 || !IsFolder(manager->folder)) {
    wrintf("Failed to create folder: %s\n", manager->folder.c_str());
    result = -4;
  } else if (ReadConfig(manager) != 0) {
    wrintf("VirtualManager_ReadConfig failed with error code: %d\n", -1);
    result = -5;
  }
  // By now the session, and perhaps the task, point at this record; both must be let go before the
  // caller frees it. Dispose copes with the parts that were not reached.
  if (result != 0) VirtualManager_Dispose(manager);
  return result;
}

// The session goes first. Devices are only detached, not freed, because their holders still own
// them and release them through VirtualManager_DestroyDevice.
void VirtualManager_Dispose(VirtualManager* manager) {
  if (manager->session != nullptr) {
    printf("wComDevice_DestroySession(%p)\r\n", static_cast<void*>(manager->session));
    wComSession_Dispose(manager->session);
    manager->session = nullptr;
  }
  if (manager->task != nullptr) {
    // The task is not freed here, only flagged as removed.
    manager->task->removed = 1;
    manager->task = nullptr;
  }
  manager->models.clear();
  for (VirtualDevice* d : manager->devices) d->manager = nullptr;
  manager->devices.clear();
  json_decref(manager->config);
  manager->config = nullptr;
  manager->device = nullptr;
  // Cleared after the devices are detached, so none of them can build a path from an empty folder
  // name.
  manager->folder.clear();
}

// --- models ------------------------------------------------------------------------------

VirtualModel* VirtualManager_AddModel(void* context, const char* type, const char* model, const char* description) {
  // The registry owns the model; the returned pointer is good until the model is removed or the
  // registry disposed. Null texts are stored as empty, and an equal type and model is not looked
  // for, so a second one is added behind the first.
  if (g_VirtualManager == nullptr) return nullptr;
  auto* m = new (std::nothrow) VirtualModel{};
  if (m == nullptr) return nullptr;
  m->context = context;
  m->type = type != nullptr ? type : "";
  m->model = model != nullptr ? model : "";
  m->description = description != nullptr ? description : "";
  g_VirtualManager->models.emplace_back(m);
  return m;
}

VirtualModel* VirtualManager_GetModel(const char* type, const char* model) {
  return VirtualManager_FindModel(g_VirtualManager, type, model);
}

VirtualModel* VirtualManager_FindModel(const VirtualManager* manager, const char* type, const char* model) {
  if (manager == nullptr || type == nullptr || model == nullptr) return nullptr;
  // Exact comparison: "any" and "*" are not wildcards here. The earliest of equal models is
  // returned.
  for (const auto& m : manager->models) {
    if (m->type == type && m->model == model) return m.get();
  }
  return nullptr;
}

int VirtualManager_RemoveModel(VirtualModel** model) {
  VirtualModel* m = *model;
  *model = nullptr;
  if (m == nullptr || g_VirtualManager == nullptr) return 1;
  auto& models = g_VirtualManager->models;
  // Compares addresses only, so a pointer the registry does not know is turned away before
  // anything is read through it.
  auto it = std::find_if(models.begin(), models.end(), [m](const auto& p) { return p.get() == m; });
  if (it == models.end()) return 1;
  // Its devices leave the registry with it; their holders release them as usual.
  std::vector<VirtualDevice*> gone;
  // Collected first and unlinked afterwards, because Unlink erases from the very list this loop
  // walks.
  for (VirtualDevice* d : g_VirtualManager->devices) {
    const char* dModel = DescriptorText(d, "model");
    // A device without a type counts as "device" and one without a model as "", the same defaults
    // VirtualDevice_GetData reports.
    if (m->type == DeviceType(d) && m->model == (dModel != nullptr ? dModel : "")) gone.push_back(d);
  }
  for (VirtualDevice* d : gone) Unlink(d);
  models.erase(it);
  return 0;
}

// --- devices -----------------------------------------------------------------------------

VirtualDevice* VirtualManager_GetDevice(const VirtualManager* manager, const uint8_t* uuid) {
  if (manager == nullptr) return nullptr;
  for (VirtualDevice* d : manager->devices) {
    // Compares the parsed bytes, so uuid must point to UUID_Size of them.
    if (memcmp(d->uuid.bytes, uuid, UUID_Size) == 0) return d;
  }
  return nullptr;
}

int VirtualManager_CreateDevice(VirtualManager* manager, json_t* descriptor, VirtualDevice** out) {
  // Takes over the descriptor before the first check, so every early return releases it and the
  // caller must not use it again.
  JanssonPtr owned(descriptor);  // kept by a new device, released otherwise
  if (out != nullptr) *out = nullptr;
  if (manager == nullptr || !json_is_object(descriptor)) {
    wrintf("VirtualManager_CreateDevice: no registry or no descriptor object");
    return -2;
  }
  // Every successful call, for a new or an existing device, adds one holder even when out is null,
  // and needs one VirtualManager_DestroyDevice to match.
  auto give = [out](VirtualDevice* d) {
    ++d->holders;
    if (out != nullptr) *out = d;
  };
  wUUID id{};
  const char* idText = json_string_value(json_object_get(descriptor, "id"));
  // With a valid id neither type nor name is required. If the device exists it is returned as it
  // is, with 1, and the new descriptor is dropped unread.
  if (idText != nullptr && uuid_Validate(idText) && uuid_Parse(&id, idText) == 0) {
    if (VirtualDevice* existing = VirtualManager_GetDevice(manager, id.bytes)) {
      give(existing);
      return 1;
    }
  } else {
    // A missing or malformed id gets a fresh UUID, so the device can only be recognised by type
    // and name: asking twice for type "sensor", name "Hall" returns the first device and 1, and
    // the UUID made here goes unused.
    uuid_Generate(&id);
    const char* type = json_string_value(json_object_get(descriptor, "type"));
    const char* name = json_string_value(json_object_get(descriptor, "name"));
    if (!NonEmpty(type)) {
      wrintf("VirtualManager_CreateDevice: Device type is empty or not set.");
      return -1;
    }
    if (!NonEmpty(name)) {
      wrintf("VirtualManager_CreateDevice: Device name is empty or not set.");
      return -2;
    }
    if (VirtualDevice* existing = FindByName(manager, type, name)) {
      give(existing);
      return 1;
    }
  }
  // Checked after both lookups, so a full registry still hands out the devices it has.
  if (manager->devices.size() >= VirtualManager_MaxDevices) {
    wrintf("VirtualManager_CreateDevice: the registry holds %zu devices, no room for %s", manager->devices.size(),
           id.text);
    return -2;
  }
  // The file is named by the canonical text, and the descriptor says the same.
  json_object_set_new(descriptor, "id", json_string(id.text));
  if (!UsableConnections(json_object_get(descriptor, "connections"))) {
    wrintf("VirtualManager_CreateDevice: %s: \"connections\" of the descriptor dropped (not an array of at most %zu)",
           id.text, VirtualDevice_MaxSavedConnections);
    json_object_del(descriptor, "connections");
  }
  auto* device = new (std::nothrow) VirtualDevice{};
  if (device == nullptr) {
    wrintf("VirtualDevice_InitializePtr failed with error code: %d\n", 255);
    return -2;
  }
  // Manager, descriptor and UUID must be set before the load: the path is built from the first and
  // last, and the wires go into the descriptor. The device is not in the list yet, so the failure
  // paths below can free it without Unlink.
  device->manager = manager;
  device->descriptor = owned.release();
  device->uuid = id;
  std::string reason;
  bool write = false;
  switch (LoadDeviceFile(device, &reason)) {
    case Load::Loaded: break;
    case Load::Missing:
      wrintf("VirtualDevice_LoadFile failed with error code: %d\n", -1);
      write = true;
      break;
    case Load::Bad:
      // Kept aside (never overwritten) before a fresh file takes its place;
      // when it cannot be kept, nothing is written and the device is refused.
      wrintf("VirtualDevice_LoadFile failed with error code: %d\n", -1);
      write = !KeepBadFile(FilePath(device), reason.c_str()).empty();
      if (!write) {
        wrintf("VirtualDevice_SaveFile failed with error code: %d\n", 252);
        wrintf("VirtualDevice_InitializePtr failed with error code: %d\n", 254);
        FreeDevice(device);
        return -2;
      }
      break;
  }
  // A device whose first file cannot be written is refused rather than kept in memory only.
  if (write && VirtualDevice_SaveFile(device) != 0) {
    wrintf("VirtualDevice_SaveFile failed with error code: %d\n", 252);
    wrintf("VirtualDevice_InitializePtr failed with error code: %d\n", 254);
    FreeDevice(device);
    return -2;
  }
  // Joins the list last, so the task only meets devices that are fully set up.
  manager->devices.push_back(device);
  give(device);
  return 0;
}

// Gives back one holder and clears the caller's pointer. Created twice, a device has two holders:
// the first call leaves it registered, the second unlinks and frees it. The manager argument is
// ignored, since the device knows its own, which may be null after the registry is gone.
void VirtualManager_DestroyDevice(VirtualManager*, VirtualDevice** device) {
  VirtualDevice* d = *device;
  *device = nullptr;
  if (d == nullptr) return;
  if (d->holders > 0) --d->holders;
  if (d->holders > 0) return;
  Unlink(d);
  FreeDevice(d);
}

// --- points ------------------------------------------------------------------------------

int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* description, VirtualPoint** out) {
  // Keeps the description alive until the return, which the name and value texts below rely on as
  // they point into it.
  JanssonPtr owned(description);
  if (out != nullptr) *out = nullptr;
  const json_t* nameValue = json_object_get(description, "name");
  if (nameValue == nullptr) {
    wrintf("VirtualDevice_CreatePoint: name not found in _Data\r");
    return -1;
  }
  const char* name = json_is_string(nameValue) ? json_string_value(nameValue) : "No name!";
  if (strlen(name) > VirtualPoint_MaxName) {
    wrintf("VirtualDevice_CreatePoint: %s: a point name of %zu characters (at most %zu)", device->uuid.text,
           strlen(name), VirtualPoint_MaxName);
    return -4;
  }
  if (device->points.size() >= VirtualDevice_MaxPoints) {
    wrintf("VirtualDevice_CreatePoint: %s holds %zu points, no room for \"%s\"", device->uuid.text,
           device->points.size(), name);
    return -3;
  }
  // The second limit covers all registered devices together; a device outside the registry is held
  // only to its own limit.
  if (const size_t all = PointsIn(device->manager); all >= VirtualManager_MaxPoints) {
    wrintf("VirtualDevice_CreatePoint: the registry holds %zu points, no room for \"%s\" of %s", all, name,
           device->uuid.text);
    return -3;
  }
  auto* point = new (std::nothrow) VirtualPoint{};
  if (point == nullptr) {
    wrintf("VirtualPoint_InitializePtr failed with error code: %d\n", -1);
    return -2;
  }
  point->device = device;
  point->name = name;
  point->direction = SmallInt(description, "direction", VirtualPoint_Direction_Push);
  const uint8_t type = SmallInt(description, "type", ComValue_Type_Count - 1);
  ComValue value{};
  const char* valueText = json_string_value(json_object_get(description, "value"));
  // The declared type decides: text that does not parse, or parses to another type, is replaced by
  // the empty value of the declared one.
  if (valueText == nullptr || ComValue_Parse(valueText, &value) <= 0 || value.type != type) value = EmptyValue(type);
  point->value = value;
  // Must have the same type as value, because VirtualPoint_ReceivedValue refuses anything that
  // differs from the type found here.
  point->receivedValue = value;
  device->points.emplace_back(point);
  if (out != nullptr) *out = point;
  // Runs after the point has joined the list, since the lookup by name would not find it earlier.
  // Any wire made here marks the device dirty.
  wrintf("%s: %i new connections made", device->uuid.text, ConnectSaved(device));
  return 0;
}

void VirtualDevice_DestroyPoint(VirtualDevice*, VirtualPoint** point) {
  VirtualPoint* p = *point;
  *point = nullptr;
  if (p == nullptr) return;
  // The point's own device, whatever the caller named.
  auto& points = p->device->points;
  // Erasing the owning entry frees the point. Wires elsewhere that name it are text, so they stop
  // resolving instead of dangling.
  points.erase(std::remove_if(points.begin(), points.end(), [p](const auto& q) { return q.get() == p; }), points.end());
}

// Takes a bare name or a whole "name>destination" entry and compares only the part before the
// arrow. The first of equal names wins, and out is left alone when nothing matches.
int VirtualDevice_GetPoint(const VirtualDevice* device, const char* name, VirtualPoint** out) {
  if (device == nullptr || name == nullptr) return 1;
  const char* arrow = strchr(name, '>');
  const size_t n = arrow != nullptr ? static_cast<size_t>(arrow - name) : strlen(name);
  for (const auto& p : device->points) {
    if (p->name.size() == n && p->name.compare(0, n, name, n) == 0) {
      if (out != nullptr) *out = p.get();
      return 0;
    }
  }
  return 1;
}

int VirtualDevice_SaveFile(VirtualDevice* device) {
  if (device->descriptor == nullptr) return -1;
  JanssonPtr connections(json_array());
  if (connections == nullptr) return -2;
  // The list is rebuilt from the live slots in the form ConnectSaved reads, "name>uuid.target",
  // leaving out emptied ones.
  for (const auto& p : device->points) {
    for (const std::string& c : p->connections) {
      if (c.empty()) continue;
      json_array_append_new(connections.get(), json_string((p->name + ">" + c).c_str()));
    }
  }
  json_object_set(device->descriptor, "connections", connections.get());
  const std::string path = FilePath(device);
  wrintf("VirtualDevice_SaveFile: %s", path.c_str());
  const int r = jansson_dump_file(device->descriptor, path.c_str(), JSON_INDENT(1));
  if (r != 0) {
    wrintf("jansson_dump_file: %i\r\n", r);
    return -2;
  }
  // Reached only after a successful write; on failure the flag stays, which is what makes the task
  // try again.
  device->dirty = 0;
  return 0;
}

json_t* VirtualDevice_GetData(const VirtualDevice* device) {
  JanssonPtr points(json_array());
  if (points == nullptr) return nullptr;
  for (const auto& p : device->points) {
    JanssonPtr connections(json_array());
    for (const std::string& c : p->connections) {
      if (!c.empty()) json_array_append_new(connections.get(), json_string(c.c_str()));
    }
    json_array_append_new(
        points.get(),
        json_pack("{sssisisoso}", "name", p->name.c_str(), "direction", p->direction, "type", p->value.type, "value",
                  TextValue(ComValue_ToString(&p->value).c_str()), "connections", connections.release()));
  }
  const char* model = DescriptorText(device, "model");
  const char* name = DescriptorText(device, "name");
  // The "O" adds a reference while points keeps and drops its own; the lower-case "o" above takes
  // the reference over, hence the release there. The caller owns the returned object.
  return json_pack("{sssssssssO}", "id", device->uuid.text, "type", DeviceType(device), "model",
                   model != nullptr ? model : "", "name", name != nullptr ? name : "No name!", "points", points.get());
}

int VirtualPoint_Connect(VirtualPoint* point, const char* connection) {
  wrintf("VirtualPoint_Connect: %s.%s > %s", point->device->uuid.text, point->name.c_str(), connection);
  wUUID id{};
  const char* name = nullptr;
  // Only the form is checked, so a wire may name a device or point that does not exist yet. The
  // parsed parts are dropped and the text itself is stored.
  const int parsed = VirtualManager_ParseDestination(connection, &id, &name);
  if (parsed != 0) {
    wrintf("VirtualPoint_Connect: refused (%i): a wire is a device UUID, a dot and a name of 1 to %zu characters",
           parsed, VirtualPoint_MaxName);
    return -2;
  }
  auto& slots = point->connections;
  if (std::find(slots.begin(), slots.end(), connection) != slots.end()) return 1;
  // The number of slots is fixed here: a slot emptied by VirtualPoint_Disconnect is used again,
  // and -1 means none is free.
  auto free = std::find_if(slots.begin(), slots.end(), [](const std::string& c) { return c.empty(); });
  if (free == slots.end()) return -1;
  *free = connection;
  point->hasConnections = 1;
  point->device->dirty = 1;
  return 0;
}

int VirtualPoint_Disconnect(VirtualPoint* point, const char* connection) {
  auto& slots = point->connections;
  auto it = std::find(slots.begin(), slots.end(), connection);
  // An empty text would match a free slot in the search above, so it is answered as not found.
  if (connection[0] == '\0' || it == slots.end()) return 1;
  it->clear();
  UpdateHasConnections(point);
  point->device->dirty = 1;
  return 0;
}

int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value) {
  // The type is settled when the point is created; a value of another type changes nothing.
  if (value->type != point->value.type) return -1;
  point->value = *value;
  point->valueSet = 1;
  // Set even when the value is the same as before, so setting it again sends it again. WorkPoint
  // acts on it for push points only.
  point->transmit = 1;
  return 0;
}

int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value) {
  // A pull point with wires gets its value from its own sources, so pushed values are turned away
  // with 2; without wires it accepts them.
  if (point->direction == VirtualPoint_Direction_Pull && point->hasConnections) return 2;
  if (point->receivedValue.type != value->type) return -1;
  if (ComValue_Compare(&point->receivedValue, value) == 0) return 1;
  point->receivedValue = *value;
  return 0;
}

int VirtualManager_ParseDestination(const char* text, wUUID* device, const char** name) {
  const char* dot = strchr(text, '.');
  if (dot == nullptr) return VirtualManager_Destination_NoDot;
  wUUID id{};
  // The first dot must sit right after a full-length UUID. Later dots belong to the name:
  // "uuid.a.b" names the point "a.b".
  if (dot - text != static_cast<ptrdiff_t>(UUID_TextLength) || uuid_Parse(&id, text) != 0) {
    return VirtualManager_Destination_NoUUID;
  }
  if (dot[1] == '\0') return VirtualManager_Destination_NoName;
  // The same limit VirtualDevice_CreatePoint applies. Both outputs are written only past this
  // check, and name then points into text, so it lives no longer than text does.
  if (strlen(dot + 1) > VirtualPoint_MaxName) return VirtualManager_Destination_TooLong;
  *device = id;
  *name = dot + 1;
  return VirtualManager_Destination_OK;
}

// --- the task ------------------------------------------------------------------------------

void VirtualManager_TaskWork(StateMachineTask* task, uint64_t now) {
  // One visit moves the values of all points and then saves what is due, device by device. Nothing
  // called in these loops may add or remove devices or points, as that would invalidate the
  // iteration.
  auto* manager = static_cast<VirtualManager*>(task->ctx);
  for (VirtualDevice* device : manager->devices) {
    for (const auto& point : device->points) WorkPoint(manager, point.get(), now);
    // A saveTime of 0 means a change is written on the next visit. After a failure at 5000 the
    // next attempt comes no earlier than 5000 plus VirtualManager_SaveRetryMS, with dirty still
    // set.
    if (device->dirty && now >= device->saveTime) {
      // A failed save is tried again later rather than on every visit.
      device->saveTime = VirtualDevice_SaveFile(device) == 0 ? 0 : now + VirtualManager_SaveRetryMS;
    }
  }
}
