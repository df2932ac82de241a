// The version resource of dravolin.exe, read back through the system's own
// version interface, as Explorer reads it: its strings, UTF-16 as stored, and
// its numbers, all from the project's version.

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "run/version.h"

namespace {

// Converts through the ANSI code page; passing -1 as the length converts the terminator too, so
// the returned string ends where the text does.
std::wstring widen(const char* text) {
  wchar_t wide[MAX_PATH];
  EXPECT_GT(MultiByteToWideChar(CP_ACP, 0, text, -1, wide, MAX_PATH), 0);
  return wide;
}

TEST(VersionResource, NamesTheProductAndItsVersion) {
  std::wstring exe = widen(DRAVOLIN_EXE);
  DWORD ignored = 0;
  // Returns 0 when the file has no version resource, which the next assertion reports with the
  // system's error code.
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource; error " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  auto string_value = [&](const wchar_t* name) {
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    // A failed query or a null value becomes "(missing)", so each expectation below fails with a
    // readable value instead of reading through a null pointer.
    if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || !value)
      return std::wstring(L"(missing)");
    return std::wstring(static_cast<const wchar_t*>(value));
  };
  std::wstring version = widen(DRAVOLIN_VERSION);
  EXPECT_EQ(string_value(L"ProductName"), L"Dravolin");
  EXPECT_EQ(string_value(L"FileVersion"), version);
  EXPECT_EQ(string_value(L"ProductVersion"), version);
  EXPECT_EQ(string_value(L"FileDescription"), L"Dravolin: which data files are in use");
  EXPECT_EQ(string_value(L"LegalCopyright"), L"Copyright (C) 2026 The Dravolin developers");

  unsigned major = 0, minor = 0, patch = 0;
  // The project's version must have exactly three numeric parts: "1.2.3" gives major 1, minor 2,
  // patch 3.
  ASSERT_EQ(sscanf(DRAVOLIN_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  void* fixed = nullptr;
  UINT length = 0;
  // The root query "\\" returns the fixed-size numeric block.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &fixed, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const VS_FIXEDFILEINFO* numbers = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  // Major goes in the high 16 bits and minor in the low: for 1.2.3 this is 0x00010002, and the LS
  // word is 0x00030000, with the fourth part zero.
  EXPECT_EQ(numbers->dwFileVersionMS, (major << 16) | minor);
  EXPECT_EQ(numbers->dwFileVersionLS, patch << 16);
  EXPECT_EQ(numbers->dwProductVersionMS, (major << 16) | minor);
  EXPECT_EQ(numbers->dwProductVersionLS, patch << 16);
}

}  // namespace
