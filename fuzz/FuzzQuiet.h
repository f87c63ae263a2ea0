// The layers log every refusal on standard output; the fuzz targets send it to
// /dev/null so that the fuzzer's own report stays readable. Include once per target.
#pragma once

#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}
