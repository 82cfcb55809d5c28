// Wraps operator new inside the test build of the library. The version script
// keeps these definitions local, so only the library's own allocations are
// affected, never the VM's; each forwards to the process's own operator (our
// definitions are not exported, so the lookup cannot find them), so
// memory crossing into libstdc++ (or a sanitizer runtime) stays consistent.
#include "acquisition/scripted/allocation_faults.h"

#include <dlfcn.h>

#include <new>

#include "acquisition/scripted/scripted_service.h"

namespace orvane::scripted {

namespace {

thread_local long t_allocationsLeft = -1;

using NewFunction = void* (*)(std::size_t, const std::nothrow_t&) noexcept;
using DeleteFunction = void (*)(void*) noexcept;

template <class Function>
Function Next(const char* name) noexcept {
  return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

NewFunction NextNew() noexcept {
  static const auto next = Next<NewFunction>("_ZnwmRKSt9nothrow_t");
  return next;
}

bool Allowed() noexcept {
  if (t_allocationsLeft == 0) {
    return false;
  }
  if (t_allocationsLeft > 0) {
    --t_allocationsLeft;
  }
  return true;
}

void* Allocate(std::size_t size) noexcept {
  return Allowed() ? NextNew()(size, std::nothrow) : nullptr;
}

void Release(void* memory) noexcept {
  static const auto next = Next<DeleteFunction>("_ZdlPv");
  next(memory);
}

}  // namespace

void FailAllocationsAfter(long allocations) noexcept { t_allocationsLeft = allocations; }

namespace {

// For the script's apartment.then=fail-allocations.
[[maybe_unused]] const bool g_faultInstalled = [] {
  SetAllocationFault([]() noexcept { FailAllocationsAfter(0); });
  return true;
}();

}  // namespace

}  // namespace orvane::scripted

void* operator new(std::size_t size) {
  if (void* memory = orvane::scripted::Allocate(size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return orvane::scripted::Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return orvane::scripted::Allocate(size);
}

// Arrays go through the scalar forms too: both ends of every pair are ours.
void operator delete(void* memory) noexcept { orvane::scripted::Release(memory); }
void operator delete[](void* memory) noexcept { orvane::scripted::Release(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept {
  orvane::scripted::Release(memory);
}
void operator delete[](void* memory, std::size_t /*size*/) noexcept {
  orvane::scripted::Release(memory);
}
