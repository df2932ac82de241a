// Data files that reach the machine by more than one way, run end to end:
// through an overlay, whose files are also opened in its layers and through
// other overlays of the same layers; through a bind mount, which is the same
// file system seen at another place; and from a real Samba server on the
// loopback, whose clients' opens the server holds on their behalf.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

std::string summary(int noUsers, int usersActive) {
  return "\nFiles With No Users: " + std::to_string(noUsers) +
         "\nFiles With Users Active: " + std::to_string(usersActive) + "\n";
}

std::string free_line(const std::string& path) { return "File " + path + " has no users.\n"; }
std::string busy_line(const std::string& path) { return "File " + path + " has users active.\n"; }
std::string failure_line(const std::string& path, int status) {
  return "Unable to Open File " + path + " - " + std::to_string(status) + "!\n";
}

Result run_command(const std::vector<std::string>& args) {
  Launch launch;
  launch.argv = {DRAVOLIN_PATH};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return run_process(launch);
}

class SharedFiles : public ::testing::Test {
 protected:
  std::string dir;
  std::vector<Holder> holders;
  std::vector<std::string> mounts;   // undone in reverse order

  void SetUp() override { dir = make_scratch_dir(); }
  void TearDown() override {
    for (Holder& h : holders)
      stop_holder(h);
    for (auto m = mounts.rbegin(); m != mounts.rend(); ++m)
      if (umount2(m->c_str(), MNT_DETACH) != 0)
        ADD_FAILURE() << "could not unmount " << *m << ": " << strerror(errno);
    remove_tree(dir);
  }

  std::string make_dir(const std::string& name) {
    const std::string path = dir + "/" + name;
    if (mkdir(path.c_str(), 0755) != 0)
      ADD_FAILURE() << path << ": " << strerror(errno);
    return path;
  }

  // Mounts an overlay of lower with an upper and a work directory of its
  // own; the error of mount(2), or 0.
  int mount_overlay(const std::string& lower, const std::string& name) {
    const std::string upper = make_dir(name + "-upper");
    const std::string work = make_dir(name + "-work");
    const std::string point = make_dir(name);
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", point.c_str(), "overlay", 0, options.c_str()) != 0)
      return errno;
    mounts.push_back(point);
    return 0;
  }
};

// A lease taken through an overlay sits on the overlay's own inode, and an
// open made beside it does not break it: in the layer below, through a
// second overlay of the same layer (another container of the same image), or
// in the upper layer. No file of an overlay is vouched for, then, held or not.
TEST_F(SharedFiles, AnOverlayIsNeverVouchedFor) {
  const std::string lower = make_dir("lower");
  make_file(lower + "/low.dat");
  make_file(lower + "/free.dat");
  if (const int error = mount_overlay(lower, "m1"); error != 0)
    GTEST_SKIP() << "an overlay cannot be mounted here: " << strerror(error) << " (needs root and overlayfs)";
  ASSERT_EQ(mount_overlay(lower, "m2"), 0);
  const std::string m1 = dir + "/m1";
  make_file(m1 + "/up.dat");   // copied to m1's upper layer
  ASSERT_EQ(access((dir + "/m1-upper/up.dat").c_str(), F_OK), 0);

  const struct {
    const char* held;
    std::string heldPath;      // empty: nothing held
    std::string probed;
  } rows[] = {
      {"in the lower layer", lower + "/low.dat", m1 + "/low.dat"},
      {"through another overlay of the same layer", dir + "/m2/low.dat", m1 + "/low.dat"},
      {"in the upper layer, by a process on the host", dir + "/m1-upper/up.dat", m1 + "/up.dat"},
      {"through the same overlay", m1 + "/low.dat", m1 + "/low.dat"},
      {"nowhere", "", m1 + "/free.dat"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.held);
    Holder holder;
    if (!row.heldPath.empty())
      holder = start_plain_opener(row.heldPath);
    Result r = run_command({row.probed});
    EXPECT_EQ(r.out, failure_line(row.probed, 96) + summary(0, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    if (!row.heldPath.empty())
      stop_holder(holder);
  }
}

// A bind mount shows the file system's own files, whose every opener the
// lease sees: a container's data in a volume gets real answers, whichever
// side holds the file.
TEST_F(SharedFiles, ABindMountGetsRealAnswers) {
  const std::string tree = make_dir("tree");
  const std::string volume = make_dir("volume");
  for (const char* name : {"host.dat", "inside.dat", "free.dat"})
    make_file(tree + "/" + name);
  if (mount(tree.c_str(), volume.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "a bind mount cannot be made here: " << strerror(errno) << " (needs root)";
  mounts.push_back(volume);
  holders.push_back(start_plain_opener(tree + "/host.dat"));
  holders.push_back(start_plain_opener(volume + "/inside.dat"));

  Result r = run_command({volume + "/host.dat", volume + "/inside.dat", volume + "/free.dat", tree + "/inside.dat"});
  EXPECT_EQ(r.out, busy_line(volume + "/host.dat") + busy_line(volume + "/inside.dat") +
                       free_line(volume + "/free.dat") + busy_line(tree + "/inside.dat") + summary(1, 3));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// ---------------------------------------------------------------------------
// A real Samba server on the loopback

double seconds_now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A TCP port on 127.0.0.1 that nobody listens on just now.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<struct sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (s >= 0)
    close(s);
  return port;
}

bool accepts_connections(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = s >= 0 && connect(s, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  if (s >= 0)
    close(s);
  return connected;
}

// What a command line writes on standard output; its standard error goes to
// the test's.
std::string output_of(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    text.append(buffer, n);
  pclose(pipe);
  return text;
}

// A child with standard input from a pipe held by this process and its output
// into a file; -1 for the pipe when it could not be started.
struct Child {
  pid_t pid = -1;
  int input = -1;
};

Child start_child(const std::vector<std::string>& argv, const std::string& log, bool ownSession) {
  Child child;
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0)
    return child;
  child.pid = fork();
  if (child.pid == 0) {
    // smbd signals its whole process group when it shuts down; in a session
    // of its own, that group is smbd's alone.
    if (ownSession)
      setsid();
    dup2(in[0], 0);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  child.input = in[1];
  return child;
}

// Ends the child: its input closed, then SIGTERM after grace seconds, then
// SIGKILL. Returns whether it ended before SIGKILL was needed.
bool end_child(Child& child, double grace) {
  if (child.pid <= 0)
    return true;
  if (child.input >= 0)
    close(child.input);
  child.input = -1;
  bool ended = false;
  for (double until = seconds_now() + grace; !ended && seconds_now() < until; usleep(20000))
    ended = waitpid(child.pid, nullptr, WNOHANG) == child.pid;
  if (!ended) {
    kill(child.pid, SIGTERM);
    for (double until = seconds_now() + 10; !ended && seconds_now() < until; usleep(20000))
      ended = waitpid(child.pid, nullptr, WNOHANG) == child.pid;
  }
  if (!ended) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
  child.pid = -1;
  return ended;
}

bool installed(const char* program) { return access(program, X_OK) == 0; }

class SambaServer : public SharedFiles {
 protected:
  std::string state;        // the server's configuration, state and logs
  std::string share;        // the shared directory
  int port = 0;
  Child server;
  std::vector<Child> clients;

  void TearDown() override {
    for (Child& c : clients)
      end_child(c, 10);
    if (server.pid > 0) {
      kill(server.pid, SIGTERM);
      end_child(server, 10);
    }
    SharedFiles::TearDown();
  }

  std::string configuration() const { return state + "/smb.conf"; }

  // Writes a scratch configuration: a port of its own on the loopback,
  // every directory the server writes in the scratch tree, and one share
  // that guests may use.
  void write_configuration() {
    std::ofstream conf(configuration());
    conf << "[global]\n"
         << "  server role = standalone server\n"
         << "  smb ports = " << port << "\n"
         << "  interfaces = 127.0.0.1\n"
         << "  bind interfaces only = yes\n"
         << "  disable netbios = yes\n"
         << "  private dir = " << state << "/private\n"
         << "  lock directory = " << state << "/lock\n"
         << "  state directory = " << state << "/state\n"
         << "  cache directory = " << state << "/cache\n"
         << "  pid directory = " << state << "/pid\n"
         << "  ncalrpc dir = " << state << "/ncalrpc\n"
         << "  log file = " << state << "/log.%m\n"
         << "  map to guest = Bad User\n"
         << "  load printers = no\n"
         << "  printcap name = /dev/null\n"
         << "  disable spoolss = yes\n"
         << "[data]\n"
         << "  path = " << share << "\n"
         << "  guest ok = yes\n"
         << "  read only = no\n";
  }

  // A client that opens the file on the share and keeps it open until its
  // input closes.
  void open_from_client(const std::string& name) {
    clients.push_back(start_child({"/usr/bin/smbclient", "//127.0.0.1/data", "-p", std::to_string(port), "-N",
                                   "--configfile=" + configuration()},
                                  state + "/client.log", false));
    const std::string command = "open " + name + "\n";
    ASSERT_EQ(write(clients.back().input, command.data(), command.size()), static_cast<ssize_t>(command.size()));
  }

  // The server's table of open files, as smbstatus gives it.
  std::string locked_files() {
    return output_of("/usr/bin/smbstatus -L --configfile='" + configuration() + "' 2>/dev/null");
  }

  // Waits, for 30 seconds at most, until the table shows every name open, or
  // none of them when open is false.
  bool wait_for_table(const std::vector<std::string>& names, bool open) {
    for (double until = seconds_now() + 30; seconds_now() < until; usleep(50000)) {
      const std::string table = locked_files();
      bool all = true;
      for (const std::string& name : names)
        all = all && (table.find(" " + name + " ") != std::string::npos) == open;
      if (all)
        return true;
    }
    return false;
  }
};

// Files that clients of the server have open are in use on the server, for
// as long as the clients have them; afterwards they are free again.
TEST_F(SambaServer, FilesOpenFromClientsAreInUseOnTheServer) {
  if (!installed("/usr/sbin/smbd") || !installed("/usr/bin/smbclient") || !installed("/usr/bin/smbstatus"))
    GTEST_SKIP() << "samba and smbclient are not installed (scripts/test installs them)";
  if (geteuid() != 0)
    GTEST_SKIP() << "smbd runs as root to serve guests";
  state = make_dir("samba");
  share = make_dir("share");
  for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc"})
    make_dir(std::string("samba/") + sub);
  for (const char* name : {"a.dat", "b.dat", "c.dat", "d.dat"}) {
    make_file(share + "/" + name);
    ASSERT_EQ(chmod((share + "/" + name).c_str(), 0666), 0);
  }
  port = free_port();
  ASSERT_NE(port, 0);
  write_configuration();
  server = start_child({"/usr/sbin/smbd", "--foreground", "--no-process-group", "--debug-stdout", "-d", "1",
                        "--configfile=" + configuration()},
                       state + "/smbd.log", true);
  bool listening = false;
  for (double until = seconds_now() + 30; !listening && seconds_now() < until; usleep(50000))
    listening = accepts_connections(port);
  ASSERT_TRUE(listening) << "smbd did not listen on port " << port << ":\n" << read_file(state + "/smbd.log");

  // Two clients: one holds a.dat and c.dat, the other c.dat too.
  open_from_client("a.dat");
  ASSERT_EQ(write(clients.back().input, "open c.dat\n", 11), 11);
  open_from_client("c.dat");
  ASSERT_TRUE(wait_for_table({"a.dat", "c.dat"}, true)) << locked_files() << read_file(state + "/client.log");

  // Over the share's directory, in whatever order it lists its files; then
  // file by file.
  const std::string spec = share + "/*.dat";
  Result r = run_command({spec, "/U", "/S"});
  EXPECT_EQ(r.out, "\nFiles With Users Active: 2\n");
  EXPECT_EQ(r.status, 2);
  r = run_command({share + "/a.dat", share + "/b.dat", share + "/c.dat", share + "/d.dat"});
  EXPECT_EQ(r.out, busy_line(share + "/a.dat") + free_line(share + "/b.dat") + busy_line(share + "/c.dat") +
                       free_line(share + "/d.dat") + summary(2, 2));

  // The first client goes: c.dat is still held by the second.
  EXPECT_TRUE(end_child(clients[0], 20));
  ASSERT_TRUE(wait_for_table({"a.dat"}, false)) << locked_files();
  r = run_command({share + "/a.dat", share + "/c.dat"});
  EXPECT_EQ(r.out, free_line(share + "/a.dat") + busy_line(share + "/c.dat") + summary(1, 1));

  EXPECT_TRUE(end_child(clients[1], 20));
  ASSERT_TRUE(wait_for_table({"a.dat", "c.dat"}, false)) << locked_files();
  r = run_command({spec, "/N", "/S"});
  EXPECT_EQ(r.out, "\nFiles With No Users: 4\n");
  EXPECT_EQ(r.status, 4);
}

}  // namespace
