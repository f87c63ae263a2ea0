// The controller module: the first application module, the one that brings
// the others into being. The process entry registers it; the first visit of
// "Apps" starts it, and its start registers the built-in modules in table
// order, which the same visit then configures and starts. Its stop tears
// down, in an order that respects their dependencies, the parts the other
// modules share. It cannot be disabled remotely: the others run on what it
// built.
//
// A built-in module is one row of the table in DorvController.cpp: its
// identity, the line that logs its registration, its module record and its
// operations. Adding a module adds its row; the order of the rows is the
// order of registration, of starting and of stopping at shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "core/Apps.h"

constexpr const char* DorvController_Uuid = "b3c99a29-8a48-4cd1-8236-475447509b44";
constexpr const char* DorvController_Name = "DorvController";
constexpr const char* DorvController_Icon = "5881095";

// A module record: allocated by the controller, its first member the
// module's App pointer (filled once the module is registered); the rest
// belongs to the module.
struct DorvController_Record {
  void* (*create)();              // a new zeroed record, also stored in the module's global; none: out of memory
  void (*destroy)(void* record);  // frees it again and clears the global (a module that did not register)
};

// The record functions of a module whose record type is R, held in *global.
template <class R, R** Global>
constexpr DorvController_Record DorvController_RecordOf() {
  static_assert(std::is_standard_layout_v<R> && offsetof(R, app) == 0, "a module record begins with its App*");
  return {.create = []() -> void* { return *Global = new (std::nothrow) R{}; },
          .destroy =
              [](void* record) {
                delete static_cast<R*>(record);
                *Global = nullptr;
              }};
}

// One row of the built-in module table.
struct DorvController_Module {
  const char* uuid;
  const char* name;
  const char* icon;
  const char* logName;  // the registration's result line: "<logName>: %i\r\n"
  DorvController_Record record;
  App_Operations operations;  // set on the App once it is registered
};

// The controller's own module record.
struct DorvController {
  App* app;  // module 1
};
extern DorvController g_DorvController;

// Logs "DorvController_Init\r\n", registers the controller as module 1 and
// sets its operations. 0, or -1 (logged) when it cannot be registered.
int DorvController_Init();
// Registers every built-in module of the table that is not registered yet
// (logging each row's result: 0 registered, 1 already there, -1 no record,
// -2 not registered). Always 0: a module that fails is simply absent.
int DorvController_Start();
// Does nothing. 0.
int DorvController_Work(uint64_t now);
// Tears down the parts the other modules share, in dependency order. 0.
int DorvController_Stop();
// Logs "DorvController_Dispose\r\n"; called by the process entry before the core shuts down.
void DorvController_Dispose();
