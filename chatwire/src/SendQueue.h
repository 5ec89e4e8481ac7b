// Outgoing flood control: a token bucket over the lines the component
// sends, and the lines that wait for a token.
//
// With a burst of B and an interval of I ms, B lines go out at once and
// then one per I ms: the bucket holds at most B tokens, a line takes one,
// and one token comes back per I ms. A burst of 0 (or less) switches the
// bucket off: every line goes out at once, as without it. Times are
// milliseconds of a steady clock, passed in, so the rules are testable
// without a clock.
#pragma once

#include <classes/SysUtils.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>

namespace cw::irc {

class TSendBucket {
public:
  // A full bucket (a new connection starts with its whole burst).
  void Reset(int32_t burst, int64_t now) noexcept {
    FTokens = std::max<int32_t>(burst, 0);
    FLast = now;
  }

  // Takes a token when one is there (after adding those earned since the
  // last refill); with the bucket off there always is one.
  bool TryTake(int32_t burst, int32_t intervalMs, int64_t now) noexcept {
    if (burst <= 0 || intervalMs <= 0) return true;
    Refill(burst, intervalMs, now);
    if (FTokens <= 0) return false;
    --FTokens;
    return true;
  }

  // Milliseconds from now until the next token, at least 1.
  int64_t WaitMs(int32_t burst, int32_t intervalMs, int64_t now) noexcept {
    if (burst <= 0 || intervalMs <= 0) return 1;
    Refill(burst, intervalMs, now);
    if (FTokens > 0) return 1;
    return std::max<int64_t>(1, FLast + intervalMs - now);
  }

private:
  void Refill(int32_t burst, int32_t intervalMs, int64_t now) noexcept {
    if (FTokens > burst) FTokens = burst;  // the burst was lowered meanwhile
    if (now < FLast) FLast = now;
    const int64_t earned = (now - FLast) / intervalMs;
    if (earned <= 0) return;
    if (FTokens + earned >= burst) {
      FTokens = burst;
      FLast = now;
    } else {
      FTokens += static_cast<int32_t>(earned);
      FLast += earned * intervalMs;
    }
  }

  int32_t FTokens = 0;
  int64_t FLast = 0;  // when the tokens were last counted up
};

// Lines waiting for a token, in order, with their total size bounded.
class TLineQueue {
public:
  // The bytes all waiting lines may hold together; a line past it is
  // refused (the caller raises), so an application that sends faster than
  // the bucket lets out forever cannot make the component hold unbounded
  // memory.
  static constexpr size_t MaxBytes = 16u * 1024u * 1024u;

  bool Empty() const noexcept { return FLines.empty(); }
  int Count() const noexcept { return static_cast<int>(FLines.size()); }
  bool Fits(size_t size) const noexcept { return FBytes + size <= MaxBytes; }
  void Push(const String& line) {
    FLines.push_back(line);
    FBytes += line.size();
  }
  // The first line, taken off the queue.
  String Pop() {
    String line = std::move(FLines.front());
    FLines.pop_front();
    FBytes -= line.size();
    return line;
  }
  void Clear() noexcept {
    FLines.clear();
    FBytes = 0;
  }

private:
  std::list<String> FLines;  // a list allocates nothing until a line waits
  size_t FBytes = 0;
};

}  // namespace cw::irc
