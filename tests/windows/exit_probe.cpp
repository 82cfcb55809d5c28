// The thread-exit hook in a DLL of its own: the test unloads it while a thread
// still has a callback arranged, which only the module's pin makes safe.
#include "acquisition/location_platform.h"

extern "C" __declspec(dllexport) bool ProbeCallAtThreadExit(orvane::PoolCallback callback,
                                                            void* context) {
  return orvane::platform::CallAtThreadExit(callback, context);
}
