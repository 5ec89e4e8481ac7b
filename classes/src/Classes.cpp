/*
 * Implements the object base, the string list and the ownership tree of components. A component
 * enters its owner's list on construction and leaves it on destruction, and an owner destroys what
 * it still owns, so the list and each FOwner pointer must change together. Class descriptions are
 * function-local statics built on first use; each asks for its parent's first, so the chain does
 * not depend on initialization order between source files.
 */
#include <classes/Classes.h>
#include <classes/TypInfo.h>

#include <algorithm>

namespace cw {

// ---- TObject ----

const TClassInfo& TObject::StaticClassInfo() {
  // Parent stays null here, which ends the ancestor chain.
  static const TClassInfo info = [] {
    TClassInfo i;
    i.ClassName = "TObject";
    return i;
  }();
  return info;
}

const TClassInfo& TObject::ClassInfo() const { return StaticClassInfo(); }

// Goes through the virtual ClassInfo(), so a class that does not override it reports its nearest
// ancestor's name.
String TObject::ClassName() const { return ClassInfo().ClassName; }

// ---- TStringList ----

namespace {
[[noreturn]] void IndexError(int i) { throw EListError("List index out of bounds (" + IntToStr(i) + ")"); }
}  // namespace

const String& TStringList::Strings(int i) const {
  if (i < 0 || i >= Count()) IndexError(i);
  return FItems[static_cast<size_t>(i)];
}

void TStringList::Put(int i, const String& s) {
  if (i < 0 || i >= Count()) IndexError(i);
  FItems[static_cast<size_t>(i)] = s;
}

int TStringList::Add(const String& s) {
  FItems.push_back(s);
  return Count() - 1;
}

int TStringList::Add(String&& s) {
  FItems.push_back(std::move(s));
  return Count() - 1;
}

// Unlike the other index checks, i == Count() is allowed and appends.
void TStringList::Insert(int i, const String& s) {
  if (i < 0 || i > Count()) IndexError(i);
  FItems.insert(FItems.begin() + i, s);
}

void TStringList::Delete(int i) {
  if (i < 0 || i >= Count()) IndexError(i);
  FItems.erase(FItems.begin() + i);
}

// Compares exact bytes, case included, and returns the first match or -1.
int TStringList::IndexOf(const String& s) const noexcept {
  const auto it = std::find(FItems.begin(), FItems.end(), s);
  return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TStringList::Assign(const TStringList* Source) {
  if (!Source) throw EConvertError("Cannot assign a nil to a TStringList");
  if (Source == this) return;
  FItems = Source->FItems;
}

String TStringList::Text() const {
  String t;
  for (const String& s : FItems) {
    t += s;
    t += '\n';
  }
  return t;
}

// Splits at LF and drops one CR before it or at the end of the text. "a\r\nb" gives "a" and "b"; a
// final LF adds no empty item, so what Text() wrote reads back the same unless an item contains LF
// or ends in CR.
void TStringList::SetText(const String& text) {
  FItems.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == String::npos ? text.size() : lf;
    // The end > start test keeps an empty first line from reading before the text.
    size_t stop = (end > start && text[end - 1] == '\r') ? end - 1 : end;
    FItems.push_back(text.substr(start, stop - start));
    if (lf == String::npos) break;
    start = lf + 1;
  }
}

const TClassInfo& TStringList::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TStringList>("TStringList", &TObject::StaticClassInfo()).Build();
  return info;
}

const TClassInfo& TStringList::ClassInfo() const { return StaticClassInfo(); }

// ---- TComponent ----

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  FDestroying = true;
  // Destroy what we own, the most recent first; each leaves our list itself.
  while (!FComponents.empty()) {
    // Read afresh each pass, because a child's destructor may remove or destroy siblings too.
    TComponent* c = FComponents.back();
    delete c;
    if (!FComponents.empty() && FComponents.back() == c) FComponents.pop_back();
  }
  if (FOwner) FOwner->RemoveComponent(this);
}

TComponent* TComponent::Components(int i) const {
  if (i < 0 || i >= ComponentCount()) IndexError(i);
  return FComponents[static_cast<size_t>(i)];
}

TComponent* TComponent::FindComponent(const String& name) const {
  // Unnamed components would otherwise match an empty name.
  if (name.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (SameText(c->Name(), name)) return c;
  return nullptr;
}

// Moves c here from any earlier owner. The old owner must let go first, since RemoveComponent
// ignores a component whose FOwner is not itself.
void TComponent::InsertComponent(TComponent* c) {
  if (!c || c->FOwner == this) return;
  if (c->FOwner) c->FOwner->RemoveComponent(c);
  FComponents.push_back(c);
  c->FOwner = this;
}

void TComponent::RemoveComponent(TComponent* c) {
  if (!c || c->FOwner != this) return;
  // Searched from the end: components mostly leave most recent first (an
  // owner's destructor, a reader taking back what it made), which keeps
  // taking n components down linear.
  const auto it = std::find(FComponents.rbegin(), FComponents.rend(), c);
  // A reverse iterator's base() is one element further on, hence std::next: for index 1 of 3,
  // it.base() is index 2 and std::next(it).base() is index 1.
  if (it != FComponents.rend()) FComponents.erase(std::next(it).base());
  c->FOwner = nullptr;
}

const String& TComponent::EventBinding(const String& event) const {
  // Static because a reference is returned; an event without a binding reads as empty text, which
  // is also why setting an empty method erases the entry.
  static const String none;
  const auto it = FEventBindings.find(event);
  return it == FEventBindings.end() ? none : it->second;
}

void TComponent::SetEventBinding(const String& event, const String& method) {
  if (method.empty())
    FEventBindings.erase(event);
  else
    FEventBindings[event] = method;
}

const TClassInfo& TComponent::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TComponent>("TComponent", &TObject::StaticClassInfo())
                                     .Property("Tag", &TComponent::Tag, &TComponent::SetTag)
                                     .Build();
  return info;
}

const TClassInfo& TComponent::ClassInfo() const { return StaticClassInfo(); }

}  // namespace cw
