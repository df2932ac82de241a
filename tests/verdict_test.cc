// Whose "has no users" can be trusted, run end to end: the command as root,
// as the files' owner and as another user, over files held open in every way
// another program can hold one; on a FUSE mount whose files are also opened
// beside it; and stopped again and again in the middle of a walk.

#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

constexpr uid_t kOwner = 4242;    // an unprivileged user who owns the files
constexpr uid_t kOther = 65534;   // nobody: neither the owner nor root

std::string summary(int noUsers, int usersActive) {
  return "\nFiles With No Users: " + std::to_string(noUsers) +
         "\nFiles With Users Active: " + std::to_string(usersActive) + "\n";
}

class Verdict : public ::testing::Test {
 protected:
  std::string dir;
  std::vector<Holder> holders;
  std::string mountPoint;   // a FUSE mount to undo, if any

  void SetUp() override { dir = make_scratch_dir(); }
  void TearDown() override {
    for (Holder& h : holders)
      stop_holder(h);
    if (!mountPoint.empty() && system(("umount '" + mountPoint + "'").c_str()) != 0)
      ADD_FAILURE() << "could not unmount " << mountPoint;
    remove_tree(dir);
  }

  Result run_as(uid_t uid, const std::string& command, const std::vector<std::string>& args) {
    Launch launch;
    launch.argv = {command};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.uid = uid;
    launch.gid = uid;
    return run_process(launch);
  }
};

// The file's owner and root may take a write lease, which sees every other
// opener, and get the exact answer. Anyone else learns only of the files that
// a user of the client library holds; every other file is 94, free or not,
// since a free file and one held by any other program look the same to them.
TEST_F(Verdict, OnlyWhoMayLeaseAFileHearsThatItIsFree) {
  const std::vector<std::string> names = {"free.dat", "held.dat", "read.dat", "written.dat", "mapped.dat"};
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    paths.push_back(dir + "/" + name);
    make_file(paths.back());
    ASSERT_EQ(chown(paths.back().c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chmod(paths.back().c_str(), 0644), 0);
  }
  holders.push_back(start_holder({paths[1]}));
  holders.push_back(start_plain_opener(paths[2]));
  holders.push_back(start_plain_opener(paths[3], true));
  holders.push_back(start_mapper(paths[4]));
  const std::string bin = copy_programs_for_other_users(dir);

  const std::string exact = "File " + paths[0] + " has no users.\n" + "File " + paths[1] + " has users active.\n" +
                            "File " + paths[2] + " has users active.\n" + "File " + paths[3] +
                            " has users active.\n" + "File " + paths[4] + " has users active.\n" + summary(1, 4);
  const std::string unknowing = "Unable to Open File " + paths[0] + " - 94!\n" + "File " + paths[1] +
                                " has users active.\n" + "Unable to Open File " + paths[2] + " - 94!\n" +
                                "Unable to Open File " + paths[3] + " - 94!\n" + "Unable to Open File " + paths[4] +
                                " - 94!\n" + summary(0, 1);
  const struct {
    const char* runner;
    uid_t uid;
    std::string out;
  } rows[] = {
      {"root", 0, exact},
      {"the files' owner", kOwner, exact},
      {"another user", kOther, unknowing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.runner);
    Result r = run_as(row.uid, bin + "/dravolin", paths);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// On a FUSE mount a lease sees only the openers that come through the mount;
// the same files are opened beside it, through the tree that it shows. No
// file there is vouched for, the held one least of all.
TEST_F(Verdict, AFuseMountIsNeverVouchedFor) {
  if (access("/dev/fuse", F_OK) != 0)
    GTEST_SKIP() << "this machine has no /dev/fuse, so no FUSE file system can be mounted here";
  if (system("command -v bindfs >/dev/null") != 0)
    GTEST_SKIP() << "bindfs is not installed (scripts/test installs it)";
  const std::string tree = dir + "/tree";
  const std::string mount = dir + "/mnt";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
  make_file(tree + "/held.dat");
  make_file(tree + "/free.dat");
  ASSERT_EQ(system(("bindfs '" + tree + "' '" + mount + "'").c_str()), 0);
  mountPoint = mount;
  holders.push_back(start_plain_opener(tree + "/held.dat"));

  Result r = run_as(0, DRAVOLIN_PATH, {mount + "/held.dat", mount + "/free.dat", tree + "/held.dat"});
  EXPECT_EQ(r.out, "Unable to Open File " + mount + "/held.dat - 96!\n" + "Unable to Open File " + mount +
                       "/free.dat - 96!\n" + "File " + tree + "/held.dat has users active.\n" + summary(0, 1));
  EXPECT_EQ(r.status, 0);
}

// The job-control stops that a program can hold back: Ctrl-Z's, and those
// that a terminal sends a background job that reads it or writes to it. Any
// of them may also come from kill, at any moment.
const int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// What the stops of one signal found.
struct Stops {
  int taken = 0;       // stops that the command took
  int filesHeld = 0;   // of them, those that found it holding a file
  int otherKind = 0;   // of them, those reported as a stop by another signal
};

// One walk over dir, stopped again and again until it ends: each time by one
// of the stop signals, drawn at random, sent at a random moment after the
// last continue. Counts, for each signal, the stops and those that found the
// command holding a file.
struct StoppedWalk {
  Stops bySignal[3];
  std::string out;
  int status = -1;
};

// Waits until the process has stopped or ended, for 30 seconds at most;
// false when it has done neither by then.
bool wait_for_stop_or_end(pid_t pid, int* waited) {
  for (int polls = 0; polls < 300000; ++polls) {
    pid_t got = waitpid(pid, waited, WUNTRACED | WNOHANG);
    if (got == pid)
      return true;
    if (got < 0)
      return false;
    usleep(100);
  }
  return false;
}

// Spins for up to 200 microseconds, a random time: a sleep would always
// last longer than the walk takes over a few files.
void wait_a_random_moment(std::mt19937& random) {
  std::uniform_int_distribution<long> delay(0, 200000);
  long wait = delay(random);
  timespec from, now;
  clock_gettime(CLOCK_MONOTONIC, &from);
  do
    clock_gettime(CLOCK_MONOTONIC, &now);
  while ((now.tv_sec - from.tv_sec) * 1000000000L + (now.tv_nsec - from.tv_nsec) < wait);
}

StoppedWalk walk_stopping_again_and_again(const std::string& dir, std::mt19937& random) {
  StoppedWalk walk;
  Launch launch;
  launch.argv = {DRAVOLIN_PATH, dir + "/*.dat", "/S"};
  // A process group of its own within this session: one that is orphaned
  // ignores the stop signals.
  launch.newProcessGroup = true;
  // Under the sanitizers, the leak check at exit holds the process's threads
  // under ptrace, and a stop that arrives then leaves the check waiting for
  // ever. Leaks are looked for in every other run of the command.
  launch.env = {"ASAN_OPTIONS=detect_leaks=0"};
  Running running = start_process(launch);
  std::uniform_int_distribution<size_t> pick(0, 2);
  for (;;) {
    size_t which = pick(random);
    if (kill(running.pid, kStopSignals[which]) != 0)
      break;
    int waited;
    if (!wait_for_stop_or_end(running.pid, &waited)) {
      ADD_FAILURE() << "the command neither stopped nor ended";
      kill(running.pid, SIGKILL);
      waitpid(running.pid, nullptr, 0);
      close(running.out);
      close(running.err);
      return walk;
    }
    if (WIFSIGNALED(waited))
      break;
    if (WIFEXITED(waited)) {
      walk.status = WEXITSTATUS(waited);
      break;
    }
    Stops& stops = walk.bySignal[which];
    ++stops.taken;
    if (holds_file_lock(running.pid))
      ++stops.filesHeld;
    if (WSTOPSIG(waited) != kStopSignals[which])
      ++stops.otherKind;
    kill(running.pid, SIGCONT);
    wait_a_random_moment(random);
  }
  char buffer[4096];
  for (ssize_t n; (n = read(running.out, buffer, sizeof buffer)) > 0;)
    walk.out.append(buffer, static_cast<size_t>(n));
  close(running.out);
  close(running.err);
  return walk;
}

// While the command holds a write lease on a file, every other open of that
// file waits, up to the kernel's lease-break-time; while it holds the
// exclusive flock, from the probe's open to its close, every other user of
// the client library is refused. A stop must therefore never find it holding
// either, whichever signal brought it and whenever it came. Walks are
// stopped and continued, by SIGTSTP, SIGTTIN and SIGTTOU at random, until
// they have been stopped a few thousand times, and each time the kernel's
// table of locks must show neither a lease nor a flock of the command's; and
// the stop must be the signal's own, as a shell reports it. (With SIGTSTP
// alone held back, over a third of the stops by SIGTTIN or SIGTTOU found a
// flock held, whether or not the client library blocked the stop signals
// around its lease.)
TEST_F(Verdict, NoStopLeavesALeaseOrAFlockHeld) {
  constexpr int kFiles = 20000;
  constexpr int kStops = 3000;
  for (int i = 0; i < kFiles; ++i)
    make_file(dir + "/f" + std::to_string(i) + ".dat");
  std::random_device seed;
  unsigned seedValue = seed();
  SCOPED_TRACE("seed " + std::to_string(seedValue));
  std::mt19937 random(seedValue);
  Stops bySignal[3];
  int stops = 0;
  for (int walks = 0; walks < 60 && stops < kStops; ++walks) {
    StoppedWalk walk = walk_stopping_again_and_again(dir, random);
    ASSERT_EQ(walk.out, summary(kFiles, 0));
    ASSERT_EQ(walk.status, 0);
    for (int i = 0; i < 3; ++i) {
      bySignal[i].taken += walk.bySignal[i].taken;
      bySignal[i].filesHeld += walk.bySignal[i].filesHeld;
      bySignal[i].otherKind += walk.bySignal[i].otherKind;
      stops += walk.bySignal[i].taken;
    }
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(strsignal(kStopSignals[i]));
    EXPECT_EQ(bySignal[i].filesHeld, 0) << "of " << bySignal[i].taken << " stops";
    EXPECT_EQ(bySignal[i].otherKind, 0) << "of " << bySignal[i].taken << " stops";
    EXPECT_GE(bySignal[i].taken, kStops / 10) << "too few stops to show anything";
  }
}

// A stop signal that the command was started with ignored stays ignored:
// whoever started it so has said that it must not stop. Sent again and again
// during a walk, it never stops the command.
TEST_F(Verdict, AStopSignalIgnoredAtTheStartNeverStopsTheCommand) {
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i)
    make_file(dir + "/f" + std::to_string(i) + ".dat");
  const struct {
    int signo;
    const char* name;   // as the shell's trap names it
  } rows[] = {{SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"}, {SIGTTOU, "TTOU"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Launch launch;
    launch.argv = {"/bin/sh", "-c", "trap '' " + std::string(row.name) + "; exec \"$0\" \"$@\"", DRAVOLIN_PATH,
                   dir + "/*.dat", "/S"};
    launch.newProcessGroup = true;
    launch.env = {"ASAN_OPTIONS=detect_leaks=0"};
    char program[PATH_MAX] = "", command[PATH_MAX] = "";
    ASSERT_NE(realpath(DRAVOLIN_PATH, command), nullptr);
    Running running = start_process(launch);
    // Sent before the shell has ignored it, the signal would stop the shell.
    const std::string exe = "/proc/" + std::to_string(running.pid) + "/exe";
    for (int polls = 0; polls < 100000 && strcmp(program, command) != 0; ++polls) {
      ssize_t n = readlink(exe.c_str(), program, sizeof program - 1);
      program[n > 0 ? n : 0] = 0;
      usleep(100);
    }
    int sent = 0, stopped = 0, waited = 0;
    for (;;) {
      kill(running.pid, row.signo);
      ++sent;
      pid_t got = waitpid(running.pid, &waited, WUNTRACED | WNOHANG);
      if (got == running.pid && WIFSTOPPED(waited)) {
        ++stopped;
        kill(running.pid, SIGCONT);
      } else if (got != 0) {
        break;
      }
      usleep(200);
    }
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(running.out, buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<size_t>(n));
    close(running.out);
    close(running.err);
    EXPECT_EQ(stopped, 0) << "of " << sent << " signals";
    EXPECT_GE(sent, 10) << "too few signals to show anything";
    EXPECT_TRUE(WIFEXITED(waited) && WEXITSTATUS(waited) == 0);
    EXPECT_EQ(out, summary(kFiles, 0));
  }
}

}  // namespace
