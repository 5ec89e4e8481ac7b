// TBrkApart: cuts a text into a string list at every occurrence of a
// separator, and joins a list back with it.
#pragma once

#include <classes/Classes.h>
#include <classes/TypInfo.h>

#include <memory>

namespace cw {

class TBrkApart : public TComponent {
  CW_CLASSINFO()
public:
  explicit TBrkApart(TComponent* AOwner);
  ~TBrkApart() override;

  // The separator, matched as a whole, byte by byte.
  const String& BreakString() const noexcept { return FBreakString; }
  void SetBreakString(const String& s) { FBreakString = s; }
  // The whole text: input of BreakApart, output of ReverseBreakApart.
  const String& BaseString() const noexcept { return FBaseString; }
  void SetBaseString(const String& s) { FBaseString = s; }
  void SetBaseString(String&& s) noexcept { FBaseString = std::move(s); }
  // Whether empty pieces stay in the list and are joined.
  bool AllowEmptyString() const noexcept { return FAllowEmptyString; }
  void SetAllowEmptyString(bool b) noexcept { FAllowEmptyString = b; }
  // The owned list of pieces; the same object for the component's life.
  TStringList* StringList() const noexcept { return FStringList.get(); }
  // Copies the given list into the owned one (null raises EConvertError).
  void SetStringList(const TStringList* list);

  // Replaces the list with the pieces of BaseString cut at BreakString.
  void BreakApart();
  // Sets BaseString to the items joined with BreakString.
  void ReverseBreakApart();

private:
  String FBreakString;
  String FBaseString;
  bool FAllowEmptyString = false;
  std::unique_ptr<TStringList> FStringList;
};

// Puts TBrkApart on the palette page "Extra".
void Register();

}  // namespace cw
