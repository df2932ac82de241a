/* floor "DIR/PATTERN": the least work that answers, for every regular file in
 * DIR whose name matches PATTERN, whether another process has it open. It
 * prints the command's per-file lines and summary, so that the two runs write
 * the same amount of output; it exists only to be timed against the command.
 *
 * Per file: a statx of DIR's path, since each line names the file by that
 * path, and an answer about a file of a directory renamed or mounted over
 * since the walk began would be an answer about another file; fstatat and
 * openat relative to the directory's descriptor, so that only the file's own
 * name is looked up and a directory swapped above it cannot lead elsewhere;
 * fstatat without following a link, so that only a regular file is ever
 * opened; the open itself, read-only and O_NOFOLLOW; an fstat of what was
 * opened, since an answer about a file swapped in after the look would be an
 * answer about another file; a write lease taken and dropped, which the
 * kernel refuses while any other open of the file exists; the close.
 *
 * What the command's client library does beyond that is left out, since the
 * answer does not depend on it: the exclusive flock, which other users of the
 * library see during the probe, but whose holders the lease test already
 * finds; the file system check, made once per device; and the per-file
 * handling of signals around the lease, which a program of its own does once
 * per run instead. */

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

  /* The directory as it was opened, and the mount it was reached through.
   * A name without a directory part is one of the current directory, which
   * it goes on meaning whatever is renamed. */
  char directoryName[4096];
  memcpy(directoryName, path, prefixLength + 1);
  struct statx held;
  if (prefixLength && (statx(directoryFd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &held) != 0 ||
                       !(held.stx_mask & STATX_MNT_ID))) {
    perror("floor: statx");
    return 2;
  }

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

    /* DIR must still lead to the directory held, through the same mount. */
    struct statx now;
    if (prefixLength && (statx(AT_FDCWD, directoryName, 0, STATX_INO | STATX_MNT_ID, &now) != 0 ||
        now.stx_dev_major != held.stx_dev_major || now.stx_dev_minor != held.stx_dev_minor ||
        now.stx_ino != held.stx_ino || now.stx_mnt_id != held.stx_mnt_id)) {
      fprintf(stderr, "floor: %s: its directory is no longer the one listed\n", path);
      continue;
    }
    struct stat info;
    if (fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;
    /* O_NONBLOCK: an open that would wait on someone else's lease fails
     * instead, and that someone has the file. */
    int fd = openat(directoryFd, entry->d_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == EWOULDBLOCK) {
        printf("File %s has users active.\n", path);
        usersActive++;
      } else {
        fprintf(stderr, "floor: %s: %s\n", path, strerror(errno));
      }
      continue;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != info.st_dev ||
        opened.st_ino != info.st_ino) {
      fprintf(stderr, "floor: %s: replaced while it was examined\n", path);
      close(fd);
      continue;
    }
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      fcntl(fd, F_SETLEASE, F_UNLCK);
      printf("File %s has no users.\n", path);
      noUsers++;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      printf("File %s has users active.\n", path);
      usersActive++;
    } else {
      fprintf(stderr, "floor: %s: no lease: %s\n", path, strerror(errno));
    }
    close(fd);
  }
  closedir(directory);
  printf("\nFiles With No Users: %d\nFiles With Users Active: %d\n", noUsers, usersActive);
  return fflush(stdout) == 0 ? 0 : 1;
}
