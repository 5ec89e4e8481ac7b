// Supervision of the connection: the ping watch (a server that has gone
// silent), the reconnect backoff, and the limit on automatic replies.
// Pure rules over times in milliseconds that the component passes in; the
// component owns the timers and the socket.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

namespace cw::irc {

// With a timeout of T ms: nothing received for T/2 asks for a PING of ours,
// nothing for T ends the connection.
class TPingWatch {
public:
  enum class TStep : uint8_t { Wait, SendPing, TimedOut };

  void Start(int64_t timeoutMs, int64_t now) noexcept {
    FTimeout = timeoutMs;
    FLastReceived = now;
    FPinged = false;
  }
  // Something arrived: the server is alive.
  void Received(int64_t now) noexcept {
    FLastReceived = now;
    FPinged = false;
  }
  // What is due at this time.
  TStep Check(int64_t now) noexcept {
    const int64_t quiet = now - FLastReceived;
    if (quiet >= FTimeout) return TStep::TimedOut;
    if (!FPinged && quiet >= FTimeout / 2) {
      FPinged = true;
      return TStep::SendPing;
    }
    return TStep::Wait;
  }
  // Milliseconds until the next check is due, at least 1.
  int64_t NextCheckMs(int64_t now) const noexcept {
    const int64_t due = FLastReceived + (FPinged ? FTimeout : FTimeout / 2);
    return std::max<int64_t>(1, due - now);
  }

private:
  int64_t FTimeout = 0;
  int64_t FLastReceived = 0;
  bool FPinged = false;
};

// The wait before reconnect attempt n (1, 2, ...): 1 s doubling per
// attempt up to the maximum, with jitter: a time drawn evenly from the
// upper half of that step, so that many clients dropped at once do not
// come back at the same moment.
class TBackoff {
public:
  int32_t DelayMs(int attempt, int32_t maxSeconds) {
    // Seeded at the first use: most components never reconnect.
    if (!FSeeded) {
      FRandom.seed(std::random_device{}());
      FSeeded = true;
    }
    const int64_t cap = int64_t{std::max<int32_t>(maxSeconds, 1)} * 1000;
    int64_t step = 1000;
    for (int i = 1; i < attempt && step < cap; ++i) step *= 2;
    step = std::min(step, cap);
    std::uniform_int_distribution<int64_t> half(step / 2, step);
    return static_cast<int32_t>(half(FRandom));
  }

private:
  std::minstd_rand FRandom;
  bool FSeeded = false;
};

// At most Count automatic replies in any Window ms; the rest are dropped.
// Kept per connection.
class TReplyLimit {
public:
  static constexpr int Count = 5;
  static constexpr int64_t WindowMs = 2000;

  void Reset() noexcept {
    FUsed = 0;
    FNext = 0;
  }
  // Whether a reply may go out now; counts it when it may.
  bool Allow(int64_t now) noexcept {
    if (FUsed < Count) {
      FTimes[FUsed++] = now;
      return true;
    }
    // FTimes is a ring of the last Count replies; FNext is the oldest.
    if (now - FTimes[FNext] < WindowMs) return false;
    FTimes[FNext] = now;
    FNext = (FNext + 1) % Count;
    return true;
  }

private:
  std::array<int64_t, Count> FTimes{};
  int FUsed = 0;
  int FNext = 0;
};

}  // namespace cw::irc
