#include "platform.hpp"

#include <fcntl.h>
#include <initializer_list>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace marvik {

namespace {

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A file on a disk is known by its volume and its index on that volume, whatever name led to it.
struct file_identity {
    bool known = false;
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool is_directory = false;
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
    return true;
}

bool same_file(const file_identity& a, const file_identity& b) {
    return a.known && b.known && a.volume == b.volume && a.index_high == b.index_high &&
           a.index_low == b.index_low;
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

bool is_terminal(std::FILE* stream) {
    // _isatty holds for NUL and serial ports too; only a console shows the text as it comes.
    DWORD mode = 0;
    return GetConsoleMode(os_handle(_fileno(stream)), &mode) != 0;
}

bool is_directory(std::FILE* stream) {
    file_identity identity;
    return identify(os_handle(_fileno(stream)), &identity) && identity.is_directory;
}

// Windows keeps its documented limit on the length of a path.
std::FILE* open_input(const char* path) { return std::fopen(path, "rb"); }

file_match match_output_name(const char* path, std::FILE* input) {
    file_identity input_identity;
    if (!identify(os_handle(_fileno(input)), &input_identity)) {
        return file_match::unknown;
    }
    // Opened for no access at all, only to learn which file the name leads to; folders too.
    const HANDLE handle =
        CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A name that leads nowhere yet is made by the open.  One that cannot be looked up otherwise
    // (Wine opens paths beyond the documented limit with _open, not with CreateFileA) is left to
    // the open, and the opened file is checked all the same.
    if (handle == INVALID_HANDLE_VALUE) {
        return file_match::other_file;
    }
    file_identity output_identity;
    const bool identified = identify(handle, &output_identity);
    CloseHandle(handle);
    if (!identified) {
        return file_match::unknown;
    }
    return same_file(output_identity, input_identity) ? file_match::same_file
                                                      : file_match::other_file;
}

std::FILE* open_output(const char* path, std::FILE* input) {
    static_cast<void>(input); // Windows files have no permission bits to take from it
    // Opened without _O_TRUNC, so that nothing is lost before the opened file is known.  The path
    // goes to the narrow API as it came, in the ANSI code page, as fopen takes it.
    const int fd =
        _open(path, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) {
        _close(fd);
    }
    return stream;
}

file_match match_open_files(std::FILE* output, std::FILE* input) {
    file_identity output_identity;
    file_identity input_identity;
    if (!identify(os_handle(_fileno(output)), &output_identity) ||
        !identify(os_handle(_fileno(input)), &input_identity)) {
        return file_match::unknown;
    }
    return same_file(output_identity, input_identity) ? file_match::same_file
                                                      : file_match::other_file;
}

bool empty_output(std::FILE* output) {
    const HANDLE handle = os_handle(_fileno(output));
    file_identity identity;
    if (!identify(handle, &identity)) {
        return false;
    }
    // Devices and pipes have no length to cut.  A file on a disk is cut at its start, where the
    // file pointer of a file just opened stands, which also frees space allocated behind an empty
    // file's end.
    return !identity.known || SetEndOfFile(handle) != 0;
}

// The Windows program reserves nothing: Wine, where it is tested, refuses a reservation, so that
// one could be neither measured nor tested here.
output_room plan_room(std::FILE* output, std::FILE* input, std::size_t write_size) {
    static_cast<void>(input);
    static_cast<void>(write_size);
    output_room room;
    room.output = output;
    return room;
}

void make_room(output_room* room, std::size_t size) {
    room->written += static_cast<long long>(size);
}

bool end_at_data(const output_room& room) {
    // The runtime writes the unbuffered stream straight to the handle and keeps no position of its
    // own, so the handle's file pointer stands at the end of what was written.
    return !room.reserved || SetEndOfFile(os_handle(_fileno(room.output))) != 0;
}

} // namespace marvik
