#include "Pictures.h"

#include <classes/SysUtils.h>

#include <array>
#include <string_view>

namespace cleaver {

namespace {

// 16 colours, 24 x 24 pixels: the palette pictures' format.
constexpr int kSide = 24;
constexpr int kColours = 16;
constexpr int kBits = 4;

// The standard 16-colour palette, 0xRRGGBB by index.
constexpr std::array<uint32_t, kColours> kPalette = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};

// The letters the pictures are drawn with.
consteval uint8_t ColourIndex(char letter) {
  switch (letter) {
    case 'K': return 0;   // black
    case 'N': return 4;   // navy
    case 'G': return 8;   // gray
    case 'R': return 9;   // red
    case 'M': return 13;  // magenta: the background, shown transparent
    case 'W': return 15;  // white
    default: throw "unknown colour letter in a picture";
  }
}

using TArt = std::array<const char*, kSide>;

// TBrkApart: a row of dashes broken by two separator marks, above a white
// framed sheet with three lines of text and a shadow, with an arrow on each
// side pointing down from the row to the sheet.
// One row of pixels per line, as drawn.
// clang-format off
constexpr TArt kTBrkApart = {
    "MMMMMMMMMMMMMMMMMMMMMMMM",
    "MMMMMMMRMMMMMMMMRMMMMMMM",
    "MMMMMMMRMMMMMMMMRMMMMMMM",
    "MKKMKKMRMKKMMKKMRMKKMKKM",
    "MKKMKKMRMKKMMKKMRMKKMKKM",
    "MMMMMMMRMMMMMMMMRMMMMMMM",
    "MMMMMMMRMMMMMMMMRMMMMMMM",
    "MMMMMMMMMMMMMMMMMMMMMMMM",
    "MMMMMMKKKKKKKKKKKKMMMMMM",
    "MMMMMMKWWWWWWWWWWKGMMMMM",
    "MMMMMMKWWWWWWWWWWKGMMMMM",
    "MMMMMMKWWWWWWWWWWKGMMMMM",
    "MMKMMMKWNNNWNNNNWKGMMKMM",
    "MMKMMMKWWWWWWWWWWKGMMKMM",
    "MMKMMMKWWWWWWWWWWKGMMKMM",
    "KKKKKMKWNNNNNWNNWKGKKKKK",
    "MKKKMMKWWWWWWWWWWKGMKKKM",
    "MMKMMMKWWWWWWWWWWKGMMKMM",
    "MMMMMMKWNNWNNNWWWKGMMMMM",
    "MMMMMMKWWWWWWWWWWKGMMMMM",
    "MMMMMMKWWWWWWWWWWKGMMMMM",
    "MMMMMMKWWWWWWWWWWKGMMMMM",
    "MMMMMMKKKKKKKKKKKKGMMMMM",
    "MMMMMMMGGGGGGGGGGGGMMMMM",
};
// clang-format on

constexpr size_t kFileHeader = 14;
constexpr size_t kInfoHeader = 40;
constexpr size_t kPixelOffset = kFileHeader + kInfoHeader + kColours * 4;
constexpr size_t kStride = (kSide * kBits + 31) / 32 * 4;  // rows padded to 4 bytes
constexpr size_t kFileSize = kPixelOffset + kStride * kSide;

using TBmp = std::array<uint8_t, kFileSize>;

constexpr void Put16(TBmp& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
constexpr void Put32(TBmp& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// The art as a 4-bit BMP file, built by the compiler: a wrong letter or
// row length fails the build instead of drawing a damaged picture.
consteval TBmp MakeBmp(const TArt& art) {
  TBmp b{};
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, kFileSize);
  Put32(b, 10, kPixelOffset);
  Put32(b, 14, kInfoHeader);
  Put32(b, 18, kSide);  // width
  Put32(b, 22, kSide);  // height: positive, so rows are stored bottom up
  Put16(b, 26, 1);      // planes
  Put16(b, 28, kBits);
  Put32(b, 30, 0);  // uncompressed
  Put32(b, 34, kStride * kSide);
  Put32(b, 38, 2835);  // 72 dpi
  Put32(b, 42, 2835);
  Put32(b, 46, kColours);
  Put32(b, 50, kColours);
  for (int i = 0; i < kColours; ++i) {
    const size_t at = kFileHeader + kInfoHeader + size_t(i) * 4;
    b[at] = static_cast<uint8_t>(kPalette[i]);            // blue
    b[at + 1] = static_cast<uint8_t>(kPalette[i] >> 8);   // green
    b[at + 2] = static_cast<uint8_t>(kPalette[i] >> 16);  // red
  }
  for (int y = 0; y < kSide; ++y) {
    const std::string_view row(art[y]);
    if (row.size() != kSide) throw "a picture row is not 24 pixels wide";
    const size_t at = kPixelOffset + size_t(kSide - 1 - y) * kStride;
    for (int x = 0; x < kSide; x += 2)
      b[at + size_t(x) / 2] = static_cast<uint8_t>(ColourIndex(row[x]) << 4 | ColourIndex(row[x + 1]));
  }
  return b;
}

constexpr TBmp kTBrkApartBmp = MakeBmp(kTBrkApart);

struct TNamedBitmap {
  const char* Name;
  const uint8_t* Data;
  size_t Size;
};

// Named after the class they show, in capitals.
constexpr TNamedBitmap kBitmaps[] = {
    {"TBRKAPART", kTBrkApartBmp.data(), kTBrkApartBmp.size()},
};

}  // namespace

const uint8_t* FindBitmap(const char* name, size_t* size) {
  if (!name) return nullptr;
  for (const TNamedBitmap& b : kBitmaps) {
    if (cw::SameText(b.Name, name)) {
      if (size) *size = b.Size;
      return b.Data;
    }
  }
  return nullptr;
}

}  // namespace cleaver
