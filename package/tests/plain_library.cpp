// A shared library that is not a package: no package exports at all.
extern "C" int PlainLibraryAnswer() { return 42; }
