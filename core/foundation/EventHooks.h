// Observer lists: a LinkedList of EventHook records on which events are raised.
// Hook records belong to whoever registered them; the list holds pointers only.
#pragma once

#include <cstdint>

#include "core/foundation/LinkedList.h"

constexpr int32_t EventHook_AllEvents = 0x7FFFFFFF;

struct EventHook {
  int32_t event;  // the event id, or EventHook_AllEvents
  void* user;     // the registrant's pointer, handed back through hook
  // Called with the list raising the event, the event id, this hook and the
  // raiser's argument; its result takes part in the largest of the results.
  int32_t (*callback)(LinkedList* list, int32_t event, EventHook* hook, void* argument);
};

// Calls, in list order, every hook whose event is EventHook_AllEvents or equals
// event, and returns the largest result; INT32_MIN when no hook ran. A callback
// may not remove hooks from the list it is called from.
int32_t EventHooks_NewEvent(LinkedList* list, int32_t event, void* argument);
