// Real peers for the component: ngircd as the server (testsupport's
// Ngircd) and ii as a second, scripted IRC client.
#pragma once

#include "irc_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace cw::test {

// ii connected to 127.0.0.1:port as nick. Commands go to its FIFOs, what it
// sees lands in its out files; its standard output holds every raw line
// it received. The process is stopped by PID when this object ends.
class IiClient {
public:
  IiClient(int port, const std::string& nick) : FNick(nick) {
    FProcess = Process({"ii", "-s", "127.0.0.1", "-p", std::to_string(port), "-n", nick, "-i", FDir.Path()},
                       FDir.File("stdout"), FDir.File("stderr"));
  }

  // Runs the loop until ii is registered (the server's 001 reached it).
  bool WaitRegistered() {
    return RunUntil([&] { return Fifo("in") && Stdout().find(" 001 " + FNick + " ") != std::string::npos; });
  }
  // A raw line or one of ii's commands ("/j #room"), to the server FIFO.
  bool Command(const std::string& line) { return WriteWhenOpen(ServerDir() + "/in", line + "\n"); }
  // A channel message: written to the channel's FIFO once ii has joined.
  bool Say(const std::string& channel, const std::string& text) {
    return WriteWhenOpen(ServerDir() + "/" + channel + "/in", text + "\n");
  }
  std::string Stdout() const { return ReadFile(FDir.File("stdout")); }
  // What ii shows for a channel or a nick.
  std::string Out(const std::string& name) const { return ReadFile(ServerDir() + "/" + name + "/out"); }

private:
  std::string ServerDir() const { return FDir.Path() + "/127.0.0.1"; }
  bool Fifo(const std::string& name) const {
    struct stat st {};
    return stat((ServerDir() + "/" + name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  }
  // Waits (running the loop) until ii reads the FIFO, then writes the text.
  static bool WriteWhenOpen(const std::string& fifo, const std::string& text) {
    int fd = -1;
    RunUntil([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
  }

  std::string FNick;
  TempDir FDir;
  Process FProcess;
};

// One of our components on the real server, with its events recorded.
struct OurClient {
  TChatwire Irc{nullptr};
  EventRecorder Events{Irc};

  OurClient(int port, const std::string& nick) {
    Irc.SetIrcAddr("127.0.0.1");
    Irc.SetIrcPort(std::to_string(port));
    Irc.SetNickName(nick);
    Irc.SetUserName("cwuser");
    Irc.SetRealName("Chat Wire");
  }

  // Runs the loop until an event whose text starts with `prefix` was
  // recorded (at or after index `from`); returns its index or -1.
  int WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = kWaitBound, size_t from = 0) {
    int found = -1;
    RunUntil(
        [&] {
          for (size_t i = from; i < Events.Records.size(); ++i)
            if (Events.Records[i].Text.rfind(prefix, 0) == 0) return (found = static_cast<int>(i)) >= 0;
          return false;
        },
        timeout);
    return found;
  }
  // Like WaitFor, for a raw line holding `part`.
  int WaitForRaw(const std::string& part, std::chrono::milliseconds timeout = kWaitBound) {
    int found = -1;
    RunUntil(
        [&] {
          for (size_t i = 0; i < Events.Records.size(); ++i)
            if (Events.Records[i].RawData.find(part) != std::string::npos) return (found = static_cast<int>(i)) >= 0;
          return false;
        },
        timeout);
    return found;
  }
  int Count(const std::string& part) const {
    int n = 0;
    for (const auto& r : Events.Records)
      if (r.RawData.find(part) != std::string::npos) ++n;
    return n;
  }
};

// The peers are Debian packages that the project's set-up installs; a
// missing one is a failure, not a reason to skip.
#define CW_REQUIRE_PEERS(...)                                                                       \
  do {                                                                                              \
    for (const char* program : {__VA_ARGS__}) {                                                     \
      ASSERT_TRUE(HaveProgram(program)) << program << " is not installed (./dev test installs it)"; \
    }                                                                                               \
  } while (false)

}  // namespace cw::test
