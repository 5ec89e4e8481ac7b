/*
 * Looks up class metadata and keeps the list of registered classes. Each class info points to its
 * parent, and the member lookups walk that chain upwards from the class, so a redeclared name
 * hides the ancestor's; names match without regard to ASCII case. The registry holds plain
 * pointers, so an info must outlive its registration. CreateComponent ties the two together: it
 * finds the info by name and calls its Create.
 */
#include <classes/TypInfo.h>

#include <algorithm>

namespace cw {

std::vector<const TPropInfo*> TClassInfo::AllProperties() const {
  std::vector<const TPropInfo*> props = Parent ? Parent->AllProperties() : std::vector<const TPropInfo*>{};
  for (const TPropInfo& p : Properties) {
    // A redeclared property gives up the ancestor's place and goes to the end, so Visible declared
    // again moves behind the inherited ones.
    props.erase(
        std::remove_if(props.begin(), props.end(), [&](const TPropInfo* q) { return SameText(q->Name, p.Name); }),
        props.end());
    props.push_back(&p);
  }
  return props;
}

const TPropInfo* TClassInfo::FindProperty(const String& name) const {
  for (const TClassInfo* c = this; c; c = c->Parent)
    for (const TPropInfo& p : c->Properties)
      if (SameText(p.Name, name)) return &p;
  return nullptr;
}

const TMethodInfo* TClassInfo::FindMethod(const String& name) const {
  for (const TClassInfo* c = this; c; c = c->Parent)
    for (const TMethodInfo& m : c->Methods)
      if (SameText(m.Name, name)) return &m;
  return nullptr;
}

const TFieldInfo* TClassInfo::FindField(const String& name) const {
  for (const TClassInfo* c = this; c; c = c->Parent)
    for (const TFieldInfo& f : c->Fields)
      if (SameText(f.Name, name)) return &f;
  return nullptr;
}

bool TClassInfo::InheritsFrom(const TClassInfo& other) const {
  for (const TClassInfo* c = this; c; c = c->Parent)
    if (c == &other) return true;
  return false;
}

namespace {
// Registrations in order; a later registration of a name hides an earlier.
std::vector<const TClassInfo*>& Registry() {
  static std::vector<const TClassInfo*> registry;
  return registry;
}
}  // namespace

void RegisterClass(const TClassInfo& info) { Registry().push_back(&info); }

void UnRegisterClass(const TClassInfo& info) {
  auto& r = Registry();
  const auto it = std::find(r.rbegin(), r.rend(), &info);
  // base() of a reverse iterator points one past its element, hence the extra step. With A, B, A
  // registered, unregistering A erases the second one.
  if (it != r.rend()) r.erase(std::next(it).base());
}

const TClassInfo* FindClass(const String& className) {
  const auto& r = Registry();
  for (auto it = r.rbegin(); it != r.rend(); ++it)
    if (SameText((*it)->ClassName, className)) return *it;
  return nullptr;
}

TComponent* CreateComponent(const String& className, TComponent* owner) {
  const TClassInfo* info = FindClass(className);
  if (!info) throw EReadError("Class " + className + " not found");
  if (!info->Create) throw EReadError("Class " + className + " cannot be constructed");
  return info->Create(owner);
}

}  // namespace cw
