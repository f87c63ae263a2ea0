// The NeuralNetwork block through the factory: its pins in order against the
// reference equations (values from tests/Libs/AI/genann_reference.py), the
// network's layout, learning on an edge, automatic learning, the limits on
// its parameters and sizes, its own weight generator, and XOR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "BlockRig.h"
#include "logic/blocks/Logics_NeuralNetwork.h"

namespace {

// Builds the block with type id 1501 in a BlockRig from a fragment of JSON constants, writes its
// input pins, calls Work(-1, 0) once per run and reads the output pins. Several tests also reach
// through the family struct to the genann network, to set its weights or compare them, and this
// has to happen after Build, which creates the network with random weights. Output and Expected
// are on a 0 to 100 scale while the network works in 0 to 1, so Expected 80 is the target 0.8.
// Learning starts on a rising edge of Learn, so a test that wants a second edge must first run
// once with Learn at 0.
constexpr uint32_t k_NeuralNetwork = 1501;

// The fixed starting weights of genann_reference.py.
void FixedWeights(genann* ann) {
  // The remainder lies in 0..100, so each weight lies in -0.5..0.5, the range NetworkLayout checks
  // for built networks. For i = 3, 111 % 101 is 10 and the weight is -0.4.
  for (int i = 0; i < ann->total_weights; ++i) ann->weight[i] = ((i * 37) % 101) / 100.0 - 0.5;
}

void SetInputs(BlockRig& rig, const double (&x)[8]) {
  for (int i = 0; i < 8; ++i) rig.Dec("Input" + std::to_string(i + 1)) = x[i];
}

TEST(NeuralNetwork, NetworkLayout) {
  // Each neuron after the inputs has one weight per source plus a bias. Defaults: (8 + 1) * 2 + (2
  // + 1) * 1 = 21 weights and 8 + 2 + 1 = 11 neurons. Two layers of three: 27 + 12 + 4 = 43
  // weights and 15 neurons. Without hidden layers the given HiddenSize 5 is dropped and hidden
  // reads 0.
  struct Row {
    const char* constants;
    int layers, hidden, weights, neurons;
  } rows[] = {
      {"", 1, 2, 21, 11},                                           // defaults
      {R"("HiddenLayers": 0, "HiddenSize": 5)", 0, 0, 9, 9},        // one sigmoid neuron over the inputs
      {R"("HiddenLayers": 2.9, "HiddenSize": 3.7)", 2, 3, 43, 15},  // whole parts
  };
  for (const Row& r : rows) {
    BlockRig rig;
    ASSERT_EQ(rig.Build(BlockRig::Object(k_NeuralNetwork, r.constants)), 0) << r.constants;
    const genann* net = rig.family<Logics_NeuralNetwork>()->network;
    ASSERT_NE(net, nullptr) << r.constants;
    EXPECT_EQ(net->inputs, 8);
    EXPECT_EQ(net->outputs, 1);
    EXPECT_EQ(net->hidden_layers, r.layers);
    EXPECT_EQ(net->hidden, r.hidden);
    EXPECT_EQ(net->total_weights, r.weights);
    EXPECT_EQ(net->total_neurons, r.neurons);
    for (int i = 0; i < net->total_weights; ++i) {
      EXPECT_GE(net->weight[i], -0.5);
      EXPECT_LE(net->weight[i], 0.5);
    }
  }
}

// Rows "no hidden layer" and "one layer of two" of genann_reference.py: the
// eight pins feed the inputs in order, and a Learn edge with one pass at rate
// 0.1 towards Expected 80 moves the output exactly as the equations do.
TEST(NeuralNetwork, ForwardPassAndOneLearningPassMatchTheReference) {
  struct Row {
    const char* constants;
    // Network values in 0..1; the checks multiply them by 100 to compare with the Output pin.
    double before, after;
  } rows[] = {
      {R"("HiddenLayers": 0, "LearnIterations": 1, "AutoLearnThreshold": 0)", 0.755838899094797, 0.7585546085924288},
      {R"("LearnIterations": 1, "AutoLearnThreshold": 0)", 0.5402768017886039, 0.5435507794306017},
  };
  const double x[8] = {0.5, -1, 2, 0, 0.25, -0.75, 1.5, 3};
  for (const Row& r : rows) {
    BlockRig rig;
    ASSERT_EQ(rig.Build(BlockRig::Object(k_NeuralNetwork, r.constants)), 0);
    FixedWeights(rig.family<Logics_NeuralNetwork>()->network);
    SetInputs(rig, x);
    rig.Work(-1, 0);
    EXPECT_NEAR(rig.OutDec("Output"), 100 * r.before, 1e-10) << r.constants;
    EXPECT_EQ(rig.OutBool("Learning"), 0);
    rig.Dec("Expected") = 80;
    // Expected alone must not train: with Learn still at 0 this run is a plain forward pass and
    // gives the old output.
    rig.Bool("Learn") = 0;
    rig.Work(-1, 0);
    EXPECT_NEAR(rig.OutDec("Output"), 100 * r.before, 1e-10) << "no edge yet";
    rig.Bool("Learn") = 1;
    rig.Work(-1, 0);
    EXPECT_NEAR(rig.OutDec("Output"), 100 * r.after, 1e-10) << r.constants;
    // With AutoLearnThreshold 0 there is no automatic learning, and Error stays 0 even on the run
    // that learned.
    EXPECT_EQ(rig.OutDec("Error"), 0);
    EXPECT_EQ(rig.OutBool("Learning"), 1) << "stays set without automatic learning";
    rig.Work(-1, 0);
    EXPECT_NEAR(rig.OutDec("Output"), 100 * r.after, 1e-10) << "Learn held: no second edge";
  }
}

TEST(NeuralNetwork, AutomaticLearningRunsUntilTheErrorIsWithinTheThreshold) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_NeuralNetwork, R"("LearningRate": 0.5, "AutoLearnThreshold": 0.01)")), 0);
  FixedWeights(rig.family<Logics_NeuralNetwork>()->network);
  SetInputs(rig, {0.2, 0.4, 0.6, 0.8, 1, 0, 0.5, 0.1});
  rig.Dec("Expected") = 70;
  rig.Bool("Learn") = 1;
  rig.Work(-1, 0);  // the edge
  EXPECT_EQ(rig.OutBool("Learning"), 1);
  rig.Bool("Learn") = 0;  // learning goes on without the input
  int runs = 0;
  double lastError = 1e9;
  // The limit of 2000 runs ends the loop if the error never gets small enough; the check on
  // Learning after the loop then reports it.
  while (rig.OutBool("Learning") == 1 && runs < 2000) {
    rig.Work(-1, 0);
    ++runs;
    if (rig.OutBool("Learning") == 1) {
      // The run that brings the error within the threshold also clears Learning, so a run that
      // leaves it set must still show a larger error. The error may not grow from run to run; 1e-9
      // allows for rounding.
      EXPECT_GT(std::fabs(rig.OutDec("Error")), 0.01);
      EXPECT_LE(std::fabs(rig.OutDec("Error")), lastError + 1e-9) << "run " << runs;
      lastError = std::fabs(rig.OutDec("Error"));
    }
  }
  EXPECT_GT(runs, 1);
  ASSERT_EQ(rig.OutBool("Learning"), 0) << "after " << runs << " runs";
  EXPECT_LE(std::fabs(rig.OutDec("Error")), 0.01);
  EXPECT_NEAR(rig.OutDec("Output"), 70, 0.01);
  // Once learning has ended, the next run puts Error back to 0 instead of holding the last value.
  rig.Work(-1, 0);  // no more learning
  EXPECT_EQ(rig.OutDec("Error"), 0);
  EXPECT_EQ(rig.OutBool("Learning"), 0);
}

TEST(NeuralNetwork, ExpectedIsLimitedToTheOutputRange) {
  // One value above and one below the 0..100 range of Output. The sigmoid only approaches its
  // ends, so the final checks ask for more than 98 or less than 2, not for equality.
  for (double expected : {150.0, -5.0}) {
    BlockRig rig;
    ASSERT_EQ(rig.Build(BlockRig::Object(k_NeuralNetwork,
                                         R"("LearningRate": 2, "LearnIterations": 1000, "AutoLearnThreshold": 0)")),
              0);
    SetInputs(rig, {1, 0, 1, 0, 1, 0, 1, 0});
    rig.Dec("Expected") = expected;
    for (int edge = 0; edge < 10; ++edge) {
      rig.Bool("Learn") = 1;
      rig.Work(-1, 0);
      // The run with Learn at 0 prepares the next edge; without it only the first pass of the loop
      // would learn.
      rig.Bool("Learn") = 0;
      rig.Work(-1, 0);
      EXPECT_GE(rig.OutDec("Output"), 0);
      EXPECT_LE(rig.OutDec("Output"), 100);
    }
    if (expected > 100) {
      EXPECT_GT(rig.OutDec("Output"), 98);
    } else {
      EXPECT_LT(rig.OutDec("Output"), 2);
    }
  }
}

TEST(NeuralNetwork, LearnIterationsAreLimited) {
  // The value is pasted into the JSON as it stands, so the last row is a JSON string and the
  // others are numbers. Results are whole parts held to 1..1000: 37.9 gives 37, and 1e30, far
  // beyond int32_t, must still give 1000.
  struct Row {
    const char* value;
    int32_t iterations;
  } rows[] = {{"5000", 1000}, {"0", 1},       {"-3", 1},
              {"37.9", 37},   {"1e30", 1000}, {"\"nan\"", 50}};  // a non-finite text is no parameter: the default 50
  for (const Row& r : rows) {
    BlockRig rig;
    ASSERT_EQ(rig.Build(BlockRig::Object(k_NeuralNetwork, std::string("\"LearnIterations\": ") + r.value)), 0);
    EXPECT_EQ(rig.family<Logics_NeuralNetwork>()->learnIterations, r.iterations) << r.value;
  }
}

// Non-finite texts are no parameter at all: the default sizes (1 layer of 2) are built.
TEST(NeuralNetwork, NonFiniteSizeTextsKeepTheDefaults) {
  for (const char* constants :
       {R"("HiddenLayers": "nan", "HiddenSize": 2)", R"("HiddenLayers": 1, "HiddenSize": "inf")"}) {
    BlockRig rig;
    ASSERT_EQ(rig.Build(BlockRig::Object(k_NeuralNetwork, constants)), 0) << constants;
    ASSERT_NE(rig.family<Logics_NeuralNetwork>()->network, nullptr) << constants;
    EXPECT_EQ(rig.family<Logics_NeuralNetwork>()->network->hidden_layers, 1) << constants;
    EXPECT_EQ(rig.family<Logics_NeuralNetwork>()->network->hidden, 2) << constants;
  }
}

TEST(NeuralNetwork, BadSizesGiveNoNetworkAndABlockAtRest) {
  // Negative or zero sizes, single sizes that are far too large, and a last row whose sizes are
  // modest but whose product is not: 60 layers of 1000 need about 59 million weights.
  const char* rows[] = {
      R"("HiddenLayers": -1)",
      R"("HiddenLayers": 1, "HiddenSize": 0)",
      R"("HiddenLayers": 3, "HiddenSize": -2)",
      R"("HiddenLayers": 1e12, "HiddenSize": 2)",
      R"("HiddenLayers": 1, "HiddenSize": 1e9)",
      R"("HiddenLayers": 60, "HiddenSize": 1000)",
  };
  for (const char* constants : rows) {
    BlockRig rig;
    // Capturing has to begin before Build, because the message is printed while the block is
    // built. Build itself still returns 0.
    CaptureStdout out;
    ASSERT_EQ(rig.Build(BlockRig::Object(k_NeuralNetwork, constants)), 0) << constants;
    EXPECT_NE(out.Take().find("NeuralNetwork: no network for HiddenLayers"), std::string::npos) << constants;
    EXPECT_EQ(rig.family<Logics_NeuralNetwork>()->network, nullptr) << constants;
    SetInputs(rig, {1, 1, 1, 1, 1, 1, 1, 1});
    rig.Dec("Expected") = 50;
    // A Learn edge with valid inputs and Expected: without a network the run must neither compute
    // nor start learning.
    rig.Bool("Learn") = 1;
    rig.Work(-1, 0);
    EXPECT_EQ(rig.OutDec("Output"), 0);
    EXPECT_EQ(rig.OutBool("Learning"), 0);
  }
}

TEST(NeuralNetwork, NotANumberIsNeverLearned) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_NeuralNetwork, R"("AutoLearnThreshold": 0)")), 0);
  SetInputs(rig, {1, 2, 3, 4, 5, 6, 7, 8});
  rig.Work(-1, 0);
  const double before = rig.OutDec("Output");
  rig.Dec("Expected") = std::nan("");
  rig.Bool("Learn") = 1;
  rig.Work(-1, 0);
  rig.Dec("Expected") = 50;
  rig.Bool("Learn") = 0;
  rig.Work(-1, 0);
  // Compared exactly, so the slightest change of the weights by the NaN edge would show. A NaN
  // output would fail too, since NaN equals nothing.
  EXPECT_EQ(rig.OutDec("Output"), before);
  rig.Dec("Input3") = std::nan("");
  rig.Bool("Learn") = 1;
  rig.Work(-1, 0);
  rig.Dec("Input3") = 3;
  // Learn is still held at 1, so this is no new edge: the run only computes the output for the
  // restored inputs.
  rig.Work(-1, 0);
  EXPECT_EQ(rig.OutDec("Output"), before);
  EXPECT_FALSE(std::isnan(rig.family<Logics_NeuralNetwork>()->network->weight[0]));
}

TEST(NeuralNetwork, WeightsComeFromItsOwnGeneratorAndDifferPerLoad) {
  srand(4242);
  // Remembers the first number after seed 4242 and seeds again. If rand() still returns this
  // number after two builds, nothing has reseeded the shared generator or drawn from it.
  const int first = rand();
  srand(4242);
  BlockRig a;
  ASSERT_EQ(a.Build(BlockRig::Object(k_NeuralNetwork)), 0);
  BlockRig b;
  ASSERT_EQ(b.Build(BlockRig::Object(k_NeuralNetwork)), 0);  // the same second
  EXPECT_EQ(rand(), first) << "building blocks reseeded or drew from the process-wide generator";
  const genann* na = a.family<Logics_NeuralNetwork>()->network;
  const genann* nb = b.family<Logics_NeuralNetwork>()->network;
  bool differ = false;
  for (int i = 0; i < na->total_weights; ++i) differ = differ || na->weight[i] != nb->weight[i];
  EXPECT_TRUE(differ);
  const double w0 = na->weight[0];
  ASSERT_EQ(a.Rebuild(), 0);
  EXPECT_NE(a.family<Logics_NeuralNetwork>()->network->weight[0], w0) << "a reload starts afresh";
}

// A network at the weight cap trains at most Logics_NeuralNetwork_MaxWeightUpdatesPerRun
// weight updates in one run, so that one run stays short; the rest of the
// learning run follows in the next runs, with the same result as in one go.
// Building it says so in one line.
TEST(NeuralNetwork, LearningRunAtTheWeightCapIsSpreadOverRuns) {
  BlockRig rig;
  CaptureStdout out;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_NeuralNetwork, R"("HiddenLayers": 2, "HiddenSize": 250,
                                      "LearnIterations": 1000, "AutoLearnThreshold": 0)")),
            0);
  genann* net = rig.family<Logics_NeuralNetwork>()->network;
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(net->total_weights, 65251);
  const std::string log = out.Take();
  EXPECT_EQ(CountText(log, "NeuralNetwork: block 1 of 65251 weights trains 8 of its 1000 learning iterations per run"),
            1u)
      << log;
  // 8 * 65251 = 522008 updates fit into one run and a ninth pass would not; the division drops the
  // remainder.
  const int perRun = static_cast<int>(Logics_NeuralNetwork_MaxWeightUpdatesPerRun / 65251);
  ASSERT_EQ(perRun, 8);

  // A network of the same shape and weights, trained directly through genann without pauses. It is
  // the reference for the block's spread-out learning.
  genann_ptr twin(genann_init(8, 2, 250, 1));
  std::copy(net->weight, net->weight + net->total_weights, twin->weight);
  const double x[8] = {0.5, -1, 2, 0, 0.25, -0.75, 1.5, 3};
  SetInputs(rig, x);
  rig.Dec("Expected") = 80;
  const double t = 0.8;
  // Exact equality, not a tolerance: the block must make the same updates in the same order as the
  // twin.
  auto same = [&] { return std::equal(net->weight, net->weight + net->total_weights, twin->weight); };

  rig.Bool("Learn") = 1;
  rig.Work(-1, 0);
  for (int i = 0; i < perRun; ++i) genann_train(twin.get(), x, &t, 0.1);
  EXPECT_TRUE(same()) << "the first run trains " << perRun << " steps";
  EXPECT_EQ(rig.OutBool("Learning"), 1);
  EXPECT_DOUBLE_EQ(rig.OutDec("Output"), 100 * *genann_run(twin.get(), x));

  rig.Bool("Learn") = 0;  // the learning run goes on without the edge
  // Rounded up: (1000 + 7) / 8 = 125 runs. The first has already happened, so the loop adds 124
  // runs with the remaining 992 steps.
  const int runs = (1000 + perRun - 1) / perRun;
  for (int r = 1; r < runs; ++r) rig.Work(-1, 0);
  for (int i = perRun; i < 1000; ++i) genann_train(twin.get(), x, &t, 0.1);
  EXPECT_TRUE(same()) << "1000 steps in " << runs << " runs";
  rig.Work(-1, 0);
  EXPECT_TRUE(same()) << "and not one more";
  EXPECT_EQ(rig.OutBool("Learning"), 1);
  EXPECT_DOUBLE_EQ(rig.OutDec("Output"), 100 * *genann_run(twin.get(), x));
  EXPECT_EQ(rig.OutDec("Error"), 0);
}

// XOR on Input1 and Input2, one Learn edge per sample, from fixed weights.
TEST(NeuralNetwork, LearnsXorOnEdges) {
  BlockRig rig;
  ASSERT_EQ(rig.Build(BlockRig::Object(k_NeuralNetwork, R"("HiddenSize": 4, "LearningRate": 3,
                                      "LearnIterations": 10, "AutoLearnThreshold": 0)")),
            0);
  genann_randomize(rig.family<Logics_NeuralNetwork>()->network, 2024);
  const double in[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  const double out[4] = {0, 100, 100, 0};
  // Inputs at zero add nothing to any neuron, which leaves the two XOR inputs and the biases.
  for (int i = 3; i <= 8; ++i) rig.Dec("Input" + std::to_string(i)) = 0;
  for (int epoch = 0; epoch < 500; ++epoch) {
    for (int s = 0; s < 4; ++s) {
      rig.Dec("Input1") = in[s][0];
      rig.Dec("Input2") = in[s][1];
      rig.Dec("Expected") = out[s];
      // Ten iterations on 41 weights are far below the limit per run, so each edge finishes its
      // learning before the next sample replaces the inputs. In all, 2000 edges make 20000
      // training passes.
      rig.Bool("Learn") = 1;
      rig.Work(-1, 0);
      rig.Bool("Learn") = 0;
      rig.Work(-1, 0);
    }
  }
  for (int s = 0; s < 4; ++s) {
    rig.Dec("Input1") = in[s][0];
    rig.Dec("Input2") = in[s][1];
    rig.Work(-1, 0);
    EXPECT_NEAR(rig.OutDec("Output"), out[s], 10) << in[s][0] << " xor " << in[s][1];
  }
}

}  // namespace
