// Control blocks: the cost of one run of each regulator block (goal: under
// 1 us each) and of one work pass of an application of 1,000 mixed control
// blocks wired into each other (goal: under 200 us).
//
// Single-block benchmarks build their block through the factory in a bare
// application and feed its Temperature from a precomputed swing, so that every
// run computes. Regulators that join later add their own BM_<Family>Run
// beside these.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jansson.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "logic/LogicsApp.h"
#include "logic/LogicsBlock.h"

namespace {

// Standard output goes to /dev/null while blocks are built: the factory and
// the regulators print a line each.
struct QuietStdout {
  int saved;
  QuietStdout() {
    fflush(stdout);
    saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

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
    QuietStdout quiet;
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
  state.counters["Output"] = out;
}

void BM_PIDRegulatorRun(benchmark::State& state) {
  RunRegulator(state, 1002, R"({"Proportional":4,"Integral":0.05,"Derivative":0.5,"SampleTime":0.1})");
}
BENCHMARK(BM_PIDRegulatorRun);

void BM_PIDRegulatorv2Run(benchmark::State& state) {
  RunRegulator(state, 1003, R"({"Proportional":20,"Integral":120,"Derivative":1,"SampleTime":0.1,"IntegrErrLimit":0.5})");
}
BENCHMARK(BM_PIDRegulatorv2Run);

}  // namespace
