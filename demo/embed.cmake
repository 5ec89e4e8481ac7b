# cmake -DIN=<file> -DOUT=<header> -DNAME=<identifier> -P embed.cmake
# Writes the bytes of IN as a C++ array, so a stored design is part of the
# program that uses it.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#pragma once\n\ninline constexpr unsigned char ${NAME}[] = {\n  ${bytes}\n};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
