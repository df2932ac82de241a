// The command's console on POSIX systems: the terminal's modes during the
// walk, the keyboard, what a name may put on the screen, and the signals
// that stop, continue or end the process.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"

// ---------------------------------------------------------------------------
// State
//
// Keys come from the controlling terminal, not from standard input, so that
// a run whose input is redirected can still be stopped with Esc. During the
// walk the terminal is switched out of line mode and echo; its modes are put
// back on every way out, fatal signals included. A process that is not in the
// terminal's foreground process group never reads it and never changes its
// modes: either would stop it with SIGTTIN or SIGTTOU, or take keys meant for
// the foreground job. Nor does a run whose output goes to another program,
// which may read the terminal too (keys_are_ours).

static int terminalFd = -1;          // the controlling terminal, or -1
static bool terminalTried;           // whether opening it has been tried
static struct termios savedModes;    // the modes found when ours were taken
static volatile sig_atomic_t walkModesApplied;  // whether our modes are in force
static volatile sig_atomic_t exiting;           // whether the exit has begun: our modes are not taken again
static volatile sig_atomic_t stopping;          // whether a stop is being taken: it takes our modes again itself
static volatile sig_atomic_t stopsHeld;         // whether a file is open: a stop waits for its close
static volatile sig_atomic_t stopPending;       // the stop signal that came while held, or 0
static bool stopHandlersInstalled;              // whether the stop signals' handlers have been set up
static int utf8Locale = -1;                     // whether the locale's characters are UTF-8: -1 until asked

// Keys read from the terminal and not yet handed out; an escape sequence may
// arrive with other keys in one read.
static unsigned char keyBytes[64];
static size_t keyStart;              // first byte not yet handed out
static size_t keyEnd;                // end of the bytes read

// ---------------------------------------------------------------------------
// The terminal's modes

static bool in_foreground() {
  return terminalFd >= 0 && tcgetpgrp(terminalFd) == getpgrp();
}

// Runs fn with the job-control signals blocked.
//
// SIGTTIN and SIGTTOU, so that a terminal call made just after the process
// was put in the background never stops it: a read then fails, and a change
// of modes goes ahead. The callers check the foreground first, so only a move
// to the background in between could let a change of modes reach the shell's
// terminal, and the shell sets its own modes again when it takes the
// terminal back.
//
// SIGTSTP and SIGCONT, so that a change of modes is never cut in two by a
// stop or a continue that changes them too. A stop between the marking of
// our modes as gone and their restoring would find nothing to restore, and
// stop the process with them in force; a continue between the look at that
// mark and the reading of the modes would take ours first, to be read as the
// terminal's own and put back at the end.
template <typename Fn>
static auto with_job_signals_blocked(Fn fn) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTTIN);
  sigaddset(&block, SIGTTOU);
  sigaddset(&block, SIGTSTP);
  sigaddset(&block, SIGCONT);
  sigprocmask(SIG_BLOCK, &block, &old);
  auto result = fn();
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return result;
}

// Called from signal handlers too, so only async-signal-safe calls.
// The modes to put back are read each time ours are taken, not once at the
// start: a run started in the background finds the shell's line-editing
// modes then, and the shell sets the job's modes before it brings the run to
// the foreground or continues it after a stop.
static void apply_walk_modes() {
  with_job_signals_blocked([] {
    struct termios found;
    if (walkModesApplied || exiting || !in_foreground() || tcgetattr(terminalFd, &found) != 0)
      return 0;
    struct termios modes = found;
    modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    // Marked first: a signal that ends the process while the modes change
    // must still restore them. The fence keeps the compiler from marking
    // them before savedModes holds what a handler would put back.
    savedModes = found;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    walkModesApplied = 1;
    if (tcsetattr(terminalFd, TCSANOW, &modes) != 0)
      walkModesApplied = 0;
    return 0;
  });
}

// Called from signal handlers too. In the background the shell owns the
// terminal and has set its own modes, which are left alone.
static void restore_modes() {
  with_job_signals_blocked([] {
    if (!walkModesApplied)
      return 0;
    // Unmarked only once they are back: a signal that ends the process in
    // between puts the same modes back again from its handler.
    if (in_foreground())
      tcsetattr(terminalFd, TCSANOW, &savedModes);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    walkModesApplied = 0;
    return 0;
  });
}

// Whether the terminal's keys are the command's to read. A program at the
// other end of a pipe or a socket may read the same terminal: a pager such
// as less does, and it saves the terminal's modes when it starts and puts
// them back when it quits. Had it found the walk's modes, it would leave the
// terminal without echo; and an Esc meant for it could end the run. So keys
// are read only when neither standard output nor standard error goes into a
// pipe or a socket: to the terminal, a file or a device such as /dev/null.
static bool keys_are_ours() {
  const int streams[] = {STDOUT_FILENO, STDERR_FILENO};
  for (int fd : streams) {
    struct stat st;
    if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Signals

static void set_handler(int signo, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signo, &action, nullptr);
}

// A signal that the process inherited as ignored (nohup's SIGHUP, a
// background job's SIGINT) stays ignored.
static void handle_unless_ignored(int signo, void (*handler)(int)) {
  struct sigaction current;
  if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
    set_handler(signo, handler);
}

// Every signal whose default action ends the process, but SIGKILL, which
// cannot be caught. The real-time signals, which end it too, are added to
// them where the handlers are set: those from SIGRTMIN on. The two below it
// (32 and 33 on Linux) the C library keeps for its own use and refuses
// handlers for; sent from outside, they end the process with the walk's
// modes in force, as SIGKILL does.
static const int endingSignals[] = {
    SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT,
    // These dump core as well.
    SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS, SIGXCPU, SIGXFSZ,
};

// Lets a signal that is being handled take its default action: it is raised
// again, and takes effect as soon as it is unblocked here.
static void take_default_action(int signo) {
  set_handler(signo, SIG_DFL);
  raise(signo);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

// The terminal's modes are put back, then the signal takes its course with
// its default action, so that the process ends as it would have without us:
// the same status, and a core where the signal dumps one.
static void on_ending_signal(int signo) {
  exiting = 1;
  restore_modes();
  take_default_action(signo);
}

// The job-control stop signals that a program can catch. Each stops the
// process by default: SIGTSTP from Ctrl-Z, SIGTTIN and SIGTTOU from the
// terminal when a background job reads it or writes to it under TOSTOP, and
// any of the three from kill. All three are handled alike; only SIGSTOP,
// which no program can catch, stops the process wherever it is.
static const int stopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

static void block_stop_signals(sigset_t* old) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signo : stopSignals)
    sigaddset(&stops, signo);
  sigprocmask(SIG_BLOCK, &stops, old);
}

static void on_stop(int);

// The stop signals' handler runs with all three blocked: a second stop of
// another kind that comes while one is being taken waits until that one is
// over, and is then taken in its turn, rather than inside it.
static void set_stop_handler(int signo) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  for (int stop : stopSignals)
    sigaddset(&action.sa_mask, stop);
  // A write to the terminal from the background under TOSTOP raises SIGTTOU
  // and is then started again once the process is continued.
  action.sa_flags = SA_RESTART;
  sigaction(signo, &action, nullptr);
}

// Stops the process with the terminal as it was found, and takes the walk's
// modes again once it is continued. The stop is the signal's own, so that
// the shell tells it as it would have ("Stopped (tty output)" for SIGTTOU).
// The handler is put back before the modes: a second stop that came between
// the two would otherwise meet the default action with the walk's modes in
// force, and stop the process so. Called with the stop signals blocked:
// from their handler, or from allow_stops.
static void take_stop(int signo) {
  stopping = 1;
  restore_modes();
  // The process stops here, and goes on when it is continued.
  take_default_action(signo);
  set_stop_handler(signo);
  stopping = 0;
  apply_walk_modes();
}

// While a file is open a stop only leaves word that it came. Stopped there,
// the process would hold the file, and every other user of it would be
// refused until it was continued. Several stops that come while one file is
// open are one stop, as they would be for a process that had them blocked.
//
// Nothing writes to the terminal or reads it while a file is open (what the
// probe writes is held until the close), so a stop held here is always one
// sent with kill or typed; a background job's write, which the terminal
// would answer with SIGTTOU again and again until the job stopped, comes
// only between files, where the stop is taken at once.
static void on_stop(int signo) {
  int savedErrno = errno;
  if (stopsHeld) {
    stopPending = signo;
  } else {
    stopPending = 0;
    take_stop(signo);
  }
  errno = savedErrno;
}

// A run continued after a stop of its own takes the walk's modes again in
// take_stop. One continued after SIGSTOP takes them here.
static void on_continue(int) {
  int savedErrno = errno;
  if (!stopping)
    apply_walk_modes();
  errno = savedErrno;
}

// A stop signal that the process was started with ignored stays ignored:
// whoever started it so has said that it must not stop, and it never does.
//
// The handlers are set up with the stop signals blocked. Otherwise a stop
// taken by the first handler could take the walk's modes again when it is
// continued, and a stop by a signal still at its default action would then
// stop the process with them in force.
static void install_stop_handlers() {
  stopHandlersInstalled = true;
  sigset_t old;
  block_stop_signals(&old);
  for (int signo : stopSignals) {
    struct sigaction current;
    if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
      set_stop_handler(signo);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Neither makes a system call unless a stop came: they run once a file.
void hold_stops() {
  if (!stopHandlersInstalled)
    install_stop_handlers();
  stopsHeld = 1;
}

void allow_stops() {
  stopsHeld = 0;
  if (!stopPending)
    return;
  // Looked at again with the stop signals blocked: a stop that came just now
  // may have been taken by the handler already, and must not be taken twice.
  sigset_t old;
  block_stop_signals(&old);
  int pending = stopPending;
  if (pending) {
    stopPending = 0;
    take_stop(pending);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// ---------------------------------------------------------------------------
// Console keyboard

static void open_terminal() {
  terminalTried = true;
  if (!keys_are_ours())
    return;
  terminalFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminalFd < 0)
    return;
  if (tcgetattr(terminalFd, &savedModes) != 0) {
    close(terminalFd);
    terminalFd = -1;
    return;
  }
  for (int signo : endingSignals)
    handle_unless_ignored(signo, on_ending_signal);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
    handle_unless_ignored(signo, on_ending_signal);
  if (!stopHandlersInstalled)
    install_stop_handlers();
  set_handler(SIGCONT, on_continue);
  apply_walk_modes();
}

// Reads what the terminal has waiting, without blocking.
static void fill_key_bytes() {
  if (keyStart == keyEnd)
    keyStart = keyEnd = 0;
  if (keyEnd == sizeof keyBytes || !in_foreground())
    return;
  ssize_t n = with_job_signals_blocked([&] { return read(terminalFd, keyBytes + keyEnd, sizeof keyBytes - keyEnd); });
  if (n > 0)
    keyEnd += static_cast<size_t>(n);
}

bool key_waiting() {
  if (!terminalTried)
    open_terminal();
  if (keyStart < keyEnd)
    return true;
  if (terminalFd < 0)
    return false;
  struct pollfd pfd = {terminalFd, POLLIN, 0};
  if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN))
    return false;
  fill_key_bytes();
  return keyStart < keyEnd;
}

// Skips the rest of an escape sequence whose ESC has been taken: "[" or "O"
// and what follows up to the final byte, or the one key of an Alt combination.
static void skip_escape_sequence() {
  unsigned char introducer = keyBytes[keyStart++];
  if (introducer == '[') {
    while (keyStart < keyEnd && keyBytes[keyStart] >= 0x20 && keyBytes[keyStart] < 0x40)
      ++keyStart;
    if (keyStart < keyEnd)
      ++keyStart;
  } else if (introducer == 'O' && keyStart < keyEnd) {
    ++keyStart;
  }
}

int read_key() {
  if (keyStart == keyEnd && !key_waiting())
    return 0;
  unsigned char key = keyBytes[keyStart++];
  if (key == KEY_ESCAPE) {
    // A lone ESC is the Esc key; an ESC followed at once by more bytes is
    // one other key, such as an arrow. Another ESC begins no sequence: it
    // is Esc pressed again, by someone who wants the run to stop.
    if (keyStart == keyEnd)
      fill_key_bytes();
    if (keyStart == keyEnd || keyBytes[keyStart] == KEY_ESCAPE)
      return KEY_ESCAPE;
    skip_escape_sequence();
    return 0;
  }
  // A character of several UTF-8 bytes is one key press.
  if (key >= 0xC0) {
    for (int i = 0; i < 3 && keyStart < keyEnd && (keyBytes[keyStart] & 0xC0) == 0x80; ++i)
      ++keyStart;
  }
  return key;
}

// ---------------------------------------------------------------------------
// The screen

bool output_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool error_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

// The length of the valid UTF-8 sequence at s, or 0 where none begins there:
// no overlong forms, no surrogates, nothing above U+10FFFF.
static size_t utf8_sequence_length(const unsigned char* s) {
  unsigned char lead = s[0];
  unsigned char low = 0x80, high = 0xBF;   // the range of the byte after the lead
  size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (s[1] < low || s[1] > high)
    return 0;
  for (size_t i = 2; i < length; ++i)
    if ((s[i] & 0xC0) != 0x80)
      return 0;
  return length;
}

// Whether the locale's character set is UTF-8, as the environment names it:
// LC_ALL, else LC_CTYPE, else LANG, the first that is set and not empty; the
// character set is the part of the name after "." and before any "@", in
// any of its spellings ("UTF-8", "utf8"). Read by hand rather than through
// setlocale, which would load the locale's tables (several system calls and
// allocations) and change how the rest of the process reads bytes. What
// matters here is the terminal, which is set up to match the name the user
// gave, whether or not that locale is installed on this machine. A name
// without a character set ("C", "POSIX", "en_US") is not taken for UTF-8:
// where in doubt, a byte that a terminal may read as a control is shown as
// "?", which costs at worst a character shown wrongly.
static bool locale_is_utf8() {
  const char* name = nullptr;
  const char* const variables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* variable : variables) {
    name = getenv(variable);
    if (name && *name)
      break;
    name = nullptr;
  }
  if (!name)
    return false;
  const char* dot = strchr(name, '.');
  if (!dot)
    return false;
  static const char utf8[] = "utf8";
  size_t matched = 0;
  for (const char* c = dot + 1; *c && *c != '@'; ++c) {
    if (*c == '-' || *c == '_')
      continue;
    char lower = (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c - 'A' + 'a') : *c;
    if (matched == sizeof utf8 - 1 || lower != utf8[matched])
      return false;
    ++matched;
  }
  return matched == sizeof utf8 - 1;
}

// Under a UTF-8 locale a terminal reads UTF-8, where U+0080 to U+009F are
// the C1 controls: U+009B, for one, begins a command sequence as ESC [ does.
// One that reads single bytes takes the bytes 0x80 to 0x9F so; a byte of a
// valid UTF-8 sequence is left alone, since there it is part of a character
// such as "ě" (C4 9B). Every other byte that is no character is shown
// as it is.
//
// Under any other locale the terminal reads single bytes, and may read each
// of 0x80 to 0x9F as a control, whatever comes before it: an 8-bit terminal
// does, and so does the Linux console outside its UTF-8 mode. They are all
// shown as "?". The bytes from 0xA0 up are characters in the 8-bit sets
// (0xC4 is "A" with a diaeresis in Latin-1) and are shown as they are. In a
// multibyte set such as Shift_JIS, whose characters may hold such bytes, a
// name is then shown with "?" in places, and the screen stays safe.
size_t terminal_character_length(const char* text, bool* control) {
  if (utf8Locale < 0)
    utf8Locale = locale_is_utf8() ? 1 : 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t length = utf8Locale ? utf8_sequence_length(s) : 0;
  if (length != 0) {
    *control = s[0] == 0xC2 && s[1] < 0xA0;
    return length;
  }
  *control = s[0] < 0x20 || (s[0] >= 0x7F && s[0] < 0xA0);
  return 1;
}

// ---------------------------------------------------------------------------
// End

void platform_exit(int status) {
  // Writing out the streams can take a while after the modes are put back
  // (a file on a slow disk); a stop and a continue there must not take ours
  // again, as nothing would put the terminal's back after them.
  exiting = 1;
  restore_modes();
  exit(status);
}
