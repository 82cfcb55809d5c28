// What the service thread may ask of the shared service: the one way from the
// loop and its clients to the requests that every other thread also touches.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "acquisition/linux/geoclue/geoclue_rules.h"
#include "acquisition/linux/geoclue/operations.h"

namespace orvane::geoclue {

class LoopPort {
 public:
  // What one turn of the loop has to do.
  struct Work {
    bool startWanted = false;      // a request asked for the client
    bool idleDue = false;          // nothing used the client for kIdleStop
    bool accessAbandoned = false;  // every permission request waiting on the start was cancelled
    std::vector<Ending> due;       // queries past their deadline, already ended
    Clock::time_point next = Clock::time_point::max();  // the next deadline or idle stop
  };

  LoopPort() = default;
  LoopPort(const LoopPort&) = delete;
  LoopPort& operator=(const LoopPort&) = delete;
  LoopPort(LoopPort&&) = delete;
  LoopPort& operator=(LoopPort&&) = delete;

  // This turn's work; none once nothing waits and no client needs the thread
  // (`clientBusy` false), and the thread is then taken as ended: the next
  // request makes another.
  virtual std::optional<Work> TakeWork(Clock::time_point now, bool clientBusy) = 0;
  // Whether a start is wanted: no client runs, or a permission request waits
  // for the service's word.
  virtual bool StartNeeded() = 0;
  // A start ended: every waiting permission request gets its outcome (on the
  // pool); true when more requests came meanwhile and want a start of their own.
  virtual bool AccessAnswered(std::optional<Outcome> failure, bool clientExists) = 0;
  // Queries wait and no client runs for them.
  virtual bool QueriesUnserved() = 0;
  // The client stopped running (it was deleted, or its daemon or bus left).
  virtual void ClientLost() = 0;
  // A fix arrived: it becomes the latest, and answers the queries it suits.
  virtual void Deliver(const Fix& fix) = 0;
  virtual void CountCall() noexcept = 0;

 protected:
  ~LoopPort() = default;
};

}  // namespace orvane::geoclue
