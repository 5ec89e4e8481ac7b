/*
 * Holds the base state of the visual controls and reports changes to whatever peer shows them. A
 * setter stores the value first and then calls Changed, so a peer reading the model back sees the
 * new state. Fonts either follow the owning form or stand alone, and FParentFont decides which.
 * The form is found through the owner, so a control owned by something else works without one.
 */
#include <forms/Controls.h>
#include <forms/Forms.h>

#include "SetIfChanged.h"

namespace cw {

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {
  // Copied before OnChange is set, so this first copy cannot clear FParentFont.
  if (TForm* form = Form()) FFont.Assign(form->Font());
  FFont.OnChange = [this] {
    FParentFont = false;
    Changed(TControlChange::Font);
  };
}

TControl::~TControl() {
  // The peer's widget goes first, while the control is still whole.
  FPeer.reset();
}

void TControl::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
  // Unchanged bounds notify nobody, so a layout pass may write the same bounds back freely.
  if (left == FLeft && top == FTop && width == FWidth && height == FHeight) return;
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
  Changed(TControlChange::Bounds);
}

void TControl::SetAlign(TAlign v) {
  // Reported as Bounds because a new alignment means the form must be laid out again.
  if (SetIfChanged(FAlign, v)) Changed(TControlChange::Bounds);
}

void TControl::SetParentFont(bool v) {
  // Switching to false changes nothing visible: ParentFontChanged returns at once and the last
  // copied font stays.
  if (SetIfChanged(FParentFont, v)) ParentFontChanged();
}

void TControl::ParentFontChanged() {
  if (!FParentFont) return;
  // Keep the own font equal to the form's, as it would be shown; the copy
  // must not count as a change of the control's own font.
  if (TForm* form = Form()) {
    auto onChange = std::move(FFont.OnChange);
    FFont.Assign(form->Font());
    FFont.OnChange = std::move(onChange);
  }
  Changed(TControlChange::Font);
}

const TFont& TControl::EffectiveFont() const {
  if (FParentFont)
    if (const TForm* form = Form()) return form->Font();
  return FFont;
}

TForm* TControl::Form() const { return dynamic_cast<TForm*>(Owner()); }

void TControl::SetPeer(std::unique_ptr<TControlPeer> peer) { FPeer = std::move(peer); }

const TClassInfo& TControl::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TControl>("TControl", &TComponent::StaticClassInfo())
          .Property("Left", &TControl::Left, &TControl::SetLeft)
          .Property("Top", &TControl::Top, &TControl::SetTop)
          .Property("Width", &TControl::Width, &TControl::SetWidth)
          .Property("Height", &TControl::Height, &TControl::SetHeight)
          .Enum("Align", &TControl::Align, &TControl::SetAlign,
                {"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"})
          .Object("Font", static_cast<TFont& (TControl::*)()>(&TControl::Font), TFont::StaticClassInfo())
          .Property("ParentFont", &TControl::ParentFont, &TControl::SetParentFont)
          .Build();
  return info;
}

void TWinControl::SetTabOrder(int32_t v) {
  // An equal value returns here, before the form reorders its widgets.
  if (!SetIfChanged(FTabOrder, v)) return;
  Changed(TControlChange::TabOrder);
  if (TForm* form = Form()) form->ControlTabOrderChanged();
}

const TClassInfo& TWinControl::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TWinControl>("TWinControl", &TControl::StaticClassInfo())
                                     .Property("TabOrder", &TWinControl::TabOrder, &TWinControl::SetTabOrder)
                                     .Build();
  return info;
}

}  // namespace cw
