#include <classes/Package.h>

#include "PackageFile.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <utility>

namespace cw {

// ---- Unit tables ----

void InitializePackage(const TPackageInfoTable& table) {
  for (int32_t i = 0; i < table.UnitCount; ++i) {
    const TPackageUnitEntry& unit = table.Units[i];
    if (!unit.Initialization) continue;
    try {
      unit.Initialization();
    } catch (...) {
      // Leave nothing half started: undo the units that did start.
      for (int32_t j = i - 1; j >= 0; --j) {
        if (!table.Units[j].Finalization) continue;
        try {
          table.Units[j].Finalization();
        } catch (...) {
          // The initialization error is the one worth reporting.
        }
      }
      throw;
    }
  }
}

void FinalizePackage(const TPackageInfoTable& table) {
  std::exception_ptr first;
  for (int32_t i = table.UnitCount - 1; i >= 0; --i) {
    const TPackageUnitEntry& unit = table.Units[i];
    if (!unit.Finalization) continue;
    try {
      unit.Finalization();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// ---- Modules ----

namespace {
// A plain pointer, constant-initialized and never destroyed: library
// entries of packages still loaded at exit may unregister after the
// runtime's other statics are gone.
TLibModule* gModules = nullptr;
}  // namespace

void RegisterModule(TLibModule& module) {
  UnregisterModule(module);
  module.Next = gModules;
  gModules = &module;
}

void UnregisterModule(TLibModule& module) {
  for (TLibModule** link = &gModules; *link; link = &(*link)->Next) {
    if (*link == &module) {
      *link = module.Next;
      module.Next = nullptr;
      return;
    }
  }
}

const TLibModule* FindModule(const void* instance) {
  for (const TLibModule* m = gModules; m; m = m->Next)
    if (m->Instance == instance) return m;
  return nullptr;
}

// ---- The loader ----

namespace {

constexpr uint32_t kMaxNames = 4096;
constexpr size_t kMaxNameLength = 255;

std::vector<std::unique_ptr<TPackage>>& Loaded() {
  static std::vector<std::unique_ptr<TPackage>> loaded;
  return loaded;
}

// Closes a library handle unless released: every refused load goes
// through here, so a refused file never stays loaded.
class TLibraryHandle {
public:
  explicit TLibraryHandle(void* handle) : FHandle(handle) {}
  ~TLibraryHandle() {
    if (FHandle) dlclose(FHandle);
  }
  TLibraryHandle(const TLibraryHandle&) = delete;
  TLibraryHandle& operator=(const TLibraryHandle&) = delete;
  void* Get() const noexcept { return FHandle; }
  void* Release() noexcept { return std::exchange(FHandle, nullptr); }

private:
  void* FHandle;
};

String DlError() {
  const char* e = dlerror();
  return e ? String(e) : String("unknown error");
}

void* RequireExport(void* handle, const String& fileName, const char* name) {
  dlerror();
  void* p = dlsym(handle, name);
  if (!p) NotAPackage(fileName, String("it has no export ") + name);
  return p;
}

// A name from the description, checked for presence and a sane length.
String CheckedName(const char* name, const String& fileName, const char* what) {
  if (!name) NotAPackage(fileName, String("its description has a missing ") + what);
  const size_t n = strnlen(name, kMaxNameLength + 1);
  if (n == 0 || n > kMaxNameLength) NotAPackage(fileName, String("its description has an invalid ") + what);
  return String(name, n);
}

std::vector<String> CheckedNames(const char* const* names, uint32_t count, const String& fileName, const char* what) {
  if (count > kMaxNames || (count > 0 && !names))
    NotAPackage(fileName, String("its description has an invalid ") + what + " list");
  std::vector<String> result;
  result.reserve(count);
  for (uint32_t i = 0; i < count; ++i) result.push_back(CheckedName(names[i], fileName, what));
  return result;
}

TPackage* FindLoaded(const String& name) {
  for (const auto& p : Loaded())
    if (SameText(p->Name(), name)) return p.get();
  return nullptr;
}

// Units that every package carries a copy of (its own start-up unit), so
// they never clash between packages.
bool IsPrivateUnit(const String& unit) { return SameText(unit, "SysInit"); }

void CheckRequires(const TPackage& package) {
  for (const String& required : package.Requires()) {
    if (SameText(required, RuntimePackageName) || FindLoaded(required)) continue;
    throw EPackageError("Package " + package.Name() + " requires package " + required + ", which is not loaded");
  }
}

void CheckUnitsAreNew(const TPackage& package) {
  for (const auto& other : Loaded()) {
    for (const String& unit : package.Contains()) {
      if (IsPrivateUnit(unit)) continue;
      const auto& theirs = other->Contains();
      if (std::any_of(theirs.begin(), theirs.end(), [&](const String& u) { return SameText(u, unit); }))
        throw EPackageError("Package " + package.Name() + " contains unit " + unit +
                            ", which is also contained in package " + other->Name());
    }
  }
}

// The load address of the library that holds this symbol.
const void* LibraryBase(void* symbol) {
  Dl_info info{};
  return dladdr(symbol, &info) ? info.dli_fbase : nullptr;
}

String ErrorText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// The exports the loader calls; a file without any of them is no package.
struct TPackageExports {
  TPackageProc Initialize;
  TPackageProc Finalize;
  TGetPackageInfoTableFunc GetPackageInfoTable;
  TGetPackageDescriptionFunc GetPackageDescription;
};

TPackageExports FindExports(void* handle, const String& fileName) {
  return {
      reinterpret_cast<TPackageProc>(RequireExport(handle, fileName, "Initialize")),
      reinterpret_cast<TPackageProc>(RequireExport(handle, fileName, "Finalize")),
      reinterpret_cast<TGetPackageInfoTableFunc>(RequireExport(handle, fileName, "GetPackageInfoTable")),
      reinterpret_cast<TGetPackageDescriptionFunc>(RequireExport(handle, fileName, "GetPackageDescription")),
  };
}

// What must hold before the package initializes.
void CheckCanLoad(const TPackage& package, TPackageProc initialize) {
  // The library entry registers the module with the runtime it was linked
  // against; finding it here proves that is this runtime, so the classes
  // it registers land where this program looks for them.
  if (!FindModule(LibraryBase(reinterpret_cast<void*>(initialize))))
    throw EPackageError("Package " + package.Name() +
                        " did not register with this program's runtime (built against another copy?)");
  if (FindLoaded(package.Name())) throw EPackageError("Package " + package.Name() + " is already loaded");
  CheckRequires(package);
  CheckUnitsAreNew(package);
}

}  // namespace

TPackage::~TPackage() = default;

std::vector<String> TPackage::Units() const {
  std::vector<String> names;
  const TPackageInfoTable* table = FGetInfoTable();
  if (!table || table->UnitCount < 0 || (table->UnitCount > 0 && !table->Units)) return names;
  for (int32_t i = 0; i < table->UnitCount; ++i)
    names.push_back(table->Units[i].Name ? String(table->Units[i].Name) : String());
  return names;
}

const TPackageVersionInfo* TPackage::VersionInfo() const {
  auto get = reinterpret_cast<TGetPackageVersionInfoFunc>(Symbol("GetPackageVersionInfo"));
  return get ? get() : nullptr;
}

TBitmapImage TPackage::Bitmap(const String& name) const {
  auto find = reinterpret_cast<TFindPackageBitmapFunc>(Symbol("FindPackageBitmap"));
  size_t size = 0;
  const uint8_t* data = find ? find(name.c_str(), &size) : nullptr;
  if (!data) throw EPackageError("Package " + FName + " has no bitmap " + name);
  return DecodeBitmap(data, size);
}

void* TPackage::Symbol(const String& name) const {
  dlerror();
  return dlsym(FHandle, name.c_str());
}

TPackage* LoadPackage(const String& fileName) {
  // The file read is the file loaded: a name without a slash would make
  // dlopen search the library path, so it is taken from the current folder.
  const String path = fileName.find('/') == String::npos ? "./" + fileName : fileName;
  // Loading runs the file's constructors: none of its code may run before
  // the file is known to be a package.
  CheckPackageFile(path, fileName);
  dlerror();
  TLibraryHandle library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library.Get()) throw EPackageError("Cannot load package " + fileName + ": " + DlError());
  // Opening a loaded file again only counts it up: nothing of it may run twice.
  for (const auto& p : Loaded())
    if (p->FHandle == library.Get()) throw EPackageError("Package " + p->Name() + " is already loaded");

  const TPackageExports exports = FindExports(library.Get(), fileName);
  std::unique_ptr<TPackage> package(new TPackage);
  package->FFileName = fileName;
  package->FHandle = library.Get();
  package->FFinalize = exports.Finalize;
  package->FGetInfoTable = exports.GetPackageInfoTable;
  package->ReadDescription(exports.GetPackageDescription());
  CheckCanLoad(*package, exports.Initialize);
  package->Start(exports.Initialize);

  library.Release();
  Loaded().push_back(std::move(package));
  return Loaded().back().get();
}

void TPackage::ReadDescription(const TPackageDescription* d) {
  if (!d) NotAPackage(FFileName, "it has no description");
  if (d->Magic != PackageDescriptionMagic) NotAPackage(FFileName, "its description has an unknown format");
  if (d->LayoutVersion != PackageLayoutVersion)
    NotAPackage(FFileName, "its description has layout version " + UIntToStr(d->LayoutVersion) + ", not " +
                               UIntToStr(PackageLayoutVersion));
  FName = CheckedName(d->Name, FFileName, "name");
  FFlags = d->Flags;
  FRequires = CheckedNames(d->Requires, d->RequiresCount, FFileName, "required package");
  FContains = CheckedNames(d->Contains, d->ContainsCount, FFileName, "unit");
}

// Initialize, then the Register entry of every contained unit that has one.
// A failed registration finalizes the package again, so whatever the units
// registered so far is taken back before the library closes.
void TPackage::Start(TPackageProc initialize) {
  try {
    initialize();
  } catch (...) {
    throw EPackageError("Package " + FName + " failed to initialize: " + ErrorText(std::current_exception()));
  }
  try {
    for (const String& unit : FContains)
      if (auto reg = reinterpret_cast<TPackageProc>(Symbol(unit + "_Register"))) reg();
  } catch (...) {
    const String why = ErrorText(std::current_exception());
    try {
      FFinalize();
    } catch (...) {
      // The registration error is the one to report.
    }
    throw EPackageError("Package " + FName + " failed to register its components: " + why);
  }
}

void UnloadPackage(TPackage* package) {
  auto& loaded = Loaded();
  const auto it = std::find_if(loaded.begin(), loaded.end(), [&](const auto& p) { return p.get() == package; });
  if (it == loaded.end()) throw EPackageError("Package is not loaded");
  for (const auto& other : loaded) {
    const auto& req = other->Requires();
    if (std::any_of(req.begin(), req.end(), [&](const String& r) { return SameText(r, package->Name()); }))
      throw EPackageError("Package " + package->Name() + " is required by package " + other->Name());
  }
  std::unique_ptr<TPackage> owned = std::move(*it);
  loaded.erase(it);
  // The finalizations take back what the package registered; the library
  // is closed even when one of them failed, as each had its turn.
  std::exception_ptr failed;
  try {
    owned->FFinalize();
  } catch (...) {
    failed = std::current_exception();
  }
  dlclose(owned->FHandle);
  if (failed) throw EPackageError("Package " + owned->Name() + " failed to finalize: " + ErrorText(failed));
}

void UnloadAllPackages() {
  while (!Loaded().empty()) UnloadPackage(Loaded().back().get());
}

std::vector<TPackage*> LoadedPackages() {
  std::vector<TPackage*> result;
  for (const auto& p : Loaded()) result.push_back(p.get());
  return result;
}

}  // namespace cw
