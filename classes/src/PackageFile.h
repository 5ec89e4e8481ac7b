// Telling a package file from any other file without running any of its
// code: loading a shared library runs its constructors, so the loader reads
// the file itself first.
#pragma once

#include <classes/SysUtils.h>

namespace cw {

// Reads the file (and nothing else of it runs) and checks that it is a
// shared object for this machine whose dynamic symbol table exports the
// package entries (Initialize, Finalize, GetPackageInfoTable,
// GetPackageDescription) as functions and the package description
// (PackageDescription) as an object whose first fields hold the known
// marker and layout version. Every offset and size read from the file is
// checked against the file before it is used.
//
// Raises EPackageError: "Cannot load package F: why" when the file cannot
// be opened or is no ELF file at all, "F is not a package: why" otherwise,
// with F the name the caller gave (path is the file opened).
void CheckPackageFile(const String& path, const String& fileName);

// Raises EPackageError "F is not a package: why".
[[noreturn]] void NotAPackage(const String& fileName, const String& why);

}  // namespace cw
