// The clients of the throughput benchmark, each run in a process of its own.
#pragma once

#include "../traffic/Traffic.h"

#include <string>

namespace cw::bench {

// What a client process reports on its standard output, one line.
struct ClientResult {
  traffic::KindCounts Counts;
  double ElapsedSec = 0;  // from connecting to the last expected line
  double CpuSec = 0;      // user + system time of the whole process
  double PeakRssKiB = 0;  // the process's high-water mark (VmHWM)

  double LinesPerSec() const { return ElapsedSec > 0 ? static_cast<double>(Counts.Total()) / ElapsedSec : 0; }
  std::string ToString() const;
  static bool Parse(const std::string& text, ClientResult& out);
};

// Connects to 127.0.0.1:port as the client `name` ("chatwire",
// "chatwire-tls" (trusting the CA file ca), "libircclient" or "floor"),
// counts lines until `expect` lines have come (or the server closes, or a
// deadline passes), prints its ClientResult and returns the exit status.
int RunClientProcess(const std::string& name, int port, const traffic::KindCounts& expect, const std::string& ca);

// Connects TChatwire `connections` times in turn (over TLS when tls is set,
// trusting ca), each time from Connect until OnConnected (after the
// handshake), then Disconnect; prints "connect_ms=<t1>,<t2>,..." and
// returns the exit status.
int RunConnectProcess(bool tls, int port, int connections, const std::string& ca);

}  // namespace cw::bench
