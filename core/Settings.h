// The argument list of the command line and the settings read through it:
// every module asks here for the servers and limits it needs (the command
// line's name=value first, then a text member of "config.json", then the
// default), so none of them depends on the core that reads "config.json".
#pragma once

#include <jansson.h>

#include <string>
#include <vector>

#include "core/foundation/LinkedList.h"

// --- argument list -------------------------------------------------------------

// One argument: a single allocation holding the two pointers and then the
// name and value texts, each NUL-terminated.
struct Arg {
  char* name;   // points into the record
  char* value;  // points into the record; "" for a bare name
};

extern LinkedList g_Args;  // of Arg, in command-line order

// Appends one record (value none stores ""). 0, or -1 when memory runs out.
int Args_Add(const char* name, const char* value);
// Appends one command-line word: split at the first "=", else at the first
// ":", else a bare name. 0, or -1 when memory runs out.
int Args_AddWord(const char* word);
// Builds the list: "app_path" with argv[0] (or "./DorvController" when there
// is none), then every word, argv[0] included. 0, or -1 when memory runs out.
int Args_Initialize(int argc, char** argv);
// The value of the first record named name, or none.
const char* Args_Get(const char* name);
// Frees every record and releases the list.
void Args_Dispose();

// --- settings of the outside servers -------------------------------------------

// The document settings are read from: the core hands over the address of its
// "config.json" pointer at start-up (so a replaced document is seen at once).
// None: only the command line and the defaults count.
void DorvCore_SetSettingsDocument(json_t* const* document);

// The value of a setting: the command line's name=value first, then a text
// member of "config.json", then the default. Settings: "cloud_host",
// "relay_host", "dns_server", "ntp_server", "key_distribution", "ca_bundle",
// "board_port", "fennik_port", "sign_peers", "segment_max". None for a name
// that is no setting. The text
// lives as long as the argument list, the document and the process.
const char* DorvCore_GetSetting(const char* name);
// A list setting ("sign_peers"): the command line's comma-separated value, else
// a JSON array of texts (or a comma-separated text) in "config.json", else the
// default's items.
std::vector<std::string> DorvCore_GetSettingList(const char* name);
// The first IPv4 "nameserver" of a resolv.conf file, or "" when there is none.
// (The default of "dns_server" reads /etc/resolv.conf once.)
struct DorvCore_NameServer {
  char text[16];  // dotted quad
};
DorvCore_NameServer DorvCore_ReadNameServer(const char* path);
