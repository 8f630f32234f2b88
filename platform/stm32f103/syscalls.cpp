// The system calls newlib links against. Nothing allocates at run time: the allocator entry
// points the C library reaches (its string formatting can ask to grow a buffer) fail at once,
// and _sbrk refuses every request, so no allocator can ever hand out memory. The others are
// minimal stubs for a board without files or processes.

#include <reent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "fault.h"

extern "C" {

void* _sbrk(ptrdiff_t) {
  errno = ENOMEM;
  return reinterpret_cast<void*>(-1);
}

void* _malloc_r(_reent* reent, size_t) {
  reent->_errno = ENOMEM;
  return nullptr;
}

void* _realloc_r(_reent* reent, void*, size_t) {
  reent->_errno = ENOMEM;
  return nullptr;
}

void _free_r(_reent*, void*) {}

int _write(int, const void*, size_t) {
  errno = ENOSYS;
  return -1;
}

int _read(int, void*, size_t) {
  errno = ENOSYS;
  return -1;
}

int _close(int) {
  errno = EBADF;
  return -1;
}

off_t _lseek(int, off_t, int) {
  errno = ESPIPE;
  return -1;
}

int _fstat(int, struct stat* st) {
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int) { return 1; }

int _getpid() { return 1; }

int _kill(int, int) {
  errno = EINVAL;
  return -1;
}

[[noreturn]] void _exit(int) { fault_path(); }

// A pure virtual call can only come from a broken object. The name is the C++ ABI's.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[noreturn]] void __cxa_pure_virtual() { fault_path(); }

}  // extern "C"
