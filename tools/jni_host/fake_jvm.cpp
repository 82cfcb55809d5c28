/*
 * Lets native JNI code run without a Java VM: it hands out JavaVM and JNIEnv pointers whose
 * function tables lead to code here, which models classes, objects, references and pending
 * exceptions in memory. A table call finds its Impl from the pointer it was given, takes the one
 * mutex, records itself and notes a broken JNI rule as a violation. Handles and method IDs are
 * addresses of Ref and Method entries, so those entries are kept for the life of the fake. A test
 * defines classes and failures through FakeJvm, runs the native code, then reads the records back.
 */
#include "fake_jvm.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "env_functions.inc"
#include "thread_end.h"

namespace orvane::fake {

namespace {

// Numbering starts at 1 because 0 marks a thread without a serial yet, and is also the owner
// stored in global references.
std::atomic<ThreadSerial> g_nextThreadSerial{1};
// Constant-initialised, so it is still readable in thread-exit callbacks.
thread_local ThreadSerial t_threadSerial = 0;

}  // namespace

// Gives the running thread its serial on the first call and the same one afterwards. The
// thread-local copy needs no lock, and the atomic add keeps two new threads from getting the same
// number.
ThreadSerial CurrentThread() noexcept {
  if (t_threadSerial == 0) {
    t_threadSerial = g_nextThreadSerial.fetch_add(1);
  }
  return t_threadSerial;
}

namespace {

struct Klass;

// Stands for any Java object. Strings and class objects are plain Objects too, told apart by their
// klass and by which of the two last fields is filled in.
struct Object {
  std::uint64_t id = 0;
  Klass* klass = nullptr;
  std::string utf;              // strings only
  Klass* represents = nullptr;  // class objects only
};

// The address of a Method serves as its jmethodID, so a Method must not move or be copied once
// GetMethodID can find it.
struct Method {
  Klass* owner = nullptr;
  std::string name;
  std::string descriptor;
};

struct Klass {
  std::string name;
  // A deque, because adding at the end leaves earlier elements where they are; the method IDs
  // handed out depend on that.
  std::deque<Method> methods;
  // The class object that jclass handles lead to; its represents field points back here, which is
  // how a jclass argument is turned into a Klass.
  Object* object = nullptr;
};

enum class RefKind { Local, Global };

// One JNI reference. Its address is the handle native code holds, and several Refs may lead to the
// same Object.
struct Ref {
  Object* target = nullptr;
  RefKind kind = RefKind::Local;
  ThreadSerial owner = 0;  // locals only
  std::uint64_t number = 0;
  // Deleting a reference only clears this flag. The entry stays, so a later use of the handle can
  // be reported as a use after deletion, and its address is not given to a new reference.
  bool live = true;
};

// A raw argument of a Java call before it is checked and decoded.
using RawArg = std::variant<jobject, double, std::int64_t>;

// Class names use the slash form that JNI's FindClass takes, and are compared as plain text.
constexpr const char* kStringClass = "java/lang/String";
constexpr const char* kClassClass = "java/lang/Class";
constexpr const char* kNoSuchMethodError = "java/lang/NoSuchMethodError";
constexpr const char* kNoClassDefFoundError = "java/lang/NoClassDefFoundError";
constexpr const char* kOutOfMemoryError = "java/lang/OutOfMemoryError";

// A null pointer gives the bare word null, while the text null comes out inside quotation marks,
// so the two stay distinct in the call records.
std::string Quoted(const char* text) {
  return text == nullptr ? std::string("null") : '"' + std::string(text) + '"';
}

std::string Hex(std::int64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Made unsigned so that the shift brings in zeros and the loop ends for negative values as well:
  // -1 gives sixteen f digits.
  auto bits = static_cast<std::uint64_t>(value);
  std::string text;
  // The body runs at least once, so 0 becomes 0x0 and not a bare 0x. Digits come out lowest first
  // and are put at the front: 65542 yields 6, 0, 0, 0, 1 and so 0x10006.
  do {
    text.insert(text.begin(), kDigits[bits & 0xFU]);
    bits >>= 4U;
  } while (bits != 0);
  return "0x" + text;
}

bool KnownVersion(jint version) {
  switch (version) {
    case JNI_VERSION_1_1:
    case JNI_VERSION_1_2:
    case JNI_VERSION_1_4:
    case JNI_VERSION_1_6:
    case JNI_VERSION_1_8:
    case JNI_VERSION_9:
    case JNI_VERSION_10:
      return true;
    default:
      return false;
  }
}

// The parameter kinds of a method descriptor: 'L' for any reference (arrays
// included), the descriptor's letter for a primitive. Empty optional when the
// descriptor is malformed.
std::optional<std::string> ParameterKinds(const std::string& descriptor) {
  if (descriptor.empty() || descriptor[0] != '(') {
    return std::nullopt;
  }
  std::string kinds;
  std::size_t at = 1;
  // Each round takes one parameter. For (I[JLjava/lang/String;)V the rounds add I, then L for the
  // array, then L for the string, giving ILL; the return type after the parenthesis is not looked
  // at.
  while (at < descriptor.size() && descriptor[at] != ')') {
    char c = descriptor[at];
    if (c == '[') {
      while (at < descriptor.size() && descriptor[at] == '[') {
        ++at;
      }
      if (at >= descriptor.size()) {
        return std::nullopt;
      }
      // An array of objects still has a class name to skip, so it goes through the L branch below.
      // An array of primitives ends at its element letter, and A marks that case so the letter is
      // not taken for a primitive parameter.
      c = descriptor[at] == 'L' ? 'L' : 'A';
    }
    if (c == 'L') {
      // Moves to the semicolon that ends the class name, so letters inside the name are not read
      // as parameters.
      at = descriptor.find(';', at);
      if (at == std::string::npos) {
        return std::nullopt;
      }
      kinds += 'L';
    } else if (c == 'A') {
      kinds += 'L';
    } else if (std::string_view("DFJIZBCS").find(c) != std::string_view::npos) {
      kinds += c;
    } else {
      return std::nullopt;
    }
    ++at;
  }
  // The loop also stops at the end of the text; getting here that way means the closing
  // parenthesis is missing.
  if (at >= descriptor.size()) {
    return std::nullopt;
  }
  return kinds;
}

}  // namespace

// The env handed to a thread; JNIEnv first, so the fake finds itself from it.
struct EnvBlock {
  JNIEnv env;
  FakeJvm::Impl* impl;
  ThreadSerial owner;
};
// In a standard-layout struct the first member has the address of the struct itself. The casts
// from JNIEnv* back to EnvBlock* rely on this, so env has to stay first.
static_assert(std::is_standard_layout_v<EnvBlock>);

// The same arrangement for the JavaVM pointer: vm comes first, so a JavaVM* can be cast back to
// its block and lead to the fake.
struct VmBlock {
  JavaVM vm;
  FakeJvm::Impl* impl;
};
static_assert(std::is_standard_layout_v<VmBlock>);

// What the fake knows of one thread. Pending exceptions belong to a thread and not to the VM, so a
// throw on one thread leaves the others unaffected.
struct ThreadState {
  ThreadInfo info;
  Object* pending = nullptr;
  // Created on first need and kept after a detach, so an env used too late still points to a valid
  // block and the call can be reported.
  std::unique_ptr<EnvBlock> env;
};

struct FakeJvm::Impl {
  // Guards everything below it. It is not recursive: code that holds it must not call a JNI
  // function of the fake or a public FakeJvm method that locks.
  mutable std::mutex mutex;
  std::condition_variable globalRefDeleted;
  VmBlock vmBlock{};

  // These three are deques that only grow at the end. Pointers to their elements therefore stay
  // good, and handles, method IDs and the links between classes and objects are such pointers.
  std::deque<Klass> classes;
  std::deque<Object> objects;
  std::deque<Ref> refs;
  // The addresses of the references made here. A handle is looked up in this set before it is
  // read, so an invented pointer is reported and not followed.
  std::unordered_set<const Ref*> refIndex;
  std::unordered_set<const Method*> methodIndex;
  std::map<ThreadSerial, ThreadState> threads;
  // GetStringUTFChars buffers, kept until the VM goes so that a late release
  // is reported rather than read from freed memory; the flag says released.
  std::map<const char*, std::pair<std::unique_ptr<char[]>, bool>> utfChars;

  std::vector<Call> calls;
  std::vector<Callback> callbacks;
  // ClearRecords leaves this list alone, so a violation from the set-up of a test still shows at
  // its end.
  std::vector<std::string> violations;
  std::vector<std::string> described;
  CallHook hook;

  bool refuseGetEnvVersion = false;
  bool failAttach = false;
  bool failGetMethodId = false;
  // The number of NewStringUTF calls until one fails, counting that one; 0 means that none is due
  // to fail.
  int newStringUtfCountdown = 0;
  bool failEveryNewStringUtf = false;
  bool failGetStringUtfChars = false;
  bool checkThreadEnds = false;

  // Shared by all objects, class objects included, so an ID identifies one object within this fake
  // whatever its class.
  std::uint64_t nextObjectId = 1;
  std::uint64_t nextRefNumber = 1;

  // Valid only for pointers that the fake handed out, because it takes for granted that the block
  // surrounds them.
  static Impl& Of(JNIEnv* env) { return *reinterpret_cast<EnvBlock*>(env)->impl; }
  static Impl& Of(JavaVM* vm) { return *reinterpret_cast<VmBlock*>(vm)->impl; }

  // --- all below with mutex held ---

  void Violation(std::string text) { violations.push_back(std::move(text)); }

  // Threads seen ending, by every fake that watches them (a serial is
  // never reused): a thread that ended attached is a violation.
  void CollectEndedThreads() {
    if (!checkThreadEnds) {
      return;
    }
    // Both statics are shared by all fakes in the process. A thread's end that one fake picks up
    // stays in the set, so another fake that knew the same thread finds it too.
    static std::mutex endedMutex;
    static auto* ended = new std::unordered_set<ThreadSerial>();  // outlives every thread
    {
      const std::scoped_lock lock(endedMutex);
      for (const ThreadSerial serial : TakeEndedThreads()) {
        ended->insert(serial);
      }
      for (auto& [serial, state] : threads) {
        // The ended flag makes sure that a thread is reported once, however often the queries call
        // this.
        if (!state.info.ended && ended->count(serial) != 0) {
          state.info.ended = true;
          // Threads marked as Java's own are left out: they may end while attached, as native code
          // is not the one to detach them.
          if (state.info.attached && !state.info.javaThread) {
            Violation("thread " + std::to_string(serial) + " ended attached to the VM");
          }
        }
      }
    }
  }

  // Creates the entry on first use. The references it returns stay valid while other threads are
  // added, since std::map does not move its nodes; EnvCall keeps one for a whole call.
  ThreadState& State(ThreadSerial thread) {
    ThreadState& state = threads[thread];
    state.info.known = true;
    return state;
  }

  JNIEnv* EnvOf(ThreadSerial thread);

  // Adds a class without looking for one of the same name. When a name is defined twice, lookups
  // by name find the earlier entry.
  Klass& DefineKlass(const std::string& name) {
    Klass& klass = classes.emplace_back();
    // The name has to be set before the lookup on the next line. If java/lang/Class itself is
    // being defined, that lookup then finds this entry and makes no second one.
    klass.name = name;
    // May append java/lang/Class to the same deque while klass is in use, which is fine because
    // the reference survives an append.
    klass.object = &NewObjectOf(ClassNamed(kClassClass));
    klass.object->represents = &klass;
    return klass;
  }

  // Finds a class or creates it without methods, so exceptions and strings need no set-up by the
  // test.
  Klass& ClassNamed(const std::string& name) {
    for (Klass& klass : classes) {
      if (klass.name == name) {
        return klass;
      }
    }
    if (name == kClassClass) {
      // The class of class objects is its own class.
      Klass& klass = classes.emplace_back();
      klass.name = name;
      Object& object = objects.emplace_back();
      object.id = nextObjectId++;
      object.klass = &klass;
      object.represents = &klass;
      klass.object = &object;
      return klass;
    }
    return DefineKlass(name);
  }

  Object& NewObjectOf(Klass& klass) {
    Object& object = objects.emplace_back();
    object.id = nextObjectId++;
    object.klass = &klass;
    return object;
  }

  Object& NewStringObject(const char* utf) {
    Object& object = NewObjectOf(ClassNamed(kStringClass));
    object.utf = utf;
    return object;
  }

  // Makes a new handle each time, even for an object that already has some, so each handle must be
  // deleted separately, as in JNI. Local references count towards their owner's live and peak
  // figures; global ones have no owner.
  jobject MakeRef(Object& target, RefKind kind, ThreadSerial owner) {
    Ref& ref = refs.emplace_back();
    ref.target = &target;
    ref.kind = kind;
    ref.owner = kind == RefKind::Local ? owner : 0;
    ref.number = nextRefNumber++;
    refIndex.insert(&ref);
    if (kind == RefKind::Local) {
      ThreadInfo& info = State(owner).info;
      ++info.localRefsLive;
      // The peak only goes up here: with 3 live and a peak of 5, one more reference gives 4 live
      // and still a peak of 5.
      info.localRefsPeak = std::max(info.localRefsPeak, info.localRefsLive);
    }
    return reinterpret_cast<jobject>(&ref);
  }

  // Replaces an exception that is already pending, and creates the class if it is not known yet.
  void Throw(ThreadSerial thread, const std::string& className) {
    State(thread).pending = &NewObjectOf(ClassNamed(className));
  }

  // The reference behind a handle, or null (with a violation) when it is not
  // one of ours, was deleted or is another thread's local.
  Ref* Resolve(jobject handle, const char* function) {
    // Only the address is used until the index confirms it, because a foreign handle may point to
    // anything.
    const auto* ref = reinterpret_cast<const Ref*>(handle);
    // Null is not in the index either and would be reported here, so callers that accept a null
    // handle have to test for it first.
    if (refIndex.count(ref) == 0) {
      Violation(std::string(function) + ": not a reference of this VM");
      return nullptr;
    }
    Ref* found = const_cast<Ref*>(ref);
    if (!found->live) {
      Violation(std::string(function) + ": reference used after it was deleted");
      return nullptr;
    }
    // Compares with the thread that is running, not with the owner of the env, so a borrowed env
    // does not make another thread's locals usable.
    if (found->kind == RefKind::Local && found->owner != CurrentThread()) {
      Violation(std::string(function) + ": local reference of another thread");
      return nullptr;
    }
    return found;
  }

  // Renders a handle for the records and adds no violation, so it can be used on bad handles
  // before Resolve judges them. Results look like local#4("hi"), global#2(class a/B) or
  // local#7(a/B #12), where 12 is the object's ID.
  std::string Describe(jobject handle) const {
    if (handle == nullptr) {
      return "null";
    }
    const auto* ref = reinterpret_cast<const Ref*>(handle);
    if (refIndex.count(ref) == 0) {
      return "foreign";
    }
    std::string text = ref->kind == RefKind::Local ? "local#" : "global#";
    text += std::to_string(ref->number);
    if (!ref->live) {
      return text + "(deleted)";
    }
    const Object& object = *ref->target;
    if (object.klass->name == kStringClass) {
      return text + "(\"" + object.utf + "\")";
    }
    if (object.represents != nullptr) {
      return text + "(class " + object.represents->name + ")";
    }
    return text + "(" + object.klass->name + " #" + std::to_string(object.id) + ")";
  }

  // Expects a live local reference. The count is lowered for the reference's owner, and the test
  // for zero keeps it from wrapping below 0.
  void DeleteLocal(Ref& ref) {
    ref.live = false;
    ThreadInfo& info = State(ref.owner).info;
    if (info.localRefsLive > 0) {
      --info.localRefsLive;
    }
  }
};

namespace {

using Impl = FakeJvm::Impl;

// The prologue of every JNIEnv function: takes the lock, records the call and
// checks the env's thread and the pending-exception rule.
class EnvCall {
 public:
  // The initialisers run in the order the members are declared, so the lock is held before the
  // state and the record index are read. A violation found here does not stop the function; it
  // goes on and gives its normal result.
  EnvCall(JNIEnv* env, const char* function, bool allowedWithPending)
      : block_(*reinterpret_cast<EnvBlock*>(env)),
        impl_(*block_.impl),
        lock_(impl_.mutex),
        thread_(CurrentThread()),
        state_(impl_.State(block_.owner)),
        function_(function),
        index_(impl_.calls.size()) {
    impl_.calls.push_back(Call{function, {}, thread_});
    if (block_.owner != thread_) {
      impl_.Violation(function_ + ": JNIEnv of thread " + std::to_string(block_.owner) +
                      " used on thread " + std::to_string(thread_));
    }
    if (!state_.info.attached) {
      impl_.Violation(function_ + ": JNIEnv of a thread that is not attached");
    }
    // JNI permits only some functions while an exception is pending, mainly those that inspect or
    // clear it and those that release things. Each function says through the flag whether it is
    // one of them.
    if (!allowedWithPending && state_.pending != nullptr) {
      impl_.Violation(function_ + " called with an exception pending (" +
                      state_.pending->klass->name + ")");
    }
  }

  Impl& impl() { return impl_; }
  ThreadState& state() { return state_; }
  ThreadSerial thread() const { return thread_; }
  const char* function() const { return function_.c_str(); }
  std::unique_lock<std::mutex>& lock() { return lock_; }

  // Filled in after construction because describing a handle needs the lock that the constructor
  // takes. The index stays right because the lock is held until the call ends, so no other call or
  // ClearRecords can change the list in between.
  void Args(std::vector<std::string> args) { impl_.calls[index_].args = std::move(args); }
  std::string Describe(jobject handle) const { return impl_.Describe(handle); }
  Ref* Resolve(jobject handle) { return impl_.Resolve(handle, function_.c_str()); }
  // The new reference belongs to the running thread, while state() belongs to the env's owner; the
  // two differ only when an env is used on the wrong thread.
  jobject NewLocal(Object& target) { return impl_.MakeRef(target, RefKind::Local, thread_); }
  void Violation(const std::string& text) { impl_.Violation(function_ + ": " + text); }

 private:
  EnvBlock& block_;
  Impl& impl_;
  std::unique_lock<std::mutex> lock_;
  ThreadSerial thread_;
  ThreadState& state_;
  std::string function_;
  std::size_t index_;
};

// An entry the fake does not implement: recorded and reported.
template <std::size_t N>
struct FunctionName {
  // N counts the terminating null, so the text can be used as a C string: FindClass needs 10
  // characters. The member is public because a class type used as a template argument must have
  // public members.
  char text[N];
  constexpr FunctionName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// Left undefined, so a table entry whose type fits neither specialisation below fails to compile.
template <FunctionName Name, class F>
struct Unimplemented;

template <FunctionName Name, class R, class... A>
struct Unimplemented<Name, R(JNICALL*)(JNIEnv*, A...)> {
  static R JNICALL Call(JNIEnv* env, A... /*args*/) {
    EnvCall call(env, Name.text, false);
    call.Violation("not implemented by the fake VM");
    if constexpr (!std::is_void_v<R>) {
      // The zero value of the return type: a null handle, 0 or JNI_FALSE.
      return R{};
    }
  }
};

// Entries that take C variable arguments have the ellipsis in their type and do not match the
// specialisation above, so they need this one.
template <FunctionName Name, class R, class... A>
struct Unimplemented<Name, R(JNICALL*)(JNIEnv*, A..., ...)> {
  static R JNICALL Call(JNIEnv* env, A... /*args*/, ...) {
    EnvCall call(env, Name.text, false);
    call.Violation("not implemented by the fake VM");
    if constexpr (!std::is_void_v<R>) {
      return R{};
    }
  }
};

// --- JNIEnv functions -------------------------------------------------------

jint JNICALL GetVersion(JNIEnv* env) {
  const EnvCall call(env, "GetVersion", false);
  return JNI_VERSION_10;
}

// Finds only classes that exist already and creates none. Besides the test's own classes, that
// covers those the fake has made on demand, such as java/lang/String after the first string.
jclass JNICALL FindClass(JNIEnv* env, const char* name) {
  EnvCall call(env, "FindClass", false);
  call.Args({Quoted(name)});
  for (Klass& klass : call.impl().classes) {
    if (name != nullptr && klass.name == name) {
      return static_cast<jclass>(call.NewLocal(*klass.object));
    }
  }
  // A null name also ends here, so the caller sees a null result with an exception pending, as for
  // a class that is not there.
  call.impl().Throw(call.thread(), kNoClassDefFoundError);
  return nullptr;
}

jint JNICALL Throw(JNIEnv* env, jthrowable throwable) {
  EnvCall call(env, "Throw", false);
  call.Args({call.Describe(throwable)});
  Ref* ref = call.Resolve(throwable);
  if (ref == nullptr) {
    return JNI_ERR;
  }
  call.state().pending = ref->target;
  return JNI_OK;
}

// The message is kept only in the call record; the pending exception is known by its class.
jint JNICALL ThrowNew(JNIEnv* env, jclass cls, const char* message) {
  EnvCall call(env, "ThrowNew", false);
  call.Args({call.Describe(cls), Quoted(message)});
  Ref* ref = call.Resolve(cls);
  // Resolve has already added its own violation for a bad handle, so such a call leaves two. A
  // live reference to something other than a class adds only the one below.
  if (ref == nullptr || ref->target->represents == nullptr) {
    call.Violation("not a class");
    return JNI_ERR;
  }
  call.state().pending = &call.impl().NewObjectOf(*ref->target->represents);
  return JNI_OK;
}

jthrowable JNICALL ExceptionOccurred(JNIEnv* env) {
  EnvCall call(env, "ExceptionOccurred", true);
  Object* pending = call.state().pending;
  // Each call makes another local reference that the caller has to delete, and the exception stays
  // pending.
  return pending == nullptr ? nullptr : static_cast<jthrowable>(call.NewLocal(*pending));
}

void JNICALL ExceptionDescribe(JNIEnv* env) {
  EnvCall call(env, "ExceptionDescribe", true);
  // A reference to the field, so that setting it to null below clears the thread's exception and
  // not a copy.
  Object*& pending = call.state().pending;
  if (pending != nullptr) {
    // As the VM does, describing clears the exception.
    call.impl().described.push_back(pending->klass->name);
    pending = nullptr;
  }
}

void JNICALL ExceptionClear(JNIEnv* env) {
  EnvCall call(env, "ExceptionClear", true);
  call.state().pending = nullptr;
}

jboolean JNICALL ExceptionCheck(JNIEnv* env) {
  EnvCall call(env, "ExceptionCheck", true);
  return call.state().pending != nullptr ? JNI_TRUE : JNI_FALSE;
}

jobject JNICALL NewGlobalRef(JNIEnv* env, jobject object) {
  EnvCall call(env, "NewGlobalRef", false);
  call.Args({call.Describe(object)});
  if (object == nullptr) {
    return nullptr;
  }
  Ref* ref = call.Resolve(object);
  // The source may be local or global. Only the object behind it matters, so the new reference
  // outlives the one it was made from.
  return ref == nullptr ? nullptr : call.impl().MakeRef(*ref->target, RefKind::Global, 0);
}

void JNICALL DeleteGlobalRef(JNIEnv* env, jobject global) {
  EnvCall call(env, "DeleteGlobalRef", true);
  call.Args({call.Describe(global)});
  if (global == nullptr) {
    return;
  }
  Ref* ref = call.Resolve(global);
  if (ref == nullptr) {
    return;
  }
  if (ref->kind != RefKind::Global) {
    call.Violation("not a global reference");
    return;
  }
  ref->live = false;
  // Wakes AwaitNoLiveGlobalRefs, which counts again under the mutex; that is why the flag is
  // cleared before the notification.
  call.impl().globalRefDeleted.notify_all();
}

void JNICALL DeleteLocalRef(JNIEnv* env, jobject local) {
  EnvCall call(env, "DeleteLocalRef", true);
  call.Args({call.Describe(local)});
  if (local == nullptr) {
    return;
  }
  Ref* ref = call.Resolve(local);
  if (ref == nullptr) {
    return;
  }
  if (ref->kind != RefKind::Local) {
    call.Violation("not a local reference");
    return;
  }
  // Resolve has turned away locals of other threads, so the count that goes down here is the
  // running thread's own.
  call.impl().DeleteLocal(*ref);
}

jboolean JNICALL IsSameObject(JNIEnv* env, jobject first, jobject second) {
  EnvCall call(env, "IsSameObject", false);
  call.Args({call.Describe(first), call.Describe(second)});
  const Object* a = nullptr;
  const Object* b = nullptr;
  if (first != nullptr) {
    const Ref* ref = call.Resolve(first);
    a = ref == nullptr ? nullptr : ref->target;
  }
  if (second != nullptr) {
    const Ref* ref = call.Resolve(second);
    b = ref == nullptr ? nullptr : ref->target;
  }
  return a == b ? JNI_TRUE : JNI_FALSE;
}

jobject JNICALL NewLocalRef(JNIEnv* env, jobject object) {
  EnvCall call(env, "NewLocalRef", false);
  call.Args({call.Describe(object)});
  if (object == nullptr) {
    return nullptr;
  }
  Ref* ref = call.Resolve(object);
  return ref == nullptr ? nullptr : call.NewLocal(*ref->target);
}

// The fake sets no limit on local references, so the request leaves a record and has no other
// effect.
jint JNICALL EnsureLocalCapacity(JNIEnv* env, jint capacity) {
  EnvCall call(env, "EnsureLocalCapacity", false);
  call.Args({std::to_string(capacity)});
  return JNI_OK;
}

jclass JNICALL GetObjectClass(JNIEnv* env, jobject object) {
  EnvCall call(env, "GetObjectClass", false);
  call.Args({call.Describe(object)});
  if (object == nullptr) {
    call.Violation("null object");
    return nullptr;
  }
  Ref* ref = call.Resolve(object);
  return ref == nullptr ? nullptr : static_cast<jclass>(call.NewLocal(*ref->target->klass->object));
}

jboolean JNICALL IsInstanceOf(JNIEnv* env, jobject object, jclass cls) {
  EnvCall call(env, "IsInstanceOf", false);
  call.Args({call.Describe(object), call.Describe(cls)});
  if (object == nullptr) {
    // In JNI a null reference can be cast to any class, so this is true whatever the class is. The
    // class handle is not checked in that case.
    return JNI_TRUE;
  }
  const Ref* ref = call.Resolve(object);
  const Ref* klass = call.Resolve(cls);
  if (ref == nullptr || klass == nullptr) {
    return JNI_FALSE;
  }
  // The fake has no superclasses, so only the exact class matches. If cls refers to something that
  // is not a class, represents is null and the answer is false.
  return ref->target->klass == klass->target->represents ? JNI_TRUE : JNI_FALSE;
}

// Looks for an exact match of both name and descriptor, so overloads are told apart, and only in
// the class itself. The result is the address of the stored Method.
jmethodID JNICALL GetMethodID(JNIEnv* env, jclass cls, const char* name, const char* descriptor) {
  EnvCall call(env, "GetMethodID", false);
  call.Args({call.Describe(cls), Quoted(name), Quoted(descriptor)});
  Ref* ref = call.Resolve(cls);
  if (ref == nullptr || ref->target->represents == nullptr || name == nullptr ||
      descriptor == nullptr) {
    call.Violation("needs a class, a name and a descriptor");
    return nullptr;
  }
  // A forced failure skips the search and ends in the same exception as a method that is missing.
  if (!call.impl().failGetMethodId) {
    for (Method& method : ref->target->represents->methods) {
      if (method.name == name && method.descriptor == descriptor) {
        return reinterpret_cast<jmethodID>(&method);
      }
    }
  }
  call.impl().Throw(call.thread(), kNoSuchMethodError);
  return nullptr;
}

// Checks and records one call of a void method and runs the test's hook.
void CallVoid(JNIEnv* env, const char* function, jobject object, jmethodID methodId,
              const std::vector<RawArg>& raw) {
  // Both are declared outside the block because they are used after the lock is gone.
  Callback callback;
  FakeJvm::CallHook hook;
  {
    EnvCall call(env, function, false);
    // Described before any check, so a call that is turned away still appears in the records with
    // its arguments.
    std::vector<std::string> described{call.Describe(object),
                                       Hex(reinterpret_cast<std::intptr_t>(methodId))};
    for (const RawArg& arg : raw) {
      if (const jobject* ref = std::get_if<jobject>(&arg)) {
        described.push_back(call.Describe(*ref));
      } else if (const double* value = std::get_if<double>(&arg)) {
        described.push_back(std::to_string(*value));
      } else {
        described.push_back(std::to_string(std::get<std::int64_t>(arg)));
      }
    }
    call.Args(std::move(described));
    // Can be read without a check here because the callers pass the ID through KindsOf first,
    // which rejects unknown ones.
    const auto* method = reinterpret_cast<const Method*>(methodId);
    if (object == nullptr) {
      call.Violation("null object");
      return;
    }
    const Ref* target = call.Resolve(object);
    if (target == nullptr) {
      return;
    }
    if (target->target->klass != method->owner) {
      call.Violation("method " + method->name + " is not a method of the object's class");
      return;
    }
    callback.method = method->name;
    callback.descriptor = method->descriptor;
    callback.className = method->owner->name;
    callback.target = target->target->id;
    callback.thread = call.thread();
    for (const RawArg& arg : raw) {
      if (const jobject* handle = std::get_if<jobject>(&arg)) {
        if (*handle == nullptr) {
          // A null reference is valid as an argument and is recorded as an empty value, without
          // Resolve, which would report it.
          callback.args.emplace_back(std::monostate{});
          continue;
        }
        const Ref* ref = call.Resolve(*handle);
        if (ref == nullptr) {
          // One bad argument drops the whole callback: it is neither recorded nor passed to the
          // hook.
          return;
        }
        if (ref->target->klass->name == kStringClass) {
          // Strings are stored by their text, so a test can compare them after the local reference
          // is gone; other objects are stored by ID.
          callback.args.emplace_back(ref->target->utf);
        } else {
          callback.args.emplace_back(ObjectArg{ref->target->id});
        }
      } else if (const double* value = std::get_if<double>(&arg)) {
        callback.args.emplace_back(*value);
      } else {
        callback.args.emplace_back(std::get<std::int64_t>(arg));
      }
    }
    callback.localRefsLive = call.state().info.localRefsLive;
    call.impl().callbacks.push_back(callback);
    // Copied under the lock, so a SetCallHook on another thread cannot replace the hook while it
    // runs.
    hook = call.impl().hook;
  }
  // Runs after the block has released the mutex. The hook gets the env and may call JNI functions,
  // each of which takes the same mutex, so running it inside the block would deadlock.
  if (hook) {
    hook(env, callback);
  }
}

// The parameter kinds of a method ID, or empty (with a violation) when the ID
// is unknown or its descriptor malformed.
std::optional<std::string> KindsOf(JNIEnv* env, const char* function, jmethodID methodId) {
  {
    // Uses the bare mutex and no EnvCall, so a good ID leaves no record here and CallVoid can
    // record the call once.
    Impl& impl = Impl::Of(env);
    const std::scoped_lock lock(impl.mutex);
    const auto* method = reinterpret_cast<const Method*>(methodId);
    if (impl.methodIndex.count(method) != 0) {
      if (std::optional<std::string> kinds = ParameterKinds(method->descriptor)) {
        return kinds;
      }
    }
  }
  // Comes after the block because EnvCall locks the same mutex. It puts the failed call on record,
  // since CallVoid will not run for it.
  EnvCall call(env, function, false);
  call.Violation("not a method ID of this VM, or a malformed descriptor");
  return std::nullopt;
}

void CallVoidWithList(JNIEnv* env, const char* function, jobject object, jmethodID methodId,
                      va_list args) {
  // A va_list does not tell the types of its values, so the descriptor has to supply them. Without
  // a valid one nothing can be read.
  const std::optional<std::string> kinds = KindsOf(env, function, methodId);
  if (!kinds) {
    return;
  }
  std::vector<RawArg> raw;
  for (const char kind : *kinds) {
    switch (kind) {
      case 'L':
        raw.emplace_back(va_arg(args, jobject));
        break;
      case 'D':
      case 'F':  // promoted to double
        raw.emplace_back(va_arg(args, jdouble));
        break;
      case 'J':
        // Long and int are read separately because va_arg must name the type that was passed; a
        // wrong width would also spoil the arguments that follow.
        raw.emplace_back(static_cast<std::int64_t>(va_arg(args, jlong)));
        break;
      case 'I':
        raw.emplace_back(static_cast<std::int64_t>(va_arg(args, jint)));
        break;
      default:  // Z, B, C, S: promoted to int
        raw.emplace_back(static_cast<std::int64_t>(va_arg(args, int)));
        break;
    }
  }
  CallVoid(env, function, object, methodId, raw);
}

void JNICALL CallVoidMethod(JNIEnv* env, jobject object, jmethodID methodId, ...) {
  va_list args;
  va_start(args, methodId);
  CallVoidWithList(env, "CallVoidMethod", object, methodId, args);
  va_end(args);
}

void JNICALL CallVoidMethodV(JNIEnv* env, jobject object, jmethodID methodId, va_list args) {
  // The list belongs to the caller, who also ends it, so there is no va_end here.
  CallVoidWithList(env, "CallVoidMethodV", object, methodId, args);
}

void JNICALL CallVoidMethodA(JNIEnv* env, jobject object, jmethodID methodId, const jvalue* args) {
  const std::optional<std::string> kinds = KindsOf(env, "CallVoidMethodA", methodId);
  if (!kinds) {
    return;
  }
  std::vector<RawArg> raw;
  // Reads one element of args for each parameter, so the array must be at least that long. For a
  // method without parameters args is not touched.
  for (std::size_t i = 0; i < kinds->size(); ++i) {
    switch ((*kinds)[i]) {
      case 'L':
        raw.emplace_back(args[i].l);
        break;
      case 'D':
        raw.emplace_back(args[i].d);
        break;
      case 'F':
        // Nothing is promoted in a jvalue array: a float sits in its own union member and must be
        // read from there, unlike in the variable-argument form.
        raw.emplace_back(static_cast<double>(args[i].f));
        break;
      case 'J':
        raw.emplace_back(static_cast<std::int64_t>(args[i].j));
        break;
      case 'I':
        raw.emplace_back(static_cast<std::int64_t>(args[i].i));
        break;
      case 'Z':
        raw.emplace_back(static_cast<std::int64_t>(args[i].z));
        break;
      case 'B':
        raw.emplace_back(static_cast<std::int64_t>(args[i].b));
        break;
      case 'C':
        // jchar is unsigned and jshort signed, so the widened values differ: a char with all bits
        // set is stored as 65535, a short with all bits set as -1.
        raw.emplace_back(static_cast<std::int64_t>(args[i].c));
        break;
      default:
        raw.emplace_back(static_cast<std::int64_t>(args[i].s));
        break;
    }
  }
  CallVoid(env, "CallVoidMethodA", object, methodId, raw);
}

jstring JNICALL NewStringUTF(JNIEnv* env, const char* utf) {
  EnvCall call(env, "NewStringUTF", false);
  call.Args({Quoted(utf)});
  if (utf == nullptr) {
    call.Violation("null bytes");
    return nullptr;
  }
  Impl& impl = call.impl();
  bool fail = impl.failEveryNewStringUtf;
  // With a countdown of 2 the first call lowers it to 1 and succeeds, the second lowers it to 0
  // and fails; from then on the first test is false and calls succeed again. Calls with null bytes
  // have returned before this and do not count.
  if (impl.newStringUtfCountdown > 0 && --impl.newStringUtfCountdown == 0) {
    fail = true;
  }
  if (fail) {
    impl.Throw(call.thread(), kOutOfMemoryError);
    return nullptr;
  }
  return static_cast<jstring>(call.NewLocal(impl.NewStringObject(utf)));
}

// The string behind a handle, or null (with a violation).
Object* StringOf(EnvCall& call, jstring string) {
  // Works on the caller's EnvCall, because a second one would wait for the mutex that the first
  // already holds.
  if (string == nullptr) {
    call.Violation("null string");
    return nullptr;
  }
  Ref* ref = call.Resolve(string);
  if (ref == nullptr) {
    return nullptr;
  }
  if (ref->target->klass->name != kStringClass) {
    call.Violation("not a string");
    return nullptr;
  }
  return ref->target;
}

jsize JNICALL GetStringUTFLength(JNIEnv* env, jstring string) {
  EnvCall call(env, "GetStringUTFLength", false);
  call.Args({call.Describe(string)});
  const Object* object = StringOf(call, string);
  // Counts bytes and not characters, without the terminating null: a text made of one two-byte
  // character gives 2.
  return object == nullptr ? 0 : static_cast<jsize>(object->utf.size());
}

const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring string, jboolean* isCopy) {
  EnvCall call(env, "GetStringUTFChars", false);
  call.Args({call.Describe(string), isCopy == nullptr ? "null" : "out"});
  const Object* object = StringOf(call, string);
  if (object == nullptr) {
    return nullptr;
  }
  if (call.impl().failGetStringUtfChars) {
    call.impl().Throw(call.thread(), kOutOfMemoryError);
    return nullptr;
  }
  // One byte more than the text, for the terminating null that the copy below brings along: abc
  // needs 4.
  auto buffer = std::make_unique<char[]>(object->utf.size() + 1);
  std::memcpy(buffer.get(), object->utf.c_str(), object->utf.size() + 1);
  // Taken before the buffer is moved into the map. Moving the unique_ptr leaves the bytes where
  // they are, so this stays the right address for both the key and the result.
  const char* chars = buffer.get();
  call.impl().utfChars.emplace(chars, std::pair{std::move(buffer), false});
  if (isCopy != nullptr) {
    *isCopy = JNI_TRUE;
  }
  return chars;
}

void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring string, const char* chars) {
  EnvCall call(env, "ReleaseStringUTFChars", true);
  // Looks the pointer up by address only. The bytes are read for the record only if they are a
  // buffer that is still out.
  const auto buffer = call.impl().utfChars.find(chars);
  const bool live = buffer != call.impl().utfChars.end() && !buffer->second.second;
  call.Args({call.Describe(string), live ? Quoted(chars) : "unknown bytes"});
  // Called for the violations it may add. The release goes on even if the string handle is bad.
  StringOf(call, string);
  if (!live) {
    call.Violation("bytes not from GetStringUTFChars, or released twice");
    return;
  }
  buffer->second.second = true;
}

jint JNICALL GetJavaVM(JNIEnv* env, JavaVM** vm) {
  EnvCall call(env, "GetJavaVM", false);
  *vm = &call.impl().vmBlock.vm;
  return JNI_OK;
}

jobjectRefType JNICALL GetObjectRefType(JNIEnv* env, jobject object) {
  EnvCall call(env, "GetObjectRefType", false);
  call.Args({call.Describe(object)});
  const auto* ref = reinterpret_cast<const Ref*>(object);
  // Does not go through Resolve, as asking about an invalid handle is allowed and should leave no
  // violation. The index is tested before the live flag, so a foreign pointer is not read.
  if (object == nullptr || call.impl().refIndex.count(ref) == 0 || !ref->live) {
    return JNIInvalidRefType;
  }
  return ref->kind == RefKind::Local ? JNILocalRefType : JNIGlobalRefType;
}

JNINativeInterface_ MakeEnvTable() {
  JNINativeInterface_ table{};
  // mingw's va_list carries an ABI attribute that a template argument drops;
  // the stubs never read their va_list, so that is harmless.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif
// Takes the signature from the table field itself and the recorded name from its spelling, so each
// stub fits its slot without being written out.
#define ORVANE_FAKE_STUB(name) table.name = &Unimplemented<#name, decltype(table.name)>::Call;
  // Has to come before the assignments below: it fills the listed slots with stubs, and the
  // functions that are implemented then replace theirs.
  ORVANE_FAKE_JNI_ENV_FUNCTIONS(ORVANE_FAKE_STUB)
#undef ORVANE_FAKE_STUB
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  table.GetVersion = &GetVersion;
  table.FindClass = &FindClass;
  table.Throw = &Throw;
  table.ThrowNew = &ThrowNew;
  table.ExceptionOccurred = &ExceptionOccurred;
  table.ExceptionDescribe = &ExceptionDescribe;
  table.ExceptionClear = &ExceptionClear;
  table.ExceptionCheck = &ExceptionCheck;
  table.NewGlobalRef = &NewGlobalRef;
  table.DeleteGlobalRef = &DeleteGlobalRef;
  table.DeleteLocalRef = &DeleteLocalRef;
  table.IsSameObject = &IsSameObject;
  table.NewLocalRef = &NewLocalRef;
  table.EnsureLocalCapacity = &EnsureLocalCapacity;
  table.GetObjectClass = &GetObjectClass;
  table.IsInstanceOf = &IsInstanceOf;
  table.GetMethodID = &GetMethodID;
  table.CallVoidMethod = &CallVoidMethod;
  table.CallVoidMethodV = &CallVoidMethodV;
  table.CallVoidMethodA = &CallVoidMethodA;
  table.NewStringUTF = &NewStringUTF;
  table.GetStringUTFLength = &GetStringUTFLength;
  table.GetStringUTFChars = &GetStringUTFChars;
  table.ReleaseStringUTFChars = &ReleaseStringUTFChars;
  table.GetJavaVM = &GetJavaVM;
  table.GetObjectRefType = &GetObjectRefType;
  return table;
}

// One table serves every env of every fake. What differs from env to env is in the EnvBlock around
// the pointer, not in the table.
const JNINativeInterface_ kEnvTable = MakeEnvTable();

// --- JavaVM functions -------------------------------------------------------

// The prologue of every JavaVM function: takes the lock and records the call.
class VmCall {
 public:
  // The arguments are built by the caller before the lock is taken, so they must not depend on the
  // fake's state. No rules are checked here, since JavaVM functions may be called from threads
  // that are not attached.
  VmCall(JavaVM* vm, const char* function, std::vector<std::string> args)
      : impl_(Impl::Of(vm)), lock_(impl_.mutex), thread_(CurrentThread()) {
    impl_.calls.push_back(Call{function, std::move(args), thread_});
  }
  Impl& impl() { return impl_; }
  ThreadState& state() { return impl_.State(thread_); }
  ThreadSerial thread() const { return thread_; }

 private:
  Impl& impl_;
  std::unique_lock<std::mutex> lock_;
  ThreadSerial thread_;
};

// Gives for example version=0x10006 name="worker" group=null. It runs without the lock, so the
// group is shown only as null or set and its handle is not looked up.
std::string DescribeAttachArgs(const void* args) {
  if (args == nullptr) {
    return "null";
  }
  const auto* attach = static_cast<const JavaVMAttachArgs*>(args);
  return "version=" + Hex(attach->version) + " name=" + Quoted(attach->name) +
         " group=" + (attach->group == nullptr ? "null" : "set");
}

jint JNICALL DestroyJavaVM(JavaVM* vm) {
  VmCall call(vm, "DestroyJavaVM", {});
  call.impl().Violation("DestroyJavaVM: not implemented by the fake VM");
  return JNI_ERR;
}

jint JNICALL GetEnv(JavaVM* vm, void** penv, jint version) {
  VmCall call(vm, "GetEnv", {penv == nullptr ? "null" : "out", Hex(version)});
  if (penv == nullptr) {
    call.impl().Violation("GetEnv: null out-pointer");
    return JNI_ERR;
  }
  // The version is tested before the attachment, so an unknown version gives JNI_EVERSION on a
  // detached thread too.
  if (call.impl().refuseGetEnvVersion || !KnownVersion(version)) {
    *penv = nullptr;
    return JNI_EVERSION;
  }
  // Asking also creates the thread's entry if there was none, and a new entry counts as known
  // without having attached.
  if (!call.state().info.attached) {
    *penv = nullptr;
    return JNI_EDETACHED;
  }
  *penv = call.impl().EnvOf(call.thread());
  return JNI_OK;
}

jint Attach(JavaVM* vm, void** penv, void* args, bool daemon) {
  VmCall call(vm, daemon ? "AttachCurrentThreadAsDaemon" : "AttachCurrentThread",
              {penv == nullptr ? "null" : "out", DescribeAttachArgs(args)});
  if (penv == nullptr) {
    call.impl().Violation("AttachCurrentThread: null out-pointer");
    return JNI_ERR;
  }
  // Tested before the attachment, so a forced failure also hits a thread that is attached already;
  // its state is left as it was.
  if (call.impl().failAttach) {
    *penv = nullptr;
    return JNI_ERR;
  }
  ThreadInfo& info = call.state().info;
  // Attaching again changes nothing and returns the same env. In particular the daemon flag stays
  // as the first attach set it, and attaches counts only real changes of state.
  if (!info.attached) {
    info.attached = true;
    info.daemon = daemon;
    ++info.attaches;
    // The watch is set up only here, at the moment of attaching, and only while the check is on.
    // If it cannot be set up, the attach still succeeds and the violation tells that the check has
    // a gap.
    if (call.impl().checkThreadEnds && !WatchThreadEnd(call.thread())) {
      call.impl().Violation("AttachCurrentThread: the host cannot watch this thread end");
    }
  }
  *penv = call.impl().EnvOf(call.thread());
  return JNI_OK;
}

jint JNICALL AttachCurrentThread(JavaVM* vm, void** penv, void* args) {
  return Attach(vm, penv, args, false);
}

jint JNICALL AttachCurrentThreadAsDaemon(JavaVM* vm, void** penv, void* args) {
  return Attach(vm, penv, args, true);
}

jint JNICALL DetachCurrentThread(JavaVM* vm) {
  VmCall call(vm, "DetachCurrentThread", {});
  ThreadState& state = call.state();
  if (state.info.javaThread) {
    call.impl().Violation("DetachCurrentThread: on a thread that Java started");
    return JNI_ERR;
  }
  // Detaching a thread that is not attached succeeds and does not count as a detach.
  if (!state.info.attached) {
    return JNI_OK;
  }
  // Has to come before the loop below, which deletes these references and brings the count down to
  // 0.
  if (call.impl().checkThreadEnds && state.info.localRefsLive != 0) {
    call.impl().Violation("DetachCurrentThread: " + std::to_string(state.info.localRefsLive) +
                          " local reference(s) left behind on thread " +
                          std::to_string(call.thread()));
  }
  state.info.attached = false;
  ++state.info.detaches;
  state.pending = nullptr;
  // The VM frees what the thread still holds.
  for (Ref& ref : call.impl().refs) {
    // References that are already dead must be skipped, or the live count would go down twice for
    // the same one.
    if (ref.live && ref.kind == RefKind::Local && ref.owner == call.thread()) {
      call.impl().DeleteLocal(ref);
    }
  }
  return JNI_OK;
}

JNIInvokeInterface_ MakeVmTable() {
  JNIInvokeInterface_ table{};
  table.DestroyJavaVM = &DestroyJavaVM;
  table.AttachCurrentThread = &AttachCurrentThread;
  table.DetachCurrentThread = &DetachCurrentThread;
  table.GetEnv = &GetEnv;
  table.AttachCurrentThreadAsDaemon = &AttachCurrentThreadAsDaemon;
  return table;
}

const JNIInvokeInterface_ kVmTable = MakeVmTable();

}  // namespace

// Makes the thread's env on first use and returns the same pointer from then on, even after a
// detach and a new attach. Must be called with the mutex held.
JNIEnv* FakeJvm::Impl::EnvOf(ThreadSerial thread) {
  ThreadState& state = State(thread);
  if (state.env == nullptr) {
    state.env = std::make_unique<EnvBlock>();
    state.env->impl = this;
    state.env->owner = thread;
    state.env->env.functions = &kEnvTable;
  }
  return &state.env->env;
}

// --- FakeJvm ----------------------------------------------------------------

FakeJvm::FakeJvm() : impl_(std::make_unique<Impl>()) {
  impl_->vmBlock.vm.functions = &kVmTable;
  // Impl is a separate heap object, so this pointer and the JavaVM pointers handed out do not
  // depend on where the FakeJvm itself is.
  impl_->vmBlock.impl = impl_.get();
}

// Defined here, where Impl is a complete type, because the unique_ptr has to be able to delete it.
FakeJvm::~FakeJvm() = default;

JavaVM* FakeJvm::vm() noexcept { return &impl_->vmBlock.vm; }

// Turn this on before the threads under test attach: a thread that attached earlier is not being
// watched. It also turns on the report of local references left behind at a detach.
void FakeJvm::CheckThreadEnds(bool on) {
  const std::scoped_lock lock(impl_->mutex);
  impl_->checkThreadEnds = on;
}

std::size_t FakeJvm::AttachedNativeThreads() const {
  const std::scoped_lock lock(impl_->mutex);
  // Brings the ended flags up to date first, so a thread that ended while attached is no longer
  // counted as attached.
  impl_->CollectEndedThreads();
  return static_cast<std::size_t>(
      std::count_if(impl_->threads.begin(), impl_->threads.end(), [](const auto& entry) {
        const ThreadInfo& info = entry.second.info;
        return info.attached && !info.javaThread && !info.ended;
      }));
}

std::size_t FakeJvm::EndedNativeThreads() const {
  const std::scoped_lock lock(impl_->mutex);
  impl_->CollectEndedThreads();
  return static_cast<std::size_t>(
      std::count_if(impl_->threads.begin(), impl_->threads.end(), [](const auto& entry) {
        const ThreadInfo& info = entry.second.info;
        // The test on attaches leaves out threads that the fake has only seen, for example through
        // a GetEnv that found them detached.
        return info.ended && !info.javaThread && info.attaches > 0;
      }));
}

// Marks the calling thread as one that Java started: DetachCurrentThread refuses it, and the
// counts of native threads leave it out. The attaches counter is not raised.
JNIEnv* FakeJvm::AttachAsJavaThread() {
  const std::scoped_lock lock(impl_->mutex);
  const ThreadSerial thread = CurrentThread();
  ThreadInfo& info = impl_->State(thread).info;
  info.javaThread = true;
  info.attached = true;
  return impl_->EnvOf(thread);
}

// The returned ID is the position in the list of classes, which stays right because classes are
// only added at the end.
ClassId FakeJvm::DefineClass(const std::string& name, const std::vector<MethodSpec>& methods) {
  const std::scoped_lock lock(impl_->mutex);
  Klass& klass = impl_->DefineKlass(name);
  for (const MethodSpec& spec : methods) {
    Method& method = klass.methods.emplace_back();
    method.owner = &klass;
    method.name = spec.name;
    method.descriptor = spec.descriptor;
    impl_->methodIndex.insert(&method);
  }
  // Searched by address because the new class need not be the last one. In a fresh fake it gets
  // position 0, and java/lang/Class, created along with it, gets position 1.
  const auto found = std::find_if(impl_->classes.begin(), impl_->classes.end(),
                                  [&klass](const Klass& each) { return &each == &klass; });
  return static_cast<ClassId>(found - impl_->classes.begin());
}

// Throws std::out_of_range for an ID that no class has. The returned handle is the object's only
// reference, and the new object leaves no call record.
jobject FakeJvm::NewGlobalObject(ClassId cls) {
  const std::scoped_lock lock(impl_->mutex);
  return impl_->MakeRef(impl_->NewObjectOf(impl_->classes.at(cls)), RefKind::Global, 0);
}

// The reference belongs to the calling thread, so this has to be called on the thread that will
// use the handle.
jobject FakeJvm::NewLocalObject(ClassId cls) {
  const std::scoped_lock lock(impl_->mutex);
  return impl_->MakeRef(impl_->NewObjectOf(impl_->classes.at(cls)), RefKind::Local,
                        CurrentThread());
}

jstring FakeJvm::NewLocalString(const std::string& utf) {
  const std::scoped_lock lock(impl_->mutex);
  return static_cast<jstring>(
      impl_->MakeRef(impl_->NewStringObject(utf.c_str()), RefKind::Local, CurrentThread()));
}

// Sets an exception pending on the calling thread without a call record, as if Java code had
// thrown it before the native code runs.
void FakeJvm::Throw(const std::string& className) {
  const std::scoped_lock lock(impl_->mutex);
  impl_->Throw(CurrentThread(), className);
}

void FakeJvm::SetCallHook(CallHook hook) {
  const std::scoped_lock lock(impl_->mutex);
  impl_->hook = std::move(hook);
}

// While this is on, GetEnv refuses every version, even on an attached thread; attaching still
// works.
void FakeJvm::RefuseGetEnvVersion(bool on) {
  const std::scoped_lock lock(impl_->mutex);
  impl_->refuseGetEnvVersion = on;
}

void FakeJvm::FailAttach(bool on) {
  const std::scoped_lock lock(impl_->mutex);
  impl_->failAttach = on;
}

// Affects lookups only. Method IDs obtained before stay usable for calls.
void FakeJvm::FailGetMethodId(bool on) {
  const std::scoped_lock lock(impl_->mutex);
  impl_->failGetMethodId = on;
}

// Counts from 1, starting with the next NewStringUTF call that has a text. It applies once, and 0
// cancels a failure that is still due.
void FakeJvm::FailNewStringUtfAt(int nth) {
  const std::scoped_lock lock(impl_->mutex);
  impl_->newStringUtfCountdown = nth;
}

void FakeJvm::FailEveryNewStringUtf(bool on) {
  const std::scoped_lock lock(impl_->mutex);
  impl_->failEveryNewStringUtf = on;
}

void FakeJvm::FailGetStringUtfChars(bool on) {
  const std::scoped_lock lock(impl_->mutex);
  impl_->failGetStringUtfChars = on;
}

// Returns a copy made under the lock, so the caller can go through it while other threads add
// calls.
std::vector<Call> FakeJvm::Calls() const {
  const std::scoped_lock lock(impl_->mutex);
  return impl_->calls;
}

// Goes by the thread that made the call, which is not the env's owner if an env was used on the
// wrong thread.
std::vector<Call> FakeJvm::CallsOn(ThreadSerial thread) const {
  const std::scoped_lock lock(impl_->mutex);
  std::vector<Call> calls;
  std::copy_if(impl_->calls.begin(), impl_->calls.end(), std::back_inserter(calls),
               [thread](const Call& call) { return call.thread == thread; });
  return calls;
}

std::size_t FakeJvm::CountCalls(const std::string& function) const {
  const std::scoped_lock lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->calls.begin(), impl_->calls.end(),
                    [&function](const Call& call) { return call.function == function; }));
}

std::vector<Callback> FakeJvm::Callbacks() const {
  const std::scoped_lock lock(impl_->mutex);
  return impl_->callbacks;
}

std::vector<std::string> FakeJvm::Violations() const {
  const std::scoped_lock lock(impl_->mutex);
  // Collects ended threads first, so a thread that ended while attached is in the list even if no
  // other query has run since.
  impl_->CollectEndedThreads();
  return impl_->violations;
}

std::vector<std::string> FakeJvm::DescribedExceptions() const {
  const std::scoped_lock lock(impl_->mutex);
  return impl_->described;
}

ThreadInfo FakeJvm::Thread(ThreadSerial thread) const {
  const std::scoped_lock lock(impl_->mutex);
  // Looks the thread up without State, which would create an entry and make a thread known merely
  // by asking about it.
  const auto found = impl_->threads.find(thread);
  if (found == impl_->threads.end()) {
    return ThreadInfo{};
  }
  ThreadInfo info = found->second.info;
  if (found->second.pending != nullptr) {
    // The class name is filled in only in the returned copy; the stored ThreadInfo does not carry
    // it.
    info.pendingException = found->second.pending->klass->name;
  }
  return info;
}

std::size_t FakeJvm::LiveGlobalRefs() const {
  const std::scoped_lock lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->refs.begin(), impl_->refs.end(),
                    [](const Ref& ref) { return ref.live && ref.kind == RefKind::Global; }));
}

bool FakeJvm::AwaitNoLiveGlobalRefs(int timeoutMs) const {
  std::unique_lock lock(impl_->mutex);
  // Tests the condition at once and after each wake-up, and gives up the mutex while it waits, so
  // that DeleteGlobalRef can run. False means that a global reference was still live when the time
  // ran out.
  return impl_->globalRefDeleted.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return std::none_of(impl_->refs.begin(), impl_->refs.end(),
                        [](const Ref& ref) { return ref.live && ref.kind == RefKind::Global; });
  });
}

bool FakeJvm::IsLiveGlobalRef(jobject handle) const {
  const std::scoped_lock lock(impl_->mutex);
  const auto* ref = reinterpret_cast<const Ref*>(handle);
  // The order matters: only an address found in the index may be read. An unknown or deleted
  // handle gives false and no violation.
  return impl_->refIndex.count(ref) != 0 && ref->live && ref->kind == RefKind::Global;
}

std::size_t FakeJvm::OutstandingUtfChars() const {
  const std::scoped_lock lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->utfChars.begin(), impl_->utfChars.end(),
                    [](const auto& buffer) { return !buffer.second.second; }));
}

// Forgets what was recorded but not the state: references, string buffers, thread counters and
// violations stay as they are.
void FakeJvm::ClearRecords() {
  const std::scoped_lock lock(impl_->mutex);
  impl_->calls.clear();
  impl_->callbacks.clear();
  impl_->described.clear();
}

void FakeJvm::ResetLocalRefPeak(ThreadSerial thread) {
  const std::scoped_lock lock(impl_->mutex);
  ThreadInfo& info = impl_->State(thread).info;
  // Starts a new measurement from the present count and not from 0, as live references still
  // count: with 2 live, making 3 more gives a peak of 5.
  info.localRefsPeak = info.localRefsLive;
}

}  // namespace orvane::fake
