// Tident under load and faults on loopback: many sequential connections,
// peers that reset, stall or send too much or garbage.
#include <classes/Application.h>
#include <ident/ident.h>

#include "Loopback.h"
#include "loadsupport.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>

namespace cw {
namespace {

using namespace std::chrono_literals;
using traffic::Peer;

const std::string kUserId = " : USERID : UNIX : MyIdentName\r\n";

class Responder {
public:
  explicit Responder(bool keepListening = true) {
    port = test::FreePort();
    ident.SetListenPort(std::to_string(port));
    ident.SetListenAddr("127.0.0.1");
    ident.SetPorts("6667,7000");
    ident.SetKeepListening(keepListening);
    ident.OnClientConnect = [this](TObject*, uint16_t) { ++connects; };
    ident.OnClientData = [this](TObject*, uint16_t) { ++blocks; };
    ident.StartListening();
  }

  // Connects, retrying while the listener is being reopened.
  Peer Connect() {
    for (int i = 0; i < 200; ++i) {
      Peer p = traffic::Connect(port);
      if (p.Valid()) return p;
      std::this_thread::sleep_for(1ms);
    }
    return Peer();
  }

  // Sends on p and runs the loop until `count` more blocks were handled.
  bool Query(Peer& p, std::string_view text, int count = 1) {
    const int want = blocks + count;
    if (!p.SendAll(text)) return false;
    return load::Pump([&] { return blocks >= want; }, test::kWaitBound);
  }

  // Whatever p has received by now.
  static std::string Received(Peer& p) {
    std::string all;
    for (std::string s; !(s = p.ReceiveSome(10ms)).empty();) all += s;
    return all;
  }

  Tident ident{nullptr};
  int port = 0;
  int connects = 0;
  int blocks = 0;
};

TEST(IdentLoad, TenThousandSequentialConnectionsLeaveNoDescriptorOrMemoryBehind) {
  Responder r;
  const int total = static_cast<int>(load::Scaled(10000));
  const size_t fdsBefore = load::OpenDescriptors();
  std::atomic<int> answered{0}, refused{0};
  std::atomic<bool> done{false};
  // The heap once a hundred queries have been served, against the end.
  size_t heapEarly = 0;
  r.ident.OnClientData = [&](TObject*, uint16_t) {
    if (++r.blocks == 100) heapEarly = load::LiveHeapBytes();
  };
  // The client runs on a thread of its own; the responder on this loop.
  std::thread client([&] {
    for (int i = 0; i < total; ++i) {
      for (int attempt = 0; attempt < 1000; ++attempt) {
        Peer p = traffic::Connect(r.port);
        if (!p.Valid()) {
          ++refused;  // not expected: the listener stays open between queries
          continue;
        }
        if (!p.SendAll("4321 , 6667\r\n")) continue;
        const std::string reply = p.ReceiveUntil("\n", test::kWaitBound);
        if (reply == "4321 , 6667" + kUserId) {
          ++answered;
          break;
        }
      }
    }
    done = true;
  });
  load::Pump([&] { return done.load(); }, 600s);
  client.join();
  EXPECT_EQ(answered, total) << refused << " refused";
  // The last query connection stays open until the peer's close is seen.
  load::Pump([&] { return load::OpenDescriptors() <= fdsBefore + 1; }, test::kWaitBound);
  EXPECT_LE(load::OpenDescriptors(), fdsBefore + 1);
  if (heapEarly > 0) {
    EXPECT_LT(load::LiveHeapBytes(), heapEarly + (64u << 10));
  }
}

TEST(IdentLoad, PeerResettingBeforeTheAddressIsReadLeavesTheResponderServing) {
  Responder r;
  {
    Peer first = r.Connect();
    ASSERT_TRUE(r.Query(first, "1 , 6667\r\n"));
  }
  EXPECT_EQ(r.ident.ClientIP(), "127.0.0.1");
  r.ident.SetClientIP("before");
  String ipSeen = "not accepted";
  r.ident.OnClientConnect = [&](TObject*, uint16_t) { ipSeen = r.ident.ClientIP(); };
  {
    // Connected (the kernel completed it) and reset before the responder's
    // loop has accepted it: the accept finds a connection that is gone.
    Peer gone = traffic::Connect(r.port);
    ASSERT_TRUE(gone.Valid());
    gone.Reset();
  }
  ASSERT_TRUE(load::Pump([&] { return ipSeen != "not accepted"; }, test::kWaitBound));
  // The address of a peer that is gone cannot be read; ClientIP keeps what it held.
  EXPECT_EQ(ipSeen, "before");
  Peer next = r.Connect();
  ASSERT_TRUE(next.Valid());
  ASSERT_TRUE(r.Query(next, "2 , 7000\r\n"));
  EXPECT_EQ(Responder::Received(next), "2 , 7000" + kUserId);
}

TEST(IdentLoad, SixHundredByteQueryIsTwoBlocks) {
  Responder r(false);
  Peer p = r.Connect();
  const std::string query = "1234 , 6667" + std::string(587, ' ') + "\r\n";
  ASSERT_EQ(query.size(), 600u);
  ASSERT_TRUE(r.Query(p, query, 2));
  // The first 512 bytes are a query of their own (the port with blanks
  // behind it), the remaining 88 blanks and CR LF hold no comma.
  EXPECT_EQ(Responder::Received(p), "1234 , 6667" + kUserId);
  EXPECT_EQ(r.ident.DebugStr(), "Keeplistening is false");
}

TEST(IdentLoad, QuerySplitInTwoGetsNoReplyAndTheNextWholeOneDoes) {
  Responder r;
  Peer p = r.Connect();
  ASSERT_TRUE(r.Query(p, "1234 , "));
  ASSERT_TRUE(r.Query(p, "6667\r\n"));
  EXPECT_EQ(Responder::Received(p), "");
  ASSERT_TRUE(r.Query(p, "1234 , 6667\r\n"));
  EXPECT_EQ(Responder::Received(p), "1234 , 6667" + kUserId);
}

TEST(IdentLoad, SilentPeerIsReplacedByTheNextOneWhichIsServed) {
  Responder r;
  Peer silent = r.Connect();
  ASSERT_TRUE(load::Pump([&] { return r.connects == 1; }, test::kWaitBound));
  Peer asking = r.Connect();
  ASSERT_TRUE(load::Pump([&] { return r.connects == 2; }, test::kWaitBound));
  ASSERT_TRUE(r.Query(asking, "5555 , 7000\r\n"));
  EXPECT_EQ(Responder::Received(asking), "5555 , 7000" + kUserId);
  // The newest connection wins: the silent one was closed.
  EXPECT_TRUE(silent.WaitClosed(test::kWaitBound));
}

TEST(IdentLoad, BinaryGarbageIsAnsweredOrIgnoredAndTheConnectionStillWorks) {
  Responder r(false);
  Peer p = r.Connect();
  std::mt19937 rng(113);
  for (int round = 0; round < 50; ++round) {
    std::string junk(1 + rng() % 512, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    ASSERT_TRUE(r.Query(p, junk));
    const std::string reply = Responder::Received(p);
    if (!reply.empty()) {
      EXPECT_TRUE(reply.ends_with(kUserId) || reply.ends_with(" : ERROR : NO-USER\r\n")) << round;
    }
  }
  ASSERT_TRUE(r.Query(p, "1 , 6667\r\n"));
  EXPECT_EQ(Responder::Received(p), "1 , 6667" + kUserId);
}

// A connection that arrives while a query is being handled waits in the
// listener's backlog. The after-query step with KeepListening true and
// unchanged ListenAddr and ListenPort keeps the listener open, so the
// waiting peer is accepted and served rather than reset.
TEST(IdentLoad, ConnectionArrivingWhileTheListenerReopensIsServed) {
  Responder r;
  Peer waiting;
  r.ident.OnClientData = [&](TObject*, uint16_t) {
    ++r.blocks;
    if (!waiting.Valid()) waiting = traffic::Connect(r.port);  // completes in the kernel's backlog
  };
  Peer first = r.Connect();
  ASSERT_TRUE(r.Query(first, "1 , 6667\r\n"));
  EXPECT_EQ(Responder::Received(first), "1 , 6667" + kUserId);
  ASSERT_TRUE(waiting.Valid());
  ASSERT_TRUE(load::Pump([&] { return r.connects == 2; }, test::kWaitBound)) << "the waiting connection was dropped";
  ASSERT_TRUE(r.Query(waiting, "2 , 7000\r\n"));
  EXPECT_EQ(Responder::Received(waiting), "2 , 7000" + kUserId);
}

}  // namespace
}  // namespace cw
