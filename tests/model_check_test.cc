// Every verdict of many runs judged against a log of what other processes
// did meanwhile. Holder processes open, map, lock and hold random files at
// random moments; another process swaps the files' names; and the command
// runs over the directory again and again. Each process logs its acts on the
// monotonic clock, which all processes share, and once they have ended every
// verdict is judged:
// - "has no users" is wrong where every file that the path may have named
//   during the run was held through the whole run;
// - "has users active" is wrong where nothing touched any of those files
//   during the run;
// - a failure line is never wrong, but is counted.
// DRAVOLIN_MODEL_SECONDS sets how long each checked session lasts (2 seconds
// by default); a long check is the same test with a larger figure.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

constexpr uid_t kOwner = 4242;   // an unprivileged user who owns the files

int64_t clock_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

constexpr int64_t kMs = 1000000;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr ino_t kNoFile = 0;

struct Span {
  int64_t begin;
  int64_t end;
};

bool overlaps(Span a, Span b) { return a.begin <= b.end && b.begin <= a.end; }

// One hold on a file, known by its inode.
struct Hold {
  ino_t file;
  // Within the time that the file was really held: from after the call that
  // began the hold returned to before the call that ended it was made.
  // begin > end for an attempt that did not hold the file.
  Span sure;
  // Around every effect that the holder may have had on the file: from before
  // its first call to after its last one returned.
  Span touch;
  char kind = '?';   // how it was held; see hold_directly and hold_through_library
};

// A change of names: two names exchanged, or one renamed to the other.
struct Move {
  Span when;
  bool exchange;
  int from;   // indices into Log::names
  int to;
};

// A touch of the file that the name held at some moment of the span, whichever
// it was: an open by the name that may have reached a file but kept none.
struct NameTouch {
  int name;   // an index into Log::names
  Span when;
};

struct Log {
  std::string dir;                  // the directory of the names
  std::vector<std::string> names;   // every name that the moves and the runs use
  std::vector<ino_t> start;         // the file at each name before the first move, or kNoFile
  std::vector<Hold> holds;
  std::vector<Move> moves;          // in the order made, one after another
  std::vector<NameTouch> nameTouches;
};

struct Run {
  Span when;   // from before the command was started to after it was waited for
  std::string out;
};

struct Judgement {
  int runs = 0;
  int noUsers = 0;
  int usersActive = 0;
  std::map<int, int> failures;   // lines by status
  int heldThroughout = 0;        // verdicts where only "users active" or a failure was right
  int untouched = 0;             // verdicts where only "no users" or a failure was right
  std::vector<std::string> wrong;
  std::vector<std::string> unreadable;   // lines that are neither a verdict nor the summary
};

// What the judge looks up, made once from a log.
struct Index {
  // The file at each name after each move: states[0] before any, states[k]
  // after moves[k - 1].
  std::vector<std::vector<ino_t>> states;
  std::map<ino_t, std::vector<Span>> held;      // each file's sure holds, joined where they overlap
  std::map<ino_t, std::vector<Span>> touched;   // each file's touches, joined in the same way
};

// Sorts the spans and joins those that overlap.
std::vector<Span> joined(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.begin < b.begin; });
  std::vector<Span> result;
  for (const Span& s : spans) {
    if (!result.empty() && s.begin <= result.back().end)
      result.back().end = std::max(result.back().end, s.end);
    else
      result.push_back(s);
  }
  return result;
}

// The joined span that holds the moment, or null.
const Span* span_holding(const std::vector<Span>& spans, int64_t moment) {
  auto after = std::upper_bound(spans.begin(), spans.end(), moment, [](int64_t m, Span s) { return m < s.begin; });
  if (after == spans.begin() || (after - 1)->end < moment)
    return nullptr;
  return &*(after - 1);
}

// The files that the name may have named at some moment of span. State k may
// be the current one from the start of the move that made it to the end of
// the move that undoes it; the moves come one after another, so both ends
// grow with k.
std::set<ino_t> files_named(const Log& log, const Index& index, int name, Span span) {
  const size_t moves = log.moves.size();
  auto from = [&](size_t k) { return k == 0 ? -kNever : log.moves[k - 1].when.begin; };
  auto until = [&](size_t k) { return k == moves ? kNever : log.moves[k].when.end; };
  size_t low = 0, high = moves;   // the first state that lasts until span.begin
  while (low < high) {
    size_t middle = (low + high) / 2;
    if (until(middle) < span.begin)
      low = middle + 1;
    else
      high = middle;
  }
  std::set<ino_t> files;
  for (size_t k = low; k <= moves && from(k) <= span.end; ++k)
    if (index.states[k][static_cast<size_t>(name)] != kNoFile)
      files.insert(index.states[k][static_cast<size_t>(name)]);
  return files;
}

Index make_index(const Log& log) {
  Index index;
  index.states = {log.start};
  for (const Move& move : log.moves) {
    std::vector<ino_t> next = index.states.back();
    if (move.exchange) {
      std::swap(next[static_cast<size_t>(move.from)], next[static_cast<size_t>(move.to)]);
    } else {
      next[static_cast<size_t>(move.to)] = next[static_cast<size_t>(move.from)];
      next[static_cast<size_t>(move.from)] = kNoFile;
    }
    index.states.push_back(next);
  }
  std::map<ino_t, std::vector<Span>> sure, touch;
  for (const Hold& hold : log.holds) {
    if (hold.sure.begin <= hold.sure.end)
      sure[hold.file].push_back(hold.sure);
    touch[hold.file].push_back(hold.touch);
  }
  for (const NameTouch& t : log.nameTouches)
    for (ino_t file : files_named(log, index, t.name, t.when))
      touch[file].push_back(t.when);
  for (auto& [file, spans] : sure)
    index.held[file] = joined(spans);
  for (auto& [file, spans] : touch)
    index.touched[file] = joined(spans);
  return index;
}

// Whether the file was held without a break from the start of the span to
// its end.
bool held_through(const Index& index, ino_t file, Span span) {
  auto spans = index.held.find(file);
  if (spans == index.held.end())
    return false;
  const Span* holding = span_holding(spans->second, span.begin);
  return holding != nullptr && holding->end >= span.end;
}

bool touched_during(const Index& index, ino_t file, Span span) {
  auto spans = index.touched.find(file);
  if (spans == index.touched.end())
    return false;
  // The last touch that began by the end of the span, and whether it lasted
  // until the span began.
  const std::vector<Span>& s = spans->second;
  auto after = std::upper_bound(s.begin(), s.end(), span.end, [](int64_t m, Span t) { return m < t.begin; });
  return after != s.begin() && (after - 1)->end >= span.begin;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string describe(const std::set<ino_t>& files) {
  std::string text;
  for (ino_t file : files)
    text += (text.empty() ? "" : ", ") + std::to_string(file);
  return "{" + text + "}";
}

// How the files were held during the span, for a message.
std::string holds_during(const Log& log, const std::set<ino_t>& files, Span span) {
  std::string text;
  for (const Hold& hold : log.holds) {
    if (!files.count(hold.file) || hold.sure.begin > hold.sure.end || !overlaps(hold.sure, span))
      continue;
    const char* how = hold.kind == 'r'   ? "read-only"
                      : hold.kind == 'w' ? "read-write"
                      : hold.kind == 'f' ? "with a flock"
                      : hold.kind == 'm' ? "mapped"
                                         : "through the library";
    text += (text.empty() ? "" : ", ") + std::to_string(hold.file) + " " + how;
  }
  return text;
}

Judgement judge(const Log& log, const std::vector<Run>& runs) {
  Judgement judgement;
  const Index index = make_index(log);
  for (size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    ++judgement.runs;
    const std::string where = "run " + std::to_string(r) + " [" + std::to_string(run.when.begin) + ", " +
                              std::to_string(run.when.end) + "]: ";
    if (!run.out.empty() && run.out.back() != '\n') {
      judgement.unreadable.push_back(where + "an unended last line in \"" + run.out + "\"");
      continue;
    }
    std::vector<std::string> lines;
    for (size_t at = 0, next; at < run.out.size(); at = next + 1) {
      next = run.out.find('\n', at);
      lines.push_back(run.out.substr(at, next - at));
    }
    if (lines.size() < 3 || lines[lines.size() - 3] != "" ||
        !starts_with(lines[lines.size() - 2], "Files With No Users: ") ||
        !starts_with(lines[lines.size() - 1], "Files With Users Active: ")) {
      judgement.unreadable.push_back(where + "no summary at the end of \"" + run.out + "\"");
      continue;
    }
    lines.resize(lines.size() - 3);
    for (const std::string& line : lines) {
      // The path that the line names, and what it says of it.
      std::string path;
      enum { NO_USERS, USERS_ACTIVE, FAILURE } said;
      int status = 0;
      if (starts_with(line, "File ") && ends_with(line, " has no users.")) {
        path = line.substr(5, line.size() - 5 - 14);
        said = NO_USERS;
      } else if (starts_with(line, "File ") && ends_with(line, " has users active.")) {
        path = line.substr(5, line.size() - 5 - 18);
        said = USERS_ACTIVE;
      } else if (starts_with(line, "Unable to Open File ") && ends_with(line, "!") &&
                 line.rfind(" - ") != std::string::npos) {
        size_t dash = line.rfind(" - ");
        path = line.substr(20, dash - 20);
        const std::string number = line.substr(dash + 3, line.size() - dash - 4);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
          judgement.unreadable.push_back(where + "\"" + line + "\"");
          continue;
        }
        status = atoi(number.c_str());
        said = FAILURE;
      } else {
        judgement.unreadable.push_back(where + "\"" + line + "\"");
        continue;
      }
      int name = -1;
      for (size_t n = 0; n < log.names.size(); ++n)
        if (path == log.dir + "/" + log.names[n])
          name = static_cast<int>(n);
      if (name < 0) {
        judgement.unreadable.push_back(where + "a path that was never there: \"" + line + "\"");
        continue;
      }
      if (said == FAILURE) {
        ++judgement.failures[status];
        continue;
      }
      const std::set<ino_t> files = files_named(log, index, name, run.when);
      bool allHeld = !files.empty();
      bool anyTouched = false;
      for (ino_t file : files) {
        allHeld = allHeld && held_through(index, file, run.when);
        anyTouched = anyTouched || touched_during(index, file, run.when);
      }
      judgement.heldThroughout += allHeld;
      judgement.untouched += !anyTouched;
      if (said == NO_USERS) {
        ++judgement.noUsers;
        if (allHeld)
          judgement.wrong.push_back(where + "\"" + line + "\", but every file it may have named " +
                                    describe(files) + " was held throughout (" +
                                    holds_during(log, files, run.when) + ")");
      } else {
        ++judgement.usersActive;
        if (!anyTouched)
          judgement.wrong.push_back(where + "\"" + line + "\", but nothing touched any file it may have named " +
                                    describe(files));
      }
    }
  }
  return judgement;
}

// ---------------------------------------------------------------------------
// The judge alone, on logs written by hand: files 1 and 2 begin at a.dat and
// b.dat, and spare.tmp is empty. A run lasts from 10 to 20.

std::string summary() { return "\nFiles With No Users: 0\nFiles With Users Active: 0\n"; }

TEST(ModelJudge, JudgesEachVerdictByTheFilesItsPathMayHaveNamed) {
  const Hold heldThroughout = {1, {0, 100}, {0, 100}};
  const struct {
    const char* situation;
    std::vector<Hold> holds;
    std::vector<Move> moves;
    std::string lines;
    size_t wrong;
    size_t unreadable;
    std::vector<NameTouch> nameTouches = {};
  } rows[] = {
      {"a held throughout", {heldThroughout}, {},
       "File D/a.dat has no users.\nFile D/a.dat has users active.\nFile D/b.dat has no users.\n", 1, 0},
      {"nothing touched b", {}, {}, "File D/b.dat has users active.\n", 1, 0},
      {"a let go during the run", {{1, {0, 15}, {0, 16}}}, {}, "File D/a.dat has no users.\n", 0, 0},
      {"a taken during the run", {{1, {15, 30}, {14, 30}}}, {}, "File D/a.dat has no users.\n", 0, 0},
      {"two holds that overlap cover the run", {{1, {0, 15}, {0, 16}}, {1, {12, 30}, {11, 31}}}, {},
       "File D/a.dat has no users.\n", 1, 0},
      {"two holds with a gap between them", {{1, {0, 14}, {0, 15}}, {1, {16, 30}, {15, 31}}}, {},
       "File D/a.dat has no users.\n", 0, 0},
      {"a touched just before the run", {{1, {0, 8}, {0, 9}}}, {}, "File D/a.dat has users active.\n", 1, 0},
      {"a touched until the run began", {{1, {0, 8}, {0, 10}}}, {}, "File D/a.dat has users active.\n", 0, 0},
      {"an attempt that held nothing", {{1, {1, 0}, {12, 14}}}, {},
       "File D/a.dat has users active.\nFile D/a.dat has no users.\n", 0, 0},
      {"a and b exchanged during the run", {heldThroughout}, {{{15, 16}, true, 0, 1}},
       "File D/a.dat has no users.\nFile D/b.dat has no users.\nFile D/b.dat has users active.\n", 0, 0},
      {"a and b exchanged before the run", {heldThroughout}, {{{5, 6}, true, 0, 1}},
       "File D/a.dat has users active.\nFile D/b.dat has no users.\n", 2, 0},
      {"an exchange under way when the run began", {heldThroughout}, {{{5, 11}, true, 0, 1}},
       "File D/a.dat has no users.\nFile D/b.dat has users active.\n", 0, 0},
      {"a exchanged twice, back by the run", {heldThroughout}, {{{2, 3}, true, 0, 1}, {{4, 5}, true, 1, 0}},
       "File D/a.dat has no users.\n", 1, 0},
      {"a renamed away during the run, leaving no other file", {heldThroughout}, {{{15, 16}, false, 0, 2}},
       "File D/a.dat has no users.\n", 1, 0},
      {"b renamed over a during the run", {heldThroughout}, {{{15, 16}, false, 1, 0}},
       "File D/a.dat has no users.\n", 0, 0},
      {"an attempt by a's name that kept nothing", {}, {},
       "File D/a.dat has users active.\nFile D/b.dat has users active.\n", 1, 0, {{0, {12, 14}}}},
      {"the same, while a and b were exchanged", {}, {{{13, 13}, true, 0, 1}},
       "File D/a.dat has users active.\nFile D/b.dat has users active.\n", 0, 0, {{0, {12, 14}}}},
      {"failure lines", {heldThroughout}, {}, "Unable to Open File D/a.dat - 88!\nUnable to Open File D/b.dat - 12!\n",
       0, 0},
      {"lines that are no verdict", {}, {},
       "File D/c.dat has no users.\nFile D/a.dat has few users.\nUnable to Open File D/a.dat - x!\n", 0, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    Log log;
    log.dir = "D";
    log.names = {"a.dat", "b.dat", "spare.tmp"};
    log.start = {1, 2, kNoFile};
    log.holds = row.holds;
    log.moves = row.moves;
    log.nameTouches = row.nameTouches;
    Judgement judgement = judge(log, {{{10, 20}, row.lines + summary()}});
    EXPECT_EQ(judgement.wrong.size(), row.wrong) << ::testing::PrintToString(judgement.wrong);
    EXPECT_EQ(judgement.unreadable.size(), row.unreadable) << ::testing::PrintToString(judgement.unreadable);
  }
  Log log;
  log.dir = "D";
  log.names = {"a.dat"};
  log.start = {1};
  Judgement cut = judge(log, {{{10, 20}, "File D/a.dat has no users.\n"}, {{30, 40}, "File D/a.dat has no users."}});
  EXPECT_EQ(cut.unreadable.size(), 2u) << "an output without its summary, or with its last line unended";
}

// ---------------------------------------------------------------------------
// The processes that act on the files, each in a child of this process with
// a log of its own. Lines of the logs:
//   H kind file sureBegin sureEnd touchBegin touchEnd    a hold
//   T name touchBegin touchEnd                           an attempt that kept nothing
//   M exchange from to begin end                         a move

void pause_ns(int64_t ns) {
  struct timespec t = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&t, &t) != 0) {
  }
}

// A length of time: mostly short, sometimes up to 200 milliseconds, so that
// some holds outlast several runs and others begin or end within one.
int64_t random_length(std::mt19937& random) {
  switch (random() % 3) {
    case 0: return static_cast<int64_t>(random() % (2 * kMs));
    case 1: return static_cast<int64_t>(random() % (20 * kMs));
    default: return static_cast<int64_t>(random() % (200 * kMs));
  }
}

void log_hold(FILE* log, char kind, ino_t file, int64_t touchBegin, int64_t sureBegin, int64_t sureEnd,
              int64_t touchEnd) {
  fprintf(log, "H %c %llu %lld %lld %lld %lld\n", kind, static_cast<unsigned long long>(file),
          static_cast<long long>(sureBegin), static_cast<long long>(sureEnd), static_cast<long long>(touchBegin),
          static_cast<long long>(touchEnd));
}

// Which of the files the process has open, from its descriptors in /proc;
// kNoFile for none.
ino_t file_held_by(pid_t pid, dev_t dev, const std::set<ino_t>& files) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(fds.c_str());
  ino_t found = kNoFile;
  if (listing == nullptr)
    return found;
  while (struct dirent* entry = readdir(listing)) {
    struct stat info;
    // stat follows the descriptor's link to the file itself without opening it.
    if (entry->d_name[0] != '.' && stat((fds + "/" + entry->d_name).c_str(), &info) == 0 && info.st_dev == dev &&
        files.count(info.st_ino))
      found = info.st_ino;
  }
  closedir(listing);
  return found;
}

// Holds path through the client library, in a holder process of its own
// that opens it in normal mode and keeps it until its input closes.
void hold_through_library(FILE* log, const std::string& path, int name, dev_t dev, const std::set<ino_t>& files,
                          int64_t length) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    _exit(3);
  const int64_t touchBegin = clock_ns();
  pid_t pid = fork();
  if (pid == 0) {
    int quiet = open("/dev/null", O_WRONLY);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(quiet, 2);   // a refused open is reported there, and seen below
    execl(HOLD_PATH, HOLD_PATH, path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string said;
  char c;
  while (said.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1)
    said += c;
  close(out[0]);
  // "ready" comes after the open has returned, so the hold has begun by now,
  // if there is one.
  const int64_t sureBegin = clock_ns();
  const ino_t file = file_held_by(pid, dev, files);
  pause_ns(length);
  const int64_t sureEnd = clock_ns();
  close(in[1]);
  int status;
  waitpid(pid, &status, 0);
  const int64_t touchEnd = clock_ns();
  if (file != kNoFile)
    log_hold(log, 'c', file, touchBegin, sureBegin, sureEnd, touchEnd);
  else if (WIFEXITED(status) && WEXITSTATUS(status) == 1)
    // Refused, or the name was missing: which file the attempt may have
    // reached is not known, so it counts as a touch of every file that the
    // name held meanwhile.
    fprintf(log, "T %d %lld %lld\n", name, static_cast<long long>(touchBegin), static_cast<long long>(touchEnd));
  else
    _exit(5);
}

// Holds path itself for the given time: open read-only (r) or for reading
// and writing (w), open with an exclusive flock taken if it can be (f), or
// mapped with the descriptor closed at once (m).
//
// The hold begins somewhere inside open and ends somewhere inside close or
// munmap. So the sure span is taken after open has returned and before close
// or munmap is called, and lies inside the real hold; the touch is taken
// before open is called and after close or munmap has returned, and holds
// all of it.
void hold_directly(FILE* log, const std::string& path, char kind, int64_t length) {
  const int64_t touchBegin = clock_ns();
  int fd = open(path.c_str(), (kind == 'w' ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  const int64_t sureBegin = clock_ns();
  if (fd < 0)
    return;   // the name was missing during a move: nothing was opened
  struct stat info;
  if (fstat(fd, &info) != 0)
    _exit(3);
  void* mapping = nullptr;
  if (kind == 'f')
    flock(fd, LOCK_EX | LOCK_NB);   // refused while another holds it: the open still holds the file
  if (kind == 'm') {
    mapping = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED)
      _exit(3);
    close(fd);
  }
  pause_ns(length);
  const int64_t sureEnd = clock_ns();
  if (kind == 'm')
    munmap(mapping, static_cast<size_t>(info.st_size));
  else
    close(fd);
  const int64_t touchEnd = clock_ns();
  log_hold(log, kind, info.st_ino, touchBegin, sureBegin, sureEnd, touchEnd);
}

[[noreturn]] void hold_at_random(const std::string& dir, const std::vector<std::string>& pool,
                                 const std::set<ino_t>& files, unsigned seed, int64_t until,
                                 const std::string& logPath) {
  FILE* log = fopen(logPath.c_str(), "we");
  struct stat info;
  if (log == nullptr || stat(dir.c_str(), &info) != 0)
    _exit(3);
  std::mt19937 random(seed);
  while (clock_ns() < until) {
    pause_ns(random_length(random) / 10);
    const int name = static_cast<int>(random() % pool.size());
    const std::string path = dir + "/" + pool[static_cast<size_t>(name)];
    const char kind = "rwfmc"[random() % 5];
    if (kind == 'c')
      hold_through_library(log, path, name, info.st_dev, files, random_length(random));
    else
      hold_directly(log, path, kind, random_length(random));
  }
  _exit(fclose(log) == 0 ? 0 : 3);
}

// Swaps names of the pool: exchanged at once, or turned round through the
// spare name in three renames, between which a name is missing.
[[noreturn]] void move_at_random(const std::string& dir, const std::vector<std::string>& names, int poolSize,
                                 int spare, unsigned seed, int64_t until, const std::string& logPath) {
  FILE* log = fopen(logPath.c_str(), "we");
  if (log == nullptr)
    _exit(3);
  std::mt19937 random(seed);
  auto path = [&](int name) { return dir + "/" + names[static_cast<size_t>(name)]; };
  auto move = [&](bool exchange, int from, int to) {
    const int64_t begin = clock_ns();
    int done = exchange ? renameat2(AT_FDCWD, path(from).c_str(), AT_FDCWD, path(to).c_str(), RENAME_EXCHANGE)
                        : rename(path(from).c_str(), path(to).c_str());
    const int64_t end = clock_ns();
    if (done != 0)
      _exit(4);
    fprintf(log, "M %d %d %d %lld %lld\n", exchange, from, to, static_cast<long long>(begin),
            static_cast<long long>(end));
  };
  while (clock_ns() < until) {
    pause_ns(static_cast<int64_t>(random() % (10 * kMs)));
    const int a = static_cast<int>(random() % static_cast<unsigned>(poolSize));
    const int b = (a + 1 + static_cast<int>(random() % static_cast<unsigned>(poolSize - 1))) % poolSize;
    if (random() % 2) {
      move(true, a, b);
    } else {
      move(false, a, spare);
      pause_ns(static_cast<int64_t>(random() % (2 * kMs)));
      move(false, b, a);
      pause_ns(static_cast<int64_t>(random() % (2 * kMs)));
      move(false, spare, b);
    }
  }
  _exit(fclose(log) == 0 ? 0 : 3);
}

// Reads a log into log; false where a line is not understood.
bool read_log(const std::string& path, Log& log) {
  FILE* in = fopen(path.c_str(), "r");
  if (in == nullptr)
    return false;
  char tag;
  bool understood = true;
  while (understood && fscanf(in, " %c", &tag) == 1) {
    unsigned long long file;
    long long a, b, c, d;
    int exchange, from, to;
    char kind;
    if (tag == 'H' && fscanf(in, " %c %llu %lld %lld %lld %lld", &kind, &file, &a, &b, &c, &d) == 6) {
      log.holds.push_back({static_cast<ino_t>(file), {a, b}, {c, d}, kind});
    } else if (tag == 'T' && fscanf(in, "%d %lld %lld", &from, &c, &d) == 3) {
      log.nameTouches.push_back({from, {c, d}});
    } else if (tag == 'M' && fscanf(in, "%d %d %d %lld %lld", &exchange, &from, &to, &a, &b) == 5) {
      log.moves.push_back({{a, b}, exchange != 0, from, to});
    } else {
      understood = false;
    }
  }
  fclose(in);
  return understood;
}

// ---------------------------------------------------------------------------
// A checked session: the files, the processes that act on them, the runs.

// The command to run, and how.
struct Runner {
  std::string command;   // the command's program, run as the user below
  uid_t uid = 0;
  std::string liar;      // non-empty: a sed script that edits the command's output
};

struct Session {
  Log log;
  std::vector<Run> runs;
  std::vector<std::string> problems;   // what went wrong outside the verdicts
};

double model_seconds() {
  const char* set = getenv("DRAVOLIN_MODEL_SECONDS");
  return set != nullptr && atof(set) > 0 ? atof(set) : 2;
}

// Eight files change hands and names at random. steady.dat is held through
// the client library for the whole session and quiet.dat is never opened:
// neither is moved, so every run has a verdict that only one answer fits.
Session run_session(const std::string& scratch, const Runner& runner, double seconds, unsigned seed) {
  Session session;
  Log& log = session.log;
  log.dir = scratch + "/data";
  const std::vector<std::string> pool = {"a.dat", "b.dat", "c.dat", "d.dat", "e.dat", "f.dat", "g.dat", "h.dat"};
  log.names = pool;
  log.names.insert(log.names.end(), {"steady.dat", "quiet.dat", "spare.tmp"});
  const int spare = static_cast<int>(log.names.size()) - 1;
  mkdir(log.dir.c_str(), 0755);
  mkdir((scratch + "/logs").c_str(), 0755);
  std::set<ino_t> files;
  for (const std::string& name : log.names) {
    const std::string path = log.dir + "/" + name;
    struct stat info;
    if (name == "spare.tmp") {
      log.start.push_back(kNoFile);
      continue;
    }
    make_file(path);
    if (chown(path.c_str(), kOwner, kOwner) != 0 || chmod(path.c_str(), 0644) != 0 || stat(path.c_str(), &info) != 0)
      session.problems.push_back("cannot make " + path);
    log.start.push_back(info.st_ino);
    files.insert(info.st_ino);
  }

  // start_holder returns once the holder has said "ready", after its open;
  // stop_holder waits until it has ended.
  const int64_t steadyTouch = clock_ns();
  Holder steady = start_holder({log.dir + "/steady.dat"});
  const int64_t steadyBegin = clock_ns();
  const int64_t until = clock_ns() + static_cast<int64_t>(seconds * 1e9);
  std::vector<pid_t> actors;
  std::vector<std::string> logs;
  constexpr int kHolders = 4;
  for (int i = 0; i <= kHolders; ++i) {
    logs.push_back(scratch + "/logs/" + std::to_string(i));
    pid_t pid = fork();
    if (pid == 0) {
      if (i < kHolders)
        hold_at_random(log.dir, pool, files, seed + static_cast<unsigned>(i), until, logs.back());
      move_at_random(log.dir, log.names, static_cast<int>(pool.size()), spare, seed + kHolders, until, logs.back());
    }
    actors.push_back(pid);
  }

  std::mt19937 random(seed + kHolders + 1);
  const std::vector<std::string> named = {"a.dat", "b.dat", "c.dat", "d.dat", "e.dat",
                                          "f.dat", "g.dat", "h.dat", "steady.dat", "quiet.dat"};
  while (clock_ns() < until) {
    // The directory by a pattern, or some of its names in any order.
    std::vector<std::string> specifications;
    if (random() % 2) {
      specifications.push_back(log.dir + "/*.dat");
    } else {
      for (const std::string& name : named)
        if (random() % 2)
          specifications.push_back(log.dir + "/" + name);
      std::shuffle(specifications.begin(), specifications.end(), random);
      if (specifications.empty())
        specifications.push_back(log.dir + "/quiet.dat");
    }
    Launch launch;
    if (runner.liar.empty()) {
      launch.argv = {runner.command};
    } else {
      launch.argv = {"/bin/sh", "-c", "\"$0\" \"$@\" | sed -e '" + runner.liar + "'", runner.command};
    }
    launch.argv.insert(launch.argv.end(), specifications.begin(), specifications.end());
    launch.uid = runner.uid;
    launch.gid = runner.uid;
    Run run;
    run.when.begin = clock_ns();
    Result result = run_process(launch);
    run.when.end = clock_ns();
    if (result.status != 0 || !result.err.empty())
      session.problems.push_back("run " + std::to_string(session.runs.size()) + " ended with status " +
                                 std::to_string(result.status) + ", signal " + std::to_string(result.signal) +
                                 " and \"" + result.err + "\" on standard error");
    run.out = result.out;
    session.runs.push_back(run);
  }

  for (size_t i = 0; i < actors.size(); ++i) {
    int status = -1;
    waitpid(actors[i], &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      session.problems.push_back("actor " + std::to_string(i) + " failed with wait status " +
                                 std::to_string(status) + " (3: a system call, 4: a move, 5: the holder)");
    else if (!read_log(logs[i], log))
      session.problems.push_back("cannot read the log " + logs[i]);
  }
  const int64_t steadyEnd = clock_ns();
  if (stop_holder(steady) != 0)
    session.problems.push_back("steady.dat was not held");
  log.holds.push_back({log.start[pool.size()], {steadyBegin, steadyEnd}, {steadyTouch, clock_ns()}, 'c'});
  std::sort(log.moves.begin(), log.moves.end(),
            [](const Move& a, const Move& b) { return a.when.begin < b.when.begin; });
  for (size_t k = 1; k < log.moves.size(); ++k)
    if (log.moves[k].when.begin < log.moves[k - 1].when.end)
      session.problems.push_back("the moves overlap in time");
  return session;
}

std::string report(const Judgement& judgement) {
  std::string failures;
  int failureLines = 0;
  for (const auto& [status, count] : judgement.failures) {
    failures += (failures.empty() ? "" : ", ") + std::to_string(count) + " of status " + std::to_string(status);
    failureLines += count;
  }
  return std::to_string(judgement.runs) + " runs, " +
         std::to_string(judgement.noUsers + judgement.usersActive + failureLines) + " lines: " +
         std::to_string(judgement.noUsers) + " \"has no users\", " + std::to_string(judgement.usersActive) +
         " \"has users active\", " + std::to_string(failureLines) + " failure lines" +
         (failures.empty() ? "" : " (" + failures + ")") + "; " + std::to_string(judgement.heldThroughout) +
         " verdicts on files held throughout, " + std::to_string(judgement.untouched) + " on untouched files; " +
         std::to_string(judgement.wrong.size()) + " wrong";
}

std::string first_few(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size() && i < 10; ++i)
    text += "\n  " + items[i];
  return text;
}

class ModelCheck : public ::testing::Test {
 protected:
  std::string scratch;
  unsigned seed = 0;

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the files are given to another user, and the command run as that user: this needs root";
    scratch = make_scratch_dir();
    seed = static_cast<unsigned>(clock_ns());
    RecordProperty("seed", std::to_string(seed));
  }
  void TearDown() override {
    if (!scratch.empty())
      remove_tree(scratch);
  }

  // Runs a session with the command as given and checks every verdict.
  void check_every_verdict(const Runner& runner) {
    Session session = run_session(scratch, runner, model_seconds(), seed);
    ASSERT_TRUE(session.problems.empty()) << first_few(session.problems);
    Judgement judgement = judge(session.log, session.runs);
    std::map<char, int> kinds;
    for (const Hold& hold : session.log.holds)
      ++kinds[hold.kind];
    printf("model check (seed %u): %s; holds: %d read-only, %d read-write, %d with a flock, %d mapped, %d through the "
           "library; %zu attempts that kept nothing; %zu moves\n",
           seed, report(judgement).c_str(), kinds['r'], kinds['w'], kinds['f'], kinds['m'], kinds['c'],
           session.log.nameTouches.size(), session.log.moves.size());
    EXPECT_TRUE(judgement.unreadable.empty()) << first_few(judgement.unreadable);
    EXPECT_TRUE(judgement.wrong.empty()) << report(judgement) << first_few(judgement.wrong);
    EXPECT_GT(judgement.heldThroughout, 0);
    EXPECT_GT(judgement.untouched, 0);
  }
};

TEST_F(ModelCheck, EveryVerdictOfRunsAsRoot) { check_every_verdict({DRAVOLIN_PATH, 0, ""}); }

// A lease needs the file's owner or root.
TEST_F(ModelCheck, EveryVerdictOfRunsAsTheFilesOwner) {
  check_every_verdict({copy_programs_for_other_users(scratch) + "/dravolin", kOwner, ""});
}

// The check must catch a command that lies: the real command, with some of
// its verdicts turned round on their way out.
TEST_F(ModelCheck, CatchesACommandThatLies) {
  const struct {
    const char* liar;
    const char* sed;
  } liars[] = {
      {"every file in use said to be free", "s/ has users active\\.$/ has no users./"},
      {"every free file said to be in use", "s/ has no users\\.$/ has users active./"},
      // Only the random holds can catch this one.
      {"files in use said to be free, but for steady.dat", "/steady\\.dat/!s/ has users active\\.$/ has no users./"},
  };
  for (const auto& liar : liars) {
    SCOPED_TRACE(liar.liar);
    Session session = run_session(scratch, {DRAVOLIN_PATH, 0, liar.sed}, 1.5, seed);
    ASSERT_TRUE(session.problems.empty()) << first_few(session.problems);
    Judgement judgement = judge(session.log, session.runs);
    printf("model check of a liar (%s): %s\n", liar.liar, report(judgement).c_str());
    EXPECT_TRUE(judgement.unreadable.empty()) << first_few(judgement.unreadable);
    EXPECT_FALSE(judgement.wrong.empty()) << report(judgement);
    remove_tree(scratch + "/data");
    remove_tree(scratch + "/logs");
  }
}

}  // namespace
