// The decoder of the pictures packages carry: uncompressed BMP files with
// a colour table. The data comes from a loaded package, so every size and
// offset in it is checked before it is used.
#include <classes/Bitmap.h>

namespace cw {

namespace {

// Bounds both sides, so a picture holds at most 4096 * 4096 = 16777216 indices and the 64-bit size
// sums below cannot wrap.
constexpr int32_t kMaxBitmapSide = 4096;

[[noreturn]] void BadBitmap(const String& why) { throw EPackageError("Bitmap is not valid: " + why); }

// Assembles the little-endian value byte by byte, so neither host byte order nor alignment
// matters. There is no bounds check: the caller must have shown that the bytes exist.
uint32_t U16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t U32(const uint8_t* p) { return U16(p) | U16(p + 2) << 16; }
int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }

}  // namespace

// Checks the headers, then the extent of table and pixels, and only then copies. The result has
// one palette index per pixel, top row first, whatever the file's row order; any failure raises
// EPackageError, so no partial image is returned.
TBitmapImage DecodeBitmap(const uint8_t* data, size_t size) {
  constexpr size_t kFileHeader = 14;
  constexpr size_t kInfoHeader = 40;
  if (!data || size < kFileHeader + kInfoHeader) BadBitmap("too short");
  if (data[0] != 'B' || data[1] != 'M') BadBitmap("no BMP signature");
  const uint64_t pixelOffset = U32(data + 10);
  const uint32_t headerSize = U32(data + 14);
  if (headerSize < kInfoHeader || kFileHeader + headerSize > size) BadBitmap("unsupported header");
  const int32_t width = I32(data + 18);
  const int32_t rawHeight = I32(data + 22);
  const uint32_t planes = U16(data + 26);
  const uint32_t bits = U16(data + 28);
  const uint32_t compression = U32(data + 30);
  uint32_t colours = U32(data + 46);
  if (planes != 1) BadBitmap("plane count is not 1");
  if (bits != 1 && bits != 4 && bits != 8) BadBitmap("only 1, 4 and 8 bits per pixel are supported");
  if (compression != 0) BadBitmap("compressed data is not supported");
  // Compare before negating: -INT32_MIN does not exist.
  if (width < 1 || width > kMaxBitmapSide || rawHeight == 0 || rawHeight < -kMaxBitmapSide ||
      rawHeight > kMaxBitmapSide)
    BadBitmap("size out of range");
  const bool topDown = rawHeight < 0;
  const int32_t height = topDown ? -rawHeight : rawHeight;
  // Zero stands for the full table: 16 entries at 4 bits per pixel.
  if (colours == 0) colours = 1u << bits;
  if (colours > (1u << bits)) BadBitmap("more colours than the pixel size holds");

  const uint64_t paletteOffset = kFileHeader + headerSize;
  if (paletteOffset + uint64_t(colours) * 4 > size) BadBitmap("colour table cut short");
  // Rows are padded to whole 32-bit words: 10 pixels of 4 bits are 40 bits, which take 8 bytes.
  const uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4;
  if (pixelOffset + stride * uint64_t(height) > size) BadBitmap("pixel data cut short");

  TBitmapImage image;
  image.Width = width;
  image.Height = height;
  image.Palette.reserve(colours);
  for (uint32_t i = 0; i < colours; ++i) {
    const uint8_t* q = data + paletteOffset + size_t(i) * 4;  // blue, green, red, unused
    image.Palette.push_back(uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0]);
  }
  image.Indices.resize(size_t(width) * size_t(height));
  const uint32_t mask = (1u << bits) - 1;
  for (int32_t y = 0; y < height; ++y) {
    // A positive stored height means bottom row first: with height 3, output row 0 reads file row
    // 2.
    const int32_t fileRow = topDown ? y : height - 1 - y;
    const uint8_t* row = data + pixelOffset + stride * uint64_t(fileRow);
    for (int32_t x = 0; x < width; ++x) {
      const uint64_t bit = uint64_t(x) * bits;
      // The leftmost pixel sits in the highest bits. At 4 bits, x = 2 starts at bit 8 and shifts
      // byte 1 by 4; x = 3 shifts it by 0.
      const uint32_t shift = 8 - bits - uint32_t(bit % 8);
      const uint32_t index = (row[bit / 8] >> shift) & mask;
      // The table may be shorter than the pixel size allows, so an index can fit the mask and
      // still have no colour.
      if (index >= colours) BadBitmap("colour index out of range");
      image.Indices[size_t(y) * size_t(width) + size_t(x)] = static_cast<uint8_t>(index);
    }
  }
  return image;
}

}  // namespace cw
