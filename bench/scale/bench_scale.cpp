// Scale: one process holding N connections against a blaster on loopback
// that sends realistic traffic to all of them at once after registration.
// TChatwire (N components on one loop), libircclient (N sessions in one
// select loop, where FD_SETSIZE allows) and a floor client (recv and count
// LF) each run in a process of their own, the blaster is this process.
// Several rounds, clients in turns; the tables show medians.
//
//   bench_scale [--conns 1,100,1000,10000] [--lines TOTAL] [--rounds R]
//               [--clients a,b,c] [--results FILE] [--smoke] [--strace DIR]
//   bench_scale --client NAME --port P --conns N --lines L   (internal)
//
// Each connection gets max(100, TOTAL / N) traffic lines after its welcome.
// --strace runs every client process under strace -c -f, its counts in
// DIR/<client>-<N>.txt (the system calls per registration are the growth
// from one N to the next, divided by the connections added).

#include "Scale.h"

#include "../traffic/Harness.h"
#include "../traffic/Traffic.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace cw::scale;
using cw::traffic::Median;
using cw::traffic::SpawnReading;
using cw::traffic::SplitCommas;

std::string gStraceDir;  // --strace

struct Options {
  std::vector<int> Conns = {1, 100, 1000, 10000};
  uint64_t TotalLines = 1000000;
  int Rounds = 3;
  std::vector<std::string> Clients = {"chatwire", "libircclient", "floor"};
  std::string Results;
};

struct Run {
  ScaleResult R;
  bool Ok = false;
  bool Skipped = false;  // the client cannot hold that many connections
};

// Starts this program again as the client, serves it, collects its report.
Run RunClient(const std::string& name, int conns, uint64_t lines, const std::string& welcome,
              const std::string& traffic) {
  Run run;
  Blaster blaster;  // a fresh port for every run: no 4-tuple of an earlier run is reused
  if (!blaster.Valid()) return run;
  std::vector<std::string> args = {"bench_scale",
                                   "--client",
                                   name,
                                   "--port",
                                   std::to_string(blaster.Port()),
                                   "--conns",
                                   std::to_string(conns),
                                   "--lines",
                                   std::to_string(lines)};
  const char* file = "/proc/self/exe";
  if (!gStraceDir.empty()) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) return run;
    args[0] = self;
    args.insert(args.begin(),
                {"strace", "-c", "-f", "-o", gStraceDir + "/" + name + "-" + std::to_string(conns) + ".txt"});
    file = "strace";
  }
  pid_t pid = -1;
  int out = -1;
  if (!SpawnReading(file, std::move(args), pid, out)) return run;
  std::string report;
  const bool served = blaster.Serve(out, welcome, traffic, report);
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.Skipped = code == 3;
  run.Ok = served && code == 0 && ScaleResult::Parse(report, run.R);
  if (!run.Ok && !run.Skipped)
    std::fprintf(stderr, "bench_scale: client %s with %d connections failed (exit %d)\n", name.c_str(), conns, code);
  return run;
}

struct Summary {
  ScaleResult M;  // medians
  int Runs = 0;
  bool Skipped = false;
  bool Failed = false;
};

Summary Summarise(const std::vector<Run>& runs) {
  Summary s;
  std::vector<double> reg, kib, fair, first, cpu;
  for (const Run& r : runs) {
    if (r.Skipped) {
      s.Skipped = true;
      continue;
    }
    if (!r.Ok) {
      s.Failed = true;
      continue;
    }
    ++s.Runs;
    reg.push_back(r.R.RegisterSec);
    kib.push_back(r.R.KiBPerConn);
    fair.push_back(r.R.Fairness);
    first.push_back(r.R.FirstLineMs);
    cpu.push_back(r.R.CpuMsPer1k());
  }
  s.M.RegisterSec = Median(reg);
  s.M.KiBPerConn = Median(kib);
  s.M.Fairness = Median(fair);
  s.M.FirstLineMs = Median(first);
  s.M.CpuSec = Median(cpu);  // here: CPU ms per 1,000 lines
  return s;
}

int Main(const Options& o) {
  const uint64_t limit = RaiseFdLimit();
  std::printf("descriptor limit: %" PRIu64 "\n", limit);
  std::ofstream res;
  if (!o.Results.empty()) res.open(o.Results);
  bool allOk = true;
  std::map<int, std::map<std::string, Summary>> all;
  for (const int conns : o.Conns) {
    // This process holds the server ends, the client process its own.
    if (static_cast<uint64_t>(conns) + 64 > limit) {
      std::printf("\nN = %d: skipped, the descriptor limit (%" PRIu64 ") does not allow it\n", conns, limit);
      continue;
    }
    const uint64_t lines = std::max<uint64_t>(100, o.TotalLines / static_cast<uint64_t>(conns));
    cw::traffic::KindCounts counts;
    std::string stream = cw::traffic::MakeStream(lines + 1, counts);
    const size_t lf = stream.find('\n');
    const std::string welcome = stream.substr(0, lf + 1);
    const std::string traffic = stream.substr(lf + 1);
    std::map<std::string, std::vector<Run>> runs;
    for (int round = 0; round < o.Rounds; ++round)
      for (size_t i = 0; i < o.Clients.size(); ++i) {
        const std::string& name = o.Clients[(i + static_cast<size_t>(round)) % o.Clients.size()];
        runs[name].push_back(RunClient(name, conns, lines, welcome, traffic));
      }
    std::printf("\nN = %d connections, %" PRIu64 " traffic lines each (%.1f MiB in all), %d rounds, medians\n", conns,
                lines, static_cast<double>(traffic.size()) * conns / 1048576.0, o.Rounds);
    // clang-format off
    std::printf("| client       | connect+register s | KiB per idle conn | fairness | longest first-line wait ms | CPU ms per 1k lines |\n");
    std::printf("|--------------|--------------------|-------------------|----------|----------------------------|---------------------|\n");
    // clang-format on
    for (const std::string& name : o.Clients) {
      const Summary s = Summarise(runs[name]);
      all[conns][name] = s;
      if (s.Failed) allOk = false;
      if (s.Runs == 0) {
        std::printf("| %-12s | %s |\n", name.c_str(), s.Skipped ? "cannot (select's FD_SETSIZE)" : "FAILED");
        continue;
      }
      std::printf("| %-12s | %18.4f | %17.1f | %8.2f | %26.1f | %19.3f |\n", name.c_str(), s.M.RegisterSec,
                  s.M.KiBPerConn, s.M.Fairness, s.M.FirstLineMs, s.M.CpuSec);
      if (res)
        res << "scale " << name << " " << conns << " " << s.M.RegisterSec << " " << s.M.KiBPerConn << " "
            << s.M.Fairness << " " << s.M.FirstLineMs << " " << s.M.CpuSec << "\n";
    }
    auto& row = all[conns];
    auto has = [&](const char* n) { return row.count(n) && row[n].Runs > 0; };
    if (has("chatwire")) {
      const ScaleResult& c = row["chatwire"].M;
      // With one connection the process's first use of its libraries and
      // buffers is most of the growth (whole pages, and the same for every
      // client): the target is for many connections.
      if (conns > 1)
        std::printf("TChatwire: %.1f KiB per connection (target <= 8: %s)", c.KiBPerConn,
                    c.KiBPerConn <= 8 ? "met" : "NOT met");
      else
        std::printf("TChatwire: %.1f KiB for the one connection (first use of the process's memory)", c.KiBPerConn);
      if (has("libircclient")) {
        const ScaleResult& l = row["libircclient"].M;
        const double reg = c.RegisterSec / l.RegisterSec;
        std::printf("; connect+register %.2fx libircclient's (target <= 1.5: %s)", reg, reg <= 1.5 ? "met" : "NOT met");
        if (conns > 1) {
          std::printf("; fairness %.2f (target >= 0.5: %s); first-line wait %.2fx libircclient's (target <= 2: %s)",
                      c.Fairness, c.Fairness >= 0.5 ? "met" : "NOT met", c.FirstLineMs / l.FirstLineMs,
                      c.FirstLineMs <= 2 * l.FirstLineMs ? "met" : "NOT met");
        }
      }
      std::printf("\n");
    }
  }
  // Linear growth: connect+register per connection at each N.
  if (all.size() > 1) {
    std::printf("\nconnect+register per connection (us)\n| client       |");
    for (const auto& [conns, row] : all) std::printf(" N=%-8d |", conns);
    std::printf("\n|--------------|");
    for (size_t i = 0; i < all.size(); ++i) std::printf("------------|");
    std::printf("\n");
    for (const std::string& name : o.Clients) {
      std::printf("| %-12s |", name.c_str());
      for (auto& [conns, row] : all) {
        const Summary& s = row[name];
        if (s.Runs > 0)
          std::printf(" %10.1f |", s.M.RegisterSec * 1e6 / conns);
        else
          std::printf(" %10s |", "-");
      }
      std::printf("\n");
    }
  }
  if (!allOk) std::printf("\nFAILED: a client did not count every line\n");
  return allOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string client;
  int port = 0, conns = 0;
  uint64_t lines = 0;
  bool conStr = false;
  std::string connsArg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bench_scale: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // clang-format off
    if (a == "--conns") { connsArg = next(); conStr = true; }
    else if (a == "--lines") lines = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--rounds") o.Rounds = std::atoi(next().c_str());
    else if (a == "--clients") o.Clients = SplitCommas(next());
    else if (a == "--results") o.Results = next();
    else if (a == "--strace") gStraceDir = next();
    else if (a == "--smoke") {
      o.Conns = {1, 100};
      o.TotalLines = 20000;
      o.Rounds = 1;
    } else if (a == "--client") client = next();
    else if (a == "--port") port = std::atoi(next().c_str());
    else {
      std::fprintf(stderr, "bench_scale: unknown argument %s\n", a.c_str());
      return 2;
    }
    // clang-format on
  }
  if (!client.empty()) {
    conns = std::atoi(connsArg.c_str());
    if (conns <= 0 || lines == 0) return 2;
    return RunScaleClient(client, port, conns, lines);
  }
  if (conStr) {
    o.Conns.clear();
    for (const std::string& s : SplitCommas(connsArg)) o.Conns.push_back(std::atoi(s.c_str()));
  }
  if (lines) o.TotalLines = lines;
  if (o.Rounds <= 0) return 2;
  return Main(o);
}
