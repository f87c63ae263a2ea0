// A time-series file: one value per fixed time slot for one series. The start,
// the slot interval and the value type are fixed when the file is formatted;
// the slot of any time is found by arithmetic, without an index. Slots are
// grouped in blocks of 8, each block followed by two map bytes (which slots
// hold a value), so the file grows by whole blocks as time passes. IO points
// log into one file each, the IO-point service reads single values and
// exports ranges, and the spot-price blocks read hourly prices. Every byte
// moves through a FileEEPROM: reads beyond the end come back as missing,
// writes beyond it zero-fill the gap.
//
// File layout (multi-byte fields big-endian):
//   header, 52 bytes: [version][uuid 16][start u64][end u64][interval u64]
//                     [value type][tag 8][CRC-16/X-25 of bytes 1..49]
//   block b at 52 + b * (W + 2): 8 slots of W / 8 bytes each (W = the type's
//   bit size; BOOL: one byte, slot s in bit s), then the written map (bit s:
//   slot s holds a value) and a second map whose bit s is cleared on each write.
// Times are epoch milliseconds; slot i covers [start + i * interval, + interval).
#pragma once

#include <cstdint>

#include "core/foundation/ComID.h"
#include "core/foundation/ComValue.h"
#include "core/foundation/wString.h"
#include "devices/FileEEPROM.h"

constexpr uint8_t ChronoDB_Version = 2;                // written by this module; 0 to 2 are read alike
constexpr uint32_t ChronoDB_HeaderSize = 52;           // bytes before block 0
constexpr uint32_t ChronoDB_TagSize = 8;               // tag bytes, copied by exports
constexpr uint32_t ChronoDB_BlockSlots = 8;            // slots per block
constexpr uint32_t ChronoDB_MapSize = 2;               // map bytes after each block's slots
constexpr uint64_t ChronoDB_MaxFileSize = UINT32_MAX;  // offsets are 32-bit: nothing is stored past this

// Result codes of ChronoDB_Initialize.
enum ChronoDB_Open : int {
  ChronoDB_Open_Existing = 0,  // an existing file with a valid header is open
  ChronoDB_Open_New = 1,       // a new or empty file is open and must be formatted
  ChronoDB_Open_Folder = -1,   // the folder cannot be made
  ChronoDB_Open_BadUuid = -2,  // the uuid text is not a uuid (no file is touched)
  ChronoDB_Open_Store = -3,    // the store cannot be opened
  ChronoDB_Open_Damaged = -4,  // the header was damaged or unusable (the file has been deleted)
};

// Result codes of ChronoDB_SetValue and ChronoDB_LogValue.
enum ChronoDB_Set : int {
  ChronoDB_Set_Written = 0,       // written
  ChronoDB_Set_Unchanged = 1,     // the slot already holds an equal value
  ChronoDB_Set_WrongType = -1,    // value type does not match (file unchanged)
  ChronoDB_Set_BadFileType = -2,  // the file's type is not a ComValue type (or the file is not formatted)
  ChronoDB_Set_BeforeStart = -3,  // time before the start
  ChronoDB_Set_Encoding = -4,     // the value cannot be encoded or the stored one decoded
  ChronoDB_Set_TooFar = -5,       // the slot lies beyond the largest file (32-bit offsets)
  ChronoDB_Set_Store = -6,        // the store failed: not open, the block's map unreadable, or the write refused
  ChronoDB_Set_Restart = -7,      // ChronoDB_LogValue: the file could not be started anew
};

// Result codes of ChronoDB_GetValue.
enum ChronoDB_Get : int {
  ChronoDB_Get_Found = 0,         // found
  ChronoDB_Get_BadFileType = -1,  // the file's type is not a ComValue type (or the file is not formatted)
  ChronoDB_Get_NoValue = -3,      // no value in the slot (or its block could not be read)
  ChronoDB_Get_BeforeStart = -4,  // time before the start (also where a search ends)
};

// Copy of the file header.
struct ChronoDB_Header {
  uint8_t version;                // 0 to 2
  uint8_t uuid[UUID_Size];        // the series id
  uint64_t start;                 // epoch ms of slot 0, a multiple of interval
  uint64_t end;                   // epoch ms: start + 8 * interval * complete blocks (from the file size)
  uint64_t interval;              // ms per slot, > 0
  uint8_t valueType;              // ComValue type number
  uint8_t tag[ChronoDB_TagSize];  // zeros unless an export copied one in
  uint16_t crc;                   // CRC-16/X-25 of header bytes 1 to 49
};

struct ChronoDB {
  wUUID uuid;              // the series id and its lower-case text; names the file
  wString path;            // "%s%s%s.cdb": folder, "/" when the folder is not empty, uuid text
  ChronoDB_Header header;  // copy of the file header
  FileEEPROM store;        // the open file (owned)
};

// --- lifecycle -------------------------------------------------------------------

// Opens the file of a series in folder (made when not empty; "" = the working
// folder) on a fresh or disposed handle; uuidText none makes a random uuid. The ChronoDB_Open codes: 0 valid
// header (its end recomputed from the file size); 1 new or empty file ("ChronoDB
// Created file %s"), to be formatted with ChronoDB_Create; -1; -2; -3
// ("FileEEPROM_Initialize: %i"); -4 a header that is short, of a later version,
// fails its check value, or has an interval of 0, a start off the interval, a
// type without a fixed slot form or an end before its start (logged, the file
// deleted: "ChronoDB Removed file %s"). A failure leaves nothing open and the
// path freed.
int ChronoDB_Initialize(ChronoDB* db, const char* folder, const char* uuidText);
// ChronoDB_InitializePtr's failures (its successes are the ChronoDB_Open codes 0 and 1).
enum ChronoDB_InitPtr_Result : int {
  ChronoDB_InitPtr_NoMemory = -1,
  ChronoDB_InitPtr_Failed = -2,  // ChronoDB_Initialize failed
};

// ChronoDB_Initialize into a new handle in *out: its result (0 or 1) with the
// handle; -1 out of memory; -2 Initialize failed (logs "ChronoDB_Initialize: %i"
// and "ChronoDB_InitializePtr: %i\r\n"; no handle). *out is none on failure.
int ChronoDB_InitializePtr(ChronoDB** out, const char* folder, const char* uuidText);

// Results of ChronoDB_Create.
enum ChronoDB_Create_Result : int {
  ChronoDB_Create_OK = 0,
  ChronoDB_Create_NotOpen = -1,     // no open file
  ChronoDB_Create_BadFormat = -2,   // interval 0 or a type without a fixed slot form (file unchanged)
  ChronoDB_Create_NotWritten = -3,  // the new file could not be written or reopened
};

// Results of ChronoDB_WriteHeader.
enum ChronoDB_Header_Result : int {
  ChronoDB_Header_OK = 0,
  ChronoDB_Header_NotWritten = -1,  // no open file, or the write failed
  ChronoDB_Header_Unusable = -2,    // the handle holds no usable header
};

// Formats the open file: version 2, tag zeros, start (0 = the wall clock now)
// aligned down to the interval, end = start. The header goes to a temporary
// file that is flushed and renamed over the file, so a crash leaves the old
// file or the new one; whatever the file held before is dropped. 0 formatted;
// -1 no open file ("FileEEPROM_Format: %i"); -2 interval 0 or a type without a
// fixed slot form (file unchanged); -3 the new file could not be written or
// reopened (the old one stays when the rename did not happen).
int ChronoDB_Create(ChronoDB* db, uint64_t start, uint64_t interval, uint8_t valueType);
// Writes the handle's header in place (end recomputed from the store's size,
// check value computed and kept in the handle), flushed before it returns:
// 0; -1 no open file or the write failed; -2 the handle holds no usable header.
int ChronoDB_WriteHeader(ChronoDB* db);

// --- values ----------------------------------------------------------------------

// Writes value into the slot of *time (0 = the wall clock now). A FLOAT file
// takes a DOUBLE value and a DOUBLE file a FLOAT value, converted. The
// ChronoDB_Set codes: 0 or 1 with *time set to the slot's time; -1 ("%s != %s\r\n");
// -2; -3 ("ChronoDB_Calculate: %i\r\n"); -4; -5; -6. A failure leaves *time as given.
int ChronoDB_SetValue(ChronoDB* db, uint64_t* time, const ComValue* value);
// Logs value at the wall clock now, for an owner that logs its current value.
// When the clock is behind the file's start (the file was started under a
// clock that has since been set back), or so far past it that the slot lies
// beyond the largest file (-5), the file is started anew at the current
// aligned time with the same interval and type, dropping its values (logged
// "ChronoDB %s: the clock (%s) is behind the file's start (%s); the file is
// started anew", or "too far past"). Then as ChronoDB_SetValue at now; -7
// when starting anew failed.
int ChronoDB_LogValue(ChronoDB* db, uint64_t* time, const ComValue* value);

// Reads the value of the slot of *time. With search, a time whose block is not
// in the file steps back to the last present block's slot 7 (every slot in
// between lies in an absent block). The ChronoDB_Get codes: 0 with the value
// (of the file's type) and *time set to the slot's time; -1; -3 no value
// (block absent without search, slot not written, or an unreadable slot);
// -4 time before the start, or a search that found no block. A failure leaves
// *time and value as given.
int ChronoDB_GetValue(ChronoDB* db, uint64_t* time, ComValue* value, int search);

// Called by ChronoDB_Walk for each step: the result and what ChronoDB_GetValue
// with search gives for that time (slotTime and value only with result 0).
// A non-zero return stops the walk.
using ChronoDB_VisitFunc = int (*)(void* context, uint64_t time, int result, uint64_t slotTime, const ComValue* value);
// Failures of ChronoDB_Walk (which otherwise returns the steps visited).
enum ChronoDB_Walk_Result : int {
  ChronoDB_Walk_BadArguments = -1,  // step 0 or no visit function
  ChronoDB_Walk_BadFileType = -2,   // the file's type is not a ComValue type
};

// Visits T = from, from + step, ... while T < to (the walk of an export),
// each as ChronoDB_GetValue(T, search) would answer it, reading each block at
// most once per run of steps inside it. The steps visited (a visit that stops
// the walk counts); -1 step 0 or no visit function; -2 the file's type is
// not a ComValue type.
int64_t ChronoDB_Walk(ChronoDB* db, uint64_t from, uint64_t to, uint64_t step, ChronoDB_VisitFunc visit, void* context);

// --- geometry --------------------------------------------------------------------

// Bytes of one block of a value type (8 slots and the 2 map bytes; BOOL 3,
// DOUBLE 66), or 0 for a type without a fixed slot form (NONE, above 17).
uint32_t ChronoDB_BlockSize(uint8_t valueType);
// The end the file's size gives now: start + 8 * interval * complete blocks
// (the largest time when that does not fit 64 bits); the start for a handle
// that is not formatted.
uint64_t ChronoDB_End(const ChronoDB* db);
// The epoch ms of the first slot boundary after now (the owner's next logging
// time): (now / interval + 1) * interval, which is also the next boundary of
// the file's grid since its start is a multiple of the interval; 0 for a
// handle without an interval or when it would not fit 64 bits.
uint64_t ChronoDB_NextSlotTime(const ChronoDB* db, uint64_t now);

// --- closing ---------------------------------------------------------------------

// Flushes and closes the file and frees the path; the handle itself stays.
// Harmless on a handle whose opening failed, and twice.
void ChronoDB_Dispose(ChronoDB* db);
// ChronoDB_Dispose, then frees the handle and clears the reference.
void ChronoDB_DisposePtr(ChronoDB** db);
