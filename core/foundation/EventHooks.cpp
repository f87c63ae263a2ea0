#include "core/foundation/EventHooks.h"

#include <algorithm>
#include <climits>

int32_t EventHooks_NewEvent(LinkedList* list, int32_t event, void* argument) {
  int32_t result = INT32_MIN;
  if (list == nullptr) return result;
  // The follower is taken first, so a hook that removes itself does no harm.
  LinkedList_ForEach<EventHook>(list, [&](EventHook* hook) {
    if (hook == nullptr || hook->callback == nullptr) return;
    if (hook->event != EventHook_AllEvents && hook->event != event) return;
    result = std::max(result, hook->callback(list, event, hook, argument));
  });
  return result;
}
