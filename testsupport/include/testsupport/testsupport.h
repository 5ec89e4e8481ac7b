// Helpers shared by the test programs: running the loop with a deadline,
// free loopback ports, child processes stopped by PID, temporary folders,
// and real IRC servers (ngircd; InspIRCd with Atheme services) on loopback.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace cw::test {

using namespace std::chrono_literals;

// The bound of a wait for something that is expected to happen: a peer's
// reply, a process that starts or ends, a timer that fires. It is generous
// because a wait ends as soon as its condition holds: a slow or loaded
// machine makes a test slower, not red. (Waits that show that something
// does NOT happen stay short; they cannot fail by being slow.)
inline constexpr std::chrono::milliseconds kWaitBound = 30s;

// Runs the application loop until pred() holds or the timeout passes (at
// least one pass of the loop when pred() does not hold at once); returns
// pred()'s last value.
bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWaitBound);
// Runs the loop for the given time (at least one pass).
void RunFor(std::chrono::milliseconds duration);
// Waits, without running the loop, until pred() holds or the bound passes
// (checking often at first, then every 50 ms); returns pred()'s last value.
// For conditions that other processes or the kernel make true.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = kWaitBound);

// 127.0.0.1:port as a socket address.
sockaddr_in LoopbackAddress(int port);
// A TCP socket listening on 127.0.0.1 at a port the system picks: returns
// its descriptor (-1 on failure) and sets port. type_flags go to socket()
// (SOCK_NONBLOCK, SOCK_CLOEXEC).
int ListenOnLoopback(int& port, int type_flags = 0, int backlog = 4);

// A TCP port on 127.0.0.1 that nothing uses at this moment, for a program
// or component that must be told its port before it binds. It lies below
// the kernel's ephemeral range, so no connection or bind to port 0 (of any
// process) can take it before the caller binds it, and is never handed out
// twice by one process.
int FreePort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(int port);
// Waits (without the loop) until 127.0.0.1:port accepts; false on timeout.
bool WaitForPort(int port, std::chrono::milliseconds timeout = kWaitBound);

// Whether a program is on PATH.
bool HaveProgram(const std::string& name);

// A child process, stopped (SIGTERM, then SIGKILL) and reaped by PID when
// this object ends. Output goes to the given files when set.
class Process {
public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::string& outFile = "", const std::string& errFile = "",
          const std::string& workDir = "");
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int Pid() const noexcept { return FPid; }
  bool Running();
  void Stop();
  // Waits for the process to end by itself; its exit status, or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout);

private:
  int FPid = -1;
};

// A new empty folder, removed with everything in it when this object ends.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const noexcept { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }

private:
  std::string FPath;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// ngircd on 127.0.0.1 and a free port, with the given extra config lines
// per section; started in the foreground and stopped by PID.
struct NgircdOptions {
  int PingTimeout = 120;
  bool Ident = false;      // DNS and ident lookups on (queries port 113)
  int Port = 0;            // 0: a free port
  bool Penalties = false;  // the server's own flood limits (command penalties) on
  bool Dns = false;        // DNS lookups on without ident: 127.0.0.1 reads "localhost"
};

// Further settings: another listen address, extra configuration.
struct NgircdSetup {
  std::string Listen = "127.0.0.1";  // the address to listen on ("::1" for IPv6)
  std::string ExtraGlobal;           // more lines for [Global]
  std::string ExtraConfig;           // more sections, appended
};

class Ngircd {
public:
  explicit Ngircd(const NgircdOptions& options = {}, const NgircdSetup& setup = NgircdSetup());
  bool Started() const noexcept { return FStarted; }
  int Port() const noexcept { return FPort; }
  int Pid() const noexcept { return FProcess.Pid(); }
  const std::string& Log() const noexcept { return FLog; }

private:
  TempDir FDir;
  int FPort = 0;
  std::string FLog;
  bool FStarted = false;
  Process FProcess;
};

// InspIRCd 3 on 127.0.0.1 (a plain client port, and a TLS port when a
// certificate is given), optionally linked to Atheme services as
// "services.test" (NickServ, SaslServ with PLAIN and EXTERNAL). Both are
// started in the foreground in a folder of their own and stopped by PID.
struct InspircdOptions {
  bool Services = true;
  // PEM files of the TLS port's certificate and key; empty: no TLS port.
  std::string CertFile;
  std::string KeyFile;
};

class Inspircd {
public:
  explicit Inspircd(const InspircdOptions& options = {});
  // Whether InspIRCd (and, for services, Atheme) are installed.
  static bool Available(bool services = true);
  // Both up, and the services linked (their burst is over).
  bool Started() const noexcept { return FStarted; }
  int Port() const noexcept { return FPort; }
  int TlsPort() const noexcept { return FTlsPort; }
  // The logs of both, for a failure message.
  std::string Log() const;

private:
  bool Start(const InspircdOptions& options);
  TempDir FDir;
  int FPort = 0;
  int FTlsPort = 0;
  int FLinkPort = 0;
  bool FStarted = false;
  Process FIrcd;
  Process FServices;  // stopped first: members end in reverse order
};

// Whether this process may bind ports below 1024 (root or the capability).
bool CanBindLowPorts();

}  // namespace cw::test
