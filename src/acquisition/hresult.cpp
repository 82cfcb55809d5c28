/*
 * Turns a failing HRESULT into a C++ exception; codes without their own kind travel inside
 * hresult_error.
 */
#include "acquisition/hresult.h"

#include <new>

namespace orvane {

void ThrowHResult(HResult hr) {
  switch (hr) {
    case kErrorCancelled:
      throw hresult_canceled();
    case kAccessDenied:
      throw hresult_access_denied();
    case kOutOfMemory:
      throw std::bad_alloc();
    default:
      throw hresult_error(hr);
  }
}

}  // namespace orvane
