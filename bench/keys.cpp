// Signing and verifying a message body with the device's 1024-bit key, against
// the machine's own reference measured in the same run (`openssl speed
// rsa1024`, sign and verify per second), and AES-256-CBC of a 500-byte body.
// The closing lines give openssl's time divided by ours' (goal: ours within
// 1.2 times openssl's) and the AES figures (goal: under 2 µs for 500 bytes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Libs/Encryption/Vyx.h"
#include "bench/BenchSupport.h"
#include "messaging/ComKey.h"

namespace {

// Times RSA signing, verification and handshake decryption, and AES-256-CBC, on fixed input, and
// sets the RSA times beside those of the openssl command. Benchmarks run in the order they are
// registered, so the openssl process runs first and leaves its rates in two globals. The RSA
// benchmarks share one key pair, built at the first call of TheKeys; the AES ones each build the
// same fixed key. TimeReporter keeps the times as the library reports them, and main reads both
// sources once all runs are over.
double g_OpenSSLSignPerSecond = 0;
double g_OpenSSLVerifyPerSecond = 0;

// The "+F2:<n>:1024:<sign/s>:<verify/s>" line of openssl's machine-readable output.
void RunOpenSSLSpeed() {
  FILE* p = popen("openssl speed -seconds 3 -mr rsa1024 2>/dev/null", "r");
  if (p == nullptr) return;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    unsigned n = 0, bits = 0;
    double sign = 0, verify = 0;
    // sscanf returns 4 only if every field converts, which passes over the other lines of the
    // output. For "+F2:0:1024:9000:150000" the globals become 9000 and 150000; a later matching
    // line would overwrite them.
    if (sscanf(line, "+F2:%u:%u:%lf:%lf", &n, &bits, &sign, &verify) == 4 && bits == 1024) {
      g_OpenSSLSignPerSecond = sign;
      g_OpenSSLVerifyPerSecond = verify;
    }
  }
  pclose(p);
}

void BM_OpenSSLSpeed(benchmark::State& state) {
  for (auto _ : state) RunOpenSSLSpeed();
  if (g_OpenSSLSignPerSecond <= 0) state.SkipWithError("openssl speed gave no figure");
  state.counters["sign_us"] = 1e6 / g_OpenSSLSignPerSecond;
  state.counters["verify_us"] = 1e6 / g_OpenSSLVerifyPerSecond;
}
// One iteration is enough, since the command does its own timing over several seconds.
BENCHMARK(BM_OpenSSLSpeed)->Iterations(1)->Unit(benchmark::kMillisecond);

// One generated 1024-bit key for every benchmark, and its public half.
struct Keys {
  ComKey* priv = nullptr;
  ComKey* pub = nullptr;
  Keys() {
    Silence quiet;
    ComKey_InitializePtr(&priv);
    ComKey_Generate(priv, 1024);
    // The public half goes through its byte form: n enters as the room in der and comes back as
    // the length written, which ComKey_FromBytes needs. pub is thus built from the PK_PUBLIC bytes
    // alone.
    uint8_t der[ComKey_MaxModulus * 2 + 32];
    size_t n = sizeof der;
    ComKey_ToBytes(priv, PK_PUBLIC, der, &n);
    ComKey_InitializePtr(&pub);
    ComKey_FromBytes(pub, der, n);
  }
};
Keys& TheKeys() {
  static Keys keys;
  return keys;
}

std::vector<uint8_t> Body(size_t n) {
  std::vector<uint8_t> body(n);
  // The fixed seed gives the same bytes in every run, so figures from different runs compare like
  // with like.
  std::mt19937 rng(2109);
  for (auto& b : body) b = static_cast<uint8_t>(rng());
  return body;
}

void BM_Sign(benchmark::State& state) {
  const std::vector<uint8_t> body = Body(static_cast<size_t>(state.range(0)));
  uint8_t sig[ComKey_MaxSignature];
  for (auto _ : state) {
    // n is the room on entry and the length on return, so it is set anew for each pass.
    size_t n = sizeof sig;
    if (ComKey_CreateSignature(TheKeys().priv, body.data(), body.size(), sig, &n) != 0) {
      state.SkipWithError("signing failed");
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Sign)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  const std::vector<uint8_t> body = Body(static_cast<size_t>(state.range(0)));
  uint8_t sig[ComKey_MaxSignature];
  size_t n = sizeof sig;
  // Signed once, outside the loop, so that only verification is timed; n now holds the signature's
  // real length.
  ComKey_CreateSignature(TheKeys().priv, body.data(), body.size(), sig, &n);
  for (auto _ : state) {
    if (ComKey_VerifySignature(TheKeys().pub, body.data(), body.size(), sig, n) != 0) {
      state.SkipWithError("verification failed");
      break;
    }
  }
}
BENCHMARK(BM_Verify)->Arg(500)->Unit(benchmark::kMicrosecond);

// The server side of "Encrypt": one private-key operation and the checks.
void BM_DecryptHandshake(benchmark::State& state) {
  uint8_t block[ComKey_HandshakeBlockSize] = {1, 1, 32};
  uint8_t cipher[ComKey_MaxModulus];
  size_t n = sizeof cipher;
  ComKey_Encrypt(TheKeys().pub, block, sizeof block, cipher, &n);
  for (auto _ : state) {
    ComKey_DecryptHandshake(TheKeys().priv, cipher, n, block);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_DecryptHandshake)->Unit(benchmark::kMicrosecond);

Vyx_AESKey SessionKey() {
  Vyx_AESKey key{};
  // A fixed pattern cut to eight bits: byte 0 is 1, byte 1 is 8, byte 2 is 15.
  for (size_t i = 0; i < sizeof key.key; i++) key.key[i] = static_cast<uint8_t>(i * 7 + 1);
  key.keyLength = Vyx_AES_KeySize;
  return key;
}

void BM_AES256CBC_Encrypt(benchmark::State& state) {
  Vyx_RSA_InitializeLib();
  const std::vector<uint8_t> body = Body(static_cast<size_t>(state.range(0)));
  // Room for padding: 500 bytes rounded up to whole 16-byte blocks make 512, which fits in 500 +
  // 16 = 516.
  std::vector<uint8_t> out(body.size() + Vyx_AES_BlockSize);
  const Vyx_AESKey key = SessionKey();
  for (auto _ : state) {
    size_t n = out.size();
    if (Vyx_AESEncryption_QuickEncrypt(&key, body.data(), body.size(), out.data(), &n) != 0) {
      state.SkipWithError("encryption failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AES256CBC_Encrypt)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_AES256CBC_Decrypt(benchmark::State& state) {
  Vyx_RSA_InitializeLib();
  const std::vector<uint8_t> body = Body(static_cast<size_t>(state.range(0)));
  // out takes its size from cipher, so cipher must stay first in this declaration.
  std::vector<uint8_t> cipher(body.size() + Vyx_AES_BlockSize), out(cipher.size());
  const Vyx_AESKey key = SessionKey();
  size_t cipherLength = cipher.size();
  Vyx_AESEncryption_QuickEncrypt(&key, body.data(), body.size(), cipher.data(), &cipherLength);
  for (auto _ : state) {
    size_t n = out.size();
    if (Vyx_AESEncryption_QuickDecrypt(&key, cipher.data(), cipherLength, out.data(), &n) != 0) {
      state.SkipWithError("decryption failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AES256CBC_Decrypt)->Arg(500)->Unit(benchmark::kMicrosecond);

// Console output, keeping each run's time per iteration for the closing lines.
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The time is the total divided by the iterations: 0.5 s over 2500 iterations is stored as
      // 200 µs. A second run with the same name replaces the first.
      if (run.iterations > 0) us_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double us(const std::string& name) const {
    auto it = us_.find(name);
    // 0 stands for a benchmark with no stored time, for example one left out by a filter.
    return it == us_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> us_;  // in the benchmark's unit (µs here)
};

}  // namespace

// Own main (instead of benchmark_main) so that the comparison is printed last.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The names carry the Arg value, so changing Arg(500) above means changing these strings too, or
  // us returns 0.
  const double sign = reporter.us("BM_Sign/500"), verify = reporter.us("BM_Verify/500");
  if (g_OpenSSLSignPerSecond > 0 && sign > 0 && verify > 0) {
    // Rates become times: 9000 signatures a second are 1e6 / 9000 = 111.1 µs each. If ours takes
    // 130 µs, the ratio printed is 1.17; below 1, ours is the faster.
    const double openSign = 1e6 / g_OpenSSLSignPerSecond, openVerify = 1e6 / g_OpenSSLVerifyPerSecond;
    printf("sign: openssl %.1f us, ours %.1f us (500-byte body), ours/openssl = %.2f\n", openSign, sign,
           sign / openSign);
    printf("verify: openssl %.1f us, ours %.1f us (500-byte body), ours/openssl = %.2f\n", openVerify, verify,
           verify / openVerify);
  }
  printf("AES-256-CBC 500 bytes: encrypt %.2f us, decrypt %.2f us (goal under 2 us)\n",
         reporter.us("BM_AES256CBC_Encrypt/500"), reporter.us("BM_AES256CBC_Decrypt/500"));
  return 0;
}
