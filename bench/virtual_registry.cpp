// The virtual registry's task at its caps: 256 devices of 16 points (4096 in
// all), points 0 to 7 push and 8 to 15 pull. Wired for pushing, every push
// point has all 16 wires to pull points of other devices; wired for pulling,
// every pull point has all 16 wires to push points of other devices (32768
// wires either way). One pass in which every push point sends, one in which
// every pull point fetches, and one with nothing to do; the task runs on the
// worker's single thread, so this is how long one such pass holds everything
// else up. Then the "list" answer of that registry.
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/JSON.h"
#include "devices/VirtualManager.h"
#include "messaging/ComMessage.h"
#include "messaging/wComDevice.h"
#include "messaging/wComTransport.h"

namespace {

constexpr int k_Devices = static_cast<int>(VirtualManager_MaxDevices);
constexpr int k_PointsPerDevice = static_cast<int>(VirtualManager_MaxPoints / VirtualManager_MaxDevices);

uint64_t g_Now = 1000000;
uint64_t Now(void*) { return g_Now; }
const ClockSource k_Clock{nullptr, Now, Now};

std::string DeviceId(int n) {
  char id[UUID_TextLength + 1];
  snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", static_cast<unsigned>(n + 1));
  return id;
}

// The full registry in a folder of its own; points are "P0" ... "P15". Point
// p of device d wires to point (p + 8) % 16 of the next 16 devices when it is
// of the wired direction.
struct FullRegistry {
  BenchFolder folder;
  wComTransport transport{};
  wComDevice* device = nullptr;
  std::vector<VirtualDevice*> held;
  std::vector<VirtualPoint*> pushes;

  explicit FullRegistry(uint8_t wired) {
    Silence quiet;
    Clock_SetSource(&k_Clock);
    StateMachineWorker_Initialize();
    wComTransport_Initialize(&transport);
    wComTransport_CreateDevice(&transport, nullptr, nullptr, &device);
    g_VirtualManager = new VirtualManager{};
    if (VirtualManager_InitializeOnDevice(g_VirtualManager, device) != 0) abort();
    for (int d = 0; d < k_Devices; ++d) {
      const std::string descriptor =
          R"({"id":")" + DeviceId(d) + R"(","type":"device","name":"D)" + std::to_string(d) + "\"}";
      VirtualDevice* dev = nullptr;
      if (VirtualManager_CreateDevice(g_VirtualManager, json_loads(descriptor.c_str(), 0, nullptr), &dev) != 0) abort();
      held.push_back(dev);
      for (int p = 0; p < k_PointsPerDevice; ++p) {
        const std::string point = R"({"name":"P)" + std::to_string(p) + R"(","direction":)" +
                                  std::to_string(p < k_PointsPerDevice / 2 ? 1 : 0) +
                                  R"j(,"type":11,"value":"DOUBLE(0)"})j";
        VirtualPoint* made = nullptr;
        if (VirtualDevice_CreatePoint(dev, json_loads(point.c_str(), 0, nullptr), &made) != 0) abort();
        for (int w = 1; w <= VirtualPoint_Slots && made->direction == wired; ++w) {
          const std::string wire =
              DeviceId((d + w) % k_Devices) + ".P" + std::to_string((p + k_PointsPerDevice / 2) % k_PointsPerDevice);
          if (VirtualPoint_Connect(made, wire.c_str()) != 0) abort();
        }
        if (made->direction == VirtualPoint_Direction_Push) pushes.push_back(made);
      }
    }
    // The first visit notes the times and saves every device once.
    VirtualManager_TaskWork(g_VirtualManager->task, g_Now);
  }
  ~FullRegistry() {
    Silence quiet;
    for (VirtualDevice*& d : held) VirtualManager_DestroyDevice(g_VirtualManager, &d);
    VirtualManager_DisposeGlobal();
    StateMachineWorker_Dispose();
    wComTransport_Dispose(&transport);
    Clock_SetSource(nullptr);
  }
};

// Every push point has a value of its own, new each pass, so that every
// offer is taken (none refused and logged).
void BM_TaskPassPushingEveryWire(benchmark::State& state) {
  FullRegistry registry(VirtualPoint_Direction_Push);
  double x = 0;
  for (auto _ : state) {
    state.PauseTiming();
    x += 1;
    for (size_t i = 0; i < registry.pushes.size(); ++i) {
      ComValue v{};
      ComValue_SetDouble(&v, x * 10000 + static_cast<double>(i));
      VirtualPoint_SetValue(registry.pushes[i], &v);
    }
    g_Now += VirtualManager_PushIntervalMS;
    state.ResumeTiming();
    VirtualManager_TaskWork(g_VirtualManager->task, g_Now);
  }
  state.counters["wires"] = static_cast<double>(registry.pushes.size() * VirtualPoint_Slots);
}
BENCHMARK(BM_TaskPassPushingEveryWire)->Unit(benchmark::kMillisecond);

// Every pull point fetches over all its wires; no push point sends.
void BM_TaskPassPullingEveryWire(benchmark::State& state) {
  FullRegistry registry(VirtualPoint_Direction_Pull);
  for (auto _ : state) {
    g_Now += VirtualManager_PullIntervalMS;
    VirtualManager_TaskWork(g_VirtualManager->task, g_Now);
  }
}
BENCHMARK(BM_TaskPassPullingEveryWire)->Unit(benchmark::kMillisecond);

// A pass with nothing to send or fetch: the cost of looking at 4096 points.
void BM_TaskPassIdle(benchmark::State& state) {
  FullRegistry registry(VirtualPoint_Direction_Push);
  for (auto _ : state) {
    VirtualManager_TaskWork(g_VirtualManager->task, g_Now);
  }
}
BENCHMARK(BM_TaskPassIdle)->Unit(benchmark::kMicrosecond);

// The "list" answer of the full registry, with its size.
void BM_ListOfTheFullRegistry(benchmark::State& state) {
  FullRegistry registry(VirtualPoint_Direction_Push);
  ComMessage message;
  ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
  message.content = ComMessage_Content_JSON;
  ComMessage_SetMethodString(&message, "list");
  JanssonPtr request(json_object());
  size_t bytes = 0;
  for (auto _ : state) {
    json_t* answer = nullptr;
    {
      Silence quiet;
      VirtualManager_JSON_Received(g_VirtualManager, &message, request.get(), &answer, g_Now);
    }
    bytes = json_dumpb(answer, nullptr, 0, JSON_COMPACT);
    json_decref(answer);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListOfTheFullRegistry)->Unit(benchmark::kMillisecond);

}  // namespace
