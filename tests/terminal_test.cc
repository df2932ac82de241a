// The console, through a pseudo-terminal that is the command's controlling
// terminal: Esc and other keys, where keys are read at all, the terminal's
// modes after every way out and around every stop, and what a name may put
// on the screen.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// The session leader's side of a shell's fg: SIGUSR1 makes the job the
// terminal's foreground and continues it.
int leaderTerminal = -1;
pid_t leaderJob = -1;
void bring_job_to_foreground(int) {
  tcsetpgrp(leaderTerminal, leaderJob);
  kill(-leaderJob, SIGCONT);
}

// Where the job's standard output or standard error goes.
enum class Stream {
  File,       // a regular file, read after the end
  Terminal,   // the pseudo-terminal: what the command shows on the screen
  Pipe,       // a pipe, read by the test
  Socket,     // one end of a socket pair, read by the test
  Null,       // /dev/null
};

struct TerminalRun {
  pid_t leader = -1;   // the session leader, standing in for a shell
  pid_t job = -1;      // the command, or the shell that runs a pipeline
  int out = -1;        // the command's standard output, where the test reads it
  int err = -1;        // its standard error, likewise
  int events = -1;     // what the leader sees of the job: "S" stopped, "X<status>" ended
  std::string ended;   // "X<status>", once read from events
};

class Terminal : public ::testing::Test {
 protected:
  int master = -1;
  int slave = -1;
  termios initial{};
  std::string dir;       // the data files
  std::string io;        // the job's standard streams, where they are files
  std::string screen;    // what the command wrote on the terminal, read so far
  std::vector<std::string> files;
  bool controllingTerminal = true;   // whether the job's session has the terminal

  void SetUp() override {
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct winsize size = {24, 80, 0, 0};
    ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &size), 0);
    ASSERT_EQ(tcgetattr(slave, &initial), 0);
    ASSERT_TRUE(initial.c_lflag & ICANON);
    ASSERT_TRUE(initial.c_lflag & ECHO);
    dir = make_scratch_dir();
    io = make_scratch_dir();
  }
  void TearDown() override {
    close(master);
    close(slave);
    remove_tree(dir);
    remove_tree(io);
  }

  void make_files(int count) {
    files.clear();
    for (int i = 0; i < count; ++i) {
      files.push_back(dir + "/f" + std::to_string(i) + ".dat");
      make_file(files.back());
    }
  }

  // The descriptor that the job gets for a stream, and where the test reads
  // it (-1 where it does not).
  int open_stream(Stream kind, const std::string& file, int* testEnd) {
    *testEnd = -1;
    int ends[2];
    switch (kind) {
    case Stream::File:
      return open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    case Stream::Terminal:
      return dup(slave);
    case Stream::Pipe:
      if (pipe(ends) != 0)
        abort();
      *testEnd = ends[0];
      return ends[1];
    case Stream::Socket:
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        abort();
      *testEnd = ends[0];
      return ends[1];
    case Stream::Null:
      return open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    abort();
  }

  // Starts the command as a job of a session whose controlling terminal is
  // the pseudo-terminal. The session leader stands in for a shell: it puts
  // the job in a process group of its own and, unless background is set,
  // makes that group the terminal's foreground. (A group whose parent is in
  // another session is orphaned, and the kernel then discards stop signals.)
  // The job's standard input is /dev/null: keys come from the terminal.
  TerminalRun start(const std::vector<std::string>& args, bool background = false, Stream out = Stream::File,
                    Stream err = Stream::File) {
    std::vector<std::string> argv = {DRAVOLIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_job(argv, background, out, err);
  }

  TerminalRun start_job(const std::vector<std::string>& argv, bool background, Stream out, Stream err,
                        const std::vector<std::string>& env = {}) {
    TerminalRun run;
    int jobOut = open_stream(out, io + "/stdout", &run.out);
    int jobErr = open_stream(err, io + "/stderr", &run.err);
    int events[2], go[2];
    if (jobOut < 0 || jobErr < 0 || pipe(events) || pipe(go))
      abort();
    run.leader = fork();
    if (run.leader == 0) {
      setsid();
      if (controllingTerminal)
        ioctl(slave, TIOCSCTTY, 0);
      signal(SIGTTOU, SIG_IGN);
      pid_t job = fork();
      if (job == 0) {
        setpgid(0, 0);
        char ready;
        if (read(go[0], &ready, 1) != 1)
          _exit(126);
        signal(SIGTTOU, SIG_DFL);
        // SIGQUIT and the other signals that dump core would leave a core
        // file behind.
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(jobOut, 1);
        dup2(jobErr, 2);
        for (int fd = 3; fd < 1024; ++fd)
          close(fd);
        for (const std::string& e : env)
          putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> jobArgv;
        for (const std::string& a : argv)
          jobArgv.push_back(const_cast<char*>(a.c_str()));
        jobArgv.push_back(nullptr);
        execv(jobArgv[0], jobArgv.data());
        _exit(127);
      }
      setpgid(job, job);
      if (!background)
        tcsetpgrp(slave, job);
      leaderTerminal = slave;
      leaderJob = job;
      signal(SIGUSR1, bring_job_to_foreground);
      if (write(go[1], "g", 1) != 1 || write(events[1], &job, sizeof job) != sizeof job)
        _exit(1);
      for (;;) {
        int status = 0;
        if (waitpid(job, &status, WUNTRACED) != job)
          _exit(1);
        if (WIFSTOPPED(status)) {
          if (write(events[1], "S", 1) != 1)
            _exit(1);
          continue;
        }
        std::string ended = "X" + std::to_string(status);
        if (write(events[1], ended.data(), ended.size()) < 0)
          _exit(1);
        _exit(0);
      }
    }
    close(jobOut);
    close(jobErr);
    close(events[1]);
    close(go[0]);
    close(go[1]);
    run.events = events[0];
    if (read(run.events, &run.job, sizeof run.job) != sizeof run.job)
      abort();
    return run;
  }

  static std::string drain(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
  }

  // Reads what the terminal has for the test, waiting up to timeout
  // milliseconds for the first of it; false when nothing came.
  bool read_screen(int timeout) {
    struct pollfd pfd = {master, POLLIN, 0};
    if (poll(&pfd, 1, timeout) <= 0)
      return false;
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0)
      return false;
    screen.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Waits until the leader reports the job stopped; false when it ended, or
  // when nothing came in patience milliseconds (-1 waits for ever).
  static bool wait_for_stop(TerminalRun& run, int patience = -1) {
    struct pollfd pfd = {run.events, POLLIN, 0};
    if (poll(&pfd, 1, patience) == 0)
      return false;
    char c = 0;
    if (read(run.events, &c, 1) == 1 && c == 'S')
      return true;
    run.ended = std::string(1, c);
    return false;
  }

  struct Finished {
    std::string out, err;
    int status = -1, signal = 0;
    bool killed = false;   // whether it had to be killed, having not ended by itself
  };
  // Waits for the job's end, reading the terminal meanwhile: a job blocked
  // on a full terminal goes on only as the screen is read. A job waiting for
  // a key that never comes is killed after patience milliseconds without
  // anything to read; -1 waits for ever.
  Finished finish(TerminalRun& run, int patience = -1) {
    Finished f;
    if (run.out >= 0)
      f.out = drain(run.out);
    if (run.err >= 0)
      f.err = drain(run.err);
    for (;;) {
      struct pollfd fds[2] = {{run.events, POLLIN, 0}, {master, POLLIN, 0}};
      int ready = poll(fds, 2, f.killed ? -1 : patience);
      if (ready < 0)
        break;
      if (ready == 0) {
        kill(-run.job, SIGKILL);
        f.killed = true;
        continue;
      }
      if (fds[1].revents & POLLIN)
        read_screen(0);
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        char buffer[64];
        ssize_t n = read(run.events, buffer, sizeof buffer);
        if (n <= 0)
          break;
        run.ended.append(buffer, static_cast<size_t>(n));
      }
    }
    close(run.events);
    waitpid(run.leader, nullptr, 0);
    size_t end = run.ended.find('X');
    if (end != std::string::npos) {
      int status = std::stoi(run.ended.substr(end + 1));
      if (WIFEXITED(status))
        f.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status))
        f.signal = WTERMSIG(status);
    }
    if (f.out.empty())
      f.out = read_file(io + "/stdout");
    if (f.err.empty())
      f.err = read_file(io + "/stderr");
    return f;
  }

  // Waits until the command has taken the terminal out of line mode.
  void wait_for_walk_modes() {
    for (int i = 0; i < 2000; ++i) {
      termios now;
      tcgetattr(slave, &now);
      if (!(now.c_lflag & ICANON))
        return;
      usleep(5000);
    }
    FAIL() << "the command never set the walk's modes";
  }

  void type(const std::string& keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), (ssize_t)keys.size()); }

  bool modes_as_found() {
    termios now;
    tcgetattr(slave, &now);
    return same_modes(now, initial);
  }

  // Forgets what is on the screen and what was typed, and sets the modes
  // that the next run must leave as it found them.
  void clear_terminal() {
    tcsetattr(slave, TCSANOW, &initial);
    tcflush(slave, TCIOFLUSH);
    while (read_screen(0)) {
    }
    screen.clear();
  }

  // What the command wrote on the terminal, up to and including end.
  std::string screen_until(const std::string& end) {
    while (screen.find(end) == std::string::npos && read_screen(10000)) {
    }
    return screen;
  }

  // The terminal turns each "\n" into "\r\n" on the way out.
  static std::string on_screen(const std::string& text) {
    std::string shown;
    for (char c : text)
      shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return shown;
  }

  std::string lines_for(size_t first, size_t count) {
    std::string text;
    for (size_t i = first; i < first + count; ++i)
      text += "File " + files[i] + " has no users.\n";
    return text;
  }
};

TEST_F(Terminal, KeysTypedAheadAreTakenOneAFile) {
  struct Case {
    const char* title;
    std::string keys;
    size_t probedBeforeEscape;   // files probed before Esc ends the run; 5: no Esc
  } cases[] = {
      {"no key", "", 5},
      {"Esc before the first probe", "\x1b", 0},
      {"two other keys ahead of Esc", "ab\x1b", 2},
      {"an arrow key is one key, not Esc", "\x1b[A", 5},
      {"an arrow key ahead of Esc", "\x1bOB\x1b", 1},
      {"a key of several bytes is one key", "\xc3\xa9\x1b", 1},
      {"Esc pressed twice is Esc, not the start of a key", "a\x1b\x1b", 1},
  };
  make_files(5);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.title);
    clear_terminal();
    // Typed before the command starts: the keys wait in the terminal.
    type(k.keys);
    TerminalRun run = start(files);
    Finished f = finish(run);
    if (k.probedBeforeEscape == files.size()) {
      EXPECT_EQ(f.out, lines_for(0, 5) + "\nFiles With No Users: 5\nFiles With Users Active: 0\n");
      EXPECT_EQ(f.err, "");
      EXPECT_EQ(f.status, 0);
    } else {
      EXPECT_EQ(f.out, lines_for(0, k.probedBeforeEscape));
      EXPECT_EQ(f.err, "Dravolin Terminated Early.\n");
      EXPECT_EQ(f.status, 1);
    }
    EXPECT_TRUE(modes_as_found());
  }
}

// A program at the other end of a pipe or a socket may read the terminal
// itself, so the command takes no keys there, and leaves the modes alone.
// Where its streams go to the terminal, a file or /dev/null, nobody else
// reads keys for it: Esc typed ahead ends the run.
TEST_F(Terminal, KeysAreReadOnlyWhereNoOtherProgramMayReadThem) {
  struct Case {
    const char* title;
    Stream out, err;
    bool escapeTaken;
  } cases[] = {
      {"output to the terminal", Stream::Terminal, Stream::File, true},
      {"output to a file", Stream::File, Stream::File, true},
      {"output to /dev/null, errors to the terminal", Stream::Null, Stream::Terminal, true},
      {"output into a pipe", Stream::Pipe, Stream::File, false},
      {"output into a socket", Stream::Socket, Stream::File, false},
      {"errors into a pipe", Stream::File, Stream::Pipe, false},
  };
  make_files(3);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.title);
    clear_terminal();
    type("\x1b");
    TerminalRun run = start(files, false, k.out, k.err);
    Finished f = finish(run);
    EXPECT_EQ(f.status, k.escapeTaken ? 1 : 0);
    EXPECT_TRUE(modes_as_found());
    termios raw = initial;
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    struct pollfd waiting = {slave, POLLIN, 0};
    char c = 0;
    EXPECT_EQ(poll(&waiting, 1, 0) == 1 && read(slave, &c, 1) == 1 && c == '\x1b', !k.escapeTaken)
        << "the Esc is still waiting";
    tcsetattr(slave, TCSANOW, &initial);
  }
}

// Every signal that ends the process by default, sent in the middle of the
// walk: the terminal's modes are put back, and the process still ends by that
// signal, as the shell and a core file would show. The command writes to the
// terminal, which the test does not read until the end, so that it blocks on
// a full terminal in the middle of the walk, with the walk's modes in force.
TEST_F(Terminal, FatalSignalsRestoreTheModesAndStillEndTheProcess) {
  make_files(3000);
  struct Case {
    const char* key;   // typed at the terminal; null: the signal is sent
    int signal;
  } cases[] = {
      {"\x03", SIGINT},     {"\x1c", SIGQUIT},    {nullptr, SIGHUP},    {nullptr, SIGINT},
      {nullptr, SIGQUIT},   {nullptr, SIGILL},    {nullptr, SIGTRAP},   {nullptr, SIGABRT},
      {nullptr, SIGBUS},    {nullptr, SIGFPE},    {nullptr, SIGUSR1},   {nullptr, SIGSEGV},
      {nullptr, SIGUSR2},   {nullptr, SIGPIPE},   {nullptr, SIGALRM},   {nullptr, SIGTERM},
      {nullptr, SIGSTKFLT}, {nullptr, SIGXCPU},   {nullptr, SIGXFSZ},   {nullptr, SIGVTALRM},
      {nullptr, SIGPROF},   {nullptr, SIGIO},     {nullptr, SIGPWR},    {nullptr, SIGSYS},
      {nullptr, SIGRTMIN},  {nullptr, SIGRTMAX},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key ? "typed " : "sent ") + strsignal(k.signal));
    clear_terminal();
    TerminalRun run = start({dir + "/*.dat"}, false, Stream::Terminal);
    wait_for_walk_modes();
    if (k.key)
      type(k.key);
    else
      kill(run.job, k.signal);
    Finished f = finish(run);
    EXPECT_EQ(f.signal, k.signal);
    EXPECT_TRUE(modes_as_found());
  }
}

// A signal that ends the process while the modes are being put back at the
// end must still leave them put back. strace sends SIGTERM as the run asks,
// for the second time, whether it has the foreground: in the restore at its
// end, just before the modes go back.
TEST_F(Terminal, AnEndingSignalWhileTheModesArePutBackLeavesThemPutBack) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0)
    GTEST_SKIP() << "strace is not installed (scripts/test installs it)";
  make_files(3);
  std::vector<std::string> argv = {strace, "-qq", "-o", "/dev/null", "-e", "inject=getpgrp:signal=SIGTERM:when=2",
                                   DRAVOLIN_PATH};
  argv.insert(argv.end(), files.begin(), files.end());
  TerminalRun run = start_job(argv, false, Stream::File, Stream::File);
  Finished f = finish(run);
  EXPECT_EQ(f.signal, SIGTERM);
  EXPECT_TRUE(modes_as_found());
}

TEST_F(Terminal, StoppedWithCtrlZTheTerminalIsAsFoundUntilContinued) {
  make_files(3000);
  TerminalRun run = start({dir + "/*.dat"}, false, Stream::Terminal);
  wait_for_walk_modes();
  type("\x1a");
  ASSERT_TRUE(wait_for_stop(run));
  EXPECT_TRUE(modes_as_found()) << "while stopped";
  kill(run.job, SIGCONT);
  wait_for_walk_modes();
  Finished f = finish(run);
  EXPECT_EQ(f.status, 0);
  EXPECT_NE(screen_until("Files With Users Active: 0\r\n").find("Files With No Users: 3000\r\n"), std::string::npos);
  EXPECT_TRUE(modes_as_found());
}

// A stop that comes just after a continue, while the run is taking its modes
// again, must still find the terminal's own modes put back; and no stop may
// find the run holding a file. Stops are sent at random moments after each
// continue, again and again, over walks of many files: Ctrl-Z's SIGTSTP, and
// SIGTTIN and SIGTTOU as kill sends them to a job in the foreground, each
// drawn at random.
TEST_F(Terminal, AStopRightAfterAContinueFindsTheTerminalAsFound) {
  const int stopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
  constexpr int kStops = 20000;
  make_files(5000);
  std::random_device seed;
  unsigned seedValue = seed();
  SCOPED_TRACE("seed " + std::to_string(seedValue));
  std::mt19937 random(seedValue);
  std::uniform_int_distribution<long> delay(0, 200000);   // nanoseconds after the continue
  std::uniform_int_distribution<size_t> pick(0, 2);
  int stops = 0, walkModesHeld = 0, filesHeld = 0;
  for (int walks = 0; walks < 500 && stops < kStops; ++walks) {
    clear_terminal();
    // Under the sanitizers, the leak check at exit holds the process's
    // threads under ptrace, and a stop that arrives then leaves the check
    // waiting for ever.
    TerminalRun run = start_job({DRAVOLIN_PATH, dir + "/*.dat", "/S"}, false, Stream::File, Stream::File,
                                {"ASAN_OPTIONS=detect_leaks=0"});
    bool ended = false;
    while (stops < kStops) {
      kill(run.job, stopSignals[pick(random)]);
      if ((ended = !wait_for_stop(run)))
        break;
      ++stops;
      if (!modes_as_found())
        ++walkModesHeld;
      if (holds_file_lock(run.job))
        ++filesHeld;
      // The terminal's own modes again, so that the next stop is told apart.
      tcsetattr(slave, TCSANOW, &initial);
      kill(run.job, SIGCONT);
      timespec from, now;
      clock_gettime(CLOCK_MONOTONIC, &from);
      long wait = delay(random);
      do
        clock_gettime(CLOCK_MONOTONIC, &now);
      while ((now.tv_sec - from.tv_sec) * 1000000000L + (now.tv_nsec - from.tv_nsec) < wait);
    }
    if (!ended)
      kill(run.job, SIGCONT);
    Finished f = finish(run);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "\nFiles With No Users: 5000\nFiles With Users Active: 0\n");
    EXPECT_TRUE(modes_as_found());
  }
  EXPECT_EQ(walkModesHeld, 0) << "stops that found the walk's modes in force, of " << stops;
  EXPECT_EQ(filesHeld, 0) << "stops that found a file held, of " << stops;
  EXPECT_GE(stops, kStops / 2) << "too few stops to show anything";
}

// A traced run writes most of its text while a file is open, when a stop
// is held back. Wherever its output blocks (a reader that has stopped
// reading, a terminal it may not write to from the background), a stop must
// still stop it, and never with a file held; continued, it writes all it
// would have, in its order.
TEST_F(Terminal, ATracedRunStopsWhereverItsOutputBlocksHoldingNoFile) {
  struct Case {
    const char* title;
    bool terminal;     // whether the job's session has the terminal
    bool background;   // started in the background, with TOSTOP set
    const char* key;   // typed at the terminal; null: SIGTSTP sent, unless the run stops itself
    Stream out;
  } cases[] = {
      {"SIGTSTP without a terminal, the output's reader not reading", false, false, nullptr, Stream::Pipe},
      {"in the background with TOSTOP, output to the terminal", true, true, nullptr, Stream::Terminal},
  };
  make_files(3000);
  TerminalRun reference = start({dir + "/*.dat", "/D"}, false, Stream::File);
  std::string traced = finish(reference).out;
  ASSERT_NE(traced.find("Files With No Users: 3000\n"), std::string::npos);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.title);
    clear_terminal();
    termios modes = initial;
    if (k.background)
      modes.c_lflag |= TOSTOP;
    tcsetattr(slave, TCSANOW, &modes);
    controllingTerminal = k.terminal;
    TerminalRun run = start({dir + "/*.dat", "/D"}, k.background, k.out);
    if (k.out == Stream::Pipe) {
      int full = fcntl(run.out, F_GETPIPE_SZ), waiting = 0;
      for (int i = 0; i < 20000 && waiting < full; ++i) {
        usleep(1000);
        ioctl(run.out, FIONREAD, &waiting);
      }
      ASSERT_GE(waiting, full) << "the pipe never filled";
      if (k.key)
        type(k.key);
      else
        kill(-run.job, SIGTSTP);
    }
    // Not stopped within a minute, it would never stop.
    bool stopped = wait_for_stop(run, 60000);
    EXPECT_TRUE(stopped) << "the stop was never taken";
    EXPECT_FALSE(stopped && holds_file_lock(run.job)) << "stopped with a file held";
    if (!stopped) {
      kill(-run.job, SIGKILL);
      kill(-run.job, SIGCONT);
      finish(run);
      continue;
    }
    if (k.background)
      kill(run.leader, SIGUSR1);
    else
      kill(-run.job, SIGCONT);
    Finished f = finish(run);
    EXPECT_EQ(f.status, 0);
    if (k.out == Stream::Pipe)
      EXPECT_EQ(f.out, traced);
    else
      EXPECT_EQ(screen_until(on_screen(traced)), on_screen(traced));
    termios now;
    tcgetattr(slave, &now);
    EXPECT_TRUE(same_modes(now, modes));
  }
  controllingTerminal = true;
}

// A pager on the same terminal saves the terminal's modes when it starts and
// puts them back when it quits, whatever the command did meanwhile; so the
// command must never change them under it. The pager quits while the command
// still has files to report, which then ends by SIGPIPE: never with a status
// that a script could take for a count.
TEST_F(Terminal, APagerQuitLeavesTheTerminalAsFound) {
  if (system("command -v less >/dev/null") != 0)
    GTEST_SKIP() << "less is not installed (scripts/test installs it)";
  make_files(3000);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    clear_terminal();
    TerminalRun run = start_job({"/bin/bash", "-c", "\"$0\" \"$@\" | less; echo \"${PIPESTATUS[0]}\" >\"$STATUS\"",
                                 DRAVOLIN_PATH, dir + "/*.dat"},
                                false, Stream::Terminal, Stream::File,
                                {"TERM=xterm", "LESS=", "LESSOPEN=", "LESSHISTFILE=-", "STATUS=" + io + "/status"});
    screen_until("has no users.");
    type("q");
    Finished f = finish(run, 20000);
    EXPECT_FALSE(f.killed) << "the pager never had its q";
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(read_file(io + "/status"), std::to_string(128 + SIGPIPE) + "\n");
    EXPECT_TRUE(modes_as_found());
  }
}

TEST_F(Terminal, ABackgroundRunNeitherStopsNorReadsKeys) {
  make_files(3);
  type("\x1b");
  TerminalRun run = start(files, true);
  Finished f = finish(run);
  EXPECT_EQ(f.signal, 0);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.out, lines_for(0, 3) + "\nFiles With No Users: 3\nFiles With Users Active: 0\n");
  EXPECT_TRUE(modes_as_found());
  // The Esc is still waiting for the foreground job.
  termios raw = initial;
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  char c = 0;
  EXPECT_EQ(read(slave, &c, 1), 1);
  EXPECT_EQ(c, '\x1b');
}

// A job started in the background finds the shell's line-editing modes in
// force. With TOSTOP its first line stops it; the shell then sets the job's
// modes and brings it to the foreground. Those are the modes to put back.
TEST_F(Terminal, BroughtToTheForegroundTheRunPutsBackTheModesItTookThere) {
  make_files(3);
  termios jobModes = initial;
  jobModes.c_lflag |= TOSTOP;
  termios shellModes = jobModes;
  shellModes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &shellModes), 0);
  TerminalRun run = start(files, true, Stream::Terminal);
  ASSERT_TRUE(wait_for_stop(run)) << "output from the background stops the job";
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &jobModes), 0);
  kill(run.leader, SIGUSR1);
  Finished f = finish(run);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(screen_until("Files With Users Active: 0\r\n"),
            on_screen(lines_for(0, 3) + "\nFiles With No Users: 3\n" + "Files With Users Active: 0\n"));
  termios now;
  tcgetattr(slave, &now);
  EXPECT_TRUE(same_modes(now, jobModes)) << "the shell's line-editing modes were put back";
}

TEST_F(Terminal, WithoutAControllingTerminalTheRunCompletes) {
  make_files(3);
  Launch launch;
  launch.argv = {DRAVOLIN_PATH};
  launch.argv.insert(launch.argv.end(), files.begin(), files.end());
  launch.newSession = true;
  Result r = run_process(launch);
  EXPECT_EQ(r.out, lines_for(0, 3) + "\nFiles With No Users: 3\nFiles With Users Active: 0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// On a terminal a control character in a name would act on the screen: it
// is shown as "?". (Into a pipe or a file the name goes byte for byte.)
TEST_F(Terminal, ControlCharactersInNamesAreNotSentToTheScreen) {
  files = {dir + "/a\x1b[2Jb.dat", dir + "/c\nd\x7f.dat"};
  for (const std::string& f : files)
    make_file(f);
  TerminalRun run = start({files[0], files[1], dir + "/none\x1b]0;x\x07/*.dat"}, false, Stream::Terminal);
  Finished f = finish(run);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(screen_until("Files With Users Active: 0\r\n"),
            on_screen("File " + dir + "/a?[2Jb.dat has no users.\nFile " + dir + "/c?d?.dat has no users.\n"
                      "\nFiles With No Users: 2\nFiles With Users Active: 0\n"));
}

// Under a UTF-8 locale the terminal reads UTF-8, where U+0080 to U+009F are
// controls too: U+009B begins a command sequence, as ESC [ does, and so does
// a lone byte 0x9B on a terminal that reads single bytes. Each is shown as
// one "?". A byte in that range that is part of another character stays:
// "ě" is C4 9B. Under any other locale the terminal reads single bytes, and
// every byte from 0x80 to 0x9F is a control there, whatever comes before it;
// the bytes above them are characters. Which locale is in force is told by
// LC_ALL, LC_CTYPE and LANG, the first that is set and not empty.
TEST_F(Terminal, C1ControlsInNamesAreNotSentToTheScreen) {
  std::string c1Bytes, c1Characters, c1AsSingleBytes;
  for (int c = 0x80; c <= 0x9F; ++c) {
    c1Bytes += static_cast<char>(c);
    c1Characters += "\xc2" + std::string(1, static_cast<char>(c));
    c1AsSingleBytes += "\xc2?";
  }
  const std::string c1Shown(0x20, '?');
  struct Case {
    std::string name;     // the file's name
    std::string inUtf8;   // what the terminal gets of it under a UTF-8 locale
    std::string inBytes;  // and under a locale of single bytes
  } cases[] = {
      {"a\xc2\x9b" "2Jb", "a?2Jb", "a\xc2?2Jb"},             // U+009B, CSI
      {"c\x9b" "2Jd", "c?2Jd", "c?2Jd"},                       // the byte 0x9B, in no character
      {"\xc4\x9b", "\xc4\x9b", "\xc4?"},                      // ě
      {c1Characters, c1Shown, c1AsSingleBytes},               // U+0080 to U+009F
      {c1Bytes, c1Shown, c1Shown},                            // the bytes 0x80 to 0x9F
      {"\xc2\xa0y\xe2\x82\xac", "\xc2\xa0y\xe2\x82\xac", "\xc2\xa0y\xe2?\xac"},   // no-break space and €
      {"\x80\x9f\xa0", "??\xa0", "??\xa0"},                     // stray bytes
      {"\xe0\x9b\x80z", "\xe0??z", "\xe0??z"},                 // an overlong form is no character
      {"\xed\xa0\x9b", "\xed\xa0?", "\xed\xa0?"},               // nor is a surrogate
      {"\xc4", "\xc4", "\xc4"},                                // a character cut short; a letter in Latin-1
      {"\xff\xa0", "\xff\xa0", "\xff\xa0"},                     // bytes above the controls
  };
  std::string inUtf8, inBytes, intoFile;
  files.clear();
  for (Case& k : cases) {
    files.push_back(dir + "/" + k.name + ".dat");
    make_file(files.back());
    inUtf8 += "File " + dir + "/" + k.inUtf8 + ".dat has no users.\n";
    inBytes += "File " + dir + "/" + k.inBytes + ".dat has no users.\n";
    intoFile += "File " + files.back() + " has no users.\n";
  }
  std::string summary = "\nFiles With No Users: " + std::to_string(files.size()) + "\nFiles With Users Active: 0\n";
  std::vector<std::string> argv = {DRAVOLIN_PATH};
  argv.insert(argv.end(), files.begin(), files.end());

  const struct {
    std::vector<std::string> env;   // each of the three, empty where unset
    bool utf8;
  } locales[] = {
      {{"LC_ALL=C.UTF-8", "LC_CTYPE=", "LANG="}, true},
      {{"LC_ALL=", "LC_CTYPE=", "LANG=de_DE.utf8@euro"}, true},
      {{"LC_ALL=C", "LC_CTYPE=", "LANG=C.UTF-8"}, false},
      {{"LC_ALL=", "LC_CTYPE=POSIX", "LANG=C.UTF-8"}, false},
      {{"LC_ALL=", "LC_CTYPE=", "LANG=de_DE.ISO-8859-1"}, false},
      {{"LC_ALL=", "LC_CTYPE=", "LANG=en_US"}, false},
      {{"LC_ALL=", "LC_CTYPE=", "LANG=x.utf8x"}, false},
      {{"LC_ALL=", "LC_CTYPE=", "LANG="}, false},
  };
  for (const auto& locale : locales) {
    SCOPED_TRACE(locale.env[0] + " " + locale.env[1] + " " + locale.env[2]);
    clear_terminal();
    TerminalRun run = start_job(argv, false, Stream::Terminal, Stream::File, locale.env);
    Finished f = finish(run);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(screen_until("Files With Users Active: 0\r\n"), on_screen((locale.utf8 ? inUtf8 : inBytes) + summary));
  }

  // Into a file or a pipe the names go byte for byte, under any locale.
  for (Stream out : {Stream::File, Stream::Pipe}) {
    TerminalRun run = start_job(argv, false, out, Stream::File, {"LC_ALL=C"});
    Finished f = finish(run);
    EXPECT_EQ(f.out, intoFile + summary);
  }
}

}  // namespace
