#include <forms/FltkForms.h>
#include <forms/StdCtrls.h>

#include <classes/Application.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Preferences.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Editor.H>
#include <FL/fl_ask.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace cw {

namespace {

// ---- colours, fonts, labels ----

Fl_Color ToFlColor(TColor c, Fl_Color fallback) {
  if (!IsSystemColor(c)) return fl_rgb_color(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
  switch (c) {
    case clBtnFace: return FL_BACKGROUND_COLOR;
    case clWindow: return FL_BACKGROUND2_COLOR;
    case clWindowText:
    case clBtnText: return FL_FOREGROUND_COLOR;
    default: return fallback;
  }
}

bool Contains(const String& s, const char* part) { return s.find(part) != String::npos; }

Fl_Font ToFlFont(const TFont& f) {
  // FLTK's three faces; the style offsets add bold and italic.
  const String& n = f.Name();
  Fl_Font face = FL_HELVETICA;
  if (Contains(n, "Courier") || Contains(n, "Mono") || Contains(n, "Fixed"))
    face = FL_COURIER;
  else if (!Contains(n, "Sans") && (Contains(n, "Times") || Contains(n, "Serif")))
    face = FL_TIMES;
  if (f.Style().fsBold()) face += FL_BOLD;
  if (f.Style().fsItalic()) face += FL_ITALIC;
  return face;
}

Fl_Fontsize ToFlSize(const TFont& f) {
  // Designs are laid out for narrow bitmap faces; the sans face FLTK finds
  // (DejaVu Sans, as a rule) is about a tenth wider, so it is taken a tenth
  // smaller to keep captions inside their buttons.
  const int h = std::abs(f.Height());
  return h ? std::max(1, (h * 9 + 5) / 10) : FL_NORMAL_SIZE;
}

// "@" starts a symbol in an FLTK label; "@@" shows one "@".
String EscapeLabel(const String& s) {
  String out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '@') out += '@';
  }
  return out;
}

// ---- the loop ----

bool gLoopInstalled = false;

void Pump(void*);

// Arms the one timeout that runs the loop's next timer; none while nothing
// in the loop is alive (an idle window must not spin).
void Rearm() {
  Fl::remove_timeout(Pump);
  uv_loop_t* loop = Application->Loop();
  if (!uv_loop_alive(loop)) return;
  const int ms = uv_backend_timeout(loop);
  if (ms >= 0) Fl::add_timeout(ms / 1000.0, Pump);
}

void Pump(void*) {
  Application->Protect(Application, [] { uv_run(Application->Loop(), UV_RUN_NOWAIT); });
  Rearm();
}

void PumpFd(FL_SOCKET, void*) { Pump(nullptr); }

// Errors wait for FLTK's own loop: a modal box must never run inside a
// libuv callback, where its nested loop would re-enter libuv.
std::deque<String> gPendingErrors;
bool gShowingErrors = false;

void ShowPendingErrors(void*) {
  if (gShowingErrors) return;
  gShowingErrors = true;
  while (!gPendingErrors.empty()) {
    const String message = std::move(gPendingErrors.front());
    gPendingErrors.pop_front();
    fl_alert("%s", message.c_str());
  }
  gShowingErrors = false;
}

void QueueError(const String& message) {
  gPendingErrors.push_back(message);
  if (!gShowingErrors && !Fl::has_timeout(ShowPendingErrors)) Fl::add_timeout(0.0, ShowPendingErrors);
}

// Runs a model action for a widget callback: errors go to the
// application's handler, and new libuv work gets its loop step.
template <class F>
void FromWidget(TObject* sender, F&& action) {
  Application->Protect(sender, std::forward<F>(action));
  WakeLoop();
}

class FormPeer;

FormPeer* PeerOf(TControl& control);

// ---- control peers ----

class ControlPeer : public TControlPeer {
public:
  ControlPeer(TControl& control, Fl_Widget* widget) : FControl(control), FWidget(widget) {}
  ~ControlPeer() override { delete FWidget; }  // leaves its window by itself

  Fl_Widget* Widget() const noexcept { return FWidget; }
  TControl& Control() const noexcept { return FControl; }

  void Changed(TControlChange what) override;
  // Shows every value of the control.
  void ApplyAll() {
    ApplyFont();
    ApplyText();
    ApplyOptions();
  }

protected:
  virtual void ApplyFont() {
    const TFont& f = FControl.EffectiveFont();
    FWidget->labelfont(ToFlFont(f));
    FWidget->labelsize(ToFlSize(f));
    FWidget->labelcolor(ToFlColor(f.Color(), FL_FOREGROUND_COLOR));
    FWidget->redraw();
  }
  virtual void ApplyText() {}
  virtual void ApplyOptions() {}
  virtual void LinesChanged(bool /*reset*/) {}

  TControl& FControl;
  Fl_Widget* FWidget;
};

class EditPeer : public ControlPeer {
public:
  explicit EditPeer(TEdit& edit) : ControlPeer(edit, new Fl_Input(0, 0, 1, 1)), FEdit(edit) {
    Input()->when(FL_WHEN_CHANGED);
    Input()->callback(Typed, this);
    Input()->color(FL_BACKGROUND2_COLOR);
  }

protected:
  void ApplyFont() override {
    const TFont& f = FControl.EffectiveFont();
    Input()->textfont(ToFlFont(f));
    Input()->textsize(ToFlSize(f));
    Input()->textcolor(ToFlColor(f.Color(), FL_FOREGROUND_COLOR));
    Input()->redraw();
  }
  void ApplyText() override {
    const String& t = FEdit.Text();
    Input()->value(t.data(), static_cast<int>(t.size()));
  }

private:
  Fl_Input* Input() const { return static_cast<Fl_Input*>(FWidget); }
  static void Typed(Fl_Widget*, void* p) {
    auto* self = static_cast<EditPeer*>(p);
    Fl_Input* in = self->Input();
    FromWidget(&self->FEdit, [&] { self->FEdit.SetTextFromPeer(String(in->value(), in->size())); });
  }
  TEdit& FEdit;
};

class ButtonPeer : public ControlPeer {
public:
  explicit ButtonPeer(TButton& button) : ControlPeer(button, new Fl_Button(0, 0, 1, 1)), FButton(button) {
    FWidget->callback(Clicked, this);
  }

protected:
  void ApplyText() override {
    FWidget->copy_label(EscapeLabel(FButton.Caption()).c_str());
    FWidget->redraw();
  }

private:
  static void Clicked(Fl_Widget*, void* p) {
    auto* self = static_cast<ButtonPeer*>(p);
    FromWidget(&self->FButton, [&] { self->FButton.Click(); });
  }
  TButton& FButton;
};

class LabelPeer : public ControlPeer {
public:
  explicit LabelPeer(TLabel& label) : ControlPeer(label, new Fl_Box(0, 0, 1, 1)), FLabel(label) {
    FWidget->box(FL_NO_BOX);
    FWidget->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP);
  }

protected:
  void ApplyText() override {
    FWidget->copy_label(EscapeLabel(FLabel.Caption()).c_str());
    if (FWidget->parent()) FWidget->parent()->redraw();  // no box: the form paints behind it
  }

private:
  TLabel& FLabel;
};

// The memo's editor: keys that would change the text are refused while the
// memo is read-only; moving, selecting and copying still work.
//
// Lines wrap at the width of the text area. FLTK's own "wrap at bounds"
// mode rewraps the whole text after every change (over a millisecond per
// line in a log of 20 000 lines); a wrap margin of the same width looks
// the same and only rewraps what changed, so the margin is set here and
// follows the widget's width.
class MemoEditor : public Fl_Text_Editor {
public:
  explicit MemoEditor(TMemo& memo) : Fl_Text_Editor(0, 0, 1, 1), FMemo(memo) {}

  void SetWrap(bool wrap) {
    FWrap = wrap;
    FWrapWidth = -1;
    ApplyWrap();
  }

  void resize(int x, int y, int w, int h) override {
    Fl_Text_Editor::resize(x, y, w, h);
    ApplyWrap();
  }

  int handle(int event) override {
    // Tab moves to the next control, as in an edit field: leaving the key
    // unused lets the window move the focus.
    if (event == FL_KEYBOARD && Fl::event_key() == FL_Tab && !Fl::event_state(FL_CTRL)) return 0;
    if (FMemo.ReadOnly() && Refused(event)) return 1;
    return Fl_Text_Editor::handle(event);
  }

private:
  static bool Refused(int event) {
    if (event == FL_PASTE || event == FL_DND_RELEASE) return true;
    if (event != FL_KEYBOARD) return false;
    const int key = Fl::event_key();
    const bool ctrl = Fl::event_state(FL_CTRL) != 0;
    if (ctrl && (key == 'c' || key == 'a' || key == FL_Insert)) return false;
    switch (key) {
      // clang-format off
      case FL_Left: case FL_Right: case FL_Up: case FL_Down:
      case FL_Home: case FL_End: case FL_Page_Up: case FL_Page_Down: return false;
      // clang-format on
      default: return true;
    }
  }
  void ApplyWrap() {
    const int width = FWrap ? std::max(1, text_area.w) : 0;
    if (width == FWrapWidth) return;
    FWrapWidth = width;  // before wrap_mode, which resizes (and so comes back here)
    if (FWrap)
      wrap_mode(WRAP_AT_PIXEL, width);
    else
      wrap_mode(WRAP_NONE, 0);
  }

  TMemo& FMemo;
  bool FWrap = false;
  int FWrapWidth = -1;
};

// The memo shows the model's lines joined by LF (no LF after the last).
// Appends are gathered and written to the widget once per pass of FLTK's
// loop, so a burst of lines costs one update and one scroll; user edits
// only mark the model, which reads the text back when it is next used.
class MemoPeer : public ControlPeer {
public:
  explicit MemoPeer(TMemo& memo) : ControlPeer(memo, new MemoEditor(memo)), FMemo(memo) {
    FBuffer = new Fl_Text_Buffer();
    FStyles = new Fl_Text_Buffer();
    Editor()->buffer(FBuffer);
    Editor()->highlight_data(FStyles, FStyleTable, 2, 0, nullptr, nullptr);
    // Added after the editor's own: callbacks run newest first, so the
    // styles are in step before the editor measures the changed text.
    FBuffer->add_modify_callback(Modified, this);
    Editor()->color(FL_BACKGROUND2_COLOR);
    Editor()->cursor_style(Fl_Text_Display::SIMPLE_CURSOR);
    ApplyFont();  // the style table, before any text is measured with it
    FReset = true;
    Flush();
  }
  ~MemoPeer() override {
    Fl::remove_timeout(FlushLater, this);
    FBuffer->remove_modify_callback(Modified, this);
    delete FWidget;  // the editor, before the buffers it shows
    FWidget = nullptr;
    delete FBuffer;
    delete FStyles;
  }

  void Pull() override {
    Flush();
    char* text = FBuffer->text();
    FMemo.SetLinesFromPeer(text);
    std::free(text);
    FShown = FMemo.RawLines().Count();
  }

protected:
  void ApplyFont() override {
    const TFont& f = FControl.EffectiveFont();
    Editor()->textfont(ToFlFont(f));
    Editor()->textsize(ToFlSize(f));
    Editor()->textcolor(ToFlColor(f.Color(), FL_FOREGROUND_COLOR));
    FStyleTable[0] = {Editor()->textcolor(), Editor()->textfont(), Editor()->textsize(), 0};
    FStyleTable[1] = {Editor()->color(), Editor()->textfont(), Editor()->textsize(), 0};
    Editor()->redraw();
  }
  void ApplyOptions() override {
    const TScrollStyle s = FMemo.ScrollBars();
    Editor()->scrollbar_width(s == ssNone ? 0 : Fl::scrollbar_size());
    Editor()->scrollbar_align(s == ssHorizontal ? FL_ALIGN_BOTTOM
                              : s == ssVertical ? FL_ALIGN_RIGHT
                                                : FL_ALIGN_BOTTOM_RIGHT);
    Editor()->SetWrap(FMemo.WordWrap());
    Editor()->redraw();
  }
  void LinesChanged(bool reset) override {
    if (reset) FReset = true;
    if (!Fl::has_timeout(FlushLater, this)) Fl::add_timeout(0.0, FlushLater, this);
  }

private:
  MemoEditor* Editor() const { return static_cast<MemoEditor*>(FWidget); }

  static void FlushLater(void* p) { static_cast<MemoPeer*>(p)->Flush(); }

  // Brings the widget up to the model's lines.
  void Flush() {
    Fl::remove_timeout(FlushLater, this);
    const TStringList& lines = FMemo.RawLines();
    if (FShown > lines.Count()) FReset = true;
    if (!FReset && FShown == lines.Count()) return;
    FUpdating = true;
    if (FReset) {
      FBuffer->text(Join(lines, 0).c_str());
    } else {
      FBuffer->append(Join(lines, FShown).c_str());
      // The newest line is what a log reader wants to see.
      Editor()->insert_position(FBuffer->length());
      Editor()->show_insert_position();
    }
    FUpdating = false;
    FReset = false;
    FShown = lines.Count();
  }

  // Lines from..Count-1 as the widget shows them, with the LF that
  // separates them from the lines before.
  static String Join(const TStringList& lines, int from) {
    String out;
    for (int i = from; i < lines.Count(); ++i) {
      if (i > 0) out += '\n';
      out += lines[i];
    }
    // The widget takes C strings: a zero byte would cut the rest off.
    std::replace(out.begin(), out.end(), '\0', ' ');
    return out;
  }

  static void Modified(int pos, int inserted, int deleted, int, const char*, void* p) {
    auto* self = static_cast<MemoPeer*>(p);
    if (!inserted && !deleted) return;
    self->Restyle(pos, inserted, deleted);
    if (!self->FUpdating) self->FMemo.MarkEditedByUser();
  }

  // Log lines keep the CR that ends an IRC line. A Windows memo shows a CR
  // before its own line end as nothing; the font here would show a box, so
  // the CR is drawn in the background colour: it stays in the text (and in
  // the model) but is not seen.
  void Restyle(int pos, int inserted, int deleted) {
    if (deleted) FStyles->remove(pos, pos + deleted);
    if (!inserted) return;
    char* text = FBuffer->text_range(pos, pos + inserted);
    String styles(static_cast<size_t>(inserted), kPlain);
    for (int i = 0; i < inserted; ++i)
      if (text[i] == '\r') styles[static_cast<size_t>(i)] = kHidden;
    std::free(text);
    FStyles->insert(pos, styles.c_str());
  }

  static constexpr char kPlain = 'A';
  static constexpr char kHidden = 'B';

  TMemo& FMemo;
  Fl_Text_Buffer* FBuffer = nullptr;
  Fl_Text_Buffer* FStyles = nullptr;  // one style byte per text byte
  Fl_Text_Display::Style_Table_Entry FStyleTable[2] = {};
  int FShown = 0;  // model lines the widget holds
  bool FReset = false;
  bool FUpdating = false;
};

std::unique_ptr<ControlPeer> MakePeer(TControl& c) {
  if (auto* m = dynamic_cast<TMemo*>(&c)) return std::make_unique<MemoPeer>(*m);
  if (auto* e = dynamic_cast<TEdit*>(&c)) return std::make_unique<EditPeer>(*e);
  if (auto* b = dynamic_cast<TButton*>(&c)) return std::make_unique<ButtonPeer>(*b);
  if (auto* l = dynamic_cast<TLabel*>(&c)) return std::make_unique<LabelPeer>(*l);
  return nullptr;
}

// ---- the form ----

class FormWindow : public Fl_Double_Window {
public:
  FormWindow(FormPeer& peer, int x, int y, int w, int h) : Fl_Double_Window(x, y, w, h), FPeer(peer) {}
  void resize(int x, int y, int w, int h) override;

private:
  FormPeer& FPeer;
};

class FormPeer : public TFormPeer {
public:
  explicit FormPeer(TForm& form) : FForm(form) {
    Fl_Group* saved = Fl_Group::current();
    FWindow = new FormWindow(*this, form.Left(), form.Top(), std::max(1, form.ClientWidth()),
                             std::max(1, form.ClientHeight()));
    FWindow->end();
    Fl_Group::current(saved);
    // Controls keep their place and size when the window is resized; only
    // aligned controls follow the edges (Layout).
    FWindow->resizable(nullptr);
    FWindow->size_range(40, 30);
    FWindow->callback(Closing, this);
    ApplyCaption();
    ApplyColor();
  }
  ~FormPeer() override { delete FWindow; }

  TForm& Form() const noexcept { return FForm; }
  FormWindow* Window() const noexcept { return FWindow; }

  void Changed(TFormChange what) override {
    switch (what) {
      case TFormChange::Bounds:
        if (!FInResize) FWindow->resize(FForm.Left(), FForm.Top(), FForm.ClientWidth(), FForm.ClientHeight());
        Layout();
        break;
      case TFormChange::Caption: ApplyCaption(); break;
      case TFormChange::Color: ApplyColor(); break;
      case TFormChange::Font: break;  // the controls that show it are told each
      case TFormChange::Visible:
        if (FForm.Visible())
          FWindow->show();
        else
          FWindow->hide();
        break;
    }
  }

  void TabOrderChanged() override { Order(); }

  // Adds the widgets of the controls in tab order: FLTK moves the focus in
  // the order of a window's children.
  void Order() {
    std::vector<ControlPeer*> peers = Peers();
    std::stable_sort(peers.begin(), peers.end(), [](ControlPeer* a, ControlPeer* b) { return TabKey(a) < TabKey(b); });
    for (ControlPeer* p : peers) FWindow->add(p->Widget());  // add() moves a child to the end
  }

  // Places every control: aligned ones along the edges of what is left of
  // the client area (in the order top, bottom, left, right, client), the
  // others at their stored bounds. Aligned bounds are written back to the
  // controls, as they are what the form shows.
  void Layout() {
    if (FInLayout) return;
    FInLayout = true;
    int x = 0, y = 0, w = FForm.ClientWidth(), h = FForm.ClientHeight();
    std::vector<ControlPeer*> peers = Peers();
    for (TAlign a : {alTop, alBottom, alLeft, alRight, alClient}) {
      for (ControlPeer* p : peers) {
        TControl& c = p->Control();
        if (c.Align() != a) continue;
        switch (a) {
          // clang-format off
          case alTop: c.SetBounds(x, y, w, c.Height()); y += c.Height(); h -= c.Height(); break;
          case alBottom: c.SetBounds(x, y + h - c.Height(), w, c.Height()); h -= c.Height(); break;
          case alLeft: c.SetBounds(x, y, c.Width(), h); x += c.Width(); w -= c.Width(); break;
          case alRight: c.SetBounds(x + w - c.Width(), y, c.Width(), h); w -= c.Width(); break;
          // clang-format on
          default: c.SetBounds(x, y, w, h); break;
        }
      }
    }
    for (ControlPeer* p : peers) {
      const TControl& c = p->Control();
      p->Widget()->resize(c.Left(), c.Top(), std::max(0, c.Width()), std::max(0, c.Height()));
    }
    FWindow->redraw();
    FInLayout = false;
  }

  void UserResized(int x, int y, int w, int h) {
    FInResize = true;
    FForm.SetBoundsFromPeer(x, y, w, h);
    Layout();
    FInResize = false;
  }

private:
  static int TabKey(ControlPeer* p) {
    // Labels take no focus: they go first and do not disturb the order.
    auto* wc = dynamic_cast<TWinControl*>(&p->Control());
    return wc ? std::max(0, wc->TabOrder()) : -1;
  }

  std::vector<ControlPeer*> Peers() const {
    std::vector<ControlPeer*> peers;
    for (int i = 0; i < FForm.ComponentCount(); ++i)
      if (auto* c = dynamic_cast<TControl*>(FForm.Components(i)))
        if (auto* p = dynamic_cast<ControlPeer*>(c->Peer())) peers.push_back(p);
    return peers;
  }

  void ApplyCaption() { FWindow->copy_label(FForm.Caption().c_str()); }
  void ApplyColor() {
    FWindow->color(ToFlColor(FForm.Color(), FL_BACKGROUND_COLOR));
    FWindow->redraw();
  }

  // The window manager's close button, or Escape, which FLTK would take as
  // a close: only a real close hides the form.
  static void Closing(Fl_Widget*, void* p) {
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    auto* self = static_cast<FormPeer*>(p);
    self->FWindow->hide();
    self->FForm.SetVisibleFromPeer(false);
  }

  TForm& FForm;
  FormWindow* FWindow = nullptr;
  bool FInLayout = false;
  bool FInResize = false;
};

void FormWindow::resize(int x, int y, int w, int h) {
  const bool sized = w != this->w() || h != this->h();
  const bool moved = x != this->x() || y != this->y();
  Fl_Double_Window::resize(x, y, w, h);
  if (sized || moved) FPeer.UserResized(x, y, w, h);
}

FormPeer* PeerOf(TControl& control) {
  TForm* form = control.Form();
  return form ? dynamic_cast<FormPeer*>(form->Peer()) : nullptr;
}

void ControlPeer::Changed(TControlChange what) {
  switch (what) {
    case TControlChange::Bounds:
      if (FormPeer* form = PeerOf(FControl)) form->Layout();
      break;
    case TControlChange::Text: ApplyText(); break;
    case TControlChange::Font: ApplyFont(); break;
    case TControlChange::TabOrder: break;  // the form reorders
    case TControlChange::LinesAdded: LinesChanged(false); break;
    case TControlChange::LinesReset: LinesChanged(true); break;
    case TControlChange::Options: ApplyOptions(); break;
  }
}

void RequireDisplay() {
  // FLTK ends the program when it cannot open the display: ask first.
  if (!DisplayAvailable()) throw Exception("Cannot open the display; set DISPLAY to a running X server");
}

// ---- FLTK's global options ----
//
// FLTK 1.3 reads its options (Fl::option: visible focus, text drag and
// drop, tooltips, ...) from the system and the user preferences on first
// use, and opening the "options" group through its name marks the
// preferences changed: each program run rewrote ~/.fltk/fltk.org/fltk.prefs
// (and, for root, /etc/fltk/fltk.org/fltk.prefs). Here the same settings
// are read without changing anything (the group is opened by its index,
// which does not mark it) and handed to FLTK, which then does not read
// them itself. Where the library does not expose its option table, FLTK
// reads them as before.

// The group "options" of one preferences file, or -1.
int OptionsGroup(Fl_Preferences& prefs) {
  for (int i = 0; i < prefs.groups(); ++i)
    if (std::strcmp(prefs.group(i), "options") == 0) return i;
  return -1;
}

// Overwrites the options that the file sets (FLTK's own rule: a value
// below 0 or a missing key leaves the option as it is).
void ReadOptions(Fl_Preferences::Root root, unsigned char* options) {
  static const struct {
    Fl::Fl_Option Option;
    const char* Key;
  } kKeys[] = {
      {Fl::OPTION_ARROW_FOCUS, "ArrowFocus"},    {Fl::OPTION_VISIBLE_FOCUS, "VisibleFocus"},
      {Fl::OPTION_DND_TEXT, "DNDText"},          {Fl::OPTION_SHOW_TOOLTIPS, "ShowTooltips"},
      {Fl::OPTION_FNFC_USES_GTK, "FNFCUsesGTK"},
  };
  Fl_Preferences prefs(root, "fltk.org", "fltk");
  const int group = OptionsGroup(prefs);
  if (group < 0) return;
  Fl_Preferences opts(prefs, group);
  for (const auto& k : kKeys) {
    int value = -1;
    opts.get(k.Key, value, -1);
    if (value >= 0) options[k.Option] = value != 0;
  }
}

void ReadFltkOptionsOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  // Fl::options_ and Fl::options_read_ (private static members of class Fl).
  auto* table = static_cast<unsigned char*>(dlsym(RTLD_DEFAULT, "_ZN2Fl8options_E"));
  auto* read = static_cast<unsigned char*>(dlsym(RTLD_DEFAULT, "_ZN2Fl13options_read_E"));
  if (!table || !read || *read) return;
  // FLTK's defaults, then the system file, then the user's file.
  unsigned char options[Fl::OPTION_LAST] = {};
  options[Fl::OPTION_VISIBLE_FOCUS] = 1;
  options[Fl::OPTION_DND_TEXT] = 1;
  options[Fl::OPTION_SHOW_TOOLTIPS] = 1;
  options[Fl::OPTION_FNFC_USES_GTK] = 1;
  ReadOptions(Fl_Preferences::SYSTEM, options);
  ReadOptions(Fl_Preferences::USER, options);
  std::memcpy(table, options, sizeof options);
  *read = 1;
}

}  // namespace

bool DisplayAvailable() {
  if (fl_display) return true;
  // The connection that answers is kept and handed to FLTK: an X server may
  // refuse a new client for a moment after one has just closed.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Display* d = XOpenDisplay(nullptr)) {
      fl_open_display(d);
      return true;
    }
  }
  return false;
}

void CloseDisplay() {
  if (fl_display) fl_close_display();
}

void RealizeForm(TForm& form) {
  ReadFltkOptionsOnce();
  if (form.Peer()) return;
  RequireDisplay();
  auto formPeer = std::make_unique<FormPeer>(form);
  FormPeer* fp = formPeer.get();
  form.SetPeer(std::move(formPeer));
  for (int i = 0; i < form.ComponentCount(); ++i) {
    auto* control = dynamic_cast<TControl*>(form.Components(i));
    if (!control || control->Peer()) continue;
    std::unique_ptr<ControlPeer> peer = MakePeer(*control);
    if (!peer) continue;
    peer->ApplyAll();
    control->SetPeer(std::move(peer));
  }
  fp->Order();
  fp->Layout();
  if (form.Visible()) fp->Window()->show();
}

void WakeLoop() {
  if (!gLoopInstalled) return;
  Fl::remove_timeout(Pump);
  Fl::add_timeout(0.0, Pump);
}

void InstallFltkLoop() {
  if (gLoopInstalled) return;
  gLoopInstalled = true;
  Fl::add_fd(uv_backend_fd(Application->Loop()), FL_READ, PumpFd);
  Application->WakeHook = [] { WakeLoop(); };
  Application->ShowHook = [](const String& message) { QueueError(message); };
  fl_message_title_default(program_invocation_short_name);
  WakeLoop();
}

void UninstallFltkLoop() {
  if (!gLoopInstalled) return;
  gLoopInstalled = false;
  Fl::remove_fd(uv_backend_fd(Application->Loop()));
  Fl::remove_timeout(Pump);
  Fl::remove_timeout(ShowPendingErrors);
  gPendingErrors.clear();
  Application->WakeHook = nullptr;
  Application->ShowHook = nullptr;
}

void RunForms(TForm& mainForm) {
  RealizeForm(mainForm);
  InstallFltkLoop();
  mainForm.Show();
  Fl::run();
}

bool HandleEventsUntil(const std::function<bool()>& pred, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return pred();
    Fl::wait(std::min(left, 0.05));
  }
  return true;
}

Fl_Window* FormWidget(const TForm& form) {
  auto* peer = dynamic_cast<FormPeer*>(form.Peer());
  return peer ? peer->Window() : nullptr;
}

Fl_Widget* ControlWidget(const TControl& control) {
  auto* peer = dynamic_cast<ControlPeer*>(control.Peer());
  return peer ? peer->Widget() : nullptr;
}

unsigned long FormWindowId(const TForm& form) {
  auto* peer = dynamic_cast<FormPeer*>(form.Peer());
  if (!peer || !peer->Window()->shown()) return 0;
  return fl_xid(peer->Window());
}

}  // namespace cw
