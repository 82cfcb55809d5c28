// Control interface of the test location service DLL. The harness loads the
// same DLL that the registry names for the Geolocator class and drives it
// through this table (GetProcAddress "TestServiceApi").
//
// A script is text of `key=value` pairs separated by ';'. Every request made
// after SetScript uses it; until then, the one in the environment variable
// ORVANE_TEST_SERVICE_SCRIPT (a bad one fails every activation), else none:
//   factory=HR                activation of the class fails
//   factory.once=HR           only the first activation under this script fails
//   access=Allowed|Denied|Unspecified|fail:HR|canceled
//   access.when=now|async|gate:NAME|never|register   when the permission answer
//                             arrives; register: on another thread, inside
//                             put_Completed, which returns once the handler ran
//   access.create=HR          RequestAccessAsync itself fails
//   access.pump=on            RequestAccessAsync first dispatches the messages
//                             queued for its calling thread, as COM does while a
//                             single-threaded apartment waits in an outgoing call
//   activation=HR             ActivateInstance fails
//   statics=none              the factory answers no IGeolocatorStatics
//                             (E_NOINTERFACE), as a stub Geolocator does
//   status=<PositionStatus>|fail:HR     status.gate=NAME (blocks the read)
//   cached=fix:LAT,LON,ACC,TICKS|fail:HR|canceled     (the same keys for fresh;
//                             both fail:ERROR_TIMEOUT unless set)
//   cached.when=now|async|gate:NAME|never|timeout   (timeout: on a service
//                             thread once the query's own timeout has passed)
//   cached.create=HR          creating the query fails
//   cached.read=coordinate|timestamp|accuracy|point|position:HR   a read fails
//   cached.cancel=ignore      Cancel is seen but the query still runs its course
//   threads=none|mta|sta      apartment of the threads that complete operations
// HR is a name (E_FAIL, E_ACCESSDENIED, E_OUTOFMEMORY, E_NOTIMPL, E_NOINTERFACE,
// ERROR_CANCELLED, ERROR_TIMEOUT, ERROR_SERVICE_DISABLED (0x80070422),
// REGDB_E_CLASSNOTREG, CLASS_E_CLASSNOTAVAILABLE, CO_E_NOTINITIALIZED) or 0x hex.
//
// Activation on a thread in no apartment is refused with CO_E_NOTINITIALIZED,
// as Windows does.
//
// Events, counted by name: activation.refused, factory.failed,
// access.requested, access.pumped (a message dispatched), geolocator.activated,
// status.read, status.blocked, <op>.created, <op>.waiting (a completion
// handler was registered while the operation ran), <op>.cancel,
// <op>.completed, where <op> is access, cached or fresh.
#pragma once

#include <cstdint>

struct TestServiceApi {
  // 0 when the script parses; otherwise its error text in `error`.
  int (*SetScript)(const char* script, char* error, int errorSize);
  // Operations waiting on the gate complete, each on a thread of its own.
  void (*OpenGate)(const char* name);
  // The same, but they complete on the calling thread, before this returns.
  void (*OpenGateHere)(const char* name);
  long (*EventCount)(const char* name);
  // True once the event has been counted `count` times; false after timeoutMs.
  bool (*AwaitEvent)(const char* name, long count, int timeoutMs);
  // Objects of the service that are still referenced.
  long (*LiveObjects)();
  bool (*AwaitNoLiveObjects)(int timeoutMs);
  // The (maximumAge, timeout) of the index-th query since Reset; false if none.
  bool (*QueryArguments)(int index, std::int64_t* maximumAge, std::int64_t* timeout);
  // Win32 id of the service thread that last completed the named operation;
  // 0 if none did (an operation completed at once completes on its caller).
  unsigned long (*CompletionThread)(const char* operation);
  // Misuse seen since Reset (wrong slot, non-agile handler, GetResults on an
  // unfinished or cancelled operation...), one line each; returns the count.
  int (*Violations)(char* text, int size);
  // Joins the service's threads, then forgets events, gates and records.
  void (*Reset)();
};

extern "C" __declspec(dllexport) const TestServiceApi* TestServiceGetApi();
