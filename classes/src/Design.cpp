// The JSON design reader and writer. Both work from the published-property
// tables of classes/TypInfo.h only.
#include <classes/Design.h>
#include <classes/TypInfo.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cw {

using Json = nlohmann::ordered_json;

namespace {

// ---- 8-bit text in JSON strings ----
//
// JSON strings are Unicode; our strings are bytes. Each byte is stored as the
// code point of the same value (UTF-8 in the JSON text), so every byte value,
// 0x00 and 0xFF included, comes back unchanged.

String BytesToUtf8(const String& bytes) {
  String out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// The inverse of BytesToUtf8 for text that the JSON parser has already
// checked to be well-formed UTF-8. Returns false, with the offending code
// point, for a character above U+00FF.
bool Utf8ToBytes(const String& utf8, String& out, uint32_t& badCodePoint) {
  out.clear();
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += utf8[i++];
      continue;
    }
    // Length and first bits of the sequence.
    size_t len = 2;
    uint32_t cp = b & 0x1F;
    if (b >= 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else if (b >= 0xE0) {
      len = 3;
      cp = b & 0x0F;
    }
    for (size_t k = 1; k < len && i + k < utf8.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (cp > 0xFF) {
      badCodePoint = cp;
      return false;
    }
    out += static_cast<char>(cp);
    i += len;
  }
  return true;
}

String CodePointText(uint32_t cp) {
  static const char digits[] = "0123456789ABCDEF";
  String hex;
  for (int shift = cp > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) hex += digits[(cp >> shift) & 0xF];
  return "U+" + hex;
}

const char* KindText(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a Boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating-point number";
    default: return "an unsupported value";
  }
}

// ---- writing ----

Json WriteObjectProperties(TObject& object, const TClassInfo& info);

// Writes one non-event property into props when the writing rule says so.
void WriteProperty(TObject& object, const TPropInfo& p, Json& props) {
  const String key = BytesToUtf8(p.Name);
  const bool ordinal = p.Kind == TTypeKind::Integer || p.Kind == TTypeKind::Boolean || p.Kind == TTypeKind::Enumeration;
  if (ordinal && p.HasDefault && p.GetOrd(object) == p.OrdDefault) return;
  switch (p.Kind) {
    case TTypeKind::Integer: props[key] = p.GetOrd(object); break;
    case TTypeKind::Boolean: props[key] = p.GetOrd(object) != 0; break;
    case TTypeKind::Enumeration: {
      const int64_t ord = p.GetOrd(object);
      if (ord < 0 || ord >= static_cast<int64_t>(p.EnumNames.size()))
        throw EConvertError("Cannot write " + object.ClassName() + "." + p.Name + ": value " + IntToStr(ord) +
                            " has no name");
      props[key] = BytesToUtf8(p.EnumNames[static_cast<size_t>(ord)]);
      break;
    }
    case TTypeKind::String: {
      const String s = p.GetStr(object);
      if (!s.empty()) props[key] = BytesToUtf8(s);
      break;
    }
    case TTypeKind::StringList: {
      const TStringList* list = p.GetList(object);
      if (!list || list->Count() == 0) break;
      Json items = Json::array();
      for (const String& s : *list) items.push_back(BytesToUtf8(s));
      props[key] = std::move(items);
      break;
    }
    case TTypeKind::Object: {
      TObject* nested = p.GetObject(object);
      if (!nested) break;
      // The object's own class when it is a descendant of the declared one.
      const TClassInfo& actual = nested->ClassInfo();
      const TClassInfo& info = actual.InheritsFrom(*p.ObjectClass) ? actual : *p.ObjectClass;
      props[key] = WriteObjectProperties(*nested, info);
      break;
    }
    case TTypeKind::Method: break;  // events are written separately, and only for components
  }
}

Json WriteObjectProperties(TObject& object, const TClassInfo& info) {
  Json props = Json::object();
  for (const TPropInfo* p : info.AllProperties())
    if (p->Stored && p->Kind != TTypeKind::Method) WriteProperty(object, *p, props);
  return props;
}

// Events bound by a design to a published method, by that method's name.
Json WriteEvents(TComponent& c) {
  Json events = Json::object();
  for (const TPropInfo* p : c.ClassInfo().AllProperties()) {
    if (!p->Stored || p->Kind != TTypeKind::Method) continue;
    const String& method = c.EventBinding(p->Name);
    // A binding whose handler was cleared in code since is not written back.
    if (!method.empty() && p->IsAssigned(c)) events[BytesToUtf8(p->Name)] = BytesToUtf8(method);
  }
  return events;
}

Json WriteComponent(TComponent& c) {
  Json j = Json::object();
  j["name"] = BytesToUtf8(c.Name());
  j["class"] = BytesToUtf8(c.ClassInfo().ClassName);
  j["properties"] = WriteObjectProperties(c, c.ClassInfo());
  Json events = WriteEvents(c);
  if (!events.empty()) j["events"] = std::move(events);
  return j;
}

// ---- reading ----

// The context of a value for error messages: "irc1.Font.Size".
struct Where {
  String Path;
  Where Sub(const String& name) const { return {Path.empty() ? name : Path + "." + name}; }
  Where Item(size_t i) const { return {Path + "[" + UIntToStr(i) + "]"}; }
};

[[noreturn]] void Fail(const Where& where, const String& what) {
  throw EReadError("Error reading " + where.Path + ": " + what);
}

// The bytes of a JSON string (a value or an object's key).
String Decode(const String& utf8, const Where& where) {
  String bytes;
  uint32_t bad = 0;
  if (!Utf8ToBytes(utf8, bytes, bad))
    Fail(where, "character " + CodePointText(bad) + " is outside the 8-bit range U+0000..U+00FF");
  return bytes;
}

String ReadText(const Json& j, const Where& where) {
  if (!j.is_string()) Fail(where, String("expected a string, found ") + KindText(j));
  return Decode(j.get_ref<const Json::string_t&>(), where);
}

// A name as a message shows it: a NUL byte as the two characters \0.
String Shown(const String& name) {
  String out;
  for (const char c : name) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

// A name that the reader looks up (a component, class, property, event or
// method name). A NUL byte inside one is refused: names are handed on as C
// strings too, where "irc1\0x" would read as irc1.
String CheckName(String name, const Where& where, const char* what) {
  if (name.find('\0') != String::npos) Fail(where, String(what) + " '" + Shown(name) + "' holds a NUL byte");
  return name;
}

String ReadName(const Json& j, const Where& where, const char* what) {
  return CheckName(ReadText(j, where), where, what);
}

int64_t ReadInteger(const Json& j, const Where& where) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  if (j.is_number_unsigned()) {
    const uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) Fail(where, UIntToStr(v) + " is outside the Integer range");
    return static_cast<int64_t>(v);
  }
  if (j.is_number_integer()) {
    const int64_t v = j.get<int64_t>();
    if (v < lo || v > hi) Fail(where, IntToStr(v) + " is outside the Integer range");
    return v;
  }
  Fail(where, String("expected an integer, found ") + KindText(j));
}

int64_t ReadEnumeration(const Json& j, const TPropInfo& p, const Where& where) {
  const String name = ReadText(j, where);
  for (size_t i = 0; i < p.EnumNames.size(); ++i)
    if (SameText(p.EnumNames[i], name)) return static_cast<int64_t>(i);
  String names;
  for (const String& n : p.EnumNames) names += (names.empty() ? "" : ", ") + n;
  Fail(where, "'" + name + "' is not one of " + names);
}

void ReadObjectProperties(TObject& object, const TClassInfo& info, const Json& props, const Where& where);

// Applies one stored property value; a setter's own error is reported with
// the property's place in the design.
void ReadProperty(TObject& object, const TPropInfo& p, const Json& value, const Where& where) {
  try {
    switch (p.Kind) {
      case TTypeKind::Integer: p.SetOrd(object, ReadInteger(value, where)); break;
      case TTypeKind::Boolean:
        if (!value.is_boolean()) Fail(where, String("expected true or false, found ") + KindText(value));
        p.SetOrd(object, value.get<bool>() ? 1 : 0);
        break;
      case TTypeKind::Enumeration: p.SetOrd(object, ReadEnumeration(value, p, where)); break;
      case TTypeKind::String: p.SetStr(object, ReadText(value, where)); break;
      case TTypeKind::StringList: {
        if (!value.is_array()) Fail(where, String("expected an array of strings, found ") + KindText(value));
        TStringList list;
        list.Reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) list.Add(ReadText(value[i], where.Item(i)));
        p.SetList(object, list);
        break;
      }
      case TTypeKind::Object: {
        if (!value.is_object()) Fail(where, String("expected an object, found ") + KindText(value));
        TObject* nested = p.GetObject(object);
        if (!nested) Fail(where, "the object is not there");
        const TClassInfo& actual = nested->ClassInfo();
        ReadObjectProperties(*nested, actual.InheritsFrom(*p.ObjectClass) ? actual : *p.ObjectClass, value, where);
        break;
      }
      case TTypeKind::Method: Fail(where, "is an event; events are stored under \"events\"");
    }
  } catch (const EReadError&) {
    throw;
  } catch (const Exception& e) {
    Fail(where, e.Message());
  }
}

// The properties (or events) one object has named so far. Names match
// without regard to case, so "Count" and "count" are the same property:
// the second is refused as the parser refuses an exact repeat. An object
// names each property of its class at most once, so the list stays short.
class TSeenNames {
public:
  void Add(const TPropInfo& p, const String& name, const Where& where, const char* what) {
    for (const auto& [seen, first] : FSeen)
      if (seen == &p) Fail(where, "duplicate key '" + name + "' (the same " + what + " as '" + first + "')");
    FSeen.emplace_back(&p, name);
  }

private:
  std::vector<std::pair<const TPropInfo*, String>> FSeen;
};

void ReadObjectProperties(TObject& object, const TClassInfo& info, const Json& props, const Where& where) {
  if (!props.is_object()) Fail(where, String("expected an object of properties, found ") + KindText(props));
  TSeenNames seen;
  for (const auto& [key, value] : props.items()) {
    const String name = CheckName(Decode(key, where), where, "property name");
    const Where here = where.Sub(name);
    const TPropInfo* p = info.FindProperty(name);
    if (!p) Fail(here, "unknown property of " + info.ClassName);
    seen.Add(*p, name, where, "property");
    ReadProperty(object, *p, value, here);
  }
}

// Binds the stored events of c to root's published methods of those names.
void ReadEvents(TComponent& c, TComponent& root, const Json& events, const Where& where) {
  if (!events.is_object()) Fail(where, String("expected an object of events, found ") + KindText(events));
  const TClassInfo& info = c.ClassInfo();
  TSeenNames seen;
  for (const auto& [key, value] : events.items()) {
    const String name = CheckName(Decode(key, where), where, "event name");
    const Where here = where.Sub(name);
    const TPropInfo* p = info.FindProperty(name);
    if (!p) Fail(here, "unknown event of " + info.ClassName);
    if (p->Kind != TTypeKind::Method) Fail(here, "is a property, not an event");
    seen.Add(*p, name, where, "event");
    const String methodName = ReadName(value, here, "method name");
    const TMethodInfo* m = root.ClassInfo().FindMethod(methodName);
    if (!m) Fail(here, "method '" + methodName + "' not found in " + root.ClassInfo().ClassName);
    try {
      p->SetMethod(c, m->Bind(root));
    } catch (const Exception&) {
      Fail(here, "method '" + methodName + "' has an incompatible signature");
    }
    c.SetEventBinding(p->Name, m->Name);
  }
}

// The parts of one stored component: checked before anything is built.
struct Entry {
  const Json* Name = nullptr;
  const Json* Class = nullptr;
  const Json* Properties = nullptr;
  const Json* Events = nullptr;
  const Json* Components = nullptr;
  const String* UnknownKey = nullptr;  // refused once the name is known
};

Entry Split(const Json& j, const Where& where) {
  if (!j.is_object()) Fail(where, String("expected a component object, found ") + KindText(j));
  Entry e;
  for (const auto& [key, value] : j.items()) {
    if (key == "name")
      e.Name = &value;
    else if (key == "class")
      e.Class = &value;
    else if (key == "properties")
      e.Properties = &value;
    else if (key == "events")
      e.Events = &value;
    else if (key == "components")
      e.Components = &value;
    else if (!e.UnknownKey)
      e.UnknownKey = &key;
  }
  return e;
}

void RefuseUnknownKey(const Entry& e, const Where& where) {
  if (e.UnknownKey) Fail(where, "unknown key '" + Decode(*e.UnknownKey, where) + "'");
}

// Reads one design into root. Components made here are remembered so that a
// failure can take them away again (and clear root's fields pointing at them).
class TReader {
public:
  explicit TReader(TComponent& root) : FRoot(root) {
    for (int i = 0; i < root.ComponentCount(); ++i)
      if (!root.Components(i)->Name().empty()) FNames.insert(LowerCase(root.Components(i)->Name()));
  }

  void Read(const Json& design) {
    try {
      ReadRoot(design);
    } catch (const Json::exception& e) {
      // Every value's kind is checked before it is taken, so this is not
      // expected; should one slip through it is still a bad design.
      Undo();
      throw EReadError(String("Error reading design: ") + e.what());
    } catch (...) {
      Undo();
      throw;
    }
  }

private:
  struct Made {
    TComponent* Component;
    const TFieldInfo* Field;
  };

  // The root's components are read before its own values, so that a faulty
  // component leaves the root as it was.
  void ReadRoot(const Json& design) {
    const TClassInfo& rootInfo = FRoot.ClassInfo();
    Where where{FRoot.Name().empty() ? rootInfo.ClassName : FRoot.Name()};
    const Entry e = Split(design, where);
    String name = FRoot.Name();
    if (e.Name) {
      name = ReadName(*e.Name, where.Sub("name"), "component name");
      where = Where{name.empty() ? rootInfo.ClassName : name};
    }
    RefuseUnknownKey(e, where);
    if (e.Class) {
      const String cls = ReadName(*e.Class, where.Sub("class"), "class name");
      if (!InheritsFromName(rootInfo, cls))
        Fail(where, "a design of class " + cls + " cannot be read into " + rootInfo.ClassName);
    }
    if (e.Components) {
      if (!e.Components->is_array())
        Fail(where.Sub("components"), String("expected an array, found ") + KindText(*e.Components));
      for (size_t i = 0; i < e.Components->size(); ++i) ReadChild((*e.Components)[i], where.Sub("components").Item(i));
    }
    if (e.Properties) ReadObjectProperties(FRoot, rootInfo, *e.Properties, where);
    if (e.Events) ReadEvents(FRoot, FRoot, *e.Events, where);
    FRoot.SetName(name);
  }

  void ReadChild(const Json& j, Where where) {
    const Entry e = Split(j, where);
    String name;
    if (e.Name) {
      name = ReadName(*e.Name, where.Sub("name"), "component name");
      if (!name.empty()) where = Where{name};
    }
    RefuseUnknownKey(e, where);
    if (!e.Class) Fail(where, "no class given");
    const String cls = ReadName(*e.Class, where.Sub("class"), "class name");
    // Components of a design all belong to the root; a component's own parts
    // are made by its constructor and not stored.
    if (e.Components) Fail(where, "nested components are not supported; list them under the root");
    // The same test as FRoot.FindComponent(name), in constant time: a
    // design of n components is read in time linear in n.
    if (!name.empty() && !FNames.insert(LowerCase(name)).second)
      Fail(where, "a component named " + name + " already exists");
    const TClassInfo* info = FindClass(cls);
    if (!info) Fail(where, "class " + cls + " not found");
    if (!info->Create) Fail(where, "class " + cls + " cannot be constructed");

    // Owned by root from here on; remembered until the whole design is read.
    TComponent* c = info->Create(&FRoot);
    FMade.push_back({c, nullptr});
    c->SetName(name);
    if (e.Properties) ReadObjectProperties(*c, c->ClassInfo(), *e.Properties, where);
    if (!name.empty()) SetField(*c, name, where);
    if (e.Events) ReadEvents(*c, FRoot, *e.Events, where);
  }

  // Stores c in root's published field of its name, when root has one.
  void SetField(TComponent& c, const String& name, const Where& where) {
    const TFieldInfo* f = FRoot.ClassInfo().FindField(name);
    if (!f) return;
    if (f->FieldClass && !c.ClassInfo().InheritsFrom(*f->FieldClass))
      Fail(where, "field " + name + " of " + FRoot.ClassInfo().ClassName + " is a " + f->FieldClass->ClassName +
                      ", not a " + c.ClassInfo().ClassName);
    f->Set(FRoot, &c);
    FMade.back().Field = f;
  }

  // Takes back what a failed read made, the most recent first.
  void Undo() noexcept {
    for (auto it = FMade.rbegin(); it != FMade.rend(); ++it) {
      if (it->Field) {
        try {
          it->Field->Set(FRoot, nullptr);
        } catch (...) {
        }
      }
      delete it->Component;
    }
    FMade.clear();
  }

  static bool InheritsFromName(const TClassInfo& info, const String& className) {
    for (const TClassInfo* c = &info; c; c = c->Parent)
      if (SameText(c->ClassName, className)) return true;
    return false;
  }

  TComponent& FRoot;
  std::vector<Made> FMade;
  // The names of root's components, made lower case (SameText's rule).
  std::unordered_set<String> FNames;
};

// Builds the document from the parser's events, as the library's own
// builder does, and also refuses a key given twice in one object (the
// library keeps the last silently). Each open object keeps a hash set of
// its keys, so a key is added in constant time (the library's ordered
// object searches its keys, quadratic in an object's size). Errors are
// kept with the place they happened at; sax_parse stops at the first.
class TDesignParser {
public:
  explicit TDesignParser(Json& document) : FDocument(document) {}

  const String& Error() const noexcept { return FError; }

  bool null() { return Add(nullptr) != nullptr; }
  bool boolean(bool v) { return Add(v) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return Add(v) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return Add(v) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Add(v) != nullptr; }
  bool string(Json::string_t& v) { return Add(std::move(v)) != nullptr; }
  bool binary(Json::binary_t& v) { return Add(std::move(v)) != nullptr; }

  bool start_object(std::size_t) {
    FOpen.push_back({Add(Json::object()), {}});
    return true;
  }
  bool key(Json::string_t& k) {
    TOpen& top = FOpen.back();
    if (!top.Keys.insert(k).second) {
      FError = "Error reading " + Place(false).Path + ": duplicate key '" + Bytes(k) + "'";
      return false;
    }
    // Known to be new: appended without the library's search.
    auto& members = static_cast<Json::object_t::Container&>(top.Value->get_ref<Json::object_t&>());
    members.emplace_back(std::move(k), nullptr);
    return true;
  }
  bool end_object() {
    FOpen.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    FOpen.push_back({Add(Json::array()), {}});
    return true;
  }
  bool end_array() {
    FOpen.pop_back();
    return true;
  }

  // Syntax errors, bad UTF-8, and numbers too large for a double.
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    String what = e.what();
    const size_t tag = what.find("] ");
    if (what.rfind("[json.exception", 0) == 0 && tag != String::npos) what.erase(0, tag + 2);
    FError = "Malformed design: " + what;
    if (!FOpen.empty()) FError += " (in " + Place(true).Path + ")";
    return false;
  }

private:
  struct TOpen {
    Json* Value;
    std::unordered_set<String> Keys;  // objects only
  };

  // Places a value in the open container (or as the document) and returns it.
  template <class V>
  Json* Add(V&& v) {
    if (FOpen.empty()) {
      FDocument = Json(std::forward<V>(v));
      return &FDocument;
    }
    Json& top = *FOpen.back().Value;
    if (top.is_array()) {
      top.get_ref<Json::array_t&>().emplace_back(std::forward<V>(v));
      return &top.get_ref<Json::array_t&>().back();
    }
    Json& slot = top.get_ref<Json::object_t&>().back().second;  // made by key()
    slot = Json(std::forward<V>(v));
    return &slot;
  }

  static String Bytes(const String& utf8) {
    String bytes;
    uint32_t bad = 0;
    return Utf8ToBytes(utf8, bytes, bad) ? Shown(bytes) : utf8;
  }

  // A component entry's name, when the parser has already seen it.
  static String EntryName(const Json& entry) {
    for (const auto& [k, v] : entry.items())
      if (k == "name" && v.is_string() && !v.get_ref<const Json::string_t&>().empty())
        return Bytes(v.get_ref<const Json::string_t&>());
    return {};
  }

  // The place of the innermost open container as the reader names places
  // ("irc1.Font"): a component by its name (or its position when it has
  // none yet), then the property path. With slot, the member or item being
  // read in that container is added.
  Where Place(bool slot) const {
    String rootName = FOpen.front().Value->is_object() ? EntryName(*FOpen.front().Value) : String();
    Where where{rootName.empty() ? String("design") : rootName};
    // What the container at depth d is: 0 a component entry, 1 the
    // components array, 2 anything else.
    int kind = FOpen.front().Value->is_object() ? 0 : 2;
    for (size_t d = 0; d < FOpen.size(); ++d) {
      const Json& c = *FOpen[d].Value;
      const bool last = d + 1 == FOpen.size();
      if (last && !slot) break;
      int childKind = 2;
      if (c.is_array()) {
        const size_t n = c.get_ref<const Json::array_t&>().size();
        const size_t i = last ? n : n - 1;
        if (kind == 1) {
          const String name = last ? String() : EntryName(*FOpen[d + 1].Value);
          where = name.empty() ? where.Sub("components").Item(i) : Where{name};
          childKind = 0;
        } else {
          where = where.Item(i);
        }
      } else {
        const auto& members = c.get_ref<const Json::object_t&>();
        if (members.empty()) break;
        const String key = Bytes(members.back().first);
        if (kind == 0 && key == "components") {
          childKind = 1;
        } else if (kind != 0 || (key != "properties" && key != "events")) {
          where = where.Sub(key);
        }
      }
      kind = childKind;
    }
    return where;
  }

  Json& FDocument;
  std::vector<TOpen> FOpen;
  String FError;
};

Json Parse(const String& json) {
  Json document;
  TDesignParser parser(document);
  if (!Json::sax_parse(json, &parser)) throw EReadError(parser.Error());
  return document;
}

}  // namespace

String WriteDesign(TComponent& root) {
  Json design = WriteComponent(root);
  Json components = Json::array();
  for (int i = 0; i < root.ComponentCount(); ++i) components.push_back(WriteComponent(*root.Components(i)));
  if (!components.empty()) design["components"] = std::move(components);
  return design.dump(2) + "\n";
}

void ReadDesign(TComponent& root, const String& json) {
  const Json design = Parse(json);
  TReader(root).Read(design);
}

TComponent* CreateFromDesign(const String& json, TComponent* owner) {
  const Json design = Parse(json);
  const Where where{"design"};
  const Entry e = Split(design, where);
  if (!e.Class) Fail(where, "no class given for the root");
  const String cls = ReadName(*e.Class, where.Sub("class"), "class name");
  const TClassInfo* info = FindClass(cls);
  if (!info) Fail(where, "class " + cls + " not found");
  if (!info->Create) Fail(where, "class " + cls + " cannot be constructed");
  std::unique_ptr<TComponent> root(info->Create(owner));
  TReader(*root).Read(design);
  return root.release();
}

}  // namespace cw
