// The base of the visual controls: position, size, alignment, font, and the
// link to a window-toolkit realisation (a "peer") that shows the control.
//
// A control is a model first: every property lives in the control and works
// without a display. When a toolkit realises the control it attaches a peer;
// the control then tells the peer what changed, and the peer writes what the
// user does back into the control.
#pragma once

#include <forms/Graphics.h>

#include <classes/TypInfo.h>

#include <cstdint>
#include <memory>

namespace cw {

class TForm;

// How a control follows the edges of its form's client area.
enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// What changed in a control, for its peer.
enum class TControlChange {
  Bounds,      // Left, Top, Width, Height or Align
  Text,        // Caption or Text
  Font,        // the effective font
  TabOrder,    // place in the tab order
  LinesAdded,  // a memo got lines at its end
  LinesReset,  // a memo's lines were replaced
  Options,     // another look-and-feel property (read-only, wrapping, ...)
};

class TControlPeer {
public:
  virtual ~TControlPeer() = default;
  virtual void Changed(TControlChange what) = 0;
  // Writes what the user changed in the widget back into the control, for
  // controls that update their model lazily (the memo).
  virtual void Pull() {}
};

class TControl : public TComponent {
  CW_CLASSINFO()
public:
  explicit TControl(TComponent* AOwner);
  ~TControl() override;

  int32_t Left() const noexcept { return FLeft; }
  void SetLeft(int32_t v) { SetBounds(v, FTop, FWidth, FHeight); }
  int32_t Top() const noexcept { return FTop; }
  void SetTop(int32_t v) { SetBounds(FLeft, v, FWidth, FHeight); }
  int32_t Width() const noexcept { return FWidth; }
  void SetWidth(int32_t v) { SetBounds(FLeft, FTop, v, FHeight); }
  int32_t Height() const noexcept { return FHeight; }
  void SetHeight(int32_t v) { SetBounds(FLeft, FTop, FWidth, v); }
  void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height);

  TAlign Align() const noexcept { return FAlign; }
  void SetAlign(TAlign v);

  // The control's own font. Changing it turns ParentFont off, as it means
  // the control no longer looks like its form.
  TFont& Font() noexcept { return FFont; }
  const TFont& Font() const noexcept { return FFont; }
  // True: the control shows its form's font instead of its own.
  bool ParentFont() const noexcept { return FParentFont; }
  void SetParentFont(bool v);
  // The font the control is shown with.
  const TFont& EffectiveFont() const;

  // The form that owns the control, or null.
  TForm* Form() const;

  // Realisation: the peer that shows the control (owned), or null.
  TControlPeer* Peer() const noexcept { return FPeer.get(); }
  void SetPeer(std::unique_ptr<TControlPeer> peer);
  void DestroyPeer() noexcept { FPeer.reset(); }

  // Called by the form when its font changed.
  void ParentFontChanged();

protected:
  void Changed(TControlChange what) {
    if (FPeer) FPeer->Changed(what);
  }

private:
  int32_t FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;
  TAlign FAlign = alNone;
  TFont FFont;
  bool FParentFont = true;
  std::unique_ptr<TControlPeer> FPeer;
};

// A control that can take the keyboard focus, in its form's tab order.
class TWinControl : public TControl {
  CW_CLASSINFO()
public:
  using TControl::TControl;

  int32_t TabOrder() const noexcept { return FTabOrder; }
  void SetTabOrder(int32_t v);

private:
  int32_t FTabOrder = -1;
};

}  // namespace cw
