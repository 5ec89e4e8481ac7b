// Text: copies a view into one of the component's scratch strings, which
// the events pass as their String arguments.
#pragma once

#include <classes/SysUtils.h>

#include <string_view>

namespace cw::irc {

// dst = text, for a text that does not lie in dst: clear and append reuse
// dst's storage on the plain copying path (assign also handles overlap).
inline const String& Text(String& dst, std::string_view text) {
  dst.clear();
  dst.append(text);
  return dst;
}

}  // namespace cw::irc
