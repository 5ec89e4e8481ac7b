// Test fixture: a one-connection IRC "server" on loopback that the test
// scripts byte by byte, and a recorder of every event of a TChatwire.
#pragma once

#include <chatwire/chatwire.h>
#include <classes/Application.h>
#include <testsupport/dualstack.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace cw::test {

// A listening socket on 127.0.0.1 and a free port, accepting one
// connection at a time. Everything is non-blocking and polled from the
// predicates of RunUntil, so the component's loop keeps running.
class ScriptedServer {
public:
  // addr: another loopback address to listen on ("::1").
  explicit ScriptedServer(const std::string& addr = "") {
    FListen = addr.empty() ? ListenOnLoopback(FPort, SOCK_NONBLOCK) : ListenOn(addr, FPort);
    if (FListen < 0) ADD_FAILURE() << "test server: bind/listen failed";
  }
  ~ScriptedServer() {
    CloseClient();
    if (FListen >= 0) close(FListen);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const noexcept { return FPort; }
  String PortText() const { return std::to_string(FPort); }
  bool HasClient() const noexcept { return FClient >= 0; }

  // Runs the loop until a connection is accepted; false on timeout.
  bool Accept(std::chrono::milliseconds timeout = kWaitBound) {
    CloseClient();
    return RunUntil([this] { return TryAccept(); }, timeout);
  }
  // Whether a connection is waiting to be accepted (without taking it).
  bool Pending() {
    pollfd p{FListen, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  // Writes all bytes to the client (small amounts; loopback takes them).
  void Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(FClient, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        Application->ProcessMessages();
        pollfd p{FClient, POLLOUT, 0};
        poll(&p, 1, 10);
      } else {
        ADD_FAILURE() << "test server: send failed";
        return;
      }
    }
  }

  // Sends as much of bytes as the kernel takes now, without running the
  // loop; returns the count sent.
  size_t SendWhatFits(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(FClient, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    return off;
  }

  // Reads what the client has sent so far into Received(); notes EOF.
  void Drain() {
    if (FClient < 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(FClient, buf, sizeof buf, 0);
      if (n > 0) {
        FReceived.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        FEof = true;
        return;
      } else {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) FEof = true;
        return;
      }
    }
  }
  const std::string& Received() {
    Drain();
    return FReceived;
  }
  // Everything received so far, and forgets it.
  std::string Take() {
    Drain();
    std::string r;
    r.swap(FReceived);
    return r;
  }
  // Runs the loop until the client has sent text containing `what`.
  bool WaitFor(const std::string& what, std::chrono::milliseconds timeout = kWaitBound) {
    return RunUntil([&] { return Received().find(what) != std::string::npos; }, timeout);
  }
  // Runs the loop until the client has closed its end.
  bool WaitForEof(std::chrono::milliseconds timeout = kWaitBound) {
    return RunUntil(
        [&] {
          Drain();
          return FEof;
        },
        timeout);
  }
  bool Eof() {
    Drain();
    return FEof;
  }
  void CloseClient() {
    if (FClient >= 0) close(FClient);
    FClient = -1;
  }
  // Closes with SO_LINGER 0: the client sees a reset instead of an end.
  void ResetClient() {
    if (FClient >= 0) {
      const linger l{1, 0};
      setsockopt(FClient, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    CloseClient();
  }

private:
  bool TryAccept() {
    const int fd = accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) return false;
    FClient = fd;
    FReceived.clear();
    FEof = false;
    return true;
  }

  int FListen = -1;
  int FClient = -1;
  int FPort = 0;
  std::string FReceived;
  bool FEof = false;
};

// Records every event of a component as "Event|arg|arg..." (RawData not
// included; it is checked against the expected line separately), and
// whether each came with the component as Sender.
class EventRecorder {
public:
  struct Record {
    std::string Text;
    std::string RawData;
    std::string Tags = {};  // LineTags() while the event ran
  };

  explicit EventRecorder(TChatwire& irc) : FIrc(irc) { AttachAll(); }

  void AttachAll() {
    TChatwire& c = FIrc;
    c.OnDataAvailable = [this](TObject* s, TCustomWinSocket*) {
      Check(s);
      ++DataAvailable;
      if (RecordDataAvailable) Add("OnDataAvailable", {}, "");
    };
    c.OnPing = [this](TObject* s, const String& autoReply, const String& raw) {
      if (raw == "PING :SYNC\r") {
        // The fixture's sentinel: answered in both modes, never recorded.
        Check(s);
        if (autoReply == "none") FIrc.SendRawCommand("PONG SYNC");
        return;
      }
      Note(s, "OnPing", {autoReply}, raw);
    };
    c.OnRawData = [this](TObject* s, const String& raw) { Note(s, "OnRawData", {}, raw); };
    c.OnChannelMsg = [this](TObject* s, const String& from, const String& sf, const String& chan, const String& msg,
                            const String& raw) {
      Note(s, "OnChannelMsg", {from, sf, chan, msg}, raw);
    };
    c.OnPrivateMsg = [this](TObject* s, const String& from, const String& sf, const String& priv, const String& msg,
                            const String& raw) {
      Note(s, "OnPrivateMsg", {from, sf, priv, msg}, raw);
    };
    c.OnJoinMsg = [this](TObject* s, const String& from, const String& sf, const String& chan, const String& raw) {
      Note(s, "OnJoinMsg", {from, sf, chan}, raw);
    };
    c.OnPartMsg = [this](TObject* s, const String& from, const String& sf, const String& chan, const String& raw) {
      Note(s, "OnPartMsg", {from, sf, chan}, raw);
    };
    c.OnQuitMsg = [this](TObject* s, const String& from, const String& sf, const String& msg, const String& raw) {
      Note(s, "OnQuitMsg", {from, sf, msg}, raw);
    };
    c.OnNickChange = [this](TObject* s, const String& oldLong, const String& oldShort, const String& nick,
                            const String& raw) {
      Note(s, "OnNickChange", {oldLong, oldShort, nick}, raw);
    };
    c.On353 = [this](TObject* s, const String& from, const String& chan, const String& nicks, const String& raw) {
      Note(s, "On353", {from, chan, nicks}, raw);
    };
    c.On366 = [this](TObject* s, const String& chan, const String& raw) { Note(s, "On366", {chan}, raw); };
    c.On332 = [this](TObject* s, const String& chan, const String& topic, const String& raw) {
      Note(s, "On332", {chan, topic}, raw);
    };
    c.On433 = [this](TObject* s, const String& nick, const String& raw) { Note(s, "On433", {nick}, raw); };
    c.OnUnknownNumeric = [this](TObject* s, const String& num, const String& raw) {
      Note(s, "OnUnknownNumeric", {num}, raw);
    };
    c.OnRegistered = [this](TObject* s, const String& nick, const String& raw) {
      Note(s, "OnRegistered", {nick}, raw);
    };
    c.OnNotice = [this](TObject* s, const String& from, const String& sf, const String& target, const String& text,
                        const String& raw) {
      Note(s, "OnNotice", {from, sf, target, text}, raw);
    };
    c.OnKick = [this](TObject* s, const String& from, const String& sf, const String& chan, const String& victim,
                      const String& reason, const String& raw) {
      Note(s, "OnKick", {from, sf, chan, victim, reason}, raw);
    };
    c.OnMode = [this](TObject* s, const String& from, const String& target, const String& modes, const String& raw) {
      Note(s, "OnMode", {from, target, modes}, raw);
    };
    c.OnTopic = [this](TObject* s, const String& from, const String& sf, const String& chan, const String& topic,
                       const String& raw) {
      Note(s, "OnTopic", {from, sf, chan, topic}, raw);
    };
    c.OnCtcp = [this](TObject* s, const String& from, const String& sf, const String& target, const String& tag,
                      const String& args, const String& raw) {
      Note(s, "OnCtcp", {from, sf, target, tag, args}, raw);
    };
    // The negotiation's: "OnCapability|enabled", "OnSaslResult|+903" / "|-904".
    c.OnCapability = [this](TObject* s, const String& enabled, const String& raw) {
      Note(s, "OnCapability", {enabled}, raw);
    };
    c.OnSaslResult = [this](TObject* s, bool ok, const String& numeric, const String& raw) {
      Note(s, "OnSaslResult", {(ok ? "+" : "-") + numeric}, raw);
    };
  }

  std::vector<Record> Records;
  int DataAvailable = 0;
  int WrongSender = 0;
  bool RecordDataAvailable = false;

  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const auto& r : Records) t.push_back(r.Text);
    return t;
  }
  void Clear() { Records.clear(); }

private:
  void Check(TObject* s) {
    if (s != &FIrc) ++WrongSender;
  }
  void Note(TObject* s, const char* name, std::initializer_list<std::string> args, const String& raw) {
    Check(s);
    Add(name, args, raw);
  }
  void Add(const char* name, std::initializer_list<std::string> args, const String& raw) {
    std::string t = name;
    for (const auto& a : args) t += "|" + a;
    Records.push_back({t, raw, FIrc.LineTags()});
  }

  TChatwire& FIrc;
};

// A component connected to a ScriptedServer, with the registration lines
// already taken from the server side.
struct ConnectedClient {
  ScriptedServer Server;
  TChatwire Irc{nullptr};
  EventRecorder Events{Irc};

  bool Open() {
    Irc.SetIrcAddr("127.0.0.1");
    Irc.SetIrcPort(Server.PortText());
    Irc.SetNickName("ann");
    Irc.SetAltNickName("bob");
    Irc.Connect();
    if (!Server.Accept()) return false;
    if (!Server.WaitFor("\r\nUSER ")) return false;
    if (!RunUntil([&] { return Server.Received().find(" :\r\n") != std::string::npos; })) return false;
    Server.Take();
    return true;
  }

  // Sends bytes, then the sentinel "PING :SYNC", and runs the loop until the
  // component's PONG for it arrives: every event of the bytes has fired by
  // then, and SentBeforeSync() holds exactly what the component sent for them.
  // The sentinel is answered whatever handlers the bytes' test removed (in
  // Manual mode the recorder's OnPing answers it).
  bool Feed(const std::string& bytes) {
    Server.Send(bytes);
    return Sync();
  }
  bool Sync() {
    Server.Send("PING :SYNC\r\n");
    return Server.WaitFor("PONG SYNC\r\n");
  }
  std::string SentBeforeSync() {
    std::string all = Server.Take();
    const size_t p = all.rfind("PONG SYNC\r\n");
    return p == std::string::npos ? all : all.substr(0, p);
  }
};

}  // namespace cw::test
