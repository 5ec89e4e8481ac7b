#include <splitter/Brkapart.h>

#include <classes/Palette.h>

#include <string_view>

namespace cw {

TBrkApart::TBrkApart(TComponent* AOwner) : TComponent(AOwner), FStringList(std::make_unique<TStringList>()) {}

TBrkApart::~TBrkApart() = default;

void TBrkApart::SetStringList(const TStringList* list) { FStringList->Assign(list); }

// One pass: the search resumes behind each match, and each piece is copied
// once into the list, so the work is linear in the text. The list is
// refilled in place: a piece goes into the storage of the item it replaces
// when that is large enough, so that a splitter used again and again (the
// components split every read and every line) allocates only for pieces
// longer than before, not for every piece.
void TBrkApart::BreakApart() {
  TStringList& list = *FStringList;
  const std::string_view text(FBaseString);
  const std::string_view sep(FBreakString);
  size_t count = 0;
  if (sep.empty() || text.empty()) {
    if (!text.empty() || FAllowEmptyString) list.Overwrite(count++, text);
    list.Truncate(count);
    return;
  }
  try {
    size_t start = 0;
    for (;;) {
      const size_t p = text.find(sep, start);
      const size_t end = (p == std::string_view::npos) ? text.size() : p;
      if (end > start || FAllowEmptyString) {
        list.Overwrite(count, text.substr(start, end - start));
        ++count;
      }
      if (p == std::string_view::npos) break;
      start = p + sep.size();
    }
  } catch (...) {
    list.Truncate(count);  // out of memory: the pieces so far, as when adding
    throw;
  }
  list.Truncate(count);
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
