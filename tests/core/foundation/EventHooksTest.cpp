/*
 * Checks that an event goes to the hooks registered for it or for all events, in list order, and
 * that the largest result comes back. Each hook points to a Probe through its user slot; Record
 * logs the call there and returns the probe's preset result.
 */
#include "core/foundation/EventHooks.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Each hook records its call and returns the value in its user slot.
struct Probe {
  // Shared by the probes of one test, so the order of calls across hooks can be compared.
  std::vector<std::string>* calls;
  const char* name;
  int32_t result;
  void* seen_argument = nullptr;
  LinkedList* seen_list = nullptr;
};

int32_t Record(LinkedList* list, int32_t event, EventHook* hook, void* argument) {
  auto* p = static_cast<Probe*>(hook->user);
  p->calls->push_back(std::string(p->name) + "@" + std::to_string(event));
  p->seen_argument = argument;
  p->seen_list = list;
  return p->result;
}

TEST(EventHooks, EmptyListGivesSmallestInt) {
  LinkedList list{};
  EXPECT_EQ(EventHooks_NewEvent(&list, 1, nullptr), INT_MIN);
  // Written as a subtraction because 2147483648 does not fit an int and so can't simply be
  // negated.
  EXPECT_EQ(EventHooks_NewEvent(&list, 1, nullptr), -2147483647 - 1);
}

struct DispatchCase {
  const char* name;
  int32_t event;
  int32_t expected;
  std::vector<std::string> calls;
};

TEST(EventHooks, CallsMatchingHooksInOrderAndReturnsLargest) {
  std::vector<std::string> calls;
  Probe p5{&calls, "five", 0};
  Probe pall{&calls, "all", 1};
  Probe p6{&calls, "six", -7};
  EventHook h5{5, &p5, &Record};
  EventHook hall{EventHook_AllEvents, &pall, &Record};
  EventHook h6{6, &p6, &Record};
  LinkedList list{};
  LinkedList_AddLast(&list, &h5);
  LinkedList_AddLast(&list, &hall);
  LinkedList_AddLast(&list, &h6);

  // For event 5 the results are 0 and 1, for event 6 they are 1 and -7, so the largest is 1 each
  // time.
  const DispatchCase cases[] = {
      {"Event5", 5, 1, {"five@5", "all@5"}},
      {"Event6", 6, 1, {"all@6", "six@6"}},  // the hook for 5 is not called for 6
      {"OtherEvent", 9, 1, {"all@9"}},
  };
  int argument = 0;
  for (const DispatchCase& c : cases) {
    calls.clear();
    EXPECT_EQ(EventHooks_NewEvent(&list, c.event, &argument), c.expected) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
  EXPECT_EQ(pall.seen_argument, &argument);
  EXPECT_EQ(pall.seen_list, &list);

  // Only negative results: the largest of them, not 0.
  pall.result = -3;
  calls.clear();
  // The results are now -3 and -7. A maximum that started from 0 would wrongly win here.
  EXPECT_EQ(EventHooks_NewEvent(&list, 6, nullptr), -3);
  LinkedList_Dispose(&list);
}

TEST(EventHooks, NoMatchingHookGivesSmallestInt) {
  std::vector<std::string> calls;
  // A result of 100 would show at once if this hook were called for event 4.
  Probe p{&calls, "five", 100};
  EventHook h{5, &p, &Record};
  LinkedList list{};
  LinkedList_AddLast(&list, &h);
  EXPECT_EQ(EventHooks_NewEvent(&list, 4, nullptr), INT_MIN);
  EXPECT_TRUE(calls.empty());
  LinkedList_Dispose(&list);
}

}  // namespace
