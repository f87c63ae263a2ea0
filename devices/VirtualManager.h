// The registry of virtual devices. Every device the controller knows of
// (small-device network nodes, Shelly devices, logic applications) takes one
// shape here: a device with named points, each holding a typed value. Points
// are wired by name: a push point sends its value to the points it names, a
// pull point fetches theirs; each wire is the text of the target device's
// UUID, a dot and the target point's name. Models (a device type and model
// name with create, get, set and destroy handlers) let remote users make and
// remove devices of that model. The registry answers JSON requests on its
// session "Virtual" and keeps one file per device with its wires:
// "virtual/<uuid>.json", the descriptor with "connections" rebuilt on every
// save as texts "<point name>><connection>".
//
// Ownership: a device lives while anyone holds it. Each CreateDevice that
// gives 0 or 1 hands the caller one hold, released with DestroyDevice; the
// last release frees the device with its points. Removing a model or disposing
// the registry unlinks devices (no longer listed, wired or saved) but leaves
// the ones still held alive for their holders, so no owner is left with a
// pointer into freed memory; their holders release them as usual, also after
// the registry is gone.
//
// Owners set a point's value by storing a new value of the point's type and
// setting its value-set and transmit flags (VirtualPoint_SetValue does both);
// values that arrive over the wires land in its received value, never in its
// value.
#pragma once

#include <jansson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/ComID.h"
#include "core/foundation/ComValue.h"

struct ComMessage;
struct StateMachineTask;
struct VirtualDevice;
struct VirtualModel;
struct wComDevice;
struct wComSession;

constexpr const char* VirtualManager_Folder = "virtual";
constexpr const char* VirtualManager_TaskName = "VirtualManager";
constexpr const char* VirtualManager_ServiceId = "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b";
constexpr const char* VirtualManager_Function = "Virtual";  // STRING(Virtual)
constexpr uint8_t VirtualManager_Channel = 0;               // UI8(0)
constexpr int VirtualManager_ConfigVersion = 1;

constexpr uint64_t VirtualManager_PushIntervalMS = 500;   // a push point sends at most this often
constexpr uint64_t VirtualManager_PullIntervalMS = 1000;  // a pull point fetches this often
constexpr uint64_t VirtualManager_SaveRetryMS = 10000;    // after a failed save of a dirty device

// Caps on what requests, owners and files can make the registry hold.
constexpr size_t VirtualManager_MaxDevices = 256;                                          // devices in the registry
constexpr size_t VirtualDevice_MaxPoints = 256;                                            // points of one device
constexpr size_t VirtualManager_MaxPoints = 4096;                                          // points of all devices
constexpr int VirtualPoint_Slots = 16;                                                     // connections of one point
constexpr size_t VirtualPoint_MaxName = 128;                                               // characters of a point name
constexpr size_t VirtualPoint_MaxConnection = UUID_TextLength + 1 + VirtualPoint_MaxName;  // "<uuid>.<name>"
constexpr size_t VirtualDevice_MaxSavedConnections = VirtualDevice_MaxPoints * VirtualPoint_Slots;
constexpr size_t VirtualManager_MaxCreateData = 256 * 1024;  // bytes of a "create" descriptor, compact JSON
constexpr size_t VirtualManager_MaxIdText = 256;             // characters of a request's "id"
constexpr int VirtualDevice_BadCopies = 10;                  // "<uuid>.json.bad", ".bad.1" ... ".bad.9"

enum VirtualPoint_Direction : uint8_t {
  VirtualPoint_Direction_Pull = 0,
  VirtualPoint_Direction_Push = 1,
};

// --- models -------------------------------------------------------------------------------

// create: 0 on success, the device (held by the model's owner) in out, or none.
using VirtualModel_CreateFn = int (*)(VirtualModel* model, void* context, json_t* data, VirtualDevice** out);
// get: a new reference to the device's JSON, or none.
using VirtualModel_GetFn = json_t* (*)(void* context, const char* id);
// set and destroy: 0 on success.
using VirtualModel_SetFn = int (*)(void* context, const char* id, json_t* data);
using VirtualModel_DestroyFn = int (*)(void* context, const char* id);

struct VirtualModel {
  void* context;                 // the registering owner
  std::string type;              // device type, as "device" or "process"
  std::string model;             // model name, as "Logics" or "SHPLG-S"
  std::string description;       // shown to users
  VirtualModel_CreateFn create;  // any handler may stay empty
  VirtualModel_GetFn get;
  VirtualModel_SetFn set;
  VirtualModel_DestroyFn destroy;
};

// --- points and devices ---------------------------------------------------------------------

struct VirtualPoint {
  VirtualDevice* device;                                    // owning device
  uint8_t direction;                                        // VirtualPoint_Direction
  std::string name;                                         // at most 128 characters
  std::array<std::string, VirtualPoint_Slots> connections;  // "<uuid>.<name>", empty = free slot
  ComValue value;                                           // set by the owner
  ComValue receivedValue;                                   // what arrived over the wires
  uint8_t valueSet;                                         // the owner stored a new value
  uint8_t transmit;                                         // push it at the next chance
  uint8_t hasConnections;                                   // some slot is in use
  uint64_t lastTransfer;                                    // monotonic ms; 0 until the task's first visit
};

struct VirtualManager;

struct VirtualDevice {
  VirtualManager* manager;                            // the registry; none once unlinked
  json_t* descriptor;                                 // owned: "id", "type", "model", "name", "connections"
  wUUID uuid;                                         // the id and its canonical text (names the file)
  uint8_t dirty;                                      // wires changed since the last save
  uint64_t saveTime;                                  // monotonic ms of the next save attempt; 0 = at once
  std::vector<std::unique_ptr<VirtualPoint>> points;  // in creation order
  uint32_t holders;                                   // owners holding the device
};

// --- the registry ---------------------------------------------------------------------------

struct VirtualManager {
  std::string folder;                                 // "virtual"
  wComDevice* device;                                 // the cloud network's device (borrowed)
  wComSession* session;                               // "Virtual" on that device (owned)
  StateMachineTask* task;                             // "VirtualManager" (the worker's)
  std::vector<std::unique_ptr<VirtualModel>> models;  // in registration order
  std::vector<VirtualDevice*> devices;                // linked devices (each alive for its holders)
  json_t* config;                                     // "virtual/config.json", owned
};

extern VirtualManager* g_VirtualManager;

// Creates g_VirtualManager on the cloud network's device unless it exists:
// 0 created; 1 already there; -1 it could not be made (no registry then).
int VirtualManager_InitializeGlobal();
// Disposes and frees g_VirtualManager (none: nothing). Can't fail.
void VirtualManager_DisposeGlobal();

// Sets a fresh record up on the device of g_CloudNetwork: 0; -1 no cloud
// network device; otherwise as VirtualManager_InitializeOnDevice. A failure
// leaves nothing to dispose.
int VirtualManager_Initialize(VirtualManager* manager);
// The same on a given message device: 0; -1 no device; -2 no session; -3 out
// of memory (the task); -4 the folder cannot be made ("Failed to create
// folder: %s\n"); -5 "virtual/config.json" can be neither read nor written
// ("VirtualManager_ReadConfig failed with error code: %d\n" with -1).
int VirtualManager_InitializeOnDevice(VirtualManager* manager, wComDevice* device);
// Disposes the session (logging "wComDevice_DestroySession(%p)\r\n" and
// "wComDevice_RemoveSession(%p)\r\n"), ends the task, frees the models,
// unlinks every device (held ones stay alive for their holders) and releases
// the configuration. Can't fail.
void VirtualManager_Dispose(VirtualManager* manager);

// A new model of g_VirtualManager with copies of the texts and empty handlers
// for the caller to fill; none without a registry or memory.
VirtualModel* VirtualManager_AddModel(void* context, const char* type, const char* model, const char* description);
// The first model of g_VirtualManager with both texts equal, or none.
VirtualModel* VirtualManager_GetModel(const char* type, const char* model);
// The same in a given registry.
VirtualModel* VirtualManager_FindModel(const VirtualManager* manager, const char* type, const char* model);
// Unregisters a model (its handlers are never called again) and unlinks every
// device of its type and model; an owner calls it before its context goes.
// Clears the caller's pointer. 0; 1 the model is not registered.
int VirtualManager_RemoveModel(VirtualModel** model);

// The linked device with these 16 bytes, or none.
VirtualDevice* VirtualManager_GetDevice(const VirtualManager* manager, const uint8_t* uuid);
// Makes the device a descriptor describes, or gives the existing one; the
// descriptor's reference passes to the call (kept by a new device, released
// otherwise). 0 a new device; 1 an existing device (both: the caller holds it
// once more); -1 no type ("VirtualManager_CreateDevice: Device type is empty
// or not set."); -2 no name ("... Device name is empty or not set."), no
// object, the registry is full, or the device could not be made or saved.
int VirtualManager_CreateDevice(VirtualManager* manager, json_t* descriptor, VirtualDevice** out);
// Releases the caller's hold and clears its pointer; the last release unlinks
// the device and frees it with its points and descriptor (its file stays).
// Works also once the registry is gone (manager may be none). Can't fail.
void VirtualManager_DestroyDevice(VirtualManager* manager, VirtualDevice** device);

// A new point from a description {"name", "direction", "type", "value"},
// whose reference passes to the call; then the device's saved wires of every
// existing point are made. 0; -1 no "name" ("VirtualDevice_CreatePoint: name
// not found in _Data\r"); -2 out of memory ("VirtualPoint_InitializePtr failed
// with error code: %d\n" with -1); -3 the device has 256 points or the
// registry 4096; -4 the name is longer than 128 characters.
int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* description, VirtualPoint** out);
// Removes the point from its device and frees it; clears the caller's pointer. Can't fail.
void VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point);
// The first point whose name equals name, or, when name holds a '>', the text
// before it: 0 found (in out); 1 not.
int VirtualDevice_GetPoint(const VirtualDevice* device, const char* name, VirtualPoint** out);
// Rebuilds "connections", writes "virtual/<uuid>.json" (temporary file and
// rename) and clears the dirty flag. 0; -1 no descriptor; -2 the file cannot
// be written ("jansson_dump_file: %i\r\n"; the flag stays).
int VirtualDevice_SaveFile(VirtualDevice* device);
// The description {"id", "type", "model", "name", "points": [{"name",
// "direction", "type", "value", "connections"}]}: a new reference, or none
// without memory.
json_t* VirtualDevice_GetData(const VirtualDevice* device);

// Adds a wire: 0 added (the device is dirty); 1 already there; -1 all 16
// slots in use; -2 the text is not a UUID, a dot and a name of 1 to 128
// characters.
int VirtualPoint_Connect(VirtualPoint* point, const char* connection);
// Removes the first slot holding exactly connection: 0 removed (the device is
// dirty); 1 not connected.
int VirtualPoint_Disconnect(VirtualPoint* point, const char* connection);
// The owner's write: stores the value and sets the value-set and transmit
// flags. 0; -1 the value is of another type than the point's (nothing changes).
int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value);
// A value pushed over a wire: 0 taken as the received value; 1 equal to the
// received value; 2 a pull point with wires of its own; -1 the received value
// has another type.
int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value);

// Codes of VirtualManager_ParseDestination.
enum VirtualManager_Destination : int {
  VirtualManager_Destination_OK = 0,
  VirtualManager_Destination_NoDot = -4,    // no '.'
  VirtualManager_Destination_NoUUID = -5,   // the text before the '.' is not a UUID
  VirtualManager_Destination_NoName = -6,   // nothing after the '.'
  VirtualManager_Destination_TooLong = -7,  // over 165 characters in all
};
// Splits "<uuid>.<name>": the UUID into device, the name (within text) into
// name. A VirtualManager_Destination code; the outputs are set only on 0.
int VirtualManager_ParseDestination(const char* text, wUUID* device, const char** name);

// The task: pushes (every 500 ms at most, when the transmit flag is set),
// pulls (every 1000 ms) and saves dirty devices.
void VirtualManager_TaskWork(StateMachineTask* task, uint64_t now);
// The session's callbacks: raw messages are not taken (0); JSON requests are
// answered as the method table says (the result is the code, data in *data).
int VirtualManager_Received(void* manager, ComMessage* message, uint64_t now);
int VirtualManager_JSON_Received(void* manager, ComMessage* message, json_t* json, json_t** data, uint64_t now);
