// A fixture for block-family tests: builds single blocks through the factory
// (LogicsBlock_Initialize) in a bare application without engine or settings,
// wires their input pins to values the test owns, reads their outputs by pin
// and runs them through ops.Work on a clock the test passes in. Everything
// built is disposed at the end of the test.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "logic/LogicsApp.h"
#include "logic/LogicsBlock.h"

class ControlBlockFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (LogicsBlock* b : blocks_) LogicsBlock_Dispose(b);
    blocks_.clear();
    for (json_t* o : objects_) json_decref(o);
    objects_.clear();
  }

  // A block of that type whose "constant" object is the given JSON text; a
  // "persistent" object and a settings entry can be added with BuildObject.
  LogicsBlock* Build(uint32_t type, const char* constant = "{}") {
    char uuid[37];
    snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012u", ++counter_);
    std::string json = "{\"id\":" + std::to_string(counter_) + ",\"type\":" + std::to_string(type) +
                       ",\"uuid\":\"" + uuid + "\",\"constant\":" + constant + "}";
    return BuildObject(json);
  }

  // A block from a whole block object in JSON text; none (and a test failure)
  // when the text does not parse or the factory refuses it.
  LogicsBlock* BuildObject(const std::string& json) {
    json_error_t error;
    json_t* object = json_loads(json.c_str(), 0, &error);
    if (object == nullptr) {
      ADD_FAILURE() << "bad block JSON: " << error.text << " in " << json;
      return nullptr;
    }
    objects_.push_back(object);
    LogicsBlock* block = nullptr;
    int rc = LogicsBlock_Initialize(&app_, object, &block);
    EXPECT_EQ(rc, 0) << json;
    if (rc != 0) return nullptr;
    blocks_.push_back(block);
    return block;
  }

  // Builds the same block object again (a reload): the old record is disposed.
  LogicsBlock* Rebuild(LogicsBlock* block) {
    json_t* object = block->object;
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (*it == block) {
        blocks_.erase(it);
        break;
      }
    }
    LogicsBlock_Dispose(block);
    LogicsBlock* again = nullptr;
    EXPECT_EQ(LogicsBlock_Initialize(&app_, object, &again), 0);
    if (again != nullptr) blocks_.push_back(again);
    return again;
  }

  // Helpers free functions of a test may use as well.
 public:
  template <class T>
  static T* Family(LogicsBlock* block) {
    return static_cast<T*>(block->data);
  }

  // The input slot of pin now holds the address of value (none disconnects).
  static void Connect(LogicsBlock* block, const char* kind, const char* pin, void* value) {
    LogicsSlot* slot = nullptr;
    ASSERT_EQ(block->ops.GetInputPtr(block->data, kind, pin, &slot), 1) << kind << " input " << pin;
    *slot = value;
  }
  static void ConnectDec(LogicsBlock* block, const char* pin, double* value) {
    Connect(block, LogicsPin_DEC, pin, value);
  }
  static void ConnectBool(LogicsBlock* block, const char* pin, uint8_t* value) {
    Connect(block, LogicsPin_BOOL, pin, value);
  }

  // The current value of an output pin (the test fails when there is none).
  static double Dec(LogicsBlock* block, const char* pin) {
    void* at = nullptr;
    EXPECT_EQ(block->ops.GetOutputPtr(block->data, LogicsPin_DEC, pin, &at), 1) << "DEC output " << pin;
    return at != nullptr ? *static_cast<const double*>(at) : -12345.0;
  }
  static uint8_t Bool(LogicsBlock* block, const char* pin) {
    void* at = nullptr;
    EXPECT_EQ(block->ops.GetOutputPtr(block->data, LogicsPin_BOOL, pin, &at), 1) << "BOOL output " << pin;
    return at != nullptr ? *static_cast<const uint8_t*>(at) : 0xEE;
  }
  static bool HasOutput(LogicsBlock* block, const char* kind, const char* pin) {
    void* at = nullptr;
    return block->ops.GetOutputPtr(block->data, kind, pin, &at) == 1;
  }
  static bool HasInput(LogicsBlock* block, const char* kind, const char* pin) {
    LogicsSlot* at = nullptr;
    return block->ops.GetInputPtr(block->data, kind, pin, &at) == 1;
  }

  // One run of the block at application time now (pulse -1: no pulse).
  static void Run(LogicsBlock* block, double now, int32_t pulse = -1) { block->ops.Work(block->data, pulse, now); }

 protected:
  LogicsApp app_{};  // no engine, no settings document, no template import

 private:
  std::vector<LogicsBlock*> blocks_;
  std::vector<json_t*> objects_;
  unsigned counter_ = 0;
};
