// Names between UTF-16, as Windows holds them, and the UTF-8 form the program holds them in; and
// the form in which a long path is opened.
#include "windows_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <windows.h>

namespace {

using marvik::utf8_from_wide;
using marvik::wide_from_utf8;
using marvik::windows_path;

// Every name comes back as it went, lone surrogates included, and in the bytes that UTF-8 gives
// its characters.
TEST(WindowsNames, EveryNameSurvivesTheWayThroughUtf8) {
    struct name_case {
        const char* what;
        std::wstring wide;
        std::string utf8;
    };
    const name_case cases[] = {
        {"ASCII", L"a.qel", "a.qel"},
        {"Czech",
         L"\x0159"
         L"ez.qel",
         "\xC5\x99"
         "ez.qel"},
        {"Japanese", L"\x65E5\x672C", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"a surrogate pair", L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"a lone high surrogate",
         L"a\xD800"
         L"b",
         "a\xED\xA0\x80"
         "b"},
        {"a lone low surrogate", L"\xDC00", "\xED\xB0\x80"},
        {"a high surrogate at the end", L"a\xDBFF", "a\xED\xAF\xBF"},
        {"a low surrogate before a high one", L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
        {"the last code point", L"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
    };
    for (const name_case& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(utf8_from_wide(row.wide.c_str()), row.utf8);
        std::wstring back;
        ASSERT_TRUE(wide_from_utf8(row.utf8.c_str(), &back));
        EXPECT_EQ(back, row.wide);
    }
}

// Bytes that no name gives are refused, not turned into some other name.
TEST(WindowsNames, BytesThatNoNameGivesAreRefused) {
    for (const char* bytes : {"\xFF", "a\x80", "\xC0\x80", "\xE0\x80\x80", "\xE2\x82",
                              "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
                              "\xC5"
                              "a"}) {
        std::wstring wide;
        EXPECT_FALSE(wide_from_utf8(bytes, &wide)) << testing::PrintToString(std::string(bytes));
    }
}

// A path whose absolute form reaches the classic limit is opened in that form behind \\?\; a
// shorter one goes as it came.
TEST(WindowsNames, LongPathsTakeTheirAbsoluteFormBehindTheLongPathPrefix) {
    wchar_t current[32768];
    const DWORD length = GetCurrentDirectoryW(32768, current);
    ASSERT_GT(length, 0U);
    std::wstring folder(current, length);
    if (folder.back() != L'\\') {
        folder += L'\\';
    }
    const std::string long_name(300, 'n');
    const std::wstring long_wide(300, L'n');
    struct path_case {
        std::string path;
        std::wstring expected;
    };
    // Names whose absolute form is 259 characters, the most that goes as it came (the classic
    // limit counts the terminating null), and 260.
    ASSERT_LT(folder.size(), 259U);
    const std::size_t longest_short = 259 - folder.size();
    const path_case cases[] = {
        {std::string(longest_short, 'n'), std::wstring(longest_short, L'n')},
        {std::string(longest_short + 1, 'n'),
         L"\\\\?\\" + folder + std::wstring(longest_short + 1, L'n')},
        {"a.qel", L"a.qel"},
        {"texty/a.qel", L"texty/a.qel"},
        {"NUL", L"NUL"},
        {long_name, L"\\\\?\\" + folder + long_wide},
        {"texty/../" + long_name, L"\\\\?\\" + folder + long_wide},
        {"\\\\server\\share\\" + long_name, L"\\\\?\\UNC\\server\\share\\" + long_wide},
        {"\\\\?\\C:\\" + long_name, L"\\\\?\\C:\\" + long_wide},
    };
    for (const path_case& row : cases) {
        SCOPED_TRACE(row.path.substr(0, 40));
        std::wstring wide;
        ASSERT_TRUE(windows_path(row.path.c_str(), &wide));
        EXPECT_EQ(wide, row.expected);
    }
    std::wstring wide;
    EXPECT_FALSE(windows_path("\xFF.qel", &wide));
}

} // namespace
