// A test rig for one block family: builds one block through the factory from
// its JSON object on a BlockBench (BlockFixture.h), wires its inputs to values
// the test owns, runs it, reads its outputs by pin name, and writes its
// storage the way the application's work pass does, so that a rebuilt block
// shows what survives. A virtual clock drives the wall clock (and the
// monotonic clock).
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <map>
#include <string>

#include "BlockFixture.h"
#include "logic/LogicsBlock.h"
#include "logic/LogicsBlockFactory.h"
#include "support/TestSupport.h"

class BlockRig {
 public:
  // Wall clock at 2023-11-14 22:13:20 UTC unless the test moves it.
  BlockRig() = default;
  ~BlockRig() { Dispose(); }
  BlockRig(const BlockRig&) = delete;
  BlockRig& operator=(const BlockRig&) = delete;

  // Builds the block from JSON text (the object is kept for rebuilding): the
  // factory's result. Inputs set before are wired at once.
  int Build(const std::string& text) {
    object_ = bench_.Parse(text);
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
    int rc = LogicsBlock_Initialize(bench_.app(), object_, &block_);
    if (rc != 0) {
      block_ = nullptr;
      return rc;
    }
    for (auto& [pin, value] : dec_) BlockBench::Wire(block_, LogicsPin_DEC, pin.c_str(), &value);
    for (auto& [pin, value] : bool_) BlockBench::Wire(block_, LogicsPin_BOOL, pin.c_str(), &value);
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

  // An output's current value (and a test failure when there is no such pin).
  double OutDec(const char* pin) const { return BlockBench::OutDec(block_, pin); }
  uint8_t OutBool(const char* pin) const { return BlockBench::OutBool(block_, pin); }
  bool HasOutput(const char* kind, const char* pin) const { return BlockBench::HasOutput(block_, kind, pin); }
  bool HasInput(const char* kind, const char* pin) const { return BlockBench::HasInput(block_, kind, pin); }

  void Work(int32_t pulse, double now) { BlockBench::Run(block_, pulse, now); }

  // Writes the storage object as a work pass past the storage interval does
  // (dirty or write-now): true when it was written.
  bool WriteStorage() { return bench_.WriteStorage(block_); }
  // Writes the storage only when the block asked for an immediate write (a
  // pass before the storage interval): true when it was written.
  bool WriteStorageNow() { return block_->storageWriteNow != 0 && WriteStorage(); }
  // The storage file's text ("" when there is none).
  std::string StorageFile() const { return ReadFileText(BlockBench::StoragePath(k_Uuid)); }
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
    if (added && block_ != nullptr) BlockBench::Wire(block_, kind, it->first.c_str(), &it->second);
    return it->second;
  }

  BlockBench bench_;
  json_t* object_ = nullptr;  // kept by the bench
  LogicsBlock* block_ = nullptr;
  std::map<std::string, double> dec_;
  std::map<std::string, uint8_t> bool_;
};
