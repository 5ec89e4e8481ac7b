// Exceptions and the standard text/number conversions of the runtime.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace cw {

using String = std::string;

// Base of every error the library raises. Message() is the text shown to
// the user; what() returns the same bytes.
class Exception : public std::exception {
public:
  explicit Exception(String message) : FMessage(std::move(message)) {}
  const String& Message() const noexcept { return FMessage; }
  void SetMessage(const String& message) { FMessage = message; }
  const char* what() const noexcept override { return FMessage.c_str(); }

private:
  String FMessage;
};

// A text that is not a number, a failed assignment between objects.
// clang-format off
class EConvertError : public Exception { using Exception::Exception; };
// An index outside a list.
class EListError : public Exception { using Exception::Exception; };
// A stored design that cannot be read (unknown class, property or method,
// a value of the wrong kind).
class EReadError : public Exception { using Exception::Exception; };
// A failure of the socket layer.
class ESocketError : public Exception { using Exception::Exception; };
// A package file that cannot be loaded or is not a package.
class EPackageError : public Exception { using Exception::Exception; };
// A component refused an argument (for example a command argument that
// would break the protocol line).
class EArgumentError : public Exception { using Exception::Exception; };
// clang-format on

// Text to a signed 32-bit integer. Accepted: leading spaces (byte 32 only),
// then an optional '+' or '-' and decimal digits, or one of "$", "x", "X",
// "0x", "0X" and hexadecimal digits (no sign; values with the top bit set
// read as negative); nothing behind the digits. Anything else, the empty
// text and overflow raise EConvertError "'<text>' is not a valid integer value".
int32_t StrToInt(const String& s);

// Like StrToInt, without raising: returns false and leaves value alone.
bool TryStrToInt(const String& s, int32_t& value) noexcept;

// Text to a signed 64-bit integer: leading spaces, an optional sign, then
// decimal digits or "$"/"0x"/"0X" and hexadecimal digits (up to 64 bits,
// the top bit reading as negative). Raises EConvertError like StrToInt.
int64_t StrToInt64(const String& s);
bool TryStrToInt64(const String& s, int64_t& value) noexcept;

// Decimal text of a number, '-' for negative values.
String IntToStr(int64_t value);
String UIntToStr(uint64_t value);

// The text without its trailing bytes of value 32 or less.
String TrimRight(const String& s);

// Whether a and b hold the same bytes when ASCII letters are compared
// without case (every other byte as it is). Both texts are compared to
// their full length: a NUL byte is a byte like any other.
bool SameText(const String& a, const String& b) noexcept;

// The text with ASCII letters A-Z made lower case, other bytes unchanged:
// two texts are SameText exactly when their LowerCase texts are equal.
String LowerCase(const String& s);

}  // namespace cw
