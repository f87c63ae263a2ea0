// The IO-point fuzz targets' world: a working folder of their own (entered
// for each input and left again, so that the fuzzer's own relative paths
// keep working), the task worker, one transport with the controller's device
// and the IO-point service on it; what the service sends is pulled off the
// transport and dropped, as the layer below would take it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <cstdint>
#include <cstdlib>

#include "core/DorvCore.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/DateTime.h"
#include "messaging/wComDevice.h"
#include "messaging/wComTransport.h"
#include "services/G2IO.h"
#include "services/G2IODevice.h"

// Works in the world's folder for its lifetime.
class FuzzFolder {
 public:
  explicit FuzzFolder(const std::string& folder) : back_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (back_ < 0 || chdir(folder.c_str()) != 0) abort();
  }
  ~FuzzFolder() {
    if (fchdir(back_) != 0) abort();
    close(back_);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;

 private:
  int back_;
};

struct FuzzG2IO {
  std::string folder;
  wComTransport transport{};
  wComDevice* device = nullptr;
  G2IODevice service{};
  json_t* config = nullptr;
  ComValue self{};

  // The folder to work in (made once per process).
  static const std::string& Folder() {
    static const std::string folder = [] {
      char templ[] = "/tmp/dorv-fuzz-g2io-XXXXXX";
      const char* made = mkdtemp(templ);
      if (made == nullptr) abort();
      return std::string(made);
    }();
    return folder;
  }
  // Made once per process, inside Folder() (the caller has entered it).
  static FuzzG2IO& Get() {
    static FuzzG2IO* world = [] {
      auto* w = new FuzzG2IO();
      if (StateMachineWorker_Initialize() != 0) abort();
      w->config = json_pack("{s:s, s:s}", "name", "ZED01", "rights", G2IODevice_DefaultRights);
      g_DorvCore.config = w->config;
      wComTransport_Initialize(&w->transport);
      w->transport.m_FuncIn.getMaxSize = [](void*, ComMessage*) { return 1 << 24; };
      const uint8_t id[16] = {0x0a, 0x0a, 0x0a, 0x0a, 0, 0, 0x40, 0, 0x80};
      ComValue_SetUUID(&w->self, id);
      if (wComTransport_CreateDevice(&w->transport, &w->self, nullptr, &w->device) != 0) abort();
      if (G2IODevice_Initialize(&w->service, "ZED01", w->device) != 0) abort();
      g_G2IODevice = &w->service;
      return w;
    }();
    return *world;
  }

  // Sends and sweeps everything the service queued at now.
  void Drain(uint64_t now) {
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);
    while (wComTransport_NextMessage(&transport, &out, now) == 1) Buffer_Clear(&out.buffer);
    ComMessage_Dispose(&out);
    wComTransport_Work(&transport, now);
    wComTransport_Work(&transport, now + 10000);
  }
};
