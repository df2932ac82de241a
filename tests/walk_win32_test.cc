// The walk over a real directory on Windows, with the client library faked:
// where the directory part of a specification ends, which entries are
// probed, and under which path.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "btrieve/client_entry.h"
#include "platform/platform.h"
#include "run/driver.h"
#include "support/capture.h"
#include "support/fake_client.h"
#include "support/walk.h"

// The host layer's conversion of an entry found through the wide interface,
// its directory split for a given code page, and its key reading from a
// given key source.
void fill_entry_from_wide(DirectoryEntry* entry, const WIN32_FIND_DATAW* found);
size_t prefix_length_in_code_page(unsigned codePage, const char* path);
size_t character_length_in_code_page(unsigned codePage, const char* text);
DWORD drive_or_share_error(const wchar_t* search);
int read_key_from(bool (*waiting)(), int (*next)(), void (*give_back)(int));

namespace {

struct NameCase {
  const wchar_t* longName;
  const wchar_t* shortName;
  DWORD attributes;
  const char* name;
  uint32_t entryAttributes;
};

void expect_entries(const std::vector<NameCase>& cases) {
  for (const NameCase& k : cases) {
    WIN32_FIND_DATAW found = {};
    found.dwFileAttributes = k.attributes;
    wcscpy(found.cFileName, k.longName);
    wcscpy(found.cAlternateFileName, k.shortName);
    DirectoryEntry entry;
    fill_entry_from_wide(&entry, &found);
    SCOPED_TRACE(k.name);
    EXPECT_STREQ(entry.name, k.name);
    EXPECT_EQ(entry.attributes, k.entryAttributes);
  }
}

// A name the ANSI code page (1252 here) holds exactly is taken as it is.
// One that it cannot hold is never given as a look-alike: it goes by a short
// name that leads back to it (these short names lead nowhere, there being no
// such files), or it is marked and given for showing only.
TEST(WideNames, AreTakenExactlyOrMarked) {
  ASSERT_EQ(GetACP(), 1252u) << "the cases are written for code page 1252";
  expect_entries({
      {L"AA.DAT", L"", 0, "AA.DAT", 0},
      {L"\u00e9t\u00e9.dat", L"TA~1.DAT", 0, "\xe9t\xe9.dat", 0},   // in the code page
      {L"ab\u20ac.dat", L"", 0, "ab\x80.dat", 0},                     // the euro sign is 0x80 in it
      {L"A\u0100.DAT", L"A_~1.DAT", 0, "A?.DAT", ENTRY_NAME_NOT_EXACT},   // best fit would say AA.DAT
      {L"A\u0100.DAT", L"", 0, "A?.DAT", ENTRY_NAME_NOT_EXACT},
      {L"\u0100\u0101", L"", FILE_ATTRIBUTE_DIRECTORY, "??", ENTRY_DIRECTORY | ENTRY_NAME_NOT_EXACT},
      {L"\u65e5\u672c.dat", L"", 0, "??.dat", ENTRY_NAME_NOT_EXACT},
  });
}

// Win32 drops a trailing dot or space, and (before Windows 11, and under
// Wine) takes the names of devices, with any extension and in any case, for
// the devices: such a name is never given to be opened, nor is one that
// holds a separator. A name that only begins
// like a device's is an ordinary name, and so is any directory's, which is
// never opened.
TEST(WideNames, ThatWin32WouldChangeAreMarked) {
  const uint32_t MARKED = ENTRY_NAME_NOT_EXACT;
  expect_entries({
      {L"R.DAT.", L"", 0, "R.DAT.", MARKED},
      {L"S.DAT ", L"", 0, "S.DAT ", MARKED},
      {L"aux.dat", L"", 0, "aux.dat", MARKED},
      {L"AUX", L"", 0, "AUX", MARKED},
      {L"Con.Txt", L"", 0, "Con.Txt", MARKED},
      {L"nul.tar.gz", L"", 0, "nul.tar.gz", MARKED},
      {L"COM1.DAT", L"", 0, "COM1.DAT", MARKED},
      {L"lpt9", L"", 0, "lpt9", MARKED},
      {L"prn.dat", L"", 0, "prn.dat", MARKED},
      {L"CON .dat", L"CON_~1.DAT", 0, "CON .dat", MARKED},   // its short name leads nowhere
      {L"a\\b.dat", L"", 0, "a\\b.dat", MARKED},
      {L"a/b.dat", L"", 0, "a/b.dat", MARKED},
      {L"c:d.dat", L"", 0, "c:d.dat", MARKED},
      {L"CONFIG.DAT", L"", 0, "CONFIG.DAT", 0},
      {L"COMPANY.DAT", L"", 0, "COMPANY.DAT", 0},
      {L"NULL.DAT", L"", 0, "NULL.DAT", 0},
      {L"AUXILIARY", L"", 0, "AUXILIARY", 0},
      {L"COM.DAT", L"", 0, "COM.DAT", 0},
      {L"LPT.DAT", L"", 0, "LPT.DAT", 0},
      {L"PRNT.DAT", L"", 0, "PRNT.DAT", 0},
      {L".hidden", L"", 0, ".hidden", 0},
      {L"aux", L"", FILE_ATTRIBUTE_DIRECTORY, "aux", ENTRY_DIRECTORY},
      {L"..", L"", FILE_ATTRIBUTE_DIRECTORY, "..", ENTRY_DIRECTORY},
  });
}

TEST(DirectoryPrefix, EndsAtTheLastSlashOfEitherKindElseAtTheColon) {
  struct Case {
    const char* path;
    size_t length;
  } cases[] = {
      {"D:\\DATA\\*.DAT", 8},       // D:\DATA\ .
      {"D:/DATA/*.DAT", 8},         // D:/DATA/ , not D:
      {"D:\\DATA/SUB\\*.DAT", 12},  // separators of both kinds
      {"D:/DATA\\SUB/*.DAT", 12},
      {"D:*.DAT", 2},
      {"DATA\\SUB:X\\*.DAT", 11},   // a colon before the last separator is part of a name
      {"DATA/SUB:X/*.DAT", 11},
      {"*.DAT", 0},
      {"\\\\server\\share\\*.dat", 15},
      {"D:", 2},
      {"D:\\", 3},
      {"", 0},
  };
  for (const Case& k : cases)
    EXPECT_EQ(directory_prefix_length(k.path), k.length) << k.path;
}

// In a double-byte code page the second byte of a character may be 0x5C, a
// backslash in every other place: the directory part never ends there.
TEST(DirectoryPrefix, NeverEndsOnTheSecondByteOfACharacter) {
  struct Case {
    unsigned codePage;
    const char* path;
    size_t length;
  } cases[] = {
      {932, "C:\\T2\\\x95\x5c*.DAT", 6},    // C:\T2\ and a character whose second byte is 0x5C
      {932, "C:\\T2\\\x95\x5c\\*.DAT", 9},  // a directory of that one character
      {932, "\x95\x5c*.DAT", 0},
      {932, "\x95\x5c:*.DAT", 3},               // no separator: the colon
      {932, "AB\\\x95", 3},                    // a first byte at the very end
      {936, "D:\\\xd5\x5c*.DAT", 3},
      {950, "D:\\\xa5\x5c*.DAT", 3},
      {1252, "C:\\T2\\\x95\x5c*.DAT", 8},   // one byte each here: 0x5C is a backslash
  };
  for (const Case& k : cases)
    EXPECT_EQ(prefix_length_in_code_page(k.codePage, k.path), k.length) << k.codePage << " " << k.path;
}

// A fake console keyboard: the key codes waiting, in order.
std::deque<int> keysWaiting;

bool fake_waiting() {
  return !keysWaiting.empty();
}

int fake_next() {
  int key = keysWaiting.front();
  keysWaiting.pop_front();
  return key;
}

void fake_give_back(int key) {
  keysWaiting.push_front(key);
}

// A function or arrow key comes as 0 or 0xE0 and a second code, read as one
// key press that is no Esc, even when the second code reads as one (Alt+]
// is 0 and 27). A character that reads as 0xE0 has no second code: the key
// after it is not taken for one when it is Esc.
TEST(ReadKey, TakesASecondCodeOnlyWhenOneWaitsAndItIsNoEscAfter0xE0) {
  struct Case {
    std::vector<int> typed;
    std::vector<int> read;   // what each read gives until no key waits
  } cases[] = {
      {{'a'}, {'a'}},
      {{KEY_ESCAPE}, {KEY_ESCAPE}},
      {{0xE0, 0x48}, {0}},               // an arrow key
      {{0, 0x3B}, {0}},                  // F1
      {{0xE0}, {0}},                     // a typed 0xE0, alone
      {{0xE0, KEY_ESCAPE}, {0, KEY_ESCAPE}},
      {{0, KEY_ESCAPE}, {0}},            // Alt+]
      {{0, KEY_ESCAPE, KEY_ESCAPE}, {0, KEY_ESCAPE}},
      {{0xE0, 0x48, KEY_ESCAPE}, {0, KEY_ESCAPE}},
      {{0xE0, 'x', 'y'}, {0, 'y'}},
  };
  for (const Case& k : cases) {
    keysWaiting.assign(k.typed.begin(), k.typed.end());
    std::vector<int> read;
    while (fake_waiting() && read.size() < 10)
      read.push_back(read_key_from(fake_waiting, fake_next, fake_give_back));
    EXPECT_EQ(read, k.read) << ::testing::PrintToString(k.typed);
  }
}

class Walk : public ::testing::Test {
 protected:
  std::string dir;   // a fresh directory, named with backslashes

  void SetUp() override {
    fake_client::reset();
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
    for (unsigned n = GetTickCount();; ++n) {
      dir = std::string(temp) + "dravolin-walk-" + std::to_string(n);
      if (CreateDirectoryA(dir.c_str(), nullptr))
        break;
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
  }
  void TearDown() override { remove_tree(dir); }

  static void remove_tree(const std::string& path) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::string name = found.cFileName;
        if (name == "." || name == "..")
          continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          remove_tree(path + "\\" + name);
        else
          DeleteFileA((path + "\\" + name).c_str());
      } while (FindNextFileA(find, &found));
      FindClose(find);
    }
    RemoveDirectoryA(path.c_str());
  }

  static void make_file(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    CloseHandle(h);
  }
};

TEST_F(Walk, ProbesMatchingFilesUnderThePrefixAsTyped) {
  for (const char* name : {"a.dat", "b.dat", "c.txt"})
    make_file(dir + "\\" + name);
  ASSERT_TRUE(CreateDirectoryA((dir + "\\sub.dat").c_str(), nullptr));
  std::string forward = dir;
  std::replace(forward.begin(), forward.end(), '\\', '/');

  struct Case {
    std::string specification;
    std::set<std::string> expected;
  } cases[] = {
      {dir + "\\*.dat", {dir + "\\a.dat", dir + "\\b.dat"}},
      {forward + "/*.dat", {forward + "/a.dat", forward + "/b.dat"}},
      {dir + "\\*", {dir + "\\a.dat", dir + "\\b.dat", dir + "\\c.txt"}},   // not . and ..
      {dir + "/?.txt", {dir + "/c.txt"}},
      {dir + "\\b.dat", {dir + "\\b.dat"}},
      {dir + "\\sub.dat", {}},
      {dir + "\\missing\\*.dat", {}},
      {dir + "\\", {}},
  };
  for (const Case& k : cases)
    EXPECT_EQ(walked_path_set(k.specification), k.expected) << k.specification;
}

TEST_F(Walk, ADriveWithoutASeparatorNamesItsCurrentDirectory) {
  make_file(dir + "\\a.dat");
  char cwd[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryA(sizeof cwd, cwd), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
  std::string drive = dir.substr(0, 2);   // "C:"
  std::vector<std::string> withDrive = walked_paths(drive + "*.dat");
  std::vector<std::string> bare = walked_paths("*.dat");
  ASSERT_TRUE(SetCurrentDirectoryA(cwd));
  EXPECT_EQ(withDrive, std::vector<std::string>{drive + "a.dat"});
  EXPECT_EQ(bare, std::vector<std::string>{"a.dat"});
}

TEST_F(Walk, APathThatDoesNotFitIsReportedWholeAndNotProbed) {
  // A directory whose path with its separator takes 200 bytes.
  std::string deep = dir;
  while (deep.size() < 199) {
    deep += "\\" + std::string(std::min<size_t>(50, 198 - deep.size()), 'd');
    ASSERT_TRUE(CreateDirectoryA(deep.c_str(), nullptr)) << deep;
  }
  ASSERT_EQ(deep.size(), 199u);
  std::string fits(55, 'f');    // 200 + 55 = 255
  std::string over(56, 'f');    // 256: one byte too many
  make_file(deep + "\\" + fits);
  make_file(deep + "\\" + over);

  std::string out;
  std::vector<std::string> keys = walked_paths(deep + "\\f*", &out);
  EXPECT_EQ(keys, std::vector<std::string>{deep + "\\" + fits});
  EXPECT_NE(out.find("File " + deep + "\\" + fits + " has no users.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Unable to Open File " + deep + "\\" + over + " - 11!\n"), std::string::npos) << out;
}

// A specification is searched only where files live: on a drive or a share.
// Behind \\?\ or \??\ (the system's own prefixes, in any spelling) only
// "X:\" and "UNC\server\share\" are, and only without "." or ".." after
// them; \\.\ is the device namespace, on a drive or not. Nothing here is
// opened: the answer comes from the path alone.
TEST(DrivesAndShares, AloneAreSearched) {
  struct Case {
    const wchar_t* specification;
    bool searched;
  } cases[] = {
      {L"C:\\DATA\\*.DAT", true},
      {L"C:*.DAT", true},
      {L"*.DAT", true},
      {L"\\DATA\\*.DAT", true},
      {L"DATA\\..\\*.DAT", true},
      {L"C:\\DATA\\pipe\\*", true},                    // a directory called pipe
      {L"\\\\server\\share\\*.DAT", true},
      {L"\\\\server\\pipes\\*.DAT", true},
      {L"\\\\?\\C:\\DATA\\*.DAT", true},
      {L"\\\\?\\c:/DATA/*.DAT", true},
      {L"\\??\\C:\\DATA\\*.DAT", true},
      {L"\\\\?\\UNC\\server\\share\\*.DAT", true},
      {L"\\\\?\\unc\\server\\share\\DATA\\*.DAT", true},
      {L"\\\\.\\C:\\DATA\\*.DAT", false},
      {L"//./C:/DATA/*.DAT", false},
      {L"\\\\.\\pipe\\*", false},
      {L"\\\\?\\pipe\\*", false},
      {L"\\\\?\\PIPE\\*", false},
      {L"\\??\\pipe\\*", false},
      {L"//?/pipe/*", false},
      {L"/\?\?/pipe/*", false},
      {L"\\\\?/pipe\\*", false},
      {L"\\\\?\\mailslot\\*", false},
      {L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\*", false},
      {L"\\\\?\\globalroot\\Device\\HarddiskVolume1\\*.DAT", false},
      {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\*.DAT", false},
      {L"\\\\?\\UNC\\.\\pipe\\*", false},
      {L"\\\\?\\UNC\\?\\C:\\*.DAT", false},
      {L"\\??\\UNC\\.\\C:\\*.DAT", false},
      {L"\\\\?\\UNC\\..\\pipe\\*", false},
      {L"\\\\?\\UNC\\server\\*", false},                // the server's shares, not files
      {L"\\\\?\\UNC\\server\\pipe\\*", false},          // the server's named pipes
      {L"\\\\server\\PIPE\\*", false},
      {L"\\\\server\\mailslot\\*", false},
      {L"\\\\server\\*", false},
      {L"\\\\?\\C:\\DATA\\..\\..\\pipe\\*", false},     // nothing resolves ".." behind \\?\ .
      {L"\\\\?\\C:\\.\\*.DAT", false},
      {L"\\\\?\\C:*.DAT", false},
      {L"\\\\?\\C:", false},
      {L"\\\\?\\*", false},
      {L"NUL:*", false},                               // a device's name before a colon is no drive
      {L"COM1:*.DAT", false},
      {L"aux:", false},
      {L"C:NUL:*", false},
      {L"P:*", false},                                 // drive P:'s own directory is the pipe namespace
  };
  // The current directory of a drive, as cmd keeps it in "=X:"; a full path
  // made of a drive-relative one must read it.
  ASSERT_TRUE(SetEnvironmentVariableW(L"=P:", L"\\\\.\\pipe\\"));
  for (const Case& k : cases) {
    char shown[512];
    WideCharToMultiByte(CP_ACP, 0, k.specification, -1, shown, sizeof shown, nullptr, nullptr);
    EXPECT_EQ(drive_or_share_error(k.specification), k.searched ? 0u : static_cast<DWORD>(ERROR_INVALID_NAME))
        << shown;
  }
  SetEnvironmentVariableW(L"=P:", nullptr);
}

// An owner name is cut between characters: a lead byte and what follows it
// are one, in a double-byte code page and in UTF-8; a lead byte at the end
// stands alone.
TEST(ArgumentCharacters, AreWholeInEveryCodePage) {
  struct Case {
    unsigned codePage;
    const char* text;
    size_t length;
  } cases[] = {
      {936, "\xd6\xd0", 2},  {936, "a\xd6", 1},     {936, "\xd6", 1},     {932, "\x95\x5c", 2},
      {949, "\xf1\xe9", 2},  {950, "\xa4\xa4", 2},  {1252, "\xd6\xd0", 1}, {CP_UTF8, "\xe4\xb8\xad", 3},
      {CP_UTF8, "\xc3\xa9x", 2}, {CP_UTF8, "\xe4\xb8", 2}, {CP_UTF8, "\xf0\x9f\x98\x80", 4}, {CP_UTF8, "a", 1},
  };
  for (const Case& k : cases)
    EXPECT_EQ(character_length_in_code_page(k.codePage, k.text), k.length) << k.codePage << " " << k.text;
}

}  // namespace
