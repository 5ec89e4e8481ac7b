// Shared by the Testbed tests: a copy of the stored design with other
// settings, and a small IRC server stand-in on loopback that records what
// the client sends.
#pragma once

#include "Unit1.h"

#include <classes/Application.h>
#include <testsupport/testsupport.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace cw::test {

// The stored design with some component properties replaced:
//   DesignWith({{"irc1", "IrcPort", "7000"}, {"ident1", "ListenPort", "7001"}})
struct Setting {
  std::string Component, Property, Value;
};

inline std::string DesignWith(std::initializer_list<Setting> settings) {
  auto design = nlohmann::ordered_json::parse(Form1Design());
  for (const Setting& s : settings)
    for (auto& c : design["components"])
      if (c["name"] == s.Component) c["properties"][s.Property] = s.Value;
  return design.dump(2);
}

// A form owned by the test, made from a design (the stored one by default).
inline std::unique_ptr<TForm1> MakeForm(const std::string& design = Form1Design()) {
  return std::make_unique<TForm1>(nullptr, design);
}

// A listening socket on 127.0.0.1; an accepted client connection; bytes
// in both directions, read while the application's loop runs.
class FakeIrcServer {
public:
  FakeIrcServer() : FListen(ListenOnLoopback(FPort, SOCK_NONBLOCK | SOCK_CLOEXEC)) {}
  ~FakeIrcServer() {
    if (FClient >= 0) close(FClient);
    close(FListen);
  }
  FakeIrcServer(const FakeIrcServer&) = delete;
  FakeIrcServer& operator=(const FakeIrcServer&) = delete;

  int Port() const noexcept { return FPort; }
  std::string PortText() const { return std::to_string(FPort); }

  // Whether a client has connected (takes the connection when one waits).
  bool Connected() {
    if (FClient < 0) FClient = accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return FClient >= 0;
  }
  bool WaitConnected(std::chrono::milliseconds timeout = kWaitBound) {
    return RunUntil([&] { return Connected(); }, timeout);
  }

  // Everything the client has sent so far.
  const std::string& Received() {
    char buf[4096];
    if (FClient >= 0)
      for (ssize_t n; (n = read(FClient, buf, sizeof buf)) > 0;) FReceived.append(buf, static_cast<size_t>(n));
    return FReceived;
  }
  bool WaitReceived(const std::string& text, std::chrono::milliseconds timeout = kWaitBound) {
    return RunUntil([&] { return Received().find(text) != std::string::npos; }, timeout);
  }
  void Send(const std::string& text) {
    if (FClient >= 0) (void)!write(FClient, text.data(), text.size());
  }

private:
  int FPort = 0;  // set while FListen is made: declared first
  int FListen = -1;
  int FClient = -1;
  std::string FReceived;
};

// A port on 127.0.0.1 held by a listening socket, so nobody else can listen.
class TakenPort {
public:
  TakenPort() : FFd(ListenOnLoopback(FPort, SOCK_CLOEXEC, 1)) {}
  ~TakenPort() { close(FFd); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int Port() const noexcept { return FPort; }

private:
  int FPort = 0;  // set while FFd is made: declared first
  int FFd = -1;
};

// Catches what reaches the application's error handler while it lives.
class CaughtErrors {
public:
  CaughtErrors() {
    Application->OnException = [this](TObject*, const std::exception& e) {
      const auto* ours = dynamic_cast<const Exception*>(&e);
      Messages.push_back(ours ? ours->Message() : e.what());
    };
  }
  ~CaughtErrors() { Application->OnException = nullptr; }
  std::vector<std::string> Messages;
};

// A click as the window delivers it: errors go to the application's handler.
inline void Click(TButton* button) {
  Application->Protect(button, [&] { button->Click(); });
}

}  // namespace cw::test
