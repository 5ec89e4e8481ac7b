// Splits a text with the installed TBrkApart: prints "[install] [test]".
#include <splitter/Brkapart.h>

#include <cstdio>

static_assert(__cplusplus >= 202002L, "the chatwire targets bring the C++20 requirement");

int main() {
  cw::TBrkApart splitter(nullptr);
  splitter.SetBreakString(",");
  splitter.SetBaseString("install,,test");
  splitter.BreakApart();
  const cw::TStringList& pieces = *splitter.StringList();
  for (int i = 0; i < pieces.Count(); ++i) std::printf("%s[%s]", i ? " " : "", pieces[i].c_str());
  std::printf("\n");
  // AllowEmptyString is left at False, so "install,,test" must give two pieces, not three; any
  // other count makes the exit status 1 and fails the install test.
  return pieces.Count() == 2 ? 0 : 1;
}
