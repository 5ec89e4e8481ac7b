// The scale benchmark's parts: the blaster (the server side, in the
// benchmark's own process) and the clients, each run in a process of its
// own that holds N connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cw::scale {

using Clock = std::chrono::steady_clock;

// What a client process reports, one line on its standard output after
// the line "ready".
struct ScaleResult {
  double RegisterSec = 0;  // from the first connect until every connection has its welcome line
  double KiBPerConn = 0;   // resident memory grown per registered, idle connection
  double Fairness = 0;     // min/max traffic lines over the connections when half the traffic is in
  double FirstLineMs = 0;  // longest wait of a connection for its first traffic line
  double CpuSec = 0;       // CPU time of the traffic phase
  uint64_t Lines = 0;      // traffic lines counted
  double TrafficSec = 0;   // wall time of the traffic phase

  double CpuMsPer1k() const { return Lines ? CpuSec * 1e6 / static_cast<double>(Lines) : 0; }
  std::string ToString() const;
  static bool Parse(const std::string& text, ScaleResult& out);
};

// Raises the soft limit on open descriptors to the hard one; returns the
// limit in force afterwards.
uint64_t RaiseFdLimit();

// The server: a non-blocking listener on 127.0.0.1 that answers every
// connection's USER line with the welcome line and, once the client says
// it is ready, sends every connection the traffic at once (each writable
// connection gets up to 64 KiB per turn, so the sender itself is fair).
class Blaster {
public:
  Blaster();
  ~Blaster();
  Blaster(const Blaster&) = delete;
  Blaster& operator=(const Blaster&) = delete;

  bool Valid() const noexcept { return FListen >= 0; }
  int Port() const noexcept { return FPort; }

  // Serves one client process whose standard output is control: "ready"
  // starts the traffic, the next line is the report, returned in report.
  // False when the client ended without a report or the deadline passed.
  bool Serve(int control, const std::string& welcome, const std::string& traffic, std::string& report);

private:
  int FListen = -1;
  int FPort = 0;
};

// Runs the client `name` ("chatwire", "libircclient" or "floor") with
// `conns` connections to 127.0.0.1:port, each expecting the welcome and
// then `lines` traffic lines; prints "ready", then the ScaleResult.
int RunScaleClient(const std::string& name, int port, int conns, uint64_t lines);

}  // namespace cw::scale
