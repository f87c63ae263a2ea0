// NeuralNetwork block at the weight cap (HiddenLayers 2, HiddenSize 250:
// 65,251 weights) with 1,000 learning iterations: the cost of one training
// step, of one block run that keeps learning (goal: a few milliseconds, so
// that one run never holds the only thread for long), and of one work pass
// over 100 such blocks (goal: far below the supervisor's 10 s silence limit).
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Libs/AI/genann.h"
#include "bench/BenchSupport.h"
#include "logic/LogicsApp.h"
#include "logic/LogicsBlock.h"

namespace {

constexpr int k_Layers = 2;
constexpr int k_Hidden = 250;
constexpr char k_Constants[] =
    R"({"HiddenLayers": 2, "HiddenSize": 250, "LearnIterations": 1000, "AutoLearnThreshold": 0.0001})";

void TrainingStepAtTheWeightCap(benchmark::State& state) {
  genann_ptr ann(genann_init(8, k_Layers, k_Hidden, 1));
  if (ann == nullptr) {
    state.SkipWithError("no network");
    return;
  }
  genann_randomize(ann.get(), 1);
  const double x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const double target = 0.3;
  for (auto _ : state) genann_train(ann.get(), x, &target, 0.1);
  state.counters["weights"] = ann->total_weights;
  state.SetItemsProcessed(state.iterations() * ann->total_weights);
}
BENCHMARK(TrainingStepAtTheWeightCap)->Unit(benchmark::kMicrosecond);

// Blocks at the weight cap in a bare application (built silenced: each says
// in a line that it spreads its learning runs). Learn turns on and off on
// every pass and Expected moves between 20 and 80 with each edge, so that
// learning runs of 1,000 iterations keep starting, by an edge or by automatic
// learning, and every pass trains as much as a run may.
class LearningBlocks {
 public:
  explicit LearningBlocks(int count) {
    Silence quiet;
    for (int i = 0; i < count; ++i) {
      char uuid[37];
      snprintf(uuid, sizeof uuid, "be0c4000-0000-4000-8000-%012d", i + 1);
      const std::string json = "{\"id\": " + std::to_string(i + 1) + ", \"type\": 1501, \"uuid\": \"" + uuid +
                               "\", \"constant\": " + k_Constants + "}";
      json_t* object = json_loads(json.c_str(), 0, nullptr);
      objects_.push_back(object);
      LogicsBlock* block = nullptr;
      if (object == nullptr || LogicsBlock_Initialize(&app_, object, &block) != 0) continue;
      Wire(block, LogicsPin_DEC, "Expected", &expected_);
      Wire(block, LogicsPin_BOOL, "Learn", &learn_);
      for (int k = 0; k < 8; ++k) Wire(block, LogicsPin_DEC, ("Input" + std::to_string(k + 1)).c_str(), &inputs_[k]);
      LinkedList_AddLast(&app_.blocks, block);
    }
  }
  ~LearningBlocks() {
    Silence quiet;
    while (app_.blocks.count > 0) LogicsBlock_Dispose(static_cast<LogicsBlock*>(LinkedList_RemoveLast(&app_.blocks)));
    LinkedList_Dispose(&app_.blocks);
    for (json_t* o : objects_) json_decref(o);
  }
  LearningBlocks(const LearningBlocks&) = delete;
  LearningBlocks& operator=(const LearningBlocks&) = delete;

  int count() const { return app_.blocks.count; }
  // One work pass over every block, 10 ms of application time after the last.
  void Pass() {
    learn_ = learn_ != 0 ? 0 : 1;
    if (learn_ != 0) expected_ = expected_ == 20 ? 80 : 20;
    now_ += 0.01;
    LogicsApp_Work(&app_, -1, now_);
  }

 private:
  static void Wire(LogicsBlock* block, const char* kind, const char* pin, void* value) {
    LogicsSlot* slot = nullptr;
    if (block->ops.GetInputPtr(block->data, kind, pin, &slot) == 1) *slot = value;
  }

  LogicsApp app_{};
  std::vector<json_t*> objects_;
  double expected_ = 20;
  uint8_t learn_ = 0;
  double inputs_[8] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
  double now_ = 1000;
};

// One work pass over range(0) learning blocks (1: the run of one block);
// the longest pass in the counter "longest_ms".
void LearningPassAtTheWeightCap(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  LearningBlocks blocks(count);
  if (blocks.count() != count) {
    state.SkipWithError("the blocks did not build");
    return;
  }
  Silence quiet;
  double longest = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    blocks.Pass();
    longest =
        std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["longest_ms"] = longest;
}
BENCHMARK(LearningPassAtTheWeightCap)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace
