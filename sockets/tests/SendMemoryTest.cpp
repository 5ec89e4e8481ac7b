// The process-wide bound on queued send bytes: connections to peers that
// stop reading, open ones and closed ones whose queue is still being
// delivered, together never hold more than ProcessSendQueueLimit.
#include <sockets/ScktComp.h>
#include <sockets/WSocket.h>

#include "RawPeer.h"

#include <classes/Application.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace cw {
namespace {

using namespace cw::test;

constexpr size_t kMiB = 1024u * 1024u;
// How much each connection queues: most of the per-connection bound, so
// that five of them pass the process bound.
constexpr size_t kFill = 14 * kMiB;

class SendMemoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    Application->OnException = [this](TObject*, const std::exception& e) { errors.push_back(e.what()); };
    ASSERT_EQ(QueuedSendBytes(), 0u);
  }
  void TearDown() override {
    // The peers go: every lingering queue ends, for the next test.
    peers.clear();
    EXPECT_TRUE(RunUntil([] { return QueuedSendBytes() == 0; }, std::chrono::seconds(20)));
    Application->OnException = nullptr;
  }

  // A client connected to server; its peer end (which never reads) goes
  // to peers.
  std::unique_ptr<TClientSocket> Connect(RawServer& server) {
    auto s = std::make_unique<TClientSocket>(nullptr);
    s->OnError = [this](TObject*, TCustomWinSocket*, TErrorEvent kind, int& code) {
      failures.emplace_back(kind, code);
      code = 0;
    };
    s->SetHost("127.0.0.1");
    s->SetPort(server.Port());
    s->SetActive(true);
    RawConn peer;
    EXPECT_TRUE(RunUntil([&] {
      if (!peer.Valid()) peer = server.Accept();
      return peer.Valid() && s->Socket()->Connected();
    }));
    peers.push_back(std::move(peer));
    return s;
  }

  // Sends 1 MiB pieces without running the loop until the connection
  // queues at least kFill (the kernel takes the first few MiB); returns
  // the bytes accepted, and stops at the first failed send.
  size_t Fill(TClientSocket& s) {
    size_t accepted = 0;
    for (int i = 0; i < 64 && s.Socket()->Connected() && s.Socket()->PendingSend() < kFill; ++i) {
      const int n = s.Socket()->SendText(piece);
      accepted += static_cast<size_t>(n);
      if (n == 0) break;
      peak = std::max(peak, QueuedSendBytes());
    }
    return accepted;
  }

  const std::string piece = Pattern(kMiB);
  std::vector<RawConn> peers;
  std::vector<std::pair<TErrorEvent, int>> failures;
  std::vector<std::string> errors;
  size_t peak = 0;
};

// A program that reconnects again and again to a server that has stopped
// reading: each closed connection's queue lingers, and without the process
// bound twenty of them held well over 200 MiB.
TEST_F(SendMemoryTest, ReconnectingToAServerThatStopsReadingStaysBounded) {
  RawServer server;
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    std::unique_ptr<TClientSocket> s = Connect(server);
    Fill(*s);
    EXPECT_GE(s->Socket()->PendingSend(), kFill);  // room was made each time
    s->Close();                                    // the queue lingers
    EXPECT_LE(QueuedSendBytes(), ProcessSendQueueLimit);
  }
  EXPECT_LE(peak, ProcessSendQueueLimit);
  EXPECT_GE(peak, 3 * kFill);  // lingering queues are kept while there is room
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(errors.empty());
}

// When an open connection needs room, the oldest lingering queue goes first
// (its peer sees the stream cut by a reset); younger ones are still
// delivered in full.
TEST_F(SendMemoryTest, RoomIsMadeByDroppingTheOldestLingeringQueue) {
  RawServer server;
  std::vector<size_t> sent;
  for (int i = 0; i < 4; ++i) {
    std::unique_ptr<TClientSocket> s = Connect(server);
    sent.push_back(Fill(*s));
    ASSERT_GE(s->Socket()->PendingSend(), kFill);
    s->Close();
  }
  const size_t lingering = QueuedSendBytes();
  ASSERT_GE(lingering, 4 * kFill);

  std::unique_ptr<TClientSocket> live = Connect(server);
  Fill(*live);
  EXPECT_GE(live->Socket()->PendingSend(), kFill);
  EXPECT_TRUE(live->Socket()->Connected());
  EXPECT_TRUE(failures.empty());
  EXPECT_LE(QueuedSendBytes(), ProcessSendQueueLimit);
  EXPECT_LT(QueuedSendBytes() - live->Socket()->PendingSend(), lingering);  // a lingering queue went

  // Every peer reads now: the first connection's stream is cut, the other
  // three arrive whole and in order, then end.
  std::vector<std::string> got(4);
  ASSERT_TRUE(RunUntil(
      [&] {
        bool done = true;
        for (int i = 0; i < 4; ++i) {
          peers[i].Read(got[i], 4 * kMiB);
          done = done && peers[i].Eof();
        }
        return done;
      },
      std::chrono::seconds(30)));
  EXPECT_LT(got[0].size(), sent[0]);
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].size(), sent[i]);
    for (size_t off = 0; off < sent[i]; off += kMiB) ASSERT_EQ(got[i].compare(off, kMiB, piece), 0) << off;
  }
}

// Open connections are never dropped: one that would pass the process bound
// takes the send-failure path, and TWSocket refuses the send.
TEST_F(SendMemoryTest, AnOpenConnectionPastTheProcessBoundFailsItsSend) {
  RawServer server;
  std::vector<std::unique_ptr<TClientSocket>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(Connect(server));
    Fill(*open.back());
    ASSERT_GE(open.back()->Socket()->PendingSend(), kFill);
  }
  ASSERT_TRUE(failures.empty());
  const size_t before = QueuedSendBytes();

  std::unique_ptr<TClientSocket> fifth = Connect(server);
  Fill(*fifth);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, eeSend);
  EXPECT_EQ(failures[0].second, ENOBUFS);
  EXPECT_FALSE(fifth->Socket()->Connected());
  for (const auto& s : open) EXPECT_GE(s->Socket()->PendingSend(), kFill);  // untouched
  EXPECT_EQ(QueuedSendBytes(), before);                                     // the failed connection's queue is gone
  EXPECT_LE(peak, ProcessSendQueueLimit);

  // The same bound holds for the server-side socket.
  TWSocket listener(nullptr);
  TWSocket query(nullptr);
  const int port = FreePort();
  listener.SetAddr("127.0.0.1");
  listener.SetPort(std::to_string(port));
  listener.OnSessionAvailable = [&](TObject*, uint16_t) { query.Dup(listener.Accept()); };
  listener.Listen();
  RawConn client = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return query.State() == wsConnected; }));
  // Small pieces, so that the process is left with less room than one.
  const std::string small = Pattern(16 * 1024);
  int rc = 0;
  for (int i = 0; i < 8192 && rc >= 0; ++i) rc = query.SendStr(small);
  EXPECT_EQ(rc, -1);
  // Refused by the process bound: its own queue was still far from its own.
  EXPECT_LT(QueuedSendBytes() - before, SendQueueLimit - kMiB);
  EXPECT_GT(QueuedSendBytes() + small.size(), ProcessSendQueueLimit);
  EXPECT_LE(QueuedSendBytes(), ProcessSendQueueLimit);
  EXPECT_EQ(query.State(), wsConnected);  // nothing of the refused send went out

  // A connection whose peer reads still sends more than the room left:
  // the kernel takes it at once, and only a queue needs the room.
  std::unique_ptr<TClientSocket> healthy = Connect(server);
  RawConn& reader = peers.back();
  const std::string burst = Pattern(64 * 1024);
  ASSERT_GT(burst.size(), ProcessSendQueueLimit - QueuedSendBytes());
  EXPECT_EQ(healthy->Socket()->SendText(burst), static_cast<int>(burst.size()));
  EXPECT_EQ(failures.size(), 1u);  // still only the fifth connection's
  std::string got;
  ASSERT_TRUE(RunUntil([&] {
    reader.Read(got);
    return got.size() >= burst.size();
  }));
  EXPECT_EQ(got, burst);

  // The kernel takes the first part of a send and the process has no room
  // for the rest: the stream would have a hole, so the connection ends
  // with a reset instead of going on.
  TWSocket cut(nullptr);
  listener.OnSessionAvailable = [&](TObject*, uint16_t) { cut.Dup(listener.Accept()); };
  RawConn cutPeer = RawConn::Connect(port);
  ASSERT_TRUE(RunUntil([&] { return cut.State() == wsConnected; }));
  const std::string big = Pattern(15 * kMiB);
  EXPECT_EQ(cut.SendStr(big), -1);
  EXPECT_EQ(cut.State(), wsClosed);
  std::string cutGot;
  int end = 1;  // the last recv: 0 for an orderly end, -1 for a failure
  int endErrno = 0;
  ASSERT_TRUE(RunUntil([&] {
    char buf[65536];
    const ssize_t n = recv(cutPeer.Fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) cutGot.append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      end = static_cast<int>(n);
      endErrno = n < 0 ? errno : 0;
      return true;
    }
    return false;
  }));
  EXPECT_GT(cutGot.size(), 0u);
  EXPECT_LT(cutGot.size(), big.size());
  EXPECT_EQ(big.compare(0, cutGot.size(), cutGot), 0);
  EXPECT_EQ(end, -1);
  EXPECT_EQ(endErrno, ECONNRESET);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace cw
