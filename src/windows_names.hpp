// Names as Windows holds them, in UTF-16, and the UTF-8 form in which the rest of the program
// holds them.
#pragma once

#include <string>

namespace marvik {

// UTF-16 as UTF-8, a surrogate pair as the four bytes of its code point, and a lone surrogate as
// the three bytes that UTF-8 would give its code point (the form known as WTF-8), so that every
// name Windows holds, also one that NTFS keeps with a lone surrogate, has a form of its own.
std::string utf8_from_wide(const wchar_t* text);

// The reverse of utf8_from_wide.  False for bytes that it never gives, which are no name: nothing
// is put in their place, so no other name can come of them.
bool wide_from_utf8(const char* text, std::wstring* wide);

// The path as the wide calls take it.  A path whose absolute form is too long for the classic
// limit is given in that form behind \\?\ (\\?\UNC\ for \\server\share), which the system
// takes up to its own limit of about 32,767 characters; a shorter one goes as it came, so that
// names such as NUL keep their meaning.  False when path is no name (see wide_from_utf8).
bool windows_path(const char* path, std::wstring* wide);

} // namespace marvik
