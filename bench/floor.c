/* floor "DIR/PATTERN": the least work that answers, for every regular file in
 * DIR whose name matches PATTERN, whether another process has it open. It
 * prints the command's per-file lines and summary, so that the two runs write
 * the same amount of output; it exists only to be timed against the command.
 *
 * Per file: fstatat and openat relative to the directory's descriptor, so
 * that only the file's own name is looked up and a directory swapped above it
 * cannot lead elsewhere; fstatat without following a link, so that only a
 * regular file is ever opened; the open itself, read-only, with openat2
 * following no link and crossing no mount, so that nothing mounted over the
 * name (a device) is opened through it (no answer for such a name); an
 * fstat of what was opened, since an answer about a file swapped in after the
 * look would be an answer about another file; a write lease taken and
 * dropped, which the kernel refuses while any other open of the file exists;
 * the close; and once the answer is known, a stat of the file's path, which
 * must still lead to the file that was looked at: each line names the file by
 * that path, and the name, or a directory above it, renamed or mounted over
 * before the lease would make the answer one about another file.
 *
 * Where a lease cannot see every open of a file (a network file system, FUSE,
 * an overlay and the other stacking file systems) no answer is given. The
 * directory's file system is asked about once; a file on another device than
 * its directory, mounted over its name, is asked about by itself.
 *
 * What the command's client library does beyond that is left out, since the
 * answer does not depend on it: the exclusive flock, which other users of the
 * library see during the probe, but whose holders the lease test already
 * finds; and the per-file handling of signals around the lease, which a
 * program of its own does once per run instead. */

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

/* openat2's argument record and resolution flags, as the kernel reads them. */
struct open_how_floor {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
#define FLOOR_RESOLVE_NO_XDEV 0x01
#define FLOOR_RESOLVE_NO_MAGICLINKS 0x02
#define FLOOR_RESOLVE_NO_SYMLINKS 0x04
#define FLOOR_RESOLVE_BENEATH 0x08

/* The name opened within its directory, as the command opens it: no link
 * followed, no mount crossed. Kernels before 5.6 have no openat2. */
static int open_name(int directoryFd, const char *name, int flags) {
  struct open_how_floor how = {(uint64_t)(unsigned)flags, 0,
                               FLOOR_RESOLVE_NO_XDEV | FLOOR_RESOLVE_NO_MAGICLINKS | FLOOR_RESOLVE_NO_SYMLINKS |
                                   FLOOR_RESOLVE_BENEATH};
  int fd = (int)syscall(SYS_openat2, directoryFd, name, &how, sizeof how);
  if (fd < 0 && errno == ENOSYS)
    fd = openat(directoryFd, name, flags | O_NOFOLLOW);
  return fd;
}

/* Whether a lease on fd's file would miss opens made elsewhere: 1 if so, 0 if
 * not, -1 if its file system cannot be asked. */
static int opensUnseen(int fd) {
  static const uint32_t unseen[] = {
      0x00006969, 0x0000517b, 0xff534d42, 0xfe534d42, 0x65735546, 0x01021997, /* NFS, SMB, CIFS, SMB2, FUSE, 9P */
      0x00c36400, 0x6b414653, 0x5346414f, 0x73757245, 0x0000564c, 0x7461636f, /* Ceph, AFS, OpenAFS, Coda, NCP, OCFS2 */
      0x01161970, 0x0bd00bd0, 0x47504653, 0x20030528, 0x786f4256,             /* GFS2, Lustre, GPFS, OrangeFS, vboxsf */
      0x794c7630, 0x0000f15f, 0x61756673, 0xf15f083d, 0x6a656a62, 0x5dca2df5, /* overlay, ecryptfs, aufs, unionfs,
                                                                                 shiftfs, sdcardfs */
  };
  struct statfs info;
  if (fstatfs(fd, &info) != 0)
    return -1;
  for (size_t i = 0; i < sizeof unseen / sizeof *unseen; i++)
    if ((uint32_t)info.f_type == unseen[i])
      return 1;
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: floor \"DIR/PATTERN\"\n", stderr);
    return 2;
  }
  const char *slash = strrchr(argv[1], '/');
  const char *pattern = slash ? slash + 1 : argv[1];
  size_t prefixLength = slash ? (size_t)(slash - argv[1]) + 1 : 0;

  char path[4096];
  if (prefixLength >= sizeof path) {
    fputs("floor: directory name too long\n", stderr);
    return 2;
  }
  memcpy(path, argv[1], prefixLength);
  path[prefixLength] = 0;

  DIR *directory = opendir(prefixLength ? path : ".");
  if (!directory) {
    perror("floor: opendir");
    return 2;
  }
  const int directoryFd = dirfd(directory);

  /* The directory's device, and whether its file system lets a lease see
   * every open. */
  struct stat held;
  if (fstat(directoryFd, &held) != 0) {
    perror("floor: fstat");
    return 2;
  }
  const int directoryUnseen = opensUnseen(directoryFd);

  /* A lease break is signalled with SIGIO, which would end the process, and
   * a stop while a lease is held would hold the file's other users up. */
  signal(SIGIO, SIG_IGN);
  signal(SIGTSTP, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);

  int noUsers = 0, usersActive = 0;
  struct dirent *entry;
  while ((entry = readdir(directory)) != NULL) {
    if (entry->d_type == DT_DIR || fnmatch(pattern, entry->d_name, 0) != 0)
      continue;
    size_t nameLength = strlen(entry->d_name);
    if (prefixLength + nameLength >= sizeof path)
      continue;
    memcpy(path + prefixLength, entry->d_name, nameLength + 1);

    struct stat info;
    if (fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;
    /* O_NONBLOCK: an open that would wait on someone else's lease fails
     * instead, and that someone has the file. */
    int inUse;
    int fd = open_name(directoryFd, entry->d_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != EWOULDBLOCK) {
        fprintf(stderr, "floor: %s: %s\n", path, strerror(errno));
        continue;
      }
      inUse = 1;
    } else {
      struct stat opened;
      if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != info.st_dev ||
          opened.st_ino != info.st_ino) {
        fprintf(stderr, "floor: %s: replaced while it was examined\n", path);
        close(fd);
        continue;
      }
      const int unseen = opened.st_dev == held.st_dev ? directoryUnseen : opensUnseen(fd);
      if (unseen != 0) {
        fprintf(stderr, unseen < 0 ? "floor: %s: its file system cannot be asked about\n"
                                   : "floor: %s: a lease cannot see every open of it here\n", path);
        close(fd);
        continue;
      }
      if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        inUse = 0;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        inUse = 1;
      } else {
        fprintf(stderr, "floor: %s: no lease: %s\n", path, strerror(errno));
        close(fd);
        continue;
      }
      close(fd);
    }

    /* The answer is about the file that was looked at, and holds for the
     * path only if the path still leads to it now that the answer is known.
     * Asked before the lease, a rename in between would go unseen. */
    struct stat now;
    if (stat(path, &now) != 0 || now.st_dev != info.st_dev || now.st_ino != info.st_ino) {
      fprintf(stderr, "floor: %s: its path no longer leads to the file examined\n", path);
      continue;
    }
    if (inUse) {
      printf("File %s has users active.\n", path);
      usersActive++;
    } else {
      printf("File %s has no users.\n", path);
      noUsers++;
    }
  }
  closedir(directory);
  printf("\nFiles With No Users: %d\nFiles With Users Active: %d\n", noUsers, usersActive);
  return fflush(stdout) == 0 ? 0 : 1;
}
