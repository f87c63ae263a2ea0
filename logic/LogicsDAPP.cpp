/*
 * Starts and stops the logic engine through one global record, whose engine pointer doubles as the
 * running flag.
 */
#include "logic/LogicsDAPP.h"

#include <cstdio>

#include "logic/Logics.h"

LogicsDAPP* g_LogicsDAPP = nullptr;

int LogicsDAPP_Start(void*) {
  printf("LogicsDAPP_Start();\r");
  if (g_LogicsDAPP == nullptr) return -1;
  if (g_LogicsDAPP->engine != nullptr) return 0;
  const int rc = Logics_Initialize(&g_LogicsDAPP->engine);
  if (rc != 0) {
    // A pointer left here after a failure would make the next start return 0 without building
    // anything.
    g_LogicsDAPP->engine = nullptr;
    printf("Failed to initialize Logics! Errorcode: %i\r\n", rc);
    return -1;
  }
  return 0;
}

int LogicsDAPP_Stop(void*) {
  printf("LogicsDAPP_Stop();\r");
  if (g_LogicsDAPP == nullptr) return -1;
  Logics_Dispose(g_LogicsDAPP->engine);
  g_LogicsDAPP->engine = nullptr;
  return 0;
}

void LogicsDAPP_Dispose() {
  if (g_LogicsDAPP == nullptr) return;
  // Must come before the delete, because the engine is reached through the record.
  LogicsDAPP_Stop(nullptr);
  delete g_LogicsDAPP;
  g_LogicsDAPP = nullptr;
}
