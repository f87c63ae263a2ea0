// The block factory: the table of every block type of the program, one row
// each, and LogicsBlock_Initialize, which builds a block record from its
// object in the application document and hands it to its family. It sits
// above the block record and every family it names.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <span>

#include "logic/LogicsBlock.h"

// A family's initialisation: allocates its record (LogicsBlock_NewFamily),
// sets block->data and block->ops, reads its parameters and may read the
// block's storage. 0 on success. On failure it either leaves block->data none
// (having freed what it built) or leaves a record that ops.Dispose releases;
// the factory then disposes it.
using LogicsBlock_Initializer = int (*)(LogicsBlock* block);

// One row of the factory table.
struct LogicsBlockType {
  uint32_t type;                       // type number
  const char* name;                    // family name
  int32_t pulseDivisor;                // set on the block before the family runs
  LogicsBlock_Initializer initialize;  // none for a family not built into this program
};

// The row of a type number, or none (type 1, 605 and every number not in the table).
const LogicsBlockType* LogicsBlockFactory_Find(uint32_t type);
// All rows, sorted by type number.
std::span<const LogicsBlockType> LogicsBlockFactory_Types();
// The initialiser the factory uses for a type: the test override when one is
// set, else the table's (none: the type is refused like an unknown one).
LogicsBlock_Initializer LogicsBlockFactory_GetInitializer(uint32_t type);
// Test seam: replaces the initialiser of a type of the table (none restores the
// table's). Returns the override that was set before; unknown types are ignored.
LogicsBlock_Initializer LogicsBlockFactory_SetInitializer(uint32_t type, LogicsBlock_Initializer init);

// Result codes of LogicsBlock_Initialize.
enum : int {
  LogicsBlock_Init_OK = 0,
  LogicsBlock_Init_NoMemory = -1,  // the record cannot be allocated
  LogicsBlock_Init_Refused = -2,   // bad "id", "type" or "uuid", an unknown type, or the family failed
};

// Builds a block from one element of the application's block array: 0 with the
// new record in out; -1 the record cannot be allocated; -2 "id" or "type" not a
// number, "uuid" not a uuid text (outside a template import), an unknown or
// unbuilt type, or the family's initialisation failed. On every failure nothing
// is left allocated. Prints "Loaded block type #%u as blockID #%u into %p\r\n",
// or the same with "Failed to load" when the type or its family fails. While the
// application imports a template the block gets a new random uuid, written
// into the block object.
int LogicsBlock_Initialize(LogicsApp* app, json_t* object, LogicsBlock** out);
