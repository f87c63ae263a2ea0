/*
 * Resolves named settings by precedence: a non-empty command-line argument, then the attached JSON
 * document, then a built-in default. Arguments live in the shared list g_Args, which
 * Args_Initialize fills and Args_Dispose frees. The document is reached through a pointer to the
 * core's own pointer, so one swapped in later is seen without attaching it again. Texts handed out
 * as plain pointers are borrowed from these sources; callers must not free them.
 */
#include "core/Settings.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/foundation/JSON.h"

LinkedList g_Args;

namespace {

constexpr const char* k_DefaultProgram = "./DorvController";

json_t* const* g_Document = nullptr;  // the core's "config.json" pointer, or none

const json_t* Document() { return g_Document != nullptr ? *g_Document : nullptr; }

// Takes a name length because the name may be a slice of a longer word, with no terminator of its
// own.
int AddArg(const char* name, size_t name_len, const char* value) {
  if (value == nullptr) value = "";
  size_t value_len = strlen(value);
  // One block holds the record and both texts, so a single free releases all: name "ab" with value
  // "xyz" needs sizeof(Arg) + 3 + 4 bytes.
  size_t size = sizeof(Arg) + name_len + 1 + value_len + 1;
  auto* arg = static_cast<Arg*>(malloc(size));
  if (arg == nullptr) return -1;
  char* texts = reinterpret_cast<char*>(arg + 1);
  memcpy(texts, name, name_len);
  texts[name_len] = '\0';
  memcpy(texts + name_len + 1, value, value_len + 1);
  arg->name = texts;
  arg->value = texts + name_len + 1;
  if (LinkedList_AddLast(&g_Args, arg) != 0) {
    free(arg);
    return -1;
  }
  return 0;
}

struct SettingDef {
  const char* name;
  const char* fallback;  // none: taken from /etc/resolv.conf
};

constexpr SettingDef k_Settings[] = {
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
    // Blank items find no start and are dropped: "a b , ,c" gives "a b" and "c".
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
  // The last item has no comma after it to trigger this.
  flush();
  return items;
}

// Reads the file once; later changes to it go unnoticed until the process restarts.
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

}  // namespace

// --- argument list ---------------------------------------------------------------

int Args_Add(const char* name, const char* value) {
  if (name == nullptr) name = "";
  return AddArg(name, strlen(name), value);
}

int Args_AddWord(const char* word) {
  const char* sep = strchr(word, '=');
  // A colon separates only when the word has no '=': "a:b=c" is name "a:b", value "c".
  if (sep == nullptr) sep = strchr(word, ':');
  if (sep == nullptr) return AddArg(word, strlen(word), "");
  return AddArg(word, static_cast<size_t>(sep - word), sep + 1);
}

int Args_Initialize(int argc, char** argv) {
  const char* program = (argc > 0 && argv[0] != nullptr) ? argv[0] : k_DefaultProgram;
  // Added first, so it wins over a later app_path word, as lookups stop at the first match.
  if (Args_Add("app_path", program) != 0) return -1;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && Args_AddWord(argv[i]) != 0) return -1;
  }
  return 0;
}

// An argument given without a value yields "", while null means it is absent.
const char* Args_Get(const char* name) {
  for (LinkedList_Node* n = g_Args.head; n != nullptr; n = n->next) {
    auto* arg = static_cast<Arg*>(n->data);
    if (strcmp(arg->name, name) == 0) return arg->value;
  }
  return nullptr;
}

void Args_Dispose() {
  LinkedList_ForEach<Arg>(&g_Args, [](Arg* arg) { free(arg); });
  LinkedList_Dispose(&g_Args);
}

// --- settings ----------------------------------------------------------------------

void DorvCore_SetSettingsDocument(json_t* const* document) { g_Document = document; }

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
    // Non-IPv4 addresses are skipped and the search goes on to the next line.
    if (inet_pton(AF_INET, address, &parsed) != 1) continue;
    inet_ntop(AF_INET, &parsed, result.text, sizeof result.text);
    break;
  }
  fclose(f);
  return result;
}

const char* DorvCore_GetSetting(const char* name) {
  for (const SettingDef& def : k_Settings) {
    if (strcmp(def.name, name) != 0) continue;
    const char* given = Args_Get(name);
    // An empty value counts as not given and falls through to the next source.
    if (given != nullptr && given[0] != '\0') return given;
    const char* stored = Document() != nullptr ? js_getString(Document(), name) : nullptr;
    if (stored != nullptr && stored[0] != '\0') return stored;
    return def.fallback ? def.fallback : DefaultNameServer();
  }
  return nullptr;
}

std::vector<std::string> DorvCore_GetSettingList(const char* name) {
  const char* given = Args_Get(name);
  if (given != nullptr && given[0] != '\0') return SplitList(given);
  const json_t* stored = Document() != nullptr ? json_object_get(Document(), name) : nullptr;
  if (json_is_array(stored)) {
    // Array strings are taken untrimmed, and an empty array gives an empty list, not the default.
    std::vector<std::string> items;
    size_t i;
    const json_t* v;
    json_array_foreach(stored, i, v) {
      if (json_is_string(v)) items.emplace_back(json_string_value(v));
    }
    return items;
  }
  // Reached when no array is stored: a stored string or the default is split, and an unknown name
  // gives an empty list.
  const char* text = DorvCore_GetSetting(name);
  return text != nullptr ? SplitList(text) : std::vector<std::string>{};
}
