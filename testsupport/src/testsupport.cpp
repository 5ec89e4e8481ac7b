/*
 * Gives the tests their surroundings: it runs the application loop or polls until a condition
 * holds, picks loopback ports, runs child processes and starts real IRC servers from configuration
 * written into a temporary folder. WaitUntil carries much of it: stopping a child, probing a port
 * and deciding that a server is up are all bounded polls. A server start picks ports, writes the
 * configuration, launches the child and probes it, up to three times, since a picked port is only
 * known to be free when checked. A server that is not installed or does not come up leaves
 * FStarted false, whereas FreePort and TempDir throw.
 */
#include <testsupport/testsupport.h>

#include <testsupport/dualstack.h>

#include <classes/Application.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace cw::test {

// Needs a live Application unless pred holds at once. The deadline is looked at only after a pass
// of the loop and a fresh check, so even a zero timeout gives pending messages one chance.
bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // At least one pass of the loop, however late this thread gets to run.
  while (!pred()) {
    Application->ProcessMessages();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Yields the processor between passes; without it the wait would spin at full load.
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void RunFor(std::chrono::milliseconds duration) {
  // A condition that never holds turns the wait into a plain run up to the deadline.
  RunUntil([] { return false; }, duration);
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::milliseconds pause = 1ms;
  while (!pred()) {
    // One last check: the condition may have come true during the sleep that crossed the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, so quick events are seen quickly and long
    // waits cost little.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int ListenOnLoopback(int& port, int type_flags, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | type_flags, 0);
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  // The steps run in this order and stop at the first failure. Binding to port 0 lets the kernel
  // choose, and getsockname then overwrites a with the address that holds the chosen port.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

namespace {

// The first port of the kernel's ephemeral range (32768 when unknown).
int EphemeralLow() {
  // Where the file is missing or unreadable, the extraction fails and the usual Linux default is
  // returned.
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  return in >> low >> high && low > 0 ? low : 32768;
}

// Whether a plain bind (no SO_REUSEADDR, so a port in TIME_WAIT or bound to
// any address counts as used) to 127.0.0.1:port succeeds now.
bool Bindable(int port) {
  // The socket never listens or connects, so closing it frees the port at once.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = LoopbackAddress(port);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  // Mixing in the process ID gives test programs running side by side different sequences even if
  // random_device repeats itself.
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  // Remembers ports for the life of the process: a port given out but not yet bound still looks
  // free to Bindable.
  static std::set<int> handedOut;
  constexpr int kLowest = 10000;  // above the ports that services tend to use
  const int limit = EphemeralLow();
  // With the usual limit of 32768 there are 22768 candidates. Below 1000 the random search is
  // skipped, as it would mostly hit ports already tried.
  if (limit - kLowest >= 1000) {
    // The distribution includes both ends, hence limit - 1 to stay out of the ephemeral range.
    std::uniform_int_distribution<int> pick(kLowest, limit - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const int port = pick(rng);
      if (handedOut.count(port) || !Bindable(port)) continue;
      handedOut.insert(port);
      return port;
    }
  }
  // No room below the ephemeral range: a port the kernel picks.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = 0;
    const int fd = ListenOnLoopback(port);
    if (fd < 0) break;
    close(fd);
    // The kernel may pick a port that was handed out before; insert then reports false and the
    // loop asks again.
    if (handedOut.insert(port).second) return port;
  }
  throw std::runtime_error("FreePort: no port on 127.0.0.1");
}

// The kernel completes the connection as soon as the port listens, even before the program calls
// accept. The probe is a real connection, closed at once, which the server will see.
bool PortOpen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = LoopbackAddress(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return WaitUntil([port] { return PortOpen(port); }, timeout);
}

bool HaveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Used when PATH is unset, since a stream cannot be built from a null pointer.
  std::stringstream ss(path ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  for (const char* d : {"/usr/sbin", "/sbin"})
    if (access((std::string(d) + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

Process::Process(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
                 const std::string& workDir) {
  // The pointers refer to the caller's strings, which outlive the fork and exec; execvp wants the
  // closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A failed fork leaves -1, which the other methods treat as no process.
  FPid = fork();
  if (FPid == 0) {
    // A process group of its own keeps signals sent to the tests' group, such as Ctrl-C at a
    // terminal, from reaching the child directly.
    setpgid(0, 0);
    // Comes before the output files are opened, so relative names are taken from workDir. _exit
    // ends the child without running the parent's exit handlers or flushing its copied buffers.
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(127);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    const int out = outFile.empty() ? devnull : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = errFile.empty() ? devnull : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execvp(args[0], args.data());
    // Reached only when execvp fails; the parent learns of it as exit status 127, as a shell would
    // report it.
    _exit(127);
  }
}

// The source gives up the PID, so that only one object ever signals and reaps the child.
Process::Process(Process&& other) noexcept : FPid(other.FPid) { other.FPid = -1; }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Stops the child held so far. In an assignment from a new Process the new child is already
    // running by then, so a caller that needs the old one gone first must call Stop itself.
    Stop();
    FPid = other.FPid;
    other.FPid = -1;
  }
  return *this;
}

Process::~Process() { Stop(); }

// Not a pure query: it reaps a child that has ended and forgets its PID, which keeps later signals
// from a reused PID. The exit status is lost then, and a later Wait returns -1.
bool Process::Running() {
  if (FPid <= 0) return false;
  int status;
  const pid_t r = waitpid(FPid, &status, WNOHANG);
  if (r == FPid) {
    FPid = -1;
    return false;
  }
  return true;
}

void Process::Stop() {
  if (FPid <= 0) return;
  kill(FPid, SIGTERM);
  // A loaded machine may take a while to let it run its exit.
  if (WaitUntil([this] { return !Running(); }, 10s)) return;
  kill(FPid, SIGKILL);
  int status;
  // Blocks until the kernel has ended the child, so no zombie remains.
  waitpid(FPid, &status, 0);
  FPid = -1;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  int result = -1;
  WaitUntil(
      [&] {
        int status;
        // Without a process the wait ends at once and the result stays -1; while the child runs,
        // this returns false and polling goes on.
        if (FPid <= 0 || waitpid(FPid, &status, WNOHANG) != FPid) return FPid <= 0;
        FPid = -1;
        // A death by signal is told apart from a normal exit in the shell's way: SIGTERM, 15,
        // gives 143.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return result;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cwtest-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards. The folder
  // is created with mode 0700, which the chmod below widens.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  FPath = tmpl;
  chmod(FPath.c_str(), 0755);  // servers that drop to nobody must read their files
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw on a file that cannot be removed, which in a destructor
  // would end the program.
  std::filesystem::remove_all(FPath, ec);
}

// A file that does not exist reads as an empty string, so callers can poll a log before the server
// has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Ngircd::Ngircd(const NgircdOptions& options, const NgircdSetup& setup) {
  // Without the program the object stays unstarted, and the test can decide what to do by asking
  // Started.
  if (!HaveProgram("ngircd")) return;
  const std::string conf = FDir.File("ngircd.conf");
  const std::string motd = FDir.File("motd");
  WriteFile(motd, "test server\n");
  chmod(motd.c_str(), 0644);
  FLog = FDir.File("ngircd.log");
  // Up when a connection to its address is accepted (one probe: each
  // accepted connection is looked up when DNS and ident are on).
  const auto accepts = [&] {
    // ConnectTo rather than PortOpen, because Listen may be an IPv6 address.
    const int fd = ConnectTo(setup.Listen, FPort);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  // A server that cannot listen (its port taken after it was picked) ends
  // at once; on a port of our own choosing it gets another one.
  for (int attempt = 0; attempt < 3 && !FStarted; ++attempt) {
    // A port the caller fixed gets one attempt only, as another port would not serve the test.
    if (attempt > 0 && options.Port) break;
    FPort = options.Port ? options.Port : FreePort();
    std::ostringstream c;
    c << "[Global]\n"
      << "Name = irc.test\n"
      << "Info = chatwire test server\n"
      << "Listen = " << setup.Listen << "\n"
      << "Ports = " << FPort << "\n"
      << setup.ExtraGlobal << "MotdFile = " << motd << "\n"
      << "[Limits]\n"
      << "PingTimeout = " << options.PingTimeout << "\n"
      << "PongTimeout = " << options.PingTimeout << "\n"
      << "MaxConnectionsIP = 0\n"
      << "MaxNickLength = 30\n"
      << (options.Penalties ? "" : "MaxPenaltyTime = 0\n")  // no delay for bursts of commands
      << "[Options]\n"
      << "DNS = " << (options.Ident || options.Dns ? "yes" : "no") << "\n"
      << "Ident = " << (options.Ident ? "yes" : "no") << "\n"
      << "PAM = no\n"
      << setup.ExtraConfig;
    WriteFile(conf, c.str());
    chmod(conf.c_str(), 0644);
    FProcess = Process({"ngircd", "-n", "-f", conf}, FLog, FLog);
    // The wait also ends when the server dies, so the second Running tells a live server from a
    // dead one. Running comes first in the condition, so a dead server is not probed.
    FStarted = WaitUntil([&] { return !FProcess.Running() || accepts(); }) && FProcess.Running();
  }
}

bool CanBindLowPorts() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  bool ok = false;
  for (const int port : {1, 7, 9}) {
    const sockaddr_in a = LoopbackAddress(port);
    // A port in use says nothing about the right to bind, so the next one is tried; any other
    // error, such as a refused permission, settles the answer as false.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      ok = true;
      break;
    }
    if (errno != EADDRINUSE) break;
  }
  close(fd);
  return ok;
}

}  // namespace cw::test

namespace cw::test {

namespace {

const char* const InspircdModules = "/usr/lib/inspircd/modules";

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

bool Inspircd::Available(bool services) {
  return HaveProgram("inspircd") && (!services || HaveProgram("atheme-services"));
}

std::string Inspircd::Log() const {
  std::string log;
  for (const char* name : {"inspircd.out", "inspircd.log", "atheme.out", "data/atheme.log"})
    log += std::string("---- ") + name + "\n" + ReadFile(FDir.File(name));
  return log;
}

Inspircd::Inspircd(const InspircdOptions& options) {
  if (!Available(options.Services)) return;
  // A server whose port was taken after it was picked ends at once; it
  // gets other ports.
  for (int attempt = 0; attempt < 3 && !FStarted; ++attempt) FStarted = Start(options);
}

bool Inspircd::Start(const InspircdOptions& options) {
  // Both are stopped before anything new is started, as assigning a new Process would stop the old
  // one only after the launch. The services go first, as they are linked to the server.
  FServices.Stop();
  FIrcd.Stop();
  FPort = FreePort();
  // Port 0 means that the feature is off, and the tests of FTlsPort and FLinkPort below rely on
  // it.
  FTlsPort = options.CertFile.empty() ? 0 : FreePort();
  FLinkPort = options.Services ? FreePort() : 0;
  const std::string motd = FDir.File("motd");
  WriteFile(motd, "test server\n");
  // The TLS module Debian builds: GnuTLS, or OpenSSL where GnuTLS is missing.
  const bool gnutls = FileExists(std::string(InspircdModules) + "/m_ssl_gnutls.so");
  std::ostringstream c;
  c << "<server name=\"irc.test\" description=\"chatwire test server\" network=\"TestNet\">\n"
    << "<admin name=\"test\" nick=\"test\" email=\"test@example.org\">\n"
    << "<bind address=\"127.0.0.1\" port=\"" << FPort
    << "\" type=\"clients\">\n"
    // No name lookups of clients (and no resolver outside the machine), no
    // limits on connections from one address, no flood penalties.
    << "<dns server=\"127.0.0.1\" timeout=\"1\">\n"
    << "<connect allow=\"*\" timeout=\"60\" threshold=\"1000\" pingfreq=\"120\" hardsendq=\"1048576\""
    << " softsendq=\"65536\" recvq=\"65536\" localmax=\"1000\" globalmax=\"1000\" resolvehostnames=\"no\""
    << " useident=\"no\" limit=\"5000\" fakelag=\"no\">\n"
    << "<files motd=\"" << motd << "\">\n"
    << "<pid file=\"" << FDir.File("inspircd.pid") << "\">\n"
    << "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"default\" target=\"" << FDir.File("inspircd.log")
    << "\">\n"
    << "<security hideserver=\"\" userstats=\"Pu\" customversion=\"\" flatlinks=\"no\" hidesplits=\"no\""
    << " hideulines=\"no\" hidebans=\"no\" maxtargets=\"20\">\n"
    << "<performance quietbursts=\"yes\" softlimit=\"1024\" somaxconn=\"128\" netbuffersize=\"10240\">\n";
  for (const char* m : {"cap", "ircv3", "ircv3_servertime", "ircv3_msgid", "sslinfo"})
    c << "<module name=\"" << m << "\">\n";
  if (FTlsPort) {
    c << "<module name=\"" << (gnutls ? "ssl_gnutls" : "ssl_openssl") << "\">\n"
      << "<sslprofile name=\"Clients\" provider=\"" << (gnutls ? "gnutls" : "openssl") << "\" certfile=\""
      << options.CertFile << "\" keyfile=\"" << options.KeyFile << "\" hash=\"sha256\" requestclientcert=\"yes\">\n"
      << "<bind address=\"127.0.0.1\" port=\"" << FTlsPort << "\" type=\"clients\" sslprofile=\"Clients\">\n";
  }
  if (FLinkPort) {
    // The services link: its own port, a password each way, U-lined, and
    // the SASL target.
    c << "<module name=\"spanningtree\">\n"
      << "<bind address=\"127.0.0.1\" port=\"" << FLinkPort << "\" type=\"servers\">\n"
      << "<link name=\"services.test\" ipaddr=\"127.0.0.1\" port=\"" << FLinkPort
      << "\" allowmask=\"127.0.0.0/8\" sendpass=\"linkpw\" recvpass=\"linkpw\">\n"
      << "<uline server=\"services.test\" silent=\"yes\">\n"
      << "<module name=\"sasl\">\n"
      << "<module name=\"services_account\">\n"
      << "<sasl target=\"services.test\" requiressl=\"no\">\n";
  }
  const std::string conf = FDir.File("inspircd.conf");
  WriteFile(conf, c.str());
  // InspIRCd 3.15 may crash while it unloads its modules on SIGTERM: no
  // core file of it, and its folder as the working folder.
  std::vector<std::string> argv = {
      "sh", "-c", "ulimit -c 0; exec \"$@\"", "inspircd", "inspircd", "--config=" + conf, "--nofork", "--nopid"};
  if (geteuid() == 0) argv.push_back("--runasroot");
  // The first "inspircd" is the shell's $0 and the second the program to run. Because of exec the
  // server takes over the shell's PID, so Stop signals the server itself.
  FIrcd = Process(argv, FDir.File("inspircd.out"), FDir.File("inspircd.out"), FDir.Path());
  // Up once it says so (it may open its ports and then give up on a
  // module's configuration) and its ports accept.
  const std::string out = FDir.File("inspircd.out");
  if (!WaitUntil(
          [&] { return !FIrcd.Running() || ReadFile(out).find("InspIRCd is now running") != std::string::npos; }))
    return false;
  // Returns true when the server has died as well, to avoid waiting out the bound; the Running
  // check that closes the next condition sorts that case out.
  const auto up = [&](int port) { return WaitUntil([&] { return !FIrcd.Running() || PortOpen(port); }); };
  if (!up(FPort) || (FTlsPort && !up(FTlsPort)) || (FLinkPort && !up(FLinkPort)) || !FIrcd.Running()) return false;
  if (!options.Services) return true;

  const std::string data = FDir.File("data");
  // On a repeated attempt the folder already exists and the call simply fails, which does no harm.
  mkdir(data.c_str(), 0755);
  std::ostringstream a;
  for (const char* m :
       {"protocol/inspircd", "backend/opensex", "crypto/pbkdf2v2", "nickserv/main", "nickserv/register",
        "nickserv/identify", "nickserv/cert", "nickserv/info", "saslserv/main", "saslserv/plain", "saslserv/external"})
    a << "loadmodule \"modules/" << m << "\";\n";
  a << "serverinfo {\n"
    << "  name = \"services.test\"; desc = \"chatwire test services\"; numeric = \"00A\"; recontime = 1;\n"
    << "  netname = \"TestNet\"; hidehostsuffix = \"users.test\"; adminname = \"test\";\n"
    << "  adminemail = \"test@example.org\"; registeremail = \"noreply@example.org\";\n"
    << "  loglevel = { error; info; admin; network; }; maxlogins = 5; maxusers = 50; mdlimit = 30;\n"
    << "  emaillimit = 10; emailtime = 300; auth = none; casemapping = rfc1459;\n"
    << "};\n"
    << "uplink \"irc.test\" {\n"
    << "  host = \"127.0.0.1\"; port = " << FLinkPort << ";\n"
    << "  send_password = \"linkpw\"; receive_password = \"linkpw\";\n"
    << "};\n"
    << "nickserv { nick = \"NickServ\"; user = \"NickServ\"; host = \"services.test\";\n"
    << "  real = \"Nickname Services\"; maxnicks = 5; expire = 30; };\n"
    << "saslserv { nick = \"SaslServ\"; user = \"SaslServ\"; host = \"services.test\";\n"
    << "  real = \"SASL Authentication Agent\"; };\n"
    // No flood limits and no rate limit on registrations: tests register
    // accounts in quick succession.
    << "general { flood_msgs = 0; flood_time = 10; ratelimit_uses = 1000; ratelimit_period = 1;\n"
    << "  kline_time = 7; commit_interval = 5; uplink_sendq_limit = 1048576; language = \"en\"; };\n";
  const std::string aconf = FDir.File("atheme.conf");
  WriteFile(aconf, a.str());
  const std::string alog = data + "/atheme.log";
  // Started only now, because the server must already accept on the link port given in the uplink
  // block.
  FServices = Process({"atheme-services", "-n", "-c", aconf, "-D", data, "-l", alog, "-p", data + "/atheme.pid"},
                      FDir.File("atheme.out"), FDir.File("atheme.out"), FDir.Path());
  // Linked once the services have taken the server's burst.
  return WaitUntil([&] {
           return !FServices.Running() || ReadFile(alog).find("finished synching with uplink") != std::string::npos;
         }) &&
         FServices.Running();
}

}  // namespace cw::test
