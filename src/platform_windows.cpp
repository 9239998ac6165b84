#include "platform.hpp"

#include "escape_decoding.hpp"

#include <fcntl.h>
#include <initializer_list>
#include <io.h>
#include <sys/stat.h>
#include <type_traits>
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

output_open_status open_output(const char* path, std::FILE* input, std::FILE** output,
                               bool* reserved) {
    file_identity input_identity;
    if (!identify(os_handle(_fileno(input)), &input_identity)) {
        return output_open_status::failed;
    }
    // Opened without _O_TRUNC, so that nothing is lost before we know which file this is.  The
    // path goes to the narrow API as it came, in the ANSI code page, as fopen takes it.
    const int fd =
        _open(path, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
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
