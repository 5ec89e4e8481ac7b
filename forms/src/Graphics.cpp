/*
 * Models a font and its style flags as values that report their own changes. A style change runs
 * up through the font's OnChange, so an owner needs to listen only to the font. Copying a whole
 * font is reported once, however many parts differ.
 */
#include <forms/Graphics.h>

#include "SetIfChanged.h"

namespace cw {

// ---- TFontStyles ----

void TFontStyles::Set(bool& field, bool v) {
  if (SetIfChanged(field, v) && OnChange) OnChange();
}

void TFontStyles::Assign(const TFontStyles& other) {
  // Equal styles raise no notice. Otherwise the fields are copied directly, not through Set, so
  // turning on bold and italic together gives one OnChange instead of two. The listener itself is
  // not copied: each object keeps its own.
  if (*this == other) return;
  FBold = other.FBold;
  FItalic = other.FItalic;
  FUnderline = other.FUnderline;
  FStrikeOut = other.FStrikeOut;
  if (OnChange) OnChange();
}

bool TFontStyles::operator==(const TFontStyles& other) const noexcept {
  return FBold == other.FBold && FItalic == other.FItalic && FUnderline == other.FUnderline &&
         FStrikeOut == other.FStrikeOut;
}

const TClassInfo& TFontStyles::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TFontStyles>("TFontStyles", &TObject::StaticClassInfo())
                                     .Property("fsBold", &TFontStyles::fsBold, &TFontStyles::SetfsBold)
                                     .Property("fsItalic", &TFontStyles::fsItalic, &TFontStyles::SetfsItalic)
                                     .Property("fsUnderline", &TFontStyles::fsUnderline, &TFontStyles::SetfsUnderline)
                                     .Property("fsStrikeOut", &TFontStyles::fsStrikeOut, &TFontStyles::SetfsStrikeOut)
                                     .Build();
  return info;
}

// ---- TFont ----

TFont::TFont() {
  FStyle.OnChange = [this] { Changed(); };
}

void TFont::Changed() {
  // While Assign runs, the notice coming up from FStyle is held back here.
  if (!FAssigning && OnChange) OnChange();
}

void TFont::SetName(const String& v) {
  if (SetIfChanged(FName, v)) Changed();
}

void TFont::SetHeight(int32_t v) {
  if (SetIfChanged(FHeight, v)) Changed();
}

void TFont::SetColor(TColor v) {
  if (SetIfChanged(FColor, v)) Changed();
}

// Copies the parts under FAssigning and reports once at the end. Unlike TFontStyles::Assign it
// reports even when both fonts are equal; only assigning a font to itself is silent.
void TFont::Assign(const TFont& other) {
  if (&other == this) return;
  FAssigning = true;
  FName = other.FName;
  FHeight = other.FHeight;
  FColor = other.FColor;
  FStyle.Assign(other.FStyle);
  FAssigning = false;
  Changed();
}

const TClassInfo& TFont::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TFont>("TFont", &TObject::StaticClassInfo())
          .Property("Color", &TFont::Color, &TFont::SetColor)
          .Property("Height", &TFont::Height, &TFont::SetHeight)
          .Property("Name", &TFont::Name, &TFont::SetName)
          .Object("Style", static_cast<TFontStyles& (TFont::*)()>(&TFont::Style), TFontStyles::StaticClassInfo())
          .Build();
  return info;
}

}  // namespace cw
