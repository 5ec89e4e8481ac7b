// Loopback throughput: one deterministic stream of server traffic, sent in
// 64 KiB writes to TChatwire (over plain TCP and over TLS), to libircclient
// and to a floor client that only counts line feeds. Each client runs in a
// process of its own (the benchmark starts itself again as the client), so
// that its peak memory and CPU time are its own. Several rounds, clients in
// turns; the table shows medians and the ratios between the clients. Then
// the time per connection from Connect to OnConnected, plain and over TLS:
// their difference is the handshake's.
//
//   bench_throughput [--lines N] [--rounds R] [--long N] [--clients a,b,c]
//                    [--connections N] [--results FILE] [--smoke]
//   bench_throughput --client NAME --port P --expect COUNTS --ca FILE (internal)
//   bench_throughput --connect plain|tls --port P --connections N --ca FILE (internal)

#include "Clients.h"

#include "../traffic/Harness.h"
#include "../traffic/Loopback.h"
#include "../traffic/TlsPeer.h"
#include "../traffic/Traffic.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace cw::traffic;
using cw::bench::ClientResult;

struct Options {
  uint64_t Lines = 1000000;
  int Rounds = 5;
  uint64_t LongLines = 10000000;
  std::vector<std::string> Clients = {"chatwire", "chatwire-tls", "libircclient", "floor"};
  int Connections = 200;
  std::string Results;
};

// The TLS server's side: its context and the CA file its clients trust.
struct TlsServer {
  SSL_CTX* Ctx = nullptr;
  std::string Dir, CaFile;
  TlsServer() {
    char dir[] = "/tmp/chatwire-bench-XXXXXX";
    if (!mkdtemp(dir)) return;
    Dir = dir;
    CaFile = Dir + "/ca.pem";
    if (!WriteTestCertificate(CaFile)) return;
    Ctx = NewTestServerContext();
  }
  ~TlsServer() {
    if (Ctx) SSL_CTX_free(Ctx);
    if (!CaFile.empty()) unlink(CaFile.c_str());
    if (!Dir.empty()) rmdir(Dir.c_str());
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
};

TlsServer& Tls() {
  static TlsServer server;
  return server;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct Run {
  ClientResult R;
  bool Ok = false;
};

// Starts this program again with args; its standard output is read from
// out. False when it could not be started.
bool Spawn(std::vector<std::string> args, pid_t& pid, int& out) {
  return SpawnReading("/proc/self/exe", std::move(args), pid, out);
}

// Reads the child's output to its end and waits for it; true when it exited
// with 0.
bool Collect(pid_t pid, int out, std::string& report) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts this program again as the client `name`, serves it the stream
// `repeat` times (over TLS for a name ending in "-tls"), and collects what
// it reports.
Run RunClient(const std::string& name, Listener& listener, const std::string& stream, uint64_t repeat,
              const KindCounts& expect) {
  Run run;
  const bool tls = EndsWith(name, "-tls");
  pid_t pid = -1;
  int out = -1;
  if (!Spawn({"bench_throughput", "--client", name, "--port", std::to_string(listener.Port()), "--expect",
              expect.ToString(), "--ca", Tls().CaFile},
             pid, out))
    return run;

  Peer peer = listener.Accept(10000ms);
  if (peer.Valid()) {
    TlsServerEnd tlsEnd;
    if (tls && !tlsEnd.Accept(Tls().Ctx, peer.Fd())) {
      std::fprintf(stderr, "bench_throughput: TLS handshake failed: %s\n", tlsEnd.Error().c_str());
    } else if (tls) {
      // Start streaming once the client has registered (its first line).
      tlsEnd.ReceiveUntil("\n");
      bool sent = true;
      for (uint64_t i = 0; i < repeat && sent; ++i) sent = tlsEnd.SendAll(stream, 65536);
      tlsEnd.Shutdown();
    } else {
      peer.ReceiveUntil("\n", 5000ms);
      bool sent = true;
      for (uint64_t i = 0; i < repeat && sent; ++i) sent = peer.SendChunked(stream, 65536);
    }
    peer.ShutdownWrite();
    peer.WaitClosed(120000ms);
  }

  std::string report;
  run.Ok = Collect(pid, out, report) && ClientResult::Parse(report, run.R);
  if (!run.Ok) std::fprintf(stderr, "bench_throughput: client %s failed: %s\n", name.c_str(), report.c_str());
  return run;
}

// Connects a client `connections` times, plain or over TLS, and returns
// the time of each connection from Connect to OnConnected (empty when the
// client failed).
std::vector<double> RunConnects(bool tls, Listener& listener, int connections) {
  std::vector<double> times;
  pid_t pid = -1;
  int out = -1;
  if (!Spawn({"bench_throughput", "--connect", tls ? "tls" : "plain", "--port", std::to_string(listener.Port()),
              "--connections", std::to_string(connections), "--ca", Tls().CaFile},
             pid, out))
    return times;
  for (int i = 0; i < connections; ++i) {
    Peer peer = listener.Accept(10000ms);
    if (!peer.Valid()) break;
    TlsServerEnd tlsEnd;
    if (tls) {
      if (!tlsEnd.Accept(Tls().Ctx, peer.Fd())) break;
      tlsEnd.ReceiveUntil("\n");
      tlsEnd.Shutdown();
    } else {
      peer.ReceiveUntil("\n", 5000ms);
    }
  }
  std::string report;
  const bool ok = Collect(pid, out, report);
  const size_t p = report.find("connect_ms=");
  if (!ok || p == std::string::npos) {
    std::fprintf(stderr, "bench_throughput: connecting client failed: %s\n", report.c_str());
    return times;
  }
  const char* c = report.c_str() + p + 11;
  while (*c && *c != '\n') {
    char* end = nullptr;
    times.push_back(std::strtod(c, &end));
    if (end == c) break;
    c = *end == ',' ? end + 1 : end;
  }
  return times;
}

struct Summary {
  double LinesPerSec = 0, MinLps = 0, MaxLps = 0, CpuSec = 0, CpuUsPer1k = 0;
  double PeakRssMiB = 0;
  bool CountsOk = true;
  int Runs = 0;
};

Summary Summarise(const std::vector<Run>& runs, const KindCounts& expect, bool byKind) {
  Summary s;
  std::vector<double> lps, cpu;
  for (const Run& r : runs) {
    if (!r.Ok) {
      s.CountsOk = false;
      continue;
    }
    ++s.Runs;
    const bool ok = byKind ? r.R.Counts == expect : r.R.Counts.Total() == expect.Total();
    if (!ok) s.CountsOk = false;
    lps.push_back(r.R.LinesPerSec());
    cpu.push_back(r.R.CpuSec);
    s.PeakRssMiB = std::max(s.PeakRssMiB, r.R.PeakRssKiB / 1024.0);
  }
  if (s.Runs == 0) s.CountsOk = false;
  s.LinesPerSec = Median(lps);
  s.MinLps = lps.empty() ? 0 : *std::min_element(lps.begin(), lps.end());
  s.MaxLps = lps.empty() ? 0 : *std::max_element(lps.begin(), lps.end());
  s.CpuSec = Median(cpu);
  s.CpuUsPer1k = expect.Total() ? s.CpuSec * 1e9 / static_cast<double>(expect.Total()) : 0;
  return s;
}

int Main(const Options& o) {
  KindCounts counts;
  const std::string stream = MakeStream(o.Lines, counts);
  std::printf("stream: %" PRIu64 " lines, %.1f MiB, %.1f bytes/line\n  %s\n", counts.Total(),
              static_cast<double>(stream.size()) / 1048576.0, static_cast<double>(stream.size()) / counts.Total(),
              counts.ToString().c_str());
  Listener listener;

  std::map<std::string, std::vector<Run>> runs;
  for (int round = 0; round < o.Rounds; ++round) {
    // Rotate the order so that no client always runs on a cold or warm machine.
    for (size_t i = 0; i < o.Clients.size(); ++i) {
      const std::string& name = o.Clients[(i + static_cast<size_t>(round)) % o.Clients.size()];
      runs[name].push_back(RunClient(name, listener, stream, 1, counts));
    }
  }

  bool allOk = true;
  std::map<std::string, Summary> sum;
  std::printf("\n%d rounds of %" PRIu64 " lines (median lines/s; min..max; CPU; peak RSS)\n", o.Rounds, counts.Total());
  // clang-format off
  std::printf("| client       | lines/s (median) | min .. max            | CPU s | CPU us/1k lines | peak RSS MiB | counts |\n");
  std::printf("|--------------|------------------|-----------------------|-------|-----------------|--------------|--------|\n");
  // clang-format on
  for (const std::string& name : o.Clients) {
    const Summary s = Summarise(runs[name], counts, name != "floor");
    sum[name] = s;
    allOk = allOk && s.CountsOk;
    std::printf("| %-12s | %16.0f | %9.0f .. %9.0f | %5.2f | %15.1f | %12.2f | %-6s |\n", name.c_str(), s.LinesPerSec,
                s.MinLps, s.MaxLps, s.CpuSec, s.CpuUsPer1k, s.PeakRssMiB,
                s.CountsOk ? (name == "floor" ? "total" : "kind") : "WRONG");
  }

  std::ofstream res;
  if (!o.Results.empty()) res.open(o.Results);
  for (const auto& [name, s] : sum)
    if (res) res << "throughput " << name << " " << s.LinesPerSec << " " << s.PeakRssMiB << " " << s.CpuSec << "\n";

  auto has = [&](const char* n) { return sum.count(n) && sum[n].Runs > 0; };
  if (has("chatwire")) {
    std::printf("\n");
    if (has("libircclient")) {
      const double r = sum["chatwire"].LinesPerSec / sum["libircclient"].LinesPerSec;
      std::printf("TChatwire / libircclient lines/s: %.2f  (target >= 3: %s)\n", r, r >= 3 ? "met" : "NOT met");
    }
    if (has("floor")) {
      const double r = sum["chatwire"].LinesPerSec / sum["floor"].LinesPerSec;
      const double d = sum["chatwire"].PeakRssMiB - sum["floor"].PeakRssMiB;
      std::printf("TChatwire / floor lines/s:        %.2f  (target >= 0.4: %s)\n", r, r >= 0.4 ? "met" : "NOT met");
      std::printf("TChatwire peak RSS - floor:       %+.2f MiB  (target <= 2 MiB: %s)\n", d,
                  d <= 2 ? "met" : "NOT met");
    }
    if (has("chatwire-tls")) {
      const double r = sum["chatwire-tls"].LinesPerSec / sum["chatwire"].LinesPerSec;
      const double c = sum["chatwire-tls"].CpuUsPer1k / sum["chatwire"].CpuUsPer1k;
      std::printf("TChatwire TLS / plain lines/s:    %.2f  (target >= 0.5: %s)\n", r, r >= 0.5 ? "met" : "NOT met");
      std::printf("TChatwire TLS / plain CPU per 1k: %.2f  (%.1f us against %.1f us)\n", c,
                  sum["chatwire-tls"].CpuUsPer1k, sum["chatwire"].CpuUsPer1k);
    }
  }

  if (o.Connections > 0) {
    // Rounds of plain and TLS connections in turns, like the clients above.
    std::vector<double> plain, tls;
    for (int round = 0; round < 2; ++round) {
      for (const bool t : {round % 2 == 1, round % 2 == 0}) {
        const std::vector<double> times = RunConnects(t, listener, o.Connections);
        if (static_cast<int>(times.size()) != o.Connections) allOk = false;
        (t ? tls : plain).insert((t ? tls : plain).end(), times.begin(), times.end());
      }
    }
    const double mp = Median(plain), mt = Median(tls);
    std::printf("\nconnect to OnConnected, %d connections each way (median ms per connection)\n", 2 * o.Connections);
    std::printf("| TChatwire    | connect ms | TLS handshake ms (TLS - plain) |\n");
    std::printf("|--------------|------------|--------------------------------|\n");
    std::printf("| plain        | %10.3f |                                |\n", mp);
    std::printf("| TLS          | %10.3f | %30.3f |\n", mt, mt - mp);
    if (res) res << "connect plain " << mp << "\nconnect tls " << mt << "\n";
  }

  if (o.LongLines > o.Lines) {
    const uint64_t repeat = o.LongLines / o.Lines;
    const KindCounts longCounts = counts.Times(repeat);
    std::printf("\nno growth with the stream's length: %" PRIu64 " lines against %" PRIu64 "\n", longCounts.Total(),
                counts.Total());
    std::printf("| client       | lines/s      | peak RSS MiB | RSS vs short run | counts |\n");
    std::printf("|--------------|--------------|--------------|------------------|--------|\n");
    for (const std::string& name : o.Clients) {
      const Run r = RunClient(name, listener, stream, repeat, longCounts);
      const bool ok = r.Ok && (name == "floor" ? r.R.Counts.Total() == longCounts.Total() : r.R.Counts == longCounts);
      allOk = allOk && ok;
      const double rss = r.R.PeakRssKiB / 1024.0;
      std::printf("| %-12s | %12.0f | %12.2f | %+15.2f  | %-6s |\n", name.c_str(), r.R.LinesPerSec(), rss,
                  rss - sum[name].PeakRssMiB, ok ? "ok" : "WRONG");
      if (res) res << "long " << name << " " << r.R.LinesPerSec() << " " << rss << "\n";
    }
  }
  if (!allOk) std::printf("\nFAILED: a client did not count every line by kind\n");
  return allOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string client, expect, connect, ca;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bench_throughput: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // clang-format off
    if (a == "--lines") o.Lines = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--rounds") o.Rounds = std::atoi(next().c_str());
    else if (a == "--long") o.LongLines = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--clients") o.Clients = SplitCommas(next());
    else if (a == "--results") o.Results = next();
    else if (a == "--connections") o.Connections = std::atoi(next().c_str());
    else if (a == "--smoke") {
      o.Lines = 20000;
      o.Rounds = 1;
      o.LongLines = 0;
      o.Connections = 5;
    } else if (a == "--client") client = next();
    else if (a == "--connect") connect = next();
    else if (a == "--ca") ca = next();
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--expect") expect = next();
    else {
      std::fprintf(stderr, "bench_throughput: unknown argument %s\n", a.c_str());
      return 2;
    }
    // clang-format on
  }
  if (!client.empty()) {
    KindCounts want;
    if (!KindCounts::Parse(expect, want)) return 2;
    return cw::bench::RunClientProcess(client, port, want, ca);
  }
  if (!connect.empty()) return cw::bench::RunConnectProcess(connect == "tls", port, o.Connections, ca);
  if (o.Lines == 0 || o.Rounds <= 0) return 2;
  // A client that fails closes early: the TLS server's writes (OpenSSL's
  // socket BIO uses write()) then fail instead of ending the benchmark.
  signal(SIGPIPE, SIG_IGN);
  return Main(o);
}
