#include "xtest.h"

#include <forms/FltkForms.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

// fontconfig keeps the patterns of the fonts it matched for the life of the
// process (Xft's cache); they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace cw::test {

namespace {
const double kWaitSeconds = std::chrono::duration<double>(kWaitBound).count();

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Runs a child to its end while FLTK handles events.
int RunChild(const std::vector<std::string>& argv, const std::string& outFile, double timeoutSeconds) {
  Process p(argv, outFile, outFile);
  int status = -1;
  HandleEventsUntil(
      [&] {
        status = p.Wait(std::chrono::milliseconds(1));
        return status != -1;
      },
      timeoutSeconds);
  return status;
}
}  // namespace

bool HaveXTools(std::string* missing) {
  std::string m;
  for (const char* p : {"Xvfb", "xdotool"})
    if (!HaveProgram(p)) m += std::string(m.empty() ? "" : ", ") + p;
  if (missing) *missing = m;
  return m.empty();
}

Xvfb::Xvfb() {
  if (!HaveProgram("Xvfb")) {
    FProblem = "Xvfb is not installed";
    return;
  }
  // A start that differs per process keeps parallel test programs apart;
  // a lock file or socket means the number is taken.
  const int start = 100 + static_cast<int>(getpid() % 400) * 2;
  for (int n = start; n < start + 40; ++n) {
    const std::string num = std::to_string(n);
    if (Exists("/tmp/.X" + num + "-lock") || Exists("/tmp/.X11-unix/X" + num)) continue;
    const std::string log = FDir.File("xvfb-" + num + ".log");
    // -terminate: the server ends when its last client goes, so a test
    // program that dies does not leave it behind.
    Process p({"Xvfb", ":" + num, "-screen", "0", "800x600x24", "-nolisten", "tcp", "-terminate"}, log, log);
    WaitUntil([&] { return !p.Running() || Exists("/tmp/.X11-unix/X" + num); });
    if (!p.Running() || !Exists("/tmp/.X11-unix/X" + num)) {
      FProblem = "Xvfb did not start: " + ReadFile(log);
      continue;  // another process took the number first
    }
    FDisplay = ":" + num;
    setenv("DISPLAY", FDisplay.c_str(), 1);
    // The socket can appear a moment before the server accepts clients.
    WaitUntil([] { return DisplayAvailable(); });
    FProcess = std::move(p);
    FStarted = DisplayAvailable();
    if (!FStarted) FProblem = "Xvfb does not accept clients";
    return;
  }
}

Xvfb::~Xvfb() {
  FProcess.Stop();
  if (FStarted) unsetenv("DISPLAY");
}

int XdoTool(const std::vector<std::string>& args, std::string* out, double timeoutSeconds) {
  TempDir dir;
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string outFile = dir.File("out");
  const int status = RunChild(argv, outFile, timeoutSeconds);
  if (out) *out = ReadFile(outFile);
  return status;
}

bool ClickAt(unsigned long win, int x, int y) {
  return XdoTool({"mousemove", "--window", std::to_string(win), std::to_string(x), std::to_string(y), "click", "1"}) ==
         0;
}

bool TypeText(const std::string& text) { return XdoTool({"type", "--delay", "20", text}) == 0; }

bool PressKey(const std::string& key) { return XdoTool({"key", key}) == 0; }

bool Screenshot(unsigned long win, const std::string& path) {
  return RunChild({"import", "-window", std::to_string(win), path}, "", kWaitSeconds) == 0;
}

}  // namespace cw::test
