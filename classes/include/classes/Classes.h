// The component framework: TObject, TComponent with owner-based lifetime,
// TStringList.
#pragma once

#include <classes/SysUtils.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cw {

class TClassInfo;

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;

  // The published-property description of the object's class
  // (classes/TypInfo.h). Classes without published parts answer TObject's.
  virtual const TClassInfo& ClassInfo() const;
  static const TClassInfo& StaticClassInfo();
  String ClassName() const;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// An ordered list of 8-bit strings.
class TStringList : public TObject {
public:
  TStringList() = default;

  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  // Item i (0-based); EListError "List index out of bounds (i)" outside.
  const String& Strings(int i) const;
  const String& operator[](int i) const { return Strings(i); }
  void Put(int i, const String& s);

  // Appends s and returns its index.
  int Add(const String& s);
  int Add(String&& s);
  void Insert(int i, const String& s);
  void Delete(int i);
  // Removes every item. A small list keeps its room for reuse; a large
  // one's is freed, so that a big result does not pin its memory and a
  // list filled afresh allocates as a new one does.
  void Clear() noexcept {
    if (FItems.capacity() > 1024)
      std::vector<String>().swap(FItems);
    else
      FItems.clear();
  }
  int IndexOf(const String& s) const noexcept;

  // Clears the list, then copies every item of Source in order. A null
  // Source raises EConvertError "Cannot assign a nil to a TStringList" and
  // leaves the list as it was.
  void Assign(const TStringList* Source);
  void Assign(const TStringList& Source) { Assign(&Source); }

  // The items joined, each followed by LF; SetText splits at LF (a CR in
  // front of the LF is removed) and replaces the items.
  String Text() const;
  void SetText(const String& text);

  auto begin() const noexcept { return FItems.begin(); }
  auto end() const noexcept { return FItems.end(); }
  void Reserve(size_t n) { FItems.reserve(n); }

  // Refilling the list in place, for a list that is filled again and again
  // (a splitter's): Overwrite(i, s) sets item i to s, appending when i is
  // Count() (or more), and reuses the storage the item already has; Truncate(n) then
  // drops the items from n on. The result equals Clear() and Add() of the
  // same items, without a new allocation for every piece that fits into
  // the storage of the item it replaces. An item keeps at most a few times
  // the storage its text needs, so that the list holds no more memory than
  // a few times its contents.
  void Overwrite(size_t i, std::string_view s) {
    if (i >= FItems.size()) {
      FItems.emplace_back(s);
    } else if (FItems[i].capacity() / 4 > s.size() + 64) {
      // Far too large for s: the storage goes (a move assignment of a
      // short string would keep it).
      String fresh(s);
      FItems[i].swap(fresh);
    } else {
      FItems[i].assign(s.data(), s.size());
    }
  }
  void Truncate(size_t n) {
    if (n < FItems.size()) FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(n), FItems.end());
  }

  const TClassInfo& ClassInfo() const override;
  static const TClassInfo& StaticClassInfo();

private:
  std::vector<String> FItems;
};

// Base of every component: a name, a tag, an owner, and the components it
// owns. Destroying an owner destroys what it owns (the most recently
// inserted first); a component destroyed first leaves its owner's list.
class TComponent : public TObject {
public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  TComponent* Owner() const noexcept { return FOwner; }
  const String& Name() const noexcept { return FName; }
  void SetName(const String& name) { FName = name; }
  int32_t Tag() const noexcept { return FTag; }
  void SetTag(int32_t tag) noexcept { FTag = tag; }

  int ComponentCount() const noexcept { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int i) const;
  // The owned component with this name (case-insensitive, like designs), or null.
  TComponent* FindComponent(const String& name) const;

  void InsertComponent(TComponent* c);
  void RemoveComponent(TComponent* c);

  // The name of the published method an event of this component is bound
  // to by a design (empty when unbound or bound in code). Kept so that
  // writing a design stores the binding again.
  const String& EventBinding(const String& event) const;
  void SetEventBinding(const String& event, const String& method);

  const TClassInfo& ClassInfo() const override;
  static const TClassInfo& StaticClassInfo();

private:
  TComponent* FOwner = nullptr;
  String FName;
  int32_t FTag = 0;
  std::vector<TComponent*> FComponents;
  std::map<String, String> FEventBindings;
  bool FDestroying = false;
};

}  // namespace cw
