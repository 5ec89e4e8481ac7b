// Colours and fonts of the visual controls.
#pragma once

#include <classes/TypInfo.h>

#include <cstdint>
#include <functional>

namespace cw {

// A colour: 0x00BBGGRR for an explicit colour, or a system colour (the top
// bit set, the low byte naming the role), which the window toolkit maps to
// its own scheme.
using TColor = int32_t;

constexpr TColor SystemColor(uint8_t role) { return static_cast<TColor>(0x80000000u | role); }

constexpr TColor clWindow = SystemColor(0x05);
constexpr TColor clWindowText = SystemColor(0x08);
constexpr TColor clBtnFace = SystemColor(0x0F);
constexpr TColor clBtnText = SystemColor(0x12);
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clGreen = 0x008000;
constexpr TColor clBlue = 0xFF0000;

inline bool IsSystemColor(TColor c) { return c < 0; }

// The styles of a font, one Boolean each, so that a design stores them by name.
class TFontStyles : public TObject {
  CW_CLASSINFO()
public:
  bool fsBold() const noexcept { return FBold; }
  void SetfsBold(bool v) { Set(FBold, v); }
  bool fsItalic() const noexcept { return FItalic; }
  void SetfsItalic(bool v) { Set(FItalic, v); }
  bool fsUnderline() const noexcept { return FUnderline; }
  void SetfsUnderline(bool v) { Set(FUnderline, v); }
  bool fsStrikeOut() const noexcept { return FStrikeOut; }
  void SetfsStrikeOut(bool v) { Set(FStrikeOut, v); }

  void Assign(const TFontStyles& other);
  bool operator==(const TFontStyles& other) const noexcept;

  // Fired after any style changed.
  std::function<void()> OnChange;

private:
  void Set(bool& field, bool v);
  bool FBold = false, FItalic = false, FUnderline = false, FStrikeOut = false;
};

// A font: face name, height in pixels (negative: the character height
// without internal leading, as designs store it; -11 is 8 points at 96
// pixels per inch), colour and styles.
class TFont : public TObject {
  CW_CLASSINFO()
public:
  TFont();

  const String& Name() const noexcept { return FName; }
  void SetName(const String& v);
  int32_t Height() const noexcept { return FHeight; }
  void SetHeight(int32_t v);
  TColor Color() const noexcept { return FColor; }
  void SetColor(TColor v);
  TFontStyles& Style() noexcept { return FStyle; }
  const TFontStyles& Style() const noexcept { return FStyle; }

  // Copies every value of other, then fires OnChange once.
  void Assign(const TFont& other);

  // Fired after any value (styles included) changed.
  std::function<void()> OnChange;

private:
  void Changed();
  String FName = "MS Sans Serif";
  int32_t FHeight = -11;
  TColor FColor = clWindowText;
  TFontStyles FStyle;
  bool FAssigning = false;
};

}  // namespace cw
