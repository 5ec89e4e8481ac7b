// The receive side's pending work, one queue instead of re-entry flags.
//
// Handling received lines runs user code, and user code can let further
// socket notifications in while it runs: a handler may run the message loop
// (ProcessMessages, a modal dialog), call Disconnect or Connect, or send a
// line whose failure ends the connection. Those notifications must not
// handle lines in the middle of the line in hand: the words and values in
// use would change under the running handler, and lines would be handled
// out of order. So every piece of receive work goes through this queue:
//   - the notification that finds the queue idle runs it: it takes the
//     items one by one, in the order they were queued, until it is empty;
//   - a notification that arrives while it runs only queues its item, and
//     the running loop takes it when the work in hand is done.
// An item equal to the last one queued is not queued again: a queued read
// takes everything that is waiting when it runs, and a queued end hands on
// everything held, and a queued report of the end reports every
// connection that has ended by the time it runs. So the queue stays short:
// it holds at most a read, or an end, its report and the read of a later
// connection, one group more for each further connection that ends while
// the same handler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace cw::irc {

enum class TWork : uint8_t {
  Read,   // data is waiting on the socket: read it and handle its lines
  End,    // the connection has ended: a held run is its last line
  Ended,  // after that: report the end (OnDisconnected) and supervise
};

class TPendingWork {
public:
  // Queues the item; true when the caller is to run the queue (nothing runs
  // it yet), false when the running loop will take it.
  bool Add(TWork work) {
    if (Empty() || FItems.back() != work) FItems.push_back(work);
    return !FRunning;
  }

  // Runs every queued item through run(TWork), also the ones queued
  // meanwhile. An exception from one item ends neither the loop nor the
  // items behind it (an end queued behind a failed read still hands on the
  // held line); the first one is rethrown when the queue is empty.
  template <class Run>
  void RunAll(Run&& run) {
    struct Running {
      bool& flag;
      explicit Running(bool& f) : flag(f) { flag = true; }
      ~Running() { flag = false; }
    } running(FRunning);
    std::exception_ptr first;
    while (!Empty()) {
      const TWork work = FItems[FHead++];
      if (Empty()) Clear();
      try {
        run(work);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }

  bool Running() const noexcept { return FRunning; }
  // Forgets what is queued (the component is going away).
  void Clear() noexcept {
    FItems.clear();
    FHead = 0;
  }

private:
  bool Empty() const noexcept { return FHead == FItems.size(); }

  // A vector and the place of the first item: nothing is allocated until
  // work is first queued (a deque allocates when it is made), and then
  // only once, for the few items the queue ever holds.
  std::vector<TWork> FItems;
  size_t FHead = 0;
  bool FRunning = false;
};

}  // namespace cw::irc
