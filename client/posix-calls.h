// The one seam between the POSIX client library and the kernel. Every system
// call that the library makes goes through this table, so that a test can put
// its own function in any slot and make that call fail with a chosen errno,
// or report a file system that this machine does not have.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

struct PosixCalls {
  int (*stat_at)(int directory, const char* name, struct stat* info, int flags);   // fstatat(2)
  int (*statx_at)(int directory, const char* name, int flags, unsigned mask, struct statx* info);   // statx(2)
  int (*open_at)(int directory, const char* path, int flags);   // openat(2) without a mode: nothing is created
  int (*fstat_fd)(int fd, struct stat* info);
  int (*fstatfs_fd)(int fd, struct statfs* info);
  int (*flock_fd)(int fd, int operation);
  int (*fcntl_int)(int fd, int command, int argument);         // F_SETSIG, F_SETLEASE
  int (*signal_action)(int signo, const struct sigaction* action, struct sigaction* old);   // sigaction(2)
  int (*close_fd)(int fd);
  pid_t (*process_id)();                                         // getpid(2)
  int (*open_resolved)(int directory, const char* path, int flags, uint64_t resolve);   // openat2(2): RESOLVE_ flags
  ssize_t (*read_fd)(int fd, void* buffer, size_t size);
};

// The calls in force; the real ones until a test replaces some.
extern PosixCalls posixCalls;

// The real calls, for a test to put back.
extern const PosixCalls realPosixCalls;
