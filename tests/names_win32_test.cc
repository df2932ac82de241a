// The Windows command, run as a process in the ANSI code page that the test
// is started in (under Wine, LANG chooses it): the file that it probes is
// always the file that was listed or typed. A name that the code page
// cannot hold, a double-byte character whose second byte reads as a
// backslash, a name that Win32 would change (a trailing dot or space, a
// device's name), and short names that two files share: each either gives
// the file's own answer, under a name that leads to it, or a failure line or
// a note; never "has no users" for another file, and never a device opened.
// Where a name would do for more than one entry, files are held one at a
// time, each in turn, so that an answer for the wrong file shows.
//
// Files are made and held open here, by their UTF-16 names, through "\\?\"
// so that Win32 leaves every name as it is. The command is started with a
// UTF-16 command line, as a console would start it. The stand-in client
// library refuses any path that Win32 maps to a device, or that leads off
// drives and shares, and writes it down in DRAVOLIN_DEVICE_LOG, which must
// stay empty.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::wstring widen(const std::string& text, UINT codePage = CP_ACP) {
  wchar_t wide[4096];
  int length = MultiByteToWideChar(codePage, 0, text.c_str(), -1, wide, 4096);
  return length > 0 ? wide : L"";
}

// Text for comparing with what the command writes: in the ANSI code page,
// each character that it lacks as "?".
std::string in_code_page(const std::wstring& text) {
  char narrow[8192];
  DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int length = WideCharToMultiByte(CP_ACP, flags, text.c_str(), -1, narrow, sizeof narrow, nullptr, nullptr);
  return length > 0 ? narrow : "";
}

bool code_page_holds(const std::wstring& text) {
  char narrow[8192];
  if (GetACP() == CP_UTF8)
    return true;
  BOOL usedDefault = FALSE;
  return WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, narrow, sizeof narrow, nullptr,
                             &usedDefault) > 0 &&
         !usedDefault;
}

void replace_all(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string read_whole(const std::wstring& path) {
  std::string text;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  CloseHandle(file);
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
    lines.push_back(text.substr(begin, end + 1 - begin));
  if (begin < text.size())
    lines.push_back(text.substr(begin));
  return lines;
}

struct Result {
  std::string out;
  std::string err;
  DWORD code = 0;
};

struct File {
  const wchar_t* name;   // a directory when it ends in a backslash
  bool held;
};

struct Row {
  const char* what;
  std::vector<File> files;
  const wchar_t* arguments;             // after the command's name; {D} is the directory
  std::vector<const wchar_t*> lines;    // the per-file lines, in any order
  const wchar_t* summary;               // what follows them: the empty line and the summary
  const wchar_t* err;
  DWORD code;
  std::vector<const wchar_t*> oneName = {};  // entries that must all answer to one name, as the row assumes
  const wchar_t* alsoHeld = nullptr;    // a path held open besides the files
};

// What a run wrote, the per-file lines in order of text.
struct Outcome {
  std::vector<std::string> lines;
  std::string summary;
  std::string err;
  DWORD code = 0;
  bool operator==(const Outcome& o) const {
    return lines == o.lines && summary == o.summary && err == o.err && code == o.code;
  }
};

void PrintTo(const Outcome& o, std::ostream* os) {
  for (const std::string& line : o.lines)
    *os << line;
  *os << o.summary << "(standard error) " << o.err << "(status) " << o.code;
}

// A row is named by what it shows.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.what;
}

class Names : public ::testing::Test {
 protected:
  std::wstring dir;                // a fresh directory, plain ASCII
  std::wstring deviceLog;          // where the client library writes any device path it was given
  std::wstring lacking;            // a character that the code page lacks, whose look-alike is A or a
  std::vector<HANDLE> held;

  void SetUp() override {
    const char* expected = std::getenv("DRAVOLIN_CODE_PAGE");
    ASSERT_NE(expected, nullptr) << "run through names_win32.sh, which sets the code page";
    ASSERT_EQ(GetACP(), static_cast<UINT>(std::atoi(expected))) << "LANG did not give the code page";
    // Code page 936 holds a with a macron (A8A1), the others lack it.
    for (const wchar_t* candidate : {L"\u0101", L"\u0100"})
      if (lacking.empty() && !code_page_holds(candidate))
        lacking = candidate;
    ASSERT_FALSE(lacking.empty());
    // Two names that Wine gives one short name, below, begin with it.
    ASSERT_FALSE(code_page_holds(L"\u0100")) << "the names that share a short name need A with a macron outside the code page";
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    for (DWORD n = GetTickCount();; ++n) {
      dir = std::wstring(temp) + L"dravolin-names-" + std::to_wstring(n);
      if (CreateDirectoryW(dir.c_str(), nullptr))
        break;
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
    deviceLog = dir + L".devices";
    DeleteFileW(deviceLog.c_str());
    ASSERT_TRUE(SetEnvironmentVariableW(L"DRAVOLIN_DEVICE_LOG", deviceLog.c_str()));
  }

  void TearDown() override {
    EXPECT_EQ(read_whole(deviceLog), "") << "paths of devices reached the client library";
    DeleteFileW(deviceLog.c_str());
    release();
    remove_tree(L"\\\\?\\" + dir);
  }

  void release() {
    for (HANDLE h : held)
      CloseHandle(h);
    held.clear();
  }

  static void remove_tree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
          continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          remove_tree(path + L"\\" + name);
        else
          DeleteFileW((path + L"\\" + name).c_str());
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
  }

  // Makes the file (or, ending in a backslash, the directory) by its name as
  // written, and holds a file open, shared, when asked to.
  void make(const File& file) {
    std::wstring name = file.name;
    replace_all(name, L"{L}", lacking);
    std::wstring path = L"\\\\?\\" + dir + L"\\" + name;
    if (path.back() == L'\\') {
      path.pop_back();
      ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << in_code_page(file.name);
      return;
    }
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << in_code_page(file.name) << ": error " << GetLastError();
    if (file.held)
      held.push_back(h);
    else
      CloseHandle(h);
  }

  // The short name that the file system gives the entry.
  std::wstring short_name(const std::wstring& name) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((L"\\\\?\\" + dir + L"\\" + name).c_str(), &found);
    EXPECT_NE(find, INVALID_HANDLE_VALUE) << in_code_page(name);
    if (find == INVALID_HANDLE_VALUE)
      return L"";
    FindClose(find);
    EXPECT_NE(found.cAlternateFileName[0], 0) << in_code_page(name) << " has no short name";
    return found.cAlternateFileName;
  }

  // {L}: a character that the code page lacks. {D}: the directory. {U}: the
  // directory of Unix names that names_win32.sh makes. {S:name}: the entry's
  // short name. {N:name}: the name itself where the code page holds it, else
  // its short name. {P:name}: the short path of the directory's
  // subdirectory.
  std::wstring expand(std::wstring text) {
    replace_all(text, L"{L}", lacking);
    for (size_t at; (at = text.find(L"{P:")) != std::wstring::npos;) {
      size_t end = text.find(L'}', at);
      std::wstring path = dir + L"\\" + text.substr(at + 3, end - at - 3) + L"\\";
      wchar_t shortPath[MAX_PATH];
      DWORD length = GetShortPathNameW(path.c_str(), shortPath, MAX_PATH);
      EXPECT_GT(length, 0u);
      EXPECT_LT(length, static_cast<DWORD>(MAX_PATH));
      text.replace(at, end + 1 - at, length > 0 && length < MAX_PATH ? shortPath : L"");
    }
    replace_all(text, L"{D}", dir);
    if (const char* unixNames = std::getenv("DRAVOLIN_UNIX_NAMES"))
      replace_all(text, L"{U}", widen(unixNames));
    for (size_t at; (at = text.find(L"{S:")) != std::wstring::npos || (at = text.find(L"{N:")) != std::wstring::npos;) {
      size_t end = text.find(L'}', at);
      std::wstring name = text.substr(at + 3, end - at - 3);
      bool asIs = text[at + 1] == L'N' && code_page_holds(name);
      text.replace(at, end + 1 - at, asIs ? name : short_name(name));
    }
    return text;
  }

  Result run(const std::wstring& arguments) {
    wchar_t exe[MAX_PATH];
    std::wstring unixPath = widen(DRAVOLIN_EXE);
    std::replace(unixPath.begin(), unixPath.end(), L'/', L'\\');
    wcscpy(exe, (L"Z:" + unixPath).c_str());
    std::wstring outPath = dir + L".out", errPath = dir + L".err";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring line = L"\"" + std::wstring(exe) + L"\" " + arguments;
    std::vector<wchar_t> mutableLine(line.begin(), line.end());
    mutableLine.push_back(0);
    PROCESS_INFORMATION child = {};
    Result r;
    BOOL started = CreateProcessW(exe, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(),
                                  &startup, &child);
    EXPECT_TRUE(started) << "error " << GetLastError();
    if (started) {
      WaitForSingleObject(child.hProcess, INFINITE);
      GetExitCodeProcess(child.hProcess, &r.code);
      CloseHandle(child.hThread);
      CloseHandle(child.hProcess);
    }
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    r.out = read_whole(outPath);
    r.err = read_whole(errPath);
    DeleteFileW(outPath.c_str());
    DeleteFileW(errPath.c_str());
    return r;
  }

  // The per-file lines run up to the empty line before the summary.
  static Outcome outcome_of(const Result& r) {
    Outcome o;
    bool summary = false;
    for (const std::string& line : lines_of(r.out)) {
      summary = summary || line == "\r\n";
      if (summary)
        o.summary += line;
      else
        o.lines.push_back(line);
    }
    std::sort(o.lines.begin(), o.lines.end());
    o.err = r.err;
    o.code = r.code;
    return o;
  }

  Outcome expected_of(const Row& row) {
    Outcome o;
    for (const wchar_t* line : row.lines)
      o.lines.push_back(in_code_page(expand(line)) + "\r\n");
    std::sort(o.lines.begin(), o.lines.end());
    o.summary = in_code_page(expand(row.summary));
    o.err = in_code_page(expand(row.err));
    o.code = row.code;
    return o;
  }

  // Holds the file at the path open, shared, as another program would.
  void hold(const std::wstring& path) {
    HANDLE h = CreateFileW((L"\\\\?\\" + path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << in_code_page(path) << ": error " << GetLastError();
    held.push_back(h);
  }

  // Whether the entries at these paths all answer, by their long or short
  // names, to one name that the first of them answers to.
  bool answer_to_one_name(const std::vector<const wchar_t*>& paths) {
    std::vector<WIN32_FIND_DATAW> entries;
    for (const wchar_t* path : paths) {
      WIN32_FIND_DATAW found;
      HANDLE find = FindFirstFileW((L"\\\\?\\" + expand(path)).c_str(), &found);
      if (find == INVALID_HANDLE_VALUE)
        return false;
      FindClose(find);
      entries.push_back(found);
    }
    auto answers = [](const WIN32_FIND_DATAW& entry, const wchar_t* name) {
      return CompareStringOrdinal(entry.cFileName, -1, name, -1, TRUE) == CSTR_EQUAL ||
             (entry.cAlternateFileName[0] &&
              CompareStringOrdinal(entry.cAlternateFileName, -1, name, -1, TRUE) == CSTR_EQUAL);
    };
    for (const wchar_t* candidate : {entries[0].cFileName, entries[0].cAlternateFileName}) {
      if (candidate[0] && std::all_of(entries.begin(), entries.end(),
                                      [&](const WIN32_FIND_DATAW& e) { return answers(e, candidate); }))
        return true;
    }
    return false;
  }

  void check(const Row& row) {
    SCOPED_TRACE(row.what);
    if (std::wstring(row.arguments).find(L"{U}") != std::wstring::npos && !std::getenv("DRAVOLIN_UNIX_NAMES")) {
      GTEST_SKIP() << "needs the Unix names that names_win32.sh makes under Wine";
    }
    for (const File& f : row.files)
      make(f);
    if (!row.oneName.empty()) {
      ASSERT_TRUE(answer_to_one_name(row.oneName)) << "the file system keeps these names apart";
    }
    if (row.alsoHeld)
      hold(expand(row.alsoHeld));
    Result r = run(expand(row.arguments));
    EXPECT_EQ(outcome_of(r), expected_of(row)) << r.out;
  }
};

const wchar_t* const ALL = L"\r\nFiles With No Users: 0\r\nFiles With Users Active: 0\r\n";

// One row per directory: each case starts afresh.
class Table : public Names, public ::testing::WithParamInterface<Row> {};

TEST_P(Table, ProbesTheFileThatWasListedOrTyped) {
  check(GetParam());
}

const Row rows[] = {
    // A look-alike in the code page (best fit makes A or a of either with a
    // macron) is another file: typed, the name goes by its short name.
    {"typed name outside the code page",
     {{L"{L}.DAT", true}, {L"A.DAT", false}},
     L"{D}\\{L}.DAT /U",
     {L"File {D}\\{N:{L}.DAT} has users active."},
     L"\r\nFiles With Users Active: 1\r\n",
     L"Printing Files With Users Active...\r\r\n",
     1},
    // In code page 932 the yen sign's look-alike is the backslash: best fit
    // made a path into the subdirectory A of this one.
    {"yen sign",
     {{L"A\u00a5B.DAT", true}, {L"A\\", false}, {L"A\\B.DAT", false}},
     L"{D}\\A\u00a5B.DAT /U",
     {L"File {D}\\{N:A\u00a5B.DAT} has users active."},
     L"\r\nFiles With Users Active: 1\r\n",
     L"Printing Files With Users Active...\r\r\n",
     1},
    // The wave dash, outside code page 932, became "?": a wildcard.
    {"wave dash",
     {{L"\u301c.DAT", true}, {L"A.DAT", false}, {L"B.DAT", false}},
     L"{D}\\\u301c.DAT",
     {L"File {D}\\{N:\u301c.DAT} has users active."},
     L"\r\nFiles With No Users: 0\r\nFiles With Users Active: 1\r\n",
     L"",
     0},
    // The second byte of this character in code page 932 is 0x5C.
    {"double-byte character ending in 0x5C, in a pattern",
     {{L"\u8868A.DAT", true}, {L"\u8868\u8868A.DAT", false}},
     L"{D}\\\u8868*.DAT",
     {L"File {D}\\{N:\u8868A.DAT} has users active.", L"File {D}\\{N:\u8868\u8868A.DAT} has no users."},
     L"\r\nFiles With No Users: 1\r\nFiles With Users Active: 1\r\n",
     L"",
     0},
    {"double-byte character ending in 0x5C, typed",
     {{L"\u8868A.DAT", true}, {L"\u8868\u8868A.DAT", false}},
     L"{D}\\\u8868A.DAT /U",
     {L"File {D}\\{N:\u8868A.DAT} has users active."},
     L"\r\nFiles With Users Active: 1\r\n",
     L"Printing Files With Users Active...\r\r\n",
     1},
    {"directory outside the code page",
     {{L"{L}\u8868\\", false}, {L"{L}\u8868\\X.DAT", true}},
     L"{D}\\{L}\u8868\\*.DAT",
     {L"File {P:{L}\u8868}X.DAT has users active."},
     L"\r\nFiles With No Users: 0\r\nFiles With Users Active: 1\r\n",
     L"",
     0},
    {"missing directory outside the code page",
     {},
     L"{D}\\{L}\u8868\\*.DAT",
     {},
     ALL,
     L"Unable to Search {D}\\{L}\u8868\\*.DAT - Path not found (error 3)\r\n",
     0},
    // Win32 drops a trailing dot or space: these would be R.DAT and S.DAT.
    {"trailing dot and space, listed",
     {{L"R.DAT.", true}, {L"R.DAT", false}, {L"S.DAT ", true}},
     L"{D}\\*",
     {L"File {D}\\{S:R.DAT.} has users active.", L"File {D}\\R.DAT has no users.",
      L"File {D}\\{S:S.DAT } has users active."},
     L"\r\nFiles With No Users: 1\r\nFiles With Users Active: 2\r\n",
     L"",
     0},
    {"trailing dot, typed",
     {{L"R.DAT.", true}, {L"R.DAT", false}},
     L"{D}\\R.DAT.",
     {L"File {D}\\{S:R.DAT.} has users active."},
     L"\r\nFiles With No Users: 0\r\nFiles With Users Active: 1\r\n",
     L"",
     0},
    // Devices in every directory, with an extension, in any case. They have
    // no short name here, being valid 8.3 names.
    {"names of devices, listed",
     {{L"aux.dat", true}, {L"COM1.DAT", false}, {L"nul.DAT", false}, {L"con.dat", false}, {L"lpt1.dat", false},
      {L"CONFIG.DAT", true}, {L"NULL.DAT", false}},
     L"{D}\\* /U",
     {L"Unable to Open File {D}\\aux.dat - 11!", L"Unable to Open File {D}\\COM1.DAT - 11!",
      L"Unable to Open File {D}\\nul.DAT - 11!", L"Unable to Open File {D}\\con.dat - 11!",
      L"Unable to Open File {D}\\lpt1.dat - 11!", L"File {D}\\CONFIG.DAT has users active."},
     L"\r\nFiles With Users Active: 1\r\n",
     L"Printing Files With Users Active...\r\r\n",
     1},
    {"name of a device, typed",
     {{L"nul.DAT", true}},
     L"{D}\\NUL.DAT",
     {L"Unable to Open File {D}\\nul.DAT - 11!"},
     ALL,
     L"",
     0},
    // Win32 takes a pattern that begins like a device's name for the device,
    // and finds one made-up entry for it in place of the matching files.
    {"pattern that begins like the name of a device",
     {{L"nul.tar.gz", true}, {L"NUL.DAT", false}, {L"NULL.DAT", true}},
     L"{D}\\NUL.*",
     {L"File {D}\\{S:nul.tar.gz} has users active.", L"Unable to Open File {D}\\NUL.DAT - 11!"},
     L"\r\nFiles With No Users: 0\r\nFiles With Users Active: 1\r\n",
     L"",
     0},
    // Read the Win32 way, as every other pattern is: its trailing space or dot
    // dropped, so that it matches neither "aux.dat " nor "aux.dat.".
    {"pattern like a device's name, with a trailing space",
     {{L"aux.dat", true}, {L"aux.dat ", false}, {L"aux.dat.", false}},
     L"{D}\\aux.d?t ",
     {L"Unable to Open File {D}\\aux.dat - 11!"},
     ALL,
     L"",
     0},
    {"pattern like a device's name, with a trailing dot",
     {{L"aux.dat", true}, {L"aux.dat ", false}, {L"aux.dat.", false}},
     L"{D}\\aux.d?t.",
     {L"Unable to Open File {D}\\aux.dat - 11!"},
     ALL,
     L"",
     0},
    // Every name composed under \\.\ would go to a device.
    {"a specification in the device namespace",
     {{L"A.DAT", true}},
     L"\\\\.\\{D}\\*.DAT",
     {},
     ALL,
     L"Unable to Search \\\\.\\{D}\\*.DAT - Invalid name (error 123)\r\n",
     0},
    // A drive behind \\?\ or its system spelling \??\ holds files like any.
    {"a drive behind \\\\?\\",
     {{L"A.DAT", true}, {L"B.DAT", false}},
     L"\\\\?\\{D}\\*.DAT",
     {L"File \\\\?\\{D}\\A.DAT has users active.", L"File \\\\?\\{D}\\B.DAT has no users."},
     L"\r\nFiles With No Users: 1\r\nFiles With Users Active: 1\r\n",
     L"",
     0},
    {"a drive behind \\??\\",
     {{L"A.DAT", true}, {L"B.DAT", false}},
     L"\\??\\{D}\\*.DAT",
     {L"File \\??\\{D}\\A.DAT has users active.", L"File \\??\\{D}\\B.DAT has no users."},
     L"\r\nFiles With No Users: 1\r\nFiles With Users Active: 1\r\n",
     L"",
     0},
    {"a device alone, typed",
     {},
     L"NUL",
     {},
     ALL,
     L"",
     0},
    // An owner that the code page cannot hold is refused, not sent as its
    // look-alike.
    {"owner outside the code page",
     {{L"X.DAT", false}},
     L"{D}\\*.DAT /O=p{L}ss",
     {},
     L"",
     L"Unable to parse owner name.\r\n",
     1},
};

INSTANTIATE_TEST_SUITE_P(Names, Table, ::testing::ValuesIn(rows));

// A short name stands for an entry only where no other entry of the
// directory answers to it. Looking a name up, Wine takes the first entry
// that answers to it by its long or its short name, and the open and the
// listing need not take the same one: were the short name used, the open
// could reach the other entry. Each file is held in turn, so that an answer
// for the wrong one shows.
class Ambiguous : public Names, public ::testing::WithParamInterface<Row> {};

TEST_P(Ambiguous, NamesThatLeadToMoreThanOneEntryAreNotProbed) {
  check(GetParam());
}

const wchar_t* const NONE_OF_TWO = L"\r\nFiles With No Users: 0\r\nFiles With Users Active: 0\r\n";

const Row ambiguous[] = {
    // Wine gives these two names one short name.
    {"one short name for two names, the first held",
     {{L"\u0100ZZZcymqgywj.DAT", true}, {L"\u0100ZZZjinrqfmu.DAT", false}},
     L"{D}\\*.DAT",
     {L"Unable to Open File {D}\\\u0100ZZZcymqgywj.DAT - 11!", L"Unable to Open File {D}\\\u0100ZZZjinrqfmu.DAT - 11!"},
     NONE_OF_TWO,
     L"",
     0,
     {L"{D}\\\u0100ZZZcymqgywj.DAT", L"{D}\\\u0100ZZZjinrqfmu.DAT"}},
    {"one short name for two names, the second held",
     {{L"\u0100ZZZcymqgywj.DAT", false}, {L"\u0100ZZZjinrqfmu.DAT", true}},
     L"{D}\\*.DAT",
     {L"Unable to Open File {D}\\\u0100ZZZcymqgywj.DAT - 11!", L"Unable to Open File {D}\\\u0100ZZZjinrqfmu.DAT - 11!"},
     NONE_OF_TWO,
     L"",
     0,
     {L"{D}\\\u0100ZZZcymqgywj.DAT", L"{D}\\\u0100ZZZjinrqfmu.DAT"}},
    // The short name of "x.DAT " is the long name of the other entry, which
    // goes by that name of its own. Made the other way round, the second
    // could not be made: its name would be taken for the first.
    {"short name that is another entry's name, the short name's own entry held",
     {{L"x~~~~cka.Dat", false}, {L"x.DAT ", true}},
     L"{D}\\*",
     {L"Unable to Open File {D}\\x.DAT  - 11!", L"File {D}\\x~~~~cka.Dat has no users."},
     L"\r\nFiles With No Users: 1\r\nFiles With Users Active: 0\r\n",
     L"",
     0,
     {L"{D}\\x.DAT ", L"{D}\\x~~~~cka.Dat"}},
    {"short name that is another entry's name, the other held",
     {{L"x~~~~cka.Dat", true}, {L"x.DAT ", false}},
     L"{D}\\*",
     {L"Unable to Open File {D}\\x.DAT  - 11!", L"File {D}\\x~~~~cka.Dat has users active."},
     L"\r\nFiles With No Users: 0\r\nFiles With Users Active: 1\r\n",
     L"",
     0,
     {L"{D}\\x.DAT ", L"{D}\\x~~~~cka.Dat"}},
    // Two Unix names that are not valid UTF-8 (0xFF and 0xFE, then ".DAT"),
    // which Wine lists as one name; each held through a link of its own.
    {"two Unix names listed as one, the first held",
     {},
     L"{U}\\T\\*",
     {L"Unable to Open File {U}\\T\\\ufffd.DAT - 11!", L"Unable to Open File {U}\\T\\\ufffd.DAT - 11!"},
     NONE_OF_TWO,
     L"",
     0,
     {},
     L"{U}\\H\\ff.DAT"},
    {"two Unix names listed as one, the second held",
     {},
     L"{U}\\T\\*",
     {L"Unable to Open File {U}\\T\\\ufffd.DAT - 11!", L"Unable to Open File {U}\\T\\\ufffd.DAT - 11!"},
     NONE_OF_TWO,
     L"",
     0,
     {},
     L"{U}\\H\\fe.DAT"},
};

INSTANTIATE_TEST_SUITE_P(Names, Ambiguous, ::testing::ValuesIn(ambiguous));

// A typed directory that the code page cannot hold goes by its short path
// only where that opens the very directory typed. Two directories here share
// a short name, and hold a file of one name each; the second holds one more.
// Typed, either directory gives a note that it cannot be searched, or its own
// files' answers; never the other's.
TEST_F(Names, AShortPathIsUsedOnlyForTheDirectoryThatWasTyped) {
  const std::wstring first = L"\u0100ZZZcymqgywj.DAT", second = L"\u0100ZZZjinrqfmu.DAT";
  for (const std::wstring& typed : {first, second}) {
    for (const std::wstring& heldIn : {first, second}) {
      SCOPED_TRACE(in_code_page(L"typed " + typed + L", A.DAT held in " + heldIn));
      make({(first + L"\\").c_str(), false});
      make({(second + L"\\").c_str(), false});
      make({(first + L"\\A.DAT").c_str(), heldIn == first});
      make({(second + L"\\A.DAT").c_str(), heldIn == second});
      make({(second + L"\\ONLY.DAT").c_str(), false});
      std::wstring one = L"{D}\\" + first, other = L"{D}\\" + second;
      ASSERT_TRUE(answer_to_one_name({one.c_str(), other.c_str()})) << "the file system gives them different short names";

      Outcome got = outcome_of(run(expand(L"{D}\\" + typed + L"\\*.DAT")));
      std::wstring noteText = L"Unable to Search {D}\\" + typed + L"\\*.DAT - Not in the ANSI code page (error 1113)\r\n";
      Outcome note = expected_of({"", {}, L"", {}, ALL, noteText.c_str(), 0});
      std::wstring a = L"File {P:" + typed + L"}A.DAT has " + (heldIn == typed ? L"users active." : L"no users.");
      std::wstring onlyLine = L"File {P:" + typed + L"}ONLY.DAT has no users.";
      std::vector<const wchar_t*> lines = {a.c_str()};
      if (typed == second)
        lines.push_back(onlyLine.c_str());
      std::wstring summary = L"\r\nFiles With No Users: " + std::to_wstring(lines.size() - (heldIn == typed)) +
                             L"\r\nFiles With Users Active: " + std::to_wstring(heldIn == typed) + L"\r\n";
      Outcome answers = expected_of({"", {}, L"", lines, summary.c_str(), L"", 0});
      EXPECT_TRUE(got == note || got == answers) << ::testing::PrintToString(got);

      release();
      remove_tree(L"\\\\?\\" + dir + L"\\" + first);
      remove_tree(L"\\\\?\\" + dir + L"\\" + second);
    }
  }
}

// Files live on drives and shares. Behind \\?\ and \??\ everything else
// reaches the system's objects: pipe\ lists the named pipes, and the rest
// lead there or to other devices. A path in the device namespace \\.\ is not
// searched either, whatever its last component would be rewritten to. Each
// gets the note, and the client library is handed nothing.
TEST_F(Names, PathsOffDrivesAndSharesAreNotSearched) {
  make({L"aux.dat", true});
  make({L"R.DAT.", true});
  make({L"A.DAT", true});
  for (const wchar_t* specification :
       {L"\\\\?\\pipe\\*", L"\\??\\pipe\\*", L"//?/pipe/*", L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\*",
        L"\\\\?\\mailslot\\*", L"\\\\?\\UNC\\.\\pipe\\*", L"\\\\?\\{D}\\..\\..\\..\\..\\..\\..\\..\\pipe\\*",
        L"\\\\.\\{D}\\aux.*", L"\\\\.\\{D}\\R.DAT.", L"//./{D}/A.DAT"}) {
    std::wstring typed = expand(specification);
    SCOPED_TRACE(in_code_page(typed));
    std::wstring note = L"Unable to Search " + typed + L" - Invalid name (error 123)\r\n";
    EXPECT_EQ(outcome_of(run(typed)), expected_of({"", {}, L"", {}, ALL, note.c_str(), 0}));
  }
}

// An owner name is cut at 66 bytes, never inside a character: in a
// double-byte code page "a" and 40 of U+4E2D take 81 bytes, of which the
// first 65 are sent, "a" and 32 whole characters; the 66th byte would be a
// lead byte alone. A code page without the character refuses the name.
TEST_F(Names, AnOwnerNameIsCutBetweenCharacters) {
  make({L"X.DAT", false});
  const std::wstring owner = L"a" + std::wstring(40, L'\u4e2d');
  Result r = run(L"X.DAT /D /O=" + owner);
  if (!code_page_holds(owner)) {
    EXPECT_EQ(r.err, "Unable to parse owner name.\r\n");
    EXPECT_EQ(r.code, 1u);
    return;
  }
  size_t whole = 0;   // the most bytes of whole characters within 66
  for (size_t characters = 1; characters <= owner.size(); ++characters) {
    size_t bytes = in_code_page(owner.substr(0, characters)).size();
    if (bytes <= 66)
      whole = bytes;
  }
  ASSERT_LT(whole, 66u) << "the test needs a code page of two bytes to the character";
  std::string opened = "Op: 0, Buflen: " + std::to_string(whole) + ", KeyNum: -4 Status: 0\r\n";
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), opened);
  EXPECT_EQ(r.code, 0u);
}

// A file typed by a path longer than Win32 takes (260 characters), with or
// without \\?\, or by a stand-in longer than 255 bytes whose "?" stand for
// characters that the code page lacks, is no pattern: held or not, it gets
// its failure line on standard output, as every path too long to probe.
TEST_F(Names, AFileTypedByALongPathGetsItsFailureLine) {
  struct Case {
    size_t length;     // of the path, without \\?\ (when it has it)
    bool prefixed;
    bool outside;      // whether the file's name begins with a character the code page lacks
  } cases[] = {{261, false, false}, {261, true, false}, {300, false, false}, {257, false, true}, {300, false, true}};
  for (const Case& k : cases) {
    std::wstring directory = std::wstring(1, static_cast<wchar_t>(L'a' + (&k - cases))) + std::wstring(99, L'd');
    std::wstring head = dir + L"\\" + directory + L"\\" + (k.outside ? lacking : L"F");
    ASSERT_LT(head.size() + 4, k.length);
    std::wstring name = head.substr(dir.size() + 1) + std::wstring(k.length - head.size() - 4, L'x') + L".DAT";
    make({(directory + L"\\").c_str(), false});
    make({name.c_str(), true});
    std::wstring typed = (k.prefixed ? L"\\\\?\\" : L"") + dir + L"\\" + name;
    ASSERT_EQ(typed.size(), k.length + (k.prefixed ? 4 : 0));
    SCOPED_TRACE(in_code_page(typed));
    std::wstring line = L"Unable to Open File " + typed + L" - 11!";
    EXPECT_EQ(outcome_of(run(typed + L" /U")),
              expected_of({"", {}, L"", {line.c_str()}, L"\r\nFiles With Users Active: 0\r\n",
                           L"Printing Files With Users Active...\r\r\n", 0}));
  }
}

// The stand-in client library is the last guard of every test here: a path
// off drives and shares that reaches it is refused, with status 11, and
// written to the device log that each test checks. A file on a drive is not.
TEST_F(Names, TheStandInClientLogsEveryPathOffDrivesAndShares) {
  std::wstring library = L"Z:" + widen(DRAVOLIN_EXE);
  std::replace(library.begin(), library.end(), L'/', L'\\');
  library = library.substr(0, library.rfind(L'\\') + 1) + L"wbtrv32.dll";
  HMODULE module = LoadLibraryW(library.c_str());
  ASSERT_NE(module, nullptr) << in_code_page(library);
  typedef int(__stdcall * Entry)(uint16_t, void*, void*, uint32_t*, void*, uint8_t, int8_t);
  Entry entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(1))));
  ASSERT_NE(entry, nullptr);
  std::wstring log = dir + L".refused";
  ASSERT_TRUE(SetEnvironmentVariableW(L"DRAVOLIN_DEVICE_LOG", log.c_str()));

  std::string refused;
  for (const char* path :
       {"\\\\?\\pipe\\x", "\\??\\pipe\\x", "//?/pipe/x", "\\\\?\\GLOBALROOT\\Device\\NamedPipe\\x",
        "\\\\?\\mailslot\\x", "\\\\?\\UNC\\.\\pipe\\x", "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x.DAT",
        "\\\\.\\C:\\x.DAT", "\\\\localhost\\pipe\\x", "C:\\x\\aux.dat"}) {
    char position[128] = {};
    uint32_t length = 0;
    char key[256];
    strcpy(key, path);
    EXPECT_EQ(entry(0, position, nullptr, &length, key, 255, -4), 11) << path;
    refused += std::string(path) + "\n";
  }
  char position[128] = {};
  uint32_t length = 0;
  std::string missing = in_code_page(dir + L"\\none.DAT");
  std::vector<char> key(missing.begin(), missing.end());
  key.push_back(0);
  EXPECT_EQ(entry(0, position, nullptr, &length, key.data(), 255, -4), 12);

  EXPECT_EQ(read_whole(log), refused);
  DeleteFileW(log.c_str());
  SetEnvironmentVariableW(L"DRAVOLIN_DEVICE_LOG", deviceLog.c_str());
  FreeLibrary(module);
}

}  // namespace
