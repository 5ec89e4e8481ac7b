// A small package for the loader tests. One source, built once per
// FIXTURE_* variant; each variant breaks one thing a loader must check.
// Every step is reported to the host's PackageTestTrace, when it has one.
#include <classes/Package.h>

#include <dlfcn.h>
#include <iterator>

namespace {

void Trace(const char* event) {
  using TTrace = void (*)(const char*);
  // RTLD_DEFAULT searches the running program at load time, so the fixture links without its host.
  // In a program that does not export PackageTestTrace the lookup gives null and the event is
  // dropped.
  if (auto trace = reinterpret_cast<TTrace>(dlsym(RTLD_DEFAULT, "PackageTestTrace"))) trace(event);
}

// The variant without a description uses none of these.
#if defined(FIXTURE_USER)
[[maybe_unused]] constexpr const char* kName = "FixtureUser";
[[maybe_unused]] constexpr const char* kRequires[] = {cw::RuntimePackageName, "Fixture"};
[[maybe_unused]] constexpr const char* kContains[] = {"FixtureUser", "SysInit"};
#elif defined(FIXTURE_COPY)
[[maybe_unused]] constexpr const char* kName = "FixtureCopy";
[[maybe_unused]] constexpr const char* kRequires[] = {cw::RuntimePackageName};
// FixA is also listed by the default variant, so the two cannot be loaded together. The clash is
// in this list alone: the unit table of this variant is empty.
[[maybe_unused]] constexpr const char* kContains[] = {"FixtureCopy", "FixA", "SysInit"};
#elif defined(FIXTURE_REQUIRES_MISSING)
[[maybe_unused]] constexpr const char* kName = "Fixture";
[[maybe_unused]] constexpr const char* kRequires[] = {cw::RuntimePackageName, "Missing"};
[[maybe_unused]] constexpr const char* kContains[] = {"Fixture", "FixA", "FixB", "SysInit"};
#else
[[maybe_unused]] constexpr const char* kName = "Fixture";
[[maybe_unused]] constexpr const char* kRequires[] = {cw::RuntimePackageName};
[[maybe_unused]] constexpr const char* kContains[] = {"Fixture", "FixA", "FixB", "SysInit"};
#endif

#if defined(FIXTURE_BAD_MAGIC)
[[maybe_unused]] constexpr uint32_t kMagic = 0x12345678;
#else
[[maybe_unused]] constexpr uint32_t kMagic = cw::PackageDescriptionMagic;
#endif

cw::TLibModule gModule = {nullptr, nullptr, nullptr};

}  // namespace

#if !defined(FIXTURE_NO_DESCRIPTION)
// Inside extern "C" a namespace-scope const gets external linkage, which lets the object be
// exported, so that a loader can read it from the file without calling any code. The magic comes
// first and the layout version four bytes later.
extern "C" const cw::TPackageDescription PackageDescription = {
    kMagic,
    cw::PackageLayoutVersion,
    kName,
    0,
    static_cast<uint32_t>(std::size(kRequires)),
    kRequires,
    static_cast<uint32_t>(std::size(kContains)),
    kContains,
};
#endif

extern "C" {

void FixA_Initialization() { Trace("init:FixA"); }
void FixA_Finalization() { Trace("fin:FixA"); }
void FixB_Initialization() {
  Trace("init:FixB");
#if defined(FIXTURE_INIT_THROWS)
  // Thrown after the trace, so the host sees init:FixB although the unit did not finish and gets
  // no fin:FixB.
  throw cw::Exception("FixB cannot start");
#endif
}
void FixB_Finalization() { Trace("fin:FixB"); }

void FixA_Register() { Trace("register:FixA"); }
void FixB_Register() {
  Trace("register:FixB");
#if defined(FIXTURE_REGISTER_THROWS)
  throw cw::Exception("FixB cannot register");
#endif
}

}  // extern "C"

namespace {
#if defined(FIXTURE_USER) || defined(FIXTURE_COPY)
constexpr cw::TPackageInfoTable kTable = {0, nullptr};
#else
// Initialized from top to bottom and finalized from bottom to top. The null functions of SysInit
// are skipped, so it leaves no event.
constexpr cw::TPackageUnitEntry kUnits[] = {
    {"SysInit", nullptr, nullptr},
    {"FixA", &FixA_Initialization, &FixA_Finalization},
    {"FixB", &FixB_Initialization, &FixB_Finalization},
};
constexpr cw::TPackageInfoTable kTable = {static_cast<int32_t>(std::size(kUnits)), kUnits};
#endif
}  // namespace

extern "C" {

void Initialize() { cw::InitializePackage(kTable); }
void Finalize() { cw::FinalizePackage(kTable); }
const cw::TPackageInfoTable* GetPackageInfoTable() { return &kTable; }
#if !defined(FIXTURE_NO_DESCRIPTION)
const cw::TPackageDescription* GetPackageDescription() { return &PackageDescription; }
#endif

__attribute__((constructor)) void Fixture_Initialization() {
  // Tells the host that code of this file ran (a file the loader refuses
  // before loading it never gets here).
  using TConstructed = void (*)();
  if (auto constructed = reinterpret_cast<TConstructed>(dlsym(RTLD_DEFAULT, "PackageTestConstructed"))) constructed();
#if !defined(FIXTURE_NO_MODULE)
  Dl_info info{};
  // The address of any function in this library leads dladdr to its load base and path. This
  // happens inside dlopen, so the module is registered before the loader can call Initialize.
  dladdr(reinterpret_cast<void*>(&Fixture_Initialization), &info);
  gModule.Instance = info.dli_fbase;
  gModule.FileName = info.dli_fname;
  cw::RegisterModule(gModule);
#endif
}

// Runs at dlclose, while gModule is still mapped.
__attribute__((destructor)) void Fixture_Finalization() { cw::UnregisterModule(gModule); }

}  // extern "C"
