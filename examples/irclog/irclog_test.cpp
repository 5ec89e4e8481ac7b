// The example program against a real server: it registers and joins, logs
// what ii says in the channel as one line, and leaves with QUIT on SIGTERM.
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace cw::test {
namespace {

// Opening a FIFO for writing with O_NONBLOCK fails as long as nobody reads it, so the loop retries
// until ii has created the FIFO and opened it. Without the flag, open could block the test for
// good. A partial write counts as failure.
bool WriteFifo(const std::string& path, const std::string& text) {
  int fd = -1;
  RunUntil([&] { return (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Searches the whole file anew at each try, earlier lines included, so the text must be one that
// only the awaited step can produce.
bool Contains(const std::string& file, const std::string& what) {
  return RunUntil([&] { return ReadFile(file).find(what) != std::string::npos; });
}

TEST(Irclog, LogsTheChannelAndQuitsOnSigterm) {
  for (const char* program : {"ngircd", "ii"}) {
    ASSERT_TRUE(HaveProgram(program)) << program << " is not installed (./dev test installs it)";
  }
  Ngircd server;
  ASSERT_TRUE(server.Started()) << server.Log();
  TempDir dir;
  const std::string port = std::to_string(server.Port());
  const std::string log = dir.File("irclog.out");
  Process irclog({IRCLOG_PATH, "127.0.0.1", port, "logger", "#demo"}, log, dir.File("irclog.err"));
  // The \\r is the backslash and letter that Show writes for a carriage return, here at the end of
  // the channel name; the \n after the bracket is the real line end.
  ASSERT_TRUE(Contains(log, "OnJoinMsg From=[logger!~irclog@127.0.0.1] shortfrom=[logger] chan=[#demo\\r]\n"))
      << ReadFile(log);

  // Started only after irclog has joined, so that irclog is in the channel to see the peer's join.
  Process ii({"ii", "-s", "127.0.0.1", "-p", port, "-n", "peer", "-i", dir.Path()}, dir.File("ii.out"));
  const std::string serverDir = dir.Path() + "/127.0.0.1";
  ASSERT_TRUE(WriteFifo(serverDir + "/in", "/j #demo\n"));
  ASSERT_TRUE(Contains(log, "OnJoinMsg From=[peer!~peer@127.0.0.1] shortfrom=[peer] chan=[#demo\\r]\n"));
  ASSERT_TRUE(WriteFifo(serverDir + "/#demo/in", "hello logger\n"));
  EXPECT_TRUE(Contains(log,
                       "OnChannelMsg From=[peer!~peer@127.0.0.1] shortfrom=[peer] Chan=[#demo] "
                       "messages=[hello logger\\r]\n"))
      << ReadFile(log);

  ASSERT_EQ(kill(irclog.Pid(), SIGTERM), 0);
  // Status 0 also shows that irclog met neither an exception nor an OnError event on the way.
  EXPECT_EQ(irclog.Wait(kWaitBound), 0) << ReadFile(dir.File("irclog.err"));
  // ii's standard output holds the raw lines it received.
  EXPECT_TRUE(Contains(dir.File("ii.out"), ":logger!~irclog@127.0.0.1 QUIT :\"TChatwire 1.3 by K.Wrenfold\""))
      << ReadFile(dir.File("ii.out"));
}

}  // namespace
}  // namespace cw::test
