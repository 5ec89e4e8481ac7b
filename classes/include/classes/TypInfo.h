// Published-property metadata: what a stored design can read and write of a
// class, and the class registry that constructs components by class name.
//
// A class describes its published parts once, in declaration order:
//
//   const TClassInfo& TBrkApart::StaticClassInfo() {
//     static const TClassInfo info = TClassBuilder<TBrkApart>("TBrkApart", &TComponent::StaticClassInfo())
//         .Property("BreakString", &TBrkApart::BreakString, &TBrkApart::SetBreakString)
//         .Property("AllowEmptyString", &TBrkApart::AllowEmptyString, &TBrkApart::SetAllowEmptyString)
//         .List("StringList", &TBrkApart::StringList, &TBrkApart::SetStringList)
//         .Build();
//     return info;
//   }
//
// and overrides ClassInfo() to return it (CW_CLASSINFO below).
#pragma once

#include <classes/Classes.h>

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace cw {

enum class TTypeKind {
  Integer,      // 32-bit signed, stored as a JSON number
  Boolean,      // stored as true/false
  Enumeration,  // stored by name
  String,       // 8-bit bytes, stored as a JSON string (each byte one code point)
  StringList,   // a TStringList, stored as an array of strings
  Object,       // a nested object with published properties of its own
  Method,       // an event, stored as the name of a published method
};

struct TPropInfo {
  String Name;
  TTypeKind Kind = TTypeKind::Integer;
  // Enumeration: the names of the values, by ordinal.
  std::vector<String> EnumNames;
  // False for values that must never reach a stored design (secrets).
  bool Stored = true;
  // Integer, Boolean, Enumeration: a value the writer leaves out (the value
  // after construction), so designs stay as they were for properties added
  // later. Unset: every value is written.
  bool HasDefault = false;
  int64_t OrdDefault = 0;

  // Integer, Boolean, Enumeration.
  std::function<int64_t(TObject&)> GetOrd;
  std::function<void(TObject&, int64_t)> SetOrd;
  // String.
  std::function<String(TObject&)> GetStr;
  std::function<void(TObject&, const String&)> SetStr;
  // StringList: read the object's list; write copies the given list.
  std::function<const TStringList*(TObject&)> GetList;
  std::function<void(TObject&, const TStringList&)> SetList;
  // Object: the nested object, described by ObjectClass.
  std::function<TObject*(TObject&)> GetObject;
  const TClassInfo* ObjectClass = nullptr;
  // Method: whether a handler is assigned; assign a handler made by
  // TMethodInfo::Bind (raises EReadError when the signatures differ).
  std::function<bool(TObject&)> IsAssigned;
  std::function<void(TObject&, const std::any&)> SetMethod;
};

// A published method of a class (an event handler of a form): Bind makes a
// handler bound to an instance, as a std::any holding std::function<Sig>.
struct TMethodInfo {
  String Name;
  std::function<std::any(TObject& self)> Bind;
};

// A published field of a class (a form's pointer to one of its parts):
// the reader stores the component it created under that name.
struct TFieldInfo {
  String Name;
  const TClassInfo* FieldClass = nullptr;
  std::function<void(TObject& self, TComponent* value)> Set;
};

class TClassInfo {
public:
  String ClassName;
  const TClassInfo* Parent = nullptr;
  // Constructs an instance with an owner; null for classes that are not
  // components or cannot be constructed alone.
  std::function<TComponent*(TComponent* owner)> Create;

  // This class's own published parts, in declaration order.
  std::vector<TPropInfo> Properties;
  std::vector<TMethodInfo> Methods;
  std::vector<TFieldInfo> Fields;

  // Every published property, the ancestors' first; a property that a class
  // declares again replaces its ancestor's and takes the new place.
  std::vector<const TPropInfo*> AllProperties() const;
  const TPropInfo* FindProperty(const String& name) const;
  const TMethodInfo* FindMethod(const String& name) const;
  const TFieldInfo* FindField(const String& name) const;
  bool InheritsFrom(const TClassInfo& other) const;
};

// Builds the description of class T.
template <class T>
class TClassBuilder {
public:
  TClassBuilder(const char* className, const TClassInfo* parent) {
    FInfo.ClassName = className;
    FInfo.Parent = parent;
    if constexpr (std::is_base_of_v<TComponent, T> && std::is_constructible_v<T, TComponent*>) {
      FInfo.Create = [](TComponent* owner) -> TComponent* { return new T(owner); };
    }
  }

  // A property with a getter and a setter member function. Its kind comes
  // from the value type: bool is Boolean, other integers Integer, strings String.
  template <class G, class S>
  TClassBuilder& Property(const char* name, G getter, S setter) {
    using V = std::remove_cvref_t<decltype((std::declval<T&>().*getter)())>;
    TPropInfo p;
    p.Name = name;
    if constexpr (std::is_same_v<V, bool>) {
      p.Kind = TTypeKind::Boolean;
      p.GetOrd = [getter](TObject& o) -> int64_t { return (Self(o).*getter)() ? 1 : 0; };
      p.SetOrd = [setter](TObject& o, int64_t v) { (Self(o).*setter)(v != 0); };
    } else if constexpr (std::is_integral_v<V>) {
      p.Kind = TTypeKind::Integer;
      p.GetOrd = [getter](TObject& o) -> int64_t { return static_cast<int64_t>((Self(o).*getter)()); };
      p.SetOrd = [setter](TObject& o, int64_t v) { (Self(o).*setter)(static_cast<V>(v)); };
    } else {
      static_assert(std::is_convertible_v<V, String>, "unsupported property type");
      p.Kind = TTypeKind::String;
      p.GetStr = [getter](TObject& o) -> String { return (Self(o).*getter)(); };
      p.SetStr = [setter](TObject& o, const String& v) { (Self(o).*setter)(v); };
    }
    FInfo.Properties.push_back(std::move(p));
    return *this;
  }

  // An enumeration property; names lists the value names by ordinal.
  template <class G, class S>
  TClassBuilder& Enum(const char* name, G getter, S setter, std::initializer_list<const char*> names) {
    using V = std::remove_cvref_t<decltype((std::declval<T&>().*getter)())>;
    static_assert(std::is_enum_v<V>, "Enum() needs an enumeration");
    TPropInfo p;
    p.Name = name;
    p.Kind = TTypeKind::Enumeration;
    for (const char* n : names) p.EnumNames.emplace_back(n);
    p.GetOrd = [getter](TObject& o) -> int64_t { return static_cast<int64_t>((Self(o).*getter)()); };
    p.SetOrd = [setter](TObject& o, int64_t v) { (Self(o).*setter)(static_cast<V>(v)); };
    FInfo.Properties.push_back(std::move(p));
    return *this;
  }

  // A TStringList property: getter returns the object's list (pointer),
  // setter copies a given list (takes const TStringList*).
  template <class G, class S>
  TClassBuilder& List(const char* name, G getter, S setter) {
    TPropInfo p;
    p.Name = name;
    p.Kind = TTypeKind::StringList;
    p.GetList = [getter](TObject& o) -> const TStringList* { return (Self(o).*getter)(); };
    p.SetList = [setter](TObject& o, const TStringList& v) { (Self(o).*setter)(&v); };
    FInfo.Properties.push_back(std::move(p));
    return *this;
  }

  // A nested object property (a font, say): getter returns the object.
  template <class G>
  TClassBuilder& Object(const char* name, G getter, const TClassInfo& objectClass) {
    TPropInfo p;
    p.Name = name;
    p.Kind = TTypeKind::Object;
    p.ObjectClass = &objectClass;
    p.GetObject = [getter](TObject& o) -> TObject* { return &((Self(o).*getter)()); };
    FInfo.Properties.push_back(std::move(p));
    return *this;
  }

  // An event: member is a std::function data member of T.
  template <class F>
  TClassBuilder& Event(const char* name, F T::*member) {
    TPropInfo p;
    p.Name = name;
    p.Kind = TTypeKind::Method;
    p.IsAssigned = [member](TObject& o) { return static_cast<bool>(Self(o).*member); };
    String propName = name;
    p.SetMethod = [member, propName](TObject& o, const std::any& handler) {
      const F* f = std::any_cast<F>(&handler);
      if (!f) throw EReadError("Method has an incompatible signature for event " + propName);
      Self(o).*member = *f;
    };
    FInfo.Properties.push_back(std::move(p));
    return *this;
  }

  // A published method of T, to be bound to events by name.
  template <class... Args>
  TClassBuilder& Method(const char* name, void (T::*method)(Args...)) {
    TMethodInfo m;
    m.Name = name;
    m.Bind = [method](TObject& self) -> std::any {
      T* target = &Self(self);
      return std::any(std::function<void(Args...)>(
          [target, method](Args... args) { (target->*method)(std::forward<Args>(args)...); }));
    };
    FInfo.Methods.push_back(std::move(m));
    return *this;
  }

  // A published field of T: a pointer member to a component of class C.
  template <class C>
  TClassBuilder& Field(const char* name, C* T::*member) {
    TFieldInfo f;
    f.Name = name;
    f.FieldClass = &C::StaticClassInfo();
    f.Set = [member](TObject& self, TComponent* value) {
      C* typed = dynamic_cast<C*>(value);
      if (value && !typed) throw EReadError("Field has another class than the stored component");
      Self(self).*member = typed;
    };
    FInfo.Fields.push_back(std::move(f));
    return *this;
  }

  // Marks the most recently added property as never stored in a design.
  // The last property's value after construction: not written when equal.
  TClassBuilder& Default(int64_t value) {
    FInfo.Properties.back().HasDefault = true;
    FInfo.Properties.back().OrdDefault = value;
    return *this;
  }
  TClassBuilder& NotStored() {
    FInfo.Properties.back().Stored = false;
    return *this;
  }

  TClassInfo Build() { return std::move(FInfo); }

private:
  static T& Self(TObject& o) { return static_cast<T&>(o); }
  TClassInfo FInfo;
};

// The class registry: classes that a design may name.
void RegisterClass(const TClassInfo& info);
// Removes exactly this registration (a class registered again by another
// module stays with its earlier registration).
void UnRegisterClass(const TClassInfo& info);
// The registered class of this name (case-insensitive), or null.
const TClassInfo* FindClass(const String& className);
// Constructs a registered class by name; EReadError "Class X not found".
TComponent* CreateComponent(const String& className, TComponent* owner);

}  // namespace cw

// In a class body: declares the class description and the override.
#define CW_CLASSINFO()                              \
public:                                             \
  static const ::cw::TClassInfo& StaticClassInfo(); \
  const ::cw::TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
