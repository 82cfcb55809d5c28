// A recording fake Java VM for native tests: our own JavaVM and JNIEnv
// function tables, filled in against the real jni.h. It records every call
// with its arguments and calling thread, keeps the reference, string and
// exception state a VM keeps, reports misuse as violations, and can be switched
// to fail where a real VM cannot be made to fail on demand.
//
// Portable C++20 (no POSIX, no compiler extensions) and thread-safe: one lock
// guards all state, and it is never held while a test hook runs.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::fake {

// Identifies a thread for its whole life; never reused, unlike std::thread::id.
using ThreadSerial = std::uint64_t;
ThreadSerial CurrentThread() noexcept;

// One JNI function called on the fake, with readable arguments.
struct Call {
  std::string function;
  std::vector<std::string> args;
  ThreadSerial thread = 0;
};

// An object argument that is not a string: the fake's object number.
struct ObjectArg {
  std::uint64_t id = 0;
  bool operator==(const ObjectArg&) const = default;
};
// A decoded callback argument: null, string bytes, another object, any
// floating-point kind, any integral kind.
using Arg = std::variant<std::monostate, std::string, ObjectArg, double, std::int64_t>;

// One Java method run through CallVoidMethod(V/A).
struct Callback {
  std::string method;
  std::string descriptor;
  std::string className;
  std::uint64_t target = 0;
  ThreadSerial thread = 0;
  std::vector<Arg> args;
  // Local references live on the calling thread while the method ran.
  std::size_t localRefsLive = 0;
};

struct MethodSpec {
  std::string name;
  std::string descriptor;
};

using ClassId = std::size_t;

struct ThreadInfo {
  bool known = false;
  bool javaThread = false;
  bool attached = false;
  bool daemon = false;
  int attaches = 0;  // successful AttachCurrentThread(AsDaemon) that attached
  int detaches = 0;
  bool ended = false;  // seen ending, when thread ends are checked
  std::size_t localRefsLive = 0;
  std::size_t localRefsPeak = 0;
  std::optional<std::string> pendingException;  // class name
};

class FakeJvm {
 public:
  // Runs inside CallVoidMethod(V/A) on the calling thread, after the call is
  // recorded and without the fake's lock: it may throw (Throw) or call back
  // into the library.
  using CallHook = std::function<void(JNIEnv* env, const Callback& callback)>;

  FakeJvm();
  FakeJvm(const FakeJvm&) = delete;
  FakeJvm& operator=(const FakeJvm&) = delete;
  FakeJvm(FakeJvm&&) = delete;
  FakeJvm& operator=(FakeJvm&&) = delete;
  // Every thread that uses the fake must have stopped using it.
  ~FakeJvm();

  [[nodiscard]] JavaVM* vm() noexcept;

  // --- the Java side --------------------------------------------------------
  // Marks the calling thread as one that Java started and returns its env.
  JNIEnv* AttachAsJavaThread();
  ClassId DefineClass(const std::string& name, const std::vector<MethodSpec>& methods);
  // A new object and a global reference to it, made by Java (not recorded).
  jobject NewGlobalObject(ClassId cls);
  // Local references on the calling thread, as Java passes them to a native
  // method (not recorded).
  jobject NewLocalObject(ClassId cls);
  jstring NewLocalString(const std::string& utf);
  // Makes an exception of that class pending on the calling thread, as a Java
  // method that throws.
  void Throw(const std::string& className);
  void SetCallHook(CallHook hook);

  // --- failures a real VM cannot show on demand -----------------------------
  void RefuseGetEnvVersion(bool on);  // JNI_EVERSION, null stored
  void FailAttach(bool on);           // both attach functions return JNI_ERR
  void FailGetMethodId(bool on);      // every lookup misses
  // The nth NewStringUTF from now (1 = the next) returns null once, with an
  // OutOfMemoryError pending; 0 cancels.
  void FailNewStringUtfAt(int nth);
  void FailEveryNewStringUtf(bool on);
  void FailGetStringUtfChars(bool on);  // null, OutOfMemoryError pending

  // --- what a real VM under -Xcheck:jni also reports ------------------------
  // From now on, a thread attached by the library that ends still attached,
  // and a detach that leaves local references behind, are violations.
  void CheckThreadEnds(bool on);

  // --- what happened --------------------------------------------------------
  [[nodiscard]] std::vector<Call> Calls() const;
  [[nodiscard]] std::vector<Call> CallsOn(ThreadSerial thread) const;
  [[nodiscard]] std::size_t CountCalls(const std::string& function) const;
  [[nodiscard]] std::vector<Callback> Callbacks() const;
  // Misuse of JNI seen so far: each a readable sentence.
  [[nodiscard]] std::vector<std::string> Violations() const;
  // Class names passed to ExceptionDescribe, in order.
  [[nodiscard]] std::vector<std::string> DescribedExceptions() const;
  [[nodiscard]] ThreadInfo Thread(ThreadSerial thread) const;
  [[nodiscard]] std::size_t LiveGlobalRefs() const;
  // Threads that AttachCurrentThread(AsDaemon) attached, still attached and
  // not seen ending; and those seen ending (needs CheckThreadEnds).
  [[nodiscard]] std::size_t AttachedNativeThreads() const;
  [[nodiscard]] std::size_t EndedNativeThreads() const;
  // True once no global reference is live; false after timeoutMs.
  [[nodiscard]] bool AwaitNoLiveGlobalRefs(int timeoutMs) const;
  [[nodiscard]] bool IsLiveGlobalRef(jobject ref) const;
  // GetStringUTFChars buffers not yet released.
  [[nodiscard]] std::size_t OutstandingUtfChars() const;
  // Forgets recorded calls, callbacks and described exceptions (not state).
  void ClearRecords();
  void ResetLocalRefPeak(ThreadSerial thread);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::fake
