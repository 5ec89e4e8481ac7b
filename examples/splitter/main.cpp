// Cutting a text into pieces with TBrkApart and joining them back.
#include <splitter/Brkapart.h>

#include <cstdio>

int main() {
  cw::TBrkApart splitter(nullptr);
  splitter.SetBreakString(",");
  splitter.SetBaseString("alpha,,beta,gamma,");
  splitter.BreakApart();  // empty pieces are dropped: alpha, beta, gamma

  const cw::TStringList& pieces = *splitter.StringList();
  for (int i = 0; i < pieces.Count(); ++i) std::printf("%d: %s\n", i, pieces[i].c_str());

  splitter.SetBreakString(" + ");
  splitter.ReverseBreakApart();  // "alpha + beta + gamma"
  std::printf("%s\n", splitter.BaseString().c_str());
  return pieces.Count() == 3 && splitter.BaseString() == "alpha + beta + gamma" ? 0 : 1;
}
