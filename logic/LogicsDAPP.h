// The logic engine as the application module "Logics": its module record,
// registered by the controller's start (its row in the built-in module
// table), and the start and stop operations that build and dispose the
// engine.
#pragma once

#include <cstdint>

struct App;
struct Logics;

inline constexpr char LogicsDAPP_Uuid[] = "b999e320-d113-4907-9ba5-3da944334b15";
inline constexpr char LogicsDAPP_Name[] = "Logics";
inline constexpr char LogicsDAPP_Icon[] = "3132438";

struct LogicsDAPP {
  App* app;        // the module's App (filled by the registration)
  Logics* engine;  // the engine while started, else none (owned)
};

// Allocated and registered by the controller's start; none before and after.
extern LogicsDAPP* g_LogicsDAPP;

// Prints "LogicsDAPP_Start();\r" and builds the engine (Logics_Initialize):
// 0 (also when it runs already); -1 the module record is missing, or the
// engine cannot be built (after "Failed to initialize Logics! Errorcode: %i\r\n").
int LogicsDAPP_Start(void* user);
// Prints "LogicsDAPP_Stop();\r", disposes the engine and clears the pointer:
// 0; -1 the module record is missing.
int LogicsDAPP_Stop(void* user);
// The controller's stop: the engine disposed as by LogicsDAPP_Stop, then the
// module record freed (the module's later stop then finds none). Harmless
// without a record.
void LogicsDAPP_Dispose();
