#include "logic/blocks/Logics_NeuralNetwork.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "core/foundation/Log.h"
#include "core/foundation/Saturate.h"
#include "logic/blocks/Logics_Family.h"

namespace {

using NN = Logics_NeuralNetwork;

constexpr LogicsPin k_NeuralNetworkOutputs[] = {
    {.name = "Output", .kind = LogicsPin_DEC, .offset = offsetof(NN, output)},
    {.name = "Error", .kind = LogicsPin_DEC, .offset = offsetof(NN, error)},
    {.name = "Learning", .kind = LogicsPin_BOOL, .offset = offsetof(NN, learning)},
};
constexpr LogicsPin k_NeuralNetworkInputs[] = {
    {.name = "Input1", .kind = LogicsPin_DEC, .offset = offsetof(NN, inInput[0])},
    {.name = "Input2", .kind = LogicsPin_DEC, .offset = offsetof(NN, inInput[1])},
    {.name = "Input3", .kind = LogicsPin_DEC, .offset = offsetof(NN, inInput[2])},
    {.name = "Input4", .kind = LogicsPin_DEC, .offset = offsetof(NN, inInput[3])},
    {.name = "Input5", .kind = LogicsPin_DEC, .offset = offsetof(NN, inInput[4])},
    {.name = "Input6", .kind = LogicsPin_DEC, .offset = offsetof(NN, inInput[5])},
    {.name = "Input7", .kind = LogicsPin_DEC, .offset = offsetof(NN, inInput[6])},
    {.name = "Input8", .kind = LogicsPin_DEC, .offset = offsetof(NN, inInput[7])},
    {.name = "Expected", .kind = LogicsPin_DEC, .offset = offsetof(NN, inExpected)},
    {.name = "Learn", .kind = LogicsPin_BOOL, .offset = offsetof(NN, inLearn)},
};

int Logics_NeuralNetwork_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  return LogicsPin_GetOutput(k_NeuralNetworkOutputs, data, kind, pin, out);
}
int Logics_NeuralNetwork_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  return LogicsPin_GetInput(k_NeuralNetworkInputs, data, kind, pin, out);
}

// Expected percent as the network's target: below 0 is 0, above 100 is 1.
double Target(double expected) {
  const double t = expected / 100;
  if (expected < 0) return 0;
  if (expected > 100) return 1;
  return t;
}

// Training on a value that is not a number would leave every weight NaN for
// the rest of the load.
bool Trainable(const double* x, double target, double rate) {
  if (!std::isfinite(target) || !std::isfinite(rate)) return false;
  return std::all_of(x, x + Logics_NeuralNetwork_Inputs, [](double v) { return std::isfinite(v); });
}

// Training steps one run may take: at least one, else as many as the weight
// updates per run allow.
int32_t StepsPerRun(const genann* ann) {
  const int64_t steps = Logics_NeuralNetwork_MaxWeightUpdatesPerRun / std::max(ann->total_weights, 1);
  return static_cast<int32_t>(std::clamp<int64_t>(steps, 1, Logics_NeuralNetwork_MaxIterations));
}

// The forward pass for x into o and Output; false when the network fails its
// own check (the outputs then hold).
bool Forward(NN* n, const double* x, double* o) {
  const double* run = genann_run(n->network, x);
  if (run == nullptr) return false;
  *o = *run;
  n->output = 100 * *o;
  return true;
}

void Logics_NeuralNetwork_Work(void* data, int32_t, double) {
  auto* n = static_cast<NN*>(data);
  if (n->network == nullptr) return;
  double x[Logics_NeuralNetwork_Inputs];
  for (int i = 0; i < Logics_NeuralNetwork_Inputs; ++i) x[i] = LogicsSlot_Dec(n->inInput[i]);

  if (LogicsSlot_Connected(n->inExpected) && LogicsSlot_Connected(n->inLearn)) {
    const uint8_t learn = LogicsSlot_Bool(n->inLearn);
    if (learn != 1) n->learnEdge = 0;
    // A learning run starts only once the one before has done all its steps
    // (an edge while one is under way is not kept).
    if (n->pendingSteps == 0 && (n->autoLearning != 0 || (learn == 1 && n->learnEdge == 0))) {
      n->learning = 1;
      n->learnEdge = learn;
      n->pendingSteps = n->learnIterations;
    }
    if (n->pendingSteps > 0) {
      const double t = Target(LogicsSlot_Dec(n->inExpected));
      if (Trainable(x, t, n->learningRate)) {
        const int32_t steps = std::min(n->pendingSteps, StepsPerRun(n->network));
        for (int i = 0; i < steps; ++i) genann_train(n->network, x, &t, n->learningRate);
        n->pendingSteps -= steps;
      } else {
        n->pendingSteps = 0;  // nothing to learn from: the run ends untrained
      }
      double o = 0;
      if (n->pendingSteps > 0) {
        Forward(n, x, &o);  // the rest follows in the next runs; Output shows the weights so far
        return;
      }
      if (n->autoLearning != 0) {
        if (!Forward(n, x, &o)) return;
        n->error = 100 * o - 100 * t;
        if (std::fabs(n->error) <= n->autoLearnThreshold) {
          n->learning = 0;
          n->autoLearning = 0;
        }
        return;
      }
      if (n->autoLearnThreshold > 0) n->autoLearning = 1;
    }
  }
  double o = 0;
  if (Forward(n, x, &o)) n->error = 0;
}

void Logics_NeuralNetwork_Dispose(void* data) {
  auto* n = static_cast<NN*>(data);
  genann_free(n->network);
  LogicsBlock_DeleteFamily(n);
}

constexpr LogicsBlockOps k_NeuralNetworkOps = {
    .GetOutputPtr = Logics_NeuralNetwork_GetOutputPtr,
    .GetInputPtr = Logics_NeuralNetwork_GetInputPtr,
    .Work = Logics_NeuralNetwork_Work,
    .Dispose = Logics_NeuralNetwork_Dispose,
};

}  // namespace

int Logics_NeuralNetwork_Initialize(LogicsBlock* block) {
  auto* n = LogicsBlock_NewFamily<NN>(block, k_NeuralNetworkOps);
  if (n == nullptr) return -1;
  n->hiddenLayers = Logics_ParamDec(block, "HiddenLayers", 1);
  n->hiddenSize = Logics_ParamDec(block, "HiddenSize", 2);
  const double iterations = Logics_ParamDec(block, "LearnIterations", 50);
  n->learningRate = Logics_ParamDec(block, "LearningRate", 0.1);
  n->autoLearnThreshold = Logics_ParamDec(block, "AutoLearnThreshold", 0.01);
  n->learnIterations = std::clamp(Saturate_ToInt32(iterations), 1, Logics_NeuralNetwork_MaxIterations);

  // The sizes come from the document: genann checks them (and the total size)
  // before it allocates anything.
  const int layers = Saturate_ToInt32(n->hiddenLayers);
  const int size = Saturate_ToInt32(n->hiddenSize);
  const bool numbers = std::isfinite(n->hiddenLayers) && (layers == 0 || std::isfinite(n->hiddenSize));
  n->network = numbers ? genann_init(Logics_NeuralNetwork_Inputs, layers, size, 1) : nullptr;
  if (n->network == nullptr) {
    wrintf("NeuralNetwork: no network for HiddenLayers %g, HiddenSize %g (block %u)", n->hiddenLayers, n->hiddenSize,
           block->blockId);
    return 0;
  }
  uint64_t seed = 0;
  arc4random_buf(&seed, sizeof seed);
  genann_randomize(n->network, seed);
  const int32_t perRun = StepsPerRun(n->network);
  if (perRun < n->learnIterations) {
    wrintf("NeuralNetwork: block %u of %d weights trains %d of its %d learning iterations per run", block->blockId,
           n->network->total_weights, perRun, n->learnIterations);
  }
  return 0;
}
