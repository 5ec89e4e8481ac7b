// The splitter in both directions. The input is one byte that gives the
// separator's length (0 to 7), the separator, then the text.
//  - AllowEmptyString true: the pieces are the text cut at every
//    non-overlapping occurrence, found left to right, and joining them back
//    gives the text exactly.
//  - AllowEmptyString false: no piece is empty or holds the separator, and
//    joining them gives the text with runs of separators collapsed.
#include <splitter/Brkapart.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// How many pieces the text has, counting the matches left to right.
size_t PieceCount(std::string_view text, std::string_view sep) {
  if (sep.empty()) return 1;
  size_t n = 1;
  for (size_t p = text.find(sep); p != std::string_view::npos; p = text.find(sep, p + sep.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t sepLen = data[0] % 8;
  if (size < 1 + sepLen) return 0;
  const std::string sep(reinterpret_cast<const char*>(data + 1), sepLen);
  const std::string text(reinterpret_cast<const char*>(data + 1 + sepLen), size - 1 - sepLen);

  cw::TBrkApart split(nullptr);
  split.SetBreakString(sep);
  split.SetBaseString(text);

  // Every piece kept, then joined back.
  split.SetAllowEmptyString(true);
  split.BreakApart();
  cw::TStringList& list = *split.StringList();
  Check(split.BaseString() == text);
  Check(static_cast<size_t>(list.Count()) == (text.empty() ? 1 : PieceCount(text, sep)));
  size_t at = 0;
  for (int i = 0; i < list.Count(); ++i) {
    // Each piece stands where the previous one and its separator ended.
    Check(std::string_view(text).substr(at, list[i].size()) == list[i]);
    at += list[i].size() + (i + 1 < list.Count() ? sep.size() : 0);
  }
  Check(at == text.size());
  split.ReverseBreakApart();
  Check(split.BaseString() == text);

  // Empty pieces dropped: what is left is non-empty and free of the separator.
  split.SetBaseString(text);
  split.SetAllowEmptyString(false);
  split.BreakApart();
  std::string joined;
  for (int i = 0; i < list.Count(); ++i) {
    Check(!list[i].empty());
    if (!sep.empty()) Check(list[i].find(sep) == std::string::npos);
    if (i) joined += sep;
    joined += list[i];
  }
  split.ReverseBreakApart();
  Check(split.BaseString() == joined);
  // Normalising twice changes nothing more.
  split.BreakApart();
  const int again = list.Count();
  split.ReverseBreakApart();
  Check(split.BaseString() == joined);
  Check(again == list.Count());
  return 0;
}
