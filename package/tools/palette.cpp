// palette: a command-line palette host. Loads component packages the way a
// development environment does and shows what they offer.
//
//   palette list FILE...              each palette page with its classes
//   palette info FILE...              each package's description and version
//   palette icon FILE CLASS OUT.png   the class's palette picture as PNG
//   palette new FILE CLASS            the stored design of a fresh instance
#include <classes/Design.h>
#include <classes/Package.h>
#include <classes/Palette.h>
#include <classes/TypInfo.h>

#include <png.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

namespace {

using cw::String;

constexpr int kUsageError = 2;

int Usage() {
  std::cerr << "usage: palette list FILE...\n"
               "       palette info FILE...\n"
               "       palette icon FILE CLASS OUT.png\n"
               "       palette new FILE CLASS\n";
  return kUsageError;
}

// Loads the files in order (a package may require one named before it) and
// unloads them, most recent first, when the command is done.
class TLoadedPackages {
public:
  explicit TLoadedPackages(const std::vector<String>& files) {
    try {
      for (const String& f : files) FPackages.push_back(cw::LoadPackage(f));
    } catch (...) {
      Unload();
      throw;
    }
  }
  ~TLoadedPackages() { Unload(); }
  TLoadedPackages(const TLoadedPackages&) = delete;
  TLoadedPackages& operator=(const TLoadedPackages&) = delete;
  cw::TPackage& First() const { return *FPackages.front(); }
  const std::vector<cw::TPackage*>& All() const { return FPackages; }

private:
  static void Unload() {
    try {
      cw::UnloadAllPackages();
    } catch (const std::exception& e) {
      std::cerr << "palette: " << e.what() << "\n";
    }
  }
  std::vector<cw::TPackage*> FPackages;
};

String Join(const std::vector<String>& items) {
  String s;
  for (const String& i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

String Version(const uint16_t (&v)[4]) {
  return cw::IntToStr(v[0]) + "." + cw::IntToStr(v[1]) + "." + cw::IntToStr(v[2]) + "." + cw::IntToStr(v[3]);
}

const cw::TClassInfo& RegisteredClass(const String& name) {
  const cw::TClassInfo* info = cw::FindClass(name);
  if (!info) throw cw::EPackageError("Class " + name + " is not registered by the package");
  return *info;
}

int List(const std::vector<String>& files) {
  TLoadedPackages packages(files);
  for (const cw::TPalettePage& page : cw::PalettePages()) {
    std::vector<String> names;
    for (const cw::TClassInfo* c : page.Classes) names.push_back(c->ClassName);
    std::cout << page.Name << ": " << Join(names) << "\n";
  }
  return 0;
}

int Info(const std::vector<String>& files) {
  TLoadedPackages packages(files);
  for (const cw::TPackage* p : packages.All()) {
    const uint32_t f = p->Flags();
    std::cout << "package " << p->Name() << " (" << p->FileName() << ")\n"
              << "  use: "
              << ((f & cw::pfDesignOnly) ? "design time"
                  : (f & cw::pfRunOnly)  ? "run time"
                                         : "design and run time")
              << ((f & cw::pfNeverBuild) ? ", never rebuilt implicitly" : "") << "\n"
              << "  requires: " << Join(p->Requires()) << "\n"
              << "  contains: " << Join(p->Contains()) << "\n"
              << "  units: " << Join(p->Units()) << "\n";
    if (const cw::TPackageVersionInfo* v = p->VersionInfo()) {
      char language[32];
      std::snprintf(language, sizeof language, "0x%04X", unsigned(v->Language));
      std::cout << "  version: file " << Version(v->FileVersion) << ", product " << Version(v->ProductVersion)
                << ", language " << language << ", code page " << v->CodePage << "\n";
    }
  }
  return 0;
}

void WritePng(const cw::TBitmapImage& image, const String& fileName) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.Width);
  png.height = static_cast<png_uint_32>(image.Height);
  png.format = PNG_FORMAT_RGB_COLORMAP;
  png.colormap_entries = static_cast<png_uint_32>(image.Palette.size());
  std::vector<uint8_t> colormap;
  for (uint32_t rgb : image.Palette) {
    colormap.push_back(static_cast<uint8_t>(rgb >> 16));
    colormap.push_back(static_cast<uint8_t>(rgb >> 8));
    colormap.push_back(static_cast<uint8_t>(rgb));
  }
  if (!png_image_write_to_file(&png, fileName.c_str(), 0, image.Indices.data(), image.Width, colormap.data()))
    throw cw::Exception("Cannot write " + fileName + ": " + png.message);
}

int Icon(const String& file, const String& className, const String& out) {
  TLoadedPackages packages({file});
  String name = RegisteredClass(className).ClassName;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WritePng(packages.First().Bitmap(name), out);
  return 0;
}

// What a designer does when a component is dropped on a form: a fresh
// instance named after its class ("TBrkApart" becomes "BrkApart1").
int New(const String& file, const String& className) {
  TLoadedPackages packages({file});
  const cw::TClassInfo& info = RegisteredClass(className);
  // Destroyed before the package is unloaded: its code lives there.
  std::unique_ptr<cw::TComponent> component(cw::CreateComponent(info.ClassName, nullptr));
  String name = info.ClassName;
  if (name.size() > 1 && (name[0] == 'T' || name[0] == 't')) name.erase(0, 1);
  component->SetName(name + "1");
  const String design = cw::WriteDesign(*component);
  std::cout << design << (design.empty() || design.back() != '\n' ? "\n" : "");
  return 0;
}

int Run(const std::vector<String>& args) {
  if (args.empty()) return Usage();
  const String& command = args[0];
  const std::vector<String> rest(args.begin() + 1, args.end());
  if (command == "list" && !rest.empty()) return List(rest);
  if (command == "info" && !rest.empty()) return Info(rest);
  if (command == "icon" && rest.size() == 3) return Icon(rest[0], rest[1], rest[2]);
  if (command == "new" && rest.size() == 2) return New(rest[0], rest[1]);
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<String>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "palette: " << e.what() << "\n";
    return 1;
  }
}
