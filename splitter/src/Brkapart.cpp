#include <splitter/Brkapart.h>

#include <classes/Palette.h>

#include <string_view>

namespace cw {

TBrkApart::TBrkApart(TComponent* AOwner) : TComponent(AOwner), FStringList(std::make_unique<TStringList>()) {}

TBrkApart::~TBrkApart() = default;

void TBrkApart::SetStringList(const TStringList* list) { FStringList->Assign(list); }

// One pass: the search resumes behind each match, and each piece is copied
// once into the list, so the work is linear in the text.
void TBrkApart::BreakApart() {
  TStringList& list = *FStringList;
  list.Clear();
  const std::string_view text(FBaseString);
  const std::string_view sep(FBreakString);
  if (sep.empty() || text.empty()) {
    if (!text.empty() || FAllowEmptyString) list.Add(FBaseString);
    return;
  }
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(sep, start);
    const size_t end = (p == std::string_view::npos) ? text.size() : p;
    if (end > start || FAllowEmptyString) list.Add(String(text.substr(start, end - start)));
    if (p == std::string_view::npos) break;
    start = p + sep.size();
  }
}

void TBrkApart::ReverseBreakApart() {
  const TStringList& list = *FStringList;
  String result;
  if (list.Count() > 0) {
    size_t total = 0;
    for (const String& item : list) total += item.size() + FBreakString.size();
    result.reserve(total);
    result = list[0];
    for (int i = 1; i < list.Count(); ++i) {
      const String& item = list[i];
      if (!item.empty() || FAllowEmptyString) {
        result += FBreakString;
        result += item;
      }
    }
  }
  FBaseString = std::move(result);
}

const TClassInfo& TBrkApart::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TBrkApart>("TBrkApart", &TComponent::StaticClassInfo())
          .Property("BreakString", &TBrkApart::BreakString, &TBrkApart::SetBreakString)
          .Property("BaseString", &TBrkApart::BaseString,
                    static_cast<void (TBrkApart::*)(const String&)>(&TBrkApart::SetBaseString))
          .Property("AllowEmptyString", &TBrkApart::AllowEmptyString, &TBrkApart::SetAllowEmptyString)
          .List("StringList", &TBrkApart::StringList, &TBrkApart::SetStringList)
          .Build();
  return info;
}

// The plain library registers the class as soon as it is loaded, so that
// any program linking it can read designs naming TBrkApart. A package that
// holds this unit defines CW_BRKAPART_PACKAGED instead: there registration
// is the package's Register and its unit finalization takes it back, so
// nothing of an unloaded package stays in the class registry.
#ifndef CW_BRKAPART_PACKAGED
namespace {
const bool registered = (RegisterClass(TBrkApart::StaticClassInfo()), true);
}
#endif

void Register() { RegisterComponents("Extra", {&TBrkApart::StaticClassInfo()}); }

}  // namespace cw
