// A scope-bound owner of one COM reference: every interface pointer the
// adapter receives goes into one of these, so no path forgets a Release.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <utility>

namespace orvane {

template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  // Takes a reference of its own.
  explicit ComPtr(T* pointer) noexcept : pointer_(pointer) { AddRef(); }
  ComPtr(const ComPtr& other) noexcept : pointer_(other.pointer_) { AddRef(); }
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  // Adopts a reference the caller already owns (an out-parameter's).
  static ComPtr Adopt(T* pointer) noexcept {
    ComPtr owner;
    owner.pointer_ = pointer;
    return owner;
  }

  [[nodiscard]] T* get() const noexcept { return pointer_; }
  T* operator->() const noexcept { return pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }

  // For an out-parameter: drops the current reference first.
  T** put() noexcept {
    Reset();
    return &pointer_;
  }
  void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

  void Reset() noexcept {
    if (T* old = std::exchange(pointer_, nullptr)) {
      old->Release();
    }
  }

  // QueryInterface for U; the failure code, with `out` left empty.
  template <class U>
  HRESULT As(ComPtr<U>& out) const noexcept {
    return pointer_->QueryInterface(U::kIid, out.put_void());
  }

 private:
  void AddRef() const noexcept {
    if (pointer_ != nullptr) {
      pointer_->AddRef();
    }
  }

  T* pointer_ = nullptr;
};

}  // namespace orvane
