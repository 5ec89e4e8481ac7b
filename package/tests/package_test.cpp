// The package Cleaver, the package loader and the palette tool.
#include <classes/Classes.h>
#include <classes/Design.h>
#include <classes/Package.h>
#include <classes/Palette.h>
#include <classes/TypInfo.h>

#include <testsupport/testsupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace cw;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// What the fixture packages report, in order.
std::vector<std::string>& Trace() {
  static std::vector<std::string> trace;
  return trace;
}

}  // namespace

// The fixtures find this by name with dlsym, so it needs C linkage and must be in the program's
// dynamic symbol table. Otherwise they drop their events and the traces stay empty.
extern "C" void PackageTestTrace(const char* event) { Trace().push_back(event); }

namespace {
// How often a fixture's constructor ran: whether the loader let any code of
// a file run.
int gConstructed = 0;
}  // namespace

extern "C" void PackageTestConstructed() { ++gConstructed; }

namespace {

const std::string kCleaver = CLEAVER_FILE;
const std::string kPalette = PALETTE_TOOL;

std::string Fixture(const std::string& variant) {
  return std::string(FIXTURE_DIR) + "/libpackage_fixture_" + variant + ".so";
}

bool Exists(const std::string& file) { return access(file.c_str(), F_OK) == 0; }

// Whether the file is mapped in this process (without loading it).
bool StillLoaded(const std::string& file) {
  // RTLD_NOLOAD gives a handle only when the file is already loaded, and that handle counts as a
  // reference. Without the dlclose below, asking would itself keep the library in memory.
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

const TPalettePage* FindPage(const std::string& name) {
  static std::vector<TPalettePage> pages;
  // The static copy outlives the call, so the returned pointer stays good until the next FindPage,
  // which replaces the pages. Do not hold one result across another call. The class pointers
  // inside are of use only while their package is loaded.
  pages = PalettePages();
  for (const TPalettePage& p : pages)
    if (p.Name == name) return &p;
  return nullptr;
}

// Non-virtual member functions of a package's class, called through their
// exports: the way a host without the class's declaration uses them. On
// this ABI a member function takes the object as its first argument.
template <class... Args>
void CallMember(const TPackage& package, const char* symbol, TComponent* self, Args... args) {
  // The cast is unchecked: the argument types deduced from the call must be exactly those of the
  // member function. A missing symbol ends only this helper, because ASSERT_NE returns from the
  // function it stands in, and the calling test goes on.
  auto fn = reinterpret_cast<void (*)(TComponent*, Args...)>(package.Symbol(symbol));
  ASSERT_NE(fn, nullptr) << symbol;
  fn(self, args...);
}

std::vector<std::string> Items(const TStringList& list) { return {list.begin(), list.end()}; }

class Cleaver : public ::testing::Test {
protected:
  void SetUp() override { Package = LoadPackage(kCleaver); }
  // Runs after the test body, so components held by locals there were destroyed while the
  // package's code was still mapped. A component kept longer would have its destructor unmapped
  // under it.
  void TearDown() override { UnloadAllPackages(); }
  TPackage* Package = nullptr;
};

// ---- The package ----

TEST_F(Cleaver, PutsTBrkApartOnPageExtra) {
  const TPalettePage* extra = FindPage("Extra");
  ASSERT_NE(extra, nullptr);
  ASSERT_EQ(extra->Classes.size(), 1u);
  EXPECT_EQ(extra->Classes[0]->ClassName, "TBrkApart");
  EXPECT_EQ(FindClass("TBrkApart"), extra->Classes[0]);
  EXPECT_TRUE(FindClass("TBrkApart")->InheritsFrom(TComponent::StaticClassInfo()));
}

TEST_F(Cleaver, InstanceByClassNameSplitsAndJoinsAText) {
  TComponent owner(nullptr);
  TComponent* c = CreateComponent("TBrkApart", &owner);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ClassName(), "TBrkApart");
  EXPECT_EQ(c->Owner(), &owner);
  const TClassInfo& info = c->ClassInfo();
  info.FindProperty("BreakString")->SetStr(*c, "::");
  // The leftmost "::" is taken at each step: "a", then "b", then ":c" from what is left of ":::c",
  // and after that nothing but empty pieces. AllowEmptyString is false in a new instance, so the
  // empty pieces are dropped.
  info.FindProperty("BaseString")->SetStr(*c, "a::b:::c::::");
  CallMember(*Package, "_ZN2cw9TBrkApart10BreakApartEv", c);
  const TStringList* list = info.FindProperty("StringList")->GetList(*c);
  EXPECT_THAT(Items(*list), ElementsAre("a", "b", ":c"));

  info.FindProperty("BreakString")->SetStr(*c, "-");
  CallMember(*Package, "_ZN2cw9TBrkApart17ReverseBreakApartEv", c);
  EXPECT_EQ(info.FindProperty("BaseString")->GetStr(*c), "a-b-:c");
  // The owner frees it, with code that lives in the package: before unload.
}

TEST_F(Cleaver, DesignOfAnInstanceListsThePublishedProperties) {
  // No owner is given, so the unique_ptr must free the instance, and it does so before TearDown
  // unloads the package.
  std::unique_ptr<TComponent> c(CreateComponent("TBrkApart", nullptr));
  c->SetName("BrkApart1");
  const TClassInfo& info = c->ClassInfo();
  info.FindProperty("BreakString")->SetStr(*c, ",");
  info.FindProperty("BaseString")->SetStr(*c, "x,y");
  TStringList pieces;
  pieces.Add("x");
  pieces.Add("y");
  info.FindProperty("StringList")->SetList(*c, pieces);

  // ordered_json keeps the keys as they stand in the text. The default json type sorts them, which
  // would make the order check below meaningless.
  const auto design = nlohmann::ordered_json::parse(WriteDesign(*c));
  EXPECT_EQ(design["class"], "TBrkApart");
  EXPECT_EQ(design["name"], "BrkApart1");
  const auto& props = design["properties"];
  EXPECT_EQ(props["BreakString"], ",");
  EXPECT_EQ(props["BaseString"], "x,y");
  EXPECT_EQ(props["AllowEmptyString"], false);
  EXPECT_EQ(props["StringList"], nlohmann::ordered_json::array({"x", "y"}));
  // The class's own properties in declaration order, behind the inherited ones.
  std::vector<std::string> own;
  for (auto it = props.begin(); it != props.end(); ++it)
    if (info.FindProperty(it.key()) && it.key() != "Tag" && it.key() != "Name") own.push_back(it.key());
  EXPECT_THAT(own, ElementsAre("BreakString", "BaseString", "AllowEmptyString", "StringList"));
}

TEST_F(Cleaver, DescribesItselfAndItsVersion) {
  EXPECT_EQ(Package->Name(), "Cleaver");
  // Design time and run time, never rebuilt implicitly.
  EXPECT_EQ(Package->Flags(), uint32_t(pfNeverBuild));
  EXPECT_THAT(Package->Requires(), ElementsAre(RuntimePackageName));
  EXPECT_THAT(Package->Contains(), ElementsAre("Cleaver", "Brkapart", "SysInit"));
  const std::vector<String> units = Package->Units();
  ASSERT_FALSE(units.empty());
  // Units begins with SysInit, while Contains keeps the order of the description, where SysInit is
  // last. The two lists cannot stand in for each other.
  EXPECT_EQ(units.front(), "SysInit");
  EXPECT_EQ(units.back(), "Brkapart");

  const TPackageVersionInfo* v = Package->VersionInfo();
  ASSERT_NE(v, nullptr);
  EXPECT_THAT(v->FileVersion, ElementsAre(1, 0, 0, 0));
  EXPECT_THAT(v->ProductVersion, ElementsAre(1, 0, 0, 0));
  EXPECT_EQ(v->Language, 0x0409);
  EXPECT_EQ(v->CodePage, 1252);
  for (const char* text :
       {v->CompanyName, v->FileDescription, v->FileVersionText, v->InternalName, v->LegalCopyright, v->LegalTrademarks,
        v->OriginalFilename, v->ProductName, v->ProductVersionText, v->Comments}) {
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
  }
  // The library's own version is the same.
  EXPECT_THAT(kCleaver, ::testing::EndsWith("libCleaver.so.1.0.0.0"));
}

TEST_F(Cleaver, ExportsItsEntriesByNameAndTheAliasesShareAddresses) {
  for (const char* name :
       {"Initialize", "Finalize", "GetPackageInfoTable", "Cleaver_PackageLoad", "Cleaver_PackageUnload",
        "Cleaver_GetPackageInfoTable", "Cleaver_Initialization", "GetPackageDescription", "PackageDescription",
        "GetPackageVersionInfo", "FindPackageBitmap", "Brkapart_Register", "Brkapart_Initialization",
        "Brkapart_Finalization",
        // The class: constructor, destructor, methods, class description, type information.
        "_ZN2cw9TBrkApartC1EPNS_10TComponentE", "_ZN2cw9TBrkApartD1Ev", "_ZN2cw9TBrkApart10BreakApartEv",
        "_ZN2cw9TBrkApart17ReverseBreakApartEv", "_ZN2cw9TBrkApart13SetStringListEPKNS_11TStringListE",
        "_ZN2cw9TBrkApart15StaticClassInfoEv", "_ZTIN2cw9TBrkApartE", "_ZTVN2cw9TBrkApartE"})
    EXPECT_NE(Package->Symbol(name), nullptr) << name;
  EXPECT_EQ(Package->Symbol("Initialize"), Package->Symbol("Cleaver_PackageLoad"));
  EXPECT_EQ(Package->Symbol("Finalize"), Package->Symbol("Cleaver_PackageUnload"));
  EXPECT_EQ(Package->Symbol("GetPackageInfoTable"), Package->Symbol("Cleaver_GetPackageInfoTable"));
  // The description as data is the one the function returns.
  auto describe = reinterpret_cast<TGetPackageDescriptionFunc>(Package->Symbol("GetPackageDescription"));
  EXPECT_EQ(static_cast<const void*>(describe()), Package->Symbol("PackageDescription"));
  // Internals stay inside.
  EXPECT_EQ(Package->Symbol("_ZN7cleaver10FindBitmapEPKcPm"), nullptr);

  // The library entry is also the file's entry point.
  Dl_info info{};
  ASSERT_NE(dladdr(Package->Symbol("Cleaver_Initialization"), &info), 0);
  Elf64_Ehdr header{};
  std::ifstream(kCleaver, std::ios::binary).read(reinterpret_cast<char*>(&header), sizeof header);
  // The library is linked at base 0, so e_entry holds an offset from the load base. Subtracting
  // dli_fbase from the run-time address gives the number to compare with. An entry at base +
  // 0x1200, for instance, must appear as 0x1200.
  EXPECT_EQ(header.e_entry, static_cast<uint64_t>(static_cast<const char*>(Package->Symbol("Cleaver_Initialization")) -
                                                  static_cast<const char*>(info.dli_fbase)));
}

// The picture as the palette shows it: 24 x 24, at most 16 colours, on
// magenta (which the palette draws transparent).
void ExpectPalettePicture(int width, int height, const std::vector<uint32_t>& rgb) {
  ASSERT_EQ(width, 24);
  ASSERT_EQ(height, 24);
  ASSERT_EQ(rgb.size(), 24u * 24u);
  EXPECT_LE(std::set<uint32_t>(rgb.begin(), rgb.end()).size(), 16u);
  // A pixel's index is row * 24 + column, with the top row first. The corners are therefore 0, 23,
  // 23 * 24 = 552 and 575.
  for (size_t corner : {size_t(0), size_t(23), size_t(23 * 24), size_t(24 * 24 - 1)})
    EXPECT_EQ(rgb[corner], 0xFF00FFu) << "corner " << corner;
  // The sheet is white inside a black frame; the separator marks are red.
  EXPECT_EQ(rgb[10 * 24 + 10], 0xFFFFFFu);
  EXPECT_EQ(rgb[8 * 24 + 6], 0x000000u);
  EXPECT_EQ(rgb[3 * 24 + 7], 0xFF0000u);
  EXPECT_EQ(rgb[3 * 24 + 16], 0xFF0000u);
}

TEST_F(Cleaver, PalettePictureIs24x24In16ColoursOnMagenta) {
  const TBitmapImage image = Package->Bitmap("TBRKAPART");
  EXPECT_EQ(image.Palette.size(), 16u);
  std::vector<uint32_t> rgb;
  for (int y = 0; y < image.Height; ++y)
    for (int x = 0; x < image.Width; ++x) rgb.push_back(image.Pixel(x, y));
  ExpectPalettePicture(image.Width, image.Height, rgb);
  // Picture names are matched without case, as class names are.
  EXPECT_EQ(Package->Bitmap("TBrkApart").Indices, image.Indices);
  EXPECT_THROW(Package->Bitmap("TNOSUCHCLASS"), EPackageError);
}

// Unit initializations are counted: a second one (from another host part)
// keeps the class registered past the first finalization; the package's
// own unload takes it back, and the library is gone afterwards.
TEST(CleaverUnits, InitializeOnceFinalizeAtUnloadAndLeaveNothingBehind) {
  TPackage* package = LoadPackage(kCleaver);
  auto count = reinterpret_cast<int (*)()>(package->Symbol("Brkapart_InitializationCount"));
  auto init = reinterpret_cast<void (*)()>(package->Symbol("Brkapart_Initialization"));
  auto fin = reinterpret_cast<void (*)()>(package->Symbol("Brkapart_Finalization"));
  ASSERT_TRUE(count && init && fin);
  EXPECT_EQ(count(), 1);
  // Calling the exported function stands in for a second host part. The count goes from 1 to 2 and
  // back to 1, and since it does not reach 0 the class and its page must stay.
  init();
  EXPECT_EQ(count(), 2);
  fin();
  EXPECT_EQ(count(), 1);
  EXPECT_NE(FindClass("TBrkApart"), nullptr);
  EXPECT_NE(FindPage("Extra"), nullptr);

  // Ends the last use of the unit, which removes the registrations. After this the pointers count,
  // init and fin lead into unmapped memory.
  UnloadPackage(package);
  EXPECT_EQ(FindClass("TBrkApart"), nullptr);
  EXPECT_EQ(FindPage("Extra"), nullptr);
  EXPECT_TRUE(LoadedPackages().empty());
  EXPECT_FALSE(StillLoaded(kCleaver));

  // A second load starts from scratch.
  package = LoadPackage(kCleaver);
  // Looked up again because the old pointer died with the first mapping. A count of 1, not 2,
  // shows that the library's static data is new as well.
  count = reinterpret_cast<int (*)()>(package->Symbol("Brkapart_InitializationCount"));
  EXPECT_EQ(count(), 1);
  EXPECT_NE(FindPage("Extra"), nullptr);
  UnloadPackage(package);
  EXPECT_FALSE(StillLoaded(kCleaver));
}

// ---- The loader ----

class Loader : public ::testing::Test {
protected:
  void SetUp() override { Trace().clear(); }
  void TearDown() override { UnloadAllPackages(); }
};

TEST_F(Loader, InitializesInOrderThenRegistersAndFinalizesInReverse) {
  TPackage* p = LoadPackage(Fixture("good"));
  // Registration starts after the last unit is initialized, not unit by unit. SysInit has no
  // functions in the unit table and so is absent here.
  EXPECT_THAT(Trace(), ElementsAre("init:FixA", "init:FixB", "register:FixA", "register:FixB"));
  EXPECT_THAT(LoadedPackages(), ElementsAre(p));
  Trace().clear();
  UnloadPackage(p);
  EXPECT_THAT(Trace(), ElementsAre("fin:FixB", "fin:FixA"));
  EXPECT_FALSE(StillLoaded(Fixture("good")));
}

struct TRefusal {
  std::string File;
  std::string Error;
  std::vector<std::string> Trace;  // what the package got to run
  bool Constructed;                // whether its constructor ran
};

// A file refused by reading has neither events nor a constructor run. A missing requirement or an
// unregistered module is noticed after dlopen but before Initialize, so the constructor ran and
// the trace is empty. When units fail, the ones that had finished initializing are finalized in
// reverse: FixA alone if FixB throws while starting, FixB and then FixA if it throws while
// registering.
TEST_F(Loader, RefusesWhatIsNotAUsablePackageAndKeepsNothingLoaded) {
  test::TempDir dir;
  test::WriteFile(dir.File("notes.txt"), "not a library\n");
  // Files that the loader tells from packages by reading them are refused
  // before any of their code runs.
  // clang-format off
  const std::vector<TRefusal> cases = {
      {dir.File("notes.txt"), "Cannot load package " + dir.File("notes.txt"), {}, false},
      {dir.File("missing.so"), "Cannot load package", {}, false},
      {std::string(FIXTURE_DIR) + "/libpackage_plain_library.so", "is not a package: it has no export Initialize", {},
       false},
      {Fixture("no_description"), "is not a package: it has no export GetPackageDescription", {}, false},
      {Fixture("bad_magic"), "is not a package: its description has an unknown format", {}, false},
      {Fixture("requires_missing"), "Package Fixture requires package Missing, which is not loaded", {}, true},
      {Fixture("no_module"), "Package Fixture did not register with this program's runtime", {}, true},
      {Fixture("init_throws"),
       "Package Fixture failed to initialize: FixB cannot start",
       {"init:FixA", "init:FixB", "fin:FixA"},
       true},
      {Fixture("register_throws"),
       "Package Fixture failed to register its components: FixB cannot register",
       {"init:FixA", "init:FixB", "register:FixA", "register:FixB", "fin:FixB", "fin:FixA"},
       true},
  };
  // clang-format on
  for (const TRefusal& c : cases) {
    SCOPED_TRACE(c.File);
    Trace().clear();
    gConstructed = 0;
    try {
      LoadPackage(c.File);
      ADD_FAILURE() << "loaded";
    } catch (const EPackageError& e) {
      EXPECT_THAT(e.Message(), HasSubstr(c.Error));
    }
    EXPECT_EQ(Trace(), c.Trace);
    EXPECT_EQ(gConstructed > 0, c.Constructed);
    EXPECT_TRUE(LoadedPackages().empty());
    EXPECT_FALSE(StillLoaded(c.File));
  }
}

// A package file's bytes with the ELF structures a damage needs at hand.
class TElfImage {
public:
  // Works on a copy of the file in memory. The accessors hand out references and pointers into
  // Bytes, so writing through them damages the copy, while a resize makes earlier ones invalid.
  // They follow the file's own offsets without checking them and thus need a file that is still
  // intact at the places they read.
  explicit TElfImage(const std::string& file) : Bytes(test::ReadFile(file)) {}

  std::string Bytes;

  Elf64_Ehdr& Header() { return *reinterpret_cast<Elf64_Ehdr*>(Bytes.data()); }
  Elf64_Phdr& Program(uint32_t type) {
    for (int i = 0; i < Header().e_phnum; ++i) {
      auto& p = *reinterpret_cast<Elf64_Phdr*>(Bytes.data() + Header().e_phoff + i * sizeof(Elf64_Phdr));
      if (p.p_type == type) return p;
    }
    throw std::runtime_error("no program header of type " + std::to_string(type));
  }
  // The file offset of a virtual address.
  size_t Offset(uint64_t vaddr) {
    // Finds the segment that holds the address and moves by the same distance in the file. If a
    // segment has p_vaddr 0x2000, p_offset 0x1000 and p_filesz 0x500, address 0x2010 becomes
    // offset 0x1010. The limit is p_filesz and not the memory size, because zero-filled data has
    // no bytes in the file to change.
    for (int i = 0; i < Header().e_phnum; ++i) {
      auto& p = *reinterpret_cast<Elf64_Phdr*>(Bytes.data() + Header().e_phoff + i * sizeof(Elf64_Phdr));
      if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr < p.p_vaddr + p.p_filesz)
        return p.p_offset + (vaddr - p.p_vaddr);
    }
    throw std::runtime_error("address not in the file");
  }
  Elf64_Dyn* FindDynamic(int64_t tag) {
    for (auto* d = reinterpret_cast<Elf64_Dyn*>(Bytes.data() + Offset(Program(PT_DYNAMIC).p_vaddr));
         d->d_tag != DT_NULL; ++d)
      if (d->d_tag == tag) return d;
    return nullptr;
  }
  // For entries a test cannot do without: a missing one throws, so a damage that could not be
  // applied fails the test instead of passing unnoticed.
  Elf64_Dyn& Dynamic(int64_t tag) {
    if (Elf64_Dyn* d = FindDynamic(tag)) return *d;
    throw std::runtime_error("no dynamic entry " + std::to_string(tag));
  }
  // Entries in the file hold link-time addresses, hence Offset. The table starts with four words:
  // bucket count, first hashed symbol, number of bloom words and bloom shift. In a 64-bit file a
  // bloom word takes two of these 32-bit words, so the first bucket is at index 4 + 2 * words;
  // with one bloom word that is 6.
  uint32_t* GnuHash() { return reinterpret_cast<uint32_t*>(Bytes.data() + Offset(Dynamic(DT_GNU_HASH).d_un.d_ptr)); }
  uint32_t* SysvHash() { return reinterpret_cast<uint32_t*>(Bytes.data() + Offset(Dynamic(DT_HASH).d_un.d_ptr)); }
  // An entry of the dynamic symbol table (which the linker puts right
  // before the symbol names).
  Elf64_Sym& Symbol(const std::string& name) {
    const size_t names = Offset(Dynamic(DT_STRTAB).d_un.d_ptr);
    // The dynamic section gives no symbol count, so the start of the names serves as the end of
    // the table. The bound includes the entry's own size, so a partial entry is not read.
    for (size_t at = Offset(Dynamic(DT_SYMTAB).d_un.d_ptr); at + sizeof(Elf64_Sym) <= names; at += sizeof(Elf64_Sym)) {
      auto& sym = *reinterpret_cast<Elf64_Sym*>(Bytes.data() + at);
      if (Bytes.data() + names + sym.st_name == name) return sym;
    }
    throw std::runtime_error("no dynamic symbol " + name);
  }
  // The bytes of an exported object, found where the loaded file has it.
  char* Object(const std::string& file, const char* symbol) {
    // This really loads the file, so its constructors run. For a fixture that raises gConstructed,
    // and callers have to reset the counter afterwards.
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error(dlerror());
    Dl_info info{};
    void* p = dlsym(h, symbol);
    // dladdr has to run before dlclose, while the library is mapped. Afterwards the two addresses
    // are only subtracted, not followed: their distance is the link-time address, which Offset
    // turns into a place in Bytes. The file must therefore be the one that Bytes was read from.
    const bool found = p && dladdr(p, &info);
    dlclose(h);
    if (!found) throw std::runtime_error(std::string("no object ") + symbol);
    return Bytes.data() + Offset(static_cast<uint64_t>(static_cast<char*>(p) - static_cast<char*>(info.dli_fbase)));
  }
};

// A damage to a copy of a package file and the error it must give.
struct TDamage {
  const char* What;
  std::function<void(TElfImage&)> Damage;
  const char* Error;
};

// Each damaged copy of source is refused with its error, and none of its
// code runs (the fixtures' constructors count themselves).
void ExpectDamagedCopiesRefused(const std::string& source, const std::vector<TDamage>& cases) {
  test::TempDir dir;
  int n = 0;
  for (const TDamage& c : cases) {
    SCOPED_TRACE(c.What);
    TElfImage image(source);
    c.Damage(image);
    const std::string file = dir.File("damaged" + std::to_string(++n) + ".so");
    test::WriteFile(file, image.Bytes);
    // Must come after the damage: TElfImage::Object loads the undamaged fixture and its
    // constructor counts. Reset earlier, that run would look like code of the damaged copy.
    gConstructed = 0;
    try {
      LoadPackage(file);
      ADD_FAILURE() << "loaded";
      // A copy that loads by mistake is taken down at once. Left loaded, it could make the
      // following copies fail as duplicates of package Fixture.
      UnloadAllPackages();
    } catch (const EPackageError& e) {
      EXPECT_THAT(e.Message(), HasSubstr(c.Error));
    }
    EXPECT_EQ(gConstructed, 0) << "code of the file ran";
    EXPECT_TRUE(LoadedPackages().empty());
    EXPECT_FALSE(StillLoaded(file));
  }
}

// Damaged package files are refused with a clear error, without reading
// outside the file and without running any of the file's code.
TEST_F(Loader, RefusesDamagedFilesWithoutRunningThem) {
  const std::string good = Fixture("good");
  // Lies 256 bytes below the top of the 64-bit range, so far + 0x100 wraps to 0. A check that adds
  // offset and size before comparing could let it through, while one that compares with what is
  // left of the file refuses it.
  constexpr uint64_t far = 0xFFFFFFFFFFFFFF00u;
  // The cases follow the path of a reader: ELF header, program headers, dynamic section, symbols,
  // hash table, exports, description. Sizes of 1 << 40 do not wrap and test plain limits. A names
  // size of 0xFFFFFF is small enough to pass the limit but reaches beyond the fixture, so it gets
  // the other message.
  const std::vector<TDamage> cases = {
      {"empty", [](TElfImage& e) { e.Bytes.clear(); }, "Cannot load package"},
      {"no ELF magic", [](TElfImage& e) { e.Bytes[1] = 'X'; }, "not an ELF file"},
      {"cut inside the header", [](TElfImage& e) { e.Bytes.resize(40); }, "the ELF header is cut short"},
      {"cut behind the header", [](TElfImage& e) { e.Bytes.resize(sizeof(Elf64_Ehdr)); },
       "program headers lie outside"},
      {"cut inside the dynamic section", [](TElfImage& e) { e.Bytes.resize(e.Program(PT_DYNAMIC).p_offset + 8); },
       "its ELF file is damaged"},
      {"unknown class", [](TElfImage& e) { e.Bytes[EI_CLASS] = 7; }, "unknown ELF class 7"},
      {"64-bit read as 32-bit", [](TElfImage& e) { e.Bytes[EI_CLASS] = ELFCLASS32; }, "program header size"},
      {"big-endian", [](TElfImage& e) { e.Bytes[EI_DATA] = ELFDATA2MSB; }, "byte order"},
      {"relocatable object", [](TElfImage& e) { e.Header().e_type = ET_REL; }, "not a shared object (ELF type 1)"},
      {"another machine", [](TElfImage& e) { e.Header().e_machine = EM_S390 + (EM_X86_64 == EM_S390); },
       "built for another machine"},
      {"program header size", [](TElfImage& e) { e.Header().e_phentsize = 16; }, "program header size 16"},
      {"no program headers", [](TElfImage& e) { e.Header().e_phnum = 0; }, "program header count 0"},
      {"extended program header count", [](TElfImage& e) { e.Header().e_phnum = PN_XNUM; }, "program header count"},
      {"program headers far out", [&](TElfImage& e) { e.Header().e_phoff = far; }, "program headers lie outside"},
      {"segment beyond the file", [](TElfImage& e) { e.Program(PT_LOAD).p_filesz = 1ull << 40; },
       "a segment lies outside the file"},
      {"segment offset far out", [&](TElfImage& e) { e.Program(PT_LOAD).p_offset = far; }, "a segment lies outside"},
      {"no dynamic section", [](TElfImage& e) { e.Program(PT_DYNAMIC).p_type = PT_NULL; }, "no dynamic section"},
      {"dynamic section far out", [&](TElfImage& e) { e.Program(PT_DYNAMIC).p_vaddr = far; },
       "dynamic section lies outside"},
      {"dynamic section too large", [](TElfImage& e) { e.Program(PT_DYNAMIC).p_filesz = 1ull << 40; },
       "dynamic section is too large"},
      {"symbol table far out", [&](TElfImage& e) { e.Dynamic(DT_SYMTAB).d_un.d_ptr = far; },
       "symbol table lies outside"},
      {"symbol size", [](TElfImage& e) { e.Dynamic(DT_SYMENT).d_un.d_val = 7; }, "symbol size 7"},
      {"symbol names too large", [](TElfImage& e) { e.Dynamic(DT_STRSZ).d_un.d_val = 1ull << 40; },
       "symbol names table is too large"},
      {"symbol names beyond the file", [](TElfImage& e) { e.Dynamic(DT_STRSZ).d_un.d_val = 0xFFFFFF; },
       "symbol names lie outside"},
      {"no symbol table", [](TElfImage& e) { e.Dynamic(DT_SYMTAB).d_tag = DT_DEBUG; }, "no dynamic symbol table"},
      {"no hash table",
       [](TElfImage& e) {
         // A linker may write one kind of hash table or both, so both tags are replaced. DT_DEBUG
         // turns the entry into one of another kind; DT_NULL would end the section at this point
         // and lose the entries behind it.
         for (int64_t tag : {DT_GNU_HASH, DT_HASH})
           if (Elf64_Dyn* d = e.FindDynamic(tag)) d->d_tag = DT_DEBUG;
       },
       "no symbol hash table"},
      {"hash table far out", [&](TElfImage& e) { e.Dynamic(DT_GNU_HASH).d_un.d_ptr = far; }, "hash table lies outside"},
      {"hash table without buckets", [](TElfImage& e) { e.GnuHash()[0] = 0; }, "hash table has an invalid size"},
      {"hash table with a huge bloom filter", [](TElfImage& e) { e.GnuHash()[2] = 0xFFFFFFFF; },
       "hash table has an invalid size"},
      {"hash chain beyond every symbol", [](TElfImage& e) { e.GnuHash()[4 + 2 * e.GnuHash()[2]] = 0x7FFFFFFF; },
       "its ELF file is damaged"},
      {"export name far out", [](TElfImage& e) { e.Symbol("Initialize").st_name = 0xFFFFFFF0; },
       "it has no export Initialize"},
      {"export name without its end",
       [](TElfImage& e) { e.Symbol("Finalize").st_name = e.Dynamic(DT_STRSZ).d_un.d_val - 1; },
       "it has no export Finalize"},
      {"export undefined", [](TElfImage& e) { e.Symbol("GetPackageInfoTable").st_shndx = SHN_UNDEF; },
       "it has no export GetPackageInfoTable"},
      {"export hidden", [](TElfImage& e) { e.Symbol("GetPackageDescription").st_other = STV_HIDDEN; },
       "it has no export GetPackageDescription"},
      {"description as a function",
       [](TElfImage& e) { e.Symbol("PackageDescription").st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC); },
       "it has no export PackageDescription"},
      {"description too small", [](TElfImage& e) { e.Symbol("PackageDescription").st_size = 4; },
       "its description lies outside the file"},
      {"description far out", [&](TElfImage& e) { e.Symbol("PackageDescription").st_value = far; },
       "its description lies outside the file"},
      {"marker damaged", [&](TElfImage& e) { e.Object(good, "PackageDescription")[0] ^= 1; },
       "its description has an unknown format"},
      {"layout version", [&](TElfImage& e) { e.Object(good, "PackageDescription")[4] = 9; },
       "its description has layout version 9, not 1"},
  };
  ExpectDamagedCopiesRefused(good, cases);
  // The undamaged copy loads: the check refuses the damage, not the copy.
  test::TempDir dir;
  test::WriteFile(dir.File("copy.so"), test::ReadFile(good));
  gConstructed = 0;
  UnloadPackage(LoadPackage(dir.File("copy.so")));
  // Exactly one run also proves that the fixture's counting works, which gives the zeros for the
  // damaged copies their meaning.
  EXPECT_EQ(gConstructed, 1);
}

// The symbol count comes from either kind of hash table; a damaged SysV
// table is refused like a damaged GNU one.
TEST_F(Loader, ReadsTheSymbolsThroughEitherHashTable) {
  const std::string sysv = Fixture("sysv_hash");
  {
    TElfImage image(sysv);
    // Makes sure the fixture has the SysV table alone. With a GNU table present the loader could
    // take that one, and the test would say nothing about the other.
    ASSERT_EQ(image.FindDynamic(DT_GNU_HASH), nullptr);
    ASSERT_NE(image.FindDynamic(DT_HASH), nullptr);
  }
  gConstructed = 0;
  UnloadPackage(LoadPackage(sysv));
  EXPECT_EQ(gConstructed, 1);

  // A symbol takes 24 bytes, so a million of them would need 24 MB, more than the fixture holds.
  // 0xFFFFFFFF symbols are refused for the number itself.
  const std::vector<TDamage> cases = {
      {"hash table far out", [](TElfImage& e) { e.Dynamic(DT_HASH).d_un.d_ptr = 0xFFFFFFFFFFFFFF00u; },
       "hash table lies outside"},
      // nbucket, then nchain: the number of symbols.
      {"more symbols than the file holds", [](TElfImage& e) { e.SysvHash()[1] = 1000000; },
       "symbol table lies outside"},
      {"too many symbols", [](TElfImage& e) { e.SysvHash()[1] = 0xFFFFFFFF; }, "too many symbols"},
  };
  ExpectDamagedCopiesRefused(sysv, cases);
}

// A small 32-bit package file made by hand (no 32-bit compiler needed):
// one segment holds the whole file at address 0, with the headers, the
// dynamic section, a SysV hash table, the symbols, their names and the
// description's marker.
struct TElf32Package {
  std::string Bytes;
  // Byte offsets in Bytes. The single loaded segment puts offset 0 at address 0, so the same
  // numbers serve as virtual addresses.
  uint32_t Phdrs, Hash, Symbols, Description;

  TElf32Package() {
    // The order is relied on: symbol i is names[i - 1], because symbol 0 is the null symbol. The
    // cases below use Symbol(2) for Finalize and Symbol(5) for PackageDescription.
    const std::vector<std::string> names = {"Initialize", "Finalize", "GetPackageInfoTable", "GetPackageDescription",
                                            "PackageDescription"};
    const uint32_t count = static_cast<uint32_t>(names.size()) + 1;  // and the null symbol
    // Starts with a zero byte, so that name offset 0 is the empty name. Initialize is then at 1
    // and, after its 10 letters and a zero byte, Finalize at 12.
    std::string strings(1, '\0');
    std::vector<uint32_t> nameAt;
    for (const std::string& n : names) {
      nameAt.push_back(static_cast<uint32_t>(strings.size()));
      strings += n + '\0';
    }
    constexpr uint32_t kDynamicEntries = 6;
    // The parts up to the names follow one another without gaps. With a header of 52 bytes,
    // program headers of 32, dynamic entries of 8 and symbols of 16, that gives Phdrs 52, dynamic
    // 116, Hash 164, Symbols 200 and names0 296.
    Phdrs = sizeof(Elf32_Ehdr);
    const uint32_t dynamic = Phdrs + 2 * sizeof(Elf32_Phdr);
    Hash = dynamic + kDynamicEntries * sizeof(Elf32_Dyn);
    Symbols = Hash + (2 + 1 + count) * 4;
    const uint32_t names0 = Symbols + count * sizeof(Elf32_Sym);
    // Rounds up to a multiple of 4. The names take 82 bytes, so they end at 378 and the
    // description starts at 380.
    Description = (names0 + static_cast<uint32_t>(strings.size()) + 3) & ~3u;
    Bytes.assign(Description + 8, '\0');

    Elf32_Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS32;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_DYN;
    h.e_machine = EM_386;
    h.e_version = EV_CURRENT;
    h.e_phoff = Phdrs;
    h.e_ehsize = sizeof h;
    h.e_phentsize = sizeof(Elf32_Phdr);
    h.e_phnum = 2;
    Put(0, h);
    const uint32_t size = static_cast<uint32_t>(Bytes.size());
    // Fields are type, offset, address, physical address, file size, memory size, flags,
    // alignment. In the 64-bit struct the flags come second, so this list cannot be reused there.
    // File and memory size are equal: there is no zero-filled data.
    Put(Phdrs, Elf32_Phdr{PT_LOAD, 0, 0, 0, size, size, PF_R, 4});
    Put(Phdrs + sizeof(Elf32_Phdr),
        Elf32_Phdr{PT_DYNAMIC, dynamic, dynamic, 0, kDynamicEntries * 8, kDynamicEntries * 8, PF_R, 4});
    const Elf32_Dyn entries[kDynamicEntries] = {
        {DT_HASH, {Hash}},
        {DT_STRTAB, {names0}},
        {DT_SYMTAB, {Symbols}},
        {DT_STRSZ, {static_cast<Elf32_Word>(strings.size())}},
        {DT_SYMENT, {sizeof(Elf32_Sym)}},
        {DT_NULL, {0}},
    };
    Put(dynamic, entries);
    // nbucket 1, nchain (the symbol count), the bucket, the chains.
    Put(Hash, uint32_t{1});
    Put(Hash + 4, count);
    Put(Hash + 8, uint32_t{1});
    // One bucket holds the lot: it starts at symbol 1, and a chain entry names the next symbol.
    // For 6 symbols the entries are 1, 2, 3, 4, 5 and 0, where 0 ends the chain.
    for (uint32_t i = 0; i < count; ++i) Put(Hash + 12 + 4 * i, i + 1 < count ? i + 1 : 0);
    for (uint32_t i = 1; i < count; ++i) {
      const bool data = names[i - 1] == "PackageDescription";
      Elf32_Sym sym{};
      sym.st_name = nameAt[i - 1];
      sym.st_info = ELF32_ST_INFO(STB_GLOBAL, data ? STT_OBJECT : STT_FUNC);
      sym.st_shndx = 1;
      // The functions get address 0, as this file holds no code. The description needs its true
      // address, because the loader reads its bytes.
      sym.st_value = data ? Description : 0;
      sym.st_size = data ? 8 : 1;
      Put(Symbols + (i * sizeof(Elf32_Sym)), sym);
    }
    std::memcpy(Bytes.data() + names0, strings.data(), strings.size());
    Put(Description, PackageDescriptionMagic);
    Put(Description + 4, PackageLayoutVersion);
  }

  template <class T>
  void Put(uint32_t at, const T& value) {
    std::memcpy(Bytes.data() + at, &value, sizeof value);
  }
  Elf32_Sym* Symbol(int i) { return reinterpret_cast<Elf32_Sym*>(Bytes.data() + Symbols + i * sizeof(Elf32_Sym)); }
  Elf32_Phdr* Program(int i) { return reinterpret_cast<Elf32_Phdr*>(Bytes.data() + Phdrs + i * sizeof(Elf32_Phdr)); }
};

// 32-bit files are read the same way: a whole 32-bit package is refused as
// one built for other programs, damaged ones as damaged.
TEST_F(Loader, ReadsA32BitFileAndRefusesItForThisProgram) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "for 64-bit programs";
  struct TCase {
    const char* What;
    std::function<void(TElf32Package&)> Damage;
    const char* Error;
  };
  // The expected errors also fix the order of checks: a damaged file is reported as damaged, so
  // its width is compared only after the structure, exports and description marker have been read.
  // Cutting at Description + 4 leaves 384 of 388 bytes, less than the segment claims.
  const std::vector<TCase> cases = {
      {"whole", [](TElf32Package&) {}, "it is built for 32-bit programs, this one is 64-bit"},
      {"cut short", [](TElf32Package& e) { e.Bytes.resize(e.Description + 4); }, "a segment lies outside the file"},
      {"dynamic section far out", [](TElf32Package& e) { e.Program(1)->p_vaddr = 0xFFFFFF00u; },
       "dynamic section lies outside"},
      {"more symbols than the file holds", [](TElf32Package& e) { e.Put(e.Hash + 4, uint32_t{1000}); },
       "symbol table lies outside"},
      {"export name far out", [](TElf32Package& e) { e.Symbol(2)->st_name = 0xFFFFFFF0u; },
       "it has no export Finalize"},
      {"description as a function",
       [](TElf32Package& e) { e.Symbol(5)->st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC); },
       "it has no export PackageDescription"},
      {"description far out", [](TElf32Package& e) { e.Symbol(5)->st_value = 0xFFFFFFF0u; },
       "its description lies outside the file"},
      {"marker damaged", [](TElf32Package& e) { e.Bytes[e.Description] ^= 1; },
       "its description has an unknown format"},
  };
  test::TempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TElf32Package image;
    c.Damage(image);
    const std::string file = dir.File("package32.so");
    test::WriteFile(file, image.Bytes);
    try {
      LoadPackage(file);
      ADD_FAILURE() << "loaded";
      UnloadAllPackages();
    } catch (const EPackageError& e) {
      EXPECT_THAT(e.Message(), HasSubstr(c.Error));
    }
    EXPECT_TRUE(LoadedPackages().empty());
  }
}

// A plain library, not a package, whose constructor creates a file: the
// loader refuses it before loading it, so the file is never created.
TEST_F(Loader, RefusesAPlainLibraryWithoutRunningItsConstructor) {
  test::TempDir dir;
  const std::string marker = dir.File("constructor-ran");
  const std::string plain = std::string(FIXTURE_DIR) + "/libpackage_plain_library.so";
  // Tells the library's constructor where to create its file. The variable is set in this process,
  // because dlopen would run the constructor here.
  setenv("CW_PACKAGE_TEST_MARKER", marker.c_str(), 1);
  try {
    LoadPackage(plain);
    ADD_FAILURE() << "loaded";
  } catch (const EPackageError& e) {
    EXPECT_THAT(e.Message(), HasSubstr("is not a package"));
  }
  EXPECT_FALSE(Exists(marker));
  // The fixture does create it when it is loaded.
  void* h = dlopen(plain.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Without this counter-check the one above would also pass for a library whose constructor does
  // nothing.
  ASSERT_NE(h, nullptr) << dlerror();
  dlclose(h);
  EXPECT_TRUE(Exists(marker));
  unsetenv("CW_PACKAGE_TEST_MARKER");
}

TEST_F(Loader, ChecksRequiredPackagesAndUnitsThatAreLoadedTwice) {
  // The user needs Fixture loaded first.
  EXPECT_THROW(LoadPackage(Fixture("user")), EPackageError);
  TPackage* base = LoadPackage(Fixture("good"));
  // Loads now that Fixture is there. Its other requirement, RuntimePackageName, is met without
  // loading a package for it. Both packages contain SysInit, so that unit is exempt from the check
  // for units loaded twice.
  TPackage* user = LoadPackage(Fixture("user"));
  try {
    UnloadPackage(base);
    ADD_FAILURE() << "unloaded a required package";
  } catch (const EPackageError& e) {
    EXPECT_EQ(e.Message(), "Package Fixture is required by package FixtureUser");
  }
  EXPECT_TRUE(StillLoaded(Fixture("good")));

  try {
    LoadPackage(Fixture("copy"));
    ADD_FAILURE() << "loaded a second copy of unit FixA";
  } catch (const EPackageError& e) {
    // The clash is found through the Contains lists: FixtureCopy has an empty unit table, so its
    // table could not reveal it.
    EXPECT_EQ(e.Message(), "Package FixtureCopy contains unit FixA, which is also contained in package Fixture");
  }
  EXPECT_FALSE(StillLoaded(Fixture("copy")));

  // The same file again is refused without touching the loaded one.
  Trace().clear();
  EXPECT_THROW(LoadPackage(Fixture("good")), EPackageError);
  EXPECT_TRUE(Trace().empty());
  EXPECT_TRUE(StillLoaded(Fixture("good")));

  UnloadPackage(user);
  UnloadPackage(base);
  EXPECT_FALSE(StillLoaded(Fixture("good")));
}

TEST(UnitTable, FinalizationGivesEveryUnitItsTurnAndReportsTheFirstError) {
  // Static because the functions in the table are plain pointers: a lambda that captures a local
  // does not convert to one.
  static std::vector<std::string> log;
  log.clear();
  const TPackageUnitEntry units[] = {
      {"A", [] { log.push_back("init:A"); }, [] { log.push_back("fin:A"); }},
      {"B", nullptr,
       [] {
         log.push_back("fin:B");
         throw Exception("B failed");
       }},
      {"C", [] { log.push_back("init:C"); },
       [] {
         log.push_back("fin:C");
         throw Exception("C failed");
       }},
  };
  const TPackageInfoTable table = {3, units};
  InitializePackage(table);
  EXPECT_THAT(log, ElementsAre("init:A", "init:C"));
  log.clear();
  try {
    // Runs C, B, A. C throws first and its error is kept while B and A get their turn; B's later
    // error is dropped. The exception leaves FinalizePackage after A, which the log below
    // confirms.
    FinalizePackage(table);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "C failed");
  }
  EXPECT_THAT(log, ElementsAre("fin:C", "fin:B", "fin:A"));
}

// Damaged pictures from a package file get an error, never a read outside
// the data.
TEST(DecodeBitmap, RefusesDamagedData) {
  TPackage* package = LoadPackage(kCleaver);
  size_t size = 0;
  auto find = reinterpret_cast<TFindPackageBitmapFunc>(package->Symbol("FindPackageBitmap"));
  const uint8_t* data = find("TBRKAPART", &size);
  ASSERT_NE(data, nullptr);
  // Copied because data points into the library, which the next line unloads.
  const std::vector<uint8_t> good(data, data + size);
  UnloadPackage(package);
  EXPECT_EQ(DecodeBitmap(good.data(), good.size()).Width, 24);

  // BMP numbers are little-endian: put32(b, 30, 2) writes 02 00 00 00 at bytes 30 to 33.
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  struct TCase {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
    const char* Error;
  };
  // Offsets in a BMP file: 10 start of the pixel data, 14 header size, 18 width, 22 height, 28
  // bits per pixel, 30 compression, 46 number of colours. The height 0x80000000 is the most
  // negative 32-bit value, and negating it overflows, so it has to be refused before the sign is
  // dropped. With a colour table of 2, a pixel with index 2 or more has no colour.
  const std::vector<TCase> cases = {
      {"cut short", [](auto& b) { b.resize(b.size() - 1); }, "pixel data cut short"},
      {"header only", [](auto& b) { b.resize(20); }, "too short"},
      {"signature", [](auto& b) { b[0] = 'X'; }, "no BMP signature"},
      {"24 bits", [](auto& b) { b[28] = 24; }, "only 1, 4 and 8 bits"},
      {"compressed", [&](auto& b) { put32(b, 30, 2); }, "compressed"},
      {"huge width", [&](auto& b) { put32(b, 18, 0x7FFFFFFF); }, "size out of range"},
      {"most negative height", [&](auto& b) { put32(b, 22, 0x80000000u); }, "size out of range"},
      {"pixel offset far out", [&](auto& b) { put32(b, 10, 0xFFFFFFF0u); }, "pixel data cut short"},
      {"colour table too small", [&](auto& b) { put32(b, 46, 2); }, "colour index out of range"},
      {"header size far out", [&](auto& b) { put32(b, 14, 0xFFFFFFF0u); }, "unsupported header"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<uint8_t> bad = good;
    c.Damage(bad);
    try {
      DecodeBitmap(bad.data(), bad.size());
      ADD_FAILURE() << "decoded";
    } catch (const EPackageError& e) {
      EXPECT_THAT(e.Message(), HasSubstr(c.Error));
    }
  }
  // Top-down rows (negative height) read the same picture upside down.
  std::vector<uint8_t> topDown = good;
  // The sign alone changes, not the pixel bytes, so row y of one picture is row 23 - y of the
  // other: row 0 matches row 23, row 3 matches row 20.
  put32(topDown, 22, static_cast<uint32_t>(-24));
  const TBitmapImage a = DecodeBitmap(good.data(), good.size());
  const TBitmapImage b = DecodeBitmap(topDown.data(), topDown.size());
  EXPECT_EQ(a.Pixel(3, 0), b.Pixel(3, 23));
  EXPECT_EQ(a.Pixel(7, 3), b.Pixel(7, 20));
}

// ---- The palette tool ----

struct TRun {
  int Status;
  std::string Out;
  std::string Err;
};

// Runs the tool as a process of its own, so its packages and registrations do not touch this
// program.
TRun RunPalette(const std::vector<std::string>& args) {
  test::TempDir dir;
  std::vector<std::string> argv = {kPalette};
  argv.insert(argv.end(), args.begin(), args.end());
  test::Process p(argv, dir.File("out"), dir.File("err"));
  const int status = p.Wait(std::chrono::seconds(30));
  return {status, test::ReadFile(dir.File("out")), test::ReadFile(dir.File("err"))};
}

// Returns the pixels as 0xRRGGBB, or nothing if the file cannot be read. width and height are then
// left as they were, so the caller starts them at 0 and the size check fails.
std::vector<uint32_t> ReadPng(const std::string& file, int& width, int& height) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, file.c_str())) return {};
  // Set between the two read steps, this makes libpng convert whatever the file holds to three
  // bytes per pixel. The buffer size below depends on it, so it has to come first.
  png.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, bytes.data(), 0, nullptr)) return {};
  width = static_cast<int>(png.width);
  height = static_cast<int>(png.height);
  std::vector<uint32_t> rgb;
  for (size_t i = 0; i + 2 < bytes.size(); i += 3)
    rgb.push_back(uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2]);
  return rgb;
}

TEST(PaletteTool, ListsThePagesOfTheLoadedPackages) {
  const TRun run = RunPalette({"list", kCleaver});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "Extra: TBrkApart\n");
}

TEST(PaletteTool, WritesThePalettePictureAsPng) {
  test::TempDir dir;
  const TRun run = RunPalette({"icon", kCleaver, "TBrkApart", dir.File("brkapart.png")});
  ASSERT_EQ(run.Status, 0) << run.Err;
  int width = 0, height = 0;
  const std::vector<uint32_t> rgb = ReadPng(dir.File("brkapart.png"), width, height);
  ExpectPalettePicture(width, height, rgb);
}

TEST(PaletteTool, PrintsTheDesignOfAFreshInstance) {
  const TRun run = RunPalette({"new", kCleaver, "TBrkApart"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  const auto design = nlohmann::ordered_json::parse(run.Out);
  EXPECT_EQ(design["class"], "TBrkApart");
  // The name is the class name without its T, with a number behind it.
  EXPECT_EQ(design["name"], "BrkApart1");
  EXPECT_EQ(design["properties"]["AllowEmptyString"], false);
}

TEST(PaletteTool, RefusesAPlainLibraryWithoutRunningIt) {
  test::TempDir dir;
  const std::string marker = dir.File("constructor-ran");
  setenv("CW_PACKAGE_TEST_MARKER", marker.c_str(), 1);
  const TRun run = RunPalette({"list", std::string(FIXTURE_DIR) + "/libpackage_plain_library.so"});
  unsetenv("CW_PACKAGE_TEST_MARKER");
  EXPECT_EQ(run.Status, 1);
  EXPECT_THAT(run.Err, HasSubstr("is not a package: it has no export Initialize"));
  EXPECT_EQ(run.Out, "");
  EXPECT_FALSE(Exists(marker)) << "the library's constructor ran";
}

TEST(PaletteTool, ReportsErrorsAndUsage) {
  test::TempDir dir;
  test::WriteFile(dir.File("notes.txt"), "text\n");
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Err;
  };
  // Status 1 is an error while doing the work, 2 a command line the tool cannot use, such as list
  // without a file or an unknown command.
  const std::vector<TCase> cases = {
      {{"list", dir.File("notes.txt")}, 1, "palette: Cannot load package"},
      {{"new", kCleaver, "TNoSuchClass"}, 1, "palette: Class TNoSuchClass is not registered by the package"},
      {{"icon", kCleaver, "TNoSuchClass", dir.File("x.png")}, 1, "palette: Class TNoSuchClass is not registered"},
      {{"icon", kCleaver, "TBrkApart", dir.File("no/such/dir/x.png")}, 1, "palette: Cannot write"},
      {{"list"}, 2, "usage: palette"},
      {{"frobnicate", kCleaver}, 2, "usage: palette"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args[0] + (c.Args.size() > 1 ? " " + c.Args[1] : ""));
    const TRun run = RunPalette(c.Args);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_THAT(run.Err, HasSubstr(c.Err));
    EXPECT_EQ(run.Out, "");
  }
}

}  // namespace
