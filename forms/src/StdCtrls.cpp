/*
 * Models the memo, edit, button and label controls and announces their changes to whatever shows
 * them. The memo's text can be edited in its widget without the model being updated at once, so
 * access through TMemoLines first calls Sync to fetch pending edits. Edits made by the user in a
 * TEdit arrive through a separate setter that does not announce them back.
 */
#include <forms/StdCtrls.h>

#include "SetIfChanged.h"

namespace cw {

// ---- TMemoLines ----

int TMemoLines::Count() const {
  FMemo.Sync();
  return FMemo.FLines.Count();
}

const String& TMemoLines::Strings(int i) const {
  FMemo.Sync();
  return FMemo.FLines.Strings(i);
}

int TMemoLines::Add(const String& s) {
  // Sync comes first so that the new line lands behind anything just typed. With two lines stored
  // and a third typed but not yet pulled, the new line gets index 3.
  FMemo.Sync();
  const int index = FMemo.FLines.Add(s);
  // LinesAdded tells the peer that lines were only appended; the operations that replace the
  // content send LinesReset.
  FMemo.Changed(TControlChange::LinesAdded);
  return index;
}

void TMemoLines::Clear() {
  FMemo.Sync();
  FMemo.FLines.Clear();
  FMemo.Changed(TControlChange::LinesReset);
}

String TMemoLines::Text() const {
  FMemo.Sync();
  return FMemo.FLines.Text();
}

void TMemoLines::SetText(const String& text) {
  FMemo.Sync();
  FMemo.FLines.SetText(text);
  FMemo.Changed(TControlChange::LinesReset);
}

void TMemoLines::Assign(const TStringList* source) {
  FMemo.Sync();
  FMemo.FLines.Assign(source);
  FMemo.Changed(TControlChange::LinesReset);
}

const TStringList& TMemoLines::List() const {
  // The result is the memo's own list, not a copy. It shows later typing only after another call
  // that syncs.
  FMemo.Sync();
  return FMemo.FLines;
}

// ---- TMemo ----

TMemo::TMemo(TComponent* AOwner) : TWinControl(AOwner) { SetBounds(0, 0, 185, 89); }

// Const because reading the lines must be able to trigger it, although it may refresh the model.
void TMemo::Sync() const {
  if (!FEdited) return;
  TMemo& self = const_cast<TMemo&>(*this);
  // Cleared before Pull, so a nested Sync during the pull returns at once instead of pulling
  // again.
  self.FEdited = false;
  if (TControlPeer* peer = Peer()) peer->Pull();
}

// Replaces the lines without raising Changed, since the text came from the widget. Only LF splits,
// so a CR before it stays in the line. "a\n\nb" gives "a", "" and "b"; "a\n" gives "a" and "".
void TMemo::SetLinesFromPeer(const String& text) {
  // The shown text has no line end after its last line: every LF starts a
  // new line, and an empty text is no line at all.
  FLines.Clear();
  if (text.empty()) return;
  size_t start = 0;
  for (;;) {
    const size_t lf = text.find('\n', start);
    // No further LF: the rest is the last line, even when it is empty.
    if (lf == String::npos) {
      FLines.Add(text.substr(start));
      return;
    }
    FLines.Add(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// Goes through the line access object rather than straight to FLines, so pending edits are pulled
// before the list is read.
const TStringList* TMemo::LinesList() const { return &FLinesAccess.List(); }

void TMemo::SetLinesList(const TStringList* lines) { FLinesAccess.Assign(lines); }

void TMemo::SetReadOnly(bool v) {
  if (SetIfChanged(FReadOnly, v)) Changed(TControlChange::Options);
}

void TMemo::SetWordWrap(bool v) {
  if (SetIfChanged(FWordWrap, v)) Changed(TControlChange::Options);
}

void TMemo::SetScrollBars(TScrollStyle v) {
  if (SetIfChanged(FScrollBars, v)) Changed(TControlChange::Options);
}

const TClassInfo& TMemo::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TMemo>("TMemo", &TWinControl::StaticClassInfo())
                                     .List("Lines", &TMemo::LinesList, &TMemo::SetLinesList)
                                     .Property("ReadOnly", &TMemo::ReadOnly, &TMemo::SetReadOnly)
                                     .Enum("ScrollBars", &TMemo::ScrollBars, &TMemo::SetScrollBars,
                                           {"ssNone", "ssHorizontal", "ssVertical", "ssBoth"})
                                     .Property("WordWrap", &TMemo::WordWrap, &TMemo::SetWordWrap)
                                     .Build();
  return info;
}

// ---- TEdit ----

TEdit::TEdit(TComponent* AOwner) : TWinControl(AOwner) { SetBounds(0, 0, 121, 21); }

void TEdit::SetText(const String& v) {
  // Setting the text it already has neither touches the peer nor fires OnChange.
  if (!SetIfChanged(FText, v)) return;
  Changed(TControlChange::Text);
  if (OnChange) OnChange(this);
}

// Like SetText but without Changed, so the text is not pushed back into the widget it came from.
// OnChange still fires, so a handler hears of typing and of changes by code alike.
void TEdit::SetTextFromPeer(const String& v) {
  if (!SetIfChanged(FText, v)) return;
  if (OnChange) OnChange(this);
}

const TClassInfo& TEdit::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TEdit>("TEdit", &TWinControl::StaticClassInfo())
                                     .Property("Text", &TEdit::Text, &TEdit::SetText)
                                     .Event("OnChange", &TEdit::OnChange)
                                     .Build();
  return info;
}

// ---- TButton ----

TButton::TButton(TComponent* AOwner) : TWinControl(AOwner) { SetBounds(0, 0, 75, 25); }

void TButton::SetCaption(const String& v) {
  if (SetIfChanged(FCaption, v)) Changed(TControlChange::Text);
}

void TButton::Click() {
  // A button without a handler ignores the click.
  if (OnClick) OnClick(this);
}

const TClassInfo& TButton::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TButton>("TButton", &TWinControl::StaticClassInfo())
                                     .Property("Caption", &TButton::Caption, &TButton::SetCaption)
                                     .Event("OnClick", &TButton::OnClick)
                                     .Build();
  return info;
}

// ---- TLabel ----

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner) { SetBounds(0, 0, 65, 13); }

void TLabel::SetCaption(const String& v) {
  if (SetIfChanged(FCaption, v)) Changed(TControlChange::Text);
}

const TClassInfo& TLabel::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TLabel>("TLabel", &TControl::StaticClassInfo())
                                     .Property("Caption", &TLabel::Caption, &TLabel::SetCaption)
                                     .Build();
  return info;
}

namespace {
// Constructed during static initialisation, which puts the four classes into the registry without
// an explicit call from the program.
struct Registration {
  Registration() {
    RegisterClass(TMemo::StaticClassInfo());
    RegisterClass(TEdit::StaticClassInfo());
    RegisterClass(TButton::StaticClassInfo());
    RegisterClass(TLabel::StaticClassInfo());
  }
} registration;
}  // namespace

}  // namespace cw
