// The component palette: pages of component classes offered by packages.
#pragma once

#include <classes/TypInfo.h>

#include <initializer_list>
#include <vector>

namespace cw {

struct TPalettePage {
  String Name;
  std::vector<const TClassInfo*> Classes;
};

// Puts the classes on the named palette page (created when new) and
// registers them in the class registry.
void RegisterComponents(const String& page, std::initializer_list<const TClassInfo*> classes);
// Takes the classes off the palette and out of the class registry.
void UnRegisterComponents(std::initializer_list<const TClassInfo*> classes);
// The pages in the order they were first used, each with its classes.
std::vector<TPalettePage> PalettePages();

}  // namespace cw
