#include <testsupport/testsupport.h>

#include <classes/Application.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace cw::test {

bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    Application->ProcessMessages();
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void RunFor(std::chrono::milliseconds duration) {
  RunUntil([] { return false; }, duration);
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
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int FreePort() {
  int port = 0;
  const int fd = ListenOnLoopback(port);
  if (fd < 0) throw std::runtime_error("FreePort: no port on 127.0.0.1");
  close(fd);
  return port;
}

bool PortOpen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = LoopbackAddress(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortOpen(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool HaveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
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
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  FPid = fork();
  if (FPid == 0) {
    setpgid(0, 0);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(127);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    const int out = outFile.empty() ? devnull : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = errFile.empty() ? devnull : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
}

Process::Process(Process&& other) noexcept : FPid(other.FPid) { other.FPid = -1; }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Stop();
    FPid = other.FPid;
    other.FPid = -1;
  }
  return *this;
}

Process::~Process() { Stop(); }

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
  for (int i = 0; i < 200; ++i) {
    int status;
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(FPid, SIGKILL);
  int status;
  waitpid(FPid, &status, 0);
  FPid = -1;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (FPid > 0 && std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cwtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  FPath = tmpl;
  chmod(FPath.c_str(), 0755);  // servers that drop to nobody must read their files
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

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
  if (!HaveProgram("ngircd")) return;
  FPort = options.Port ? options.Port : FreePort();
  const std::string conf = FDir.File("ngircd.conf");
  const std::string motd = FDir.File("motd");
  WriteFile(motd, "test server\n");
  std::ostringstream c;
  c << "[Global]\n"
    << "Name = irc.test\n"
    << "Info = chatwire test server\n"
    << "Listen = " << setup.Listen << "\n"
    << "Ports = " << FPort << "\n"
    << setup.ExtraGlobal
    << "MotdFile = " << motd << "\n"
    << "[Limits]\n"
    << "PingTimeout = " << options.PingTimeout << "\n"
    << "PongTimeout = " << options.PingTimeout << "\n"
    << "MaxConnectionsIP = 0\n"
    << "MaxNickLength = 30\n"
    << "MaxPenaltyTime = 0\n"  // no delay for bursts of commands
    << "[Options]\n"
    << "DNS = " << (options.Ident ? "yes" : "no") << "\n"
    << "Ident = " << (options.Ident ? "yes" : "no") << "\n"
    << "PAM = no\n"
    << setup.ExtraConfig;
  WriteFile(conf, c.str());
  chmod(conf.c_str(), 0644);
  chmod(motd.c_str(), 0644);
  FLog = FDir.File("ngircd.log");
  FProcess = Process({"ngircd", "-n", "-f", conf}, FLog, FLog);
  if (setup.Listen == "127.0.0.1") {
    FStarted = WaitForPort(FPort, 5000ms);
  } else {
    // Another address: wait until a connection to it is accepted.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(FPort));
    const bool v6 = inet_pton(AF_INET6, setup.Listen.c_str(), &a.sin6_addr) == 1;
    const auto end = std::chrono::steady_clock::now() + 5000ms;
    while (v6 && !FStarted && std::chrono::steady_clock::now() < end) {
      const int fd = socket(AF_INET6, SOCK_STREAM, 0);
      FStarted = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (!FStarted) usleep(20000);
    }
  }
}

bool CanBindLowPorts() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  bool ok = false;
  for (const int port : {1, 7, 9}) {
    const sockaddr_in a = LoopbackAddress(port);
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
