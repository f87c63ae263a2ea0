// Control blocks: the cost of one run of each regulator block (goal: under
// 1 us each) and of one work pass of an application of 1,000 mixed control
// blocks wired into each other (goal: under 200 us). The Solar block's own
// figures are in bench_solar.
//
// Single-block benchmarks build their block through the factory in a bare
// application and feed its Temperature from a precomputed swing, so that every
// run computes.
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "logic/LogicsApp.h"
#include "logic/LogicsBlock.h"
#include "logic/LogicsBlockFactory.h"

namespace {

// --- one block ----------------------------------------------------------------

// A temperature swinging around the set point 20, wide enough to leave any
// dead zone on every sample.
struct Swing {
  static constexpr size_t k_Size = 1024;
  double values[k_Size];
  Swing() {
    for (size_t i = 0; i < k_Size; ++i) values[i] = 20 + 3 * std::sin(static_cast<double>(i) * 0.37);
  }
};

// One block of a type built from its "constant" JSON, its Temperature wired to t.
class OneBlock {
 public:
  OneBlock(uint32_t type, const char* constant) {
    std::string json = "{\"id\":1,\"type\":" + std::to_string(type) +
                       ",\"uuid\":\"be0c4000-0000-4000-8000-00000000c001\",\"constant\":" + constant + "}";
    object_ = json_loads(json.c_str(), 0, nullptr);
    Silence quiet;
    if (object_ == nullptr || LogicsBlock_Initialize(&app_, object_, &block_) != 0) block_ = nullptr;
    LogicsSlot* slot = nullptr;
    if (block_ != nullptr && block_->ops.GetInputPtr(block_->data, LogicsPin_DEC, "Temperature", &slot) == 1) {
      *slot = &t;
    }
  }
  ~OneBlock() {
    LogicsBlock_Dispose(block_);
    json_decref(object_);
  }
  OneBlock(const OneBlock&) = delete;
  OneBlock& operator=(const OneBlock&) = delete;

  LogicsBlock* block() { return block_; }
  double Output() {
    void* at = nullptr;
    block_->ops.GetOutputPtr(block_->data, LogicsPin_DEC, "Output", &at);
    return at != nullptr ? *static_cast<double*>(at) : 0;
  }
  double t = 20;

 private:
  LogicsApp app_{};
  json_t* object_ = nullptr;
  LogicsBlock* block_ = nullptr;
};

// Runs the block every 0.2 s of application time (twice its sample time), so
// that each run is a full computation with damping.
void RunRegulator(benchmark::State& state, uint32_t type, const char* constant) {
  static const Swing swing;
  OneBlock one(type, constant);
  LogicsBlock* b = one.block();
  if (b == nullptr) {
    state.SkipWithError("the block did not build");
    return;
  }
  double now = 1000;
  size_t i = 0;
  for (auto _ : state) {
    one.t = swing.values[i++ & (Swing::k_Size - 1)];
    b->ops.Work(b->data, -1, now);
    now += 0.2;
  }
  double out = one.Output();
  benchmark::DoNotOptimize(out);
}

void BM_PIDRegulatorRun(benchmark::State& state) {
  RunRegulator(state, 1002, R"({"Proportional":4,"Integral":0.05,"Derivative":0.5,"SampleTime":0.1})");
}
BENCHMARK(BM_PIDRegulatorRun);

void BM_PIDRegulatorv2Run(benchmark::State& state) {
  RunRegulator(state, 1003,
               R"({"Proportional":20,"Integral":120,"Derivative":1,"SampleTime":0.1,"IntegrErrLimit":0.5})");
}
BENCHMARK(BM_PIDRegulatorv2Run);

// --- an application of mixed control blocks -----------------------------------

constexpr int k_AppBlocks = 1000;
constexpr char k_AppUuid[] = "be0c4000-0000-4000-8000-0000000a0001";

// One group of ten blocks: a filtered reading feeds both regulators, the
// thermostat and the stage blocks; the dimmer and the PWM follow them. Each
// group's filter reads the previous group's dimmer, so the whole application
// is one ring.
struct GroupBlock {
  int type;
  const char* constant;
  // Connections: {kind, input pin, output pin, producer's place in the group
  // (negative: the previous group's dimmer)}.
  struct Input {
    const char* kind;
    const char* name;
    const char* output;
    int from;
  } inputs[3];
};

constexpr int k_GroupDimmer = 8;
constexpr GroupBlock k_Group[] = {
    {714, "{}", {{"DEC", "Input", "Output", -1}}},
    {1002, R"({"Proportional":4,"Integral":0.05,"Derivative":0.5})", {{"DEC", "Temperature", "Output", 0}}},
    {1003,
     R"({"Proportional":20,"Integral":120,"SampleTime":0.1})",
     {{"DEC", "Temperature", "Output", 0}, {"DEC", "Position", "Output", 1}}},
    {1001, R"({"SetPoint":50,"Hysteresis":5})", {{"DEC", "Temperature", "Output", 0}}},
    {310,
     R"({"Stage1_ON":20,"Stage1_OFF":10,"Stage2_ON":60,"Stage2_OFF":40,"Stage3_ON":10,"Stage3_OFF":30})",
     {{"DEC", "Input", "Output", 1}, {"BOOL", "Enable", "Active", 3}}},
    {306, R"({"StageNumber":3,"Type":1})", {{"DEC", "Input", "Output", 2}}},
    {610, R"({"Stage1Time":2,"Stage2Time":0,"Stage3Time":3,"Delay":0.5})", {{"BOOL", "Pause", "Stage1", 4}}},
    {311, "{}", {{"BOOL", "HandInput", "Stage1", 6}, {"BOOL", "AutoInput", "Active", 3}}},
    {307, "{}", {{"BOOL", "Push", "Hand", 7}, {"DEC", "Input", "Undamped", 2}, {"BOOL", "HoldInput", "Stage1", 5}}},
    {606, R"({"Interval":10})", {{"DEC", "Duty", "Output", 1}}},
};
constexpr int k_GroupSize = sizeof k_Group / sizeof k_Group[0];
static_assert(k_AppBlocks % k_GroupSize == 0, "whole groups");

std::string AppDocument() {
  std::string doc = std::string(R"({"version": 4, "hash": {"t": 0, "h": "", "s": true}, "file": {"uuid": ")") +
                    k_AppUuid + R"(", "name": "Control", "block": [)";
  char text[512];
  for (int i = 0; i < k_AppBlocks; ++i) {
    const GroupBlock& g = k_Group[i % k_GroupSize];
    int groupStart = i - i % k_GroupSize;
    int n = snprintf(text, sizeof text, R"(%s{"id": %d, "type": %d, "uuid": "be0c4000-0000-4000-8000-%012d", )",
                     i == 0 ? "" : ", ", i + 1, g.type, i + 2);
    doc.append(text, static_cast<size_t>(n));
    doc += "\"constant\": ";
    doc += g.constant;
    doc += ", \"input\": [";
    bool first = true;
    for (const GroupBlock::Input& in : g.inputs) {
      if (in.kind == nullptr) continue;
      // The first group's filter reads the last group's dimmer: a closed ring.
      int previous = groupStart == 0 ? k_AppBlocks - k_GroupSize : groupStart - k_GroupSize;
      int producer = in.from >= 0 ? groupStart + in.from : previous + k_GroupDimmer;
      n = snprintf(text, sizeof text, R"(%s{"type": "%s", "name": "%s", "output": "%s", "block": %d})",
                   first ? "" : ", ", in.kind, in.name, in.output, producer + 1);
      doc.append(text, static_cast<size_t>(n));
      first = false;
    }
    doc += "]}";
  }
  doc += "]}}";
  return doc;
}

void BM_ControlApplicationPass(benchmark::State& state) {
  static BenchApplication setup(k_AppUuid, AppDocument());
  LogicsApp* app = setup.Load();
  if (app == nullptr || app->blocks.count != k_AppBlocks) {
    state.SkipWithError("the application did not load");
    return;
  }
  double now = 1000;
  int32_t pulse = 0;
  int passes = 0;
  // The filters write their storage once per storage interval, and the file
  // helpers print a line for each load and write.
  Silence quietPasses;
  for (auto _ : state) {
    // A pulse every hundredth pass, as a task visited about 100 times a
    // second raises with the default 1-s pulse interval.
    bool pulsed = ++passes % 100 == 0;
    LogicsApp_Work(app, pulsed ? ++pulse : -1, now);
    now += 0.01;
  }
  state.counters["blocks"] = k_AppBlocks;
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * k_AppBlocks,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  setup.Dispose(app);
}
BENCHMARK(BM_ControlApplicationPass)->Unit(benchmark::kMicrosecond);

}  // namespace
