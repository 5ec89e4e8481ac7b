// Stored designs: a JSON object tree of components with their published
// property values and event bindings.
//
//   { "name": "Form1", "class": "TForm1",
//     "properties": { "Left": 180, "Caption": "Testbed", ... },
//     "events": { "OnClick": "Button1Click" },
//     "components": [ { "name": "irc1", "class": "TChatwire", ... } ] }
//
// Writing stores ordinal, Boolean and enumeration properties always, strings
// and string lists when not empty, nested objects as objects, events when
// bound to a published method by name, and never a property marked not
// stored. A string is stored byte for byte: each byte as the code point of
// the same value (so any 8-bit text round-trips); the reader refuses a code
// point above U+00FF.
//
// The components of a design all belong to the root, in one flat list, as a
// form owns its parts: what such a component owns itself is made by its own
// constructor and is not stored.
#pragma once

#include <classes/Classes.h>

namespace cw {

// The design of root and of every component it owns, in creation order.
String WriteDesign(TComponent& root);

// Applies a design to an already constructed root: sets its properties,
// constructs each stored component by class name with root as owner (its
// defaults first, then the stored values), stores it in root's published
// field of that name, and binds every event to root's published method of
// the stored name, recording the binding (TComponent::SetEventBinding).
// Raises EReadError naming the component and property on bad input
// (malformed JSON, a number beyond a double, a key given twice in one
// object, a NUL byte in a name, anything the tables do not allow); the
// components made so far are then deleted again and root's fields cleared.
// Time and memory are linear in the size of the design.
// The root's own values are applied after its components, so only an error
// in those values themselves leaves some of them applied.
void ReadDesign(TComponent& root, const String& json);

// Constructs the root by its stored class name with the given owner, then
// reads the design into it; on an error nothing of it is left.
TComponent* CreateFromDesign(const String& json, TComponent* owner);

}  // namespace cw
