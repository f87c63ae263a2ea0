/*
 * Checks the scheduler's timing and the lifetime of its entries on a virtual clock, with no real
 * waiting. The fixture starts the worker and then the scheduler, whose task the worker serves;
 * Visit skips the worker and calls Scheduler_Work on that task, so one Visit is one walk over the
 * entries. Entries go in through Add and call OwnerFn, which records the call in an Owner and can
 * end or remove entries from inside the walk. The tests then read the Owner, the shared trace and
 * the entry count. The scheduler frees its entries, so a pointer from Add is good only while its
 * entry remains.
 */
#include "core/Scheduler.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

void NoSleep(uint32_t) {}

// The reference: the grid as a plain formula, written apart from the code
// under test (the rows were also checked with Python).
struct AlignCase {
  // All in milliseconds; an expected value of 0 means the period has no grid.
  uint64_t t, p, expected;
};

TEST(SchedulerAlign, Table) {
  // The grid counts from the start of a block, not from zero. For 12800 and 700 the block starts
  // at 12000, the next step would be 13400, and the block end 13000 cuts it short. For 45 s the
  // block is the minute: the time is 20.123 s into it, so the next point is its second 45.
  const AlignCase cases[] = {
      {12345, 250, 12500},
      {12800, 700, 13000},  // the grid restarts at the block end, not 13300
      {59999, 60000, 60000},
      {12345, 400, 12400},
      {0, 1000, 1000},
      {999, 1000, 1000},
      {1000, 1000, 2000},  // exactly on the grid: the next point
      {1, 1, 2},
      {3599999, 3600000, 3600000},
      {1700000000123ULL, 3600000, 1700002800000ULL},    // next full hour, epoch clock
      {1700000000123ULL, 86400000, 1700006400000ULL},   // next UTC midnight
      {1700000000123ULL, 5400000, 1700001000000ULL},    // 90 min on the day's grid
      {1700000000123ULL, 604800000, 1700092800000ULL},  // 7 days
      {1700000000123ULL, 45000, 1700000025000ULL},      // 45 s on the minute's grid
      {5, Scheduler_MaxAlignPeriod, Scheduler_MaxAlignPeriod},
      {5, Scheduler_MaxAlignPeriod + 1, 0},  // 365 days plus 1 ms: no grid
      {5, 0, 0},
  };
  for (const AlignCase& c : cases) {
    EXPECT_EQ(Scheduler_Align(c.t, c.p), c.expected) << "t=" << c.t << " p=" << c.p;
  }
}

// Records its calls; can end itself, remove another entry, or itself.
struct Owner {
  std::string tag;
  std::string* trace = nullptr;
  int calls = 0;
  uint64_t last_next = 0;
  // An entry is found by its ctx, so this holds the address of the victim's Owner.
  void* remove_ctx = nullptr;       // Scheduler_RemoveEntry(remove_ctx) on the first call
  SchedulerEntry* entry = nullptr;  // set next = 0 on the first call when end_self
  bool end_self = false;
};

// The next argument is the due time after this call, or 0 when no further call will come. The
// entry pointer is used only inside the entry's own call, while the entry still exists.
void OwnerFn(void* ctx, uint64_t, uint64_t, uint64_t next) {
  auto* o = static_cast<Owner*>(ctx);
  o->calls += 1;
  o->last_next = next;
  if (o->trace) *o->trace += o->tag;
  if (o->remove_ctx) {
    EXPECT_EQ(Scheduler_RemoveEntry(o->remove_ctx), 0);
    // Cleared so that later calls do not remove again; a second removal would return -1 and fail
    // the check above.
    o->remove_ctx = nullptr;
  }
  if (o->end_self && o->entry) o->entry->next = 0;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // The worker comes first because the scheduler hangs its task in the worker's list; TearDown
  // goes the other way round.
  void SetUp() override {
    StateMachineWorker_SetSleep(&NoSleep);
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(Scheduler_Initialize(), Scheduler_Init_OK);
  }
  void TearDown() override {
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
  }
  // On success the scheduler owns the new entry. The ctx is the caller's Owner, which must outlive
  // every visit that can call it.
  SchedulerEntry* Add(Owner* o, uint8_t flags, uint64_t period, uint64_t next) {
    auto* e = new SchedulerEntry{o, &OwnerFn, period, next, flags};
    o->entry = e;
    // ASSERT_EQ cannot be used here, since it needs a function that returns void.
    EXPECT_EQ(Scheduler_AddEntry(e), Scheduler_Add_OK);
    return e;
  }
  void Visit() { Scheduler_Work(g_Scheduler->task, clock_.monotonic()); }
  int Count() { return g_Scheduler->entries.count; }
  VirtualClock clock_;
};

TEST_F(SchedulerTest, InitializeTwiceChangesNothing) {
  Scheduler* s = g_Scheduler;
  EXPECT_EQ(Scheduler_Initialize(), Scheduler_Init_Present);
  EXPECT_EQ(g_Scheduler, s);
  EXPECT_STREQ(s->task->name.text, "Scheduler");
  // Scheduler_Work refuses a task whose two context pointers differ, so they must start out equal.
  EXPECT_EQ(s->task->ctx_copy, s);
}

TEST_F(SchedulerTest, OneShotRunsOnceAndIsFreed) {
  Owner o{"o"};
  Add(&o, 0, 0, clock_.monotonic());
  Visit();
  Visit();
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.last_next, 0u);
  EXPECT_EQ(Count(), 0);
}

TEST_F(SchedulerTest, NotDueIsNotCalled) {
  Owner o{"o"};
  // An entry is due once the clock reaches its next: 1 ms early it is skipped, at equality it
  // runs.
  Add(&o, 0, 0, clock_.monotonic() + 1);
  Visit();
  EXPECT_EQ(o.calls, 0);
  clock_.Advance(1);
  Visit();
  EXPECT_EQ(o.calls, 1);
}

TEST_F(SchedulerTest, LateRepeatingEntryCatchesUpOnePeriodPerVisit) {
  Owner o{"o"};
  uint64_t t0 = clock_.monotonic();
  Add(&o, Scheduler_Flag_Repeat, 1000, t0);
  Visit();
  EXPECT_EQ(o.last_next, t0 + 1000);
  clock_.Advance(5000);  // not served for 5 s
  std::vector<uint64_t> nexts;
  // Five of the eight visits call, for the due times t0 + 1000 to t0 + 5000. The last three find
  // t0 + 6000 still ahead.
  for (int i = 0; i < 8; ++i) {
    int before = o.calls;
    Visit();
    if (o.calls > before) nexts.push_back(o.last_next);
  }
  EXPECT_EQ(nexts, (std::vector<uint64_t>{t0 + 2000, t0 + 3000, t0 + 4000, t0 + 5000, t0 + 6000}));
  EXPECT_EQ(Count(), 1);
}

TEST_F(SchedulerTest, AlignedRepeatingEntryStaysOnTheGrid) {
  Owner o{"o"};
  clock_.SetMonotonic(1000345);
  SchedulerEntry* e = Add(&o, Scheduler_Flag_Repeat | Scheduler_Flag_Align, 250, 0);
  // Adding with next = 0 and the align flag fills in the first grid point after the current time.
  EXPECT_EQ(e->next, 1000500u);
  clock_.SetMonotonic(1001900);  // late by several periods: no catch-up, the next grid point
  Visit();
  EXPECT_EQ(o.calls, 1);
  // The six grid points from 1000500 to 1001750 had passed, yet they give a single call.
  EXPECT_EQ(e->next, 1002000u);
  Visit();
  EXPECT_EQ(o.calls, 1);
}

TEST_F(SchedulerTest, WallClockEntryFollowsTheWallClock) {
  Owner o{"o"};
  SchedulerEntry* e = Add(&o, Scheduler_Flag_WallClock | Scheduler_Flag_Repeat | Scheduler_Flag_Align, 3600000, 0);
  EXPECT_EQ(e->next, Scheduler_Align(clock_.realtime(), 3600000));
  clock_.SetMonotonic(clock_.monotonic() + 7200000);  // monotonic time alone does not make it due
  Visit();
  EXPECT_EQ(o.calls, 0);
  clock_.SetRealtime(e->next);
  Visit();
  EXPECT_EQ(o.calls, 1);
  // The clock now stands exactly on a grid point, and alignment picks the point strictly after it,
  // a full hour on.
  EXPECT_EQ(o.last_next, clock_.realtime() + 3600000);
}

// Were 0 taken as a real due time, catch-up would step 1000, 2000 and so on, and the second visit
// would call again.
TEST_F(SchedulerTest, RepeatingEntryAddedWithNextZeroIsDueNowNotFromTheClocksZero) {
  Owner o{"o"};
  Add(&o, Scheduler_Flag_Repeat, 1000, 0);
  Visit();
  Visit();
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.last_next, clock_.monotonic() + 1000);
}

TEST_F(SchedulerTest, AlignedPeriodOverAYearEndsAfterItsCall) {
  Owner o{"o"};
  SchedulerEntry* e = Add(&o, Scheduler_Flag_Repeat, Scheduler_MaxAlignPeriod + 1, 0);
  // The flag is set after adding, so only the step that follows the call aligns. That gives 0 for
  // a period over the limit, and next = 0 ends the entry.
  e->flags |= Scheduler_Flag_Align;  // as if aligned; the first due time is now
  e->next = clock_.monotonic();
  Visit();
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.last_next, 0u);
  EXPECT_EQ(Count(), 0);
}

// The ending entries a and c each have a surviving neighbour behind them, so the walk must go on
// correctly after each one is dropped.
TEST_F(SchedulerTest, TwoEntriesEndingInOneWalkAreBothFreedAndNoOtherIsTouched) {
  std::string trace;
  Owner a{"a", &trace}, b{"b", &trace}, c{"c", &trace}, d{"d", &trace};
  uint64_t now = clock_.monotonic();
  Add(&a, 0, 0, now);
  Add(&b, Scheduler_Flag_Repeat, 1000, now);
  Add(&c, 0, 0, now);
  Add(&d, Scheduler_Flag_Repeat, 1000, now);
  Visit();
  EXPECT_EQ(trace, "abcd");
  EXPECT_EQ(Count(), 2);
  clock_.Advance(1000);
  Visit();
  EXPECT_EQ(trace, "abcdbd");
}

TEST_F(SchedulerTest, CallbackThatEndsItsEntryFreesIt) {
  Owner a{"a"};
  Add(&a, Scheduler_Flag_Repeat, 1000, clock_.monotonic());
  // OwnerFn will write next = 0 during the call, which ends even a repeating entry.
  a.end_self = true;
  Visit();
  EXPECT_EQ(Count(), 0);
}

// Removal from inside callbacks: of the entry itself, of the one that
// follows it in the walk, and of one already passed.
struct RemoveCase {
  const char* name;
  int remover;  // index of the entry whose callback removes
  int victim;   // index of the removed entry
  // The tags expected from the first walk: a follower removed before its turn is missing, one
  // already passed still shows.
  const char* trace;
  int remaining;
};
// GoogleTest uses this to print a case by its name instead of its raw bytes.
void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class SchedulerRemoveTest : public SchedulerTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(SchedulerRemoveTest, InsideCallback) {
  const RemoveCase& rc = GetParam();
  std::string trace;
  Owner o[3] = {{"a", &trace}, {"b", &trace}, {"c", &trace}};
  for (Owner& x : o) Add(&x, Scheduler_Flag_Repeat, 1000, clock_.monotonic());
  // Set after all three are added, so that the victim exists when the remover's callback runs.
  o[rc.remover].remove_ctx = &o[rc.victim];
  Visit();
  EXPECT_EQ(trace, rc.trace);
  EXPECT_EQ(Count(), rc.remaining);
  EXPECT_EQ(Scheduler_RemoveEntry(&o[rc.victim]), -1);  // already gone
  clock_.Advance(1000);
  trace.clear();
  Visit();
  EXPECT_EQ(trace.find(o[rc.victim].tag), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, SchedulerRemoveTest,
                         ::testing::Values(RemoveCase{"Itself", 1, 1, "abc", 2}, RemoveCase{"Follower", 0, 1, "ac", 2},
                                           RemoveCase{"Earlier", 2, 0, "abc", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchedulerTest, RemoveOutsideAWalkFreesAtOnce) {
  Owner a{"a"}, b{"b"};
  Add(&a, Scheduler_Flag_Repeat, 1000, clock_.monotonic() + 5000);
  // Both are due 5 s ahead and no visit happens, so the count can only drop through the removal
  // itself.
  Add(&b, Scheduler_Flag_Repeat, 1000, clock_.monotonic() + 5000);
  EXPECT_EQ(Scheduler_RemoveEntry(&a), 0);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Scheduler_RemoveEntry(&a), -1);
}

struct AddCase {
  const char* name;
  uint8_t flags;
  uint64_t period;
  int result;
};

TEST_F(SchedulerTest, AddRefusesAZeroPeriodForRepeatingOrAlignedEntries) {
  const AddCase cases[] = {
      {"RepeatZero", Scheduler_Flag_Repeat, 0, -1},
      {"AlignZero", Scheduler_Flag_Align, 0, -1},
      {"WallRepeatZero", Scheduler_Flag_WallClock | Scheduler_Flag_Repeat, 0, -1},
      {"OneShotZero", 0, 0, 0},
      {"RepeatOne", Scheduler_Flag_Repeat, 1, 0},
  };
  for (const AddCase& c : cases) {
    Owner o{c.name};
    auto* e = new SchedulerEntry{&o, &OwnerFn, c.period, clock_.monotonic() + 10, c.flags};
    int rc = Scheduler_AddEntry(e);
    EXPECT_EQ(rc, c.result) << c.name;
    if (rc != 0) {
      delete e;  // still the caller's
    } else {
      // The entry points at o, which ends with this loop round, so it must be gone before then.
      EXPECT_EQ(Scheduler_RemoveEntry(&o), 0);
    }
  }
}

TEST_F(SchedulerTest, ForeignTaskRecordIsRefusedWithItsLine) {
  Owner o{"o"};
  Add(&o, 0, 0, clock_.monotonic());
  StateMachineTask foreign{};
  foreign.ctx = g_Scheduler;
  // The entry is due, so only the mismatch with ctx keeps it from being called.
  foreign.ctx_copy = &o;
  CaptureStdout out;
  Scheduler_Work(&foreign, clock_.monotonic());
  std::string text = out.Take();
  EXPECT_NE(text.find("Scheduler_Work: Invalid StateMachineTask context!\r\n"), std::string::npos) << text;
  EXPECT_EQ(o.calls, 0);
}

TEST_F(SchedulerTest, ServedByTheWorkerThroughItsTask) {
  Owner o{"o"};
  Add(&o, Scheduler_Flag_Repeat, 100, clock_.monotonic());
  // The iterations run at 0, 50, ... 450 ms and the entry is due at 0, 100, 200, 300 and 400,
  // which gives five calls.
  for (int i = 0; i < 10; ++i) {
    StateMachineWorker_Work();
    clock_.Advance(50);
  }
  EXPECT_EQ(o.calls, 5);
}

TEST_F(SchedulerTest, DisposeFreesEntriesAndMarksItsTask) {
  Owner o{"o"};
  Add(&o, Scheduler_Flag_Repeat, 1000, clock_.monotonic());
  StateMachineTask* task = g_Scheduler->task;
  Scheduler_Dispose();
  EXPECT_EQ(g_Scheduler, nullptr);
  // The task can still be read here: disposing only marks it, and the worker frees it at its next
  // visit.
  EXPECT_EQ(task->removed, 1);
  EXPECT_EQ(Scheduler_RemoveEntry(&o), -1);
  // An entry on the stack will do, because a refused entry stays with the caller.
  SchedulerEntry e{&o, &OwnerFn, 1000, 0, Scheduler_Flag_Repeat};
  EXPECT_EQ(Scheduler_AddEntry(&e), Scheduler_Add_NoScheduler);
  StateMachineWorker_Work();  // the worker frees the task
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
  ASSERT_EQ(Scheduler_Initialize(), Scheduler_Init_OK);
}

}  // namespace
