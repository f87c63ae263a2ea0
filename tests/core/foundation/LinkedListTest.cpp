/*
 * Drives the linked list through its functions and checks the record behind them: head, tail,
 * count, changed and the links. Items are addresses in one static array, so a returned pointer can
 * be compared with the one that was added. Walk is the shared check of the structure, and Make
 * builds a list with the changed flag cleared, so a flag seen later comes from the step under
 * test. A table covers removals; separate tests cover appending, reuse after draining, disposal
 * and removal during iteration.
 */
#include "core/foundation/LinkedList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int g_Items[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// Checks the links both ways and the tail rule, and returns the values in order.
std::vector<int> Walk(const LinkedList& list) {
  std::vector<int> values;
  // Starting from null also checks that the head has no previous node.
  const LinkedList_Node* prev = nullptr;
  for (const LinkedList_Node* n = list.head; n != nullptr; n = n->next) {
    EXPECT_EQ(n->prev, prev) << "broken prev link at position " << values.size();
    values.push_back(*static_cast<int*>(n->data));
    prev = n;
  }
  EXPECT_EQ(static_cast<int>(values.size()), list.count);
  // For {3} the walk ends with prev at the head, yet tail must be null; for {1, 2} tail must be
  // the node holding 2.
  if (list.count >= 2) {
    EXPECT_EQ(list.tail, prev) << "tail must be the last node while two or more exist";
  } else {
    EXPECT_EQ(list.tail, nullptr) << "tail must be none while at most one node exists";
  }
  return values;
}

LinkedList Make(std::initializer_list<int> indexes) {
  LinkedList list{};
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this function
  // has one to return.
  for (int i : indexes) EXPECT_EQ(LinkedList_AddLast(&list, &g_Items[i]), 0);
  list.changed = 0;
  return list;
}

enum class Op { RemoveAt, RemoveLast, Remove };

struct RemoveCase {
  const char* name;
  std::vector<int> start;  // indexes into g_Items
  Op op;
  // RemoveLast ignores it, so those rows pass 0.
  int arg;      // index for RemoveAt, item for Remove
  int removed;  // expected item, -1 for none
  std::vector<int> after;
};

// Rows with two nodes matter most, since removing either one must drop tail to null. In
// DuplicateRemovesFirstOnly both 1s are the same address, so the search from the head takes the
// first and {2, 1, 3} stays.
const RemoveCase k_RemoveCases[] = {
    {"OnlyElementByIndex", {3}, Op::RemoveAt, 0, 3, {}},
    {"OnlyElementLast", {3}, Op::RemoveLast, 0, 3, {}},
    {"OnlyElementByPointer", {3}, Op::Remove, 3, 3, {}},
    {"HeadOfTwoClearsTail", {1, 2}, Op::RemoveAt, 0, 1, {2}},
    {"TailOfTwoClearsTail", {1, 2}, Op::RemoveAt, 1, 2, {1}},
    {"LastOfTwo", {1, 2}, Op::RemoveLast, 0, 2, {1}},
    {"HeadOfThreeKeepsTail", {1, 2, 3}, Op::RemoveAt, 0, 1, {2, 3}},
    {"MiddleOfThree", {1, 2, 3}, Op::RemoveAt, 1, 2, {1, 3}},
    {"LastIndexOfThree", {1, 2, 3}, Op::RemoveAt, 2, 3, {1, 2}},
    {"LastOfFour", {1, 2, 3, 4}, Op::RemoveLast, 0, 4, {1, 2, 3}},
    {"MiddleOfFiveByPointer", {1, 2, 3, 4, 5}, Op::Remove, 4, 4, {1, 2, 3, 5}},
    {"DuplicateRemovesFirstOnly", {1, 2, 1, 3}, Op::Remove, 1, 1, {2, 1, 3}},
    {"TailByPointer", {1, 2, 3}, Op::Remove, 3, 3, {1, 2}},
    {"IndexEqualToCount", {1, 2}, Op::RemoveAt, 2, -1, {1, 2}},
    {"NegativeIndex", {1, 2}, Op::RemoveAt, -1, -1, {1, 2}},
    {"IndexOnEmpty", {}, Op::RemoveAt, 0, -1, {}},
    {"LastOnEmpty", {}, Op::RemoveLast, 0, -1, {}},
    {"AbsentPointer", {1, 2}, Op::Remove, 7, -1, {1, 2}},
};

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class LinkedListRemove : public testing::TestWithParam<RemoveCase> {};

TEST_P(LinkedListRemove, RemovesAndKeepsLinks) {
  const RemoveCase& c = GetParam();
  LinkedList list{};
  for (int i : c.start) ASSERT_EQ(LinkedList_AddLast(&list, &g_Items[i]), 0);
  // The appends above set changed to 1; without this reset a failed removal could not be told from
  // a successful one.
  list.changed = 0;
  void* got = nullptr;
  switch (c.op) {
    case Op::RemoveAt: got = LinkedList_RemoveAt(&list, c.arg); break;
    case Op::RemoveLast: got = LinkedList_RemoveLast(&list); break;
    case Op::Remove: got = LinkedList_Remove(&list, &g_Items[c.arg]); break;
  }
  if (c.removed < 0) {
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(list.changed, 0) << "a failed removal must not mark the list changed";
  } else {
    EXPECT_EQ(got, &g_Items[c.removed]);
    EXPECT_EQ(list.changed, 1);
  }
  EXPECT_EQ(Walk(list), c.after);
  if (c.after.empty()) {
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0);
  }
  LinkedList_Dispose(&list);
}

// The row name becomes part of the test name, so it must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LinkedListRemove, testing::ValuesIn(k_RemoveCases),
                         [](const testing::TestParamInfo<RemoveCase>& i) { return std::string(i.param.name); });

TEST(LinkedList, AddLastBuildsHeadThenTail) {
  LinkedList list{};
  ASSERT_EQ(LinkedList_AddLast(&list, &g_Items[0]), 0);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.changed, 1);
  EXPECT_EQ(list.tail, nullptr);
  ASSERT_EQ(LinkedList_AddLast(&list, &g_Items[1]), 0);
  ASSERT_NE(list.tail, nullptr);
  EXPECT_EQ(list.tail->data, &g_Items[1]);
  ASSERT_EQ(LinkedList_AddLast(&list, &g_Items[2]), 0);
  EXPECT_EQ(Walk(list), (std::vector<int>{0, 1, 2}));
  LinkedList_Dispose(&list);
}

TEST(LinkedList, EmptyAgainAcceptsNewNodes) {
  // Drains a list down to nothing and reuses it, which catches a stale tail.
  LinkedList list = Make({1, 2, 3});
  while (LinkedList_RemoveAt(&list, 0) != nullptr) Walk(list);
  // Two nodes are added because tail is first set by the second one.
  ASSERT_EQ(LinkedList_AddLast(&list, &g_Items[4]), 0);
  ASSERT_EQ(LinkedList_AddLast(&list, &g_Items[5]), 0);
  EXPECT_EQ(Walk(list), (std::vector<int>{4, 5}));
  LinkedList_Dispose(&list);
}

TEST(LinkedList, DisposeClearsRecordAndLeavesData) {
  int owned = 42;
  LinkedList list = Make({1, 2});
  // Appending after Make sets changed again, so the check for 0 below proves that Dispose clears
  // it.
  ASSERT_EQ(LinkedList_AddLast(&list, &owned), 0);
  LinkedList_Dispose(&list);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.changed, 0);
  EXPECT_EQ(owned, 42);
  LinkedList_Dispose(&list);  // disposing the empty list is harmless
}

TEST(LinkedList, ForEachMayRemoveCurrentElement) {
  LinkedList list = Make({0, 1, 2, 3, 4, 5});
  // The items are distinct, so removing by pointer takes out the node being visited. The walk must
  // still reach the next node after 0, 2 and 4 are gone.
  LinkedList_ForEach<int>(&list, [&](int* v) {
    if (*v % 2 == 0) LinkedList_Remove(&list, v);
  });
  EXPECT_EQ(Walk(list), (std::vector<int>{1, 3, 5}));
  LinkedList_Dispose(&list);
}

}  // namespace
