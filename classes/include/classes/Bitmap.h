// Palette pictures: the palette-indexed images that packages carry as BMP
// file bytes (TPackage::Bitmap decodes them).
#pragma once

#include <classes/SysUtils.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cw {

// A palette-indexed picture, rows top to bottom.
struct TBitmapImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint32_t> Palette;  // 0xRRGGBB per colour index
  std::vector<uint8_t> Indices;   // Width * Height colour indices
  uint32_t Pixel(int x, int y) const { return Palette[Indices[static_cast<size_t>(y) * Width + x]]; }
};

// Decodes an uncompressed 1-, 4- or 8-bit BMP file. Raises EPackageError
// naming what is wrong for anything else or for damaged data.
TBitmapImage DecodeBitmap(const uint8_t* data, size_t size);

}  // namespace cw
