// DorvController: the resident controller program.
#include "core/DorvProcess.h"

int main(int argc, char** argv) {
  // The controller module's hooks join here once it exists:
  //   g_Daemon.controller_start = DorvController_Init;
  //   g_Daemon.controller_dispose = DorvController_Dispose;
  return DorvProcess_Main(argc, argv);
}
