// The setters of the form models all work the same way: an unchanged value
// does nothing, a changed one is stored and then announced (to the peer
// that shows it, to OnChange). SetIfChanged is the first two steps.
#pragma once

#include <utility>

namespace cw {

// Stores value in field unless they are equal already; true when it did,
// so the caller announces the change:
//   if (SetIfChanged(FCaption, v)) Changed(TControlChange::Text);
template <class T, class V>
bool SetIfChanged(T& field, V&& value) {
  if (field == value) return false;
  field = std::forward<V>(value);
  return true;
}

}  // namespace cw
