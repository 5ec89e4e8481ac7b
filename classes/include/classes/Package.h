// Packages: shared libraries that bring component classes into a running
// program (a palette host, or a program that uses classes at run time).
//
// A package exports, by name and with C linkage:
//
//   Initialize, Finalize        run its unit table (InitializePackage /
//                               FinalizePackage below)
//   GetPackageInfoTable         the unit table (TPackageInfoTable)
//   GetPackageDescription       what the package is (TPackageDescription)
//   PackageDescription          that description itself, as a data object:
//                               the loader reads its marker (Magic and
//                               LayoutVersion) from the file before it
//                               loads the file, so that nothing of a file
//                               that is not a package runs
//   <Unit>_Register             optional, per contained unit: puts the
//                               unit's classes on the palette
//   GetPackageVersionInfo       optional: its version record
//   FindPackageBitmap           optional: its pictures by name (BMP bytes)
//
// and its library entry registers the module (RegisterModule) when the
// library is loaded, so the loader can tell that the package talks to this
// very copy of the runtime.
//
// LoadPackage reads the file first (its dynamic symbol table must hold
// the exports above and the description's marker), then loads it, checks
// it, runs Initialize and then the Register entries; UnloadPackage runs
// Finalize and closes the library.
#pragma once

#include <classes/Bitmap.h>
#include <classes/SysUtils.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace cw {

// ---- The layout shared by packages and the loader ----

// First field of every package description; the loader refuses others.
inline constexpr uint32_t PackageDescriptionMagic = 0x4b505743;  // "CWPK"
inline constexpr uint32_t PackageLayoutVersion = 1;

// The name under which packages require the runtime itself.
inline constexpr const char* RuntimePackageName = "chatwire_classes";

enum TPackageFlag : uint32_t {
  pfDesignOnly = 1u << 0,  // only for a development environment
  pfRunOnly = 1u << 1,     // only for programs, never installed on a palette
  pfNeverBuild = 1u << 2,  // the tools never rebuild it implicitly
};

// One unit of a package: its initialization and finalization (either may
// be null for a unit without start-up or shut-down work).
struct TPackageUnitEntry {
  const char* Name;
  void (*Initialization)();
  void (*Finalization)();
};

// The unit table, in initialization order.
struct TPackageInfoTable {
  int32_t UnitCount;
  const TPackageUnitEntry* Units;
};

struct TPackageDescription {
  uint32_t Magic;          // PackageDescriptionMagic
  uint32_t LayoutVersion;  // PackageLayoutVersion
  const char* Name;        // the package's name (its main unit)
  uint32_t Flags;          // TPackageFlag bits
  uint32_t RequiresCount;
  const char* const* Requires;  // names of the packages it needs loaded
  uint32_t ContainsCount;
  const char* const* Contains;  // its units, the main unit first
};

// A version record: numbers as major.minor.release.build, a language and
// code page, and the usual text fields (empty when not set, never null).
struct TPackageVersionInfo {
  uint16_t FileVersion[4];
  uint16_t ProductVersion[4];
  uint16_t Language;  // 0x0409: US English
  uint16_t CodePage;  // 1252: Western European
  const char* CompanyName;
  const char* FileDescription;
  const char* FileVersionText;
  const char* InternalName;
  const char* LegalCopyright;
  const char* LegalTrademarks;
  const char* OriginalFilename;
  const char* ProductName;
  const char* ProductVersionText;
  const char* Comments;
};

// The exports' signatures.
using TPackageProc = void (*)();
using TGetPackageInfoTableFunc = const TPackageInfoTable* (*)();
using TGetPackageDescriptionFunc = const TPackageDescription* (*)();
using TGetPackageVersionInfoFunc = const TPackageVersionInfo* (*)();
// The bitmap of this name (compared without case) as BMP file bytes, or
// null; *size receives its length.
using TFindPackageBitmapFunc = const uint8_t* (*)(const char* name, size_t* size);

// Runs the initializations in table order. When one raises, the units
// initialized before it are finalized (in reverse) and the error goes on.
void InitializePackage(const TPackageInfoTable& table);
// Runs the finalizations in reverse table order. Every unit gets its turn;
// the first error raised is raised again afterwards.
void FinalizePackage(const TPackageInfoTable& table);

// A loaded module as its library entry announces it. The module owns the
// record; the runtime links the records into a list without allocating, so
// entries of libraries that are closed at process exit stay safe.
struct TLibModule {
  const void* Instance;  // the library's load address
  const char* FileName;  // the file it was loaded from
  TLibModule* Next;      // the runtime's link; leave null
};
void RegisterModule(TLibModule& module);
void UnregisterModule(TLibModule& module);
// The registered module loaded at this address, or null.
const TLibModule* FindModule(const void* instance);

// ---- The loader ----

class TPackage {
public:
  TPackage(const TPackage&) = delete;
  TPackage& operator=(const TPackage&) = delete;
  ~TPackage();

  const String& FileName() const noexcept { return FFileName; }
  const String& Name() const noexcept { return FName; }
  uint32_t Flags() const noexcept { return FFlags; }
  const std::vector<String>& Requires() const noexcept { return FRequires; }
  const std::vector<String>& Contains() const noexcept { return FContains; }
  // The unit table's unit names, in initialization order.
  std::vector<String> Units() const;
  // The version record, or null when the package has none.
  const TPackageVersionInfo* VersionInfo() const;
  // The bitmap of this name, decoded; EPackageError when there is none.
  TBitmapImage Bitmap(const String& name) const;
  // An export of the package by name, or null.
  void* Symbol(const String& name) const;

private:
  friend TPackage* LoadPackage(const String& fileName);
  friend void UnloadPackage(TPackage* package);
  TPackage() = default;
  void ReadDescription(const TPackageDescription* description);
  void Start(TPackageProc initialize);

  String FFileName;
  String FName;
  uint32_t FFlags = 0;
  std::vector<String> FRequires;
  std::vector<String> FContains;
  void* FHandle = nullptr;
  TPackageProc FFinalize = nullptr;
  TGetPackageInfoTableFunc FGetInfoTable = nullptr;
};

// Loads a package file: reads it without running any of it (an ELF shared
// object for this machine, with the package exports and the description's
// marker in its dynamic symbol table; a name without a slash is a file in
// the current folder), opens it, checks its description (a known layout,
// every required package loaded, no unit that a loaded package already
// contains) and that its library entry registered it with this runtime,
// runs Initialize, then the Register entry of each contained unit. Any
// failure raises EPackageError and leaves nothing of the file loaded or
// registered.
TPackage* LoadPackage(const String& fileName);
// Runs Finalize and closes the library. Raises EPackageError (and unloads
// nothing) while another loaded package requires this one. Components of
// the package's classes must be destroyed before.
void UnloadPackage(TPackage* package);
// Unloads every loaded package, the most recently loaded first.
void UnloadAllPackages();
// The loaded packages in load order.
std::vector<TPackage*> LoadedPackages();

}  // namespace cw
