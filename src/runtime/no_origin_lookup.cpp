// Keeps the C library's start-up from looking up the executable's own path.
//
// In a static binary the C library's start-up reads the link
// /proc/self/exe to learn the executable's directory: a lookup through
// procfs, which first makes that file system's entries for the new
// process. It took about 4 % of a whole run of fs.usage on the machines
// measured here. The directory serves one purpose, $ORIGIN in the search
// paths of a shared object loaded later with dlopen, and the tool loads
// none: it never asks the name service, never sets a locale (so every
// character conversion is one built in), and reads the account file
// itself.
//
// Defined here, in the executable itself, this function stops the linker
// from taking the library's own. It answers as the library's does when
// the link cannot be read: the directory is unknown, and a search path
// that names $ORIGIN is then left out.
//
// Linked into the static binary only: in a dynamic one the dynamic loader
// finds the directory itself.

// The C library's own name and answer: -1 for a directory unknown.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
extern "C" const char* _dl_get_origin() { return reinterpret_cast<const char*>(-1); }
