// The core: the device identity, "config.json", the settings of the outside
// servers, and the start-up, main-loop turn and shutdown of every shared
// service of the process. Every module reads the device id, the network value
// and the configuration document from g_DorvCore.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "core/foundation/ComID.h"
#include "core/foundation/ComValue.h"

constexpr unsigned DorvCore_VersionMajor = 2;
constexpr unsigned DorvCore_VersionMinor = 4;
constexpr unsigned DorvCore_VersionPatch = 166;
constexpr unsigned DorvCore_Build =
    (DorvCore_VersionMajor << 16) | (DorvCore_VersionMinor << 8) | DorvCore_VersionPatch;

constexpr const char* DorvCore_ConfigFile = "config.json";
// A config.json that is no JSON object is kept under the first free name of
// "config.json.bad", "config.json.bad.1" ... ".9" before the default replaces it.
constexpr const char* DorvCore_ConfigBadFile = "config.json.bad";
constexpr int DorvCore_ConfigBadCopies = 10;
constexpr const char* DorvCore_DefaultName = "ZED01";
constexpr const char* DorvCore_DefaultRights = "00000000-0000-0000-0000-000000000000#LRWCD;";

constexpr uint64_t DorvCore_OTANoticeMS = 30000;  // after start-up

// Restart reasons.
constexpr int32_t DorvCore_RestartReason_SoftwareUpdate = 1;

struct DorvCore {
  ComID id;                   // the device identity: prefix 50469327, zeros, the MAC address
  ComValue network;           // the configured network id; NONE when "network" is missing or invalid
  json_t* config;             // the "config.json" document, owned, for the process's lifetime
  uint8_t restart;            // set by the main loop once the restart deadline has passed
  uint8_t ota_notice;         // the OTA notice has been printed
  int32_t restart_reason;     // DorvCore_RestartReason_*
  void* relay_connection;     // the relay's TCP client (none until the relay client exists)
  void* relay_client;         // the relay client (none until it exists)
  void* relay_network;        // the device's virtual network on the relay (none until it exists)
  uint64_t start_time;        // monotonic ms at the start of DorvCore_Init
  uint64_t restart_deadline;  // monotonic ms; 0 = none
  uint8_t configReadOnly;     // 1: config.json could not be read (or kept aside) and is left as it is;
                              // the default document serves in memory and is never written this run
};

extern DorvCore g_DorvCore;

// Start-up: the identity, the task worker and Scheduler, "config.json" and
// every shared service that exists, in order. Each step logs its outcome; a
// failed step leaves its service absent and the next one runs. Can't abort.
// A missing "config.json", or one that is no JSON object (kept aside first),
// is replaced by the default document; one that exists but cannot be read is
// left as it is, and the default document serves in memory only.
void DorvCore_Init(const uint8_t mac[6]);
// One turn of the main loop: a worker iteration, the OTA notice once after
// 30 s, the restart deadline turned into the restart flag.
void DorvCore_Work();
// Asks for a restart: the main loop sets the restart flag once monotonic time
// reaches deadline_ms. Can't fail.
void DorvCore_RequestRestart(int32_t reason, uint64_t deadline_ms);
// Results of DorvCore_WriteConfig (a failed write passes on jansson_dump_file's code).
enum DorvCore_Write_Result : int {
  DorvCore_Write_OK = 0,
  DorvCore_Write_Failed = -1,        // the default document cannot be built, or the file cannot be written
  DorvCore_Write_RenameFailed = -2,  // jansson_dump_file could not rename over the file
  DorvCore_Write_LeftAsIs = -3,      // config.json could not be read at start-up and is left as it is
};

// Writes the configuration document to "config.json" (building the default
// document first when none is loaded). 0; -1 the default document cannot be
// built; -3 config.json could not be read at start-up and is left as it is
// (logged, nothing written); otherwise the code of jansson_dump_file (the
// document stays in memory).
int DorvCore_WriteConfig();
// Shutdown in the reverse order of the services; further DorvCore_Work calls
// do nothing. Can't fail.
void DorvCore_Dispose();
