// MD5 throughput against the machine's own reference, measured in the same run:
// `openssl speed -evp md5` (8192-byte blocks) first, then our MD5_Update over
// 8192-byte and 1 MiB inputs. The closing line gives openssl's rate divided
// by ours at 8192 bytes (the goal: at most 1.3).
#include "core/foundation/MD5.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

double g_OpenSSLBytesPerSecond = 0;

// The "+F:<n>:md5:<rate for each size>" line of openssl's machine-readable output.
double RunOpenSSLSpeed() {
  FILE* p = popen("openssl speed -evp md5 -bytes 8192 -seconds 3 -mr 2>/dev/null", "r");
  if (p == nullptr) return 0;
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof line, p) != nullptr) {
    if (strncmp(line, "+F:", 3) != 0) continue;
    const char* last = strrchr(line, ':');
    if (last != nullptr) rate = strtod(last + 1, nullptr);
  }
  pclose(p);
  return rate;
}

void BM_OpenSSLSpeed(benchmark::State& state) {
  for (auto _ : state) g_OpenSSLBytesPerSecond = RunOpenSSLSpeed();
  if (g_OpenSSLBytesPerSecond <= 0) state.SkipWithError("openssl speed gave no figure");
  state.counters["openssl_MB/s"] = g_OpenSSLBytesPerSecond / 1e6;
}
BENCHMARK(BM_OpenSSLSpeed)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MD5(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  std::mt19937 rng(1321);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  uint8_t digest[MD5_DigestSize];
  for (auto _ : state) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, data.data(), data.size());
    MD5_Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MD5)->Arg(8192)->Arg(1 << 20);

// Console output plus one closing line comparing the 8192-byte figures.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.benchmark_name() != "BM_MD5/8192") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) ours_ = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ours() const { return ours_; }

 private:
  double ours_ = 0;
};

}  // namespace

// Own main (instead of benchmark_main) so that the comparison is printed last.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_OpenSSLBytesPerSecond > 0 && reporter.ours() > 0) {
    printf("openssl speed -evp md5 (8192 B): %.1f MB/s; MD5_Update (8192 B): %.1f MB/s; openssl/ours = %.3f\n",
           g_OpenSSLBytesPerSecond / 1e6, reporter.ours() / 1e6, g_OpenSSLBytesPerSecond / reporter.ours());
  }
  return 0;
}
