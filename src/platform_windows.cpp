#include "platform.hpp"

#include "escape_decoding.hpp"
#include "windows_names.hpp"

#include <algorithm>
#include <cstddef>
#include <fcntl.h>
#include <initializer_list>
#include <io.h>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <vector>
#include <windows.h>

namespace marvik {

namespace {

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// A file on a disk is known by its volume and its index on that volume, whatever name led to it.
struct file_identity {
    bool known = false;
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool is_directory = false;
    ULONGLONG size = 0;
};

// Devices and pipes have no identity; they cannot be a file on a disk under another name.
bool identify(HANDLE handle, file_identity* identity) {
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == 0) {
        return false;
    }
    identity->known = true;
    identity->volume = information.dwVolumeSerialNumber;
    identity->index_high = information.nFileIndexHigh;
    identity->index_low = information.nFileIndexLow;
    identity->is_directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    identity->size = (ULONGLONG{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    return true;
}

bool same_file(const file_identity& a, const file_identity& b) {
    return a.known && b.known && a.volume == b.volume && a.index_high == b.index_high &&
           a.index_low == b.index_low;
}

// SetFileInformationByHandle came with Windows Vista.  mingw-w64 declares it, with
// FILE_ALLOCATION_INFO, where _WIN32_WINNT names Vista or later (its default is Windows 10), but
// the program looks it up when it is needed instead of importing it, so that it still starts on an
// older Windows.  The pointer it is called through has the declared type, calling convention
// included.
using set_file_information_function = BOOL WINAPI(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
static_assert(std::is_same_v<set_file_information_function, decltype(SetFileInformationByHandle)>);

// Null on a Windows older than Vista.
set_file_information_function* set_file_information() {
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr) {
        return nullptr;
    }
    // A looked-up function comes as a generic function pointer, which is given its real type.
    return reinterpret_cast<set_file_information_function*>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetFileInformationByHandle")));
}

// Reserves room as large as its input for a copy on a disk.  It costs one call, and the file system
// can then allocate the copy's space at once instead of extending it with each write.  A file of
// one block is written in one call, which allocates its space as well as a reservation would.
// True once the request is made, whatever the answer: no file system promises that a refused
// request left nothing reserved.
bool reserve_space(HANDLE output, const file_identity& input_identity,
                   const file_identity& output_identity) {
    if (!input_identity.known || input_identity.is_directory ||
        input_identity.size <= stream_block_size || !output_identity.known ||
        output_identity.is_directory) {
        return false;
    }
    set_file_information_function* const set_information = set_file_information();
    if (set_information == nullptr) {
        return false;
    }
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(input_identity.size);
    // A refusal, from a file system that cannot reserve or from Wine, which does not implement
    // it, changes nothing but the speed.
    static_cast<void>(set_information(output, FileAllocationInfo, &allocation, sizeof allocation));
    return true;
}

} // namespace

// Windows has no signal for a write that fails; it fails as any call does.
void ignore_write_signals() {}

void open_missing_standard_streams() {
    for (const int fd : {0, 1, 2}) {
        // -1 is a descriptor not in use, -2 one that the runtime holds for a missing handle.
        const intptr_t handle = _get_osfhandle(fd);
        if (handle != -1 && handle != -2) {
            continue;
        }
        const int null_device = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null_device < 0) {
            return; // with no null device there is nothing to put in the stream's place
        }
        if (null_device != fd) {
            static_cast<void>(_dup2(null_device, fd));
            static_cast<void>(_close(null_device));
        }
    }
}

// _isatty holds for NUL and serial ports too; only a console shows the text as it comes.
bool is_terminal(std::FILE* stream) { return is_console(os_handle(_fileno(stream))); }

// A console is given characters, so that a name shows as dir shows it whatever the code pages;
// a file or a pipe gets the UTF-8 bytes, which a script can read back as they are.
void write_message(const char* text, std::FILE* stream) {
    const HANDLE handle = os_handle(_fileno(stream));
    std::wstring wide;
    if (!is_console(handle) || !wide_from_utf8(text, &wide)) {
        static_cast<void>(std::fputs(text, stream));
        return;
    }
    // What the stream holds was written before, and a console line ends in CR LF, as the
    // runtime's text streams write it.
    static_cast<void>(std::fflush(stream));
    std::wstring shown;
    for (const wchar_t character : wide) {
        if (character == L'\n') {
            shown += L'\r';
        }
        shown += character;
    }
    // Older consoles take no more than some 64 KiB in one call; a surrogate pair stays whole.
    constexpr std::size_t most = 8192;
    for (std::size_t start = 0; start < shown.size();) {
        std::size_t count = std::min(most, shown.size() - start);
        if (count > 1 && shown[start + count - 1] >= 0xD800 && shown[start + count - 1] <= 0xDBFF) {
            --count;
        }
        DWORD written = 0;
        if (WriteConsoleW(handle, shown.data() + start, static_cast<DWORD>(count), &written,
                          nullptr) == 0 ||
            written == 0) {
            return;
        }
        start += written;
    }
}

// Explorer gives a program it starts a console window of its own, which closes when the program
// ends.  cmd, PowerShell and scripts share their console with the program, and a window no one
// sees (a scheduled task, a service) has no one to press Enter, so neither waits.
void keep_window_open() {
    const std::initializer_list<int> standard_streams = {0, 1, 2};
    if (!std::all_of(standard_streams.begin(), standard_streams.end(),
                     [](int fd) { return is_console(os_handle(fd)); })) {
        return;
    }
    DWORD processes[2] = {};
    if (GetConsoleProcessList(processes, 2) != 1) {
        return;
    }
    const HWND window = GetConsoleWindow();
    if (window == nullptr) {
        return;
    }
    // user32.dll is loaded only here, so that every other run starts with KERNEL32.dll and
    // msvcrt.dll alone.
    using is_window_visible_function = BOOL WINAPI(HWND);
    static_assert(std::is_same_v<is_window_visible_function, decltype(IsWindowVisible)>);
    const HMODULE user = LoadLibraryW(L"user32.dll");
    if (user == nullptr) {
        return;
    }
    const auto is_window_visible = reinterpret_cast<is_window_visible_function*>(
        reinterpret_cast<void (*)()>(GetProcAddress(user, "IsWindowVisible")));
    const bool visible = is_window_visible != nullptr && is_window_visible(window) != 0;
    static_cast<void>(FreeLibrary(user));
    if (!visible) {
        return;
    }
    write_message("Stisknete Enter... ", stdout);
    // Keys pressed while the files were converted do not end the wait.
    const HANDLE input = os_handle(0);
    static_cast<void>(FlushConsoleInputBuffer(input));
    wchar_t typed[64];
    DWORD got = 0;
    while (ReadConsoleW(input, typed, 64, &got, nullptr) != 0 && got != 0 &&
           std::wstring_view(typed, got).find(L'\n') == std::wstring_view::npos) {
    }
}

int run_with_utf8_arguments(int argc, wchar_t** argv, int (*program)(int argc, char** argv)) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(utf8_from_wide(argv[i]));
    }
    std::vector<char*> pointers;
    std::transform(arguments.begin(), arguments.end(), std::back_inserter(pointers),
                   [](std::string& argument) { return argument.data(); });
    pointers.push_back(nullptr);
    return program(argc, pointers.data());
}

bool is_directory(std::FILE* stream) {
    file_identity identity;
    return identify(os_handle(_fileno(stream)), &identity) && identity.is_directory;
}

std::FILE* open_input(const char* path) {
    std::wstring name;
    return windows_path(path, &name) ? _wfopen(name.c_str(), L"rb") : nullptr;
}

output_open_status open_output(const char* path, std::FILE* input, std::FILE** output,
                               bool* reserved) {
    file_identity input_identity;
    if (!identify(os_handle(_fileno(input)), &input_identity)) {
        return output_open_status::failed;
    }
    std::wstring name;
    if (!windows_path(path, &name)) {
        return output_open_status::failed;
    }
    // Opened without _O_TRUNC, so that nothing is lost before we know which file this is.
    const int fd =
        _wopen(name.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return output_open_status::failed;
    }
    file_identity output_identity;
    if (!identify(os_handle(fd), &output_identity)) {
        _close(fd);
        return output_open_status::failed;
    }
    if (same_file(output_identity, input_identity)) {
        _close(fd);
        return output_open_status::same_as_input;
    }
    // Devices and pipes have no length to cut; an existing file is emptied as "wb" would.
    if (output_identity.known && output_identity.size != 0 && _chsize(fd, 0) != 0) {
        _close(fd);
        return output_open_status::failed;
    }
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) {
        _close(fd);
        return output_open_status::failed;
    }
    *reserved = reserve_space(os_handle(fd), input_identity, output_identity);
    *output = stream;
    return output_open_status::opened;
}

bool cut_to_written(std::FILE* output) {
    // The runtime writes the unbuffered stream straight to the handle and keeps no position of its
    // own, so the handle's file pointer stands at the end of what was written.
    return SetEndOfFile(os_handle(_fileno(output))) != 0;
}

} // namespace marvik
