// Benches for block-family tests. BlockBench is the shared part: a
// throw-away working folder with the engine's folders (TestEngine), a bare
// application record (no path, settings or task) that the factory builds
// blocks for, and the handling every family test needs: block objects parsed
// from JSON text and kept alive, input pins wired to values the test owns
// (the same address-in-a-slot connection the application makes), outputs read
// through the family's own GetOutputPtr, and storage written the way the
// application's work pass writes it. BlockFixture is the GoogleTest fixture
// over it for tests of many blocks; BlockRig (BlockRig.h) the one-block rig.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "core/foundation/JSON.h"
#include "core/foundation/wString.h"
#include "logic/Logics.h"
#include "logic/LogicsApp.h"
#include "logic/LogicsBlock.h"
#include "logic/LogicsBlockFactory.h"
#include "tests/logic/LogicsTestFamily.h"
#include "tests/support/TestSupport.h"

class BlockBench {
 public:
  // The application's intervals are the document defaults.
  BlockBench() {
    app_.engine = engine_.get();
    app_.pulseInterval = 1.0;
    app_.storageInterval = 60.0;
    app_.enabled = 1;
    wString_Initialize(&app_.path, 16);
    wString_Initialize(&app_.name, 16);
  }
  ~BlockBench() {
    DisposeAll();
    wString_Dispose(&app_.path);
    wString_Dispose(&app_.name);
  }
  BlockBench(const BlockBench&) = delete;
  BlockBench& operator=(const BlockBench&) = delete;

  Logics* engine() { return engine_.get(); }
  LogicsApp* app() { return &app_; }  // the application blocks are built for

  // A block object parsed from JSON text, kept until the bench ends; none
  // (and a test failure) when the text does not parse.
  json_t* Parse(const std::string& json) {
    json_error_t error;
    json_t* object = json_loads(json.c_str(), 0, &error);
    if (object == nullptr) {
      ADD_FAILURE() << "bad block JSON: " << error.text << " in " << json;
      return nullptr;
    }
    objects_.emplace_back(object);
    return object;
  }

  // The uuid text of the n-th block a test builds (stable per n, so a test
  // can build "the same" block again after disposing it).
  static std::string UuidText(unsigned n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012u", n);
    return text;
  }
  // A block object of the given type with a "constant" object (JSON text);
  // uuid number n (default: the next one).
  std::string BlockJson(uint32_t type, const std::string& constant = "{}", unsigned n = 0) {
    if (n == 0) n = ++lastUuid_;
    return "{\"id\": " + std::to_string(n) + ", \"type\": " + std::to_string(type) + ", \"uuid\": \"" + UuidText(n) +
           "\", \"constant\": " + constant + "}";
  }
  unsigned LastUuid() const { return lastUuid_; }  // uuid number of the last BlockJson

  // Builds a block through the factory from a parsed object and adds it to
  // the application's block list: the factory's result (0: the block in out).
  int Join(json_t* object, LogicsBlock** out) {
    const int rc = LogicsBlock_Initialize(&app_, object, out);
    if (rc == 0) LinkedList_AddLast(&app_.blocks, *out);
    return rc;
  }

  // Disposes the blocks left in the application's list (their storage objects
  // are released unwritten, as an unload without pending changes does).
  void DisposeAll() {
    while (app_.blocks.count > 0) LogicsBlock_Dispose(static_cast<LogicsBlock*>(LinkedList_RemoveLast(&app_.blocks)));
    LinkedList_Dispose(&app_.blocks);
  }

  // --- pins: a test failure names a pin the family does not have --------------

  static bool HasOutput(LogicsBlock* block, const char* kind, const char* pin) {
    void* at = nullptr;
    return block != nullptr && block->ops.GetOutputPtr(block->data, kind, pin, &at) == 1;
  }
  static bool HasInput(LogicsBlock* block, const char* kind, const char* pin) {
    LogicsSlot* at = nullptr;
    return block != nullptr && block->ops.GetInputPtr(block->data, kind, pin, &at) == 1;
  }
  // The input slot of pin now holds value (none disconnects).
  static void Wire(LogicsBlock* block, const char* kind, const char* pin, void* value) {
    LogicsSlot* slot = nullptr;
    if (block == nullptr || block->ops.GetInputPtr(block->data, kind, pin, &slot) != 1 || slot == nullptr) {
      ADD_FAILURE() << "no " << kind << " input \"" << pin << "\"";
      return;
    }
    *slot = value;
  }
  static void* OutputPtr(LogicsBlock* block, const char* kind, const char* pin) {
    void* at = nullptr;
    if (block == nullptr || block->ops.GetOutputPtr(block->data, kind, pin, &at) != 1) {
      ADD_FAILURE() << "no " << kind << " output \"" << pin << "\"";
      return nullptr;
    }
    return at;
  }
  // Output values; a missing pin reads as a value no block produces.
  static uint8_t OutBool(LogicsBlock* block, const char* pin = "Output") {
    void* at = OutputPtr(block, LogicsPin_BOOL, pin);
    return at != nullptr ? *static_cast<const uint8_t*>(at) : 0xEE;
  }
  static double OutDec(LogicsBlock* block, const char* pin = "Output") {
    void* at = OutputPtr(block, LogicsPin_DEC, pin);
    return at != nullptr ? *static_cast<const double*>(at) : -12345.678;
  }
  static std::string OutString(LogicsBlock* block, const char* pin = "Output") {
    void* at = OutputPtr(block, LogicsPin_STRING, pin);
    return at != nullptr ? std::string(LogicsSlot_String(at)) : "<no pin>";
  }

  // --- running -----------------------------------------------------------------

  // One run of one block, arguments in the order the Work operation takes
  // them: pulse number (-1: a turn without a pulse), then the application
  // clock in seconds.
  static void Run(LogicsBlock* block, int32_t pulse, double now) {
    ASSERT_NE(block, nullptr);
    ASSERT_NE(block->ops.Work, nullptr);
    block->ops.Work(block->data, pulse, now);
  }

  // --- storage ---------------------------------------------------------------

  // Writes the storage object as a work pass past the storage interval does
  // (dirty or write-now): true when it was written.
  bool WriteStorage(LogicsBlock* block) {
    if (block->storage == nullptr || (block->storageDirty == 0 && block->storageWriteNow == 0)) return false;
    if (LogicsApp_SetBlockStorage(engine_.get(), block->uuidText, block->storage) != 0) return false;
    block->storageDirty = 0;
    block->storageWriteNow = 0;
    return true;
  }
  // The storage file of a block uuid, in the working folder.
  static std::string StoragePath(const std::string& uuidText) { return "Logics/storage/" + uuidText + ".json"; }

 protected:
  TempDir dir_{true};  // the working folder, entered for the bench's lifetime
  TestEngine engine_;  // "Logics" with its folders, in the working folder
  LogicsApp app_{};

 private:
  std::vector<JanssonPtr> objects_;
  unsigned lastUuid_ = 0;
};

// A fixture for tests of many blocks on one bare application, on a virtual
// clock. Built blocks join the application's block list, so that Pass runs
// them and writes their storage as a real work pass does.
class BlockFixture : public ::testing::Test, public BlockBench {
 protected:
  ~BlockFixture() override {
    DisposeAll();
    for (wString& s : texts_) wString_Dispose(&s);
  }

  // Builds a block through the factory and adds it to the application's
  // block list. None when the factory refuses the object.
  LogicsBlock* Build(const std::string& json) {
    json_t* object = Parse(json);
    LogicsBlock* block = nullptr;
    return object != nullptr && Join(object, &block) == 0 ? block : nullptr;
  }
  LogicsBlock* Build(uint32_t type, const std::string& constant = "{}", unsigned n = 0) {
    return Build(BlockJson(type, constant, n));
  }

  // Disposes one block (its storage object is released unwritten, as an
  // unload without pending changes does).
  void Dispose(LogicsBlock* block) {
    LinkedList_Remove(&app_.blocks, block);
    LogicsBlock_Dispose(block);
  }

  // --- inputs: values owned by the test, wired into the block's slot -----------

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

  // --- running -------------------------------------------------------------------

  using BlockBench::Run;  // the bench's, not the one ::testing::Test has

  // One work pass of the application: storage writes that are due, then every block.
  void Pass(int32_t pulse, double now) { LogicsApp_Work(&app_, pulse, now); }

  // The storage file of the block with uuid number n.
  static std::string StoragePath(unsigned n) { return BlockBench::StoragePath(UuidText(n)); }
  // That file as parsed JSON text (compact, sorted keys), "" when missing.
  static std::string StoredText(unsigned n) {
    JanssonPtr stored(json_load_file(StoragePath(n).c_str(), 0, nullptr));
    if (!stored) return "";
    JanssonText text(json_dumps(stored.get(), JSON_COMPACT | JSON_SORT_KEYS));
    return text ? text.get() : "";
  }

  VirtualClock clock_;

 private:
  std::deque<uint8_t> bools_;  // deques: addresses stay put as values are added
  std::deque<double> decs_;
  std::deque<wString> texts_;
};
