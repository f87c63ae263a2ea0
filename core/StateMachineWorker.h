// The cooperative task worker. The whole working process runs on one thread:
// every piece of periodic work is a task whose function does a short step and
// returns. One worker iteration calls every priority task, then one normal
// task in turn, then sleeps for a self-adjusting time that holds about 100
// full passes of the normal list per second. While statistics are on, the
// processor time of each normal task is measured and a screen is built once a
// second.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/foundation/LinkedList.h"
#include "core/foundation/wString.h"

struct StateMachineTask;
using StateMachineTask_Fn = void (*)(StateMachineTask* task, uint64_t now_ms);

// One task; created and freed only by the worker. The owner ends it by
// setting removed and must not touch it afterwards.
struct StateMachineTask {
  void* ctx;               // the owner's context
  void* ctx_copy;          // = ctx; the Scheduler checks it against its own record
  uint8_t removed;         // the owner sets 1; the worker frees the task at its next visit
  StateMachineTask_Fn fn;  // the task's step, called with the monotonic time in ms
  uint64_t wake_ms;        // monotonic wake time in ms; 0 = none (a normal task is skipped before it)
  uint64_t wake_wall_ms;   // wall-clock wake time in ms; 0 = none; consulted only while wake_ms is set
  int64_t ticks;           // processor-clock ticks spent in fn since the last statistics second
  wString name;            // name, or "name/suffix"; empty for priority tasks
  uint32_t id;             // sequential from 0 over both kinds of task
  float load;              // percent of all measured normal-task time in the last second
  float max_shown;         // the "MAX (60s)" column
  float max_running;       // highest load since the current 60-sample window began
  float average;           // the "AVG (60s)" column: mean of the last complete window
  float window_sum;        // sum of loads in the current window
  uint32_t window_count;   // samples in the current window
};

// The worker; the singleton is g_StateMachineWorker.
struct StateMachineWorker {
  LinkedList tasks;                // normal tasks, one run per iteration in list order
  LinkedList prio;                 // priority tasks, all run in every iteration
  LinkedList_Node* cursor;         // node of the next normal task; none = start at the head
  uint8_t stats_on;                // measure tasks and build the screen each second
  uint8_t screen_on;               // print the screen each second
  uint32_t iterations_second;      // iterations in the current statistics second
  uint32_t passes_second;          // full passes in the current statistics second
  uint32_t passes_per_second;      // last second's passes ("Tasks (%u/s)")
  uint32_t iterations_per_second;  // last second's iterations ("Main: %u/s")
  uint32_t seconds_summed;         // samples in the iteration average
  uint32_t iterations_sum;         // sum of iterations per second over those samples
  uint32_t average_iterations;     // "Avg: %u/s"; 0 until the first average exists
  int64_t total_ticks;             // all normal tasks' ticks in the current second
  uint32_t next_stats_second;      // monotonic seconds
  wString screen;                  // the statistics screen text
  uint8_t stopped;                 // set at shutdown; an iteration then does nothing
  uint32_t next_id;                // id of the next task created
  uint8_t throttle_on;             // 1: the sleep adjusts; 0: usleep(0)
  uint8_t at_floor;                // the sleep could not be lowered further in the last window
  int32_t target;                  // full passes of the normal list per second
  uint64_t window_ms;              // measuring window of the throttle
  int32_t tolerance;               // passes per second of dead band
  int32_t step_us;                 // change of the sleep per window
  uint64_t window_end;             // monotonic ms
  uint32_t passes_in_window;       // full passes since the window began
  uint32_t sleep_us;               // sleep after every iteration
};

extern StateMachineWorker g_StateMachineWorker;

// Throttle defaults; the sleep never drops below the floor through the throttle.
constexpr int32_t StateMachineWorker_DefaultTarget = 100;
constexpr uint64_t StateMachineWorker_DefaultWindowMS = 1000;
constexpr int32_t StateMachineWorker_DefaultTolerance = 5;
constexpr int32_t StateMachineWorker_DefaultStepUS = 10;
constexpr uint32_t StateMachineWorker_DefaultSleepUS = 100;
constexpr uint32_t StateMachineWorker_FloorUS = 10;

// Sets the worker up: lists empty, statistics off, screen text of capacity
// 1024, next statistics second = now + 1 s, throttle defaults. Any earlier
// content is forgotten (call StateMachineWorker_Dispose first). 0, or -1 when
// the screen text cannot be allocated (the worker is then stopped).
int StateMachineWorker_Initialize();
// Restores the throttle defaults (target, window, tolerance, step, sleep) and
// starts a new window at now + window. Can't fail.
void StateMachineWorker_SetThrottleDefaults();

// A named task appended to the normal list (reached in the current pass), or
// none when memory runs out (nothing is left behind). The name is "name" or
// "name/suffix" when suffix is given and not empty.
StateMachineTask* StateMachineWorker_CreateTask(void* ctx, StateMachineTask_Fn fn, const char* name,
                                                const char* suffix);
// A priority task (empty name), called in every iteration; none when memory runs out.
StateMachineTask* StateMachineWorker_CreatePrio(void* ctx, StateMachineTask_Fn fn);

// One worker iteration; returns its monotonic time in ms, or 0 when the worker
// is stopped (nothing is done then).
uint64_t StateMachineWorker_Work();

// The throttle step of an iteration at monotonic time now: an iteration that
// completes a full pass counts it and, when the window has ended, closes the
// window and moves the sleep by one step toward the target rate; any other
// iteration changes nothing. Returns the sleep to apply in µs. Part of
// StateMachineWorker_Work; callable alone so its sequence can be checked.
uint32_t StateMachineWorker_Throttle(StateMachineWorker* w, uint64_t now, bool full_pass);

// Switches statistics and their screen on or off together (the console "s").
void StateMachineWorker_SetStats(bool on);

// Unlinks and frees every task with its name, frees the screen text and sets
// stopped; later iterations do nothing. Can't fail.
void StateMachineWorker_Dispose();

// --- platform seams ------------------------------------------------------------

// The sleep after each iteration (default usleep) and the processor-time clock
// of the statistics (default clock). Tests and benchmarks replace them; none
// restores the default.
using StateMachineWorker_SleepFn = void (*)(uint32_t us);
using StateMachineWorker_CpuClockFn = clock_t (*)();
void StateMachineWorker_SetSleep(StateMachineWorker_SleepFn fn);
void StateMachineWorker_SetCpuClock(StateMachineWorker_CpuClockFn fn);

// Clears the terminal (the console's "c" and the statistics screen).
void Console_Clear();
