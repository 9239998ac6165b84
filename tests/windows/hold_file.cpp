// hold_file PATH: keeps PATH open with no sharing, the way an editor can lock a file on Windows,
// so that a test can watch another program fail to open it.  Prints "held" once the file is open
// and holds it until its standard input ends or gives a line; exits 1 if any step fails.
#include <windows.h>

#include <cstdio>

namespace {

int fail(const char* step, const char* path, DWORD error) {
    static_cast<void>(std::fprintf(stderr, "hold_file: %s %s failed, error %lu\n", step, path,
                                   static_cast<unsigned long>(error)));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        static_cast<void>(std::fputs("usage: hold_file PATH\n", stderr));
        return 2;
    }
    const char* path = argv[1];
    // A share mode of 0 denies every other open of the file, for reading and for writing, until
    // the handle is closed.
    const HANDLE file =
        CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail("opening", path, GetLastError());
    }
    if (std::puts("held") < 0 || std::fflush(stdout) != 0) {
        const DWORD error = GetLastError();
        static_cast<void>(CloseHandle(file));
        return fail("announcing that it holds", path, error);
    }
    // The end of the input and a line both mean that the test is done with the file.
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n') {
    }
    const DWORD read_error = std::ferror(stdin) != 0 ? GetLastError() : ERROR_SUCCESS;
    if (CloseHandle(file) == 0) {
        return fail("closing", path, GetLastError());
    }
    if (read_error != ERROR_SUCCESS) {
        return fail("reading standard input while holding", path, read_error);
    }
    return 0;
}
