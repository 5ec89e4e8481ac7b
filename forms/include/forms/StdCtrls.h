// The standard controls: a multi-line text (TMemo), a single-line edit
// field (TEdit), a push button (TButton) and a static label (TLabel).
#pragma once

#include <forms/Controls.h>

#include <classes/Classes.h>

namespace cw {

class TMemo;

// The lines of a memo. Reads see what the user typed into the shown memo;
// Add appends a line at the end (and the shown memo scrolls to it).
class TMemoLines {
public:
  explicit TMemoLines(TMemo& memo) : FMemo(memo) {}
  TMemoLines(const TMemoLines&) = delete;
  TMemoLines& operator=(const TMemoLines&) = delete;

  int Count() const;
  const String& Strings(int i) const;
  const String& operator[](int i) const { return Strings(i); }
  // Appends s as the last line; returns its index.
  int Add(const String& s);
  void Clear();
  // The lines, each followed by LF; SetText replaces them (split at LF).
  String Text() const;
  void SetText(const String& text);
  void Assign(const TStringList* source);
  // The lines as a list (read-only).
  const TStringList& List() const;

private:
  TMemo& FMemo;
};

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

class TMemo : public TWinControl {
  CW_CLASSINFO()
public:
  explicit TMemo(TComponent* AOwner);

  TMemoLines* Lines() noexcept { return &FLinesAccess; }
  const TMemoLines* Lines() const noexcept { return &FLinesAccess; }

  bool ReadOnly() const noexcept { return FReadOnly; }
  void SetReadOnly(bool v);
  bool WordWrap() const noexcept { return FWordWrap; }
  void SetWordWrap(bool v);
  TScrollStyle ScrollBars() const noexcept { return FScrollBars; }
  void SetScrollBars(TScrollStyle v);

  // For the published property Lines (a design stores the lines as a list).
  const TStringList* LinesList() const;
  void SetLinesList(const TStringList* lines);

  // Peer side: the user edited the shown text; the lines are read back
  // from the peer before the next use.
  void MarkEditedByUser() noexcept { FEdited = true; }
  // Peer side: replaces the lines with what the widget shows, telling the
  // peer nothing (it already shows them).
  void SetLinesFromPeer(const String& text);
  // The model's lines, without reading back user edits (for the peer).
  const TStringList& RawLines() const noexcept { return FLines; }

private:
  friend class TMemoLines;
  // Reads back user edits, if any, so the lines are current.
  void Sync() const;

  TStringList FLines;
  TMemoLines FLinesAccess{*this};
  bool FReadOnly = false;
  bool FWordWrap = true;
  TScrollStyle FScrollBars = ssNone;
  bool FEdited = false;
};

class TEdit : public TWinControl {
  CW_CLASSINFO()
public:
  explicit TEdit(TComponent* AOwner);

  const String& Text() const noexcept { return FText; }
  void SetText(const String& v);

  // Fired after the text changed, by code or by the user.
  TNotifyEvent OnChange;

  // Peer side: the user changed the text.
  void SetTextFromPeer(const String& v);

private:
  String FText;
};

class TButton : public TWinControl {
  CW_CLASSINFO()
public:
  explicit TButton(TComponent* AOwner);

  const String& Caption() const noexcept { return FCaption; }
  void SetCaption(const String& v);

  // Does what a click of the user does: fires OnClick.
  void Click();

  TNotifyEvent OnClick;

private:
  String FCaption;
};

class TLabel : public TControl {
  CW_CLASSINFO()
public:
  explicit TLabel(TComponent* AOwner);

  const String& Caption() const noexcept { return FCaption; }
  void SetCaption(const String& v);

private:
  String FCaption;
};

}  // namespace cw
