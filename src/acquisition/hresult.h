// Failure kinds of the location platform. Every adapter reports a failing
// HRESULT by calling ThrowHResult, so the task sees one mapping everywhere.
#pragma once

#include <cstdint>
#include <exception>

namespace orvane {

using HResult = std::int32_t;

constexpr HResult MakeHResult(std::uint32_t bits) noexcept { return static_cast<HResult>(bits); }

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kAccessDenied = MakeHResult(0x80070005U);
inline constexpr HResult kErrorCancelled =
    MakeHResult(0x800704C7U);  // HRESULT_FROM_WIN32(ERROR_CANCELLED)
inline constexpr HResult kOutOfMemory = MakeHResult(0x8007000EU);
inline constexpr HResult kNotEnoughMemory =
    MakeHResult(0x80070008U);  // HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)
inline constexpr HResult kChangedMode = MakeHResult(0x80010106U);         // RPC_E_CHANGED_MODE
inline constexpr HResult kNotInitialized = MakeHResult(0x800401F0U);      // CO_E_NOTINITIALIZED
inline constexpr HResult kClassNotRegistered = MakeHResult(0x80040154U);  // REGDB_E_CLASSNOTREG
inline constexpr HResult kNotImplemented = MakeHResult(0x80004001U);
inline constexpr HResult kFail = MakeHResult(0x80004005U);
inline constexpr HResult kPointer = MakeHResult(0x80004003U);  // E_POINTER
inline constexpr HResult kIllegalMethodCall = MakeHResult(0x8000000EU);
inline constexpr HResult kIllegalDelegateAssignment = MakeHResult(0x80000018U);
inline constexpr HResult kTimeout = MakeHResult(0x800705B4U);  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)

constexpr bool Failed(HResult hr) noexcept { return hr < 0; }

// HRESULT_FROM_WIN32 for a Win32 error code.
constexpr HResult HResultFromWin32(std::uint32_t error) noexcept {
  return static_cast<std::int32_t>(error) <= 0 ? static_cast<HResult>(error)
                                               : MakeHResult((error & 0x0000FFFFU) | 0x80070000U);
}

class hresult_error : public std::exception {
 public:
  explicit hresult_error(HResult code) noexcept : code_(code) {}
  [[nodiscard]] HResult code() const noexcept { return code_; }
  [[nodiscard]] const char* what() const noexcept override { return "hresult_error"; }

 private:
  HResult code_;
};

class hresult_canceled : public hresult_error {
 public:
  hresult_canceled() noexcept : hresult_error(kErrorCancelled) {}
};

class hresult_access_denied : public hresult_error {
 public:
  hresult_access_denied() noexcept : hresult_error(kAccessDenied) {}
};

// Raises the failure kind for a failing code: cancellation, access denial,
// std::bad_alloc for out of memory, hresult_error otherwise.
[[noreturn]] void ThrowHResult(HResult hr);

inline void ThrowIfFailed(HResult hr) {
  if (Failed(hr)) {
    ThrowHResult(hr);
  }
}

}  // namespace orvane
