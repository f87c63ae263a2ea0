// A small device of the tests' own for the transport's device calls (the
// program's device module is built separately): it dispatches plain messages to
// the sessions whose function and channel they name (a session with a remote
// id takes only its peer's messages), then to the device's own received. Its
// sessions and segment transfers do nothing when stepped but count the steps.
//
// Include in exactly one source file of a binary that links the transport
// without the device module.
#pragma once

#include "TestDevice.h"

int wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* deviceId,
                          const ComValue* networkId) {
  memset(device, 0, sizeof *device);
  device->transport = transport;
  if (deviceId != nullptr && deviceId->type != ComValue_Type_NONE) {
    device->deviceId = *deviceId;
  } else {
    wUUID u;
    uuid_Generate(&u);
    ComValue_SetUUID(&device->deviceId, u.bytes);
  }
  if (networkId != nullptr) device->networkId = *networkId;
  return 0;
}

int wComDevice_MessageReceived(wComDevice* device, ComMessage* message, uint64_t now) {
  bool taken = false;
  const uint8_t* mark = message->buffer.m_ReadPtr;
  for (LinkedList_Node* n = device->sessions.head; n != nullptr; n = n->next) {
    auto* s = static_cast<wComSession*>(n->data);
    if (ComValue_Compare(&s->function, &message->function) != 0 ||
        ComValue_Compare(&s->channel, &message->channel) != 0) {
      continue;
    }
    if (s->remoteId.type != ComValue_Type_NONE && ComValue_Compare(&s->remoteId, &message->src) != 0) continue;
    if (s->m_FuncOut.received != nullptr && s->m_FuncOut.received(s->m_FuncOut.user, message, now) == 1) {
      taken = true;
    }
    Buffer_SetReadPtr(&message->buffer, mark);
  }
  if (taken) return 1;
  if (device->m_FuncOut.received == nullptr) return 0;
  return device->m_FuncOut.received(device->m_FuncOut.user, message, now);
}

void wComDevice_Cleanup(wComDevice* device) {
  LinkedList_ForEach<wComSession>(&device->sessions, [](wComSession* s) { s->device = nullptr; });
  LinkedList_Dispose(&device->sessions);
  device->sessionCursor = nullptr;
  device->state = wComDevice_State_Normal;
}

void wComSession_Work(wComSession* session, uint64_t now) {
  g_TestSessionSteps++;
  if (g_TestSessionStepHook != nullptr) g_TestSessionStepHook(session, now);
}

void wComSegmentReceiver_Work(wComSegmentReceiver*, uint64_t) {}
void wComSegmentSender_Work(wComSegmentSender*, uint64_t) {}

