// The NeuralNetwork block (1501, every turn): a small feed-forward network
// with eight inputs and one output, its Output in percent. On a rising edge of
// Learn it trains towards Expected, and with a positive AutoLearnThreshold it
// keeps training on the following runs until its error is within it. A
// large network spreads a learning run over several runs (at most
// Logics_NeuralNetwork_MaxWeightUpdatesPerRun weight updates a run). The
// weights live only in memory: every load starts from new random weights.
#pragma once

#include <cstdint>

#include "Libs/AI/genann.h"
#include "logic/LogicsBlock.h"

inline constexpr int Logics_NeuralNetwork_Inputs = 8;
inline constexpr int Logics_NeuralNetwork_MaxIterations = 1000;
// Weight updates one run may train (training steps times weights): a network
// near the weight cap spreads a learning run over several runs, so that a run
// of one block stays within about a millisecond or two.
inline constexpr int64_t Logics_NeuralNetwork_MaxWeightUpdatesPerRun = int64_t{1} << 19;

struct Logics_NeuralNetwork {
  LogicsBlock* block;
  LogicsSlot inInput[Logics_NeuralNetwork_Inputs];  // "Input1" ... "Input8" DEC, used unscaled
  LogicsSlot inExpected;                            // "Expected" DEC, percent
  LogicsSlot inLearn;                               // "Learn" BOOL
  double output;                                    // "Output", percent
  double error;                                     // "Error", percentage points of the last automatic learning run
  uint8_t learning;                                 // "Learning" BOOL
  double hiddenLayers;                              // as read (used as a whole number)
  double hiddenSize;                                // as read (used as a whole number)
  int32_t learnIterations;                          // training passes per learning run, 1 ... 1000
  double learningRate;
  double autoLearnThreshold;  // <= 0: no automatic learning
  genann* network;            // owned; none when the sizes were refused or memory ran out
  uint8_t learnEdge;          // Learn seen at 1
  uint8_t autoLearning;       // training goes on in the following runs
  int32_t pendingSteps;       // training steps of the learning run under way still to do (spread over runs)
};

// Initialiser of the factory table: 0 (also when the sizes are refused: the
// block then stays at rest, which is logged), or -1 out of memory for the record.
int Logics_NeuralNetwork_Initialize(LogicsBlock* block);
