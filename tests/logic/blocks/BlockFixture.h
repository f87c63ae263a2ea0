// A small fixture for block-family tests: one application record with an
// engine whose storage folder lives in a temporary directory, on a virtual
// clock. Blocks are built through the factory from JSON block objects; their
// inputs are wired to values the test owns (the same address-in-a-slot
// connection the application makes), and outputs are read through the
// family's own GetOutputPtr.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "core/foundation/File.h"
#include "core/foundation/JSON.h"
#include "core/foundation/wString.h"
#include "logic/Logics.h"
#include "logic/LogicsApp.h"
#include "logic/LogicsBlock.h"
#include "support/TestSupport.h"

class BlockFixture : public ::testing::Test {
 protected:
  BlockFixture() {
    engine_.root = Logics_Root;
    wString_Initialize(&engine_.path, 64);
    wString_Set(&engine_.path, (dir_ / "storage").c_str());
    Folder_Create(engine_.path.text);
    app_.engine = &engine_;
    app_.pulseInterval = 1.0;
    app_.storageInterval = 60.0;
    app_.enabled = 1;
    wString_Initialize(&app_.path, 16);
    wString_Initialize(&app_.name, 16);
  }

  ~BlockFixture() override {
    DisposeAll();
    for (wString& s : texts_) wString_Dispose(&s);
    wString_Dispose(&app_.path);
    wString_Dispose(&app_.name);
    wString_Dispose(&engine_.path);
  }

  // The uuid text of the n-th block a test builds (stable per n, so a test
  // can build "the same" block again after disposing it).
  static std::string UuidText(unsigned n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012u", n);
    return text;
  }

  // A block object of the given type with a "constant" object (JSON text) and
  // optionally a "persistent" one; uuid number n (default: the next one).
  std::string BlockJson(uint32_t type, const std::string& constant = "{}", unsigned n = 0) {
    if (n == 0) n = ++lastUuid_;
    return "{\"id\": " + std::to_string(n) + ", \"type\": " + std::to_string(type) + ", \"uuid\": \"" +
           UuidText(n) + "\", \"constant\": " + constant + "}";
  }

  // Builds a block through the factory and adds it to the application's
  // block list (so that Pass runs it and writes its storage). None when the
  // factory refuses the object.
  LogicsBlock* Build(const std::string& json) {
    json_error_t error;
    json_t* object = json_loads(json.c_str(), 0, &error);
    if (object == nullptr) {
      ADD_FAILURE() << "bad block JSON: " << error.text << " in " << json;
      return nullptr;
    }
    docs_.emplace_back(object);
    LogicsBlock* block = nullptr;
    if (LogicsBlock_Initialize(&app_, object, &block) != 0) return nullptr;
    LinkedList_AddLast(&app_.blocks, block);
    return block;
  }
  LogicsBlock* Build(uint32_t type, const std::string& constant = "{}", unsigned n = 0) {
    return Build(BlockJson(type, constant, n));
  }

  // Disposes one block (its storage object is released unwritten, as an
  // unload does).
  void Dispose(LogicsBlock* block) {
    LinkedList_Remove(&app_.blocks, block);
    LogicsBlock_Dispose(block);
  }
  void DisposeAll() {
    while (app_.blocks.count > 0) LogicsBlock_Dispose(static_cast<LogicsBlock*>(LinkedList_RemoveLast(&app_.blocks)));
    LinkedList_Dispose(&app_.blocks);
  }

  // --- inputs: values owned by the test, wired into the block's slot -----------

  LogicsSlot* Slot(LogicsBlock* block, const char* kind, const char* pin) {
    LogicsSlot* slot = nullptr;
    EXPECT_EQ(block->ops.GetInputPtr(block->data, kind, pin, &slot), 1) << "no input " << pin << " " << kind;
    return slot;
  }
  uint8_t* ConnectBool(LogicsBlock* block, const char* pin, uint8_t value = 0) {
    uint8_t* v = &bools_.emplace_back(value);
    Wire(block, LogicsPin_BOOL, pin, v);
    return v;
  }
  double* ConnectDec(LogicsBlock* block, const char* pin, double value = 0) {
    double* v = &decs_.emplace_back(value);
    Wire(block, LogicsPin_DEC, pin, v);
    return v;
  }
  wString* ConnectString(LogicsBlock* block, const char* pin, const char* value = "") {
    wString* v = &texts_.emplace_back();
    wString_Initialize(v, 16);
    wString_Set(v, value);
    Wire(block, LogicsPin_STRING, pin, v);
    return v;
  }
  // Connects an input to another block's output, as the application does.
  void Connect(LogicsBlock* to, const char* kind, const char* pin, LogicsBlock* from, const char* output) {
    Wire(to, kind, pin, OutputPtr(from, kind, output));
  }
  void Disconnect(LogicsBlock* block, const char* kind, const char* pin) { Wire(block, kind, pin, nullptr); }

  // --- outputs -------------------------------------------------------------------

  void* OutputPtr(LogicsBlock* block, const char* kind, const char* pin) {
    void* at = nullptr;
    EXPECT_EQ(block->ops.GetOutputPtr(block->data, kind, pin, &at), 1) << "no output " << pin << " " << kind;
    return at;
  }
  uint8_t OutBool(LogicsBlock* block, const char* pin = "Output") {
    void* at = OutputPtr(block, LogicsPin_BOOL, pin);
    return at != nullptr ? *static_cast<uint8_t*>(at) : 0xEE;
  }
  double OutDec(LogicsBlock* block, const char* pin = "Output") {
    void* at = OutputPtr(block, LogicsPin_DEC, pin);
    return at != nullptr ? *static_cast<double*>(at) : -12345.678;
  }
  std::string OutString(LogicsBlock* block, const char* pin = "Output") {
    void* at = OutputPtr(block, LogicsPin_STRING, pin);
    return at != nullptr ? std::string(LogicsSlot_String(at)) : "<no pin>";
  }

  // --- running -------------------------------------------------------------------

  // One run of one block.
  static void Run(LogicsBlock* block, int32_t pulse, double now) {
    ASSERT_NE(block->ops.Work, nullptr);
    block->ops.Work(block->data, pulse, now);
  }
  // One work pass of the application: storage writes that are due, then every block.
  void Pass(int32_t pulse, double now) { LogicsApp_Work(&app_, pulse, now); }

  // The storage file of the block with uuid number n.
  std::string StoragePath(unsigned n) const { return dir_ / ("storage/" + UuidText(n) + ".json"); }
  // That file as parsed JSON text (compact, sorted keys), "" when missing.
  std::string StoredText(unsigned n) {
    JanssonPtr stored(json_load_file(StoragePath(n).c_str(), 0, nullptr));
    if (!stored) return "";
    JanssonText text(json_dumps(stored.get(), JSON_COMPACT | JSON_SORT_KEYS));
    return text ? text.get() : "";
  }
  unsigned LastUuid() const { return lastUuid_; }

  VirtualClock clock_;
  TempDir dir_;
  Logics engine_{};
  LogicsApp app_{};

 private:
  void Wire(LogicsBlock* block, const char* kind, const char* pin, void* value) {
    LogicsSlot* slot = Slot(block, kind, pin);
    if (slot != nullptr) *slot = value;
  }

  std::vector<JanssonPtr> docs_;
  std::deque<uint8_t> bools_;  // deques: addresses stay put as values are added
  std::deque<double> decs_;
  std::deque<wString> texts_;
  unsigned lastUuid_ = 0;
};
