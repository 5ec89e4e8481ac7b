// The FLTK realisation of forms: shows a form and its controls as FLTK
// widgets at their stored positions and sizes, keeps the widgets and the
// models in step both ways, and runs the application's libuv loop on the
// GUI thread inside FLTK's loop.
//
// Nothing here is needed to use the models: without a display a form and
// its controls work unchanged, only nothing is shown.
#pragma once

#include <forms/Forms.h>

#include <functional>

class Fl_Widget;
class Fl_Window;

namespace cw {

class TControl;

// Whether an X server can be reached at $DISPLAY. The connection that
// answers is kept for FLTK.
bool DisplayAvailable();
// Closes FLTK's display connection, if one is open (before the X server
// goes away, say).
void CloseDisplay();

// Creates the window of form and the widgets of the controls it owns (once;
// controls created later are not shown). Raises Exception when there is no
// display.
void RealizeForm(TForm& form);

// Lets FLTK's loop carry Application's loop: FLTK watches the loop's
// backend descriptor and re-arms one timeout from the loop's next timer.
// Errors that reach Application->ShowException are shown in a message box
// (after the notification that raised them has returned). Idempotent.
void InstallFltkLoop();
void UninstallFltkLoop();

// Runs one step of Application's loop as soon as FLTK is back in its own
// loop. GUI code calls it after starting libuv work (the widget callbacks
// of this layer do it themselves), since libuv only watches new sockets
// from inside a loop step.
void WakeLoop();

// Shows mainForm and runs FLTK's loop until every window is closed.
void RunForms(TForm& mainForm);

// Handles FLTK events and loop steps for at most seconds, or until pred()
// holds; returns pred()'s last value. For tests and scripted runs.
bool HandleEventsUntil(const std::function<bool()>& pred, double seconds);

// The X window of a shown form; 0 when not shown.
unsigned long FormWindowId(const TForm& form);

// The FLTK widgets that show a realised form and control (null before
// realisation), for code that needs the toolkit itself.
Fl_Window* FormWidget(const TForm& form);
Fl_Widget* ControlWidget(const TControl& control);

}  // namespace cw
