// One ordinary file used as a byte-addressed memory chip: reads and writes of
// byte ranges at absolute offsets; reads beyond the stored bytes come back as
// zeros and writes beyond the end first fill the gap with zeros. The board
// settings image, every time-series file and the preheat planner's file keep
// their bytes this way.
#pragma once

#include <cstdint>
#include <cstdio>

struct FileEEPROM {
  char* path;         // copy of the path given at initialisation (owned, malloc)
  FILE* file;         // the open file, none when opening failed (owned)
  uint64_t size;      // known length of the file in bytes
  fpos_t position;    // scratch for positioning the handle
  uint8_t openOnUse;  // 1: the file is opened for each read or write and closed after it
};

// Results of FileEEPROM_Initialize and FileEEPROM_InitializeOnUse.
enum FileEEPROM_Init_Result : int {
  FileEEPROM_Init_HasContent = 0,
  FileEEPROM_Init_New = 1,         // the file is new or empty
  FileEEPROM_Init_NoMemory = -1,   // out of memory (or no path): the record holds no path
  FileEEPROM_Init_NotOpened = -2,  // the file cannot be opened or created: the record keeps its path
};

// Opens (or creates, empty) the file at path for reading and writing, on a
// fresh or disposed record; an existing file is never truncated. 1 the file is new or empty; 0 it has
// content; -1 out of memory (or no path), the record holds no path; -2 the
// file cannot be opened or created ("Failed to open %s" is logged), the record
// keeps its path copy and no handle.
int FileEEPROM_Initialize(FileEEPROM* eeprom, const char* path);
// FileEEPROM_Initialize for a store that is used now and then: the same
// checks and results, but the file is closed again at once and every read or
// write opens it for that call only, so that many such stores hold no
// descriptors. A read or write whose open fails finds the store not open (-1).
int FileEEPROM_InitializeOnUse(FileEEPROM* eeprom, const char* path);

// Failures of FileEEPROM_Read (which otherwise returns the bytes read).
enum FileEEPROM_Read_Result : int {
  FileEEPROM_Read_NotOpen = -1,
  FileEEPROM_Read_PastEnd = -2,  // offset at or beyond the end (also for a length of 0)
  FileEEPROM_Read_Stalled = -3,  // 11 empty reads in a row
  FileEEPROM_Read_Failed = -4,
};

// Reads up to length bytes at offset into buffer, after zero-filling the whole
// length: the bytes read (the rest stays zero; fewer than length at the end of
// the file); -1 not open; -2 offset at or beyond the end (looked up again on
// the file system first, so growth by another writer is seen; also for a
// length of 0); -3 the file stopped delivering bytes (11 empty reads in a
// row); -4 read failure. A negative length asks for nothing.
int32_t FileEEPROM_Read(FileEEPROM* eeprom, uint32_t offset, uint8_t* buffer, int32_t length);

// Failures of FileEEPROM_Write (which otherwise returns the bytes written).
enum FileEEPROM_Write_Result : int {
  FileEEPROM_Write_NotOpen = -1,
  FileEEPROM_Write_Stalled = -2,  // 11 calls that took nothing within one write
  FileEEPROM_Write_Failed = -3,   // write or flush failure
};

// Writes length bytes at offset; a gap between the end of the file and offset
// is filled with zeros first (also for a length of 0). Every write is flushed
// to the file before it is reported, so a crash loses no byte reported written.
// The bytes written (0 for a length of 0 or less); -1 not open ("FileEEPROM_Write
// failed: File not opened!" is logged); -2 the file stopped accepting bytes (11
// calls that took nothing within one write); -3 write or flush failure.
int32_t FileEEPROM_Write(FileEEPROM* eeprom, uint32_t offset, const uint8_t* bytes, int32_t length);

// All-or-nothing block accessors over a FileEEPROM given as context (the board
// memory takes them as its read and write callbacks): 0 when exactly length
// bytes moved, else -1.
int _FileEEPROM_Read(void* eeprom, uint32_t offset, uint8_t* buffer, int32_t length);
int _FileEEPROM_Write(void* eeprom, uint32_t offset, const uint8_t* bytes, int32_t length);

// What an owner does when it is done with the store: flushes and closes the
// file, clears the handle and frees the path copy. Safe on a record whose
// initialisation failed, and twice.
void FileEEPROM_Dispose(FileEEPROM* eeprom);
