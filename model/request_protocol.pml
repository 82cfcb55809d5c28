/*
 * The request protocol as the library implements it: two nativeStart calls
 * under one identifier (requests 0 and 1, on two Java threads), one
 * nativeCancel of that identifier, the location service's thread, the pool's
 * threads, and two threads racing CompleteRequest. README.md beside this file
 * says what is folded and why.
 *
 * Each proctype stands for the function it is named after; inlines stand for
 * the functions those call. A step is one atomic load, store or exchange of
 * the code, or one lock operation; what no other thread can observe is folded
 * into its neighbour. The ghost variables record what the properties need and
 * have no counterpart in the code.
 *
 * Defining one MUTANT_* name (the #ifdef blocks) seeds that fault class;
 * tests/model holds the table of which property each one breaks.
 */

#define N 2 /* requests, both under one identifier */

/* Request::action: the task's AsyncStatus */
#define AS_STARTED 0
#define AS_COMPLETED 1
#define AS_CANCELED 2

/* the permission operation and both position operations */
#define OP_NONE 0 /* not created yet */
#define OP_STARTED 1
#define OP_ALLOWED 2 /* permission answers */
#define OP_DENIED 3
#define OP_FIX 4 /* position answers */
#define OP_ERROR 5
#define OP_CANCELED 6
#define OP_ENDED 7 /* its answer read: an operation that only its slot still holds */
#define OP_SERVICE_CANCELED 8 /* a permission that the service ended Canceled */

/* where the coroutine is (ghost): running, suspended at one of its two
   waits, or its frame freed */
#define TASK_NONE 0
#define TASK_RUNNING 1
#define AT_PERMISSION 2
#define AT_POOL 3
#define TASK_DONE 4

/* the start thread's apartment, as EnterStartApartment leaves it */
#define APT_NONE 0 /* not set up, or no longer needed */
#define APT_LIBRARY_STA 1 /* made by this call: nobody pumps it */
#define APT_OWN_STA 2 /* made by the thread's own code, which pumps it */
#define APT_MTA 3 /* RPC_E_CHANGED_MODE */

/* the JNI global reference (ghost) */
#define REF_NONE 0
#define REF_LIVE 1
#define REF_DELETED 2

#define NO_ENTRY 0 /* registryEntry: 0, or the request's index + 1 */

/* RequestRegistry under its one identifier */
byte registryEntry = NO_ENTRY;
byte lastRegistered = NO_ENTRY; /* ghost: the request registered last, as registryEntry, until it completes */
bit wasRegistered[N]; /* ghost */

/* Request */
bit cancelled[N];
bit completed[N];
bit locked[N]; /* Request::mutex */
byte action[N]; /* AS_STARTED until cancelled or finished */
bit actionStored[N]; /* Request::action holds the handle */
byte cachedOperation[N]; /* the query's state; OP_NONE until it is made */
byte freshOperation[N];
bit cachedStored[N]; /* the slot holds the query */
bit freshStored[N];

/* the permission wait: its operation, AccessAwaiter's fields */
byte accessOperation[N];
bit handlerSet[N];
bit suspending[N] = 1;
bit failure[N];
bit resumeOnPool[N];
byte apartment[N];

/* the start thread's apartment: a context call and its return */
chan contextCall[N] = [0] of { bit };
chan contextReturn[N] = [0] of { bit };

/* ghosts */
byte task[N];
byte globalRef[N];
byte javaCallsInFlight[N];
byte onNativeCompleteCalls[N];
bit cancelTookEffect[N]; /* nativeCancel's first effect on the request */
bit serviceCancelled[N]; /* the service ended an operation Canceled on its own */

/* the racing completers: while raceHeld, the service holds request 0's
   fresh answer, as the test service's gate does */
bit raceHeld;
byte racersDone;

#define ended(r) (globalRef[r] == REF_DELETED && (task[r] == TASK_NONE || task[r] == TASK_DONE))

/* Every request ends once the service answers. Checked over every run, fair or
   not: the model has no cycle, so no fairness assumption is needed. */
ltl every_request_ends { <> (ended(0) && ended(1)) }

/* Locals that the inlines below use; every proctype that runs them has them. */
#define TASK_LOCALS bit begunAfterCancel; bit won; bit ownTurn; bit more; bit deliver; byte outcome

inline Lock(r) {
  atomic { !locked[r] -> locked[r] = 1 }
}

inline Unlock(r) {
  locked[r] = 0
}

/* coroutine_handle::resume for the wait at `point`: exactly one continuation. */
inline Resume(r, point) {
  atomic { assert(task[r] == point); task[r] = TASK_RUNNING }
}

/* co_return: return_void marks the action Completed (a cancelled one stays),
   final_suspend frees the frame and with it the task's Request reference. */
inline Finish(r) {
  atomic {
    if
    :: action[r] == AS_STARTED -> action[r] = AS_COMPLETED
    :: else
    fi;
    task[r] = TASK_DONE
  }
}

/* A write to the awaiter: its frame is alive and nobody runs the task. */
inline KeepFailure(r) {
  atomic { assert(task[r] == AT_PERMISSION); failure[r] = 1 }
}

/* env->DeleteGlobalRef(callbackTarget): once, with no callback running. */
inline DeleteGlobalRef(r) {
  atomic {
    assert(globalRef[r] == REF_LIVE);
    assert(javaCallsInFlight[r] == 0);
    globalRef[r] = REF_DELETED
  }
}

/* UnregisterRequest: erases the entry only while it still refers to r. */
inline UnregisterRequest(r) {
  atomic {
    if
#ifdef MUTANT_UNREGISTER_ANY
    :: registryEntry = NO_ENTRY /* whichever request the identifier holds */
#else
    :: registryEntry == r + 1 -> registryEntry = NO_ENTRY
    :: else
#endif
    fi
  }
}

/* CallVoidMethod of onNativeComplete, from its start to its return. */
inline OnNativeComplete(r) {
  atomic {
    onNativeCompleteCalls[r]++;
    assert(onNativeCompleteCalls[r] == 1);
    assert(!begunAfterCancel);
    assert(registryEntry != r + 1);
    assert(globalRef[r] == REF_LIVE);
    javaCallsInFlight[r]++
  };
  javaCallsInFlight[r]--
}

/* CallVoidMethod of onNativeCandidate. */
inline OnNativeCandidate(r) {
  atomic {
    assert(!begunAfterCancel);
    assert(onNativeCompleteCalls[r] == 0);
    assert(globalRef[r] == REF_LIVE);
    javaCallsInFlight[r]++
  };
  javaCallsInFlight[r]--
}

/* The ghost lastRegistered goes when that request completes. */
inline ForgetLastRegistered(r) {
  if
  :: lastRegistered == r + 1 -> lastRegistered = NO_ENTRY
  :: else
  fi
}

/* CompleteRequest (delivery.cpp): the once-only gate, UnregisterRequest, the
   cancelled check, onNativeComplete, DeleteGlobalRef. The delivery begins
   with the gate. */
inline CompleteRequest(r, notify) {
#ifdef MUTANT_CHECK_THEN_SET
  atomic { begunAfterCancel = cancelTookEffect[r]; won = !completed[r] };
  atomic { completed[r] = 1; ForgetLastRegistered(r) };
#else
  atomic { begunAfterCancel = cancelTookEffect[r]; won = !completed[r]; completed[r] = 1; ForgetLastRegistered(r) };
#endif
  if
  :: won ->
#ifndef MUTANT_UNREGISTER_AFTER_CALLBACK
    UnregisterRequest(r);
#endif
#ifdef MUTANT_REF_DELETED_EARLY
    DeleteGlobalRef(r);
#endif
    if
    :: notify && !cancelled[r] -> OnNativeComplete(r)
    :: else
    fi;
#ifdef MUTANT_UNREGISTER_AFTER_CALLBACK
    UnregisterRequest(r);
#endif
#ifndef MUTANT_REF_DELETED_EARLY
    DeleteGlobalRef(r)
#else
    skip
#endif
  :: else
  fi
}

/* ReportCandidate: returns when cancelled, then when completed; otherwise
   calls onNativeCandidate. The delivery begins with the first check. */
inline ReportCandidate(r) {
  atomic { begunAfterCancel = cancelTookEffect[r]; deliver = !cancelled[r] };
  if
  :: deliver && !completed[r] -> OnNativeCandidate(r)
  :: else
  fi
}

/* StartQuery: made and stored under the request's mutex, so that nativeCancel
   meets the query either stored or not yet made. A section with one step
   folds its lock and unlock into that step. */
inline StartQuery(r, slot, stored) {
#if defined(MUTANT_QUERY_WITHOUT_LOCK)
  atomic { slot = OP_STARTED; stored = 1 }
#elif defined(MUTANT_QUERY_MADE_BEFORE_LOCK)
  slot = OP_STARTED; /* the service runs it from here */
  atomic { !locked[r] -> stored = 1 }
#else
  atomic { !locked[r] -> slot = OP_STARTED; stored = 1 }
#endif
}

/* BlockingGet: waits until the operation leaves Started (the completion
   handler's signal), then reads its status. */
inline BlockingGet(slot) {
  slot != OP_STARTED
}

/* From a pool thread (ResumeHandle after ResumeOnPool): the service check
   and both queries, each wait with its guard. */
inline RunOnPool(r) {
  if
  :: CompleteRequest(r, 1); more = 0 /* LocationStatus Disabled */
  :: more = 1
  fi;
  if
  :: more ->
    StartQuery(r, cachedOperation[r], cachedStored[r]);
    BlockingGet(cachedOperation[r]);
    atomic {
      outcome = cachedOperation[r];
      cachedOperation[r] = OP_ENDED
    };
    if
    :: outcome == OP_CANCELED -> CompleteRequest(r, 0); more = 0
    :: outcome == OP_FIX -> ReportCandidate(r); more = 1
    :: outcome == OP_ERROR -> more = 1 /* ignored */
    fi
  :: else
  fi;
  if
  :: more ->
    StartQuery(r, freshOperation[r], freshStored[r]);
    BlockingGet(freshOperation[r]);
    atomic {
      outcome = freshOperation[r];
      freshOperation[r] = OP_ENDED
    };
    if
    :: outcome == OP_CANCELED -> CompleteRequest(r, 0)
    :: outcome == OP_ERROR -> CompleteRequest(r, 1)
    :: outcome == OP_FIX -> ReportCandidate(r); CompleteRequest(r, 1)
    fi
  :: else
  fi;
  Finish(r)
}

/* co_await ResumeOnPool: the action's cancellation check, then the move to
   the pool; on a failed submission the task goes on here with the failure. */
inline MoveToPool(r) {
  if
  :: action[r] == AS_CANCELED -> CompleteRequest(r, 0); Finish(r)
  :: else ->
    task[r] = AT_POOL;
    if
    :: run ResumeHandle(r, AT_POOL) /* touches nothing after this */
    :: Resume(r, AT_POOL); CompleteRequest(r, 1); Finish(r)
    fi
  fi
}

/* AccessAwaiter::await_resume and the steps after the permission answer, on
   whichever thread the continuation runs: in an apartment that the thread's
   own code made, that is the start thread, unless the hand-over failed. */
inline AfterPermission(r, onStartThread) {
  atomic {
    assert(onStartThread || failure[r] || apartment[r] != APT_OWN_STA);
    more = (!failure[r] && accessOperation[r] == OP_ALLOWED);
    deliver = (failure[r] || accessOperation[r] != OP_SERVICE_CANCELED); /* await_resume's order */
    /* the awaiter and the permission operation go with this statement */
    failure[r] = 0;
    resumeOnPool[r] = 0;
    handlerSet[r] = 0;
    apartment[r] = APT_NONE;
    accessOperation[r] = OP_NONE
  };
  if
  :: more -> MoveToPool(r)
  :: !more && deliver -> CompleteRequest(r, 1); Finish(r) /* refused, or the kept failure */
  :: !more && !deliver -> CompleteRequest(r, 0); Finish(r) /* cancelled */
  fi
}

/* AccessAwaiter::SubmitOrResumeHere: the continuation goes to the pool
   (ResumeHandle), or to a pool thread that enters the captured context; when
   it cannot be queued, the task goes on here with the failure. */
inline SubmitContinuation(r, viaContext) {
  if
  :: viaContext -> run InvokeContextFromPool(r)
  :: !viaContext -> run ResumeHandle(r, AT_PERMISSION)
  :: KeepFailure(r); Resume(r, AT_PERMISSION); AfterPermission(r, 0) /* submission failed */
  fi
}

/* AccessAwaiter::Continue on the thread that completed the operation. A
   multithreaded context counts the completing thread as its own when that
   thread is in the multithreaded apartment too (always, on Linux). */
inline Continue(r, onStartThread) {
  if
  :: onStartThread || apartment[r] == APT_MTA -> Resume(r, AT_PERMISSION); AfterPermission(r, onStartThread)
  :: !onStartThread && resumeOnPool[r] -> SubmitContinuation(r, 0)
  :: !onStartThread && !resumeOnPool[r] -> SubmitContinuation(r, 1)
  fi
}

/* The completion handler that AccessAwaiter::await_suspend registers: whoever
   of it and await_suspend comes second continues the task. */
inline PermissionHandler(r, onStartThread) {
#ifdef MUTANT_RESUME_TWICE
  suspending[r] = 0;
  Continue(r, onStartThread)
#else
  atomic { assert(task[r] != TASK_DONE); ownTurn = !suspending[r]; suspending[r] = 0 };
  if
  :: ownTurn -> Continue(r, onStartThread)
  :: else
  fi
#endif
}

/* Java_..._nativeStart on its own Java thread: CreateRequest, StartRequest
   (EnterStartApartment, AcquireLocation up to the task's first wait, the
   action stored), then the Java thread's life after the return: a thread
   whose own code made its apartment takes calls into it. */
proctype nativeStart(byte r) {
  TASK_LOCALS;
  byte kind = APT_NONE;
  /* CreateRequest: the identifier, the Request, NewGlobalRef, RegisterRequest
     (adds, or replaces the entry of the other request). */
  atomic {
    globalRef[r] = REF_LIVE;
    if
    :: registryEntry = r + 1; lastRegistered = r + 1; wasRegistered[r] = 1
    :: DeleteGlobalRef(r); goto returned /* registration ran out of memory */
    fi
  };
  if
  :: r != 0 -> atomic { task[r] = TASK_RUNNING; run AcquireLocation(r) }; goto returned
  :: r == 0 -> /* EnterStartApartment failed */
#ifdef MUTANT_START_FAILURE_SILENT
    CompleteRequest(r, 0);
#else
    CompleteRequest(r, 1);
#endif
    goto returned
  :: r == 0 -> kind = APT_LIBRARY_STA
  :: r == 0 -> kind = APT_OWN_STA
  :: r == 0 -> kind = APT_MTA
  fi;
  apartment[r] = kind;
  /* AcquireLocation: the action, then the coroutine at once, on this thread;
     RequestAccessAsync starts the permission request. */
  atomic { task[r] = TASK_RUNNING; accessOperation[r] = OP_STARTED };
  /* AccessAwaiter::await_ready */
  if
  :: action[r] == AS_CANCELED -> CompleteRequest(r, 0); Finish(r)
  :: action[r] != AS_CANCELED && accessOperation[r] != OP_STARTED -> AfterPermission(r, 1)
  :: action[r] != AS_CANCELED && accessOperation[r] == OP_STARTED ->
    /* await_suspend: from here the task counts as suspended */
    atomic {
      task[r] = AT_PERMISSION;
      resumeOnPool[r] = (apartment[r] != APT_OWN_STA)
    };
    /* SetCompleted: an operation already completed calls the handler now. */
    atomic { handlerSet[r] = 1; more = (accessOperation[r] != OP_STARTED) };
    if
    :: more -> PermissionHandler(r, 1)
    :: else
    fi;
#ifdef MUTANT_LOST_CONTINUATION
    ownTurn = !suspending[r];
    suspending[r] = 0;
#else
    atomic { ownTurn = !suspending[r]; suspending[r] = 0 };
#endif
    if
    :: ownTurn -> Resume(r, AT_PERMISSION); AfterPermission(r, 1)
    :: else /* suspended: AcquireLocation returns */
    fi
  fi;
  atomic { !locked[r] -> actionStored[r] = 1 };
returned:
  if
  :: kind == APT_OWN_STA ->
end_pump:
    do
    :: contextCall[r] ? _ -> Resume(r, AT_PERMISSION); AfterPermission(r, 1); contextReturn[r] ! 1
    od
  :: else
  fi
}

/* AcquireLocation for request 1, folded to what request 0 and the registry
   can see of it: on a thread of its own, perhaps a candidate, then its one
   completion. Request 0's task is the whole of it. */
proctype AcquireLocation(byte r) {
  TASK_LOCALS;
  atomic { CompleteRequest(r, 1); Finish(r) }
}

/* Java_..._nativeCancel: FindRequest, the cancelled flag, then under the
   mutex IAsyncInfo::Cancel on the action and both queries. */
proctype nativeCancel() {
  byte r;
  /* Nothing found only once the request registered last has completed: an
     earlier request's end leaves the later one cancellable. */
  atomic {
    r = registryEntry;
    assert(r != NO_ENTRY || lastRegistered == NO_ENTRY)
  };
  if
  :: r == NO_ENTRY
  :: r != NO_ENTRY ->
    r = r - 1;
#ifndef MUTANT_LATE_CANCEL_FLAG
    atomic { cancelled[r] = 1; cancelTookEffect[r] = 1 };
#endif
    Lock(r);
    atomic {
      if
      :: actionStored[r] && action[r] == AS_STARTED -> action[r] = AS_CANCELED; cancelTookEffect[r] = 1
      :: else
      fi
    };
    atomic {
      if
      :: cachedStored[r] && cachedOperation[r] == OP_STARTED -> cachedOperation[r] = OP_CANCELED; cancelTookEffect[r] = 1
      :: else
      fi
    };
#ifndef MUTANT_CANCEL_SKIPS_FRESH
    atomic {
      if
      :: freshStored[r] && freshOperation[r] == OP_STARTED -> freshOperation[r] = OP_CANCELED; cancelTookEffect[r] = 1
      :: else
      fi
    };
#endif
    /* No query of the request is left Started: every one made by now is
       stored, and cancelled. */
    atomic {
      assert(cachedOperation[r] != OP_STARTED && freshOperation[r] != OP_STARTED);
      Unlock(r)
    };
#ifdef MUTANT_LATE_CANCEL_FLAG
    atomic { cancelled[r] = 1; cancelTookEffect[r] = 1 };
#endif
  fi
}

/* ResumeHandle, the pool callback that resumes the task: the permission
   continuation submitted from a multithreaded context or an unpumped one, or
   the rest of the task after ResumeOnPool. */
proctype ResumeHandle(byte r; byte point) {
  TASK_LOCALS;
  Resume(r, point);
  if
  :: point == AT_PERMISSION -> AfterPermission(r, 0)
  :: point == AT_POOL -> RunOnPool(r)
  fi
}

/* AccessAwaiter::InvokeContextFromPool: a pool thread calls into the start
   thread's apartment and waits until the call has run there; a call that
   cannot be made leaves the task to go on here with the failure. */
proctype InvokeContextFromPool(byte r) {
  TASK_LOCALS;
  if
  :: contextCall[r] ! 1; contextReturn[r] ? _
  :: KeepFailure(r); Resume(r, AT_PERMISSION); AfterPermission(r, 0)
  fi
}

/* A thread of the location service (the adapter's: GeoClue's bus thread, the
   scripted service's, the Windows service's): completes request r's
   operations, each once, and runs the permission operation's completion
   handler. */
proctype LocationService(byte r) {
  TASK_LOCALS;
end_service:
  do
  :: atomic {
      accessOperation[r] == OP_STARTED ->
      if
      :: accessOperation[r] = OP_ALLOWED
      :: accessOperation[r] = OP_DENIED
      :: accessOperation[r] = OP_SERVICE_CANCELED; serviceCancelled[r] = 1
      fi;
      more = handlerSet[r]
    };
    if
    :: more -> PermissionHandler(r, 0)
    :: else
    fi
  :: atomic {
      cachedOperation[r] == OP_STARTED ->
      if
      :: cachedOperation[r] = OP_FIX
      :: cachedOperation[r] = OP_ERROR
      :: cachedOperation[r] = OP_CANCELED; serviceCancelled[r] = 1
      fi
    }
  :: atomic {
      freshOperation[r] == OP_STARTED && !(r == 0 && raceHeld) ->
      if
      :: freshOperation[r] = OP_FIX
      :: freshOperation[r] = OP_ERROR
      :: freshOperation[r] = OP_CANCELED; serviceCancelled[r] = 1
      fi
    }
  od
}

/* The test service's completeFromThreads (scripted_natives.cpp): while request 0's task waits in
   its fresh query, holds the service's answer and calls CompleteRequest from
   two threads at once, the racing callers that the gate is there for. The
   answer is given once both have returned. */
proctype completeFromThreads() {
end_idle:
  atomic {
    freshOperation[0] == OP_STARTED ->
    raceHeld = 1;
    run completeFromThreadsWorker();
    run completeFromThreadsWorker()
  }
}

/* One of its threads: the lambda that calls CompleteRequest. */
proctype completeFromThreadsWorker() {
  TASK_LOCALS;
  CompleteRequest(0, 1);
  atomic {
    racersDone++;
    if
    :: racersDone == 2 -> raceHeld = 0
    :: else
    fi
  }
}

init {
  atomic {
    run completeFromThreads();
    run nativeStart(0);
    run nativeStart(1);
    run nativeCancel();
    run LocationService(0)
  };
  /* Once every request has ended, nothing is left registered, and a
     registered request that nobody cancelled has told Java how it ended. */
  (ended(0) && ended(1));
  assert(registryEntry == NO_ENTRY);
  assert(!wasRegistered[0] || cancelled[0] || serviceCancelled[0] || onNativeCompleteCalls[0] == 1);
  assert(!wasRegistered[1] || cancelled[1] || serviceCancelled[1] || onNativeCompleteCalls[1] == 1)
}
