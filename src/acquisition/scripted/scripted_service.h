// A scripted location platform for tests: every answer, failure code, delay
// and race of the location service is set by a script, so each outcome of a
// request can be driven deterministically.
//
// A script is text of `key=value` pairs separated by ';':
//   tag=NAME                  prefix of this request's events ("NAME.cached.waiting")
//   events=on|off             off: the request records no events and no query
//                             arguments (benchmarks: no shared lock of the service)
//   apartment=HR              a failure of the apartment set-up; without one the
//                             set-up answers as CoInitializeEx does: S_OK when it
//                             makes the thread single-threaded, S_FALSE after
//   apartment.then=fail-allocations   once the set-up has answered, the test
//                             build's allocator fails every allocation of the
//                             starting thread (a start that fails after the
//                             request is registered); the test clears it
//   access=Allowed|Denied|Unspecified|fail:HR|canceled
//   access.when=now|async|gate:NAME|never|before-register|during-register
//                             when the permission answer arrives; the last two
//                             as the handler is registered: before it is in (the
//                             handler runs on the registering thread), or after it
//                             is in, from a service thread, before SetCompleted returns
//   access.create=HR          the permission request itself fails
//   access.pump=on            the permission request first runs the calls queued
//                             for the calling thread's single-threaded context
//                             (waiting for the first), as COM does while the
//                             thread waits in an outgoing call
//   submit=HR                 every pool submission of this request fails
//   invoke=HR                 every call into a single-threaded context fails
//   activation=HR             creating the geolocator fails
//   status=<PositionStatus>|fail:HR     status.gate=NAME (blocks the read)
//   cached=fix:LAT,LON,ACC,TICKS|fail:HR|canceled     (the same keys for fresh)
//   cached.when=now|async|gate:NAME|never
//   cached.delay=MS           the answer arrives MS ms after the query was made,
//                             from one service thread that answers all delayed
//                             queries in deadline order (replaces .when)
//   cached.create=HR          creating the query fails
//   cached.cancel=fix         a Cancel completes the query with its fix instead,
//                             and returns once the fix is read (its delivery has
//                             begun) or after a short bound
//   cached.read=coordinate|timestamp|accuracy|point|position:HR   a read of the fix fails
// HR is a name (S_OK, S_FALSE, E_FAIL, E_ACCESSDENIED, E_OUTOFMEMORY, E_NOTIMPL,
// RPC_E_CHANGED_MODE, ERROR_CANCELLED) or a hexadecimal code.
//
// Each request takes the script of the thread that starts it (Use), else the
// default; the script follows the request across every thread hop that this
// platform makes.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/location_platform.h"

namespace orvane::scripted {

class bad_script : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Script;

// Parses a script; raises bad_script.
std::shared_ptr<const Script> ParseScript(const std::string& text);

// The calling thread's script for the requests it starts; null clears it.
void Use(std::shared_ptr<const Script> script);
void SetDefault(std::shared_ptr<const Script> script);

// Opens a gate: operations waiting on it complete on a service thread.
void OpenGate(const std::string& name);

// Events are counted by name; waits return false after timeoutMs.
long EventCount(const std::string& name);
bool AwaitEvent(const std::string& name, long count, std::int64_t timeoutMs);

// Clears gates, events and query records (not scripts).
void Reset();

// Gives the calling thread a single-threaded context whose calls run only
// when the thread pumps; Pump runs the queued calls, waiting up to timeoutMs
// for the first. Returns how many ran. Entries are counted as COM counts
// CoInitializeEx: the context ends when LeaveSingleThreaded has balanced each.
void EnterSingleThreaded();
void LeaveSingleThreaded() noexcept;
int Pump(std::int64_t timeoutMs);

// Takes every pool submission of the process while set, instead of the shared
// pool (null gives them back), so a test decides when and where work runs.
class PoolHook {
 public:
  PoolHook() = default;
  PoolHook(const PoolHook&) = delete;
  PoolHook& operator=(const PoolHook&) = delete;
  PoolHook(PoolHook&&) = delete;
  PoolHook& operator=(PoolHook&&) = delete;
  virtual HResult Submit(PoolCallback callback, void* context) noexcept = 0;

 protected:
  ~PoolHook() = default;
};
void UsePool(PoolHook* pool) noexcept;

// What apartment.then=fail-allocations runs on the starting thread; the test
// build of the library sets it to its allocation faults.
void SetAllocationFault(void (*fault)() noexcept) noexcept;

// The context the calling thread captures while set; null: the usual one.
void UseContext(std::shared_ptr<ExecutionContext> context) noexcept;

// The (maximumAge, timeout) pairs of the queries made under a tag, in order.
std::vector<std::int64_t> QueryArguments(const std::string& tag);

long LiveOperations() noexcept;

// Waits until every service thread started so far has ended and every delayed
// answer has been delivered; false after timeoutMs. A test calls it before its
// objects go, since those threads may still be running its callbacks.
bool AwaitServiceThreads(std::int64_t timeoutMs);

}  // namespace orvane::scripted
