#include "core/Scheduler.h"

#include <array>
#include <new>

#include "core/foundation/DateTime.h"
#include "core/foundation/Log.h"

Scheduler* g_Scheduler = nullptr;

namespace {

// Grid blocks, counted from the zero of the clock in use: second, minute,
// hour, day, 7 days, 30 days, 365 days (ms). The grid restarts at each block
// boundary, so a period that does not divide its block ends early at it.
constexpr std::array<uint64_t, 7> k_AlignBlocks = {
    1000ULL, 60000ULL, 3600000ULL, 86400000ULL, 604800000ULL, 2592000000ULL, Scheduler_MaxAlignPeriod};

uint64_t EntryClock(const SchedulerEntry* e, uint64_t now, uint64_t wall) {
  return (e->flags & Scheduler_Flag_WallClock) ? wall : now;
}

void FreeMarked(Scheduler* s) {
  LinkedList_ForEach<SchedulerEntry>(&s->entries, [s](SchedulerEntry* e) {
    if (e->flags & Scheduler_Flag_Removed) {
      LinkedList_Remove(&s->entries, e);
      delete e;
    }
  });
  s->deferred = 0;
}

}  // namespace

uint64_t Scheduler_Align(uint64_t t, uint64_t p) {
  if (p == 0 || p > Scheduler_MaxAlignPeriod) return 0;
  for (uint64_t block : k_AlignBlocks) {
    if (p > block) continue;
    uint64_t r = t % block;
    uint64_t step = p * (r / p + 1);
    return (t - r) + (step < block ? step : block);
  }
  return 0;
}

int Scheduler_Initialize() {
  if (g_Scheduler != nullptr) return Scheduler_Init_Present;
  auto* s = new (std::nothrow) Scheduler{};
  if (s == nullptr) return Scheduler_Init_NoMemory;
  s->task = StateMachineWorker_CreateTask(s, &Scheduler_Work, "Scheduler", nullptr);
  if (s->task == nullptr) {
    delete s;
    return Scheduler_Init_TaskFailed;
  }
  g_Scheduler = s;
  return Scheduler_Init_OK;
}

int Scheduler_AddEntry(SchedulerEntry* entry) {
  bool needs_period = (entry->flags & (Scheduler_Flag_Repeat | Scheduler_Flag_Align)) != 0;
  if (needs_period && entry->period == 0) return Scheduler_Add_NoPeriod;
  if (g_Scheduler == nullptr) return Scheduler_Add_NoScheduler;
  entry->flags &= static_cast<uint8_t>(~Scheduler_Flag_Removed);
  uint64_t now = (entry->flags & Scheduler_Flag_WallClock) ? SystemTimeMS(nullptr) : SystemMonotonicMS(nullptr);
  if (entry->flags & Scheduler_Flag_Align) {
    entry->next = Scheduler_Align(now, entry->period);
  } else if (entry->next == 0 && (entry->flags & Scheduler_Flag_Repeat)) {
    // Due at once, counted from now: catching up from the clock's zero would
    // call it once per visit for every period since then.
    entry->next = now;
  }
  if (LinkedList_AddLast(&g_Scheduler->entries, entry) != 0) return Scheduler_Add_NoMemory;
  return Scheduler_Add_OK;
}

int Scheduler_RemoveEntry(void* ctx) {
  Scheduler* s = g_Scheduler;
  if (s == nullptr) return -1;
  for (LinkedList_Node* n = s->entries.head; n != nullptr; n = n->next) {
    auto* e = static_cast<SchedulerEntry*>(n->data);
    if (e->ctx != ctx || (e->flags & Scheduler_Flag_Removed)) continue;
    if (s->walking) {
      // The walk holds this entry or its follower; it frees the entry when done.
      e->flags |= Scheduler_Flag_Removed;
      s->deferred += 1;
    } else {
      LinkedList_Remove(&s->entries, e);
      delete e;
    }
    return 0;
  }
  return -1;
}

void Scheduler_Work(StateMachineTask* task, uint64_t now) {
  Scheduler* s = g_Scheduler;
  if (s == nullptr || task->ctx_copy != s) {
    wrintf("Scheduler_Work: Invalid StateMachineTask context!\r\n");
    return;
  }
  uint64_t wall = SystemTimeMS(nullptr);
  s->walking = 1;
  LinkedList_ForEach<SchedulerEntry>(&s->entries, [s, now, wall](SchedulerEntry* e) {
    if (e->flags & Scheduler_Flag_Removed) return;
    uint64_t t = EntryClock(e, now, wall);
    if (t < e->next) return;
    uint64_t next = 0;
    if (e->flags & Scheduler_Flag_Repeat) {
      // Not aligned: a late entry runs again on later visits until it has caught up.
      next = (e->flags & Scheduler_Flag_Align) ? Scheduler_Align(t, e->period) : e->next + e->period;
    }
    e->next = next;
    e->fn(e->ctx, now, wall, next);
    if (e->next == 0 && !(e->flags & Scheduler_Flag_Removed)) {
      e->flags |= Scheduler_Flag_Removed;
      s->deferred += 1;
    }
  });
  s->walking = 0;
  if (s->deferred > 0) FreeMarked(s);
}

void Scheduler_Dispose() {
  Scheduler* s = g_Scheduler;
  if (s == nullptr) return;
  if (s->task != nullptr) s->task->removed = 1;
  s->task = nullptr;
  LinkedList_ForEach<SchedulerEntry>(&s->entries, [](SchedulerEntry* e) { delete e; });
  LinkedList_Dispose(&s->entries);
  delete s;
  g_Scheduler = nullptr;
}
