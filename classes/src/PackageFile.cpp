// Reads a shared object's dynamic symbol table from the file, the way the
// dynamic linker finds it (program headers, the dynamic section, the
// symbol hash table), so that a file can be checked before it is loaded.
// The file is hostile until proven otherwise: every offset, size and count
// taken from it is checked against the file, and every loop is bounded by
// what the file holds.
#include "PackageFile.h"

#include <classes/Package.h>

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cw {

namespace {

// Generous bounds for the tables read whole: far above any real package,
// small enough that a damaged size cannot make the check allocate much.
constexpr uint64_t kMaxDynamicBytes = 1 << 20;
constexpr uint64_t kMaxSymbols = 1 << 20;
constexpr uint64_t kMaxStringTableBytes = 16 << 20;

#if defined(__x86_64__)
constexpr int kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kHostMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kHostMachine = EM_386;
#elif defined(__arm__)
constexpr int kHostMachine = EM_ARM;
#elif defined(__riscv)
constexpr int kHostMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr int kHostMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr int kHostMachine = EM_S390;
#else
constexpr int kHostMachine = EM_NONE;  // not checked
#endif

constexpr int kHostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr int kHostData = ELFDATA2LSB;
#else
constexpr int kHostData = ELFDATA2MSB;
#endif

struct TElf64 {
  static constexpr int Class = ELFCLASS64;
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
  using Dyn = Elf64_Dyn;
  using Sym = Elf64_Sym;
  using BloomWord = uint64_t;
  static unsigned char Bind(unsigned char info) { return ELF64_ST_BIND(info); }
  static unsigned char Type(unsigned char info) { return ELF64_ST_TYPE(info); }
  static unsigned char Visibility(unsigned char other) { return ELF64_ST_VISIBILITY(other); }
};

struct TElf32 {
  static constexpr int Class = ELFCLASS32;
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
  using Dyn = Elf32_Dyn;
  using Sym = Elf32_Sym;
  using BloomWord = uint32_t;
  static unsigned char Bind(unsigned char info) { return ELF32_ST_BIND(info); }
  static unsigned char Type(unsigned char info) { return ELF32_ST_TYPE(info); }
  static unsigned char Visibility(unsigned char other) { return ELF32_ST_VISIBILITY(other); }
};

[[noreturn]] void CannotLoad(const String& fileName, const String& why) {
  throw EPackageError("Cannot load package " + fileName + ": " + why);
}

// The open file; reads only ranges that lie wholly inside it.
class TFile {
public:
  TFile(const String& path, const String& fileName) {
    // Non-blocking, so that a FIFO does not hang the open; such files are
    // refused right after.
    FFd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (FFd < 0) CannotLoad(fileName, strerror(errno));
    struct stat st {};
    if (fstat(FFd, &st) != 0) {
      const int e = errno;
      close(FFd);
      CannotLoad(fileName, strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
      close(FFd);
      CannotLoad(fileName, "not a regular file");
    }
    FSize = static_cast<uint64_t>(st.st_size);
  }
  ~TFile() { close(FFd); }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  uint64_t Size() const noexcept { return FSize; }

  // Reads size bytes at offset; false when they are not all in the file.
  bool Read(uint64_t offset, void* out, uint64_t size) const {
    if (offset > FSize || size > FSize - offset) return false;
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      const ssize_t n = pread(FFd, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // an error, or the file shrank meanwhile
      p += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<uint64_t>(n);
    }
    return true;
  }

private:
  int FFd = -1;
  uint64_t FSize = 0;
};

// Where each part of the file appears in memory once loaded (its PT_LOAD
// segments), to find a virtual address of the dynamic section in the file.
struct TSegment {
  uint64_t VAddr, Offset, FileSize;
};

template <class E>
class TElfReader {
public:
  TElfReader(const TFile& file, const String& fileName) : FFile(file), FName(fileName) {}

  void Check() {
    ReadHeaders();
    ReadDynamic();
    ReadSymbols();
    for (const char* name : {"Initialize", "Finalize", "GetPackageInfoTable", "GetPackageDescription"})
      if (!FindDefined(name, STT_FUNC)) NotAPackage(FName, String("it has no export ") + name);
    CheckMarker();
    // Last: the file is read the same way for every machine, and a package
    // for another one is told apart from a file that is none.
    if (E::Class != kHostClass)
      NotAPackage(FName, String("it is built for ") + (E::Class == ELFCLASS64 ? "64" : "32") +
                             "-bit programs, this one is " + (kHostClass == ELFCLASS64 ? "64" : "32") + "-bit");
    if (kHostMachine != EM_NONE && FMachine != kHostMachine)
      NotAPackage(FName, "it is built for another machine (ELF machine " + UIntToStr(FMachine) + ")");
  }

private:
  [[noreturn]] void Damaged(const String& what) const { NotAPackage(FName, "its ELF file is damaged: " + what); }

  void ReadHeaders() {
    typename E::Ehdr h{};
    if (!FFile.Read(0, &h, sizeof h)) Damaged("the ELF header is cut short");
    if (h.e_ident[EI_DATA] != kHostData) NotAPackage(FName, "its byte order is not this machine's");
    if (h.e_version != EV_CURRENT || h.e_ident[EI_VERSION] != EV_CURRENT) Damaged("unknown ELF version");
    if (h.e_type != ET_DYN) NotAPackage(FName, "it is not a shared object (ELF type " + UIntToStr(h.e_type) + ")");
    FMachine = h.e_machine;
    if (h.e_phentsize != sizeof(typename E::Phdr)) Damaged("program header size " + UIntToStr(h.e_phentsize));
    if (h.e_phnum == 0 || h.e_phnum == PN_XNUM) Damaged("program header count " + UIntToStr(h.e_phnum));
    std::vector<typename E::Phdr> ph(h.e_phnum);
    if (!FFile.Read(h.e_phoff, ph.data(), uint64_t(h.e_phnum) * sizeof(typename E::Phdr)))
      Damaged("the program headers lie outside the file");
    const typename E::Phdr* dynamic = nullptr;
    for (const auto& p : ph) {
      if (p.p_type == PT_LOAD) {
        if (p.p_offset > FFile.Size() || p.p_filesz > FFile.Size() - p.p_offset)
          Damaged("a segment lies outside the file");
        FSegments.push_back({p.p_vaddr, p.p_offset, p.p_filesz});
      } else if (p.p_type == PT_DYNAMIC) {
        if (dynamic) Damaged("more than one dynamic section");
        dynamic = &p;
      }
    }
    if (!dynamic) NotAPackage(FName, "it has no dynamic section");
    FDynamicAddr = dynamic->p_vaddr;
    FDynamicSize = dynamic->p_filesz;
    if (FDynamicSize > kMaxDynamicBytes) Damaged("the dynamic section is too large");
  }

  // The file offset of [vaddr, vaddr + size) when a segment holds all of it
  // in the file.
  bool Map(uint64_t vaddr, uint64_t size, uint64_t& offset) const {
    for (const TSegment& s : FSegments) {
      if (vaddr < s.VAddr) continue;
      const uint64_t into = vaddr - s.VAddr;
      if (into > s.FileSize || size > s.FileSize - into) continue;
      offset = s.Offset + into;
      return true;
    }
    return false;
  }

  bool ReadAt(uint64_t vaddr, void* out, uint64_t size) const {
    uint64_t offset = 0;
    return Map(vaddr, size, offset) && FFile.Read(offset, out, size);
  }

  void ReadDynamic() {
    std::vector<typename E::Dyn> dyn(FDynamicSize / sizeof(typename E::Dyn));
    if (dyn.empty() || !ReadAt(FDynamicAddr, dyn.data(), dyn.size() * sizeof(typename E::Dyn)))
      Damaged("the dynamic section lies outside the file");
    bool haveSymTab = false, haveStrTab = false, haveStrSz = false;
    for (const auto& d : dyn) {
      if (d.d_tag == DT_NULL) break;
      const uint64_t v = d.d_un.d_val;
      if (d.d_tag == DT_SYMTAB) {
        FSymTab = v;
        haveSymTab = true;
      } else if (d.d_tag == DT_STRTAB) {
        FStrTab = v;
        haveStrTab = true;
      } else if (d.d_tag == DT_STRSZ) {
        FStrSize = v;
        haveStrSz = true;
      } else if (d.d_tag == DT_SYMENT) {
        if (v != sizeof(typename E::Sym)) Damaged("symbol size " + UIntToStr(v));
      } else if (d.d_tag == DT_HASH) {
        FHash = v;
        FHaveHash = true;
      } else if (d.d_tag == DT_GNU_HASH) {
        FGnuHash = v;
        FHaveGnuHash = true;
      }
    }
    if (!haveSymTab || !haveStrTab || !haveStrSz) NotAPackage(FName, "it has no dynamic symbol table");
    if (!FHaveHash && !FHaveGnuHash) NotAPackage(FName, "it has no symbol hash table");
    if (FStrSize > kMaxStringTableBytes) Damaged("the symbol names table is too large");
  }

  uint32_t Word(uint64_t vaddr, const char* what) const {
    uint32_t w = 0;
    if (!ReadAt(vaddr, &w, sizeof w)) Damaged(String("the ") + what + " lies outside the file");
    return w;
  }

  // The number of symbols, as the hash table tells it: the dynamic linker
  // finds symbols through it, so symbols beyond it are not exported.
  uint64_t SymbolCount() const {
    if (!FHaveGnuHash) return Word(FHash + 4, "hash table");  // nbucket, nchain
    // GNU hash: nbuckets, symoffset, bloom size, bloom shift, the bloom
    // words, the buckets, then one chain word per symbol from symoffset on,
    // the last of each chain with its lowest bit set.
    const uint64_t buckets = Word(FGnuHash, "hash table");
    const uint64_t symOffset = Word(FGnuHash + 4, "hash table");
    const uint64_t bloomWords = Word(FGnuHash + 8, "hash table");
    if (buckets == 0 || buckets > kMaxSymbols || bloomWords > kMaxSymbols || symOffset > kMaxSymbols)
      Damaged("the hash table has an invalid size");
    const uint64_t bucketAddr = FGnuHash + 16 + bloomWords * sizeof(typename E::BloomWord);
    std::vector<uint32_t> bucket(buckets);
    if (!ReadAt(bucketAddr, bucket.data(), buckets * 4)) Damaged("the hash table lies outside the file");
    uint64_t last = 0;
    for (const uint32_t b : bucket) last = b > last ? b : last;
    if (last < symOffset) return symOffset;
    const uint64_t chainAddr = bucketAddr + buckets * 4;
    // Each step reads one more word of the file, so this ends at the
    // file's end at the latest; the symbol bound ends it sooner.
    for (uint64_t i = last;; ++i) {
      if (i >= kMaxSymbols) Damaged("too many symbols");
      if (Word(chainAddr + (i - symOffset) * 4, "hash table") & 1) return i + 1;
    }
  }

  // Both tables whole; each is found in the file before memory is taken
  // for it.
  void ReadSymbols() {
    const uint64_t count = SymbolCount();
    if (count > kMaxSymbols) Damaged("too many symbols");
    uint64_t symbols = 0, names = 0;
    if (!Map(FSymTab, count * sizeof(typename E::Sym), symbols)) Damaged("the symbol table lies outside the file");
    if (!Map(FStrTab, FStrSize, names)) Damaged("the symbol names lie outside the file");
    FSymbols.resize(count);
    FStrings.resize(FStrSize);
    if (!FFile.Read(symbols, FSymbols.data(), count * sizeof(typename E::Sym)) ||
        !FFile.Read(names, FStrings.data(), FStrSize))
      Damaged("the symbol tables cannot be read");
  }

  // The defined, exported symbol of this name and type, or null.
  const typename E::Sym* FindDefined(const char* name, unsigned char type) const {
    const size_t length = strlen(name);
    for (const auto& s : FSymbols) {
      if (s.st_shndx == SHN_UNDEF || E::Type(s.st_info) != type) continue;
      const unsigned char bind = E::Bind(s.st_info);
      if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
      const unsigned char vis = E::Visibility(s.st_other);
      if (vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
      // The name with its terminating NUL inside the table.
      if (s.st_name >= FStrings.size() || length >= FStrings.size() - s.st_name) continue;
      if (memcmp(FStrings.data() + s.st_name, name, length + 1) == 0) return &s;
    }
    return nullptr;
  }

  // The description's first fields, as the file holds them.
  void CheckMarker() const {
    const typename E::Sym* d = FindDefined("PackageDescription", STT_OBJECT);
    if (!d) NotAPackage(FName, "it has no export PackageDescription");
    uint32_t head[2] = {0, 0};  // Magic, LayoutVersion
    if (d->st_size < sizeof head || !ReadAt(d->st_value, head, sizeof head))
      NotAPackage(FName, "its description lies outside the file");
    if (head[0] != PackageDescriptionMagic) NotAPackage(FName, "its description has an unknown format");
    if (head[1] != PackageLayoutVersion)
      NotAPackage(FName, "its description has layout version " + UIntToStr(head[1]) + ", not " +
                             UIntToStr(PackageLayoutVersion));
  }

  const TFile& FFile;
  const String& FName;
  uint32_t FMachine = EM_NONE;
  std::vector<TSegment> FSegments;
  uint64_t FDynamicAddr = 0, FDynamicSize = 0;
  uint64_t FSymTab = 0, FStrTab = 0, FStrSize = 0, FHash = 0, FGnuHash = 0;
  bool FHaveHash = false, FHaveGnuHash = false;
  std::vector<typename E::Sym> FSymbols;
  std::vector<char> FStrings;
};

}  // namespace

void NotAPackage(const String& fileName, const String& why) {
  throw EPackageError(fileName + " is not a package: " + why);
}

void CheckPackageFile(const String& path, const String& fileName) {
  const TFile file(path, fileName);
  unsigned char ident[EI_NIDENT] = {};
  if (!file.Read(0, ident, sizeof ident) || memcmp(ident, ELFMAG, SELFMAG) != 0)
    CannotLoad(fileName, "not an ELF file");
  const int elfClass = ident[EI_CLASS];
  if (elfClass != ELFCLASS32 && elfClass != ELFCLASS64)
    NotAPackage(fileName, "its ELF file is damaged: unknown ELF class " + UIntToStr(ident[EI_CLASS]));
  if (elfClass == ELFCLASS64)
    TElfReader<TElf64>(file, fileName).Check();
  else
    TElfReader<TElf32>(file, fileName).Check();
}

}  // namespace cw
