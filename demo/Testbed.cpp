// Testbed: creates the main window from its stored design and runs the
// message loop until the window is closed.
#include "Unit1.h"

#include <classes/Application.h>
#include <forms/FltkForms.h>

#include <uv.h>

#include <csignal>
#include <cstdio>

namespace {

// SIGTERM and SIGINT close the window like its close button, so the
// components still say goodbye (QUIT) before the program ends.
class CloseOnSignals {
public:
  CloseOnSignals() {
    for (size_t i = 0; i < 2; ++i) {
      uv_signal_init(cw::Application->Loop(), &FSignals[i]);
      // Kept referenced: libuv only watches a loop that is alive, and the
      // watch costs nothing while no signal comes (no timer is armed).
      uv_signal_start(&FSignals[i], Close, i == 0 ? SIGTERM : SIGINT);
    }
  }
  ~CloseOnSignals() {
    for (uv_signal_t& s : FSignals) uv_close(reinterpret_cast<uv_handle_t*>(&s), nullptr);
    cw::Application->ProcessMessages();
  }

private:
  static void Close(uv_signal_t*, int) {
    if (Form1) Form1->Close();
  }
  uv_signal_t FSignals[2];
};

}  // namespace

int main() {
  if (!cw::DisplayAvailable()) {
    std::fprintf(stderr, "Testbed: cannot open the display; set DISPLAY to a running X server\n");
    return 1;
  }
  try {
    Form1 = new TForm1(cw::Application);
  } catch (const cw::Exception& e) {
    std::fprintf(stderr, "Testbed: %s\n", e.Message().c_str());
    return 1;
  }
  {
    CloseOnSignals signals;
    cw::RunForms(*Form1);
    // Closing the window ends the program: the window's components go with
    // it (a connected client says QUIT), and the loop finishes their closing.
    delete Form1;
    Form1 = nullptr;
    cw::UninstallFltkLoop();
    cw::Application->ProcessMessages();
  }
  return 0;
}
