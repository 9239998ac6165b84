#include "platform.hpp"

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
// Devices and pipes have no identity; they cannot be a file on a disk under another name.
bool identify(HANDLE handle, file_facts* facts) {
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
    facts->identified = true;
    facts->directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts->regular = !facts->directory;
    facts->volume = information.dwVolumeSerialNumber;
    facts->volume_known = information.dwVolumeSerialNumber != 0;
    facts->index = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) |
                   information.nFileIndexLow;
    facts->size =
        (static_cast<long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    // In units of 100 ns, as every Windows time.
    facts->modified = ((static_cast<long long>(information.ftLastWriteTime.dwHighDateTime) << 32) |
                       information.ftLastWriteTime.dwLowDateTime) *
                      100;
    return true;
}

// Whether two files that match_files finds alike are told apart: on one volume by their indexes,
// which NTFS gives each file whatever its links; else by their change times, which identify does
// not ask for, since only this rare case needs them.  Wine shows a file of a Linux overlay mount
// under another volume and index than the upper layer's file it is, with the same times.
bool told_apart(HANDLE a, const file_facts& a_facts, HANDLE b, const file_facts& b_facts) {
    if (a_facts.volume_known && b_facts.volume_known && a_facts.volume == b_facts.volume) {
        return true;
    }
    FILE_BASIC_INFO a_times{};
    FILE_BASIC_INFO b_times{};
    return GetFileInformationByHandleEx(a, FileBasicInfo, &a_times, sizeof a_times) != 0 &&
           GetFileInformationByHandleEx(b, FileBasicInfo, &b_times, sizeof b_times) != 0 &&
           a_times.ChangeTime.QuadPart != b_times.ChangeTime.QuadPart;
}

// match_files, and where the facts find the two alike without one number, what told_apart says.
file_match match_handles(HANDLE a, const file_facts& a_facts, HANDLE b, const file_facts& b_facts) {
    const file_match by_facts = match_files(a_facts, b_facts);
    if (by_facts == file_match::same_file && !one_file_by_number(a_facts, b_facts) &&
        told_apart(a, a_facts, b, b_facts)) {
        return file_match::other_file;
    }
    return by_facts;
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
void write_text(const char* text, std::FILE* stream) {
    const HANDLE handle = os_handle(_fileno(stream));
    std::wstring wide;
    if (!is_console(handle) || !wide_from_utf8(text, &wide)) {
        // The runtime's text stream turns each "\n" into CR LF.  Its writes to a file or a pipe
        // are never interrupted and take all they are given.
        static_cast<void>(std::fputs(text, stream));
        static_cast<void>(std::fflush(stream));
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
    write_text("Stisknete Enter... ", stdout);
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

std::FILE* open_input(const char* path) {
    std::wstring name;
    return windows_path(path, &name) ? _wfopen(name.c_str(), L"rb") : nullptr;
}

namespace {

// A read of a pipe that waits for more input also waits for this event, which stop_reads() sets,
// so that a conversion that has failed ends without waiting for input that may never come.  It is
// made with the first reader of such an input and kept for the program's life; where it cannot be
// made, reads wait for their input alone.  Set before the threads that read and stop start.
HANDLE read_stop_event = nullptr;

enum class read_outcome { bytes, end, failure };

// The writer of a pipe that closed it ends the input, as the end of a file does; an overlapped
// read may report that end as a file's (Wine does, for a fifo).
read_outcome outcome_of_error(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? read_outcome::end
                                                                   : read_outcome::failure;
}

// One read of a handle opened for reads that wait in ReadFile.
read_outcome read_once(HANDLE handle, unsigned char* bytes, DWORD size, DWORD* got) {
    if (ReadFile(handle, bytes, size, got, nullptr) == 0) {
        return outcome_of_error(GetLastError());
    }
    return *got == 0 ? read_outcome::end : read_outcome::bytes;
}

// One read of a handle opened for overlapped reads, which waits for the stop as well as for its
// input; a stop cancels it, and the read is waited out, as its request lives here.
read_outcome read_once_or_stop(HANDLE handle, HANDLE done, unsigned char* bytes, DWORD size,
                               DWORD* got) {
    *got = 0;
    OVERLAPPED request{};
    request.hEvent = done;
    if (ReadFile(handle, bytes, size, nullptr, &request) == 0) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            return outcome_of_error(error);
        }
    }
    // The stop comes first, so that a stopped read gives up even where input is at hand.
    const HANDLE waits[2] = {read_stop_event, done};
    const bool stopped = WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1;
    if (stopped) {
        static_cast<void>(CancelIoEx(handle, &request));
    }
    const bool read = GetOverlappedResult(handle, &request, got, TRUE) != 0;
    const DWORD error = GetLastError();
    if (stopped) {
        return read_outcome::failure; // what came before the cancel is kept all the same
    }
    if (!read) {
        return outcome_of_error(error);
    }
    return *got == 0 ? read_outcome::end : read_outcome::bytes;
}

// A pipe's second handle, opened for overlapped reads so that a stop can cancel a read that waits,
// with the event that tells the read's end; for one call of read_block, so that nothing of the
// input stays open after its stream is closed.  Not usable where Windows gives no such handle (a
// console or another device, or a pipe that cannot be opened again): those reads wait in ReadFile
// as before.
class stoppable_pipe {
public:
    stoppable_pipe(HANDLE input, input_reads reads) {
        if (reads == input_reads::never_wait || read_stop_event == nullptr ||
            GetFileType(input) != FILE_TYPE_PIPE) {
            return;
        }
        done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (done_ == nullptr) {
            return;
        }
        handle_ = ReOpenFile(input, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             FILE_FLAG_OVERLAPPED);
    }
    stoppable_pipe(const stoppable_pipe&) = delete;
    stoppable_pipe& operator=(const stoppable_pipe&) = delete;
    ~stoppable_pipe() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        if (done_ != nullptr) {
            CloseHandle(done_);
        }
    }
    bool usable() const { return handle_ != INVALID_HANDLE_VALUE; }
    read_outcome read(unsigned char* bytes, DWORD size, DWORD* got) const {
        return read_once_or_stop(handle_, done_, bytes, size, got);
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE done_ = nullptr;
};

} // namespace

std::size_t read_block(std::FILE* in, unsigned char* bytes, std::size_t size, input_reads reads,
                       std::size_t expected, bool* failed) {
    // Nothing was read through the stream, so its buffer is empty and its handle is read directly.
    const HANDLE input = os_handle(_fileno(in));
    const stoppable_pipe pipe(input, reads);
    std::size_t got = 0;
    *failed = false;
    while (got < size) {
        // ReadFile takes a DWORD's count; a block is far smaller, but the bound costs nothing.
        const auto asked = static_cast<DWORD>(std::min<std::size_t>(size - got, 1U << 30));
        DWORD read_now = 0;
        const read_outcome outcome = pipe.usable()
                                         ? pipe.read(bytes + got, asked, &read_now)
                                         : read_once(input, bytes + got, asked, &read_now);
        got += read_now;
        if (outcome == read_outcome::end) {
            break;
        }
        if (outcome == read_outcome::failure) {
            *failed = true;
            break;
        }
        if (got == expected) {
            break;
        }
    }
    return got;
}

void arm_read_stop(input_reads reads) {
    if (reads == input_reads::never_wait) {
        return;
    }
    if (read_stop_event == nullptr) {
        read_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    // The stop stays set until it is cleared: that of a file before is cleared here.
    if (read_stop_event != nullptr) {
        static_cast<void>(ResetEvent(read_stop_event));
    }
}

void stop_reads() {
    if (read_stop_event != nullptr) {
        static_cast<void>(SetEvent(read_stop_event));
    }
}

bool learn_file(std::FILE* stream, file_facts* facts) {
    return identify(os_handle(_fileno(stream)), facts);
}

file_match match_open_files(int copy, const file_facts& copy_facts, std::FILE* input,
                            const file_facts& input_facts) {
    return match_handles(os_handle(copy), copy_facts, os_handle(_fileno(input)), input_facts);
}

file_match match_output_name(const char* path, std::FILE* input, const file_facts& input_facts) {
    std::wstring name;
    if (!windows_path(path, &name)) {
        return file_match::unknown;
    }
    // Opened for no access at all, only to learn which file the name leads to; folders too.
    const HANDLE handle =
        CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A name that leads nowhere yet is made by the open.  One that cannot be looked up for another
    // reason is left to the open too, and the opened file is checked all the same.
    if (handle == INVALID_HANDLE_VALUE) {
        return file_match::other_file;
    }
    file_facts output;
    const file_match match =
        identify(handle, &output)
            ? match_handles(handle, output, os_handle(_fileno(input)), input_facts)
            : file_match::unknown;
    CloseHandle(handle);
    return match;
}

int open_output(const char* path, const file_facts& input, file_match name_match,
                file_facts* facts) {
    static_cast<void>(input);      // Windows files have no permission bits to take from it
    static_cast<void>(name_match); // match_output_name never says no_file here
    std::wstring name;
    if (!windows_path(path, &name)) {
        return -1;
    }
    // Opened without _O_TRUNC, so that nothing is lost before the opened file is known.
    const int fd =
        _wopen(name.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return -1;
    }
    if (!identify(os_handle(fd), facts)) {
        static_cast<void>(_close(fd));
        return -1;
    }
    return fd;
}

bool empty_output(int copy, const file_facts& facts) {
    // Devices and pipes have no length to cut.  A file on a disk is cut at its start, where the
    // file pointer of a file just opened stands, which also frees space allocated behind an empty
    // file's end.
    return !facts.identified || SetEndOfFile(os_handle(copy)) != 0;
}

std::size_t write_all(int copy, const unsigned char* bytes, std::size_t size) {
    const HANDLE handle = os_handle(copy);
    std::size_t put = 0;
    while (put < size) {
        // WriteFile takes a DWORD's count; a block is far smaller, but the bound costs nothing.
        const auto asked = static_cast<DWORD>(std::min<std::size_t>(size - put, 1U << 30));
        DWORD written = 0;
        if (WriteFile(handle, bytes + put, asked, &written, nullptr) == 0 || written == 0) {
            break;
        }
        put += written;
    }
    return put;
}

bool close_output(int copy) { return _close(copy) == 0; }

// The Windows program reserves nothing: Wine, where it is tested, refuses a reservation, so that
// one could be neither measured nor tested here.
bool reserving_pays(int copy) {
    static_cast<void>(copy);
    return false;
}

long long free_space(int copy) {
    static_cast<void>(copy);
    return 0;
}

bool reserve_space(int copy, long long offset, long long length) {
    static_cast<void>(copy);
    static_cast<void>(offset);
    static_cast<void>(length);
    return false;
}

bool cut_file(int copy, long long length) {
    const HANDLE handle = os_handle(copy);
    LARGE_INTEGER end{};
    end.QuadPart = length;
    return SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(handle) != 0;
}

} // namespace marvik
