// Cleaver: the package that holds the unit Brkapart and offers TBrkApart
// on the palette page "Extra".
//
// Everything a host needs is exported by name with C linkage (see
// classes/Package.h for the layout): the package frame (Initialize,
// Finalize, GetPackageInfoTable, and the same under the main unit's names
// Cleaver_PackageLoad, Cleaver_PackageUnload, Cleaver_GetPackageInfoTable),
// the description (as a function and as data), the version record and the
// pictures, the library entry
// Cleaver_Initialization, and the unit Brkapart's Register, Initialization
// and Finalization.
#include "Pictures.h"

#include <classes/Package.h>
#include <classes/Palette.h>
#include <splitter/Brkapart.h>

#include <dlfcn.h>
#include <iterator>

using cw::TPackageDescription;
using cw::TPackageInfoTable;
using cw::TPackageUnitEntry;
using cw::TPackageVersionInfo;

// ---- Unit Brkapart ----

namespace {
// How often the unit has been initialized and not yet finalized.
int gBrkapartInitCount = 0;
}  // namespace

extern "C" {

// The unit has no start-up work of its own: its initialization only counts.
void Brkapart_Initialization() { ++gBrkapartInitCount; }

// The last finalization takes TBrkApart back off the palette and out of the
// class registry: its class description lives in this library, and must
// not be reachable from the runtime once the library is closed.
void Brkapart_Finalization() {
  if (gBrkapartInitCount == 0) return;
  if (--gBrkapartInitCount == 0) cw::UnRegisterComponents({&cw::TBrkApart::StaticClassInfo()});
}

int Brkapart_InitializationCount() { return gBrkapartInitCount; }

// Palette registration: one call, RegisterComponents("Extra", {TBrkApart}).
void Brkapart_Register() { cw::Register(); }

}  // extern "C"

// ---- The package frame ----

namespace {

// Every unit Brkapart needs, in initialization order, ending with
// Brkapart. The runtime's units were initialized when the runtime library
// was loaded, so they have nothing left to run here.
// clang-format off
constexpr TPackageUnitEntry kUnits[] = {
    {"SysInit", nullptr, nullptr},
    {"SysUtils", nullptr, nullptr},
    {"Classes", nullptr, nullptr},
    {"TypInfo", nullptr, nullptr},
    {"Palette", nullptr, nullptr},
    {"Brkapart", &Brkapart_Initialization, &Brkapart_Finalization},
};
// clang-format on
constexpr TPackageInfoTable kInfoTable = {static_cast<int32_t>(std::size(kUnits)), kUnits};

constexpr const char* kRequires[] = {cw::RuntimePackageName};
constexpr const char* kContains[] = {"Cleaver", "Brkapart", "SysInit"};

}  // namespace

// For design time and run time alike (neither flag of those set); the
// tools never rebuild it implicitly. Exported as data too: the loader reads
// its marker from the file before loading it.
extern "C" const TPackageDescription PackageDescription = {
    cw::PackageDescriptionMagic,
    cw::PackageLayoutVersion,
    "Cleaver",
    cw::pfNeverBuild,
    static_cast<uint32_t>(std::size(kRequires)),
    kRequires,
    static_cast<uint32_t>(std::size(kContains)),
    kContains,
};

namespace {

// clang-format off
constexpr TPackageVersionInfo kVersion = {
    {CLEAVER_VERSION_MAJOR, CLEAVER_VERSION_MINOR, CLEAVER_VERSION_RELEASE, CLEAVER_VERSION_BUILD},
    {CLEAVER_VERSION_MAJOR, CLEAVER_VERSION_MINOR, CLEAVER_VERSION_RELEASE, CLEAVER_VERSION_BUILD},
    0x0409,  // US English
    1252,    // Western European
    "", "", "", "", "", "", "", "", "", "",
};
// clang-format on

// The module record the library entry hands to the runtime.
cw::TLibModule gModule = {nullptr, nullptr, nullptr};

}  // namespace

extern "C" {

void Cleaver_PackageLoad() { cw::InitializePackage(kInfoTable); }
void Cleaver_PackageUnload() { cw::FinalizePackage(kInfoTable); }
const TPackageInfoTable* Cleaver_GetPackageInfoTable() { return &kInfoTable; }

// The package frame's names for the main unit's operations, at the same
// addresses.
void Initialize() __attribute__((alias("Cleaver_PackageLoad")));
void Finalize() __attribute__((alias("Cleaver_PackageUnload")));
const TPackageInfoTable* GetPackageInfoTable() __attribute__((alias("Cleaver_GetPackageInfoTable")));

const TPackageDescription* GetPackageDescription() { return &PackageDescription; }
const TPackageVersionInfo* GetPackageVersionInfo() { return &kVersion; }
const uint8_t* FindPackageBitmap(const char* name, size_t* size) { return cleaver::FindBitmap(name, size); }

// The library entry: runs when the library is loaded, before any export is
// called. Records where the module lives and registers it with the runtime
// it is linked against, which is how a host tells that the package shares
// its runtime.
__attribute__((constructor)) void Cleaver_Initialization() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Cleaver_Initialization), &info)) {
    gModule.Instance = info.dli_fbase;
    gModule.FileName = info.dli_fname;
  }
  cw::RegisterModule(gModule);
}

// Runs when the library is closed.
__attribute__((destructor)) void Cleaver_Finalization() { cw::UnregisterModule(gModule); }

}  // extern "C"
