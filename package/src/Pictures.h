// The package's pictures, kept in the library as BMP files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cleaver {

// The BMP file bytes of the picture with this name (compared without
// case), or null; *size receives the length.
const uint8_t* FindBitmap(const char* name, size_t* size);

}  // namespace cleaver
