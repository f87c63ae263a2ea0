// The logic application's record, apart from its functions (LogicsApp.h): the
// block record, in a library below the applications, reads the fields of its
// owner (the template flag, the settings document, the engine) from here
// without linking the application code.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "core/foundation/LinkedList.h"
#include "core/foundation/wString.h"

struct Logics;
struct StateMachineTask;
struct VirtualDevice;
struct LogicsAppIndex;

struct LogicsApp {
  Logics* engine;     // the engine (borrowed)
  wString path;       // live document "%s/apps/%s.wlogic"; empty for a nested or not yet placed application
  LogicsApp* parent;  // application holding the inline page block; none at top level
  uint8_t uuid[16];   // application uuid ...
  char uuidText[37];  // ... and its lower-case text
  json_t* document;   // loaded document (one reference owned)
  json_t* hash;       // the document's "hash" member (borrowed)
  json_t* settings;   // top level: settings document (owned); nested: the page block's settings entry (borrowed)
  VirtualDevice* virtualDevice;  // the application's virtual device, or none
  int32_t pulseCounter;          // pulses issued so far; the first pulse is 1
  double pulseInterval;          // s, "pulseInterval" (default 1)
  double nextPulse;              // application clock, s, of the next pulse
  double storageInterval;        // s, "storageInterval" (default 60): deferred storage writes
  uint8_t enabled;               // 0 only when the document's "enabled" is false (blocks run anyway)
  uint8_t templateImport;        // 1 while a template import is under way (blocks get new uuids)
  uint8_t displayRegistered;     // 1 while the display page is in the display catalogue
  wString name;                  // "name" ("NoName!" when absent)
  char* fullName;                // parent's full name "/" name, built on first use (owned)
  StateMachineTask* task;        // the application's task (top level only)
  LinkedList blocks;             // LogicsBlock records in document order (owned)
  LogicsAppIndex* index;         // blocks by block number for connecting (owned; rebuilt with the list)
};

// The full name (parent's full name "/" name), cached; "" when out of memory.
// Here beside the record, so that the block families can name their points.
const char* LogicsApp_GetFullName(LogicsApp* app);
