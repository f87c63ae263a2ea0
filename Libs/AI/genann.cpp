#include "Libs/AI/genann.h"

#include <cmath>
#include <cstdlib>
#include <random>

double genann_act_sigmoid(double x) {
  if (x < -45.0) return 0;
  if (x > 45.0) return 1;
  return 1.0 / (1.0 + std::exp(-x));
}

double genann_act_linear(double x) { return x; }

namespace {

// a * b + c into out, false when it exceeds the weight limit (each factor is
// already capped, so the products cannot wrap a size_t).
bool MulAdd(size_t a, size_t b, size_t c, size_t* out) {
  if (a != 0 && b > genann_MaxWeights / a) return false;
  size_t v = a * b;
  if (v > genann_MaxWeights - c) return false;
  *out = v + c;
  return true;
}

// Offset of the first weight of hidden layer h (0-based); h = hidden_layers
// gives the first weight of the output layer.
size_t LayerWeights(const genann* ann, int h) {
  if (h == 0) return 0;
  const size_t in = static_cast<size_t>(ann->inputs) + 1;
  const size_t hid = static_cast<size_t>(ann->hidden);
  return in * hid + (hid + 1) * hid * static_cast<size_t>(h - 1);
}

// Output of the neuron feeding weight k + 1 of a neuron of layer h: the
// inputs for the first layer, else the layer before.
const double* LayerInputs(const genann* ann, int h) {
  if (h == 0) return ann->output;
  return ann->output + ann->inputs + static_cast<ptrdiff_t>(ann->hidden) * (h - 1);
}

// One layer of n neurons over m inputs: the weight after the layer's last.
const double* RunLayer(const double* w, const double* in, int m, double* out, int n, genann_actfun act) {
  for (int j = 0; j < n; ++j) {
    double sum = *w++ * -1.0;
    for (int k = 0; k < m; ++k) sum += *w++ * in[k];
    *out++ = act(sum);
  }
  return w;
}

// Weight updates of one layer of n neurons over m inputs.
void TrainLayer(double* w, const double* in, int m, const double* d, int n, double rate) {
  for (int j = 0; j < n; ++j, ++d) {
    *w++ += *d * rate * -1.0;
    for (int k = 0; k < m; ++k) *w++ += *d * rate * in[k];
  }
}

}  // namespace

bool genann_sizes(int inputs, int hidden_layers, int hidden, int outputs, size_t* weights, size_t* neurons) {
  if (inputs < 1 || inputs > genann_MaxInputs) return false;
  if (outputs < 1 || outputs > genann_MaxOutputs) return false;
  if (hidden_layers < 0 || hidden_layers > genann_MaxHiddenLayers) return false;
  const size_t in = static_cast<size_t>(inputs);
  const size_t out = static_cast<size_t>(outputs);
  if (hidden_layers == 0) {
    *weights = (in + 1) * out;
    *neurons = in + out;
    return *weights <= genann_MaxWeights;
  }
  if (hidden < 1 || hidden > genann_MaxHidden) return false;
  const size_t hid = static_cast<size_t>(hidden);
  const size_t layers = static_cast<size_t>(hidden_layers);
  size_t w = 0;
  if (!MulAdd(in + 1, hid, 0, &w)) return false;                  // first hidden layer
  if (!MulAdd((hid + 1) * hid, layers - 1, w, &w)) return false;  // further hidden layers
  if (!MulAdd(hid + 1, out, w, &w)) return false;                 // output layer
  *weights = w;
  *neurons = in + hid * layers + out;
  return true;
}

genann* genann_init(int inputs, int hidden_layers, int hidden, int outputs) {
  if (hidden_layers == 0) hidden = 0;
  size_t weights = 0;
  size_t neurons = 0;
  if (!genann_sizes(inputs, hidden_layers, hidden, outputs, &weights, &neurons)) return nullptr;
  const size_t deltas = neurons - static_cast<size_t>(inputs);
  const size_t doubles = weights + neurons + deltas;
  void* memory = std::calloc(1, sizeof(genann) + doubles * sizeof(double));
  if (memory == nullptr) return nullptr;
  auto* ann = static_cast<genann*>(memory);
  ann->inputs = inputs;
  ann->hidden_layers = hidden_layers;
  ann->hidden = hidden;
  ann->outputs = outputs;
  ann->total_weights = static_cast<int>(weights);
  ann->total_neurons = static_cast<int>(neurons);
  ann->activation_hidden = genann_act_sigmoid;
  ann->activation_output = genann_act_sigmoid;
  ann->weight = reinterpret_cast<double*>(ann + 1);
  ann->output = ann->weight + weights;
  ann->delta = ann->output + neurons;
  return ann;
}

void genann_randomize(genann* ann, uint64_t seed) {
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed ^ (seed >> 32)));
  for (int i = 0; i < ann->total_weights; ++i) {
    // 31 random bits over 2^31 - 1: [0, 1], then centred.
    ann->weight[i] = static_cast<double>(rng() >> 1) / 2147483647.0 - 0.5;
  }
}

const double* genann_run(genann* ann, const double* inputs) {
  for (int k = 0; k < ann->inputs; ++k) ann->output[k] = inputs[k];
  const int L = ann->hidden_layers;
  const int H = ann->hidden;
  // Each layer must start where the one before ended, and the walk must end
  // on the record's counts: every weight used once, every neuron filled once.
  const double* w = ann->weight;
  for (int h = 0; h <= L; ++h) {
    const bool last = h == L;
    if (w != ann->weight + LayerWeights(ann, h)) return nullptr;
    w = RunLayer(w, LayerInputs(ann, h), h == 0 ? ann->inputs : H,
                 ann->output + ann->inputs + static_cast<ptrdiff_t>(H) * h, last ? ann->outputs : H,
                 last ? ann->activation_output : ann->activation_hidden);
  }
  const ptrdiff_t filled = ann->inputs + static_cast<ptrdiff_t>(H) * L + ann->outputs;
  if (w - ann->weight != ann->total_weights || filled != ann->total_neurons) return nullptr;
  return ann->output + ann->inputs + static_cast<ptrdiff_t>(H) * L;
}

void genann_train(genann* ann, const double* inputs, const double* desired, double rate) {
  if (genann_run(ann, inputs) == nullptr) return;
  const int L = ann->hidden_layers;
  const int H = ann->hidden;

  // Output deltas.
  {
    const double* o = ann->output + ann->inputs + static_cast<ptrdiff_t>(H) * L;
    double* d = ann->delta + static_cast<ptrdiff_t>(H) * L;
    const bool linear = ann->activation_output == genann_act_linear;
    for (int j = 0; j < ann->outputs; ++j) {
      const double err = desired[j] - o[j];
      d[j] = linear ? err : err * o[j] * (1.0 - o[j]);
    }
  }

  // Hidden deltas, from the last hidden layer back to the first, through the
  // weights (not yet updated) that join each neuron to the layer after it.
  for (int h = L - 1; h >= 0; --h) {
    const double* o = ann->output + ann->inputs + static_cast<ptrdiff_t>(H) * h;
    double* d = ann->delta + static_cast<ptrdiff_t>(H) * h;
    const double* next = ann->delta + static_cast<ptrdiff_t>(H) * (h + 1);
    const double* ww = ann->weight + LayerWeights(ann, h + 1);
    const int nextCount = h == L - 1 ? ann->outputs : H;
    for (int j = 0; j < H; ++j) {
      double sum = 0;
      for (int k = 0; k < nextCount; ++k) sum += next[k] * ww[static_cast<ptrdiff_t>(k) * (H + 1) + (j + 1)];
      d[j] = o[j] * (1.0 - o[j]) * sum;
    }
  }

  // Weight updates, output layer first.
  TrainLayer(ann->weight + LayerWeights(ann, L), LayerInputs(ann, L), L == 0 ? ann->inputs : H,
             ann->delta + static_cast<ptrdiff_t>(H) * L, ann->outputs, rate);
  for (int h = L - 1; h >= 0; --h) {
    TrainLayer(ann->weight + LayerWeights(ann, h), LayerInputs(ann, h), h == 0 ? ann->inputs : H,
               ann->delta + static_cast<ptrdiff_t>(H) * h, H, rate);
  }
}

void genann_free(genann* ann) { std::free(ann); }
