// Helpers of the registry tests: the registry as g_VirtualManager on a given
// message device with the task worker on virtual time, devices and points
// made from JSON texts, and a model whose handlers make devices the way the
// owners of real models do.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/foundation/JSON.h"
#include "devices/VirtualManager.h"
#include "support/ComValues.h"
#include "support/TestSupport.h"

inline json_t* ParseJSON(const std::string& text) {
  json_error_t error{};
  json_t* j = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
  EXPECT_NE(j, nullptr) << text << ": " << error.text;
  return j;
}

inline std::string DumpJSON(const json_t* j) {
  if (j == nullptr) return "(none)";
  JanssonText text(json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY));
  return text ? text.get() : "(none)";
}

inline void NoSleep(uint32_t) {}

// The registry and the worker that runs its task; devices the test holds are
// released before the registry goes.
struct Registry {
  std::vector<VirtualDevice*> held;
  VirtualClock* clock = nullptr;

  // The registry on device: the result of VirtualManager_InitializeOnDevice.
  int Start(wComDevice* device, VirtualClock* c) {
    clock = c;
    StateMachineWorker_SetSleep(&NoSleep);
    StateMachineWorker_Initialize();
    g_VirtualManager = new VirtualManager{};
    CaptureStdout quiet;
    const int r = VirtualManager_InitializeOnDevice(g_VirtualManager, device);
    quiet.Take();
    if (r != 0) {
      delete g_VirtualManager;
      g_VirtualManager = nullptr;
    }
    return r;
  }
  void Stop() {
    CaptureStdout quiet;
    ReleaseAll();
    VirtualManager_DisposeGlobal();
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
    quiet.Take();
  }
  void ReleaseAll() {
    for (VirtualDevice*& d : held) VirtualManager_DestroyDevice(g_VirtualManager, &d);
    held.clear();
  }
  // Releases one hold the test took.
  void Release(VirtualDevice* d) {
    auto it = std::find(held.begin(), held.end(), d);
    ASSERT_NE(it, held.end());
    held.erase(it);
    VirtualManager_DestroyDevice(g_VirtualManager, &d);
  }

  // VirtualManager_CreateDevice with a descriptor text; a device given (0 or
  // 1) is held until the end. log receives what the call printed.
  int Create(const std::string& descriptor, VirtualDevice** out = nullptr, std::string* log = nullptr) {
    VirtualDevice* d = nullptr;
    CaptureStdout capture;
    const int r = VirtualManager_CreateDevice(g_VirtualManager, ParseJSON(descriptor), &d);
    const std::string printed = capture.Take();
    if (log != nullptr) *log = printed;
    if (d != nullptr) held.push_back(d);
    if (out != nullptr) *out = d;
    return r;
  }
  VirtualDevice* Device(const std::string& id, const std::string& name = "Dev") {
    VirtualDevice* d = nullptr;
    EXPECT_EQ(Create(R"({"id":")" + id + R"(","type":"device","model":"M","name":")" + name + "\"}", &d), 0);
    return d;
  }
  static VirtualPoint* Point(VirtualDevice* d, const std::string& description, std::string* log = nullptr) {
    VirtualPoint* p = nullptr;
    CaptureStdout capture;
    const int r = VirtualDevice_CreatePoint(d, ParseJSON(description), &p);
    const std::string printed = capture.Take();
    if (log != nullptr) *log = printed;
    EXPECT_EQ(r, 0) << description << "\n" << printed;
    return p;
  }

  // Worker iterations every 10 ms of virtual time for ms, or until done()
  // holds (checked after each step); what the task printed is appended to log.
  bool Run(uint64_t ms, std::string* log = nullptr, const std::function<bool()>& done = nullptr) {
    CaptureStdout capture;
    bool reached = false;
    for (uint64_t t = 0; t < ms; t += 10) {
      StateMachineWorker_Work();
      if (done && done()) {
        reached = true;
        break;
      }
      clock->Advance(10);
    }
    const std::string printed = capture.Take();
    if (log != nullptr) *log += printed;
    return reached;
  }
};

// A model whose devices are made from the create request's "data" and held by
// the model, as the owners of real models do; each handler's answer can be
// set to fail.
struct TestModel {
  VirtualModel* model = nullptr;
  std::vector<VirtualDevice*> devices;  // held
  int createResult = 0;                 // a handler failure to give, or 0
  bool createGivesDevice = true;
  int setResult = 0;
  int destroyResult = 0;
  bool getGivesNothing = false;
  std::vector<std::string> setCalls;  // "id data"

  void Register(const char* type, const char* name, bool create = true, bool get = true, bool set = true,
                bool destroy = true) {
    model = VirtualManager_AddModel(this, type, name, "Test model");
    ASSERT_NE(model, nullptr);
    if (create) model->create = Create;
    if (get) model->get = Get;
    if (set) model->set = Set;
    if (destroy) model->destroy = Destroy;
  }
  void ReleaseAll() {
    for (VirtualDevice*& d : devices) VirtualManager_DestroyDevice(g_VirtualManager, &d);
    devices.clear();
  }
  VirtualDevice* Find(const char* id) const {
    for (VirtualDevice* d : devices) {
      if (strcmp(d->uuid.text, id) == 0) return d;
    }
    return nullptr;
  }

  static int Create(VirtualModel* m, void* context, json_t* data, VirtualDevice** out) {
    auto* self = static_cast<TestModel*>(context);
    if (self->createResult != 0) return self->createResult;
    if (!self->createGivesDevice) return 0;
    json_object_set_new(data, "type", json_string(m->type.c_str()));
    json_object_set_new(data, "model", json_string(m->model.c_str()));
    VirtualDevice* d = nullptr;
    const int r = VirtualManager_CreateDevice(g_VirtualManager, json_deep_copy(data), &d);
    if (r < 0) return -1;
    self->devices.push_back(d);
    *out = d;
    return 0;
  }
  static json_t* Get(void* context, const char* id) {
    auto* self = static_cast<TestModel*>(context);
    const VirtualDevice* d = self->Find(id);
    if (d == nullptr || self->getGivesNothing) return nullptr;
    return json_deep_copy(d->descriptor);
  }
  static int Set(void* context, const char* id, json_t* data) {
    auto* self = static_cast<TestModel*>(context);
    self->setCalls.push_back(std::string(id) + " " + DumpJSON(data));
    return self->setResult;
  }
  static int Destroy(void* context, const char* id) {
    auto* self = static_cast<TestModel*>(context);
    if (self->destroyResult != 0) return self->destroyResult;
    auto it = std::find_if(self->devices.begin(), self->devices.end(),
                           [id](const VirtualDevice* d) { return strcmp(d->uuid.text, id) == 0; });
    if (it == self->devices.end()) return 1;
    VirtualDevice* d = *it;
    self->devices.erase(it);
    VirtualManager_DestroyDevice(g_VirtualManager, &d);
    return 0;
  }
};
