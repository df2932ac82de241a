// The POSIX client library with its system calls replaced, one at a time,
// through its seam: lease refusals and file systems that this machine does
// not have, entries and the directories above them swapped between the look
// and the open, descriptors running out, and a machine without /proc.
// Whatever a call reports, an exclusive open answers 0 only when the file is
// known to be free.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btrieve/client_entry.h"
#include "client/posix-calls.h"

namespace {

// What the fakes below report, and what they saw. One test at a time.
struct {
  int leaseErrno;              // non-zero: F_SETLEASE F_WRLCK fails with it
  bool typeReplaced;           // whether fstatfs reports fileSystemType
  uint32_t fileSystemType;
  int fstatfsErrno;            // non-zero: fstatfs fails with it
  int fstatfsCalls;
  int leases;                  // write leases asked for
  bool breakHarmlessAtLease;   // whether a break of each lease would have done nothing
  int signalActionErrno;       // non-zero: sigaction fails with it
  int signalActions;           // sigaction calls
  int procErrno;               // non-zero: opening /proc/self/fd fails with it
  int directoryErrno;          // non-zero: opening any other directory fails with it
  std::string swapName;        // the name whose look is followed by a swap, once
  std::string swapPath;        // what is swapped then: renamed over by swapWith,
  std::string swapWith;        // or exchanged with it when exchange is set
  bool exchange;
  int swapsAtLease;            // how many leases are each preceded by the exchange, instead
  int fifoOpens;               // opens for reading that reached a FIFO
  int deviceOpens;             // opens for reading that reached a device
  int directoryOpens;          // directories opened, /proc/self/fd aside
  int directoryFd;             // the descriptor that the last of them gave
  int pathStatErrno;           // non-zero: a stat that follows links fails with it
  std::map<ino_t, dev_t> deviceOf;       // inodes shown on another device
  std::map<ino_t, uint32_t> typeOf;      // inodes shown on another kind of file system
  pid_t processId;             // non-zero: the process id reported
  int procOpens;               // opens of /proc/self/fd
  int procFd;                  // the descriptor that the last of them gave
  std::vector<int> closed;     // descriptors closed, in order
  int resolvedErrno;           // non-zero: openat2 fails with it
  std::string resolvedName;    // openat2 of this name fails with resolvedNameErrno
  int resolvedNameErrno;
  int resolvedCalls;           // calls of openat2
  int directoriesReached;      // directories that openat2 opened
  std::map<std::string, std::string> textFiles;   // what the NFS server's tables hold; absent when not listed
  int tableOpens;              // opens of the NFS server's export table
} fake;

void show_device(struct stat* info) {
  const auto device = fake.deviceOf.find(info->st_ino);
  if (device != fake.deviceOf.end()) info->st_dev = device->second;
}

int fake_fstat(int fd, struct stat* info) {
  const int result = realPosixCalls.fstat_fd(fd, info);
  if (result == 0) show_device(info);
  return result;
}

int fake_close(int fd) {
  fake.closed.push_back(fd);
  return realPosixCalls.close_fd(fd);
}

pid_t fake_process_id() { return fake.processId != 0 ? fake.processId : getpid(); }

int fake_signal_action(int signo, const struct sigaction* action, struct sigaction* old) {
  ++fake.signalActions;
  if (fake.signalActionErrno != 0) {
    errno = fake.signalActionErrno;
    return -1;
  }
  return realPosixCalls.signal_action(signo, action, old);
}

int fake_fcntl(int fd, int command, int argument) {
  if (command == F_SETLEASE && argument == F_WRLCK) {
    if (fake.swapsAtLease > 0) {
      --fake.swapsAtLease;
      renameat2(AT_FDCWD, fake.swapWith.c_str(), AT_FDCWD, fake.swapPath.c_str(), RENAME_EXCHANGE);
    }
    // A break is announced with the descriptor's signal, SIGIO where it has
    // none; harmless where that signal is ignored, by default or by choice.
    ++fake.leases;
    const int announced = fcntl(fd, F_GETSIG) > 0 ? fcntl(fd, F_GETSIG) : SIGIO;
    struct sigaction action;
    sigaction(announced, nullptr, &action);
    const bool ignored = action.sa_handler == SIG_IGN || (action.sa_handler == SIG_DFL && announced == SIGURG);
    fake.breakHarmlessAtLease = (fake.leases == 1 || fake.breakHarmlessAtLease) && ignored;
    if (fake.leaseErrno != 0) {
      errno = fake.leaseErrno;
      return -1;
    }
  }
  return realPosixCalls.fcntl_int(fd, command, argument);
}

int fake_fstatfs(int fd, struct statfs* info) {
  ++fake.fstatfsCalls;
  if (fake.fstatfsErrno != 0) {
    errno = fake.fstatfsErrno;
    return -1;
  }
  const int result = realPosixCalls.fstatfs_fd(fd, info);
  if (result == 0 && fake.typeReplaced)
    info->f_type = static_cast<__fsword_t>(fake.fileSystemType);
  struct stat file;
  if (result == 0 && fstat(fd, &file) == 0) {
    const auto type = fake.typeOf.find(file.st_ino);
    if (type != fake.typeOf.end()) info->f_type = static_cast<__fsword_t>(type->second);
  }
  return result;
}

// The directory's device as shown, for the look that tells whether a path
// still leads to the kept directory.
int fake_statx_at(int directory, const char* name, int flags, unsigned mask, struct statx* info) {
  const int result = realPosixCalls.statx_at(directory, name, flags, mask, info);
  if (result == 0) {
    const auto device = fake.deviceOf.find(info->stx_ino);
    if (device != fake.deviceOf.end()) {
      info->stx_dev_major = major(device->second);
      info->stx_dev_minor = minor(device->second);
    }
  }
  return result;
}

int fake_stat_at(int directory, const char* name, struct stat* info, int flags) {
  if (fake.pathStatErrno != 0 && !(flags & AT_SYMLINK_NOFOLLOW)) {
    errno = fake.pathStatErrno;
    return -1;
  }
  const int result = realPosixCalls.stat_at(directory, name, info, flags);
  if (result == 0) show_device(info);
  if (!fake.swapName.empty() && fake.swapName == name) {
    fake.swapName.clear();
    if (fake.exchange)
      renameat2(AT_FDCWD, fake.swapWith.c_str(), AT_FDCWD, fake.swapPath.c_str(), RENAME_EXCHANGE);
    else
      std::rename(fake.swapWith.c_str(), fake.swapPath.c_str());
  }
  return result;
}

// Counts what an open for reading reached.
void count_reached(int fd) {
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) return;
  fake.fifoOpens += S_ISFIFO(info.st_mode);
  fake.deviceOpens += S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode);
  fake.directoriesReached += S_ISDIR(info.st_mode);
}

int fake_open_at(int directory, const char* path, int flags) {
  // The NFS server's tables, absent unless a test gives them; the mount
  // table is this machine's unless a test gives one.
  for (const char* table : {"/proc/fs/nfsd/exports", "/proc/fs/nfsd/versions", "/var/lib/nfs/etab",
                            "/proc/self/mountinfo"}) {
    if (std::strcmp(path, table) != 0) continue;
    fake.tableOpens += std::strcmp(path, "/proc/fs/nfsd/exports") == 0;
    const auto text = fake.textFiles.find(path);
    if (text == fake.textFiles.end() && std::strcmp(path, "/proc/self/mountinfo") == 0) break;
    if (text == fake.textFiles.end()) {
      errno = ENOENT;
      return -1;
    }
    int ends[2];
    if (pipe(ends) != 0) return -1;
    if (write(ends[1], text->second.data(), text->second.size()) != static_cast<ssize_t>(text->second.size())) abort();
    close(ends[1]);
    return ends[0];
  }
  const bool proc = std::strcmp(path, "/proc/self/fd") == 0;
  const int error = proc ? fake.procErrno : (flags & O_DIRECTORY) ? fake.directoryErrno : 0;
  if (error != 0) {
    errno = error;
    return -1;
  }
  fake.directoryOpens += !proc && (flags & O_DIRECTORY);
  const int fd = realPosixCalls.open_at(directory, path, flags);
  if (proc) {
    ++fake.procOpens;
    fake.procFd = fd;
  } else if (flags & O_DIRECTORY) {
    fake.directoryFd = fd;
  }
  if (!(flags & O_PATH) && !(flags & O_DIRECTORY)) count_reached(fd);
  return fd;
}

int fake_open_resolved(int directory, const char* path, int flags, uint64_t resolve) {
  ++fake.resolvedCalls;
  const int error = fake.resolvedErrno != 0 ? fake.resolvedErrno
                                            : fake.resolvedName == path ? fake.resolvedNameErrno : 0;
  if (error != 0) {
    errno = error;
    return -1;
  }
  const int fd = realPosixCalls.open_resolved(directory, path, flags, resolve);
  count_reached(fd);
  return fd;
}

using Block = unsigned char[POSITION_BLOCK_SIZE];

int probe(const std::string& path) {
  Block block = {};
  char key[256] = {};
  path.copy(key, 255);
  const int status = client_entry(OP_OPEN, block, nullptr, nullptr, key, 255, OPEN_MODE_EXCLUSIVE);
  if (status == STATUS_SUCCESS)
    client_entry(OP_CLOSE, block, nullptr, nullptr, nullptr, 255, 0);
  return status;
}

class Seam : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    fake = {};
    posixCalls = realPosixCalls;
    posixCalls.fcntl_int = fake_fcntl;
    posixCalls.fstatfs_fd = fake_fstatfs;
    posixCalls.stat_at = fake_stat_at;
    posixCalls.statx_at = fake_statx_at;
    posixCalls.open_at = fake_open_at;
    posixCalls.fstat_fd = fake_fstat;
    posixCalls.close_fd = fake_close;
    posixCalls.process_id = fake_process_id;
    posixCalls.signal_action = fake_signal_action;
    posixCalls.open_resolved = fake_open_resolved;
    char name[] = "/tmp/client_seam_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override {
    client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
    posixCalls = realPosixCalls;
    std::filesystem::remove_all(dir);
  }

  // Injects each failure in turn through `injected`: each gives its own
  // status and none reads as a free file; once the call succeeds again, the
  // file is answered for. `free` names a file that each failure leaves free.
  struct Fault {
    const char* why;
    int error;
    int status;
  };
  void expect_each_fault(int& injected, const std::string& path, std::initializer_list<Fault> faults,
                         const std::string& free = "") {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(fault.why);
      injected = fault.error;
      EXPECT_EQ(probe(path), fault.status);
      if (!free.empty()) {
        EXPECT_EQ(probe(free), STATUS_SUCCESS);
      }
    }
    injected = 0;
    EXPECT_EQ(probe(path), STATUS_SUCCESS);
  }

  std::string make_file(const std::string& name) {
    std::ofstream(dir + "/" + name) << "record";
    return dir + "/" + name;
  }
};

// A refused lease never reads as a free file.
TEST_F(Seam, EachLeaseRefusalHasItsOwnStatus) {
  expect_each_fault(fake.leaseErrno, make_file("a.dat"),
                    {
                        {"another open exists", EAGAIN, STATUS_FILE_IN_USE},
                        {"not the owner, no CAP_LEASE", EACCES, STATUS_PERMISSION_DENIED},
                        {"not permitted", EPERM, STATUS_PERMISSION_DENIED},
                        {"no leases on this file system", EINVAL, STATUS_IO_ERROR},
                        {"no lock left", ENOLCK, STATUS_IO_ERROR},
                        {"out of memory", ENOMEM, STATUS_IO_ERROR},
                    });
}

// Network, FUSE and stacking file systems get 96; local ones the lease's
// answer. Each row is a new run, so that the type is asked again.
TEST_F(Seam, FileSystemsWhereOpenersGoUnseen) {
  const std::string file = make_file("a.dat");
  const struct {
    const char* name;
    uint32_t type;
    int status;
  } rows[] = {
      {"NFS", 0x6969, STATUS_OPENERS_UNSEEN},        {"SMB2", 0xfe534d42, STATUS_OPENERS_UNSEEN},
      {"CIFS", 0xff534d42, STATUS_OPENERS_UNSEEN},   {"FUSE", 0x65735546, STATUS_OPENERS_UNSEEN},
      {"9P", 0x01021997, STATUS_OPENERS_UNSEEN},     {"Ceph", 0x00c36400, STATUS_OPENERS_UNSEEN},
      {"overlayfs", 0x794c7630, STATUS_OPENERS_UNSEEN}, {"ecryptfs", 0xf15f, STATUS_OPENERS_UNSEEN},
      {"aufs", 0x61756673, STATUS_OPENERS_UNSEEN},   {"ext4", 0xef53, STATUS_SUCCESS},
      {"tmpfs", 0x01021994, STATUS_SUCCESS},         {"XFS", 0x58465342, STATUS_SUCCESS},
      {"Btrfs", 0x9123683e, STATUS_SUCCESS},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
    fake.typeReplaced = true;
    fake.fileSystemType = row.type;
    EXPECT_EQ(probe(file), row.status);
  }
  // A file that a user of the library holds is in use, wherever it lies.
  client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
  fake.fileSystemType = 0x6969;
  Block held = {};
  char key[256] = {};
  file.copy(key, 255);
  ASSERT_EQ(client_entry(OP_OPEN, held, nullptr, nullptr, key, 255, OPEN_MODE_NORMAL), STATUS_SUCCESS);
  EXPECT_EQ(probe(file), STATUS_FILE_IN_USE);
}

TEST_F(Seam, TheFileSystemIsAskedOncePerKeptDirectory) {
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(probe(make_file("f" + std::to_string(i) + ".dat")), STATUS_SUCCESS);
  EXPECT_EQ(fake.fstatfsCalls, 1);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  EXPECT_EQ(probe(make_file("sub/a.dat")), STATUS_SUCCESS);
  EXPECT_EQ(fake.fstatfsCalls, 2) << "another directory, on the same device, is asked about anew";
  client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
  EXPECT_EQ(probe(dir + "/f0.dat"), STATUS_SUCCESS);
  EXPECT_EQ(fake.fstatfsCalls, 3) << "a reset forgets what it learnt";

  // A failure to ask is the open's failure, and is asked again next time.
  client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
  fake.fstatfsErrno = EIO;
  EXPECT_EQ(probe(dir + "/f0.dat"), STATUS_IO_ERROR);
  fake.fstatfsErrno = 0;
  EXPECT_EQ(probe(dir + "/f0.dat"), STATUS_SUCCESS);
}

// A device number tells nothing once its file system may have gone: an
// unmounted one's number is given to the next file system mounted. Here
// "local" is this machine's file system, and "over" shows its inodes as an
// overlay's, on the same device number as if given again; each row probes a
// local file first, so that the local kind has been seen on that number.
// Only a file opened in the kept directory, on its device, shares its kind.
TEST_F(Seam, AFileSystemIsKnownByTheKeptDirectoryNotByItsDeviceNumber) {
  const std::string local = dir + "/local";
  const std::string over = dir + "/over";
  ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(over.c_str(), 0755), 0);
  make_file("local/a.dat");
  make_file("local/mounted.dat");
  make_file("over/b.dat");
  make_file("over/mounted.dat");
  ASSERT_EQ(symlink((over + "/b.dat").c_str(), (local + "/link.dat").c_str()), 0);
  constexpr uint32_t kOverlay = 0x794c7630, kNfs = 0x6969;
  const auto inode = [](const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  struct stat local_info;
  ASSERT_EQ(stat(local.c_str(), &local_info), 0);
  for (const char* name : {"", "/b.dat"}) fake.typeOf[inode(over + name)] = kOverlay;
  // Files mounted over a name, from a file system of another kind.
  fake.deviceOf[inode(local + "/mounted.dat")] = local_info.st_dev + 1;
  fake.typeOf[inode(local + "/mounted.dat")] = kNfs;
  fake.deviceOf[inode(over + "/mounted.dat")] = local_info.st_dev + 1;

  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(over.c_str()), 0);
  const struct {
    const char* what;
    std::string path;
    int status;
  } rows[] = {
      {"in a directory of the other kind", over + "/b.dat", STATUS_OPENERS_UNSEEN},
      {"reached by a link from a local directory", local + "/link.dat", STATUS_OPENERS_UNSEEN},
      {"named in a current directory of the other kind", "b.dat", STATUS_OPENERS_UNSEEN},
      {"mounted over a name in a local directory", local + "/mounted.dat", STATUS_OPENERS_UNSEEN},
      {"local, mounted over a name in a directory of the other kind", over + "/mounted.dat", STATUS_SUCCESS},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
    EXPECT_EQ(probe(local + "/a.dat"), STATUS_SUCCESS);
    EXPECT_EQ(probe(row.path), row.status);
    EXPECT_EQ(probe(row.path), row.status) << "and again";
    EXPECT_EQ(probe(local + "/a.dat"), STATUS_SUCCESS) << "the directory's own kind is unchanged";
  }
  ASSERT_EQ(chdir(here), 0);
}

void on_sigio(int) { _exit(99); }

// A lease break is announced with SIGIO unless the descriptor names another
// signal. Whatever the caller made of SIGIO, a break while the lease is held
// must do nothing: neither end the process nor reach a handler of the
// caller's, which is kept. SIGIO is looked at once a run, not once a file.
// Where it cannot be looked at, no lease is taken and the probe fails. Each
// row runs in a child, whose SIGIO is its own.
TEST_F(Seam, ALeaseBreakIsHarmlessWhateverTheCallerMadeOfSigio) {
  const std::string file = make_file("a.dat");
  const struct {
    const char* what;
    void (*disposition)(int);
    int signalActionErrno;
    int status;
    void (*after)(int);     // SIGIO's disposition after the run
  } rows[] = {
      {"left at its default", SIG_DFL, 0, STATUS_SUCCESS, SIG_IGN},
      {"ignored", SIG_IGN, 0, STATUS_SUCCESS, SIG_IGN},
      {"handled", on_sigio, 0, STATUS_SUCCESS, on_sigio},
      {"not to be looked at", SIG_DFL, EINVAL, STATUS_IO_ERROR, SIG_DFL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGIO, row.disposition);
      client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
      fake.leases = 0;
      fake.signalActions = 0;
      fake.signalActionErrno = row.signalActionErrno;
      int failed = 0;
      for (int i = 0; i < 3; ++i)
        if (probe(file) != row.status) failed |= 1;
      if (row.status == STATUS_SUCCESS && (fake.leases != 3 || !fake.breakHarmlessAtLease)) failed |= 2;
      if (row.status != STATUS_SUCCESS && fake.leases != 0) failed |= 4;
      if (fake.signalActions > (row.status == STATUS_SUCCESS ? 2 : 3)) failed |= 8;
      struct sigaction after;
      sigaction(SIGIO, nullptr, &after);
      if (after.sa_handler != row.after) failed |= 16;
      // After a reset the disposition is looked at again: a handler set
      // between two runs is kept, and sees no break.
      client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
      fake.signalActionErrno = 0;
      signal(SIGIO, on_sigio);
      fake.leases = 0;
      if (probe(file) != STATUS_SUCCESS || fake.leases != 1 || !fake.breakHarmlessAtLease) failed |= 32;
      _exit(failed);
    }
    int waitStatus = 0;
    ASSERT_EQ(waitpid(child, &waitStatus, 0), child);
    ASSERT_TRUE(WIFEXITED(waitStatus));
    const int failed = WEXITSTATUS(waitStatus);
    EXPECT_EQ(failed & 1, 0) << "each probe gives " << row.status;
    EXPECT_EQ(failed & 2, 0) << "every lease is taken, and a break of it does nothing";
    EXPECT_EQ(failed & 4, 0) << "no lease is taken";
    EXPECT_EQ(failed & 8, 0) << "SIGIO is looked at once a run";
    EXPECT_EQ(failed & 16, 0) << "SIGIO's disposition afterwards";
    EXPECT_EQ(failed & 32, 0) << "a handler set after a reset";
  }
}

// An entry swapped between the lstat and the open is never taken for what it
// has become. A device is never opened, nor a FIFO behind a link; a link to a
// regular file is followed to that file. A FIFO or a directory that took the
// name itself is opened without waiting, and let go; without openat2 every
// name is found first and opened only if it is a regular file, so neither is
// opened then.
TEST_F(Seam, EntriesSwappedAfterTheLookAreNotOpenedBlindly) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string target = make_file("target.dat");
  enum Kind { LINK, FIFO, DIRECTORY };
  const struct {
    const char* swappedFor;
    Kind kind;
    std::string link;       // what a link leads to
    int status;
  } rows[] = {
      {"a link to a FIFO", LINK, fifo, STATUS_NOT_A_DATA_FILE},
      {"a link to a device", LINK, "/dev/null", STATUS_NOT_A_DATA_FILE},
      {"a FIFO", FIFO, "", STATUS_NOT_A_DATA_FILE},
      {"a directory", DIRECTORY, "", STATUS_NOT_A_DATA_FILE},
      {"a link to a regular file", LINK, target, STATUS_SUCCESS},
      {"a dangling link", LINK, dir + "/nowhere", STATUS_FILE_NOT_FOUND},
  };
  for (const int openat2 : {1, 0}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.swappedFor) + (openat2 ? "" : ", without openat2"));
      client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
      fake.resolvedErrno = openat2 ? 0 : ENOSYS;
      const std::string victim = make_file("victim.dat");
      const std::string swap = dir + "/swap";
      if (row.kind == FIFO)
        ASSERT_EQ(mkfifo(swap.c_str(), 0644), 0);
      else if (row.kind == DIRECTORY)
        ASSERT_EQ(mkdir(swap.c_str(), 0755), 0);
      else
        ASSERT_EQ(symlink(row.link.c_str(), swap.c_str()), 0);
      fake.swapName = "victim.dat";
      fake.swapPath = victim;
      fake.swapWith = swap;
      fake.exchange = row.kind == DIRECTORY;
      fake.fifoOpens = fake.deviceOpens = fake.directoriesReached = 0;
      EXPECT_EQ(probe(victim), row.status);
      EXPECT_EQ(fake.deviceOpens, 0);
      EXPECT_EQ(fake.fifoOpens, openat2 && row.kind == FIFO ? 1 : 0);
      EXPECT_EQ(fake.directoriesReached, openat2 && row.kind == DIRECTORY ? 1 : 0);
      std::filesystem::remove_all(victim);
      std::filesystem::remove_all(swap);
    }
  }
}

// A name that is a mount point is refused by openat2 (EXDEV), and so is every
// name on a kernel without it (ENOSYS) or under a filter of system calls that
// does not know it (EPERM): the file is then found without being
// opened, and opened through /proc only if it is a regular file, which gets a
// real answer, held or free. What was mounted there lies on a file system of
// its own, asked about by its own descriptor. Without /proc such a file is not
// opened at all (97), while a plain file beside it needs no /proc.
TEST_F(Seam, NamesThatOpenat2RefusesAreOpenedThroughProc) {
  const std::string mounted = make_file("mounted.dat");
  const std::string plain = make_file("plain.dat");
  const struct {
    const char* why;
    int error;                 // what openat2 gives for mounted.dat
    bool everyName;            // and for every other name too
  } rows[] = {
      {"a mount point", EXDEV, false},
      {"no openat2", ENOSYS, true},
      {"openat2 refused by a filter of system calls", EPERM, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
    fake.resolvedName = "mounted.dat";
    fake.resolvedNameErrno = row.error;
    fake.resolvedErrno = row.everyName ? row.error : 0;
    fake.resolvedCalls = fake.procOpens = fake.fstatfsCalls = 0;
    EXPECT_EQ(probe(plain), STATUS_SUCCESS);
    EXPECT_EQ(probe(mounted), STATUS_SUCCESS);
    const int classified = fake.fstatfsCalls;
    EXPECT_EQ(probe(mounted), STATUS_SUCCESS);
    EXPECT_EQ(fake.fstatfsCalls, classified + 1) << "a mounted file is asked about by its own descriptor";
    {
      const int holder = open(mounted.c_str(), O_RDONLY);
      ASSERT_GE(holder, 0);
      EXPECT_EQ(probe(mounted), STATUS_FILE_IN_USE);
      close(holder);
    }
    EXPECT_EQ(probe(mounted), STATUS_SUCCESS);
    EXPECT_EQ(fake.resolvedCalls, row.error == ENOSYS ? 1 : 5) << "ENOSYS is asked once per run";
    EXPECT_EQ(fake.procOpens, 1);

    // Whatever takes the name just after the look, here a FIFO, is found
    // and not opened.
    fake.swapName = "mounted.dat";
    fake.swapPath = mounted;
    fake.swapWith = dir + "/fifo";
    ASSERT_EQ(mkfifo(fake.swapWith.c_str(), 0644), 0);
    fake.fifoOpens = 0;
    EXPECT_EQ(probe(mounted), STATUS_NOT_A_DATA_FILE);
    EXPECT_EQ(fake.fifoOpens, 0);
    std::remove(mounted.c_str());
    make_file("mounted.dat");

    // Without /proc.
    client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
    fake.resolvedErrno = row.everyName ? row.error : 0;
    fake.procErrno = ENOENT;
    EXPECT_EQ(probe(mounted), STATUS_LINK_NOT_FOLLOWED);
    EXPECT_EQ(probe(plain), row.everyName ? STATUS_LINK_NOT_FOLLOWED : STATUS_SUCCESS);
    fake.procErrno = 0;
  }
}

// An NFS server on this machine that offers version 2 or 3 holds nothing open
// for a client that has a file open: a file on a file system that it exports,
// from either of its tables, gives 96, and so does every file where the
// tables cannot be made sense of. Version 4 alone, an export of another file
// system, or no server at all leaves the real answer. Each row is a run of
// its own, with the scratch directory's file probed.
TEST_F(Seam, FilesThatAnNfsServerHereExportsToVersion2Or3Clients) {
  const std::string file = make_file("c.dat");
  ASSERT_EQ(mkdir((dir + "/a b").c_str(), 0755), 0);
  const std::string spaced = make_file("a b/c.dat");
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  struct statx scratch, proc;
  ASSERT_EQ(statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &scratch), 0);
  ASSERT_EQ(statx(AT_FDCWD, "/proc", 0, STATX_MNT_ID, &proc), 0);
  ASSERT_TRUE((scratch.stx_mask & STATX_MNT_ID) && (proc.stx_mask & STATX_MNT_ID));
  ASSERT_NE(scratch.stx_mnt_id, proc.stx_mnt_id) << "/proc must be a mount of its own";
  const auto exported = [](const std::string& path, const std::string& options = "rw,sync,no_subtree_check") {
    return "# Version 1.1\n# Path Client(Flags) # IPs\n" + path + "\t*(" + options + ")\n";
  };
  // The kernel's table lists a directory once for each client.
  std::string toMany = "# Version 1.1\n";
  for (int i = 1; i <= 200; ++i)
    toMany += "/proc\t10.0.0." + std::to_string(i) + "(rw,sync,no_subtree_check)\n";
  // A mount table in which the scratch directory's file system is mounted beneath /proc.
  const std::string beneathProc = std::to_string(proc.stx_mnt_id) + " 1 0:21 / /proc rw - proc proc rw\n" +
                                  std::to_string(scratch.stx_mnt_id) + " " + std::to_string(proc.stx_mnt_id) +
                                  " 250:1 / /proc/beneath rw - ext4 /dev/x rw\n";
  const std::string v3 = "-2 +3 +4 +4.1 +4.2\n";
  const struct {
    const char* why;
    std::map<std::string, std::string> tables;
    std::string probed;
    int status;
  } rows[] = {
      {"no server", {}, file, STATUS_SUCCESS},
      {"exported, version 3", {{"exports", exported(dir)}, {"versions", v3}}, file, STATUS_OPENERS_UNSEEN},
      {"exported, version 2 alone", {{"exports", exported(dir)}, {"versions", "+2 -3 -4\n"}}, file,
       STATUS_OPENERS_UNSEEN},
      {"exported, version 4 alone", {{"exports", exported(dir)}, {"versions", "-2 -3 +4 +4.1 +4.2\n"}}, file,
       STATUS_SUCCESS},
      {"exported, the versions unreadable", {{"exports", exported(dir)}}, file, STATUS_OPENERS_UNSEEN},
      {"another file system exported", {{"exports", exported("/proc")}, {"versions", v3}}, file, STATUS_SUCCESS},
      {"a directory beside it on the same file system exported",
       {{"exports", exported(dir + "/sub")}, {"versions", v3}}, file, STATUS_OPENERS_UNSEEN},
      {"exported with a blank in its name", {{"exports", exported(dir + "/a\\040b")}, {"versions", v3}}, spaced,
       STATUS_OPENERS_UNSEEN},
      {"exported by the tools, not yet in the kernel's table",
       {{"exports", "# Version 1.1\n"}, {"etab", exported(dir)}, {"versions", v3}}, file, STATUS_OPENERS_UNSEEN},
      {"the root shown to NFSv4 clients alone",
       {{"exports", exported("/", "ro,sync,no_subtree_check,v4root,fsid=0")}, {"versions", v3}}, file,
       STATUS_SUCCESS},
      {"an exported directory that is gone", {{"exports", exported(dir + "/gone")}, {"versions", v3}}, file,
       STATUS_SUCCESS},
      {"an export that makes no sense", {{"exports", exported("srv")}, {"versions", v3}}, file,
       STATUS_OPENERS_UNSEEN},
      {"mounted beneath an export marked crossmnt",
       {{"exports", exported("/proc", "rw,crossmnt")}, {"versions", v3}, {"mountinfo", beneathProc}}, file,
       STATUS_OPENERS_UNSEEN},
      {"mounted beneath an export not so marked",
       {{"exports", exported("/proc")}, {"versions", v3}, {"mountinfo", beneathProc}}, file, STATUS_SUCCESS},
      {"another file system exported to many clients", {{"exports", toMany}, {"versions", v3}}, file, STATUS_SUCCESS},
      {"exported to clients whose name holds v4root",
       {{"exports", "# Version 1.1\n" + dir + "\t*.v4root.lan(rw,sync,no_subtree_check)\n"}, {"versions", v3}},
       file, STATUS_OPENERS_UNSEEN},
      {"mounted beneath an export that the tools wrote as nocrossmnt",
       {{"exports", "# Version 1.1\n"},
        {"etab", "/proc\t*(rw,sync,wdelay,hide,nocrossmnt,secure,root_squash,no_subtree_check)\n"},
        {"versions", v3}, {"mountinfo", beneathProc}}, file, STATUS_SUCCESS},
  };
  const std::map<std::string, std::string> paths = {{"exports", "/proc/fs/nfsd/exports"},
                                                    {"versions", "/proc/fs/nfsd/versions"},
                                                    {"etab", "/var/lib/nfs/etab"},
                                                    {"mountinfo", "/proc/self/mountinfo"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
    fake.textFiles.clear();
    for (const auto& table : row.tables) fake.textFiles[paths.at(table.first)] = table.second;
    EXPECT_EQ(probe(row.probed), row.status);
    EXPECT_EQ(probe(row.probed), row.status) << "and again, the directory kept";
  }

  // Without a server the tables are looked for once per run, whatever is probed.
  client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
  fake.textFiles.clear();
  fake.tableOpens = 0;
  for (const std::string& path : {file, spaced, file, spaced}) EXPECT_EQ(probe(path), STATUS_SUCCESS);
  EXPECT_EQ(fake.tableOpens, 1);
}

// Another regular file swapped in is not the file that was listed.
TEST_F(Seam, AnotherFileSwappedInIsNotTheOneListed) {
  const std::string victim = make_file("victim.dat");
  fake.swapName = "victim.dat";
  fake.swapPath = victim;
  fake.swapWith = make_file("other.dat");
  EXPECT_EQ(probe(victim), STATUS_FILE_NOT_FOUND);
}

// A directory above the name, exchanged for a link to /dev just after the
// name was looked at, leads the open nowhere else: the name is opened in the
// directory where it was looked at, and that is the regular file that was
// looked at. In either order of the exchange no device is opened, and the
// path gets the answer for what it names once the exchange is made: the
// device, refused as one, or the regular file, free.
TEST_F(Seam, ADirectoryAboveTheNameSwappedForALinkToDevices) {
  const std::string data = dir + "/data";
  const std::string alternative = dir + "/alt";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  make_file("data/null");
  ASSERT_EQ(symlink("/dev", alternative.c_str()), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "data a directory at first" : "data the link at first");
    client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
    fake.deviceOpens = 0;
    fake.swapName = "null";
    fake.swapPath = data;
    fake.swapWith = alternative;
    fake.exchange = true;
    EXPECT_EQ(probe(data + "/null"), round == 0 ? STATUS_NOT_A_DATA_FILE : STATUS_SUCCESS);
    EXPECT_EQ(fake.deviceOpens, 0);
    EXPECT_TRUE(fake.swapName.empty()) << "the swap was made";
  }
}

// The directory that a path names its file in, or the file's own name,
// exchanged with another while the file is probed: the answer given is the
// one about the file that the path names once the exchange is made, whichever
// of the two is held and whether the exchange comes after the look at the
// name or just before the lease. Exchanged at every lease, the path's file
// cannot be pinned down.
TEST_F(Seam, APathMovedDuringTheProbeIsAnsweredForAsItIsNow) {
  const std::string data = dir + "/data";
  const std::string next = dir + "/next";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(next.c_str(), 0755), 0);
  make_file("data/a.dat");
  make_file("data/b.dat");
  make_file("next/a.dat");
  const std::string path = data + "/a.dat";
  const auto descriptors = [] {
    const std::filesystem::directory_iterator open("/proc/self/fd");
    return std::distance(begin(open), end(open));
  };
  const struct {
    const char* why;
    bool name;               // the name exchanged with data/b.dat, else data with next
    bool atLook;             // one exchange just after the look at the name
    int atLeases;            // exchanges, one just before each lease
    bool namedHeld;          // whether the file that the path names afterwards is held, or the other
    int status;
  } rows[] = {
      {"no exchange, held", false, false, 0, true, STATUS_FILE_IN_USE},
      {"no exchange, free", false, false, 0, false, STATUS_SUCCESS},
      {"directory after the look, onto a held file", false, true, 0, true, STATUS_FILE_IN_USE},
      {"directory after the look, onto a free file", false, true, 0, false, STATUS_SUCCESS},
      {"directory before the lease, onto a held file", false, false, 1, true, STATUS_FILE_IN_USE},
      {"directory before the lease, onto a free file", false, false, 1, false, STATUS_SUCCESS},
      {"directory before every lease", false, false, 2, true, STATUS_FILE_NOT_FOUND},
      {"name before the lease, onto a held file", true, false, 1, true, STATUS_FILE_IN_USE},
      {"name before the lease, onto a free file", true, false, 1, false, STATUS_SUCCESS},
      {"name before every lease", true, false, 2, true, STATUS_FILE_NOT_FOUND},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
    const auto before = descriptors();
    const std::string other = row.name ? data + "/b.dat" : next + "/a.dat";
    const bool pathStays = (row.atLook + row.atLeases) % 2 == 0;
    const int holder = open((pathStays == row.namedHeld ? path : other).c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    fake.swapPath = row.name ? path : data;
    fake.swapWith = row.name ? other : next;
    fake.exchange = true;
    fake.swapName = row.atLook ? "a.dat" : "";
    fake.swapsAtLease = row.atLeases;
    EXPECT_EQ(probe(path), row.status);
    EXPECT_TRUE(fake.swapName.empty() && fake.swapsAtLease == 0) << "every exchange was made";
    close(holder);
    client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
    EXPECT_EQ(descriptors(), before) << "no descriptor is left open";
  }
}

// A kept directory that the path no longer leads to gives no failure of its
// own: whatever it holds under the name, the file asked about is the one in
// the directory that the path names now. Each row probes data/a.dat, changes
// what data means, then probes data/b.dat held and free.
TEST_F(Seam, AKeptDirectoryThePathNoLongerNamesGivesNoFailureOfItsOwn) {
  // The current directory is put back however the test ends.
  struct Return {
    const std::filesystem::path to = std::filesystem::current_path();
    ~Return() { std::filesystem::current_path(to); }
  } back;
  const std::filesystem::path root = dir;
  const struct {
    const char* why;
    void (*before)(const std::filesystem::path& top);
    void (*between)(const std::filesystem::path& top);
  } rows[] = {
      {"removed and made again",
       [](const std::filesystem::path& top) {
         std::filesystem::create_directory(top / "data");
         std::ofstream(top / "data/a.dat") << "record";
       },
       [](const std::filesystem::path& top) {
         std::filesystem::remove_all(top / "data");
         std::filesystem::create_directory(top / "data");
         std::ofstream(top / "data/b.dat") << "record";
       }},
      {"replaced, the old one having a FIFO by that name",
       [](const std::filesystem::path& top) {
         std::filesystem::create_directory(top / "data");
         std::ofstream(top / "data/a.dat") << "record";
         mkfifo((top / "data/b.dat").c_str(), 0644);
       },
       [](const std::filesystem::path& top) {
         std::filesystem::rename(top / "data", top / "old");
         std::filesystem::create_directory(top / "data");
         std::ofstream(top / "data/b.dat") << "record";
       }},
      {"read from another current directory",
       [](const std::filesystem::path& top) {
         std::filesystem::create_directories(top / "x/data");
         std::filesystem::create_directories(top / "y/data");
         std::ofstream(top / "x/data/a.dat") << "record";
         std::ofstream(top / "y/data/b.dat") << "record";
         std::filesystem::current_path(top / "x");
       },
       [](const std::filesystem::path& top) { std::filesystem::current_path(top / "y"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
    for (const auto& entry : std::filesystem::directory_iterator(root))
      std::filesystem::remove_all(entry.path());
    std::filesystem::current_path(root);
    row.before(root);
    EXPECT_EQ(probe("data/a.dat"), STATUS_SUCCESS);
    row.between(root);
    const int holder = open("data/b.dat", O_RDONLY);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(probe("data/b.dat"), STATUS_FILE_IN_USE);
    close(holder);
    EXPECT_EQ(probe("data/b.dat"), STATUS_SUCCESS);
  }
}

// The look that confirms an answer, where it fails, gives its own failure
// and never the answer; a path that leads nowhere now is not found.
TEST_F(Seam, ALookAtThePathThatFailsGivesNoAnswer) {
  expect_each_fault(fake.pathStatErrno, make_file("a.dat"),
                    {
                        {"no permission", EACCES, STATUS_PERMISSION_DENIED},
                        {"refused", EPERM, STATUS_PERMISSION_DENIED},
                        {"input or output", EIO, STATUS_IO_ERROR},
                        {"gone", ENOENT, STATUS_FILE_NOT_FOUND},
                    });
}

// A child made without the fork handlers inherits the kept directory's
// number, and may close it and be given it again for a directory of its own:
// the library does not look in that directory for the path's file, and does
// not close what is not its own.
TEST_F(Seam, AKeptNumberGivenToAnotherDirectoryIsNeitherUsedNorClosed) {
  const std::string file = make_file("a.dat");
  ASSERT_EQ(mkdir((dir + "/other").c_str(), 0755), 0);
  const struct {
    const char* why;
    bool otherHasTheName;
  } rows[] = {
      {"the other directory has no such name", false},
      {"the other directory has a free file of that name", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    if (row.otherHasTheName) make_file("other/a.dat");
    client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
    EXPECT_EQ(probe(file), STATUS_SUCCESS);
    const int kept = fake.directoryFd;
    fake.processId = getpid() + 1;
    ASSERT_EQ(close(kept), 0);
    const int mine = open((dir + "/other").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(mine, kept) << "the number is given again";
    const int holder = open(file.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    fake.closed.clear();
    EXPECT_EQ(probe(file), STATUS_FILE_IN_USE);
    EXPECT_EQ(std::count(fake.closed.begin(), fake.closed.end(), mine), 0) << "the child's own number was closed";
    client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
    fake.processId = 0;
    struct stat shown, other;
    ASSERT_EQ(fstat(mine, &shown), 0);
    ASSERT_EQ(stat((dir + "/other").c_str(), &other), 0);
    EXPECT_TRUE(shown.st_dev == other.st_dev && shown.st_ino == other.st_ino) << "the number is still the child's";
    close(holder);
    close(mine);
  }
}

// One directory is opened per directory part, and kept while the paths that
// follow have the same one; the directory that a path has come to name
// instead is opened then. A reset and a child made by fork open their own.
TEST_F(Seam, EachDirectoryIsOpenedOnceWhileItsFilesAreProbed) {
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  for (const char* name : {"a.dat", "b.dat", "c.dat", "sub/d.dat"})
    make_file(name);
  const struct {
    const char* path;
    int opensAfter;
  } rows[] = {
      {"/a.dat", 1}, {"/b.dat", 1}, {"/c.dat", 1}, {"/sub/d.dat", 2}, {"//a.dat", 3}, {"/a.dat", 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(probe(dir + row.path), STATUS_SUCCESS);
    EXPECT_EQ(fake.directoryOpens, row.opensAfter);
  }
  client_entry(OP_RESET, nullptr, nullptr, nullptr, nullptr, 255, 0);
  EXPECT_EQ(probe(dir + "/a.dat"), STATUS_SUCCESS);
  EXPECT_EQ(fake.directoryOpens, 5) << "a reset forgets the directory";

  const pid_t child = fork();
  if (child == 0) {
    const int opens = fake.directoryOpens;
    const bool answered = probe(dir + "/b.dat") == STATUS_SUCCESS;
    _exit(answered && fake.directoryOpens == opens + 1 ? 0 : 1);
  }
  int waited = 0;
  ASSERT_EQ(waitpid(child, &waited, 0), child);
  EXPECT_TRUE(WIFEXITED(waited) && WEXITSTATUS(waited) == 0) << "the child opened a directory of its own";
  EXPECT_EQ(probe(dir + "/c.dat"), STATUS_SUCCESS);
  EXPECT_EQ(fake.directoryOpens, 5) << "the parent keeps its own";

  // The name may come to mean another directory, which is opened then.
  ASSERT_EQ(rename(dir.c_str(), (dir + ".moved").c_str()), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  make_file("c.dat");
  EXPECT_EQ(probe(dir + "/c.dat"), STATUS_SUCCESS);
  EXPECT_EQ(fake.directoryOpens, 6) << "the directory that the name means now was opened";
  std::filesystem::remove_all(dir + ".moved");
}

// A directory that cannot be opened gives the open's failure, and is tried
// again for the next path.
TEST_F(Seam, ADirectoryThatCannotBeOpened) {
  expect_each_fault(fake.directoryErrno, make_file("a.dat"),
                    {
                        {"no descriptor left", EMFILE, STATUS_NO_HANDLES},
                        {"none left in the system", ENFILE, STATUS_NO_HANDLES},
                        {"no search permission", EACCES, STATUS_PERMISSION_DENIED},
                        {"gone", ENOENT, STATUS_FILE_NOT_FOUND},
                    });
}

// Without /proc a link cannot be followed safely, and is not followed at all;
// a regular file needs no /proc. Out of descriptors, /proc is there all the
// same, and the status says what was missing.
TEST_F(Seam, LinksWhereProcCannotBeOpened) {
  const std::string file = make_file("a.dat");
  const std::string link = dir + "/link.dat";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  expect_each_fault(fake.procErrno, link,
                    {
                        {"no /proc", ENOENT, STATUS_LINK_NOT_FOLLOWED},
                        {"no permission", EACCES, STATUS_LINK_NOT_FOLLOWED},
                        {"no descriptor left", EMFILE, STATUS_NO_HANDLES},
                        {"none left in the system", ENFILE, STATUS_NO_HANDLES},
                    },
                    file);
}

// A child made without the fork handlers has its parent's /proc/self/fd,
// which lists the parent's descriptors: it opens its own, and leaves the
// inherited number alone, as it may be the child's own by now.
TEST_F(Seam, ProcIsOpenedAgainInAnotherProcess) {
  const std::string file = make_file("a.dat");
  const std::string link = dir + "/link.dat";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(probe(link), STATUS_SUCCESS);
  EXPECT_EQ(probe(link), STATUS_SUCCESS);
  EXPECT_EQ(fake.procOpens, 1);
  const int inherited = fake.procFd;
  fake.processId = getpid() + 1;
  fake.closed.clear();
  EXPECT_EQ(probe(link), STATUS_SUCCESS);
  EXPECT_EQ(fake.procOpens, 2);
  EXPECT_EQ(probe(link), STATUS_SUCCESS);
  EXPECT_EQ(fake.procOpens, 2) << "and keeps that one";
  EXPECT_EQ(std::count(fake.closed.begin(), fake.closed.end(), inherited), 0) << "the inherited number was closed";
  close(inherited);
}

}  // namespace
