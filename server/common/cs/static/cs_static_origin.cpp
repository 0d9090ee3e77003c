// Linked into the statically linked commands only (cmake/MoxModule.cmake, _mox_static).
//
// A static program's C library start asks for the program's own folder, for "$ORIGIN" in
// the search paths of a later dlopen, by reading the link /proc/self/exe: tens of microseconds
// of every start inside a server, a few percent of a status command's run. These programs
// have no run path and load no library of ours; the C library's own loads (name service
// modules) search the system's folders. This definition takes the place of the C library's
// and answers what it answers when the link cannot be read: the folder is unknown, and a
// "$ORIGIN" path element is skipped.
extern "C" const char* _dl_get_origin(void) {
    return reinterpret_cast<const char*>(-1);
}
