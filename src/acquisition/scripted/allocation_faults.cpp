// Replaces operator new inside the test build of the library. The version
// script keeps these definitions local, so only the library's own allocations
// are affected, never the VM's.
#include "acquisition/scripted/allocation_faults.h"

#include <cstdlib>
#include <new>

namespace orvane::scripted {

namespace {

thread_local long t_allocationsLeft = -1;

void* Allocate(std::size_t size) noexcept {
  if (t_allocationsLeft == 0) {
    return nullptr;
  }
  if (t_allocationsLeft > 0) {
    --t_allocationsLeft;
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void FailAllocationsAfter(long allocations) noexcept { t_allocationsLeft = allocations; }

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

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
