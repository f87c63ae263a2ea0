/*
 * Runs the process's periodic work cooperatively on one thread around the global worker. Each call
 * of StateMachineWorker_Work runs the priority list, takes one normal task through the cursor,
 * sleeps, and books the statistics. Tasks are built by NewTask, linked by Append, and freed when
 * an iteration meets their removed flag or when the worker is disposed. The end of a pass drives
 * both slower cycles: the throttle adjusts the sleep there, and the statistics screen is built
 * there. StateMachineWorker_Initialize must come before tasks are created, because it resets the
 * whole structure.
 */
#include "core/StateMachineWorker.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/foundation/DateTime.h"

StateMachineWorker g_StateMachineWorker;

namespace {

// usleep returns an int, so this wrapper gives it the signature of StateMachineWorker_SleepFn.
void DefaultSleep(uint32_t us) { usleep(us); }

StateMachineWorker_SleepFn g_Sleep = &DefaultSleep;
StateMachineWorker_CpuClockFn g_CpuClock = &clock;

constexpr uint32_t k_ScreenCapacity = 1024;
constexpr uint32_t k_WindowSamples = 60;   // samples of the AVG and MAX columns
constexpr uint32_t k_AverageSeconds = 10;  // the iteration average is taken when more are summed

// Allocates a task with its name; none when memory runs out.
StateMachineTask* NewTask(void* ctx, StateMachineTask_Fn fn, const char* name, const char* suffix) {
  auto* task = new (std::nothrow) StateMachineTask{};
  if (task == nullptr) return nullptr;
  size_t name_len = name ? strlen(name) : 0;
  if (wString_Initialize(&task->name, static_cast<uint32_t>(name_len + 4)) != 0) {
    delete task;
    return nullptr;
  }
  if (name_len > 0) wString_Set(&task->name, name);
  if (suffix != nullptr && suffix[0] != '\0' && wString_sprintf(&task->name, "/%s", suffix) != 0) {
    wString_Dispose(&task->name);
    delete task;
    return nullptr;
  }
  task->ctx = ctx;
  task->ctx_copy = ctx;
  task->fn = fn;
  // Taken only once the name is complete, so a failed allocation uses no id; a failure later in
  // Append does leave a gap.
  task->id = g_StateMachineWorker.next_id++;
  return task;
}

void FreeTask(StateMachineTask* task) {
  wString_Dispose(&task->name);
  delete task;
}

// Passes a null task through, so the creators can hand over NewTask's result unchecked. A task
// that cannot be linked is freed here, since no list owns it yet.
StateMachineTask* Append(LinkedList* list, StateMachineTask* task) {
  if (task == nullptr) return nullptr;
  if (LinkedList_AddLast(list, task) != 0) {
    FreeTask(task);
    return nullptr;
  }
  return task;
}

// Frees every task of a list, then the list's nodes.
void FreeAll(LinkedList* list) {
  // The tasks go first: the walk needs the nodes, which hold the only list of task pointers.
  LinkedList_ForEach<StateMachineTask>(list, &FreeTask);
  LinkedList_Dispose(list);
}

// Runs every priority task; removed ones are unlinked and freed.
void RunPriority(StateMachineWorker* w, uint64_t now) {
  LinkedList_ForEach<StateMachineTask>(&w->prio, [w, now](StateMachineTask* task) {
    if (task->removed) {
      // Unlinks the node being visited, so this relies on LinkedList_ForEach allowing removal of
      // the current element.
      LinkedList_Remove(&w->prio, task);
      FreeTask(task);
      return;
    }
    task->fn(task, now);
  });
}

// Whether a normal task is due at now; clears both wakes when it is.
// wall is read only when a task has both wakes set and the monotonic one lies ahead.
bool TaskDue(StateMachineTask* task, uint64_t now) {
  // With now = 4000 and wake_ms = 5000 the task waits, unless a wall-clock wake is set and already
  // past. A wall-clock wake without wake_ms delays nothing.
  if (task->wake_ms != 0 && now < task->wake_ms) {
    if (task->wake_wall_ms == 0 || task->wake_wall_ms >= SystemTimeMS(nullptr)) return false;
  }
  // Cleared before the step runs, so the step can set its next wake; if it sets none, it runs
  // again on the next pass.
  task->wake_ms = 0;
  task->wake_wall_ms = 0;
  return true;
}

// One second's statistics: the per-task columns and the screen.
void BuildStatistics(StateMachineWorker* w) {
  w->passes_per_second = w->passes_second;
  w->iterations_per_second = w->iterations_second;
  w->seconds_summed += 1;
  w->iterations_sum += w->iterations_per_second;
  // The test is "more than", so an average covers 11 samples: a sum of 11000 gives 1000. A sum
  // smaller than the sample count gives 1, because 0 means "no average yet" and prints as "?".
  if (w->seconds_summed > k_AverageSeconds) {
    w->average_iterations =
        (w->iterations_sum == 0 || w->iterations_sum < w->seconds_summed) ? 1 : w->iterations_sum / w->seconds_summed;
    w->seconds_summed = 0;
    w->iterations_sum = 0;
  }
  w->iterations_second = 0;
  w->passes_second = 0;

  wString* s = &w->screen;
  // wString_sprintf appends, so the previous second's text has to be emptied first.
  wString_Set(s, "");
  wString_sprintf(s, "Main: %u/s                   \r\n", w->iterations_per_second);
  if (w->average_iterations == 0) {
    wString_sprintf(s, "Avg: ?/s                   \r\n");
  } else {
    wString_sprintf(s, "Avg: %u/s                   \r\n", w->average_iterations);
  }
  if (w->throttle_on) {
    wString_sprintf(s, "Throttling: %i (%2.3fms)\r\n", w->target, w->sleep_us / 1000.0);
  } else {
    wString_sprintf(s, "Throttling: OFF\r\n");
  }
  wString_sprintf(s, "---------------- Tasks (%u/s) ----------------\r\n", w->passes_per_second);
  wString_sprintf(s, "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n");

  float total_load = 0, total_average = 0, total_max = 0;
  LinkedList_ForEach<StateMachineTask>(&w->tasks, [&](StateMachineTask* t) {
    // 250 of 1000 ticks give 25%. Ticks of a task freed during the second remain in total_ticks,
    // so the loads may add up to less than 100.
    t->load = (t->ticks > 0 && w->total_ticks > 0)
                  ? static_cast<float>(t->ticks) / static_cast<float>(w->total_ticks) * 100.0f
                  : 0.0f;
    if (t->load > t->max_running) t->max_running = t->load;
    if (t->load > t->max_shown) t->max_shown = t->load;
    // The totals take the columns as they stood before a window end replaces them.
    total_load += t->load;
    total_average += t->average;
    // The tasks' peaks may come from different seconds, so this total can exceed 100%.
    total_max += t->max_shown;
    t->window_sum += t->load;
    t->window_count += 1;
    // max_shown rises at once with a new peak but can fall only here, when it takes the finished
    // window's peak. max_running then restarts from the current load. A window_sum of 300 gives an
    // average of 5%.
    if (t->window_count >= k_WindowSamples) {
      t->average = t->window_sum / static_cast<float>(k_WindowSamples);
      t->max_shown = t->max_running;
      t->max_running = t->load;
      t->window_sum = 0;
      t->window_count = 0;
    }
    wString_sprintf(s, "T%03u:\t%05.2f%%\t%05.2f%%\t\t%05.2f%%\t\t%s\r\n", t->id, t->load, t->average, t->max_shown,
                    t->name.length > 0 ? t->name.text : "NoName");
    t->ticks = 0;
  });

  if (w->screen_on) {
    wString_sprintf(s, "     \t%05.2f%%\t%05.2f%%\t\t%05.2f%%\r\n", total_load, total_average, total_max);
    wString_sprintf(s, "----------------------------------------------\r\n");
    Console_Clear();
    printf("%s\r\n", s->text);
    fflush(stdout);
  }
  w->total_ticks = 0;
  // Read again after printing, so time spent on the output does not shorten the next interval.
  w->next_stats_second = SystemMonotonic() + 1;
}

}  // namespace

void StateMachineWorker_SetSleep(StateMachineWorker_SleepFn fn) { g_Sleep = fn ? fn : &DefaultSleep; }
void StateMachineWorker_SetCpuClock(StateMachineWorker_CpuClockFn fn) { g_CpuClock = fn ? fn : &clock; }

void Console_Clear() {
  // What clear(1) writes for ANSI terminals: home, erase the screen and the scrollback.
  fputs("\033[H\033[2J\033[3J", stdout);
  // The sequence has no newline, so a line-buffered stdout could hold it back without the flush.
  fflush(stdout);
}

int StateMachineWorker_Initialize() {
  StateMachineWorker* w = &g_StateMachineWorker;
  *w = StateMachineWorker{};
  w->next_stats_second = SystemMonotonic() + 1;
  // Must follow the reset of the structure, which would zero these values. It leaves throttle_on
  // alone, so that is set separately.
  StateMachineWorker_SetThrottleDefaults();
  w->throttle_on = 1;
  if (wString_Initialize(&w->screen, k_ScreenCapacity) != 0) {
    w->stopped = 1;
    return -1;
  }
  return 0;
}

void StateMachineWorker_SetThrottleDefaults() {
  StateMachineWorker* w = &g_StateMachineWorker;
  w->target = StateMachineWorker_DefaultTarget;
  w->window_ms = StateMachineWorker_DefaultWindowMS;
  w->tolerance = StateMachineWorker_DefaultTolerance;
  w->step_us = StateMachineWorker_DefaultStepUS;
  w->sleep_us = StateMachineWorker_DefaultSleepUS;
  w->at_floor = 0;
  w->passes_in_window = 0;
  w->window_end = SystemMonotonicMS(nullptr) + w->window_ms;
}

StateMachineTask* StateMachineWorker_CreateTask(void* ctx, StateMachineTask_Fn fn, const char* name,
                                                const char* suffix) {
  return Append(&g_StateMachineWorker.tasks, NewTask(ctx, fn, name, suffix));
}

StateMachineTask* StateMachineWorker_CreatePrio(void* ctx, StateMachineTask_Fn fn) {
  return Append(&g_StateMachineWorker.prio, NewTask(ctx, fn, nullptr, nullptr));
}

uint32_t StateMachineWorker_Throttle(StateMachineWorker* w, uint64_t now, bool full_pass) {
  // Only the iteration that completes a pass counts it and may close the window.
  if (!full_pass) return w->sleep_us;
  w->passes_in_window += 1;
  if (now >= w->window_end) {
    w->at_floor = 0;
    // Counted from now rather than from the old end, so a long stall closes one window, not
    // several in a row.
    w->window_end = now + w->window_ms;
    float rate = static_cast<float>(w->passes_in_window) / static_cast<float>(w->window_ms / 1000.0);
    w->passes_in_window = 0;
    // With the defaults, 80 passes in a window lower the sleep from 100 to 90 µs, 120 raise it to
    // 110, and 97 lie within the tolerance and change nothing.
    if (std::fabs(rate - static_cast<float>(w->target)) > static_cast<float>(w->tolerance)) {
      if (rate < static_cast<float>(w->target)) {
        // at_floor is set only when a further cut was wanted at the floor, not in the window that
        // reaches it.
        if (w->sleep_us <= StateMachineWorker_FloorUS) {
          w->at_floor = 1;
        } else {
          uint32_t step = static_cast<uint32_t>(w->step_us);
          // Comparing against floor plus step keeps the unsigned subtraction from wrapping: with a
          // step of 10, a sleep of 15 becomes 10, not 5.
          w->sleep_us =
              w->sleep_us > StateMachineWorker_FloorUS + step ? w->sleep_us - step : StateMachineWorker_FloorUS;
        }
      } else {
        w->sleep_us += static_cast<uint32_t>(w->step_us);
      }
    }
  }
  return w->sleep_us;
}

void StateMachineWorker_SetStats(bool on) {
  g_StateMachineWorker.stats_on = on ? 1 : 0;
  g_StateMachineWorker.screen_on = on ? 1 : 0;
}

uint64_t StateMachineWorker_Work() {
  StateMachineWorker* w = &g_StateMachineWorker;
  if (w->stopped) return 0;
  uint64_t now = SystemMonotonicMS(nullptr);

  RunPriority(w, now);

  if (w->cursor == nullptr) w->cursor = w->tasks.head;
  // With no normal tasks the iteration ends here, before the sleep and the statistics.
  if (w->cursor == nullptr) return now;
  LinkedList_Node* node = w->cursor;
  auto* task = static_cast<StateMachineTask*>(node->data);
  // Advanced before the task is handled, because its node may be freed below. full_pass is settled
  // at the same point, before the step can append tasks.
  w->cursor = node->next;
  bool full_pass = w->cursor == nullptr;

  // Checked before the wake times, so a removed task is freed at its turn even if its wake lies
  // far ahead.
  if (task->removed) {
    LinkedList_Remove(&w->tasks, task);
    FreeTask(task);
  } else if (TaskDue(task, now)) {
    if (w->stats_on) {
      clock_t before = g_CpuClock();
      task->fn(task, now);
      int64_t spent = static_cast<int64_t>(g_CpuClock() - before);
      task->ticks += spent;
      w->total_ticks += spent;
    } else {
      task->fn(task, now);
    }
  }

  // The sleep follows every iteration, not every pass: five normal tasks at 100 µs add 500 µs to a
  // pass.
  g_Sleep(w->throttle_on ? StateMachineWorker_Throttle(w, now, full_pass) : 0);

  if (w->stats_on) {
    w->iterations_second += 1;
    if (full_pass) {
      w->passes_second += 1;
      // Tested only at the end of a pass, so each task in the list has had its turn before the
      // figures are taken.
      if (SystemMonotonic() >= w->next_stats_second) BuildStatistics(w);
    }
  }
  return now;
}

void StateMachineWorker_Dispose() {
  StateMachineWorker* w = &g_StateMachineWorker;
  wString_Dispose(&w->screen);
  FreeAll(&w->tasks);
  FreeAll(&w->prio);
  // The cursor pointed into the nodes just freed.
  w->cursor = nullptr;
  w->stopped = 1;
}
