/*
 * Passes messages between the interfaces of a bus, so that what one interface brings in reaches
 * the others. On each run of the handler's task, every enabled interface with a next callback is
 * asked for one message, which wBus_MessageReceived fans out; wBusInterface_MessageReceived feeds
 * the same fan-out from outside the task. A receiver with a received callback gets the message at
 * once, and one without has a copy queued until wBusInterface_NextMessage takes it. All buses hang
 * off g_BusHandler, which wBus_Initialize creates and wBusHandler_Dispose clears.
 */
#include "messaging/wBus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/StateMachineWorker.h"  // the task record only (its removed flag)
#include "core/foundation/Log.h"
#include "messaging/wComTransport.h"

wBusHandler* g_BusHandler = nullptr;

namespace {

bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE; }

// A copy of the message's type, header and unread body: none when out of memory.
ComMessage* QueueCopy(const ComMessage* m) {
  ComMessage* c = nullptr;
  const uint32_t n = m->buffer.m_BytesLeft;
  if (ComMessage_InitializePtr(m->type, n > 0 ? static_cast<int32_t>(n) : -1, &c) != 0) return nullptr;
  ComMessage_Set(c, m);
  if (n > 0 && Buffer_AddBuffer(&c->buffer, m->buffer.m_ReadPtr, n) != 0) {
    ComMessage_DisposePtr(&c);
    return nullptr;
  }
  c->timeout = m->timeout;
  c->time = m->time;
  return c;
}

void Enqueue(wBusInterface* iface, const ComMessage* m) {
  // A full queue loses its whole backlog, not the new message: with a limit of 3 and 3 waiting,
  // the fourth clears those three and is then queued alone, leaving a count of 1. A limit of 0 or
  // below turns the check off.
  if (iface->queueLimit > 0 && iface->queue.count >= iface->queueLimit) {
    wrintf("wBusInterface \"%s\" message lost! Queue buffer full! (%i >= %i). Clearing queue...\r\n", iface->name,
           static_cast<int>(iface->queue.count), static_cast<int>(iface->queueLimit));
    wBusInterface_ClearQueue(iface);
  }
  ComMessage* copy = QueueCopy(m);
  if (copy == nullptr) {
    wrintf("wBusInterface message lost! Out of memory!\r\n");
    return;
  }
  auto* node = static_cast<wBusInterface_QueueNode*>(calloc(1, sizeof(wBusInterface_QueueNode)));
  if (node == nullptr) {
    ComMessage_DisposePtr(&copy);
    wrintf("wBusInput message lost! Failed to queue!\r\n");
    return;
  }
  node->message = copy;
  if (iface->queue.tail != nullptr) {
    iface->queue.tail->next = node;
  } else {
    iface->queue.head = node;
  }
  iface->queue.tail = node;
  iface->queue.count++;
}

// Also used on a half-built bus, which is why each part is checked first. The bus's own interface
// goes before the transport because its m_FuncOut callbacks hold the transport as their user
// pointer.
void FreeBus(wBus* bus) {
  if (bus->bus != nullptr) wBus_DestroyInterface(bus, &bus->bus);
  if (bus->transport != nullptr) {
    wComTransport_Dispose(bus->transport);
    free(bus->transport);
    bus->transport = nullptr;
  }
  LinkedList_Dispose(&bus->interfaces);
  free(bus);
}

// Needs g_BusHandler to exist; it is dereferenced without a check.
wBus* FindBus(const ComValue& name) {
  for (LinkedList_Node* n = g_BusHandler->buses.head; n != nullptr; n = n->next) {
    auto* b = static_cast<wBus*>(n->data);
    if (ComValue_Compare(&b->name, &name) == 0) return b;
  }
  return nullptr;
}

}  // namespace

int wBus_InitializePtr(const ComValue* name, wBus** out) {
  *out = nullptr;
  auto* bus = static_cast<wBus*>(calloc(1, sizeof(wBus)));
  if (bus == nullptr) return wBus_Init_NoMemory;
  bus->name = *name;
  if (wBus_CreateInterface(bus, wBus_BusInterfaceName, 1, &bus->bus) != 0) {
    wrintf("wBus_Initialize(): %i\r\n", wBus_Init_NoInterface);
    FreeBus(bus);
    return wBus_Init_NoInterface;
  }
  bus->transport = static_cast<wComTransport*>(calloc(1, sizeof(wComTransport)));
  if (bus->transport == nullptr) {
    wrintf("wBus_Initialize(): %i\r\n", wBus_Init_NoTransport);
    FreeBus(bus);
    return wBus_Init_NoTransport;
  }
  wComTransport_Initialize(bus->transport);
  // Wires both directions: received hands bus traffic straight to the transport, so this interface
  // never queues, while next lets the task pull what the transport has for the bus.
  bus->bus->m_FuncOut = {.reserved = nullptr,
                         .user = bus->transport,
                         .next = wComTransport_NextMessage,
                         .received = wComTransport_MessageReceived,
                         .receivedJSON = nullptr};
  bus->transport->m_FuncIn = {.reserved = nullptr, .user = bus, .getMaxSize = wBus_GetMaxSize};
  *out = bus;
  return wBus_Init_OK;
}

// May be called again: an existing handler and main bus are kept, and createTask is used only when
// the handler is first made. If building the bus fails, the handler stays, so a later call retries
// without creating a second task.
int wBus_Initialize(wBusHandler_CreateTaskFn createTask) {
  if (g_BusHandler == nullptr) {
    g_BusHandler = static_cast<wBusHandler*>(calloc(1, sizeof(wBusHandler)));
    if (g_BusHandler == nullptr) return wBus_Init_NoMemory;
    ComValue_SetString(&g_BusHandler->name, wBus_MainBusName, 0);
    if (createTask != nullptr) {
      g_BusHandler->task = createTask(g_BusHandler, wBusHandler_TaskWork, wBusHandler_TaskName, nullptr);
    }
  }
  wBus* bus = FindBus(g_BusHandler->name);
  if (bus == nullptr) {
    const int r = wBus_InitializePtr(&g_BusHandler->name, &bus);
    if (r != 0) return r;
    if (LinkedList_AddLast(&g_BusHandler->buses, bus) != 0) {
      printf("FAILED7!\r");
      wBus_Dispose(bus);
      return wBus_Init_NotAppended;
    }
  }
  g_BusHandler->mainBus = bus;
  return wBus_Init_OK;
}

int wBus_CreateInterface(wBus* bus, const char* name, uint32_t flag, wBusInterface** out) {
  *out = nullptr;
  auto* iface = static_cast<wBusInterface*>(calloc(1, sizeof(wBusInterface)));
  if (iface == nullptr) return wBus_Interface_NoMemory;
  iface->name = strdup(name != nullptr ? name : "");
  // The record is zeroed, so freeing the name is harmless when strdup failed; in that case scratch
  // was never initialized and must not be disposed. From here on wBusInterface_DisposePtr can undo
  // everything.
  if (iface->name == nullptr || ComMessage_Initialize(&iface->scratch, ComMessage_Type_NONE, -1) != 0) {
    free(iface->name);
    free(iface);
    return wBus_Interface_NoMemory;
  }
  iface->bus = bus;
  iface->flag = flag;
  iface->queueLimit = wBusInterface_DefaultQueueLimit;
  iface->enabled = 1;
  ComValue_SetUI64(&iface->sequence, 0);
  if (LinkedList_AddLast(&bus->interfaces, iface) != 0) {
    wBusInterface_DisposePtr(&iface);
    return wBus_Interface_NotAppended;
  }
  wrintf("wBusInterface \"%s\" created on bus\r\n", iface->name);
  *out = iface;
  return wBus_Interface_OK;
}

void wBusInterface_ClearQueue(wBusInterface* iface) {
  for (wBusInterface_QueueNode* n = iface->queue.head; n != nullptr;) {
    wBusInterface_QueueNode* next = n->next;
    ComMessage_DisposePtr(&n->message);
    free(n);
    n = next;
  }
  iface->queue.head = iface->queue.tail = nullptr;
  iface->queue.count = 0;
}

void wBusInterface_DisposePtr(wBusInterface** iface) {
  if (*iface == nullptr) return;
  wBusInterface_ClearQueue(*iface);
  ComMessage_Dispose(&(*iface)->scratch);
  free((*iface)->name);
  free(*iface);
  *iface = nullptr;
}

void wBus_DestroyInterface(wBus* bus, wBusInterface** iface) {
  if (*iface == nullptr) return;
  // Unlinked before it is freed, so that no later walk over the bus's interfaces meets a dead
  // pointer.
  if (bus != nullptr) LinkedList_Remove(&bus->interfaces, *iface);
  wBusInterface_DisposePtr(iface);
}

// Returns 0 for a message with neither a network nor a destination, which goes nowhere. Otherwise
// returns 1, even when no interface was there to take it.
int wBus_MessageReceived(wBus* bus, wBusInterface* from, ComMessage* message, uint64_t now) {
  if (IsNone(message->network) && IsNone(message->dst)) return 0;
  // Receivers share one message and may advance its read position; it is put back after each, so
  // the next one sees the whole unread body.
  const uint8_t* mark = message->buffer.m_ReadPtr;
  LinkedList_ForEach<wBusInterface>(&bus->interfaces, [&](wBusInterface* iface) {
    if (iface == from || !iface->enabled) return;
    if (iface->m_FuncOut.received != nullptr) {
      iface->m_FuncOut.received(iface->m_FuncOut.user, message, now);
    } else {
      Enqueue(iface, message);
    }
    Buffer_SetReadPtr(&message->buffer, mark);
  });
  return 1;
}

int wBusInterface_MessageReceived(void* user, ComMessage* message, uint64_t now) {
  auto* iface = static_cast<wBusInterface*>(user);
  if (!iface->enabled) return 0;
  // A message at exactly wBusInterface_MaxHops still passes. Messages pulled by the task go
  // directly to wBus_MessageReceived and do not meet this limit.
  if (message->hops > wBusInterface_MaxHops) {
    wrintf("wBusInterface \"%s\" message ignored! Hops: %i\r\n", iface->name, message->hops);
    return 0;
  }
  return wBus_MessageReceived(iface->bus, iface, message, now);
}

int wBusInterface_NextMessage(void* user, ComMessage* out, uint64_t) {
  auto* iface = static_cast<wBusInterface*>(user);
  if (!iface->enabled || iface->queue.head == nullptr) return 0;
  wBusInterface_QueueNode* node = iface->queue.head;
  iface->queue.head = node->next;
  // Without this reset, Enqueue would append to the node freed below.
  if (iface->queue.head == nullptr) iface->queue.tail = nullptr;
  iface->queue.count--;
  ComMessage* copy = node->message;
  free(node);
  ComMessage_Set(out, copy);
  out->timeout = copy->timeout;
  // The queued copy is released whether or not its body fits, so a message too large for out is
  // dropped, not retried. A return of 0 therefore does not prove that the queue is empty.
  const int r = ComMessage_CopyBody(out, copy);
  ComMessage_DisposePtr(&copy);
  if (r != 0) {
    wrintf("wBusInterface \"%s\" message lost! Body does not fit (%i)", iface->name, r);
    return 0;
  }
  return 1;
}

// Takes the smallest size any interface reports, capped at wBus_MaxPacketBody: reports of 500 and
// 900 give 500 if the cap is higher. Interfaces without the callback are skipped, but disabled
// ones still count.
int wBus_GetMaxSize(void* user, ComMessage* message) {
  auto* bus = static_cast<wBus*>(user);
  int smallest = wBus_MaxPacketBody;
  LinkedList_ForEach<wBusInterface>(&bus->interfaces, [&](wBusInterface* iface) {
    if (iface->m_FuncIn.getMaxSize == nullptr) return;
    const int n = iface->m_FuncIn.getMaxSize(iface->m_FuncIn.user, message);
    if (n < smallest) smallest = n;
  });
  return smallest;
}

void wBusHandler_TaskWork(StateMachineTask*, uint64_t now) {
  if (g_BusHandler == nullptr) return;
  LinkedList_ForEach<wBus>(&g_BusHandler->buses, [&](wBus* bus) {
    if (bus->transport != nullptr) wComTransport_Work(bus->transport, now);
    LinkedList_ForEach<wBusInterface>(&bus->interfaces, [&](wBusInterface* iface) {
      if (!iface->enabled || iface->m_FuncOut.next == nullptr) return;
      // scratch is reused on every pass, so the previous body has to go first.
      Buffer_Clear(&iface->scratch.buffer);
      if (iface->m_FuncOut.next(iface->m_FuncOut.user, &iface->scratch, now) <= 0) return;
      // Stamped before the increment, so an interface's first message carries 0. This replaces
      // whatever sequence the source had set.
      iface->scratch.sequence = iface->sequence;
      ComValue_Increment(&iface->sequence);
      wBus_MessageReceived(bus, iface, &iface->scratch, now);
    });
  });
}

// Does not take the bus off g_BusHandler->buses, so a listed bus must be removed first, as
// wBusHandler_Dispose does.
void wBus_Dispose(wBus* bus) {
  if (bus == nullptr) return;
  wrintf("wBus_Dispose: %p\r\n", static_cast<void*>(bus));
  if (g_BusHandler != nullptr && g_BusHandler->mainBus == bus) g_BusHandler->mainBus = nullptr;
  FreeBus(bus);
}

void wBusHandler_Dispose() {
  if (g_BusHandler == nullptr) return;
  while (g_BusHandler->buses.count > 0) {
    auto* bus = static_cast<wBus*>(LinkedList_RemoveLast(&g_BusHandler->buses));
    wBus_Dispose(bus);
  }
  // The task is only flagged here, not freed. Should it run once more, wBusHandler_TaskWork
  // returns at its check for a missing handler.
  if (g_BusHandler->task != nullptr) g_BusHandler->task->removed = 1;
  free(g_BusHandler);
  g_BusHandler = nullptr;
}
