// The walk over a real directory, with the client library faked: which
// entries are probed, under which path, and how they are counted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "btrieve/client_entry.h"
#include "btrieve/run_options.h"
#include "run/driver.h"
#include "support/capture.h"
#include "support/fake_client.h"
#include "support/walk.h"

namespace {

class Walk : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    fake_client::reset();
    char templ[] = "/tmp/dravolin-walk-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  void make_file(const std::string& name) {
    int fd = open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
};

TEST_F(Walk, MatchesOnlyStarAndQuestionMarkSkippingDirectories) {
  for (const char* name : {"a.dat", "b.dat", "c.txt", ".hidden.dat", "data[1].dat", "x\\y.dat", "\xc3\xa9.dat",
                           "A.DAT", "ab.dat"})
    make_file(name);
  ASSERT_EQ(mkdir((dir + "/sub.dat").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub.dat", (dir + "/linkdir.dat").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir + "/dangling.dat").c_str()), 0);

  auto in = [&](std::initializer_list<const char*> names) {
    std::set<std::string> paths;
    for (const char* n : names)
      paths.insert(dir + "/" + n);
    return paths;
  };
  struct Case {
    const char* pattern;
    std::set<std::string> expected;
  } cases[] = {
      {"*.dat", in({"a.dat", "b.dat", ".hidden.dat", "data[1].dat", "x\\y.dat", "\xc3\xa9.dat", "ab.dat",
                    "dangling.dat"})},
      {"?.dat", in({"a.dat", "b.dat", "\xc3\xa9.dat"})},
      {"??.dat", in({"ab.dat"})},
      {"*.DAT", in({"A.DAT"})},
      {"a*", in({"a.dat", "ab.dat"})},
      {"*b*t", in({"b.dat", "ab.dat"})},
      {"*.d?t", in({"a.dat", "b.dat", ".hidden.dat", "data[1].dat", "x\\y.dat", "\xc3\xa9.dat", "ab.dat",
                    "dangling.dat"})},
      {"data[1].dat", in({"data[1].dat"})},
      {"x\\y.dat", in({"x\\y.dat"})},
      {"dangling.dat", in({"dangling.dat"})},
      {"sub.dat", {}},
      {"linkdir.dat", {}},
      {"nothing.dat", {}},
      {"*.none", {}},
      {"", {}},
  };
  for (const Case& k : cases)
    EXPECT_EQ(walked_path_set(dir + "/" + k.pattern), k.expected) << k.pattern;
  EXPECT_TRUE(walked_paths(dir + "/missing/*.dat").empty());
  EXPECT_TRUE(walked_paths(dir).empty()) << "a directory named without a wildcard";
}

TEST_F(Walk, ABarePatternProbesNamesAlone) {
  make_file("a.dat");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::vector<std::string> keys = walked_paths("*.dat");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(keys, std::vector<std::string>{"a.dat"});
}

TEST_F(Walk, CountsByOutcome) {
  for (const char* name : {"a.dat", "b.dat", "c.dat", "d.dat", "e.dat"})
    make_file(name);
  // In the directory's order, whatever the names: free (open and close), a
  // failure, in use twice, and free (the script run out: status 0).
  for (int status : {0, 0, 94, 88, 88})
    fake_client::answer(status);
  Tallies tallies = {5, 7, 1, 2, 3, 4, 0};   // the walk adds to what it is given
  runOptions.filter = FILTER_NO_USERS;
  capture_stream(stdout, [&] { scan_files((dir + "/*.dat").c_str(), &tallies); });
  // Under /N the summary counts free files alone; the verdict counts all.
  EXPECT_EQ(tallies.noUsers, 5 + 2);
  EXPECT_EQ(tallies.usersActive, 7);
  EXPECT_EQ(tallies.examinedFree, 1 + 2);
  EXPECT_EQ(tallies.examinedInUse, 2 + 2);
  EXPECT_EQ(tallies.unanswered, 3 + 1);
  EXPECT_EQ(tallies.unsearched, 4);
  EXPECT_EQ(tallies.unmatched, 0);

  // A specification that names no file, or only a directory, is one that
  // /F may not pass over.
  ASSERT_EQ(mkdir((dir + "/sub.dat").c_str(), 0755), 0);
  capture_stream(stdout, [&] {
    scan_files((dir + "/*.none").c_str(), &tallies);
    scan_files((dir + "/sub.dat").c_str(), &tallies);
    scan_files((dir + "/a.dat").c_str(), &tallies);
  });
  EXPECT_EQ(tallies.unmatched, 2);
}

// After "--" each argument is one name, probed as it is: a wildcard is a
// character, a switch is a name, "--" itself is none, and a name too long to
// hand over gets its line without a request.
TEST_F(Walk, NamesAfterTheEndOfSwitchesAreProbedAsThey) {
  make_file("a*.dat");
  make_file("ab.dat");
  std::string a = dir + "/a*.dat", b = dir + "/ab.dat", missing = dir + "/none.dat", dash = "-U";
  std::string tooLong = dir + "/" + std::string(300, 'x');
  std::vector<std::string> args = {"dravolin", "-S", "--", a, dash, "--", missing, tooLong, b};
  std::vector<char*> argv;
  for (std::string& s : args)
    argv.push_back(&s[0]);
  fake_client::keysAnswered88 = {b};
  runOptions.summaryOnly = 1;   // as the switch pass leaves it for "-S"
  Tallies tallies = {};
  std::string out = capture_stream(stdout, [&] {
    scan_specifications(static_cast<int>(argv.size()), argv.data(), &tallies);
  });
  std::vector<std::string> keys;
  for (const RecordedCall& c : fake_client::calls)
    if (c.operation == OP_OPEN)
      keys.push_back(c.key);
  // "-S" before "--" is a switch only; the second "--" is a name.
  EXPECT_EQ(keys, (std::vector<std::string>{a, dash, "--", missing, b}));
  EXPECT_EQ(out, "Unable to Open File " + tooLong + " - 11!\n");
  EXPECT_EQ(tallies.unanswered, 1);
  EXPECT_EQ(tallies.examinedFree, 4);   // the fake answers 0 where the real library would not
  EXPECT_EQ(tallies.examinedInUse, 1);
}

// The exit status of a completed walk: the filter's count, or under /F the
// verdict, which neither filter nor count changes.
TEST(ExitStatus, UnderFItIsTheVerdictWhateverTheFilter) {
  struct Case {
    const char* title;
    Tallies tallies;
    bool outputFailed;
    int verdict;
  };
  const Case cases[] = {
      {"all free", {3, 0, 3, 0, 0, 0, 0}, false, 0},
      {"one in use", {2, 1, 2, 1, 0, 0, 0}, false, 1},
      {"one not examined", {2, 0, 2, 0, 1, 0, 0}, false, 2},
      {"in use and one not examined", {2, 1, 2, 1, 1, 0, 0}, false, 2},
      {"a specification not searched", {2, 0, 2, 0, 0, 1, 1}, false, 2},
      {"a specification that named no file", {2, 0, 2, 0, 0, 0, 1}, false, 2},
      {"in use, and a specification that named no file", {2, 1, 2, 1, 0, 0, 1}, false, 2},
      {"nothing examined", {0, 0, 0, 0, 0, 0, 1}, false, 2},
      {"all free, the report not written", {3, 0, 3, 0, 0, 0, 0}, true, 2},
      {"in use, the report not written", {0, 1, 0, 1, 0, 0, 0}, true, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.title);
    for (FilterMode filter : {FILTER_ALL, FILTER_NO_USERS, FILTER_USERS_ACTIVE}) {
      Tallies t = k.tallies;
      // The filter's counts may say anything; only what was examined counts.
      if (filter == FILTER_NO_USERS)
        t.usersActive = 0;
      if (filter == FILTER_USERS_ACTIVE)
        t.noUsers = 0;
      runOptions.verdict = 1;
      EXPECT_EQ(exit_status(filter, &t, k.outputFailed), k.verdict);
      runOptions.verdict = 0;
    }
  }
  runOptions.verdict = 0;
  Tallies t = {4, 2, 4, 2, 1, 1, 1};
  EXPECT_EQ(exit_status(FILTER_ALL, &t, false), 0);
  EXPECT_EQ(exit_status(FILTER_NO_USERS, &t, false), 4);
  EXPECT_EQ(exit_status(FILTER_USERS_ACTIVE, &t, true), 2);
}

TEST_F(Walk, APathThatDoesNotFitIsReportedWholeAndNotProbed) {
  // A directory whose path with its separator takes 200 bytes.
  std::string deep = dir;
  while (deep.size() < 199) {
    deep += "/" + std::string(std::min<size_t>(50, 198 - deep.size()), 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  ASSERT_EQ(deep.size(), 199u);
  std::string fits(55, 'f');    // 200 + 55 = 255
  std::string over(56, 'f');    // 256: one byte too many
  ASSERT_GE(open((deep + "/" + fits).c_str(), O_CREAT | O_WRONLY, 0644), 0);
  ASSERT_GE(open((deep + "/" + over).c_str(), O_CREAT | O_WRONLY, 0644), 0);

  std::string out;
  std::vector<std::string> keys = walked_paths(deep + "/f*", &out);
  EXPECT_EQ(keys, std::vector<std::string>{deep + "/" + fits});
  EXPECT_NE(out.find("File " + deep + "/" + fits + " has no users.\n"), std::string::npos);
  EXPECT_NE(out.find("Unable to Open File " + deep + "/" + over + " - 11!\n"), std::string::npos);

  // A specification of 255 characters is searched. One of 256 without
  // wildcards names one file, as each name the shell expands from f* does:
  // it gets the same line as when the pattern found it, and no probe.
  EXPECT_EQ(walked_paths(deep + "/" + fits), std::vector<std::string>{deep + "/" + fits});
  EXPECT_TRUE(walked_paths(deep + "/" + over, &out).empty());
  EXPECT_EQ(out, "Unable to Open File " + deep + "/" + over + " - 11!\n");
}

}  // namespace
