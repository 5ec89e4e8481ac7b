// The receive buffer of the loop. Every component reads into it and cuts
// the lines out of it before its read returns, so one buffer serves all
// the connections of the loop instead of one per connection. A handler
// that runs the loop while lines of a read are in hand lets other reads
// in: each such nested read takes a buffer of its own (one per depth,
// kept for the next time), so the lines in hand stay as they are.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace cw::irc {

class TReceiveBuffer {
public:
  static constexpr size_t Size = 64u * 1024u;

  TReceiveBuffer() : FData(Take()) {}
  ~TReceiveBuffer() { --Pool().Depth; }
  TReceiveBuffer(const TReceiveBuffer&) = delete;
  TReceiveBuffer& operator=(const TReceiveBuffer&) = delete;

  char* Data() const noexcept { return FData; }

private:
  struct Buffers {
    std::vector<std::unique_ptr<char[]>> Free;  // one per depth reached so far
    size_t Depth = 0;                           // buffers in use
  };
  static Buffers& Pool() {
    static Buffers pool;
    return pool;
  }
  // Not zero-filled: the pages are touched only as far as reads fill them.
  static char* Take() {
    Buffers& pool = Pool();
    if (pool.Depth == pool.Free.size()) pool.Free.push_back(std::unique_ptr<char[]>(new char[Size]));
    return pool.Free[pool.Depth++].get();
  }

  char* FData;
};

}  // namespace cw::irc
