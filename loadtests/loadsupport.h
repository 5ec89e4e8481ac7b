// Helpers of the load and fault tests: live heap bytes, open descriptors,
// a bounded loop that sleeps on the client's socket instead of polling, and
// whether the suite runs under valgrind (which scales the floods down).
#pragma once

#include <classes/Application.h>

#include <malloc.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CW_LOAD_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CW_LOAD_ASAN 1
#endif
#ifdef CW_LOAD_ASAN
// From the sanitizer runtime (gcc ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <valgrind/valgrind.h>

namespace cw::load {

using namespace std::chrono_literals;

// Bytes the process has allocated and not freed (freed blocks that ASan
// holds back in its quarantine do not count). 0 when unknown (valgrind).
inline size_t LiveHeapBytes() {
#ifdef CW_LOAD_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

inline bool UnderValgrind() { return RUNNING_ON_VALGRIND; }

// Valgrind runs everything tens of times slower: floods shrink by this much.
inline uint64_t Scaled(uint64_t n) { return UnderValgrind() ? n / 20 : n; }

inline size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs the loop until pred holds or the timeout passes. Between turns it
// waits up to 1 ms for fd to become readable (when fd >= 0), so that a
// stream of small reads is not slowed down by sleeps.
inline bool Pump(const std::function<bool()>& pred, std::chrono::milliseconds timeout, int fd = -1) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    Application->ProcessMessages();  // at least once, however late this thread runs
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 1);
    } else {
      std::this_thread::sleep_for(100us);
    }
  }
}

}  // namespace cw::load
