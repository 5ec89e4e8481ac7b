// Testbed end to end in a real X server: Xvfb shows the window, ngircd is
// the server and ii a second, real client on loopback. xdotool clicks
// "Connect", types a message into the message field, clicks "Join" and
// "Send Channel Msg"; ii receives the message and its reply shows in the
// memo. A screenshot is kept next to the test program.
#include <gtest/gtest.h>

#include "demo_fixture.h"
#include "xtest.h"

#include <forms/FltkForms.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <FL/Fl.H>

namespace cw::test {
namespace {

bool Events(const std::function<bool()>& pred, double seconds) { return HandleEventsUntil(pred, seconds); }
// The shared bound of a wait, in the seconds that FLTK's loop takes.
double Seconds(std::chrono::milliseconds bound) { return std::chrono::duration<double>(bound).count(); }
const double kWait = Seconds(kWaitBound);

// ii: a FIFO per server and channel to write to, a file to read.
class Ii {
public:
  Ii(int port, const std::string& nick) : FNick(nick) {
    FServerDir = FDir.File("127.0.0.1");
    FProcess = Process({"ii", "-s", "127.0.0.1", "-p", std::to_string(port), "-n", nick, "-i", FDir.Path()},
                       FDir.File("ii.log"), FDir.File("ii.log"));
  }
  // Writes a line into a FIFO of ii, once ii has opened it.
  bool Write(const std::string& fifo, const std::string& line) {
    return Events(
        [&] {
          const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd < 0) return false;
          const std::string text = line + "\n";
          const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
          close(fd);
          return ok;
        },
        kWait);
  }
  std::string ChannelDir(const std::string& channel) const { return FServerDir + "/" + channel; }
  std::string ChannelOut(const std::string& channel) const { return ReadFile(ChannelDir(channel) + "/out"); }
  // Joins, repeating the command until the server confirms (ii may not be
  // registered yet at first).
  bool Join(const std::string& channel) {
    for (const auto until = std::chrono::steady_clock::now() + kWaitBound; std::chrono::steady_clock::now() < until;) {
      if (!Write(FServerDir + "/in", "/j " + channel)) return false;
      if (Events([&] { return ChannelOut(channel).find("has joined") != std::string::npos; }, 1)) return true;
    }
    return false;
  }
  std::string Log() const { return ReadFile(FDir.File("ii.log")); }

private:
  TempDir FDir;
  std::string FNick;
  std::string FServerDir;
  Process FProcess;
};

// The middle of a control, in window coordinates.
int MidX(const TControl& c) { return c.Left() + c.Width() / 2; }
int MidY(const TControl& c) { return c.Top() + c.Height() / 2; }

bool MemoHas(TForm1& form, const std::string& text) {
  for (const String& line : form.Memo1->Lines()->List())
    if (line.find(text) != String::npos) return true;
  return false;
}

TEST(TestbedWindow, ConnectJoinSendAndReplyThroughTheRealWindow) {
  std::string missing;
  if (!HaveXTools(&missing)) GTEST_SKIP() << "missing for the window test: " << missing;
  for (const char* p : {"ngircd", "ii"})
    if (!HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  Xvfb x;
  if (!x.Started()) GTEST_SKIP() << x.Problem();

  Ngircd server;
  ASSERT_TRUE(server.Started()) << server.Log();
  Ii ii(server.Port(), "iibot");
  ASSERT_TRUE(ii.Join("#mychannel")) << ii.Log();

  auto form = MakeForm(DesignWith({{"irc1", "IrcAddr", "127.0.0.1"},
                                   {"irc1", "IrcPort", std::to_string(server.Port())},
                                   {"ident1", "ListenAddr", "127.0.0.1"},
                                   {"ident1", "ListenPort", std::to_string(FreePort())}}));
  std::vector<std::string> errors;
  Application->ShowHook = nullptr;
  InstallFltkLoop();
  Application->OnException = [&](TObject*, const std::exception& e) { errors.push_back(e.what()); };
  RealizeForm(*form);
  form->Show();
  ASSERT_TRUE(Events([&] { return FormWindowId(*form) != 0; }, kWait));
  Events([] { return false; }, 0.3);
  const unsigned long win = FormWindowId(*form);

  ASSERT_TRUE(ClickAt(win, MidX(*form->Button3), MidY(*form->Button3)));
  ASSERT_TRUE(Events([&] { return MemoHas(*form, "CONNECTED!"); }, kWait)) << form->Memo1->Lines()->Text();
  EXPECT_TRUE(errors.empty()) << errors.front();

  // The message field: click into it, select what it holds, type over it.
  const std::string message = "hello from Testbed";
  ASSERT_TRUE(ClickAt(win, MidX(*form->Edit1), MidY(*form->Edit1)));
  ASSERT_TRUE(PressKey("ctrl+a"));
  ASSERT_TRUE(TypeText(message));
  ASSERT_TRUE(Events([&] { return form->Edit1->Text() == message; }, kWait)) << form->Edit1->Text();

  // Join (again, until the server has registered us), then send.
  bool joined = false;
  for (const auto until = std::chrono::steady_clock::now() + kWaitBound;
       !joined && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(ClickAt(win, MidX(*form->Button1), MidY(*form->Button1)));
    joined = Events([&] { return MemoHas(*form, "[JOIN] Tattle1!"); }, 1);
  }
  ASSERT_TRUE(joined) << form->Memo1->Lines()->Text();
  ASSERT_TRUE(ClickAt(win, MidX(*form->Button8), MidY(*form->Button8)));
  ASSERT_TRUE(
      Events([&] { return ii.ChannelOut("#mychannel").find("<Tattle1> " + message) != std::string::npos; }, kWait))
      << ii.ChannelOut("#mychannel");

  // ii answers in the channel; the window logs it.
  ASSERT_TRUE(ii.Write(ii.ChannelDir("#mychannel") + "/in", "hi Tattle1, this is ii"));
  ASSERT_TRUE(Events([&] { return MemoHas(*form, "[#mychannel]  <iibot> hi Tattle1, this is ii"); }, kWait))
      << form->Memo1->Lines()->Text();
  EXPECT_EQ((*form->Memo1->Lines())[0], "Memo1");
  EXPECT_TRUE(errors.empty()) << errors.front();

  Events([] { return false; }, 0.3);  // the memo widget shows the last line
  EXPECT_TRUE(Screenshot(win, "testbed_x_test.png"));

  form.reset();  // says QUIT
  Application->ProcessMessages();
  Application->OnException = nullptr;
  UninstallFltkLoop();
  CloseDisplay();
}

}  // namespace
}  // namespace cw::test
