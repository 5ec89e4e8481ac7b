// A shared library that is not a package: no package exports at all, and a
// constructor that creates the file named by CW_PACKAGE_TEST_MARKER, so a
// test can tell whether any of its code ran.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" int PlainLibraryAnswer() { return 42; }

__attribute__((constructor)) static void MarkLoaded() {
  if (const char* marker = getenv("CW_PACKAGE_TEST_MARKER")) {
    const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
}
