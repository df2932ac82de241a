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
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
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

// openat2 has no wrapper in the C library; it is called by number, with its
// argument record as the kernel reads it: the open flags, the mode and the
// resolution flags, 64 bits each.
struct OpenHow {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
int real_open_resolved(int directory, const char* path, int flags, uint64_t resolve) {
  OpenHow how = {static_cast<uint64_t>(static_cast<unsigned>(flags)), 0, resolve};
  return static_cast<int>(syscall(SYS_openat2, directory, path, &how, sizeof how));
}
ssize_t real_read(int fd, void* buffer, size_t size) { return read(fd, buffer, size); }

constexpr PosixCalls kRealCalls = {real_stat_at,       real_statx_at, real_open_at,       real_fstat, real_fstatfs,
                                   real_flock,         real_fcntl,    real_signal_action, real_close, real_process_id,
                                   real_open_resolved, real_read};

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

// /proc/self/fd, through which a file found with O_PATH is opened.
int procFdDirectory = -1;   // its descriptor, or -1
pid_t procFdOwner;          // the process whose descriptors it lists

// Whether the child handler below is in place.
bool forkHandled;

// How a lease break is kept harmless, as settled in this run; see
// settle_lease_break_signal.
enum LeaseBreakSignal { kBreakUnsettled, kBreakHarmless, kBreakPerDescriptor };
LeaseBreakSignal leaseBreakSignal = kBreakUnsettled;

// Whether this kernel has no openat2 (before 5.6): every name is then opened
// through /proc.
bool openat2Missing;

constexpr int kMaxExports = 1024;
constexpr int kMaxMounts = 1024;

// What this machine's NFS server exports to NFSv2 and v3 clients, read once
// per run (see "An NFS server on this machine" below).
struct {
  bool read;                          // whether the tables were read this run
  bool offered;                       // whether version 2 or 3 is offered
  bool everything;                    // every file counts as exported
  bool noHandles;                     // whether a table could not be opened for want of a descriptor
  int exportCount;
  uint64_t exports[kMaxExports];      // the mounts of the exported directories
  size_t crossmntLength;
  char crossmnt[16384];               // the exported directories marked crossmnt, each ended by a zero
  int deviceCount;
  uint64_t devices[kMaxMounts];       // the devices of the file systems exported
  int mountCount;
  uint64_t mounts[kMaxMounts];        // every mount of them
} nfs;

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
  openat2Missing = false;
  nfs.read = false;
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
// regular file is meant to be opened for reading.
//
// The path is split into its directory and its name, and the name alone is
// looked up, relative to a descriptor of the directory: looked at with
// fstatat(AT_SYMLINK_NOFOLLOW), then opened with openat2, which follows no
// link and crosses no mount point (RESOLVE_NO_SYMLINKS, RESOLVE_NO_MAGICLINKS,
// RESOLVE_NO_XDEV, RESOLVE_BENEATH). A path looked up whole at each step would
// not do: whoever may write a directory above the name could swap it for a
// link to /dev between the look and the open, and the open would reach a
// device of the same name. openat with O_NOFOLLOW would not do either: it
// stops at a link but not at a mount, and a device bind-mounted over the name
// in that instant would be opened.
//
// Some names are opened another way: found with O_PATH, which opens nothing,
// looked at through that descriptor, and opened for reading through
// /proc/self/fd only if they are a regular file. That costs about a fifth
// more time per file, so it is kept for the names that need it: a symbolic
// link; a name that is a mount point, which openat2 refuses with EXDEV (a
// container runtime bind-mounts single files); and every name on a kernel
// without openat2 (before 5.6). Without /proc these are not opened at all,
// and give 97.
//
// What the open may still reach. Between the look and the open, whoever may
// write the data directory can exchange the name with another entry of the
// same mount (renameat2 with RENAME_EXCHANGE), or rename another entry over
// it. The open then reaches that entry, and what it is is seen only after:
// - another regular file: opened read-only, which breaks a lease that
//   another program holds on it as any open does, let go, and not answered
//   for;
// - a directory: opened read-only and let go, which does nothing;
// - a FIFO: opened for reading without blocking and closed at once. A writer
//   waiting in its own open of that FIFO is let through by it, and the
//   writer's first write then fails with EPIPE (or SIGPIPE ends it);
// - a socket: cannot be opened; a symbolic link: not opened, but followed
//   through /proc as above;
// - a device node only if one already lies on the same mount, in a directory
//   that they may write too: nobody but root can make one that leads to a
//   device (anyone may make the whiteout 0:0, which opens nothing: ENXIO),
//   and hard links to another's device node are refused where
//   fs.protected_hardlinks is 1.
// The way through /proc for every name would close the FIFO and directory
// cases too, at that fifth more time for every file.

// The kept directory's names are resolved in it alone: no link, no mount.
constexpr uint64_t kResolveNoXdev = 0x01;
constexpr uint64_t kResolveNoMagicLinks = 0x02;
constexpr uint64_t kResolveNoSymlinks = 0x04;
constexpr uint64_t kResolveBeneath = 0x08;
constexpr uint64_t kResolveNameOnly = kResolveNoXdev | kResolveNoMagicLinks | kResolveNoSymlinks | kResolveBeneath;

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

// Finds the file at the name with O_PATH, which opens nothing, following a
// symbolic link at the name when `follow` says so, and gives what it found.
// Only a regular file is then opened, through /proc/self/fd, where nobody can
// swap it for something else. Without /proc the open fails: an open by the
// name could race with a swap of the name.
int open_through_proc(int directory, const char* name, bool follow, int* fd, struct stat* found) {
  const int located = posixCalls.open_at(directory, name, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (located < 0) return status_from_errno(errno);
  int status = STATUS_SUCCESS;
  int procFd = -1;
  if (posixCalls.fstat_fd(located, found) != 0) {
    status = status_from_errno(errno);
  } else if (!S_ISREG(found->st_mode)) {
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

// Opens the name in the directory for reading, as long as it is neither a
// link nor a mount point. On a kernel without openat2 it fails with ENOSYS,
// asked once.
int open_name(int directory, const char* name) {
  if (!openat2Missing) {
    const int fd = posixCalls.open_resolved(directory, name, kReadFlags | O_NOFOLLOW, kResolveNameOnly);
    if (fd >= 0 || errno != ENOSYS) return fd;
    openat2Missing = true;
  }
  errno = ENOSYS;
  return -1;
}

int read_nfs_exports();   // see "An NFS server on this machine" below

// Opens the regular file that path names, read-only, and gives its
// descriptor; what the name showed, which is the file opened, or the file
// that a symbolic link led to; and whether it was opened in the kept
// directory, on the file system of that directory.
int open_data_file(const char* path, int* result, bool* inKeptDirectory, struct stat* named) {
  int directory = AT_FDCWD;
  const char* name = path;
  // The NFS server's tables are read before anything of the probe is open,
  // so that reading them needs no descriptor beyond those the probe needs.
  if (!nfs.read && read_nfs_exports() != STATUS_SUCCESS) return STATUS_NO_HANDLES;
  int status = find_directory(path, &directory, &name);
  if (status != STATUS_SUCCESS) return status;
  if (posixCalls.stat_at(directory, name, named, AT_SYMLINK_NOFOLLOW) != 0) return status_from_errno(errno);
  if (!S_ISREG(named->st_mode) && !S_ISLNK(named->st_mode)) return STATUS_NOT_A_DATA_FILE;
  int fd = -1;
  bool throughProc = false;
  if (S_ISREG(named->st_mode)) {
    fd = open_name(directory, name);
    // A mount point, or no openat2: the file is found without opening it. A
    // filter of system calls (seccomp) that knows nothing of openat2 may
    // refuse it with EPERM; a file that truly may not be opened is refused
    // again on the way through /proc.
    if (fd < 0 && (errno == EXDEV || errno == ENOSYS || errno == EPERM)) {
      struct stat found = {};
      status = open_through_proc(directory, name, false, &fd, &found);
      if (status == STATUS_SUCCESS)
        throughProc = true;
      else if (!S_ISLNK(found.st_mode))
        return status;
    } else if (fd < 0 && errno != ELOOP) {
      return open_failure(errno);
    }
  }
  // A link, at the look or since: followed to the file that it leads to.
  if (fd < 0) {
    status = open_through_proc(directory, name, true, &fd, named);
    if (status != STATUS_SUCCESS) return status;
    throughProc = true;
  }

  // What was opened must be what was looked at: a regular file, and the same
  // one. A FIFO or a directory swapped in since is let go again; so is
  // another regular file, since the file that was listed is no longer there.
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
  // A file reached through /proc may lie on another mount, even on another
  // file system, than the kept directory: it is asked about on its own.
  *inKeptDirectory = directory != AT_FDCWD && !throughProc && opened.st_dev == lastDirectory.device;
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

// ---------------------------------------------------------------------------
// An NFS server on this machine
//
// The kernel's NFS server holds a file open for an NFSv4 client for as long
// as the client has it open, and the lease sees that. NFSv2 and NFSv3 have no
// open: a client that has a file open holds nothing open here, so a lease
// granted on a file that such a client can reach says nothing. Where this
// machine's server offers version 2 or 3, a file on a file system that it
// exports gives 96.
//
// The whole file system counts, not only the tree beneath the exported
// directory: a file there may also be reached through a hard link in that
// tree, and the same files show through every bind mount of it. A file
// system is known by the device that the mount table gives it, since a
// file's own device number may be a btrfs subvolume's, and a file by the
// mount that it lies on. The exports are those in the kernel's table, which
// keeps only those used lately, and those that the server's tools have
// exported; one marked crossmnt exports every file system mounted beneath it
// too. Where any of this cannot be read whole, every file gives 96.
//
// The tables are read once per run, and only where the server's own file
// system is mounted: without /proc/fs/nfsd/exports no server runs here.

enum { READ_WHOLE, READ_MISSING, READ_FAILED };

bool out_of_handles(int error) { return error == EMFILE || error == ENFILE; }

// Hands each line of the file open at fd, without its newline, to each, and
// closes fd. READ_FAILED where the file cannot be read whole, or a line is
// too long to be read.
int read_lines(int fd, void (*each)(char* line)) {
  char buffer[8192];
  size_t held = 0;
  int result = READ_WHOLE;
  for (;;) {
    const ssize_t got = posixCalls.read_fd(fd, buffer + held, sizeof buffer - 1 - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = READ_FAILED;
      break;
    }
    held += static_cast<size_t>(got);
    char* line = buffer;
    for (char* end; (end = static_cast<char*>(memchr(line, '\n', held - static_cast<size_t>(line - buffer))));) {
      *end = '\0';
      each(line);
      line = end + 1;
    }
    const size_t rest = held - static_cast<size_t>(line - buffer);
    if (got == 0) {
      line[rest] = '\0';
      if (rest != 0) each(line);
      break;
    }
    if (rest == sizeof buffer - 1) {
      result = READ_FAILED;
      break;
    }
    memmove(buffer, line, rest);
    held = rest;
  }
  close_quietly(fd);
  return result;
}

int open_text(const char* path) { return posixCalls.open_at(AT_FDCWD, path, kReadFlags | O_NOFOLLOW); }

int read_text(const char* path, void (*each)(char* line)) {
  const int fd = open_text(path);
  if (fd < 0 && out_of_handles(errno)) nfs.noHandles = true;
  if (fd < 0) return errno == ENOENT ? READ_MISSING : READ_FAILED;
  return read_lines(fd, each);
}

// Copies the first field of text, up to a blank, into field, undoing the
// escapes of the tables (a backslash and three octal digits); gives what
// follows, or null where it does not fit.
const char* take_field(const char* text, char* field, size_t size) {
  size_t length = 0;
  while (*text != '\0' && *text != ' ' && *text != '\t') {
    char c = *text++;
    if (c == '\\' && text[0] >= '0' && text[0] <= '3' && text[1] >= '0' && text[1] <= '7' && text[2] >= '0' &&
        text[2] <= '7') {
      c = static_cast<char>((text[0] - '0') * 64 + (text[1] - '0') * 8 + (text[2] - '0'));
      text += 3;
    }
    if (length + 1 >= size) return nullptr;
    field[length++] = c;
  }
  field[length] = '\0';
  return text;
}

// "-2 +3 +4 +4.1 +4.2": whether +2 or +3 is among them.
void version_line(char* line) {
  char* next = nullptr;
  for (char* token = strtok_r(line, " \t", &next); token != nullptr; token = strtok_r(nullptr, " \t", &next))
    if (strcmp(token, "+2") == 0 || strcmp(token, "+3") == 0) nfs.offered = true;
}

// "/srv/data  *(rw,crossmnt,...)": an exported directory and its options.
// A directory that is not there exports nothing, and neither does the root
// that NFSv4 clients are shown (v4root): it shows them only the directories
// on the way to the exports, and NFSv2 and v3 clients not even that.
bool listed(const uint64_t* values, int count, uint64_t value) {
  for (int i = 0; i < count; ++i)
    if (values[i] == value) return true;
  return false;
}

// What the clients of an export line ("client(option,...) client(...)")
// are given: files, unless every one of them has the NFSv4 pseudo root alone
// (v4root); and the file systems mounted beneath, where one that has files
// has crossmnt. Options count as whole words: "nocrossmnt" is not crossmnt,
// and a client named "*.v4root.lan" has no v4root. A line whose options
// cannot be read is taken as giving files.
struct ExportOptions {
  bool files;
  bool crossmnt;
};

ExportOptions export_options(const char* rest) {
  ExportOptions given = {false, false};
  bool clients = false, unreadable = false;
  for (const char* open = strchr(rest, '('); open != nullptr; open = strchr(open, '(')) {
    const char* close = strchr(open, ')');
    if (close == nullptr) {
      unreadable = true;
      break;
    }
    clients = true;
    bool v4root = false, crossmnt = false;
    for (const char* at = open + 1; at < close;) {
      const char* end = at;
      while (end < close && *end != ',') ++end;
      const size_t length = static_cast<size_t>(end - at);
      v4root |= length == 6 && memcmp(at, "v4root", 6) == 0;
      crossmnt |= length == 8 && memcmp(at, "crossmnt", 8) == 0;
      at = end + 1;
    }
    if (!v4root) {
      given.files = true;
      given.crossmnt |= crossmnt;
    }
    open = close;
  }
  if (!clients || unreadable) {
    given.files = true;
    given.crossmnt = true;
  }
  return given;
}

// Whether the crossmnt directories already hold path.
bool crossmnt_listed(const char* path) {
  for (size_t at = 0; at < nfs.crossmntLength; at += strlen(nfs.crossmnt + at) + 1)
    if (strcmp(nfs.crossmnt + at, path) == 0) return true;
  return false;
}

void export_line(char* line) {
  if (line[0] == '\0' || line[0] == '#') return;
  char path[4096];
  const char* rest = take_field(line, path, sizeof path);
  if (rest == nullptr || path[0] != '/') {
    nfs.everything = true;
    return;
  }
  const ExportOptions given = export_options(rest);
  if (!given.files) return;
  struct statx shown;
  if (posixCalls.statx_at(AT_FDCWD, path, 0, STATX_MNT_ID, &shown) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) nfs.everything = true;
    return;
  }
  if (!(shown.stx_mask & STATX_MNT_ID)) {
    nfs.everything = true;
    return;
  }
  // The kernel's table and etab list the same exports, and a directory is
  // listed once for each of its clients: each mount is kept once.
  if (!listed(nfs.exports, nfs.exportCount, shown.stx_mnt_id)) {
    if (nfs.exportCount == kMaxExports) {
      nfs.everything = true;
      return;
    }
    nfs.exports[nfs.exportCount++] = shown.stx_mnt_id;
  }
  if (!given.crossmnt || crossmnt_listed(path)) return;
  const size_t length = strlen(path) + 1;
  if (nfs.crossmntLength + length > sizeof nfs.crossmnt) {
    nfs.everything = true;
    return;
  }
  memcpy(nfs.crossmnt + nfs.crossmntLength, path, length);
  nfs.crossmntLength += length;
}

// A line of /proc/self/mountinfo: "36 35 98:0 / /mnt/data rw ...", the
// mount's number, its parent's, its file system's device, the directory of
// that file system that it shows, and where it is mounted. A line that
// cannot be read leaves nothing known: every file counts as exported.
bool mount_line(const char* line, uint64_t* mount, dev_t* device, char* where, size_t size) {
  unsigned long long id = 0, parent = 0;
  unsigned major = 0, minor = 0;
  int used = 0;
  if (sscanf(line, "%llu %llu %u:%u %*s %n", &id, &parent, &major, &minor, &used) != 4 || used == 0 ||
      take_field(line + used, where, size) == nullptr) {
    nfs.everything = true;
    return false;
  }
  *mount = id;
  *device = makedev(major, minor);
  return true;
}

// Whether where is the directory above, or lies beneath it.
bool beneath(const char* where, const char* above) {
  const size_t length = strlen(above);
  if (length == 1) return true;   // "/"
  return strncmp(where, above, length) == 0 && (where[length] == '\0' || where[length] == '/');
}

// The file systems of the exported directories, and of the mounts beneath
// those marked crossmnt.
void device_line(char* line) {
  uint64_t mount;
  dev_t device;
  char where[4096];
  if (!mount_line(line, &mount, &device, where, sizeof where)) return;
  const uint64_t system = device;
  bool exported = listed(nfs.exports, nfs.exportCount, mount);
  for (size_t at = 0; !exported && at < nfs.crossmntLength; at += strlen(nfs.crossmnt + at) + 1)
    exported = beneath(where, nfs.crossmnt + at);
  if (!exported || listed(nfs.devices, nfs.deviceCount, system)) return;
  if (nfs.deviceCount == kMaxMounts) {
    nfs.everything = true;
    return;
  }
  nfs.devices[nfs.deviceCount++] = system;
}

// Every mount of an exported file system.
void exported_mount_line(char* line) {
  uint64_t mount;
  dev_t device;
  char where[4096];
  if (!mount_line(line, &mount, &device, where, sizeof where)) return;
  if (!listed(nfs.devices, nfs.deviceCount, device)) return;
  if (nfs.mountCount == kMaxMounts) {
    nfs.everything = true;
    return;
  }
  nfs.mounts[nfs.mountCount++] = mount;
}

// Reads the tables, and gives STATUS_NO_HANDLES where a table could not be
// opened for want of a descriptor: then nothing is known, and the tables are
// read again for the next file.
int read_nfs_exports() {
  nfs.read = true;
  nfs.offered = nfs.everything = nfs.noHandles = false;
  nfs.exportCount = nfs.deviceCount = nfs.mountCount = 0;
  nfs.crossmntLength = 0;
  const int exports = open_text("/proc/fs/nfsd/exports");
  if (exports < 0) {
    nfs.noHandles = out_of_handles(errno);
    nfs.offered = nfs.everything = errno != ENOENT;
  } else {
    // Versions that cannot be read may include 2 and 3.
    if (read_text("/proc/fs/nfsd/versions", version_line) != READ_WHOLE) nfs.offered = true;
    if (!nfs.offered) {
      close_quietly(exports);
    } else if (read_lines(exports, export_line) != READ_WHOLE ||
               read_text("/var/lib/nfs/etab", export_line) == READ_FAILED) {
      nfs.everything = true;
    } else if (nfs.exportCount != 0 && !nfs.everything &&
               (read_text("/proc/self/mountinfo", device_line) != READ_WHOLE ||
                read_text("/proc/self/mountinfo", exported_mount_line) != READ_WHOLE)) {
      nfs.everything = true;
    }
  }
  if (!nfs.noHandles) return STATUS_SUCCESS;
  nfs.read = false;
  return STATUS_NO_HANDLES;
}

// 96 where an NFSv2 or v3 client of this machine may have the file open
// without it showing here.
int nfs_status(int fd, bool inKeptDirectory) {
  if (!nfs.offered || (!nfs.everything && nfs.mountCount == 0)) return STATUS_SUCCESS;
  if (nfs.everything) return STATUS_OPENERS_UNSEEN;
  uint64_t mount = lastDirectory.mount;
  bool known = lastDirectory.mountKnown;
  if (!inKeptDirectory) {
    struct statx shown;
    known = posixCalls.statx_at(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &shown) == 0 && (shown.stx_mask & STATX_MNT_ID);
    mount = shown.stx_mnt_id;
  }
  return !known || listed(nfs.mounts, nfs.mountCount, mount) ? STATUS_OPENERS_UNSEEN : STATUS_SUCCESS;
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
  int status = classify_file_system(static_cast<uint32_t>(info.f_type));
  if (status == STATUS_SUCCESS) status = nfs_status(fd, inKeptDirectory);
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
