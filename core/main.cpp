// DorvController: the resident controller program.
#include "core/DorvController.h"
#include "core/DorvProcess.h"

// Hooks the controller's start and dispose functions into g_Daemon before DorvProcess_Main takes
// over.
int main(int argc, char** argv) {
  g_Daemon.controller_start = DorvController_Init;
  g_Daemon.controller_dispose = DorvController_Dispose;
  return DorvProcess_Main(argc, argv);
}
