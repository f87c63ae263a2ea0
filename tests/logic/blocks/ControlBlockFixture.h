// The fixture of the control-block tests (regulators, sequencing, dimmer): the
// shared BlockBench (BlockFixture.h) with the short forms these tests use.
// Blocks are built through the factory (LogicsBlock_Initialize) and join the
// bench's application, inputs are wired to values the test owns, outputs are
// read by pin, and runs go through ops.Work (BlockBench::Run: pulse, then the
// clock the test passes in).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "logic/LogicsBlock.h"
#include "tests/logic/blocks/BlockFixture.h"

class ControlBlockFixture : public ::testing::Test, public BlockBench {
 protected:
  // A block of that type whose "constant" object is the given JSON text; none
  // (and a test failure) when the text does not parse or the factory refuses it.
  LogicsBlock* Build(uint32_t type, const char* constant = "{}") {
    json_t* object = Parse(BlockJson(type, constant));
    return object != nullptr ? Initialize(object) : nullptr;
  }

  // Builds the same block object again (a reload): the old record is disposed.
  LogicsBlock* Rebuild(LogicsBlock* block) {
    json_t* object = block->object;
    LinkedList_Remove(&app_.blocks, block);
    LogicsBlock_Dispose(block);
    return Initialize(object);
  }

  // Helpers free functions of a test may use as well.
 public:
  template <class T>
  static T* Family(LogicsBlock* block) {
    return static_cast<T*>(block->data);
  }

  // The input slot of pin now holds the address of value (none disconnects).
  static void ConnectDec(LogicsBlock* block, const char* pin, double* value) { Wire(block, LogicsPin_DEC, pin, value); }
  static void ConnectBool(LogicsBlock* block, const char* pin, uint8_t* value) {
    Wire(block, LogicsPin_BOOL, pin, value);
  }

  using BlockBench::Run;  // the bench's, not the one ::testing::Test has

  // The current value of an output pin (the test fails when there is none).
  static double Dec(LogicsBlock* block, const char* pin) { return OutDec(block, pin); }
  static uint8_t Bool(LogicsBlock* block, const char* pin) { return OutBool(block, pin); }

 private:
  LogicsBlock* Initialize(json_t* object) {
    LogicsBlock* block = nullptr;
    int rc = Join(object, &block);
    EXPECT_EQ(rc, 0) << "the factory refused " << JanssonText(json_dumps(object, JSON_COMPACT)).get();
    return rc == 0 ? block : nullptr;
  }
};

// The fixture of one regulator family's tests: blocks of type Type with their
// Temperature wired to temp_ (20 until the test moves it), and the family
// record Record behind a block.
template <uint32_t Type, class Record>
class RegulatorFixture : public ControlBlockFixture {
 protected:
  LogicsBlock* Pid(const char* constant) {
    LogicsBlock* b = Build(Type, constant);
    if (b != nullptr) ConnectDec(b, "Temperature", &temp_);
    return b;
  }
  static Record* Rec(LogicsBlock* b) { return Family<Record>(b); }
  double temp_ = 20;
};
