// Loopback throughput: one deterministic stream of server traffic, sent in
// 64 KiB writes to TChatwire, to libircclient and to a floor client that
// only counts line feeds. Each client runs in a process of its own (the
// benchmark starts itself again as the client), so that its peak memory and
// CPU time are its own. Several rounds, clients in turns; the table shows
// medians and the ratios between the clients.
//
//   bench_throughput [--lines N] [--rounds R] [--long N] [--clients a,b,c]
//                    [--results FILE] [--smoke]
//   bench_throughput --client NAME --port P --expect COUNTS   (internal)

#include "Clients.h"

#include "../traffic/Loopback.h"
#include "../traffic/Traffic.h"

#include <spawn.h>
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
#include <vector>

extern char** environ;

namespace {

using namespace cw::traffic;
using cw::bench::ClientResult;

struct Options {
  uint64_t Lines = 1000000;
  int Rounds = 5;
  uint64_t LongLines = 10000000;
  std::vector<std::string> Clients = {"chatwire", "libircclient", "floor"};
  std::string Results;
};

struct Run {
  ClientResult R;
  bool Ok = false;
};

std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// Starts this program again as the client `name`, serves it the stream
// `repeat` times, and collects what it reports.
Run RunClient(const std::string& name, Listener& listener, const std::string& stream, uint64_t repeat,
              const KindCounts& expect) {
  Run run;
  int out[2];
  if (pipe(out) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string port = std::to_string(listener.Port());
  const std::string counts = expect.ToString();
  std::vector<std::string> args = {"bench_throughput", "--client", name, "--port", port, "--expect", counts};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn (vfork and exec): the child starts with a fresh address
  // space, not a copy of the stream held here.
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return run;
  }

  Peer peer = listener.Accept(10000ms);
  if (peer.Valid()) {
    // Start streaming once the client has registered (its first line).
    peer.ReceiveUntil("\n", 5000ms);
    bool sent = true;
    for (uint64_t i = 0; i < repeat && sent; ++i) sent = peer.SendChunked(stream, 65536);
    peer.ShutdownWrite();
    peer.WaitClosed(120000ms);
  }

  std::string report;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && ClientResult::Parse(report, run.R);
  if (!run.Ok) std::fprintf(stderr, "bench_throughput: client %s failed: %s\n", name.c_str(), report.c_str());
  return run;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
  std::string client, expect;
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
    else if (a == "--smoke") {
      o.Lines = 20000;
      o.Rounds = 1;
      o.LongLines = 0;
    } else if (a == "--client") client = next();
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
    return cw::bench::RunClientProcess(client, port, want);
  }
  if (o.Lines == 0 || o.Rounds <= 0) return 2;
  return Main(o);
}
