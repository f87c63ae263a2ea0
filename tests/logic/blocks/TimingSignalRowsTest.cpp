// The factory rows of the filter, signal, counter, solar, actuator-timing and
// neural-network families: each type number builds its family with the pulse
// divisor of its row.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "BlockRig.h"
#include "logic/LogicsBlockFactory.h"

namespace {

TEST(BlockFactory, TimingAndSignalFamiliesAreBuiltWithTheirDivisors) {
  struct Row {
    uint32_t type;
    const char* name;
    // Solar is the only row here with 1. The value is checked twice below, in the factory row and
    // in the built block, since the block holds its own copy.
    int32_t pulseDivisor;
  } rows[] = {
      {602, "Pulser", 0},         {606, "PWM", 0},          {607, "IncreaseDecrease", 0},
      {609, "Solar", 1},          {614, "MinOnMinOff", 0},  {615, "PreheatPlanner", 0},
      {706, "PulseCounter", 0},   {709, "Damper", 0},       {712, "InstantaneousCounter", 0},
      {713, "SineWave", 0},       {714, "AnalogFilter", 0}, {1304, "MoldRisk", 0},
      {1501, "NeuralNetwork", 0},
  };
  for (const Row& r : rows) {
    const LogicsBlockType* row = LogicsBlockFactory_Find(r.type);
    ASSERT_NE(row, nullptr) << r.type;
    EXPECT_STREQ(row->name, r.name);
    EXPECT_NE(row->initialize, nullptr) << r.name;
    EXPECT_EQ(row->pulseDivisor, r.pulseDivisor) << r.name;

    BlockRig rig;
    // The capture has to start before Build, which prints the line. The expected text can only be
    // composed afterwards, because it contains the block's address.
    CaptureStdout out;
    ASSERT_EQ(rig.Build(BlockRig::Object(r.type)), 0) << r.name;
    char line[96];
    snprintf(line, sizeof line, "Loaded block type #%u as blockID #1 into %p\r\n", r.type,
             static_cast<void*>(rig.block()));
    EXPECT_NE(out.Take().find(line), std::string::npos) << r.name;
    EXPECT_EQ(rig.block()->pulseDivisor, r.pulseDivisor) << r.name;
    // The cast reads the first bytes of the block's data as a pointer to its LogicsBlock. A family
    // whose data struct starts with another member fails here.
    EXPECT_EQ(*static_cast<LogicsBlock**>(rig.block()->data), rig.block()) << r.name << ": back pointer first";
    EXPECT_NE(rig.block()->ops.Work, nullptr) << r.name;
  }
}

}  // namespace
