// A test rig for one block family: builds a block through the factory from
// its JSON object, inside a throw-away working folder holding the engine's
// storage folder "Logics/storage", wires its inputs to values the test owns,
// runs it, reads its outputs by pin name, and writes its storage the way the
// application's work pass does, so that a rebuilt block shows what survives.
// A virtual clock drives the wall clock (and the monotonic clock).
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <string>

#include "core/foundation/JSON.h"
#include "core/foundation/wString.h"
#include "logic/Logics.h"
#include "logic/LogicsApp.h"
#include "logic/LogicsBlock.h"
#include "support/TestSupport.h"

class BlockRig {
 public:
  // Wall clock at 2023-11-14 22:13:20 UTC unless the test moves it.
  BlockRig() {
    mkdir(Logics_Root, 0777);
    mkdir("Logics/storage", 0777);
    engine_.root = Logics_Root;
    wString_Initialize(&engine_.path, 32);
    wString_Set(&engine_.path, "Logics/storage");
    app_.engine = &engine_;
  }
  ~BlockRig() {
    Dispose();
    wString_Dispose(&engine_.path);
  }
  BlockRig(const BlockRig&) = delete;
  BlockRig& operator=(const BlockRig&) = delete;

  // Builds the block from JSON text (the object is kept for rebuilding): the
  // factory's result. Inputs set before are wired at once.
  int Build(const std::string& text) {
    json_error_t error;
    object_.reset(json_loads(text.c_str(), 0, &error));
    EXPECT_NE(object_, nullptr) << text << ": " << error.text;
    return Rebuild();
  }
  // A block object of a type with the given "constant" members (JSON text
  // without braces) and a fixed uuid.
  static std::string Object(uint32_t type, const std::string& constants = "") {
    return "{\"id\": 1, \"type\": " + std::to_string(type) + ", \"uuid\": \"" + k_Uuid + "\", \"constant\": {" +
           constants + "}}";
  }
  // Disposes the block without writing its storage (as an unload does) and
  // builds it again from the same object; wired inputs stay wired.
  int Rebuild() {
    Dispose();
    int rc = LogicsBlock_Initialize(&app_, object_.get(), &block_);
    if (rc != 0) {
      block_ = nullptr;
      return rc;
    }
    for (auto& [pin, value] : dec_) Wire(LogicsPin_DEC, pin, &value);
    for (auto& [pin, value] : bool_) Wire(LogicsPin_BOOL, pin, &value);
    return rc;
  }
  void Dispose() {
    LogicsBlock_Dispose(block_);
    block_ = nullptr;
  }

  LogicsBlock* block() const { return block_; }
  template <class T>
  T* family() const {
    return static_cast<T*>(block_->data);
  }

  // The value behind an input pin; the pin is connected on first use.
  double& Dec(const std::string& pin) { return Input(dec_, LogicsPin_DEC, pin); }
  uint8_t& Bool(const std::string& pin) { return Input(bool_, LogicsPin_BOOL, pin); }

  // An output's current value (0 and a test failure when there is no such pin).
  double OutDec(const char* pin) const { return Output<double>(LogicsPin_DEC, pin); }
  uint8_t OutBool(const char* pin) const { return Output<uint8_t>(LogicsPin_BOOL, pin); }
  bool HasOutput(const char* kind, const char* pin) const {
    void* at = nullptr;
    return block_->ops.GetOutputPtr(block_->data, kind, pin, &at) == 1;
  }
  bool HasInput(const char* kind, const char* pin) const {
    LogicsSlot* at = nullptr;
    return block_->ops.GetInputPtr(block_->data, kind, pin, &at) == 1;
  }

  void Work(int32_t pulse, double now) { block_->ops.Work(block_->data, pulse, now); }

  // Writes the storage object as a work pass past the storage interval does
  // (dirty or write-now): true when it was written.
  bool WriteStorage() {
    if (block_->storage == nullptr || (block_->storageDirty == 0 && block_->storageWriteNow == 0)) return false;
    if (LogicsApp_SetBlockStorage(&engine_, block_->uuidText, block_->storage) != 0) return false;
    block_->storageDirty = 0;
    block_->storageWriteNow = 0;
    return true;
  }
  // Writes the storage only when the block asked for an immediate write (a
  // pass before the storage interval): true when it was written.
  bool WriteStorageNow() { return block_->storageWriteNow != 0 && WriteStorage(); }
  // The storage file's text ("" when there is none).
  std::string StorageFile() const { return ReadFileText(std::string("Logics/storage/") + k_Uuid + ".json"); }
  // The stored number under key, or NaN.
  double StoredDec(const char* key) const {
    double v = std::nan("");
    LogicsValue_ToDec(json_object_get(block_->storage, key), &v);
    return v;
  }

  VirtualClock clock{1000000, 1700000000000ULL};
  static constexpr char k_Uuid[] = "5e1f0c4a-7b2d-4c8e-9a31-00000000b10c";

 private:
  template <class T>
  T& Input(std::map<std::string, T>& values, const char* kind, const std::string& pin) {
    auto [it, added] = values.try_emplace(pin, T{});
    if (added && block_ != nullptr) Wire(kind, it->first, &it->second);
    return it->second;
  }
  void Wire(const char* kind, const std::string& pin, void* value) {
    LogicsSlot* slot = nullptr;
    if (block_->ops.GetInputPtr(block_->data, kind, pin.c_str(), &slot) != 1) {
      ADD_FAILURE() << "no " << kind << " input \"" << pin << "\"";
      return;
    }
    *slot = value;
  }
  template <class T>
  T Output(const char* kind, const char* pin) const {
    void* at = nullptr;
    if (block_ == nullptr || block_->ops.GetOutputPtr(block_->data, kind, pin, &at) != 1) {
      ADD_FAILURE() << "no " << kind << " output \"" << pin << "\"";
      return T{};
    }
    return *static_cast<const T*>(at);
  }

  TempDir dir_{true};
  Logics engine_{};
  LogicsApp app_{};
  JanssonPtr object_;
  LogicsBlock* block_ = nullptr;
  std::map<std::string, double> dec_;
  std::map<std::string, uint8_t> bool_;
};
