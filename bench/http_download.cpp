// A 1 MiB download from nginx on loopback, over http and https: the simple
// HTTP client (into memory, and into a file) beside `curl -s -o /dev/null` on
// the same URL in the same run. The goal: the client within 1.5 times curl's
// time. curl's figure includes starting its process; ours includes a fresh
// TLS context and CA parse per request, as every client makes its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/BenchSupport.h"
#include "core/DorvProcess.h"
#include "core/StateMachineWorker.h"
#include "net/SimpleHTTPClient.h"
#include "tests/net/NetPeers.h"

namespace {

constexpr size_t k_FileSize = 1 << 20;

// nginx with a test CA and the 1 MiB file, for the whole run.
struct Server {
  netpeers::Folder folder;
  netpeers::Nginx nginx;
  bool up = false;
  Server() {
    if (!netpeers::MakePKI(folder.path())) return;
    const std::string root = folder / "nginx";
    netpeers::Shell("mkdir -p " + root + "/www");
    std::string body(k_FileSize, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 9));
    std::ofstream(root + "/www/file.bin", std::ios::binary) << body;
    up = nginx.Start(root, folder / "server.pem", folder / "server.key");
    Args_Dispose();
    Args_Add("ca_bundle", (folder / "ca.pem").c_str());
  }
  std::string Url(bool https) const {
    return std::string(https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(https ? nginx.httpsPort() : nginx.httpPort()) + "/file.bin";
  }
};

Server& TheServer() {
  static Server server;
  return server;
}

void NoSleep(uint32_t) {}

void BM_Curl(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.up) return state.SkipWithError("nginx did not start");
  const bool https = state.range(0) != 0;
  const std::string command = "curl -s -o /dev/null --cacert " + (s.folder / "ca.pem") + " " + s.Url(https);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_FileSize));
}

void BM_SimpleHTTPClient(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.up) return state.SkipWithError("nginx did not start");
  const bool https = state.range(0) != 0;
  const bool toFile = state.range(1) != 0;
  Silence quiet;  // the client prints its progress lines
  StateMachineWorker_Initialize();
  StateMachineWorker_SetSleep(NoSleep);
  struct Result {
    int calls;
    int event;
    uint32_t size;
  } result{};
  SimpleHTTPRequest request{};
  snprintf(request.url, sizeof request.url, "%s", s.Url(https).c_str());
  if (toFile) snprintf(request.destination, sizeof request.destination, "%s", (s.folder / "download.bin").c_str());
  request.user = &result;
  request.callback = [](void* user, int event, SimpleHTTPClient* client) {
    Result* r = static_cast<Result*>(user);
    ++r->calls;
    r->event = event;
    SimpleHTTPClient_Body(client, &r->size);
  };
  for (auto _ : state) {
    result = {};
    const int rc = toFile ? SimpleHTTPClient_DOWNLOAD(&request) : SimpleHTTPClient_GET(&request);
    if (rc != 0 || !netpeers::RunWorkerUntil([&] { return result.calls > 0; }) ||
        result.event != SimpleHTTPClient_Event_Done || (!toFile && result.size != k_FileSize)) {
      state.SkipWithError("download failed");
      break;
    }
    StateMachineWorker_Work();  // the client frees itself
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_FileSize));
  StateMachineWorker_SetSleep(nullptr);
  StateMachineWorker_Dispose();
}

}  // namespace

BENCHMARK(BM_Curl)->ArgName("https")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SimpleHTTPClient)
    ->ArgNames({"https", "file"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
