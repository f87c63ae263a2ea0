/*
 * Checks the worker that shares one loop among many tasks: each iteration runs all priority tasks
 * and visits one normal task in turn, then sleeps if there are normal tasks. Time is virtual,
 * processor time is a counter that the tasks advance themselves, and sleeps are only recorded, so
 * the results are exact. The tests create tasks whose contexts are small structs, call
 * StateMachineWorker_Work and read the trace, the recorded sleeps or the worker's own fields. A
 * visit to the last normal task completes a pass; passes per window steer the throttle's sleep.
 * The statistics tests build on the same fixture and check load figures and screen text.
 */
#include "core/StateMachineWorker.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

// Global because the sleep hook is a plain function pointer and cannot carry a test's own state.
std::vector<uint32_t> g_Sleeps;  // every sleep the worker asked for
void RecordSleep(uint32_t us) { g_Sleeps.push_back(us); }

clock_t g_Cpu = 0;  // the fake processor clock; tasks advance it by their cost
clock_t FakeCpu() { return g_Cpu; }

class WorkerTest : public ::testing::Test {
 protected:
  // The two globals outlive a test, so they are reset first. The hooks are in place before the
  // worker starts.
  void SetUp() override {
    g_Sleeps.clear();
    g_Cpu = 0;
    StateMachineWorker_SetSleep(&RecordSleep);
    StateMachineWorker_SetCpuClock(&FakeCpu);
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  }
  void TearDown() override {
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
    StateMachineWorker_SetCpuClock(nullptr);
  }
  // Gives direct access to the worker's fields, which the tests both read and set.
  StateMachineWorker& w() { return g_StateMachineWorker; }
  VirtualClock clock_;
};

// A task that appends its tag to a shared trace and costs `cost` processor ticks.
struct Probe {
  std::string tag;
  std::string* trace;
  clock_t cost = 0;
  int calls = 0;
  uint64_t last_now = 0;
};

void ProbeFn(StateMachineTask* task, uint64_t now) {
  auto* p = static_cast<Probe*>(task->ctx);
  p->calls += 1;
  p->last_now = now;
  if (p->trace) *p->trace += p->tag;
  // Moves the processor clock during the call, so the worker charges this task with exactly its
  // cost.
  g_Cpu += p->cost;
}

TEST_F(WorkerTest, EmptyNormalListRunsPriorityOnlyAndDoesNotSleep) {
  std::string trace;
  Probe p{"P", &trace};
  ASSERT_NE(StateMachineWorker_CreatePrio(&p, &ProbeFn), nullptr);
  // With no normal task there is no turn to take, and the iteration returns the monotonic time
  // without sleeping.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(StateMachineWorker_Work(), clock_.monotonic());
  EXPECT_EQ(trace, "PPP");
  EXPECT_TRUE(g_Sleeps.empty());
}

TEST_F(WorkerTest, PriorityEveryIterationNormalOneInTurn) {
  std::string trace;
  Probe p{"P", &trace}, a{"a", &trace}, b{"b", &trace}, c{"c", &trace};
  StateMachineWorker_CreateTask(&a, &ProbeFn, "A", nullptr);
  StateMachineWorker_CreatePrio(&p, &ProbeFn);
  StateMachineWorker_CreateTask(&b, &ProbeFn, "B", nullptr);
  StateMachineWorker_CreateTask(&c, &ProbeFn, "C", nullptr);
  for (int i = 0; i < 6; ++i) StateMachineWorker_Work();
  // The priority task runs first in each iteration although it was created second; the normal ones
  // follow in creation order.
  EXPECT_EQ(trace, "PaPbPcPaPbPc");
  EXPECT_EQ(g_Sleeps.size(), 6u);
  EXPECT_EQ(a.last_now, clock_.monotonic());
}

// Both lists draw ids from one counter. A second name part is joined with a slash, and an empty or
// null one leaves the first part alone.
TEST_F(WorkerTest, NamesAndSequentialIdsOverBothKinds) {
  Probe p{"x", nullptr};
  StateMachineTask* t0 = StateMachineWorker_CreateTask(&p, &ProbeFn, "UDPBroadcast", "47241");
  StateMachineTask* t1 = StateMachineWorker_CreatePrio(&p, &ProbeFn);
  StateMachineTask* t2 = StateMachineWorker_CreateTask(&p, &ProbeFn, "Scheduler", "");
  StateMachineTask* t3 = StateMachineWorker_CreateTask(&p, &ProbeFn, "Apps", nullptr);
  EXPECT_STREQ(t0->name.text, "UDPBroadcast/47241");
  EXPECT_STREQ(t1->name.text, "");
  EXPECT_STREQ(t2->name.text, "Scheduler");
  EXPECT_STREQ(t3->name.text, "Apps");
  EXPECT_EQ(t0->id, 0u);
  EXPECT_EQ(t1->id, 1u);
  EXPECT_EQ(t2->id, 2u);
  EXPECT_EQ(t3->id, 3u);
  EXPECT_EQ(t0->ctx, &p);
  EXPECT_EQ(t0->ctx_copy, &p);
  EXPECT_EQ(t0->removed, 0);
  EXPECT_EQ(t0->wake_ms, 0u);
  EXPECT_EQ(t0->wake_wall_ms, 0u);
}

// Wake times relative to the clocks at the first visit; 0 = none.
struct WakeCase {
  const char* name;
  int64_t wake;       // monotonic offset in ms (0: none)
  int64_t wake_wall;  // wall-clock offset in ms (0: none)
  bool runs;          // at the first visit
};
void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

class WakeTest : public WorkerTest, public ::testing::WithParamInterface<WakeCase> {};

// A wake time on the monotonic clock holds the task back, and a wall-clock wake in the past
// releases it early. A wall-clock wake alone holds nothing back. Running clears both fields; a
// skipped visit keeps wake_ms for the next one.
TEST_P(WakeTest, FirstVisit) {
  const WakeCase& c = GetParam();
  Probe p{"t", nullptr};
  StateMachineTask* t = StateMachineWorker_CreateTask(&p, &ProbeFn, "T", nullptr);
  // An offset of 0 must leave the field at 0, since adding it would set a wake time of now. A
  // negative offset wraps in unsigned arithmetic and lands just before now.
  if (c.wake != 0) t->wake_ms = clock_.monotonic() + c.wake;
  if (c.wake_wall != 0) t->wake_wall_ms = clock_.realtime() + c.wake_wall;
  StateMachineWorker_Work();
  EXPECT_EQ(p.calls, c.runs ? 1 : 0);
  if (c.runs) {
    EXPECT_EQ(t->wake_ms, 0u);
    EXPECT_EQ(t->wake_wall_ms, 0u);
  } else {
    EXPECT_NE(t->wake_ms, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WakeTest,
                         ::testing::Values(WakeCase{"MonotonicAheadSkipped", 500, 0, false},
                                           WakeCase{"MonotonicAheadWallPastRuns", 500, -1, true},
                                           WakeCase{"MonotonicAheadWallAheadSkipped", 500, 1000, false},
                                           WakeCase{"OnlyWallAheadRunsAtOnce", 0, 60000, true},
                                           WakeCase{"MonotonicPastRuns", -1, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, WallWakeEqualToNowIsNotStrictlyBefore) {
  Probe p{"t", nullptr};
  StateMachineTask* t = StateMachineWorker_CreateTask(&p, &ProbeFn, "T", nullptr);
  t->wake_ms = clock_.monotonic() + 500;
  // The wall clock must be past the wake time, not merely at it, so the monotonic wake 500 ms
  // ahead still holds.
  t->wake_wall_ms = clock_.realtime();
  StateMachineWorker_Work();
  EXPECT_EQ(p.calls, 0);
}

TEST_F(WorkerTest, MonotonicWakeSkipsEveryVisitUntilItPasses) {
  Probe p{"t", nullptr};
  StateMachineTask* t = StateMachineWorker_CreateTask(&p, &ProbeFn, "T", nullptr);
  t->wake_ms = clock_.monotonic() + 500;
  // The visits fall at 0, 10, ... 480 ms. The one after the loop is at exactly 500 ms and runs: on
  // the monotonic clock, equality is enough.
  for (int i = 0; i < 49; ++i) {
    StateMachineWorker_Work();
    clock_.Advance(10);
  }
  EXPECT_EQ(p.calls, 0);  // 490 ms passed
  clock_.Advance(10);
  StateMachineWorker_Work();
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(t->wake_ms, 0u);
}

// A task that marks another removed, on its first call.
struct Remover {
  StateMachineTask* victim = nullptr;
  int calls = 0;
};
void RemoverFn(StateMachineTask* task, uint64_t) {
  auto* r = static_cast<Remover*>(task->ctx);
  r->calls += 1;
  if (r->victim) r->victim->removed = 1;
  // The worker frees a marked task at its visit, so a second write through this pointer would
  // touch freed memory.
  r->victim = nullptr;
}

TEST_F(WorkerTest, TaskRemovedFromAnotherTaskIsFreedAtItsVisitAndNeverCalled) {
  std::string trace;
  Remover r;
  Probe b{"b", &trace}, c{"c", &trace};
  StateMachineWorker_CreateTask(&r, &RemoverFn, "R", nullptr);
  r.victim = StateMachineWorker_CreateTask(&b, &ProbeFn, "B", nullptr);
  StateMachineWorker_CreateTask(&c, &ProbeFn, "C", nullptr);
  EXPECT_EQ(w().tasks.count, 3);
  StateMachineWorker_Work();  // R marks B
  // Marking does not unlink the task; the count drops only at B's own visit, which uses up an
  // iteration.
  EXPECT_EQ(w().tasks.count, 3);
  StateMachineWorker_Work();  // B's visit: freed, nothing runs
  EXPECT_EQ(w().tasks.count, 2);
  EXPECT_EQ(trace, "");
  // These four visits go to C, R, C and R, hence two tags.
  for (int i = 0; i < 4; ++i) StateMachineWorker_Work();
  EXPECT_EQ(trace, "cc");
  EXPECT_EQ(b.calls, 0);
}

TEST_F(WorkerTest, PriorityTaskMarkedRemovedIsFreedAtItsNextVisitAndNeverCalled) {
  std::string trace;
  Remover r;
  Probe p{"p", &trace};
  StateMachineWorker_CreatePrio(&r, &RemoverFn);
  r.victim = StateMachineWorker_CreatePrio(&p, &ProbeFn);
  StateMachineWorker_Work();  // R marks P before P's turn in the same walk
  // One iteration walks the whole priority list, so P is reached and freed in the same call that
  // marked it.
  EXPECT_EQ(w().prio.count, 1);
  StateMachineWorker_Work();
  EXPECT_EQ(trace, "");
}

TEST_F(WorkerTest, RemovingTheLastTaskStillCompletesAPass) {
  Probe a{"a", nullptr};
  StateMachineWorker_CreateTask(&a, &ProbeFn, "A", nullptr);
  StateMachineTask* b = StateMachineWorker_CreateTask(&a, &ProbeFn, "B", nullptr);
  b->removed = 1;
  StateMachineWorker_Work();
  StateMachineWorker_Work();
  // Freeing the last task in the list still counts as reaching the end. The null cursor makes the
  // next iteration start again from the head, so A gets its second call.
  EXPECT_EQ(w().passes_in_window, 1u);
  EXPECT_EQ(w().cursor, nullptr);
  StateMachineWorker_Work();
  EXPECT_EQ(a.calls, 2);
}

// A task that creates one more task on its first call.
struct Spawner {
  Probe* child;
  // Without this flag each call would add another task.
  bool done = false;
};
void SpawnerFn(StateMachineTask* task, uint64_t) {
  auto* s = static_cast<Spawner*>(task->ctx);
  if (s->done) return;
  s->done = true;
  StateMachineWorker_CreateTask(s->child, &ProbeFn, "Child", nullptr);
}

// The child goes to the end of the list while the pass is under way. The iterations visit S, Z and
// then the child, so this first pass takes three of them.
TEST_F(WorkerTest, TaskCreatedInsideATaskIsReachedInTheCurrentPass) {
  std::string trace;
  Probe child{"n", &trace}, last{"z", &trace};
  Spawner s{&child};
  StateMachineWorker_CreateTask(&s, &SpawnerFn, "S", nullptr);
  StateMachineWorker_CreateTask(&last, &ProbeFn, "Z", nullptr);
  for (int i = 0; i < 3; ++i) StateMachineWorker_Work();
  EXPECT_EQ(trace, "zn");
  EXPECT_EQ(w().passes_in_window, 1u);
}

TEST_F(WorkerTest, StoppedWorkerDoesNothing) {
  Probe p{"p", nullptr};
  StateMachineWorker_CreatePrio(&p, &ProbeFn);
  StateMachineWorker_Dispose();
  // 0 marks a stopped worker; a running one returns the monotonic time.
  EXPECT_EQ(StateMachineWorker_Work(), 0u);
  EXPECT_EQ(p.calls, 0);
  // Started again so that TearDown finds a running worker, as after other tests.
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
}

// --- throttle -------------------------------------------------------------------

struct ThrottleCase {
  const char* name;
  uint32_t start_sleep;
  std::vector<uint32_t> passes;  // full passes in each 1000 ms window
  std::vector<uint32_t> sleeps;  // the sleep after each window
  // Set when a slow window finds the sleep unable to fall further; a window within tolerance
  // clears it, as in the case with 50 and then 100 passes.
  uint8_t at_floor;              // after the last window
};
void PrintTo(const ThrottleCase& c, std::ostream* os) { *os << c.name; }

class ThrottleTest : public WorkerTest, public ::testing::WithParamInterface<ThrottleCase> {};

// Calls the throttle directly, because only then can the number of passes in each window be chosen
// exactly.
TEST_P(ThrottleTest, Sequence) {
  const ThrottleCase& c = GetParam();
  StateMachineWorker* wk = &w();
  wk->sleep_us = c.start_sleep;
  // The start of the window that is open now, so that adding 1000 lands exactly on its end.
  uint64_t now = wk->window_end - 1000;
  std::vector<uint32_t> sleeps;
  for (uint32_t n : c.passes) {
    // n full passes in the window: n - 1 spread over it, the last one at its
    // end, which closes it.
    for (uint32_t i = 0; i + 1 < n; ++i) StateMachineWorker_Throttle(wk, now + i * (999 / n), true);
    now += 1000;
    sleeps.push_back(StateMachineWorker_Throttle(wk, now, true));
  }
  EXPECT_EQ(sleeps, c.sleeps);
  EXPECT_EQ(wk->at_floor, c.at_floor);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThrottleTest,
    ::testing::Values(ThrottleCase{"FastRisesTenPerWindow", 100, {120, 120, 120}, {110, 120, 130}, 0},
                      ThrottleCase{"InsideToleranceStays", 100, {97, 103, 95, 105}, {100, 100, 100, 100}, 0},
                      ThrottleCase{"JustOutsideToleranceMoves", 100, {94, 106}, {90, 100}, 0},
                      ThrottleCase{"SlowFallsToTheFloorAndStays",
                                   100,
                                   std::vector<uint32_t>(11, 50),
                                   {90, 80, 70, 60, 50, 40, 30, 20, 10, 10, 10},
                                   1},
                      ThrottleCase{"FloorClearsOnTheNextWindow", 10, {50, 100}, {10, 10}, 0},
                      ThrottleCase{"OffGridSleepStopsAtTheFloor", 15, {50, 50}, {10, 10}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, IterationsFeedTheThrottleAndSleepItsValue) {
  Probe a{"a", nullptr};
  StateMachineWorker_CreateTask(&a, &ProbeFn, "A", nullptr);
  // 8 ms per pass: 125 passes in the first window, so the sleep rises once.
  for (int i = 0; i < 126; ++i) {
    StateMachineWorker_Work();
    clock_.Advance(8);
  }
  ASSERT_EQ(g_Sleeps.size(), 126u);
  EXPECT_EQ(g_Sleeps.front(), 100u);
  EXPECT_EQ(g_Sleeps.back(), 110u);
}

// Two tasks: a pass ends at every second iteration. The window's end falls
// on an iteration that does not complete a pass; the pass after it closes it.
TEST_F(WorkerTest, WindowIsClosedByTheIterationThatCompletesAPass) {
  Probe a{"a", nullptr}, b{"b", nullptr};
  StateMachineWorker_CreateTask(&a, &ProbeFn, "A", nullptr);
  StateMachineWorker_CreateTask(&b, &ProbeFn, "B", nullptr);
  ASSERT_EQ(w().window_end, clock_.monotonic() + 1000);
  for (int i = 0; i < 1002; ++i) {  // 1 ms apart: iteration 1000 is at the window's end
    StateMachineWorker_Work();
    clock_.Advance(1);
  }
  ASSERT_EQ(g_Sleeps.size(), 1002u);
  EXPECT_EQ(g_Sleeps[999], 100u);
  EXPECT_EQ(g_Sleeps[1000], 100u) << "not a full pass: the window stays open";
  EXPECT_EQ(g_Sleeps[1001], 110u) << "501 passes in the window: too fast";
  // The clock moved on 1 ms after the last iteration, hence the - 1. The new window starts at the
  // time of the closing iteration, not at the old window's end.
  EXPECT_EQ(w().window_end, clock_.monotonic() - 1 + 1000);
  EXPECT_EQ(w().passes_in_window, 0u);
}

TEST_F(WorkerTest, ThrottleOffSleepsZero) {
  Probe a{"a", nullptr};
  StateMachineWorker_CreateTask(&a, &ProbeFn, "A", nullptr);
  w().throttle_on = 0;
  StateMachineWorker_Work();
  // The sleep hook is still called, once, with 0.
  EXPECT_EQ(g_Sleeps, std::vector<uint32_t>{0});
}

// --- statistics -------------------------------------------------------------------

class StatsTest : public WorkerTest {
 protected:
  // Runs iterations 100 ms apart until one statistics second has been built.
  void RunSecond() {
    uint32_t before = w().next_stats_second;
    for (int i = 0; i < 1000 && w().next_stats_second == before; ++i) {
      StateMachineWorker_Work();
      clock_.Advance(100);
    }
  }
  std::string Screen() { return w().screen.text; }
};

// Each task runs six times, so the loads are 180 and 60 of 240 ticks, or 75 % and 25 %. The
// average column stays at zero until 60 samples exist, while the maximum shows from the first. An
// empty name is printed as NoName.
TEST_F(StatsTest, ScreenFormat) {
  Probe a{"a", nullptr, 30}, b{"b", nullptr, 10};
  StateMachineWorker_CreateTask(&a, &ProbeFn, "Scheduler", nullptr);
  StateMachineWorker_CreateTask(&b, &ProbeFn, "", nullptr);
  w().throttle_on = 0;
  w().stats_on = 1;
  RunSecond();
  // 12 iterations (1000.0 s .. 1001.1 s) and 6 passes before the second was built.
  EXPECT_EQ(Screen(),
            "Main: 12/s                   \r\n"
            "Avg: ?/s                   \r\n"
            "Throttling: OFF\r\n"
            "---------------- Tasks (6/s) ----------------\r\n"
            "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n"
            "T000:\t75.00%\t00.00%\t\t75.00%\t\tScheduler\r\n"
            "T001:\t25.00%\t00.00%\t\t25.00%\t\tNoName\r\n");
  EXPECT_EQ(a.calls + b.calls, 12);
}

TEST_F(StatsTest, ThrottlingLineShowsTargetAndSleepInMs) {
  Probe a{"a", nullptr, 1};
  StateMachineWorker_CreateTask(&a, &ProbeFn, "A", nullptr);
  w().stats_on = 1;
  // About ten passes per second is far below the target, and with the usual tolerance the sleep
  // would drop to 90 us before the screen is built.
  w().tolerance = 1000;  // keep the sleep at its default
  RunSecond();
  EXPECT_NE(Screen().find("Throttling: 100 (0.100ms)\r\n"), std::string::npos) << Screen();
}

TEST_F(StatsTest, AverageLineAppearsFromTheEleventhSecond) {
  Probe a{"a", nullptr, 1};
  StateMachineWorker_CreateTask(&a, &ProbeFn, "A", nullptr);
  w().throttle_on = 0;
  w().stats_on = 1;
  for (int s = 1; s <= 10; ++s) {
    RunSecond();
    EXPECT_NE(Screen().find("Avg: ?/s                   \r\n"), std::string::npos) << "second " << s;
  }
  RunSecond();
  // First second: 11 iterations (1000.0 .. 1001.0), then 10 per second.
  uint32_t expected = (11 + 10 * 10) / 11;
  EXPECT_NE(Screen().find("Avg: " + std::to_string(expected) + "/s                   \r\n"), std::string::npos)
      << Screen();
}

// Follows one task over two windows of 60 samples. A's load is 90 % in the first second only, so
// the average and both maximum fields can be told apart by when that value leaves them.
TEST_F(StatsTest, SixtySampleWindowsOfAverageAndMaximum) {
  Probe a{"a", nullptr, 90}, b{"b", nullptr, 10};
  StateMachineTask* ta = StateMachineWorker_CreateTask(&a, &ProbeFn, "A", nullptr);
  StateMachineWorker_CreateTask(&b, &ProbeFn, "B", nullptr);
  w().throttle_on = 0;
  w().stats_on = 1;
  RunSecond();  // sample 1: A 90 %
  EXPECT_FLOAT_EQ(ta->load, 90.0f);
  EXPECT_FLOAT_EQ(ta->max_shown, 90.0f);
  // The load is a share of the total cost: 30 of 30 + 10 is 75 %, while B rises from 10 % to 25 %.
  a.cost = 30;  // then 75 %
  for (int s = 2; s < 60; ++s) RunSecond();
  EXPECT_FLOAT_EQ(ta->average, 0.0f);
  EXPECT_FLOAT_EQ(ta->max_shown, 90.0f);

  // Switched on for this one second, so the captured text holds a single screen.
  w().screen_on = 1;
  CaptureStdout out;
  RunSecond();  // sample 60 closes the window
  std::string printed = out.Take();
  w().screen_on = 0;
  float mean = (90.0f + 59 * 75.0f) / 60.0f;
  // The mean is (90 + 4425) / 60 = 75.25; a tolerance is used because the float sum may round.
  EXPECT_NEAR(ta->average, mean, 1e-3);
  EXPECT_FLOAT_EQ(ta->max_shown, 90.0f);
  // The running maximum has started afresh and no longer knows the 90, while the shown one keeps
  // it for another window.
  EXPECT_FLOAT_EQ(ta->max_running, 75.0f);
  // The totals take the columns from before the window end: no average yet,
  // A's maximum 90 and B's 25.
  EXPECT_NE(printed.find("     \t100.00%\t00.00%\t\t115.00%\r\n"
                         "----------------------------------------------\r\n\r\n"),
            std::string::npos)
      << printed;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // sequence moves the cursor home and clears the terminal.
  EXPECT_EQ(printed.rfind("\033[H\033[2J", 0), 0u) << "the screen is cleared first";

  // Loads of 75 % do not lower the shown maximum before the second window closes.
  for (int s = 61; s < 120; ++s) RunSecond();
  EXPECT_FLOAT_EQ(ta->max_shown, 90.0f);
  RunSecond();  // sample 120: the shown maximum becomes the window's own
  EXPECT_FLOAT_EQ(ta->max_shown, 75.0f);
  EXPECT_FLOAT_EQ(ta->average, 75.0f);
}

TEST_F(StatsTest, ScreenOffBuildsButDoesNotPrint) {
  Probe a{"a", nullptr, 1};
  StateMachineWorker_CreateTask(&a, &ProbeFn, "A", nullptr);
  // Only stats_on is set: it makes the worker build the text, while screen_on decides whether it
  // is printed.
  w().stats_on = 1;
  CaptureStdout out;
  RunSecond();
  EXPECT_EQ(out.Take(), "");
  EXPECT_NE(Screen().find("Main: "), std::string::npos);
}

TEST_F(StatsTest, SetStatsSwitchesBoth) {
  StateMachineWorker_SetStats(true);
  EXPECT_EQ(w().stats_on, 1);
  EXPECT_EQ(w().screen_on, 1);
  StateMachineWorker_SetStats(false);
  EXPECT_EQ(w().stats_on, 0);
  EXPECT_EQ(w().screen_on, 0);
}

}  // namespace
