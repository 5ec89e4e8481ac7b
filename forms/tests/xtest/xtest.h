// Helpers for tests that show real windows: an Xvfb server on a display
// number of its own, and xdotool driving it.
#pragma once

#include <testsupport/testsupport.h>

#include <string>
#include <vector>

namespace cw::test {

// Xvfb on the first free display number from a per-process start, with
// 800x600x24 and no TCP; stopped by PID. Sets DISPLAY for this process (and
// the children it starts) while it runs.
class Xvfb {
public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool Started() const noexcept { return FStarted; }
  const std::string& Display() const noexcept { return FDisplay; }
  // Why it did not start, for a skip message.
  const std::string& Problem() const noexcept { return FProblem; }

private:
  TempDir FDir;
  Process FProcess;
  std::string FDisplay;
  std::string FProblem;
  bool FStarted = false;
};

// Whether the programs of an X test are installed: Xvfb and xdotool.
bool HaveXTools(std::string* missing = nullptr);

// Runs xdotool with args and waits for it while FLTK and the loop keep
// running (the window must answer while xdotool talks to it). Returns
// xdotool's exit status, -1 on timeout; its output goes to *out when given.
int XdoTool(const std::vector<std::string>& args, std::string* out = nullptr,
            double timeoutSeconds = std::chrono::duration<double>(kWaitBound).count());

// Clicks at (x, y) inside the X window win (moves the pointer there first:
// without a window manager keys go to the window under the pointer).
bool ClickAt(unsigned long win, int x, int y);
// Types text into whatever has the focus.
bool TypeText(const std::string& text);
// Presses a key by its X name ("Return", "Escape", "ctrl+a").
bool PressKey(const std::string& key);
// Saves a screenshot of window win as a PNG file (ImageMagick's import).
bool Screenshot(unsigned long win, const std::string& path);

}  // namespace cw::test
