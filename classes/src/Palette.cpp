/*
 * Keeps one shared list of palette pages, each an ordered list of classes. Putting a class on a
 * page also adds one entry to the class registry, and taking it off removes one, so a class on two
 * pages is registered twice. Callers read the pages as a copy.
 */
#include <classes/Palette.h>

#include <algorithm>

namespace cw {

namespace {
std::vector<TPalettePage>& Pages() {
  static std::vector<TPalettePage> pages;
  return pages;
}
}  // namespace

void RegisterComponents(const String& page, std::initializer_list<const TClassInfo*> classes) {
  auto& pages = Pages();
  auto it = std::find_if(pages.begin(), pages.end(), [&](const TPalettePage& p) { return p.Name == page; });
  if (it == pages.end()) it = pages.insert(pages.end(), TPalettePage{page, {}});
  for (const TClassInfo* c : classes) {
    // A class already on this page keeps its one registration, so that one
    // UnRegisterComponents takes it away again.
    if (!c || std::find(it->Classes.begin(), it->Classes.end(), c) != it->Classes.end()) continue;
    it->Classes.push_back(c);
    RegisterClass(*c);
  }
}

void UnRegisterComponents(std::initializer_list<const TClassInfo*> classes) {
  auto& pages = Pages();
  for (const TClassInfo* c : classes) {
    if (!c) continue;
    for (TPalettePage& p : pages) {
      const auto it = std::find(p.Classes.begin(), p.Classes.end(), c);
      if (it != p.Classes.end()) {
        p.Classes.erase(it);
        UnRegisterClass(*c);
      }
    }
  }
  // Emptied pages go only now, because erasing one inside the loop above would invalidate its
  // iterators.
  pages.erase(std::remove_if(pages.begin(), pages.end(), [](const TPalettePage& p) { return p.Classes.empty(); }),
              pages.end());
}

std::vector<TPalettePage> PalettePages() { return Pages(); }

}  // namespace cw
