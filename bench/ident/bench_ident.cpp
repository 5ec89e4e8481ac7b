// Ident queries answered per second, on loopback: Tident (KeepListening
// true, so the listener stays open from one query to the next; also with
// OwnConnectionsOnly, which looks every pair up in the kernel's socket
// table) against oidentd on another port, with 1, 8 and 64 clients asking
// at once, each query on a connection of its own. Each query asks about a
// real connection that the benchmark holds, so oidentd finds an owner and
// Tident's Ports holds its port.
//
// What happens to every connection attempt is counted: answered, refused
// (nothing listened at that moment), reset, closed without a reply, timed
// out. Failed attempts are retried, so every query is answered in the end
// unless a client gives up. p50 and p99 are the times from connecting to
// the reply line of the answered attempts.
//
// Exits with 1 when Tident closed a connection without a reply or a client
// gave up on it: every accepted connection is served.
//
//   bench_ident [--queries N] [--clients 1,8,64] [--threads T] [--results FILE]
//   (--threads T is the same as --clients 1,T)
#include <classes/Application.h>
#include <ident/ident.h>

#include "Loopback.h"

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
  uint64_t answered = 0, userid = 0, refused = 0, reset = 0, noReply = 0, timedOut = 0, gaveUp = 0;
  double seconds = 0;
  std::vector<double> latencyUs;  // of the answered attempts

  void Add(const Outcome& o) {
    answered += o.answered, userid += o.userid, refused += o.refused, reset += o.reset;
    noReply += o.noReply, timedOut += o.timedOut, gaveUp += o.gaveUp;
    latencyUs.insert(latencyUs.end(), o.latencyUs.begin(), o.latencyUs.end());
  }
  double Percentile(double q) {
    if (latencyUs.empty()) return 0;
    std::sort(latencyUs.begin(), latencyUs.end());
    return latencyUs[std::min(latencyUs.size() - 1, static_cast<size_t>(q * static_cast<double>(latencyUs.size())))];
  }
};

enum class Attempt { Answered, Refused, Reset, NoReply, TimedOut };

// One connection: connect, send the query, read the reply line.
Attempt QueryOnce(int port, const std::string& query, bool& userid) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Attempt::Reset;
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  Attempt result = Attempt::NoReply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    result = errno == ECONNREFUSED ? Attempt::Refused : Attempt::Reset;
  } else if (send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) {
    result = Attempt::Reset;
  } else {
    std::string reply;
    char buf[512];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        reply.append(buf, static_cast<size_t>(n));
        if (reply.find('\n') != std::string::npos) {
          result = Attempt::Answered;
          userid = reply.find("USERID") != std::string::npos;
          break;
        }
        continue;
      }
      if (n == 0)
        result = Attempt::NoReply;
      else if (errno == EAGAIN || errno == EWOULDBLOCK)
        result = Attempt::TimedOut;
      else
        result = Attempt::Reset;
      break;
    }
  }
  close(fd);
  return result;
}

// `count` queries, one after the other, each retried until answered.
Outcome Client(int port, const std::string& query, int count) {
  Outcome o;
  o.latencyUs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    bool done = false;
    for (int tries = 0; tries < 2000 && !done; ++tries) {
      bool userid = false;
      const auto start = Clock::now();
      switch (QueryOnce(port, query, userid)) {
        case Attempt::Answered:
          ++o.answered;
          o.userid += userid;
          o.latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          done = true;
          break;
        case Attempt::Refused: ++o.refused; break;
        case Attempt::Reset: ++o.reset; break;
        case Attempt::NoReply: ++o.noReply; break;
        case Attempt::TimedOut: ++o.timedOut; break;
      }
    }
    if (!done) ++o.gaveUp;
  }
  return o;
}

// Runs `threads` clients at once; `idle` keeps the caller's loop turning
// until they are done (Tident lives on this thread's loop).
Outcome Load(int port, const std::string& query, int threads, int queries,
             const std::function<void(std::atomic<int>&)>& idle) {
  std::vector<Outcome> parts(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  std::atomic<int> running{threads};
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      parts[static_cast<size_t>(t)] = Client(port, query, std::max(1, queries / threads));
      --running;
    });
  idle(running);
  for (auto& w : workers) w.join();
  Outcome total;
  for (const Outcome& p : parts) total.Add(p);
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return total;
}

// Wakes the loop from the client threads so that it notices they are done.
uv_async_t gWake;

void RunLoopWhile(std::atomic<int>& running) {
  while (running > 0) cw::Application->HandleMessage();
}

void Print(const char* server, int clients, Outcome& o, std::ofstream& res) {
  const double qps = o.seconds > 0 ? static_cast<double>(o.answered) / o.seconds : 0;
  const double p50 = o.Percentile(0.50), p99 = o.Percentile(0.99);
  std::printf("| %-16s | %7d | %8llu | %10.0f | %7llu | %6llu | %9llu | %7llu | %7llu | %8.0f | %8.0f |\n", server,
              clients, static_cast<unsigned long long>(o.answered), qps, static_cast<unsigned long long>(o.refused),
              static_cast<unsigned long long>(o.reset), static_cast<unsigned long long>(o.noReply),
              static_cast<unsigned long long>(o.timedOut), static_cast<unsigned long long>(o.gaveUp), p50, p99);
  std::fflush(stdout);
  if (res) res << "ident " << server << " " << clients << " " << qps << " " << p50 << " " << p99 << "\n";
}

pid_t StartOidentd(int port) {
  const std::string p = std::to_string(port);
  std::vector<std::string> args = {"oidentd", "-i", "-q", "-S", "-a", "127.0.0.1", "-p", p};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "oidentd", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int queries = 6400;
  std::vector<int> clients{1, 8, 64};
  std::string results;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--queries") {
      queries = std::atoi(argv[i + 1]);
    } else if (a == "--threads") {
      clients = {1, std::atoi(argv[i + 1])};
    } else if (a == "--clients") {
      clients.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');)
        if (std::atoi(n.c_str()) > 0) clients.push_back(std::atoi(n.c_str()));
    } else if (a == "--results") {
      results = argv[i + 1];
    }
  }
  std::ofstream res;
  if (!results.empty()) res.open(results, std::ios::app);

  // The connection the queries ask about.
  cw::traffic::Listener held;
  cw::traffic::Peer heldClient = cw::traffic::Connect(held.Port());
  cw::traffic::Peer heldServer = held.Accept();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(heldClient.Fd(), reinterpret_cast<sockaddr*>(&a), &len);
  const int clientPort = ntohs(a.sin_port);
  // Our port first: the one on this host's side of the held connection.
  const std::string query = std::to_string(clientPort) + " , " + std::to_string(held.Port()) + "\r\n";

  uv_async_init(cw::Application->Loop(), &gWake, [](uv_async_t*) {});
  cw::Tident ident(nullptr);
  int identPort;
  {
    cw::traffic::Listener probe;
    identPort = probe.Port();
  }
  ident.SetListenPort(std::to_string(identPort));
  ident.SetListenAddr("127.0.0.1");
  ident.SetPorts(std::to_string(held.Port()));
  ident.SetKeepListening(true);
  ident.StartListening();

  std::printf("ident: %d queries per run, query \"%s\", each on a connection of its own\n", queries,
              query.substr(0, query.size() - 2).c_str());
  // clang-format off
  std::printf("| server           | clients | answered | answered/s | refused | reset  | no reply  | timeout | gave up | p50 µs   | p99 µs   |\n");
  std::printf("|------------------|---------|----------|------------|---------|--------|-----------|---------|---------|----------|----------|\n");
  // clang-format on
  auto tidentIdle = [](std::atomic<int>& running) {
    std::thread waker([&] {
      while (running > 0) std::this_thread::sleep_for(1ms);
      uv_async_send(&gWake);
    });
    RunLoopWhile(running);
    waker.join();
  };
  bool tidentFailed = false;
  for (const bool ownOnly : {false, true}) {
    ident.SetOwnConnectionsOnly(ownOnly);
    for (const int n : clients) {
      Outcome o = Load(identPort, query, n, queries, tidentIdle);
      // Every query asks about a connection this process holds and Ports
      // names: a reply without the user ID is wrong.
      tidentFailed = tidentFailed || o.noReply > 0 || o.gaveUp > 0 || o.userid != o.answered;
      Print(ownOnly ? "Tident own-only" : "Tident", n, o, res);
    }
  }

  int oPort;
  {
    cw::traffic::Listener probe;
    oPort = probe.Port();
  }
  const pid_t oid = StartOidentd(oPort);
  bool up = false;
  for (int i = 0; i < 250 && !up; ++i) {
    cw::traffic::Peer p = cw::traffic::Connect(oPort);
    up = p.Valid();
    if (!up) std::this_thread::sleep_for(20ms);
  }
  if (oid > 0 && up) {
    auto wait = [](std::atomic<int>& running) {
      while (running > 0) std::this_thread::sleep_for(1ms);
    };
    for (const int n : clients) {
      Outcome o = Load(oPort, query, n, queries, wait);
      Print("oidentd", n, o, res);
    }
  } else {
    std::printf("| oidentd  | not started (is it installed, and may this user run it?) |\n");
  }
  StopProcess(oid);
  uv_close(reinterpret_cast<uv_handle_t*>(&gWake), nullptr);
  if (tidentFailed) std::printf("Tident closed a connection without a reply, or answered without the user ID\n");
  return tidentFailed ? 1 : 0;
}
