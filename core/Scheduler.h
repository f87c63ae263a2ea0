// The Scheduler: a normal task named "Scheduler" that serves timed entries,
// one-shot or repeating callbacks on the monotonic or the wall clock,
// optionally aligned to a grid of their period.
#pragma once

#include <cstdint>

#include "core/StateMachineWorker.h"
#include "core/foundation/LinkedList.h"

using SchedulerEntry_Fn = void (*)(void* ctx, uint64_t now_ms, uint64_t wall_ms, uint64_t next_ms);

// Entry flags.
constexpr uint8_t Scheduler_Flag_WallClock = 0x01;  // next is wall-clock ms (else monotonic ms)
constexpr uint8_t Scheduler_Flag_Repeat = 0x02;     // runs every period (else once)
constexpr uint8_t Scheduler_Flag_Align = 0x04;      // due times on the period's grid
constexpr uint8_t Scheduler_Flag_Removed = 0x80;    // internal: removed during a walk, freed after it

// One timed callback. The owner allocates it with new and hands it to
// Scheduler_AddEntry; from then on the Scheduler deletes it when it ends (next
// is 0 after its callback), when the owner removes it, or at shutdown.
struct SchedulerEntry {
  void* ctx;             // the owner's context, handed to fn; the key of Scheduler_RemoveEntry
  SchedulerEntry_Fn fn;  // the callback
  uint64_t period;       // ms
  uint64_t next;         // due time in ms on the entry's clock; 0 after the callback ends the entry
  uint8_t flags;         // Scheduler_Flag_*
};

struct Scheduler {
  StateMachineTask* task;  // the "Scheduler" task (owned by the worker)
  LinkedList entries;      // of SchedulerEntry, owned
  uint8_t walking;         // 1 while Scheduler_Work walks the entries
  uint32_t deferred;       // entries marked removed during the current walk
};

extern Scheduler* g_Scheduler;

// Largest period the grid knows: 365 days in ms.
constexpr uint64_t Scheduler_MaxAlignPeriod = 31536000000ULL;

// Results of Scheduler_Initialize.
enum Scheduler_Init_Result : int {
  Scheduler_Init_OK = 0,
  Scheduler_Init_Present = 1,  // already present (nothing changed)
  Scheduler_Init_NoMemory = -1,
  Scheduler_Init_TaskFailed = -2,  // the task cannot be created
};

// Results of Scheduler_AddEntry (a refused entry stays the caller's).
enum Scheduler_Add_Result : int {
  Scheduler_Add_OK = 0,
  Scheduler_Add_NoPeriod = -1,  // a repeating or aligned entry with period 0
  Scheduler_Add_NoScheduler = -2,
  Scheduler_Add_NoMemory = -3,
};

// 0 created; 1 already present (nothing changed); -1 out of memory; -2 the
// task cannot be created (the record is freed again).
int Scheduler_Initialize();
// Appends an entry; when the align flag is set its next becomes
// Scheduler_Align(now of its clock, period); a repeating entry with next 0
// becomes due now. 0; -1 a repeating or aligned
// entry with period 0 (refused, still the caller's); -2 no Scheduler; -3 out
// of memory (still the caller's).
int Scheduler_AddEntry(SchedulerEntry* entry);
// Removes and frees the first entry whose ctx is ctx; safe from inside a
// callback (the entry is then freed at the end of the walk and not called
// again). 0, or -1 when there is no such entry.
int Scheduler_RemoveEntry(void* ctx);
// The task function of "Scheduler".
void Scheduler_Work(StateMachineTask* task, uint64_t now);
// The next grid time after t for period p (see Scheduler.cpp); 0 when p is 0
// or exceeds 365 days.
uint64_t Scheduler_Align(uint64_t t, uint64_t p);
// Marks the task removed, frees every entry and the record; g_Scheduler
// becomes none. Can't fail.
void Scheduler_Dispose();
