#include "core/DorvCore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/Apps.h"
#include "core/DorvProcess.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/File.h"
#include "core/foundation/JSON.h"
#include "core/foundation/Log.h"
#include "messaging/Auth_Client.h"
#include "messaging/CloudClient.h"
#include "messaging/ComKey.h"
#include "messaging/quilClient.h"
#include "messaging/wBus.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSegment.h"
#include "net/Dorv_DNSClient.h"
#include "net/NTPClient.h"
#include "relay/TesselClient.h"

DorvCore g_DorvCore;

namespace {

// The first four bytes of the product-type id 50469327-b707-45bf-b54c-c5d8fd31c66c.
constexpr uint8_t k_DevicePrefix[4] = {0x50, 0x46, 0x93, 0x27};

// The configured text of the document ("name", "area"); none when unset.
const char* ConfigText(const char* key) {
  return g_DorvCore.config != nullptr ? js_getString(g_DorvCore.config, key) : nullptr;
}

// The device layer's view of the configuration, and its limits.
void ConfigureDevices() {
  wComDevice_SetConfig({.text = ConfigText, .signPeers = DorvCore_GetSettingList("sign_peers")});
  const char* max = DorvCore_GetSetting("segment_max");
  char* end = nullptr;
  const unsigned long bytes = strtoul(max, &end, 10);
  if (end == max || *end != '\0' || bytes == 0 || bytes > UINT32_MAX) {
    wrintf("segment_max: \"%s\" is not a byte count, %u kept", max, wComSegment_DefaultMaxBody);
    wComSegment_SetMaxBody(wComSegment_DefaultMaxBody);
  } else {
    wComSegment_SetMaxBody(static_cast<uint32_t>(bytes));
  }
}

// --- configuration -----------------------------------------------------------------

// The default document; none when it cannot be built. A network value that is
// not a UUID is replaced by a new random one first.
json_t* BuildDefaultConfig() {
  if (g_DorvCore.network.type != ComValue_Type_UUID) {
    wUUID u;
    uuid_Generate(&u);
    ComValue_SetUUID(&g_DorvCore.network, u.bytes);
  }
  std::string network = "UUID(" + std::string(uuid_Text(g_DorvCore.network.value).c_str()) + ")";
  return json_pack("{s:i, s:s, s:s, s:s, s:s, s:s, s:s}", "version", 1, "id", ComID_ToString(&g_DorvCore.id).c_str(),
                   "network", network.c_str(), "name", DorvCore_DefaultName, "area", "", "rights",
                   DorvCore_DefaultRights, "location", "");
}

// Prints the document on one line with the given format ("%s" in it).
void PrintDocument(const char* format, const json_t* doc) {
  JanssonText text(json_dumps(doc, 0));
  printf(format, text ? text.get() : "");
}

// How loading "config.json" went.
enum class ConfigLoad {
  Loaded,      // the document is in the record
  Missing,     // nothing at the name: the default document is written
  Invalid,     // a file that does not hold a JSON object: kept aside, then replaced
  Unreadable,  // something that cannot be read as a file (permissions, a FIFO, too large): left as it is
};

ConfigLoad LoadConfig(json_error_t* error) {
  json_t* doc = jansson_load_file(DorvCore_ConfigFile, error);
  if (json_is_object(doc)) {
    g_DorvCore.config = doc;
    return ConfigLoad::Loaded;
  }
  if (doc != nullptr) {
    json_decref(doc);
    snprintf(error->text, sizeof error->text, "not a JSON object");
    return ConfigLoad::Invalid;
  }
  switch (json_error_code(error)) {
    case json_error_cannot_open_file: {
      // Only when nothing at all is there (a link to nothing is something).
      struct stat st {};
      return lstat(DorvCore_ConfigFile, &st) != 0 && errno == ENOENT ? ConfigLoad::Missing : ConfigLoad::Unreadable;
    }
    case json_error_out_of_memory: return ConfigLoad::Unreadable;
    default: return ConfigLoad::Invalid;
  }
}

// Keeps a bad "config.json" under the first free name of "config.json.bad",
// "config.json.bad.1" ... so that the network id it may hold is not lost to
// the default document; an earlier copy is never replaced. The name used, or
// "" when every name is taken or the move failed (logged; the file stays).
std::string KeepBadConfig(const char* reason) {
  std::string to;
  switch (File_KeepBadCopy(DorvCore_ConfigFile, DorvCore_ConfigBadCopies, &to)) {
    case 0:
      wrintf("Warning! %s cannot be read (%s); keeping it as %s\r\n", DorvCore_ConfigFile, reason, to.c_str());
      return to;
    case 1:
      wrintf(
          "Warning! %s cannot be read (%s), and %s to %s are all taken: it is left as it is, and the controller "
          "runs on the default configuration without writing it\r\n",
          DorvCore_ConfigFile, reason, DorvCore_ConfigBadFile, to.c_str());
      return "";
    default:
      wrintf(
          "Warning! %s cannot be read (%s) and cannot be kept as %s (%s): it is left as it is, and the "
          "controller runs on the default configuration without writing it\r\n",
          DorvCore_ConfigFile, reason, to.c_str(), strerror(errno));
      return "";
  }
}

// The file on disk stays as it is for this run; the default document serves in memory.
void RunOnDefault() {
  g_DorvCore.configReadOnly = 1;
  g_DorvCore.config = BuildDefaultConfig();
}

void Configure() {
  bool write = false;
  json_error_t error{};
  switch (LoadConfig(&error)) {
    case ConfigLoad::Loaded: break;
    case ConfigLoad::Invalid:
      if (KeepBadConfig(error.text).empty()) {
        RunOnDefault();
        break;
      }
      [[fallthrough]];
    case ConfigLoad::Missing:
      DorvCore_WriteConfig();
      write = true;
      break;
    case ConfigLoad::Unreadable:
      wrintf(
          "Warning! %s cannot be read (%s): it is left as it is, and the controller runs on the default "
          "configuration without writing it\r\n",
          DorvCore_ConfigFile, error.text);
      RunOnDefault();
      break;
  }
  json_t* config = g_DorvCore.config;
  if (config == nullptr) return;  // no document could be built; already logged

  IdText id = ComID_ToString(&g_DorvCore.id);
  if (strcmp(jansson_readString(config, "id"), id.c_str()) != 0) {
    printf("Warning! Device ID in config.json does not match the current device ID!\r");
    json_object_set_new(config, "id", json_string(id.c_str()));
    write = true;
  }

  const char* network = js_getString(config, "network");
  printf("Network: \"%s\"\r\n", network ? network : "");
  int parsed = -1;
  ComValue value{};
  if (network != nullptr) parsed = ComValue_Parse(network, &value);
  if (parsed > 0) {
    g_DorvCore.network = value;
  } else {
    wrintf("Warning! Not a valid network id! (%i)\r\n", parsed);
    ComValue_Clear(&g_DorvCore.network);
    write = true;
  }

  const char* rights = js_getString(config, "rights");
  if (rights == nullptr || rights[0] == '\0') {
    json_object_set_new(config, "rights", json_string(DorvCore_DefaultRights));
    write = true;
  }

  PrintDocument("%s\r\n", config);
  if (write && !g_DorvCore.configReadOnly) DorvCore_WriteConfig();
}

}  // namespace

// --- settings ------------------------------------------------------------------------

// --- the relay ---------------------------------------------------------------------

namespace {

// The relay client with its task and layers, and the device's virtual network
// named by the network value's TYPE(value) text.
void InitRelay() {
  if (g_DorvCore.relay_client != nullptr) {
    wrintf("TesselClient already initialized!\r\n");
    return;
  }
  TesselClient* client = TesselClient_Initialize(DorvCore_GetSetting("relay_host"), TesselClient_Port);
  if (client == nullptr) return;
  g_DorvCore.relay_client = client;
  g_DorvCore.relay_connection = client->tcp;
  g_DorvCore.relay_network =
      wNetworkLayer_CreateNetwork(&client->networkLayer, ComValue_ToString(&g_DorvCore.network).c_str());
}

// The cloud client to "cloud_host" with the device's own id, g_CloudNetwork
// of the configured network, and the status document with its digest.
void InitCloud() {
  const std::string idValue = std::string("UUID(") + ComID_ToString(&g_DorvCore.id).c_str() + ")";
  ComValue deviceId{};
  if (ComValue_Parse(idValue.c_str(), &deviceId) <= 0) ComValue_Clear(&deviceId);
  CloudClient_InitializePtr(DorvCore_GetSetting("cloud_host"), &deviceId);
  CloudClientNetwork_InitializeGlobal(&g_DorvCore.network);
  CloudClient_SetStatus(g_CloudClient, &g_DorvCore.network, ConfigText("name"), ConfigText("area"),
                        ConfigText("rights"));
}

void DisposeRelay() {
  TesselClient_Dispose(static_cast<TesselClient*>(g_DorvCore.relay_client));
  g_DorvCore.relay_client = nullptr;
  g_DorvCore.relay_connection = nullptr;
  g_DorvCore.relay_network = nullptr;
}

}  // namespace

// --- lifecycle -----------------------------------------------------------------------

void DorvCore_Init(const uint8_t mac[6]) {
  printf("Initializing DorvCore v%u.%u.%u (%u)...\r\n", DorvCore_VersionMajor, DorvCore_VersionMinor,
         DorvCore_VersionPatch, DorvCore_Build);

  g_DorvCore = DorvCore{};
  DorvCore_SetSettingsDocument(&g_DorvCore.config);
  g_DorvCore.start_time = SystemMonotonicMS(nullptr);
  ComID_Clear(&g_DorvCore.id);
  memcpy(g_DorvCore.id.prefix, k_DevicePrefix, sizeof k_DevicePrefix);
  memcpy(g_DorvCore.id.address, mac, sizeof g_DorvCore.id.address);
  ComValue_Clear(&g_DorvCore.network);

  json_set_alloc_funcs(&Jansson_config_malloc, &Jansson_config_free);
  Folder_Create("tmp");
  Folder_Create("certs");

  if (StateMachineWorker_Initialize() != 0) wrintf("StateMachineWorker_Initialize: %i\r\n", -1);
  printf("Scheduler_Initialize: %i\r\n", Scheduler_Initialize());

  Dorv_DNSClient_Initialize(DorvCore_GetSetting("dns_server"), Dorv_DNSClient_Port);
  // The task "CurlGlobal" and the shared transfer handle join here.
  if (NTPClient_InitializeGlobal() != 0) wrintf("NTPClient_InitializeGlobal: %i\r\n", -1);

  StateMachineWorker_SetThrottleDefaults();

  Configure();
  // "dns_server" may come from config.json, which is read only now.
  Dorv_DNSClient_SetServer(DorvCore_GetSetting("dns_server"));

  ComKey_DeviceKeyStep(ComID_ToString(&g_DorvCore.id).c_str());
  ConfigureDevices();
  wBus_Initialize(StateMachineWorker_CreateTask);
  InitRelay();
  InitCloud();
  Auth_Client_InitializeGlobal();
  if (Apps_InitializeGlobal() < 0) wrintf("Apps_InitializeGlobal: %i\r\n", -1);
}

void DorvCore_Work() {
  uint64_t now = StateMachineWorker_Work();
  if (now == 0) return;
  if (!g_DorvCore.ota_notice && now >= g_DorvCore.start_time + DorvCore_OTANoticeMS) {
    printf("Checking for OTA updates...\r");
    g_DorvCore.ota_notice = 1;
  }
  if (g_DorvCore.restart_deadline != 0 && now >= g_DorvCore.restart_deadline) g_DorvCore.restart = 1;
}

void DorvCore_RequestRestart(int32_t reason, uint64_t deadline_ms) {
  g_DorvCore.restart_reason = reason;
  g_DorvCore.restart_deadline = deadline_ms;
}

int DorvCore_WriteConfig() {
  if (g_DorvCore.configReadOnly) {
    wrintf("DorvCore_WriteConfig: %s is left as it is this run; not written\r\n", DorvCore_ConfigFile);
    return DorvCore_Write_LeftAsIs;
  }
  if (g_DorvCore.config == nullptr) {
    g_DorvCore.config = BuildDefaultConfig();
    if (g_DorvCore.config == nullptr) return DorvCore_Write_Failed;
  }
  printf("Writing config to file...\r");
  PrintDocument("Data: %s\r\n", g_DorvCore.config);
  int rc = jansson_dump_file(g_DorvCore.config, DorvCore_ConfigFile, JSON_INDENT(1));
  if (rc != JSON_Dump_OK) printf("jansson_dump_file: %i\r\n", rc);
  return rc;
}

void DorvCore_Dispose() {
  Apps_DisposeGlobal();              // each module stopped, the controller first
  quilClient_Dispose(g_QuilClient);  // its network and session are the cloud client's
  Auth_Client_DisposeGlobal();
  DisposeRelay();
  CloudClient_DisposeGlobal();  // with g_CloudNetwork and the buses
  wBusHandler_Dispose();        // the buses of a run without a cloud client
  NTPClient_DisposePtr(&g_NTPClient);
  // The shared transfer handle and "CurlGlobal" are released here.
  Dorv_DNSClient_Dispose();
  Scheduler_Dispose();
  StateMachineWorker_Dispose();
  if (g_DorvCore.config != nullptr) json_decref(g_DorvCore.config);
  g_DorvCore.config = nullptr;
}
