// Tident under load and faults on loopback: many sequential connections,
// peers that reset, stall or send too much or garbage.
#include <classes/Application.h>
#include <ident/ident.h>

#include "Loopback.h"
#include "loadsupport.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

// The first piece of a query waits for its line end; the joined query is
// answered once, and the next whole one as before.
TEST(IdentLoad, QuerySplitInTwoIsAnsweredOnceAndTheNextWholeOneToo) {
  Responder r;
  Peer p = r.Connect();
  ASSERT_TRUE(p.SendAll("1234 , "));
  load::Pump([] { return false; }, 50ms);
  EXPECT_EQ(r.blocks, 0);
  ASSERT_TRUE(r.Query(p, "6667\r\n"));
  EXPECT_EQ(r.ident.ClientText(), "1234 , 6667\r\n");
  EXPECT_EQ(Responder::Received(p), "1234 , 6667" + kUserId);
  ASSERT_TRUE(r.Query(p, "1234 , 6667\r\n"));
  EXPECT_EQ(Responder::Received(p), "1234 , 6667" + kUserId);
}

// A silent connection no longer gives way to the next one: both stay open
// and each is answered when it asks.
TEST(IdentLoad, SilentPeerStaysServedWhileTheNextOneIsServed) {
  Responder r;
  Peer silent = r.Connect();
  ASSERT_TRUE(load::Pump([&] { return r.connects == 1; }, test::kWaitBound));
  Peer asking = r.Connect();
  ASSERT_TRUE(load::Pump([&] { return r.connects == 2; }, test::kWaitBound));
  ASSERT_TRUE(r.Query(asking, "5555 , 7000\r\n"));
  EXPECT_EQ(Responder::Received(asking), "5555 , 7000" + kUserId);
  ASSERT_TRUE(r.Query(silent, "4444 , 6667\r\n"));
  EXPECT_EQ(Responder::Received(silent), "4444 , 6667" + kUserId);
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

// A connect-and-close flood of 6 000 connections a second from one client
// does not starve another: every accepted connection is served, so the
// second client's queries, each on a connection of its own, are answered
// (at least 99 %; the old responder let each new connection replace the
// one before, and answered about 15 %).
TEST(IdentLoad, ConnectFloodDoesNotStarveAGoodClient) {
  Responder r;
  r.ident.OnClientConnect = nullptr;
  r.ident.OnClientData = nullptr;
  const int floodTarget = static_cast<int>(load::Scaled(18000));  // 3 s at 6 000/s
  const int queries = static_cast<int>(load::Scaled(600));
  std::atomic<int> flooded{0}, asked{0}, answered{0};
  std::atomic<bool> floodDone{false}, goodDone{false};
  std::thread flood([&] {
    const auto start = std::chrono::steady_clock::now();
    // At least 3 s, and on until the good client has asked a twelfth of its
    // queries: on a loaded machine the two threads' shares of the CPU differ.
    for (int i = 0; i < floodTarget || (asked < queries / 12 && !goodDone); ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000LL / 6000));
      Peer p = traffic::Connect(r.port);
      if (p.Valid()) ++flooded;
    }
    floodDone = true;
  });
  std::thread good([&] {
    for (int i = 0; i < queries && !floodDone; ++i) {
      Peer p = traffic::Connect(r.port);
      ++asked;
      const std::string query = std::to_string(10000 + i) + " , 6667\r\n";
      if (!p.Valid() || !p.SendAll(query)) continue;
      if (p.ReceiveUntil("\n", test::kWaitBound) == query.substr(0, query.size() - 2) + kUserId) ++answered;
    }
    goodDone = true;
  });
  load::Pump([&] { return floodDone && goodDone; }, 600s);
  flood.join();
  good.join();
  std::printf("good client: %d of %d queries answered beside %d flood connections\n", answered.load(), asked.load(),
              flooded.load());
  EXPECT_GE(flooded, floodTarget * 9 / 10);
  ASSERT_GE(asked, queries / 12) << "the good client hardly ran beside the flood";
  EXPECT_GE(answered * 100, asked * 99) << answered << " of " << asked << " answered beside " << flooded
                                        << " flood connections";
}

// Live heap bytes including the large blocks that malloc maps on their own
// (a long send queue is one of those).
size_t HeapWithMappedBlocks() {
#ifdef CW_LOAD_ASAN
  return load::LiveHeapBytes();
#else
  return load::LiveHeapBytes() + mallinfo2().hblkhd;
#endif
}

// A peer that sends queries and never reads the replies: each connection
// queues at most a few KiB of replies (the old responder took up to 16 MiB).
TEST(IdentLoad, APeerThatNeverReadsQueuesOnlyAFewKiB) {
  if (load::LiveHeapBytes() == 0) GTEST_SKIP() << "SKIPPED: the live heap cannot be measured here";
  Responder r;
  r.ident.OnClientData = nullptr;
  // A fixed receive buffer of 64 KiB (set before connecting, so the kernel
  // does not grow it): the replies soon fill it and the responder's
  // sending side.
  Peer p(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int size = 64 << 10;
  setsockopt(p.Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(r.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(p.Fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(load::Pump([&] { return r.connects == 1; }, test::kWaitBound));
  // Long replies: the blanks inside the pair are echoed. One query is one
  // receive of 512 bytes.
  const std::string query = "1" + std::string(502, ' ') + " , 6667\r\n";
  ASSERT_EQ(query.size(), 512u);
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += query;  // 32 KiB, 64 replies of 542 bytes
  const size_t heapBefore = HeapWithMappedBlocks();
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    // 8 MiB of queries: as many replies, beyond what the kernel holds for
    // the connection (a few MiB).
    for (int i = 0; i < 256 && p.SendAll(burst); ++i) ++sent;
    done = true;
  });
  load::Pump([&] { return done.load(); }, 300s);
  sender.join();
  load::Pump([] { return false; }, 50ms);
  EXPECT_EQ(sent, 256);
  const size_t heapAfter = HeapWithMappedBlocks();
  EXPECT_LT(heapAfter, heapBefore + (256u << 10)) << (heapAfter - heapBefore) << " bytes more";
  // The connection is still served once the peer reads again.
  p.Drain(200ms);
}

}  // namespace
}  // namespace cw
