// Owner-based lifetime, the string list, published-property metadata, the
// class registry and the palette.
#include <classes/Classes.h>
#include <classes/Palette.h>
#include <classes/TypInfo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace cw {
namespace {

// Records its name in a shared log when it is destroyed.
class TLogged : public TComponent {
public:
  TLogged(TComponent* owner, const String& name, std::vector<String>* log) : TComponent(owner), FLog(log) {
    SetName(name);
  }
  // Runs before the TComponent destructor, so the name is still there to read and an owner logs
  // itself ahead of the components it owns. The log must outlive the object.
  ~TLogged() override {
    if (FLog) FLog->push_back(Name());
  }

private:
  std::vector<String>* FLog;
};

TEST(Component, OwnerDeletesWhatItOwnsMostRecentFirst) {
  std::vector<String> log;
  auto* owner = new TLogged(nullptr, "owner", &log);
  auto* a = new TLogged(owner, "a", &log);
  new TLogged(owner, "b", &log);
  new TLogged(a, "a1", &log);  // owned one level down
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(a->Owner(), owner);
  EXPECT_EQ(owner->Components(0), a);
  delete owner;
  // The owner's entry comes first, then b as the newest, then a; a1 follows a because a deletes it
  // in turn.
  EXPECT_EQ(log, (std::vector<String>{"owner", "b", "a", "a1"}));
}

TEST(Component, DeletedFirstLeavesItsOwner) {
  TComponent owner(nullptr);
  auto* a = new TComponent(&owner);
  auto* b = new TComponent(&owner);
  auto* c = new TComponent(&owner);
  // Taking the middle one shows that the list closes up: c moves from index 2 to 1, and index 2 is
  // then out of range.
  delete b;
  ASSERT_EQ(owner.ComponentCount(), 2);
  EXPECT_EQ(owner.Components(0), a);
  EXPECT_EQ(owner.Components(1), c);
  EXPECT_THROW(owner.Components(2), EListError);
  // Moving a component to another owner takes it off the first one's list.
  TComponent other(nullptr);
  // Locals are destroyed in reverse order, so other goes first and deletes a, then owner deletes
  // c. Were a still on both lists, it would be deleted twice.
  other.InsertComponent(a);
  EXPECT_EQ(a->Owner(), &other);
  EXPECT_EQ(owner.ComponentCount(), 1);
  EXPECT_EQ(other.ComponentCount(), 1);
}  // owner and other delete the rest; ASan would see a double delete or leak

TEST(Component, FindComponentIgnoresCaseAndEmptyNames) {
  TComponent owner(nullptr);
  auto* edit = new TComponent(&owner);
  edit->SetName("Edit1");
  // Gives the lookup of an empty name below something it could wrongly match.
  new TComponent(&owner);  // unnamed
  EXPECT_EQ(owner.FindComponent("Edit1"), edit);
  EXPECT_EQ(owner.FindComponent("EDIT1"), edit);
  EXPECT_EQ(owner.FindComponent("Edit2"), nullptr);
  EXPECT_EQ(owner.FindComponent(""), nullptr);
  // The explicit length of 7 keeps the NUL and the x; without it the literal would end at the NUL
  // and equal "Edit1".
  EXPECT_EQ(owner.FindComponent(String("Edit1\0x", 7)), nullptr) << "a NUL byte does not end the name";
  EXPECT_EQ(edit->FindComponent("Edit1"), nullptr) << "only what the component owns";
}

TEST(StringList, AddIndexAndAssign) {
  TStringList list;
  EXPECT_EQ(list.Add("a"), 0);
  EXPECT_EQ(list.Add(""), 1);
  // The length is passed so that the item holds all three bytes, with the NUL in the middle.
  EXPECT_EQ(list.Add(String("z\0z", 3)), 2);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[2], String("z\0z", 3));
  EXPECT_THROW(list[3], EListError);
  EXPECT_THROW(list[-1], EListError);

  TStringList copy;
  // An item that Assign has to drop: the count of 3 below shows that it replaces the contents and
  // does not append.
  copy.Add("old");
  copy.Assign(list);
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_EQ(copy[0], "a");
  EXPECT_EQ(copy[1], "");
  list.Put(0, "changed");
  EXPECT_EQ(copy[0], "a") << "Assign copies the items";
  // A copy that cleared its target before reading the source would end up empty here.
  copy.Assign(copy);
  EXPECT_EQ(copy.Count(), 3) << "assigning a list to itself keeps it";

  try {
    copy.Assign(nullptr);
    // Reached only when Assign returns normally; without it the test would pass with no exception
    // raised.
    ADD_FAILURE() << "a null list was accepted";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a nil to a TStringList");
  }
  EXPECT_EQ(copy.Count(), 3) << "a refused Assign keeps the items";
  copy.Clear();
  EXPECT_EQ(copy.Count(), 0);
}

TEST(StringList, TextJoinsAndSplitsAtLineFeeds) {
  TStringList list;
  // Covers both line endings, an empty line and a last line with no line feed. The carriage return
  // is not part of "one", and the empty line counts as an item, which makes four.
  list.SetText("one\r\ntwo\n\nthree");
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list[0], "one");
  EXPECT_EQ(list[2], "");
  // A line feed follows each item, the last one too, so the text does not come back exactly as it
  // was set: the carriage return is gone and a final line feed is added.
  EXPECT_EQ(list.Text(), "one\ntwo\n\nthree\n");
}

// ---- metadata ----

class TBase : public TComponent {
  CW_CLASSINFO()
public:
  using TComponent::TComponent;
  int32_t Width() const { return FWidth; }
  void SetWidth(int32_t v) { FWidth = v; }
  bool Visible() const { return FVisible; }
  void SetVisible(bool v) { FVisible = v; }
  const String& Hint() const { return FHint; }
  void SetHint(const String& v) { FHint = v; }

private:
  int32_t FWidth = 0;
  bool FVisible = false;
  String FHint;
};

// Declares Visible again: it replaces the ancestor's and moves behind Width.
class TDerived : public TBase {
  CW_CLASSINFO()
public:
  using TBase::TBase;
  int32_t Height() const { return FHeight; }
  void SetHeight(int32_t v) { FHeight = v; }

private:
  int32_t FHeight = 0;
};

const TClassInfo& TBase::StaticClassInfo() {
  // Built once, on the first call, and kept until the program ends, so pointers to the info and
  // its properties stay usable in the registry and the palette. Asking for the parent's info here
  // also builds that one first.
  static const TClassInfo info = TClassBuilder<TBase>("TBase", &TComponent::StaticClassInfo())
                                     .Property("Width", &TBase::Width, &TBase::SetWidth)
                                     .Property("Visible", &TBase::Visible, &TBase::SetVisible)
                                     .Property("Hint", &TBase::Hint, &TBase::SetHint)
                                     .Build();
  return info;
}

const TClassInfo& TDerived::StaticClassInfo() {
  // The order of these calls matters to the tests: Height becomes Properties[0] and Visible
  // Properties[1].
  static const TClassInfo info = TClassBuilder<TDerived>("TDerived", &TBase::StaticClassInfo())
                                     .Property("Height", &TDerived::Height, &TDerived::SetHeight)
                                     .Property("Visible", &TDerived::Visible, &TDerived::SetVisible)
                                     .Build();
  return info;
}

std::vector<String> Names(const std::vector<const TPropInfo*>& props) {
  std::vector<String> names;
  for (const TPropInfo* p : props) names.push_back(p->Name);
  return names;
}

TEST(Metadata, AllPropertiesAncestorsFirstWithOverridesMoved) {
  // Tag is not declared by TBase; it comes from the TComponent info and so stands first.
  EXPECT_EQ(Names(TBase::StaticClassInfo().AllProperties()), (std::vector<String>{"Tag", "Width", "Visible", "Hint"}));
  // Starting from Tag, Width, Visible, Hint, Height is appended; then the second Visible removes
  // the first and is appended itself.
  EXPECT_EQ(Names(TDerived::StaticClassInfo().AllProperties()),
            (std::vector<String>{"Tag", "Width", "Hint", "Height", "Visible"}));

  const TClassInfo& derived = TDerived::StaticClassInfo();
  const TPropInfo* visible = derived.FindProperty("visible");
  ASSERT_NE(visible, nullptr);
  // Compares addresses, because the name alone would also fit the property that TBase declares.
  EXPECT_EQ(visible, &derived.Properties[1]) << "the redeclared property is found, not the ancestor's";
  EXPECT_EQ(visible->Kind, TTypeKind::Boolean);
  EXPECT_EQ(derived.FindProperty("Hint")->Kind, TTypeKind::String);
  EXPECT_EQ(derived.FindProperty("TAG")->Kind, TTypeKind::Integer);
  EXPECT_EQ(derived.FindProperty("Depth"), nullptr);
  EXPECT_TRUE(derived.InheritsFrom(TComponent::StaticClassInfo()));
  EXPECT_FALSE(TBase::StaticClassInfo().InheritsFrom(derived));

  // Getters and setters reach the object through the table.
  TDerived d(nullptr);
  // Width is declared by TBase, so its setter is reached through the parent's table although d is
  // a TDerived.
  derived.FindProperty("Width")->SetOrd(d, 640);
  derived.FindProperty("Hint")->SetStr(d, "tip");
  EXPECT_EQ(d.Width(), 640);
  EXPECT_EQ(derived.FindProperty("Hint")->GetStr(d), "tip");
  EXPECT_EQ(d.ClassName(), "TDerived");
}

// ---- class registry and palette ----

TEST(Registry, ConstructsByClassName) {
  // The registry is shared by the whole program, so the test takes this entry out again at its
  // end; otherwise the palette test's last check would still find TDerived.
  RegisterClass(TDerived::StaticClassInfo());
  TComponent owner(nullptr);
  // Lower case on purpose: class names are matched without regard to case.
  TComponent* c = CreateComponent("tderived", &owner);
  EXPECT_NE(dynamic_cast<TDerived*>(c), nullptr);
  EXPECT_EQ(c->Owner(), &owner);
  try {
    CreateComponent("TNoSuchClass", &owner);
    ADD_FAILURE();
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Class TNoSuchClass not found");
  }
  // The unknown name was refused before anything was constructed, so the owner still holds just
  // the first component.
  EXPECT_EQ(owner.ComponentCount(), 1);
  UnRegisterClass(TDerived::StaticClassInfo());
  EXPECT_EQ(FindClass("TDerived"), nullptr);
}

// The result points into the caller's vector and is valid only while that vector lives unchanged.
// PalettePages returns a copy, so the test keeps it in a variable before calling this.
const TPalettePage* Page(const std::vector<TPalettePage>& pages, const String& name) {
  const auto it = std::find_if(pages.begin(), pages.end(), [&](const TPalettePage& p) { return p.Name == name; });
  return it == pages.end() ? nullptr : &*it;
}

TEST(Palette, RegisterListAndUnregister) {
  const TClassInfo* base = &TBase::StaticClassInfo();
  const TClassInfo* derived = &TDerived::StaticClassInfo();
  RegisterComponents("Samples", {base, derived});
  RegisterComponents("Samples", {derived});  // already there: no second entry
  // A second page does count: TDerived is now in the registry twice, once for Samples and once for
  // Other.
  RegisterComponents("Other", {derived});

  auto pages = PalettePages();
  ASSERT_NE(Page(pages, "Samples"), nullptr);
  EXPECT_EQ(Page(pages, "Samples")->Classes, (std::vector<const TClassInfo*>{base, derived}));
  EXPECT_EQ(Page(pages, "Other")->Classes, (std::vector<const TClassInfo*>{derived}));
  // Subtracting the start of the vector turns both pointers into indexes.
  EXPECT_LT(Page(pages, "Samples") - pages.data(), Page(pages, "Other") - pages.data()) << "pages in first-use order";
  EXPECT_EQ(FindClass("TBase"), base);

  // One call clears both pages, as each class is looked for on each page; TDerived loses its two
  // registrations.
  UnRegisterComponents({base, derived});
  // The earlier copy does not follow the change, so the pages are fetched again.
  pages = PalettePages();
  EXPECT_EQ(Page(pages, "Samples"), nullptr) << "an emptied page goes away";
  EXPECT_EQ(Page(pages, "Other"), nullptr);
  EXPECT_EQ(FindClass("TBase"), nullptr);
  EXPECT_EQ(FindClass("TDerived"), nullptr) << "every registration made by the palette is taken back";
}

}  // namespace
}  // namespace cw
