// The main bus joins message roads inside the process. A bus has named
// interfaces; a message arriving on one interface is offered to every other
// enabled interface, either directly through that interface's received or by
// queuing a copy that the layer behind the interface later pulls with
// wBusInterface_NextMessage. The controller builds one bus, "MainBus": its
// interface "BUS" carries the transport of the controller's own devices and
// sessions, and the cloud client adds "Cloud". The handler task "wBusHandler"
// steps each bus's transport and moves at most one message per interface and
// visit.
//
// A full interface queue drops every queued copy at once (peers rely on the
// newest traffic getting through, never on a partial old backlog).
#pragma once

#include <cstdint>

#include "core/foundation/ComValue.h"
#include "core/foundation/LinkedList.h"
#include "messaging/ComMessage.h"

struct wComTransport;
struct StateMachineTask;
struct wBus;

constexpr const char* wBus_MainBusName = "MainBus";
constexpr const char* wBus_BusInterfaceName = "BUS";
constexpr const char* wBusHandler_TaskName = "wBusHandler";
constexpr uint32_t wBusInterface_DefaultQueueLimit = 512;  // copies; 0 would mean unlimited
constexpr uint8_t wBusInterface_MaxHops = 3;               // more hops than this are dropped
constexpr int wBus_MaxPacketBody = 500;                    // bytes: no interface carries more

// One queued copy of a routed message.
struct wBusInterface_QueueNode {
  ComMessage* message;            // owned copy: the message's type, header and unread body
  wBusInterface_QueueNode* next;  // towards the newest
};

struct wBusInterface {
  wBus* bus;                     // owning bus (borrowed)
  uint32_t flag;                 // 1 for "BUS", 0 for "Cloud"; not consulted by the bus
  ComValue id;                   // NONE; not consulted
  char* name;                    // own copy
  uint32_t queueLimit;           // 512; 0 = unlimited
  uint8_t enabled;               // a disabled interface neither receives nor sends
  ComMessage_FuncOut m_FuncOut;  // the layer that uses the interface: next is pulled, received takes routed messages
  ComMessage_FuncIn m_FuncIn;    // getMaxSize of the layer behind the interface
  struct {
    wBusInterface_QueueNode* head;  // oldest
    wBusInterface_QueueNode* tail;  // newest
    uint32_t count;
  } queue;              // copies for an interface without received
  ComMessage scratch;   // growable; receives what next produces
  LinkedList reserved;  // empty; not used
  ComValue sequence;    // UI64 counter stamped on messages pulled from next
};

struct wBus {
  ComValue name;                 // the handler's name
  LinkedList interfaces;         // of wBusInterface
  ComMessage_FuncOut m_FuncOut;  // cleared, not used
  wBusInterface* bus;            // the interface "BUS"
  wComTransport* transport;      // owned: the transport behind "BUS"
};

struct wBusHandler {
  ComValue name;           // STRING "MainBus"
  wBus* mainBus;           // the bus of that name
  StateMachineTask* task;  // the normal task "wBusHandler" (owned by the worker)
  LinkedList buses;        // of wBus (owned)
};

extern wBusHandler* g_BusHandler;

// How the handler's task is made (the core passes StateMachineWorker_CreateTask).
using wBusHandler_CreateTaskFn = StateMachineTask* (*)(void* ctx, void (*fn)(StateMachineTask*, uint64_t),
                                                       const char* name, const char* suffix);

// Results of wBus_Initialize and wBus_InitializePtr.
enum wBus_Init_Result : int {
  wBus_Init_OK = 0,
  wBus_Init_NoInterface = -1,  // the interface could not be created
  wBus_Init_NoTransport = -2,  // the transport could not be created
  wBus_Init_NotAppended = -3,  // wBus_Initialize: the bus cannot be appended
  wBus_Init_NoMemory = -4,     // for the handler or the bus
};

// Creates g_BusHandler with its task when it does not exist, then the bus
// "MainBus" with its interface "BUS" and transport unless the bus exists.
// 0; -1 the interface, -2 the transport could not be created (logged as
// "wBus_Initialize(): %i\r\n"; the bus is freed); -3 the bus cannot be
// appended ("FAILED7!\r"); -4 out of memory for the handler or the bus.
int wBus_Initialize(wBusHandler_CreateTaskFn createTask);
// A bus of that name with its interface "BUS" and transport wired together,
// not yet in the handler's list: 0; -1, -2 as above (logged; nothing is left);
// -4 out of memory.
int wBus_InitializePtr(const ComValue* name, wBus** out);

// Results of wBus_CreateInterface.
enum wBus_Interface_Result : int {
  wBus_Interface_OK = 0,
  wBus_Interface_NoMemory = -1,
  wBus_Interface_NotAppended = -2,  // disposed again
};

// A new enabled interface appended to bus: 0; -1 out of memory; -2 it cannot be
// appended (disposed again). Logs "wBusInterface \"%s\" created on bus\r\n".
int wBus_CreateInterface(wBus* bus, const char* name, uint32_t flag, wBusInterface** out);
// Unlinks and frees an interface (scratch memory, queued copies, name); clears *iface.
void wBus_DestroyInterface(wBus* bus, wBusInterface** iface);
// Frees an interface without unlinking it; clears *iface.
void wBusInterface_DisposePtr(wBusInterface** iface);
// Frees every queued copy.
void wBusInterface_ClearQueue(wBusInterface* iface);

// Routes message from `from` to every other enabled interface: 0 dropped (no
// network and no dst), else 1. The message's read position is kept.
int wBus_MessageReceived(wBus* bus, wBusInterface* from, ComMessage* message, uint64_t now);
// The received of the layer behind an interface: 0 disabled or more than 3
// hops (logged), else wBus_MessageReceived's result.
int wBusInterface_MessageReceived(void* iface, ComMessage* message, uint64_t now);
// The next of the layer behind an interface: the oldest queued copy into out,
// 1; 0 when disabled or nothing is queued.
int wBusInterface_NextMessage(void* iface, ComMessage* out, uint64_t now);
// The smallest getMaxSize over the interfaces (500 for one without), never above 500.
int wBus_GetMaxSize(void* bus, ComMessage* message);

// The handler task: each bus's transport step, then one message from each
// enabled interface with a next, stamped with the interface's sequence.
void wBusHandler_TaskWork(StateMachineTask* task, uint64_t now);

// Logs "wBus_Dispose: %p\r\n"; unlinks and disposes "BUS", disposes the
// transport and frees the interface list and the record.
void wBus_Dispose(wBus* bus);
// Disposes every bus of the handler, ends its task and frees g_BusHandler.
void wBusHandler_Dispose();
