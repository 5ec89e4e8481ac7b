// TBrkApart: the splitting and joining rules, the owned list, its published
// properties and its palette registration.
#include <splitter/Brkapart.h>

#include <classes/Design.h>
#include <classes/Palette.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace cw {
namespace {

using namespace std::string_literals;
using Items = std::vector<String>;

// Copies the list into a plain vector, so that one comparison covers count, order and content and
// a failure prints both sides in full.
Items ItemsOf(const TStringList& list) { return Items(list.begin(), list.end()); }

// Clears first, so a list left over from an earlier row or call cannot leak into the next; empty
// items are added like the others.
void Fill(TStringList& list, const Items& items) {
  list.Clear();
  for (const String& s : items) list.Add(s);
}

// One row serves both settings of AllowEmptyString. In the rows below DropEmpty is KeepEmpty with
// the empty strings taken out.
struct BreakCase {
  String Base;
  String Break;
  Items DropEmpty;  // AllowEmptyString False
  Items KeepEmpty;  // AllowEmptyString True
};

// With empty pieces kept, n separators found give n + 1 pieces, so "," gives two empty ones and an
// empty text gives one. Matching is exact in case, and an empty separator never splits: the whole
// text is then the single piece.
TEST(BrkApart, BreakApartTable) {
  // The scan runs from left to right and resumes behind each match, so matches do not overlap. In
  // "a::b:::c" the first two of the three colons are the separator and the third starts the piece
  // ":c"; in "aaa" the match at 0 leaves an empty piece and then "a".
  const BreakCase cases[] = {
      {"", ",", {}, {""}},
      {"a", ",", {"a"}, {"a"}},
      {"a,b", ",", {"a", "b"}, {"a", "b"}},
      {",a", ",", {"a"}, {"", "a"}},
      {"a,", ",", {"a"}, {"a", ""}},
      {"a,,b", ",", {"a", "b"}, {"a", "", "b"}},
      {",", ",", {}, {"", ""}},
      {",,", ",", {}, {"", "", ""}},
      {"a::b:::c", "::", {"a", "b", ":c"}, {"a", "b", ":c"}},
      {"aaa", "aa", {"a"}, {"", "a"}},
      {"a,b", "", {"a,b"}, {"a,b"}},
      {"", "", {}, {""}},
      {"aXb", "x", {"aXb"}, {"aXb"}},
      // Bytes of every value are ordinary characters, NUL included.
      {"a\0b\0"s, "\0"s, {"a", "b"}, {"a", "b", ""}},
      {"\xff\xfe\xff", "\xff", {"\xfe"}, {"", "\xfe", ""}},
      {"PING :irc.local\r", " ", {"PING", ":irc.local\r"}, {"PING", ":irc.local\r"}},
  };
  // One object serves every row, so pieces left from the row before would show as a mismatch.
  TBrkApart b(nullptr);
  for (const BreakCase& c : cases) {
    for (const bool allow : {false, true}) {
      SCOPED_TRACE("'" + c.Base + "' at '" + c.Break + "', AllowEmptyString " + (allow ? "True" : "False"));
      b.SetBaseString(c.Base);
      b.SetBreakString(c.Break);
      b.SetAllowEmptyString(allow);
      b.BreakApart();
      EXPECT_EQ(ItemsOf(*b.StringList()), allow ? c.KeepEmpty : c.DropEmpty);
      EXPECT_EQ(b.BaseString(), c.Base) << "BreakApart leaves BaseString as it was";
      EXPECT_EQ(b.BreakString(), c.Break);
      EXPECT_EQ(b.AllowEmptyString(), allow);
    }
  }
}

// List is the input; the two strings are the expected BaseString with AllowEmptyString False and
// True.
struct JoinCase {
  Items List;
  String DropEmpty;
  String KeepEmpty;
};

TEST(BrkApart, ReverseBreakApartTable) {
  // With empty items dropped, the rows fit this rule: a separator goes before each non-empty item
  // that is not first in the list. So {"", "a"} still gives ",a", because "a" stands at index 1,
  // while {"a", ""} gives "a" and {"", ""} gives nothing.
  const JoinCase cases[] = {
      {{}, "", ""},
      {{"a"}, "a", "a"},
      {{"a", "b"}, "a,b", "a,b"},
      {{"", "a"}, ",a", ",a"},
      {{"a", "", "b"}, "a,b", "a,,b"},
      {{"a", ""}, "a", "a,"},
      {{"", ""}, "", ","},
  };
  TBrkApart b(nullptr);
  b.SetBreakString(",");
  for (const JoinCase& c : cases) {
    for (const bool allow : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.List) + (allow ? " keeping" : " dropping") + " empty items");
      Fill(*b.StringList(), c.List);
      // The old text must be replaced even when the result is empty, as for the empty list: a join
      // that returned early would leave "stale" here.
      b.SetBaseString("stale");
      b.SetAllowEmptyString(allow);
      b.ReverseBreakApart();
      EXPECT_EQ(b.BaseString(), allow ? c.KeepEmpty : c.DropEmpty);
      EXPECT_EQ(ItemsOf(*b.StringList()), c.List) << "the list is not changed";
    }
  }
}

// With empty pieces kept, joining undoes splitting exactly, because every separator in the text
// leaves its mark in the list.
TEST(BrkApart, RoundTripWithEmptyPiecesKeptAndNormalisingWithout) {
  const String texts[] = {"", ",", ",,a,,b,,", "a", "abc", "a,b,c"};
  TBrkApart b(nullptr);
  b.SetBreakString(",");
  for (const String& text : texts) {
    b.SetAllowEmptyString(true);
    b.SetBaseString(text);
    b.BreakApart();
    b.ReverseBreakApart();
    EXPECT_EQ(b.BaseString(), text);
  }
  b.SetAllowEmptyString(false);
  // Splitting drops the five empty pieces and leaves {"a", "b"}, so the join puts back a single
  // separator and the original text is not restored.
  b.SetBaseString(",,a,,b,,");
  b.BreakApart();
  b.ReverseBreakApart();
  EXPECT_EQ(b.BaseString(), "a,b");
}

TEST(BrkApart, FurtherBehaviour) {
  TBrkApart b(nullptr);
  // Taken once and used to the end, so the last check can show that no split or join replaced the
  // list object.
  TStringList* list = b.StringList();
  EXPECT_EQ(b.BreakString(), "");
  EXPECT_EQ(b.BaseString(), "");
  EXPECT_FALSE(b.AllowEmptyString());
  EXPECT_EQ(list->Count(), 0);

  // A second BreakApart leaves only its own pieces.
  b.SetBreakString(" ");
  b.SetBaseString("one two three four");
  b.BreakApart();
  b.SetBaseString("five");
  b.BreakApart();
  EXPECT_EQ(ItemsOf(*list), (Items{"five"}));
  // Twice in a row gives the same list.
  b.BreakApart();
  EXPECT_EQ(ItemsOf(*list), (Items{"five"}));
  // AllowEmptyString is still at its default, False; with True the same text would give one empty
  // piece.
  b.SetBaseString("");
  b.BreakApart();
  EXPECT_EQ(list->Count(), 0) << "an empty text leaves no piece of the previous call";

  // With an empty separator the items are simply concatenated.
  Fill(*list, {"ab", "", "c"});
  b.SetBreakString("");
  b.ReverseBreakApart();
  EXPECT_EQ(b.BaseString(), "abc");

  EXPECT_EQ(b.StringList(), list) << "the same list object for the component's life";
}

// One splitter used again and again (as the components use theirs) refills
// its list in place: each result equals a fresh splitter's, whatever the
// previous call left (more or fewer pieces, longer or shorter ones, empty
// pieces kept or not), and a piece much shorter than the one before it does
// not keep the earlier piece's storage.
TEST(BrkApart, ReusedSplitterGivesWhatAFreshOneGives) {
  struct Step {
    String Base;
    bool AllowEmpty;
  };
  // 1,048,576 characters, so storage that is wrongly kept stands far above the bound checked at
  // the end.
  const String big(1 << 20, 'x');
  // clang-format off
  const std::vector<Step> steps = {
      {"a long first piece of text\r\nshort\r\n\r\nthird piece here, also long enough\r\n", false},
      {"one\r\ntwo", false},                                         // fewer, shorter pieces
      {"\r\n\r\nx\r\n", true},                                      // empty pieces kept
      {"p1 that is longer than before\r\np2\r\np3\r\np4\r\np5", false}, // more pieces
      {big + "\r\nend", false},                                      // a huge piece
      {"tiny\r\nend", false},                                        // then a tiny one in its place
      {"", true},
      {"", false},
      {"last", false},
  };
  // clang-format on
  TBrkApart reused(nullptr);
  reused.SetBreakString("\r\n");
  // The expected value comes from a splitter built anew for each step, so this shows only that
  // history has no influence; whether the pieces are right is for the table test to show.
  for (const Step& step : steps) {
    // The first 40 characters are enough to name the step and keep the megabyte text out of a
    // failure message.
    SCOPED_TRACE(step.Base.substr(0, 40));
    TBrkApart fresh(nullptr);
    fresh.SetBreakString("\r\n");
    fresh.SetAllowEmptyString(step.AllowEmpty);
    fresh.SetBaseString(step.Base);
    fresh.BreakApart();
    reused.SetAllowEmptyString(step.AllowEmpty);
    reused.SetBaseString(step.Base);
    reused.BreakApart();
    EXPECT_EQ(ItemsOf(*reused.StringList()), ItemsOf(*fresh.StringList()));
  }
  // The huge piece's storage goes with it when a tiny one takes its place.
  reused.SetBaseString(big);
  reused.BreakApart();
  reused.SetBaseString("tiny\r\nend");
  reused.BreakApart();
  EXPECT_EQ(ItemsOf(*reused.StringList()), (Items{"tiny", "end"}));
  // A string assigned in place would normally keep its capacity of a million or more. The bound is
  // loose because the exact capacity of a four-character string is up to the library.
  EXPECT_LT((*reused.StringList())[0].capacity(), size_t{4096});
}

TEST(BrkApart, SetStringListCopies) {
  TBrkApart b(nullptr);
  TStringList* own = b.StringList();
  own->Add("old");
  TStringList other;
  other.Add("x");
  other.Add("");
  // The items go into the component's own list and replace "old"; the pointer that StringList
  // returns stays the same.
  b.SetStringList(&other);
  EXPECT_EQ(b.StringList(), own);
  EXPECT_EQ(ItemsOf(*own), (Items{"x", ""}));
  other.Put(0, "changed");
  other.Add("more");
  EXPECT_EQ(ItemsOf(*own), (Items{"x", ""})) << "the caller's list is not kept";

  EXPECT_THROW(b.SetStringList(nullptr), EConvertError);
  EXPECT_EQ(ItemsOf(*own), (Items{"x", ""})) << "a refused write keeps the items";
}

TEST(BrkApart, OwnedByItsOwner) {
  TComponent owner(nullptr);
  auto* b = new TBrkApart(&owner);
  EXPECT_EQ(owner.ComponentCount(), 1);
  // Deleting the component first must also take it off its owner's list, or the owner would free
  // it a second time.
  delete b;
  EXPECT_EQ(owner.ComponentCount(), 0);
  new TBrkApart(&owner);  // freed with the owner
}

TEST(BrkApart, PublishedPropertiesAndDesign) {
  const TClassInfo& info = TBrkApart::StaticClassInfo();
  EXPECT_EQ(info.ClassName, "TBrkApart");
  EXPECT_TRUE(info.InheritsFrom(TComponent::StaticClassInfo()));
  const std::pair<String, TTypeKind> published[] = {{"BreakString", TTypeKind::String},
                                                    {"BaseString", TTypeKind::String},
                                                    {"AllowEmptyString", TTypeKind::Boolean},
                                                    {"StringList", TTypeKind::StringList}};
  // Asserted, not expected, because the loop below indexes four entries.
  ASSERT_EQ(info.Properties.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(info.Properties[i].Name, published[i].first);
    EXPECT_EQ(info.Properties[i].Kind, published[i].second);
    EXPECT_TRUE(info.Properties[i].Stored);
  }
  // The lower-case name shows that the lookup ignores case; comparing addresses shows that it
  // yields the class's one info object.
  EXPECT_EQ(FindClass("tbrkapart"), &info) << "a program linking the unit can read designs naming it";

  // Stored with a design and read back into a new instance.
  TComponent form(nullptr);
  auto* b = new TBrkApart(&form);
  // The name is what FindComponent looks for in the copy.
  b->SetName("Splitter");
  b->SetBreakString("\r\n");
  // The s suffix keeps the NUL and what follows it; a plain literal would end at "x".
  b->SetBaseString("x\0y"s);
  b->SetAllowEmptyString(true);
  b->StringList()->Add("p");
  b->StringList()->Add("");
  const String design = WriteDesign(form);
  TComponent copy(nullptr);
  ReadDesign(copy, design);
  auto* read = dynamic_cast<TBrkApart*>(copy.FindComponent("Splitter"));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->BreakString(), "\r\n");
  EXPECT_EQ(read->BaseString(), "x\0y"s);
  EXPECT_TRUE(read->AllowEmptyString());
  EXPECT_EQ(ItemsOf(*read->StringList()), (Items{"p", ""}));
}

TEST(BrkApart, RegisterPutsItOnPageExtra) {
  Register();
  const auto pages = PalettePages();
  const auto it = std::find_if(pages.begin(), pages.end(), [](const TPalettePage& p) { return p.Name == "Extra"; });
  ASSERT_NE(it, pages.end());
  EXPECT_EQ(it->Classes, (std::vector<const TClassInfo*>{&TBrkApart::StaticClassInfo()}));
  // The palette is shared by the whole program, so the entry is taken out again for tests that run
  // later.
  UnRegisterComponents({&TBrkApart::StaticClassInfo()});
  EXPECT_EQ(FindClass("TBrkApart"), &TBrkApart::StaticClassInfo()) << "the unit's own registration stays";
}

}  // namespace
}  // namespace cw
