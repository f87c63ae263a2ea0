// One logic application: its document (a ".wlogic" file), the settings
// document beside it, the block records built from the document, and the
// cooperative task that runs the blocks with a pulse. A nested application
// (held by an inline page block) has no path, task or virtual device and runs
// inside its page block with the parent's pulse and clock.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "core/foundation/LinkedList.h"
#include "core/foundation/wString.h"
#include "logic/LogicsAppRecord.h"
#include "logic/LogicsBlock.h"

// Result codes of LogicsApp_Initialize.
enum : int {
  LogicsApp_Init_OK = 0,
  LogicsApp_Init_NoMemory = -1,    // engine missing or record not allocated
  LogicsApp_Init_LoadFailed = -2,  // the document file cannot be loaded
  LogicsApp_Init_ReadFailed = -3,  // the document cannot be read
  LogicsApp_Init_BlocksFailed = -4,
  LogicsApp_Init_SaveFailed = -5,  // a completed template import cannot be saved
  LogicsApp_Init_TaskFailed = -6,
  LogicsApp_Init_Duplicate = -7,  // this application uuid runs already (from a request: or a block uuid)
};

// Where a document comes from, which decides how block uuids that another
// running application has already are met.
enum LogicsApp_Origin : int {
  LogicsApp_FromRequest = 0,    // a new document or a commit, whose sender is told at once: refused (-7)
  LogicsApp_FromDisk = 1,       // a stored document loaded at start: loads, with one warning line naming them
  LogicsApp_FromDiskBatch = 2,  // as FromDisk, one of many: the shared blocks are named once all have loaded
};

// Result codes of LogicsApp_Commit.
enum : int {
  LogicsApp_Commit_OK = 0,
  LogicsApp_Commit_Unreadable = -1,    // P.save cannot be loaded or parsed
  LogicsApp_Commit_NoHash = -2,        // P.save is not an object or has no "hash"
  LogicsApp_Commit_HashFailed = -3,    // "hash"/"s" cannot be set
  LogicsApp_Commit_TmpFailed = -4,     // P.tmp cannot be written
  LogicsApp_Commit_Refused = -5,       // P.save is not a readable application (version, "file", "block", duplicate)
  LogicsApp_Commit_KeepFailed = -6,    // the live P cannot become P.<t>.commit (nothing changed, P.save kept)
  LogicsApp_Commit_SwapFailed = -7,    // P.tmp cannot become P (P restored, P.save kept)
  LogicsApp_Commit_ReloadFailed = -8,  // the new P is live but could not be loaded, read or saved
};

// Builds an application from a path (its file is loaded; top level: settings
// from "%s.settings" when none is given) or from a document (a reference is
// taken). Returns a code above; on 0, out holds the application (a top-level
// one with its task "LogicsApp/<path>"); on failure nothing is left behind.
// The caller adds a top-level application to the engine's list.
// Documents built here count as from a request (LogicsApp_FromRequest).
int LogicsApp_Initialize(Logics* engine, const char* path, json_t* document, json_t* settings, LogicsApp* parent,
                         const char* name, LogicsApp** out);
// The engine's start-up load of a stored top-level document (LogicsApp_FromDisk):
// LogicsApp_Initialize(engine, path, none, none, none, none, out), except that
// block uuids another running application has already do not refuse it (a
// template import made before imports renewed block uuids shares them); one
// warning line names them (the first 16 and how many more). A second
// application uuid is still refused (-7). No path: -2.
int LogicsApp_InitializeStored(Logics* engine, const char* path, LogicsApp** out);
// The same for one of the engine's stored documents at start, which loads
// them all: only a second application uuid is checked here; the shared
// block uuids of all of them are found and named afterwards, in one pass,
// by LogicsApp_WarnSharedBlocks (checking each against every running block
// would cost the square of the number of applications).
int LogicsApp_InitializeStoredBatch(Logics* engine, const char* path, LogicsApp** out);
// For every top-level application whose blocks have uuids that an earlier
// application of the list has, the warning line LogicsApp_InitializeStored
// prints (the first 16 named and how many more).
void LogicsApp_WarnSharedBlocks(Logics* engine);
// Result codes of LogicsApp_Load.
enum : int {
  LogicsApp_Load_OK = 0,
  LogicsApp_Load_ParseError = -1,  // load or parse error
  LogicsApp_Load_Nothing = -2,     // nothing loaded
};

// Result codes of LogicsApp_Read.
enum : int {
  LogicsApp_Read_OK = 0,
  LogicsApp_Read_Template = 2,  // a template import was read: the document must be saved
  LogicsApp_Read_NoDocument = -1,
  LogicsApp_Read_BadVersion = -2,  // "version" not 3 or 4
  LogicsApp_Read_NoFile = -3,      // no "file" at top level
  LogicsApp_Read_NoBlocks = -4,    // enabled but no "block" array
};

// Loads the document from the path: 0; -1 load or parse error; -2 nothing loaded.
int LogicsApp_Load(LogicsApp* app);
// Reads uuid, intervals, name and enabled from the document: 0; 2 a template
// import was read (the document must be saved; the template flag stays set
// until the blocks are built); -1 no document; -2 "version" not 3 or 4; -3 no
// "file" at top level; -4 enabled but no "block" array.
int LogicsApp_Read(LogicsApp* app);
// Builds every block of the block array in order (a failing block is left
// out) and clears the template flag: 0 (always).
int LogicsApp_ReadBlocks(LogicsApp* app);
// Resolves the "input" connections of one block against the application's
// blocks; a connection that cannot be made is printed and its slot emptied.
void LogicsApp_ConnectBlock(LogicsApp* app, LogicsBlock* block);
// Empties every input slot of the application's blocks that a connection
// names source for (its values are about to go, as a disabled inline page's
// outputs do): those inputs read as unconnected until connected again.
void LogicsApp_DisconnectSource(LogicsApp* app, const LogicsBlock* source);
// LogicsApp_ConnectBlock for every block, in list order.
void LogicsApp_ConnectBlocks(LogicsApp* app);
// Result codes of LogicsApp_Save.
enum : int {
  LogicsApp_Save_OK = 0,
  LogicsApp_Save_Failed = -1,    // no "file", or the write failed
  LogicsApp_Save_NoFolder = -6,  // the path has no folder part
};

// Raises "file"/"version", refreshes "hash", writes the document as
// "<folder>/<uuid>.wlogic" (removing an old file of another name): 0; -1 no
// "file" or the write failed; -6 the path has no folder part.
int LogicsApp_Save(LogicsApp* app);
// Makes P.save the live document (P kept as P.<t>.commit, never lost) and
// reloads the application: a code above. On a negative code before the swap
// nothing on disk changed.
int LogicsApp_Commit(LogicsApp* app);
// Result codes of LogicsApp_WriteSettings.
enum : int {
  LogicsApp_Settings_OK = 0,
  LogicsApp_Settings_NoPath = -1,       // nested, no path yet, or the settings are not an object
  LogicsApp_Settings_Unreadable = -2,   // P does not load or read as this application (nothing changed)
  LogicsApp_Settings_WriteFailed = -3,  // "%s.settings" cannot be written (nothing changed)
  LogicsApp_Settings_SaveFailed = -4,   // running on the new settings, but a completed import was not saved
};

// Writes settings (a copy) as "%s.settings" (temporary file and rename) and
// rebuilds the application from its live document with them: a code above.
// The live document is read and checked first; on -1 to -3 the application
// runs on as before with its old settings and nothing on disk changed.
int LogicsApp_WriteSettings(LogicsApp* app, json_t* settings);
// Renames P to P.<t>.delete, removes P.save, takes the application off the
// engine's list and disposes it: 0; -1 the rename failed (nothing disposed).
int LogicsApp_Delete(LogicsApp* app);
// Writes pending block storage, disposes every block and releases the
// document: 0. The record, task and settings stay.
int LogicsApp_Unload(LogicsApp* app);
// Unloads and frees the application; ends its task. None is allowed.
void LogicsApp_Dispose(LogicsApp* app);

// The task function of "LogicsApp/<path>": a pulse at most once per pulse
// interval (counted from the visit that saw it, no catch-up), then a work pass.
void LogicsApp_TaskWork(StateMachineTask* task, uint64_t now_ms);
// One work pass: per block in list order, its storage write when due, then
// its run when its pulse divisor allows (0: every pass; 1: pulse passes).
void LogicsApp_Work(LogicsApp* app, int32_t pulse, double now);

// A new reference to the parsed P.save, else P, else none.
json_t* LogicsApp_GetFileData(LogicsApp* app);
// The settings document, loaded from "%s.settings" when not held; none when missing.
json_t* LogicsApp_GetSettingsData(LogicsApp* app);
// Family data of the first block of that type whose "Name" parameter is a text
// equal to name, else none.
void* LogicsApp_GetBlockByTypeAndName(const LinkedList* blocks, uint32_t type, const char* name);
