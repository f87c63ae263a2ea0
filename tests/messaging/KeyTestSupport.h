// Helpers of the key tests: keys made by openssl, the Python reader of the
// key images, and byte strings.
#pragma once

#include <gtest/gtest.h>
#include <algorithm>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/foundation/Log.h"
#include "messaging/Auth_Client.h"
#include "messaging/ComKey.h"
#include "messaging/crc16.h"
#include "support/HexBytes.h"
#include "support/TestSupport.h"

namespace keytest {

inline Bytes ReadBytes(const std::string& path) {
  const std::string text = ReadFileText(path);
  return Bytes(text.begin(), text.end());
}
inline bool WriteBytes(const std::string& path, const Bytes& b) {
  return WriteFileText(path, std::string(b.begin(), b.end()));
}

// Runs a command; its output without the trailing line end.
inline std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  const int rc = RunCommand(command + " 2>&1", &out);
  if (status != nullptr) *status = rc;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::string Python(const std::string& args, int* status = nullptr) {
  return Shell("/usr/bin/python3 " DORV_TEST_DATA "/key_reference.py " + args, status);
}

// An RSA key made by openssl in folder: "<name>.pem", "<name>.der"
// (RSAPrivateKey), "<name>.pub.der" (RSAPublicKey) and "<name>.spki.der".
struct OpensslKey {
  std::string pem, der, pub, spki;
};
inline OpensslKey MakeOpensslKey(const std::string& folder, const std::string& name, int bits) {
  OpensslKey k{folder + "/" + name + ".pem", folder + "/" + name + ".der", folder + "/" + name + ".pub.der",
               folder + "/" + name + ".spki.der"};
  int rc = -1;
  Shell("openssl genrsa -out " + k.pem + " " + std::to_string(bits), &rc);
  EXPECT_EQ(rc, 0);
  Shell("openssl rsa -in " + k.pem + " -traditional -outform DER -out " + k.der, &rc);
  EXPECT_EQ(rc, 0);
  Shell("openssl rsa -in " + k.pem + " -RSAPublicKey_out -outform DER -out " + k.pub, &rc);
  EXPECT_EQ(rc, 0);
  Shell("openssl rsa -in " + k.pem + " -pubout -outform DER -out " + k.spki, &rc);
  EXPECT_EQ(rc, 0);
  return k;
}

// A holder with the key of a DER file.
inline ComKey* LoadKey(const std::string& derPath) {
  ComKey* key = nullptr;
  EXPECT_EQ(ComKey_InitializePtr(&key), ComKey_Init_OK);
  const Bytes der = ReadBytes(derPath);
  EXPECT_EQ(ComKey_FromBytes(key, der.data(), der.size()), 0) << derPath;
  return key;
}

// Owners of the records, disposed through their own functions.
template <class T, void (*Dispose)(T**)>
struct Disposer {
  void operator()(T* p) const {
    T* q = p;
    Dispose(&q);
  }
};
using KeyPtr = std::unique_ptr<ComKey, Disposer<ComKey, ComKey_DisposePtr>>;
using PrivatePtr = std::unique_ptr<ComPrivateKey, Disposer<ComPrivateKey, ComPrivateKey_DisposePtr>>;
using PublicPtr = std::unique_ptr<ComPublicKey, Disposer<ComPublicKey, ComPublicKey_DisposePtr>>;

// A holder without a key.
inline KeyPtr EmptyKey() {
  ComKey* key = nullptr;
  EXPECT_EQ(ComKey_InitializePtr(&key), ComKey_Init_OK);
  return KeyPtr(key);
}

// Two 1024-bit keys and a 2048-bit one, made by openssl once per suite; each
// test works in a folder of its own, with the task worker (the key-server
// client makes its task there) and without a key-server client at its end.
class KeyFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    k1024_ = MakeOpensslKey(keys_->path(), "a", 1024);
    other_ = MakeOpensslKey(keys_->path(), "b", 1024);
    k2048_ = MakeOpensslKey(keys_->path(), "c", 2048);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(StateMachineWorker_Initialize(), 0); }
  void TearDown() override {
    Auth_Client_DisposeGlobal();
    StateMachineWorker_Dispose();
  }

  static inline TempDir* keys_ = nullptr;
  static inline OpensslKey k1024_, other_, k2048_;
  TempDir dir_{true};
};

// An image from its version and data bytes, with a correct check value.
// (Sized once and filled in place: GCC 12 -O3 misreads an insert behind a
// three-byte list as a copy out of bounds.)
inline Bytes Seal(uint8_t version, const Bytes& data, uint16_t start) {
  Bytes out(data.size() + 5);
  out[0] = version;
  out[1] = static_cast<uint8_t>(data.size() >> 8);
  out[2] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 3);
  const uint16_t check = crc16_Masked(start, data.data(), data.size());
  out[out.size() - 2] = static_cast<uint8_t>(check >> 8);
  out[out.size() - 1] = static_cast<uint8_t>(check);
  return out;
}
// The data bytes of an image (between the head and the check value).
inline Bytes DataOf(const Bytes& image) { return Bytes(image.begin() + 3, image.end() - 2); }

// The image of a record.
template <class T, int (*ToBytes)(const T*, uint8_t*, size_t*)>
Bytes ImageOf(const T* key) {
  Bytes out(ComKey_MaxImage);
  size_t n = out.size();
  EXPECT_EQ(ToBytes(key, out.data(), &n), 0);
  out.resize(n);
  return out;
}
inline Bytes PrivateImage(const ComPrivateKey* key) { return ImageOf<ComPrivateKey, ComPrivateKey_ToBytes>(key); }
inline Bytes PublicImage(const ComPublicKey* key) { return ImageOf<ComPublicKey, ComPublicKey_ToBytes>(key); }

// The image of an unsigned 1024-bit public key record of id holding the
// public half of an openssl key.
inline Bytes PublicImageOf(const char* id, const OpensslKey& k) {
  ComPublicKey* pub = nullptr;
  EXPECT_EQ(ComPublicKey_InitializePtr(nullptr, &pub), 0);
  PublicPtr owner(pub);
  EXPECT_EQ(uuid_Parse(&pub->id, id), 0);
  pub->key = LoadKey(k.pub);
  pub->keySize = ComKey_Size_1024;
  return PublicImage(pub);
}

constexpr const char* k_Id = "8d4f1a3c-5b2e-4c71-9a0d-3e6f7b8c9d01";
constexpr const char* k_OtherId = "1e2d3c4b-5a69-4788-97a6-b5c4d3e2f101";

}  // namespace keytest
