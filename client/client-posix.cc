// The local client library. It answers one question about a data file: does
// any other process have it open? An exclusive open succeeds only when nobody
// else has the file; a normal open shares it with other normal opens.
//
// An exclusive open answers 0 only when both of these hold: this process holds
// the file's exclusive flock, which every other user of this library would
// conflict with; and the kernel granted a write lease, which it refuses while
// any other open of the file exists, on a file system where every open of the
// file reaches this kernel. Where either cannot be had, the open fails with a
// status that says why; it never guesses.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Only the call entry is exported; everything else stays inside the library.
#pragma GCC visibility push(default)
#include "btrieve/client_entry.h"
#pragma GCC visibility pop
#include "client/client-common.h"
#include "client/posix-calls.h"

// ---------------------------------------------------------------------------
// The seam

namespace {

int real_stat_at(int directory, const char* name, struct stat* info, int flags) {
  return fstatat(directory, name, info, flags);
}
int real_statx_at(int directory, const char* name, int flags, unsigned mask, struct statx* info) {
  return statx(directory, name, flags, mask, info);
}
int real_open_at(int directory, const char* path, int flags) { return openat(directory, path, flags); }
int real_fstat(int fd, struct stat* info) { return fstat(fd, info); }
int real_fstatfs(int fd, struct statfs* info) { return fstatfs(fd, info); }
int real_flock(int fd, int operation) { return flock(fd, operation); }
int real_fcntl(int fd, int command, int argument) { return fcntl(fd, command, argument); }
int real_signal_action(int signo, const struct sigaction* action, struct sigaction* old) {
  return sigaction(signo, action, old);
}
int real_close(int fd) { return close(fd); }
pid_t real_process_id() { return getpid(); }

constexpr PosixCalls kRealCalls = {real_stat_at, real_statx_at, real_open_at,       real_fstat, real_fstatfs,
                                   real_flock,   real_fcntl,    real_signal_action, real_close, real_process_id};

}  // namespace

const PosixCalls realPosixCalls = kRealCalls;
PosixCalls posixCalls = kRealCalls;

// ---------------------------------------------------------------------------
// What the library learns about this machine during a run. A reset forgets
// it, so that nothing outlives the run that learnt it.

namespace {

// The directory of the last path probed, through which its names are looked
// up: a component above it swapped for a link between the look at a name and
// its open cannot lead the open anywhere else. It is used again, without a
// system call, while the paths that follow have the same directory part and
// the kernel told the mount it was reached through; otherwise it is opened
// again for every path.
//
// The directory part may have come to mean another directory since: renamed,
// mounted over, or read from another current directory. The same directory
// reached through another mount of it (a bind mount, over whose names other
// files may be mounted) counts as another directory too. Once each probe is
// over, host_open finds out whether the path still led where the probe
// looked; see there.
//
// While it is open its file system cannot go away, unmounted or not, so no
// other file system can be given its device number: a file opened in it with
// that number is on the directory's file system, whose kind is asked once.
struct {
  int fd;                  // an O_PATH descriptor of it, or -1
  size_t length;           // the length of its path
  char path[256];          // the path's directory part, its last "/" included
  dev_t device;            // what the descriptor showed when it was opened
  ino_t inode;
  uint64_t mount;          // the mount it was reached through
  bool mountKnown;         // whether the kernel told the mount
  bool classified;         // whether fileSystem holds its file system's kind
  int fileSystem;          // STATUS_SUCCESS, or STATUS_OPENERS_UNSEEN
  pid_t owner;             // the process that opened it
} lastDirectory = {-1, 0, {}, 0, 0, 0, false, false, 0, 0};

// /proc/self/fd, through which a file reached by a symbolic link is opened.
int procFdDirectory = -1;   // its descriptor, or -1
pid_t procFdOwner;          // the process whose descriptors it lists

// Whether the child handler below is in place.
bool forkHandled;

// How a lease break is kept harmless, as settled in this run; see
// settle_lease_break_signal.
enum LeaseBreakSignal { kBreakUnsettled, kBreakHarmless, kBreakPerDescriptor };
LeaseBreakSignal leaseBreakSignal = kBreakUnsettled;

// Lets go of the library's descriptors, closing those that this process
// opened. A child made without the fork handlers (the fork or clone system
// call made directly) inherited the others, and may since have closed such a
// number and been given it again for a file of its own. The child handler
// below closes them all: there the numbers are certainly still the library's.
void forget_directory(bool allOurs = false) {
  if (lastDirectory.fd >= 0 && (allOurs || lastDirectory.owner == posixCalls.process_id()))
    posixCalls.close_fd(lastDirectory.fd);
  lastDirectory.fd = -1;
  lastDirectory.classified = false;
}

void forget_descriptors(bool allOurs = false) {
  forget_directory(allOurs);
  if (procFdDirectory >= 0 && (allOurs || procFdOwner == posixCalls.process_id()))
    posixCalls.close_fd(procFdDirectory);
  procFdDirectory = -1;
}

// A child made by fork lets go of its copies of the descriptors at once,
// while their numbers are still certainly the library's: /proc/self/fd would
// list the parent's descriptors, and the child may close inherited numbers
// and reuse them. Closing a copy leaves the parent's alone.
void forget_in_child() { forget_descriptors(true); }

void handle_fork_once() {
  if (forkHandled) return;
  forkHandled = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
}

}  // namespace

void host_forget() {
  forget_descriptors();
  leaseBreakSignal = kBreakUnsettled;
}

namespace {

int status_from_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return STATUS_FILE_NOT_FOUND;
    case ENAMETOOLONG:
      return STATUS_INVALID_FILE_NAME;
    case EACCES:
    case EPERM:
      return STATUS_PERMISSION_DENIED;
    case EMFILE:
    case ENFILE:
      return STATUS_NO_HANDLES;
    // A socket, or a device without its driver: nothing that holds data.
    case ENXIO:
    case ENODEV:
      return STATUS_NOT_A_DATA_FILE;
    default:
      return STATUS_IO_ERROR;
  }
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// An open that would wait on another program's lease fails at once instead
// (O_NONBLOCK), and that program has the file.
int open_failure(int error) { return would_block(error) ? STATUS_FILE_IN_USE : status_from_errno(error); }

// Read-only and never created or truncated: a run must not change a byte or a
// time stamp of a data file. O_NONBLOCK also keeps the open of a FIFO from
// waiting for a writer.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

void close_quietly(int fd) {
  const int saved = errno;
  posixCalls.close_fd(fd);
  errno = saved;
}

// ---------------------------------------------------------------------------
// Opening nothing but a regular file
//
// Opening a FIFO could block and opening a device may act on the device (a
// watchdog reboots the machine when it is opened and closed), so only a
// regular file is ever opened for reading.
//
// The path is split into its directory and its name, and the name alone is
// looked up, relative to a descriptor of the directory: looked at with
// fstatat(AT_SYMLINK_NOFOLLOW), then opened with openat(O_NOFOLLOW). A path
// looked up whole at each step would not do: whoever may write a directory
// above the name could swap it for a link to /dev between the look and the
// open, and the open would then reach a device of the same name.
//
// In the one directory, an entry swapped since the look can only be another
// regular file, a FIFO (which O_NONBLOCK opens harmlessly) or a socket (which
// cannot be opened): nobody but root can make a device node, or a hard link
// to a device node that is not theirs. If it has become a symbolic link, the
// open fails with ELOOP and the link is followed the safe way below.

// Writes fd in decimal into name, which has room for any int.
void decimal(int fd, char (&name)[16]) {
  char digits[16];
  int count = 0;
  unsigned value = static_cast<unsigned>(fd);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < count; ++i) name[i] = digits[count - 1 - i];
  name[count] = '\0';
}

// The descriptor of the directory that path names its file in, and where the
// name begins in path. A path without a "/" names a file of the current
// directory, which nobody can swap; a path that ends in "/" names the
// directory itself, as ".". The directory of the last path is used again
// while the next path's directory part is the same string; whether the path
// still led there is asked once the probe is over.
int find_directory(const char* path, int* directory, const char** name) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    *directory = AT_FDCWD;
    *name = path;
    return STATUS_SUCCESS;
  }
  *name = slash[1] != '\0' ? slash + 1 : ".";
  const size_t length = static_cast<size_t>(slash - path) + 1;
  if (lastDirectory.fd >= 0 && lastDirectory.mountKnown && lastDirectory.length == length &&
      memcmp(lastDirectory.path, path, length) == 0) {
    *directory = lastDirectory.fd;
    return STATUS_SUCCESS;
  }
  handle_fork_once();
  if (!forkHandled) return STATUS_IO_ERROR;
  forget_directory();
  // The key holds at most 255 characters, so the directory part fits.
  if (length >= sizeof lastDirectory.path) return STATUS_INVALID_FILE_NAME;
  memcpy(lastDirectory.path, path, length);
  lastDirectory.path[length] = '\0';
  const int fd = posixCalls.open_at(AT_FDCWD, lastDirectory.path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return status_from_errno(errno);
  struct statx opened;
  if (posixCalls.statx_at(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &opened) != 0) {
    const int status = status_from_errno(errno);
    close_quietly(fd);
    return status;
  }
  lastDirectory.mountKnown = (opened.stx_mask & STATX_MNT_ID) != 0;
  lastDirectory.mount = lastDirectory.mountKnown ? opened.stx_mnt_id : 0;
  lastDirectory.fd = fd;
  lastDirectory.owner = posixCalls.process_id();
  lastDirectory.device = makedev(opened.stx_dev_major, opened.stx_dev_minor);
  lastDirectory.inode = opened.stx_ino;
  lastDirectory.length = length;
  *directory = fd;
  return STATUS_SUCCESS;
}

// Whether /proc is the kernel's, and not a tree that merely looks like it.
bool is_proc(int fd) {
  constexpr uint32_t kProcSuperMagic = 0x9fa0;
  struct statfs info;
  return posixCalls.fstatfs_fd(fd, &info) == 0 && static_cast<uint32_t>(info.f_type) == kProcSuperMagic;
}

// /proc/self/fd, opened the first time it is needed. Running out of
// descriptors is said as such; anything else that keeps it from being opened
// means that this machine offers no /proc to go through.
//
// A child made without the fork handlers (the fork or clone system call
// made directly) still has its parent's, which lists the parent's
// descriptors: through it the child would open whatever the parent has under
// the number of its own. It opens its own instead, and leaves the inherited
// number alone, which it may since have closed and used again.
int find_proc_fd_directory(int* directory) {
  const pid_t self = posixCalls.process_id();
  if (procFdDirectory >= 0 && procFdOwner != self) procFdDirectory = -1;
  if (procFdDirectory < 0) {
    handle_fork_once();
    if (!forkHandled) return STATUS_IO_ERROR;
    const int fd = posixCalls.open_at(AT_FDCWD, "/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == EMFILE || errno == ENFILE ? STATUS_NO_HANDLES : STATUS_LINK_NOT_FOLLOWED;
    if (!is_proc(fd)) {
      close_quietly(fd);
      return STATUS_LINK_NOT_FOLLOWED;
    }
    procFdDirectory = fd;
    procFdOwner = self;
  }
  *directory = procFdDirectory;
  return STATUS_SUCCESS;
}

// A symbolic link is resolved with O_PATH, which finds the file without
// opening it, so that no device is ever opened. If the link leads to a
// regular file, that very file is opened through /proc/self/fd, where nobody
// can swap it for something else. Without /proc the open fails: an open by
// the link's name could race with a swap of the link.
int open_through_link(int directory, const char* name, int* fd, struct stat* target) {
  const int located = posixCalls.open_at(directory, name, O_PATH | O_CLOEXEC);
  if (located < 0) return status_from_errno(errno);
  int status = STATUS_SUCCESS;
  int procFd = -1;
  if (posixCalls.fstat_fd(located, target) != 0) {
    status = status_from_errno(errno);
  } else if (!S_ISREG(target->st_mode)) {
    status = STATUS_NOT_A_DATA_FILE;
  } else if ((status = find_proc_fd_directory(&procFd)) == STATUS_SUCCESS) {
    char number[16];
    decimal(located, number);
    *fd = posixCalls.open_at(procFd, number, kReadFlags);
    if (*fd < 0) status = open_failure(errno);
  }
  close_quietly(located);
  return status;
}

// Opens the regular file that path names, read-only, and gives its
// descriptor; what the name showed, which is the file opened, or the file
// that a symbolic link led to; and whether it was opened in the kept
// directory, on the file system of that directory.
int open_data_file(const char* path, int* result, bool* inKeptDirectory, struct stat* named) {
  int directory = AT_FDCWD;
  const char* name = path;
  int status = find_directory(path, &directory, &name);
  if (status != STATUS_SUCCESS) return status;
  if (posixCalls.stat_at(directory, name, named, AT_SYMLINK_NOFOLLOW) != 0) return status_from_errno(errno);
  int fd = -1;
  if (S_ISREG(named->st_mode)) {
    fd = posixCalls.open_at(directory, name, kReadFlags | O_NOFOLLOW);
    if (fd < 0 && errno != ELOOP) return open_failure(errno);
  } else if (!S_ISLNK(named->st_mode)) {
    return STATUS_NOT_A_DATA_FILE;
  }
  const bool throughLink = fd < 0;
  if (throughLink) {
    status = open_through_link(directory, name, &fd, named);
    if (status != STATUS_SUCCESS) return status;
  }

  // What was opened must be what was looked at: a regular file, and the same
  // one. A FIFO swapped in since is let go again; so is another regular file,
  // since the file that was listed is no longer there.
  struct stat opened;
  if (posixCalls.fstat_fd(fd, &opened) != 0)
    status = status_from_errno(errno);
  else if (!S_ISREG(opened.st_mode))
    status = STATUS_NOT_A_DATA_FILE;
  else if (opened.st_dev != named->st_dev || opened.st_ino != named->st_ino)
    status = STATUS_FILE_NOT_FOUND;
  if (status != STATUS_SUCCESS) {
    close_quietly(fd);
    return status;
  }
  *result = fd;
  *inKeptDirectory = directory != AT_FDCWD && !throughLink && opened.st_dev == lastDirectory.device;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// File systems where a lease cannot see every opener
//
// A lease is kept by this kernel on this kernel's inode, and only opens that
// reach that inode break it. On a network file system the same file is also
// opened by other machines, whose opens never reach this kernel; NFS refuses
// leases outright, and the others would grant one that means nothing. A FUSE
// file system shows files that live elsewhere, in another tree or behind a
// daemon, where they are opened without passing through the mount. On all of
// these a granted lease would be a "no users" that nobody established.
//
// Stacking file systems are among them. An overlay shows the files of its
// layers through inodes of its own, and the lease sits on the overlay's
// inode: a file opened in a lower or the upper layer directly, or through
// another overlay mount of the same layers (a second container of the same
// image), never breaks it. Ecryptfs and the other stacking file systems keep
// their files in a tree beneath, where they are opened the same way. A bind
// mount is no such thing: it shows the file system's own inodes.
constexpr uint32_t kOpenersUnseen[] = {
    0x00006969,  // NFS
    0x0000517b,  // SMB
    0xff534d42,  // CIFS
    0xfe534d42,  // SMB2 and SMB3
    0x65735546,  // FUSE: sshfs, bindfs, virtiofs and the rest
    0x01021997,  // 9P
    0x00c36400,  // Ceph
    0x6b414653,  // AFS
    0x5346414f,  // OpenAFS
    0x73757245,  // Coda
    0x0000564c,  // NCP
    0x7461636f,  // OCFS2
    0x01161970,  // GFS2
    0x0bd00bd0,  // Lustre
    0x47504653,  // GPFS
    0x20030528,  // OrangeFS
    0x786f4256,  // VirtualBox shared folders
    0x794c7630,  // overlayfs
    0x0000f15f,  // ecryptfs
    0x61756673,  // aufs
    0xf15f083d,  // unionfs
    0x6a656a62,  // shiftfs
    0x5dca2df5,  // sdcardfs
};

int classify_file_system(uint32_t type) {
  for (const uint32_t unseen : kOpenersUnseen)
    if (type == unseen) return STATUS_OPENERS_UNSEEN;
  return STATUS_SUCCESS;
}

// The kind of file system that the open file fd lies on. A file opened in the
// kept directory, with its device number, shares the directory's kind, asked
// once. Any other file is asked about by its own descriptor, each time: one
// mounted over its name, one reached by a symbolic link, one named in the
// current directory. A kind kept by device number alone would not do: the
// number of a file system unmounted since is given to the next one mounted.
int file_system_status(int fd, bool inKeptDirectory) {
  if (inKeptDirectory && lastDirectory.classified) return lastDirectory.fileSystem;
  struct statfs info;
  if (posixCalls.fstatfs_fd(fd, &info) != 0) return status_from_errno(errno);
  const int status = classify_file_system(static_cast<uint32_t>(info.f_type));
  if (inKeptDirectory) {
    lastDirectory.classified = true;
    lastDirectory.fileSystem = status;
  }
  return status;
}

// ---------------------------------------------------------------------------
// The lease test

// Why the kernel refused a write lease. EAGAIN: another open of the file
// exists. EACCES: this process neither owns the file nor has CAP_LEASE, so it
// cannot tell; the flock, already held, showed only that no other user of
// this library has the file. Anything else (EINVAL where the file system has
// no leases, or leases are turned off) is the open's failure.
int lease_refusal(int error) {
  if (would_block(error)) return STATUS_FILE_IN_USE;
  return status_from_errno(error);
}

// How a lease break is kept from ending the process. The kernel announces a
// break with SIGIO unless F_SETSIG names another signal, and SIGIO ends a
// process by default. F_SETSIG is a setting of the open file description, so
// it would cost a system call for every file; SIGIO's disposition is the
// process's, and is settled once instead. A process that leaves SIGIO at its
// default has no use for it, so it is ignored from then on, and a break does
// nothing. One that ignores it already needs nothing. One that handles it
// (the command does while it has the terminal, to put its modes back before
// it ends) must never see a break: each descriptor then gets SIGURG, which is
// ignored by default, as before. A reset forgets how it was settled, so that
// a caller may change SIGIO between runs; one that made SIGIO fatal again in
// the middle of a run would be ended by a break.

int settle_lease_break_signal() {
  if (leaseBreakSignal != kBreakUnsettled) return STATUS_SUCCESS;
  struct sigaction current;
  if (posixCalls.signal_action(SIGIO, nullptr, &current) != 0) return STATUS_IO_ERROR;
  if (current.sa_handler == SIG_DFL) {
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (posixCalls.signal_action(SIGIO, &ignore, nullptr) != 0) return STATUS_IO_ERROR;
    leaseBreakSignal = kBreakHarmless;
  } else if (current.sa_handler == SIG_IGN) {
    leaseBreakSignal = kBreakHarmless;
  } else {
    leaseBreakSignal = kBreakPerDescriptor;
  }
  return STATUS_SUCCESS;
}

// Tests whether any other open file description of the file exists. The
// kernel refuses a write lease with EAGAIN while there is one, whoever opened
// it and however, read-only included. The lease is dropped again at once.
//
// While the lease is held, another process's open of the file waits until the
// lease is dropped, or until the kernel breaks it after lease-break-time (45
// seconds by default). So the process must not stop while it holds one. The
// library does not see to that itself: it would take two changes of the
// signal mask for every file. Its caller does, for longer: the command holds
// back every job-control stop from the open of a file to its close, and
// dravolin-hold opens files in normal mode only, which takes no lease.
// SIGSTOP cannot be held back; whoever sends it to a prober holds the file's
// other users up until SIGCONT.
//
// On failure after the lease was taken, the descriptor is closed, which drops
// the lease too, and *fd becomes -1.
int test_for_other_openers(int* fd) {
  int status = settle_lease_break_signal();
  if (status != STATUS_SUCCESS) return status;
  if (leaseBreakSignal == kBreakPerDescriptor && posixCalls.fcntl_int(*fd, F_SETSIG, SIGURG) != 0)
    return status_from_errno(errno);
  if (posixCalls.fcntl_int(*fd, F_SETLEASE, F_WRLCK) != 0) {
    status = lease_refusal(errno);
  } else if (posixCalls.fcntl_int(*fd, F_SETLEASE, F_UNLCK) != 0) {
    status = STATUS_IO_ERROR;
    close_quietly(*fd);
    *fd = -1;
  }
  return status;
}

// flock locks belong to the open file description and work on a read-only
// descriptor. Classic POSIX record locks would not do: closing any descriptor
// of the file anywhere in the process drops them.
int take_lock(int fd, int kind) {
  if (posixCalls.flock_fd(fd, kind | LOCK_NB) == 0) return STATUS_SUCCESS;
  return would_block(errno) ? STATUS_FILE_IN_USE : status_from_errno(errno);
}

// The flock comes first and is held until the close, so that no other user of
// this library can open the file while the lease tests for everyone else, and
// so that a file that a user of this library holds is in use whatever else
// the lease test would say.
int take_exclusive(int* fd, bool inKeptDirectory) {
  int status = take_lock(*fd, LOCK_EX);
  if (status == STATUS_SUCCESS) status = file_system_status(*fd, inKeptDirectory);
  if (status == STATUS_SUCCESS) status = test_for_other_openers(fd);
  return status;
}

// Whether what statx showed is the kept directory, as it was reached.
bool is_kept_directory(const struct statx& shown) {
  return makedev(shown.stx_dev_major, shown.stx_dev_minor) == lastDirectory.device &&
         shown.stx_ino == lastDirectory.inode &&
         (!lastDirectory.mountKnown || ((shown.stx_mask & STATX_MNT_ID) && shown.stx_mnt_id == lastDirectory.mount));
}

// Whether the kept directory is no longer the one that its path leads to:
// renamed, mounted over, read from another current directory, or its number
// given to another file in a child made without the fork handlers. A path
// that leads nowhere now has moved too; a look that fails otherwise tells
// nothing.
bool kept_directory_moved() {
  struct statx shown;
  if (posixCalls.statx_at(AT_FDCWD, lastDirectory.path, 0, STATX_INO | STATX_MNT_ID, &shown) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  if (!is_kept_directory(shown)) return true;
  return posixCalls.statx_at(lastDirectory.fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &shown) != 0 ||
         !is_kept_directory(shown);
}

// One probe of path: the open, then the locks and the lease test.
int open_and_test(const char* path, int8_t mode, int* fd, struct stat* named) {
  bool inKeptDirectory = false;
  int status = open_data_file(path, fd, &inKeptDirectory, named);
  if (status != STATUS_SUCCESS) return status;
  return mode == OPEN_MODE_EXCLUSIVE ? take_exclusive(fd, inKeptDirectory) : take_lock(*fd, LOCK_SH);
}

}  // namespace

// An answer, free or in use, is about the file that was looked at, and holds
// for the path only if the path still leads to that file once the answer is
// known: a stat of the whole path, following a symbolic link as the open did,
// must show the same device and inode. Made after the lease, it finds the
// path leading elsewhere if the file or a directory above it was renamed or
// mounted over since the look and not put back. A path that cannot be looked
// at gives the look's failure instead of the answer. A failure is about the
// name in the kept directory, and is the path's only if the kept directory is
// still the one that the path's directory part leads to. Where the path has
// come to lead elsewhere, the directory is opened again under its name and
// the file probed once more; moved again in that time, the file that the path
// names cannot be pinned down, and is not found.
int host_open(const char* path, int8_t mode, HostFile* file) {
  for (int attempt = 0;; ++attempt) {
    int fd = -1;
    struct stat named = {};
    int status = open_and_test(path, mode, &fd, &named);
    bool moved = false;
    if (status == STATUS_SUCCESS || status == STATUS_FILE_IN_USE) {
      struct stat now;
      if (posixCalls.stat_at(AT_FDCWD, path, &now, 0) == 0) {
        moved = now.st_dev != named.st_dev || now.st_ino != named.st_ino;
      } else {
        moved = errno == ENOENT || errno == ENOTDIR;
        if (!moved) status = status_from_errno(errno);
      }
    } else if (lastDirectory.fd >= 0 && strchr(path, '/') != nullptr) {
      moved = kept_directory_moved();
    }
    if (moved) {
      if (fd >= 0) close_quietly(fd);
      forget_directory();
      if (attempt == 0) continue;
      return STATUS_FILE_NOT_FOUND;
    }
    if (status != STATUS_SUCCESS) {
      if (fd >= 0) close_quietly(fd);
      return status;
    }
    *file = fd;
    return STATUS_SUCCESS;
  }
}

// The close releases the flock. Its result is not looked at: Linux frees the
// descriptor whatever it reports, and nothing was written that could be lost.
void host_close(HostFile file) {
  posixCalls.close_fd(static_cast<int>(file));
}

// The data buffer would carry an owner name, which these files do not have;
// the data length is never written by these operations.
extern "C" int CLIENT_ENTRY_CALL client_entry(uint16_t operation, void* positionBlock, void* /*dataBuffer*/,
                                              uint32_t* /*dataLength*/, void* keyBuffer, uint8_t keyLength,
                                              int8_t keyNumber) {
  // The caller's errno is left as it was: the status is the whole answer.
  const int saved_errno = errno;
  const int status = handle_request(operation, positionBlock, keyBuffer, keyLength, keyNumber);
  errno = saved_errno;
  return status;
}
