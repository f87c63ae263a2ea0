#include "core/DorvCore.h"

#include <arpa/inet.h>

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
#include "net/Dorv_DNSClient.h"
#include "net/NTPClient.h"
#include "relay/TesselClient.h"
#include "messaging/Auth_Client.h"
#include "messaging/ComKey.h"
#include "messaging/wBus.h"
#include "messaging/wComDevice.h"
#include "messaging/wComSegment.h"

DorvCore g_DorvCore;

namespace {

// The first four bytes of the product-type id 50469327-b707-45bf-b54c-c5d8fd31c66c.
constexpr uint8_t kDevicePrefix[4] = {0x50, 0x46, 0x93, 0x27};

// --- settings ----------------------------------------------------------------------

struct SettingDef {
  const char* name;
  const char* fallback;  // none: taken from /etc/resolv.conf
};

constexpr SettingDef kSettings[] = {
    {"cloud_host", "127.0.0.1"},
    {"relay_host", "127.0.0.1"},
    {"dns_server", nullptr},
    {"ntp_server", "127.0.0.1"},
    {"key_distribution", "https://127.0.0.1/certs"},
    {"ca_bundle", "/etc/ssl/certs/ca-certificates.crt"},
    {"board_port", "/dev/ttyUSB4"},
    {"fennik_port", "/dev/ttyUSB0"},
    {"sign_peers", "53455256-0000-0000-0000-ff2a05746b16,c513baf4-063a-4786-b5d7-63859641fc44"},
    {"segment_max", "1048576"},
};

// Splits a comma-separated list, trimming blanks; empty items are left out.
std::vector<std::string> SplitList(const char* text) {
  std::vector<std::string> items;
  std::string item;
  auto flush = [&] {
    const size_t a = item.find_first_not_of(" \t");
    if (a != std::string::npos) items.push_back(item.substr(a, item.find_last_not_of(" \t") - a + 1));
    item.clear();
  };
  for (const char* c = text; *c != '\0'; c++) {
    if (*c == ',') {
      flush();
    } else {
      item += *c;
    }
  }
  flush();
  return items;
}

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

const char* DefaultNameServer() {
  static DorvCore_NameServer cached{};
  static bool read = false;
  if (!read) {
    cached = DorvCore_ReadNameServer("/etc/resolv.conf");
    if (cached.text[0] == '\0') snprintf(cached.text, sizeof cached.text, "127.0.0.1");
    read = true;
  }
  return cached.text;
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

// Loads "config.json" into the record. A file that exists but does not read
// as a JSON object is kept as "config.json.bad" first, so that the network id
// it may hold is not lost to the default document. Returns true when the
// document was loaded.
bool LoadConfig() {
  json_error_t error{};
  json_t* doc = jansson_load_file(DorvCore_ConfigFile, &error);
  if (doc != nullptr && !json_is_object(doc)) {
    snprintf(error.text, sizeof error.text, "not a JSON object");
    json_decref(doc);
    doc = nullptr;
  }
  if (doc != nullptr) {
    g_DorvCore.config = doc;
    return true;
  }
  if (File_Exist(DorvCore_ConfigFile)) {
    wrintf("Warning! %s cannot be read (%s); keeping it as %s\r\n", DorvCore_ConfigFile, error.text,
           DorvCore_ConfigBadFile);
    File_Rename(DorvCore_ConfigFile, DorvCore_ConfigBadFile);
  }
  return false;
}

void Configure() {
  bool write = false;
  if (!LoadConfig()) {
    DorvCore_WriteConfig();
    write = true;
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
  if (write) DorvCore_WriteConfig();
}

}  // namespace

// --- settings ------------------------------------------------------------------------

DorvCore_NameServer DorvCore_ReadNameServer(const char* path) {
  DorvCore_NameServer result{};
  FILE* f = fopen(path, "r");
  if (f == nullptr) return result;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    char word[16] = {};
    char address[64] = {};
    if (sscanf(line, " %15s %63s", word, address) != 2 || strcmp(word, "nameserver") != 0) continue;
    in_addr parsed{};
    if (inet_pton(AF_INET, address, &parsed) != 1) continue;
    inet_ntop(AF_INET, &parsed, result.text, sizeof result.text);
    break;
  }
  fclose(f);
  return result;
}

const char* DorvCore_GetSetting(const char* name) {
  for (const SettingDef& def : kSettings) {
    if (strcmp(def.name, name) != 0) continue;
    const char* given = Args_Get(name);
    if (given != nullptr && given[0] != '\0') return given;
    const char* stored = g_DorvCore.config ? js_getString(g_DorvCore.config, name) : nullptr;
    if (stored != nullptr && stored[0] != '\0') return stored;
    return def.fallback ? def.fallback : DefaultNameServer();
  }
  return nullptr;
}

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

void DisposeRelay() {
  TesselClient_Dispose(static_cast<TesselClient*>(g_DorvCore.relay_client));
  g_DorvCore.relay_client = nullptr;
  g_DorvCore.relay_connection = nullptr;
  g_DorvCore.relay_network = nullptr;
}

}  // namespace

std::vector<std::string> DorvCore_GetSettingList(const char* name) {
  const char* given = Args_Get(name);
  if (given != nullptr && given[0] != '\0') return SplitList(given);
  const json_t* stored = g_DorvCore.config != nullptr ? json_object_get(g_DorvCore.config, name) : nullptr;
  if (json_is_array(stored)) {
    std::vector<std::string> items;
    size_t i;
    const json_t* v;
    json_array_foreach(stored, i, v) {
      if (json_is_string(v)) items.emplace_back(json_string_value(v));
    }
    return items;
  }
  const char* text = DorvCore_GetSetting(name);
  return text != nullptr ? SplitList(text) : std::vector<std::string>{};
}

// --- lifecycle -----------------------------------------------------------------------

void DorvCore_Init(const uint8_t mac[6]) {
  printf("Initializing DorvCore v%u.%u.%u (%u)...\r\n", DorvCore_VersionMajor, DorvCore_VersionMinor,
         DorvCore_VersionPatch, DorvCore_Build);

  g_DorvCore = DorvCore{};
  g_DorvCore.start_time = SystemMonotonicMS(nullptr);
  ComID_Clear(&g_DorvCore.id);
  memcpy(g_DorvCore.id.prefix, kDevicePrefix, sizeof kDevicePrefix);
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
  // The cloud client with its bus interface "Cloud" and the "Central" network join here.
  // g_CloudNetwork, the network of the configured id, joins here.
  // The status document and its digest join here.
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
  if (g_DorvCore.config == nullptr) {
    g_DorvCore.config = BuildDefaultConfig();
    if (g_DorvCore.config == nullptr) return -1;
  }
  printf("Writing config to file...\r");
  PrintDocument("Data: %s\r\n", g_DorvCore.config);
  int rc = jansson_dump_file(g_DorvCore.config, DorvCore_ConfigFile, JSON_INDENT(1));
  if (rc != 0) printf("jansson_dump_file: %i\r\n", rc);
  return rc;
}

void DorvCore_Dispose() {
  Apps_DisposeGlobal();
  Auth_Client_DisposeGlobal();
  DisposeRelay();
  // The cloud client, its networks and the bus interface are released here.
  wBusHandler_Dispose();
  NTPClient_DisposePtr(&g_NTPClient);
  // The shared transfer handle and "CurlGlobal" are released here.
  Dorv_DNSClient_Dispose();
  Scheduler_Dispose();
  StateMachineWorker_Dispose();
  if (g_DorvCore.config != nullptr) json_decref(g_DorvCore.config);
  g_DorvCore.config = nullptr;
}
