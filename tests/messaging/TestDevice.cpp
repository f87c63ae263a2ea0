// The test executable's device functions (see TestDeviceImpl.h).
#include "TestDeviceImpl.h"
