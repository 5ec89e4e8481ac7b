/*
 * Holds a form's bounds, caption, colour, font and visibility, and announces each change as a
 * TFormChange. Setters stay silent when the value is already stored, and values reported by the
 * peer are stored without an announcement. Controls are reached by walking the owned components,
 * both to drop their peers and to pass on a font change.
 */
#include <forms/Forms.h>

#include "SetIfChanged.h"

#include <classes/Design.h>

namespace cw {

TForm::TForm(TComponent* AOwner) : TComponent(AOwner) {
  FFont.OnChange = [this] { FontChanged(); };
}

TForm::~TForm() {
  // Widgets go before the controls they show, and the controls (owned
  // components) are destroyed by the base class after this.
  DestroyPeers();
}

void TForm::DestroyPeers() noexcept {
  // Owned components that are not controls, such as a timer, fail the cast and are skipped. The
  // form's own peer goes last, once no control peer is left.
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* control = dynamic_cast<TControl*>(Components(i))) control->DestroyPeer();
  FPeer.reset();
}

void TForm::SetPeer(std::unique_ptr<TFormPeer> peer) { FPeer = std::move(peer); }

void TForm::LoadDesign(const String& json) { ReadDesign(*this, json); }

void TForm::SetLeft(int32_t v) {
  if (SetIfChanged(FLeft, v)) Changed(TFormChange::Bounds);
}

void TForm::SetTop(int32_t v) {
  if (SetIfChanged(FTop, v)) Changed(TFormChange::Bounds);
}

void TForm::SetClientWidth(int32_t v) {
  if (SetIfChanged(FClientWidth, v)) Changed(TFormChange::Bounds);
}

void TForm::SetClientHeight(int32_t v) {
  if (SetIfChanged(FClientHeight, v)) Changed(TFormChange::Bounds);
}

// Stores what the peer already shows, so no Changed is raised that would send it back. After a
// reported width of 400, SetClientWidth(400) finds nothing to do.
void TForm::SetBoundsFromPeer(int32_t left, int32_t top, int32_t clientWidth, int32_t clientHeight) {
  FLeft = left;
  FTop = top;
  FClientWidth = clientWidth;
  FClientHeight = clientHeight;
}

void TForm::SetCaption(const String& v) {
  if (SetIfChanged(FCaption, v)) Changed(TFormChange::Caption);
}

void TForm::SetColor(TColor v) {
  if (SetIfChanged(FColor, v)) Changed(TFormChange::Color);
}

void TForm::SetVisible(bool v) {
  if (SetIfChanged(FVisible, v)) Changed(TFormChange::Visible);
}

void TForm::FontChanged() {
  // The form announces its own change before its controls hear of it through ParentFontChanged.
  Changed(TFormChange::Font);
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* control = dynamic_cast<TControl*>(Components(i))) control->ParentFontChanged();
}

void TForm::ControlTabOrderChanged() {
  if (FPeer) FPeer->TabOrderChanged();
}

const TClassInfo& TForm::StaticClassInfo() {
  // Built on the first call, so registration during static initialisation can rely on it.
  static const TClassInfo info =
      TClassBuilder<TForm>("TForm", &TComponent::StaticClassInfo())
          .Property("Left", &TForm::Left, &TForm::SetLeft)
          .Property("Top", &TForm::Top, &TForm::SetTop)
          .Property("ClientWidth", &TForm::ClientWidth, &TForm::SetClientWidth)
          .Property("ClientHeight", &TForm::ClientHeight, &TForm::SetClientHeight)
          .Property("AutoScroll", &TForm::AutoScroll, &TForm::SetAutoScroll)
          .Property("Caption", &TForm::Caption, &TForm::SetCaption)
          .Property("Color", &TForm::Color, &TForm::SetColor)
          .Object("Font", static_cast<TFont& (TForm::*)()>(&TForm::Font), TFont::StaticClassInfo())
          .Property("PixelsPerInch", &TForm::PixelsPerInch, &TForm::SetPixelsPerInch)
          .Build();
  return info;
}

namespace {
struct Registration {
  Registration() { RegisterClass(TForm::StaticClassInfo()); }
} registration;
}  // namespace

}  // namespace cw
