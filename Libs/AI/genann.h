// A small feed-forward neural network trained by back-propagation: inputs,
// any number of equal hidden layers, outputs. Every neuron's first weight is
// its bias, applied to a constant input of -1. The record and its three arrays
// (weights, neuron outputs, deltas) are one allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

using genann_actfun = double (*)(double);

// Size limits checked before anything is allocated: sizes come from
// application documents, and one training pass walks every weight.
inline constexpr int genann_MaxInputs = 256;
inline constexpr int genann_MaxOutputs = 256;
inline constexpr int genann_MaxHiddenLayers = 64;
inline constexpr int genann_MaxHidden = 1024;
inline constexpr size_t genann_MaxWeights = 65536;

struct genann {
  int inputs;                       // neurons of the input layer
  int hidden_layers;                // hidden layers (0: outputs straight from inputs)
  int hidden;                       // neurons per hidden layer
  int outputs;                      // neurons of the output layer
  int total_weights;                // length of weight
  int total_neurons;                // length of output: inputs, each hidden layer, outputs
  genann_actfun activation_hidden;  // activation of every hidden neuron
  genann_actfun activation_output;  // activation of every output neuron
  double* weight;                   // neuron by neuron: [bias, one weight per neuron of the layer before]
  double* output;                   // current output of every neuron (inputs first)
  double* delta;                    // back-propagated error of every non-input neuron
};

// 0 for x < -45, 1 for x > 45, otherwise 1 / (1 + e^-x).
double genann_act_sigmoid(double x);
// x.
double genann_act_linear(double x);

// Weights and neurons of a network of these sizes into the out parameters:
// true when the sizes are valid (inputs and outputs 1 to their limits, hidden
// layers 0 to its limit, at least one neuron per hidden layer when there are
// hidden layers) and the counts stay within genann_MaxWeights; false otherwise.
bool genann_sizes(int inputs, int hidden_layers, int hidden, int outputs, size_t* weights, size_t* neurons);

// A network with every weight 0 and sigmoid activations; none when the sizes
// are refused by genann_sizes or memory runs out. With no hidden layers the
// hidden size is ignored (stored as 0).
genann* genann_init(int inputs, int hidden_layers, int hidden, int outputs);
// Every weight uniform in [-0.5, 0.5] from a generator of the network's own
// seeded with seed (the process-wide generator is left alone).
void genann_randomize(genann* ann, uint64_t seed);
// Forward pass: copies the inputs (ann->inputs values) into the first neuron
// outputs and computes every layer; returns the first output value, or none
// when the pass did not use exactly total_weights weights and fill exactly
// total_neurons neurons (a record whose counts disagree with its layout).
const double* genann_run(genann* ann, const double* inputs);
// One back-propagation step towards desired (ann->outputs values) with
// learning rate rate: forward pass, deltas from the output layer back, then
// weight updates from the output layer back. Changes no weight when the
// forward pass gives none.
void genann_train(genann* ann, const double* inputs, const double* desired, double rate);
// Frees the network; none is allowed.
void genann_free(genann* ann);

struct genann_deleter {
  void operator()(genann* ann) const { genann_free(ann); }
};
using genann_ptr = std::unique_ptr<genann, genann_deleter>;
