// The form: a top-level window that owns its controls and components and
// is loaded from a stored design.
#pragma once

#include <forms/Controls.h>
#include <forms/Graphics.h>

#include <classes/TypInfo.h>

#include <cstdint>
#include <memory>

namespace cw {

enum class TFormChange { Bounds, Caption, Color, Font, Visible };

class TFormPeer {
public:
  virtual ~TFormPeer() = default;
  virtual void Changed(TFormChange what) = 0;
  // A control of the form changed its place in the tab order.
  virtual void TabOrderChanged() {}
};

class TForm : public TComponent {
  CW_CLASSINFO()
public:
  explicit TForm(TComponent* AOwner);
  ~TForm() override;

  // Position of the window on the screen.
  int32_t Left() const noexcept { return FLeft; }
  void SetLeft(int32_t v);
  int32_t Top() const noexcept { return FTop; }
  void SetTop(int32_t v);
  // Size of the client area, where the controls are.
  int32_t ClientWidth() const noexcept { return FClientWidth; }
  void SetClientWidth(int32_t v);
  int32_t ClientHeight() const noexcept { return FClientHeight; }
  void SetClientHeight(int32_t v);

  const String& Caption() const noexcept { return FCaption; }
  void SetCaption(const String& v);
  TColor Color() const noexcept { return FColor; }
  void SetColor(TColor v);
  TFont& Font() noexcept { return FFont; }
  const TFont& Font() const noexcept { return FFont; }
  // Kept for designs; the window never shows scroll bars of its own.
  bool AutoScroll() const noexcept { return FAutoScroll; }
  void SetAutoScroll(bool v) noexcept { FAutoScroll = v; }
  // The resolution the design was made at; positions are taken as stored.
  int32_t PixelsPerInch() const noexcept { return FPixelsPerInch; }
  void SetPixelsPerInch(int32_t v) noexcept { FPixelsPerInch = v; }

  // Whether the window is shown (always false without a realisation).
  bool Visible() const noexcept { return FVisible; }
  void SetVisible(bool v);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  void Close() { SetVisible(false); }

  // Realisation: the peer that shows the form (owned), or null.
  TFormPeer* Peer() const noexcept { return FPeer.get(); }
  void SetPeer(std::unique_ptr<TFormPeer> peer);
  // Removes the peers of the form and of its controls.
  void DestroyPeers() noexcept;

  // Peer side: the window was moved, resized or closed by the user.
  void SetBoundsFromPeer(int32_t left, int32_t top, int32_t clientWidth, int32_t clientHeight);
  void SetVisibleFromPeer(bool v) noexcept { FVisible = v; }

  // Called by a control whose tab order changed.
  void ControlTabOrderChanged();

protected:
  // Applies a stored design to this form: its own values, and the
  // components it owns, created by class name and stored in the published
  // fields; events are bound to the published methods.
  void LoadDesign(const String& json);

private:
  void Changed(TFormChange what) {
    if (FPeer) FPeer->Changed(what);
  }
  void FontChanged();

  int32_t FLeft = 0, FTop = 0, FClientWidth = 0, FClientHeight = 0;
  String FCaption;
  TColor FColor = clBtnFace;
  TFont FFont;
  bool FAutoScroll = true;
  int32_t FPixelsPerInch = 96;
  bool FVisible = false;
  std::unique_ptr<TFormPeer> FPeer;
};

}  // namespace cw
