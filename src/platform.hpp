// What the converter needs of the operating system beyond the standard C streams.
#pragma once

#include <cstddef>
#include <cstdio>

namespace marvik {

// Makes a message whose reader has gone, or a write past the file size limit, fail as an ordinary
// call does instead of ending the program, so that the remaining files are still converted.
void ignore_write_signals();

// Puts the null device in place of each of standard input, output and error that the program was
// started without, so that no file opened later takes a standard stream's place and receives the
// messages meant for it.
void open_missing_standard_streams();

bool is_terminal(std::FILE* stream);

// Writes a message's text to standard output or standard error, as messages.hpp orders it.  A name
// in it is UTF-8 (on Windows the UTF-8 form of the UTF-16 name, lone surrogates included), and
// reaches a Windows console as the characters it stands for; elsewhere the bytes go out as they
// are.  A message that cannot be
// written has nowhere else to go, so nothing is reported.
void write_text(const char* text, std::FILE* stream);

// Waits for Enter where the program's messages would otherwise vanish with its window: on
// Windows, when it alone holds a console window that someone sees (started from Explorer).
void keep_window_open();

#if defined(_WIN32)
// Runs program with the arguments that Windows gives in UTF-16, each turned into UTF-8 without
// loss: a lone surrogate, which a name on NTFS may hold, becomes the three bytes that UTF-8 would
// give its code point, and becomes the same surrogate again where the name is opened.
int run_with_utf8_arguments(int argc, wchar_t** argv, int (*program)(int argc, char** argv));
#endif

// Opens path for binary reading, also where the whole path is longer than the system takes in one
// call.  Null when it cannot be opened.
std::FILE* open_input(const char* path);

// Whether the reads of an input may wait for more input, which may never come: those of a pipe, a
// terminal or a device may; those of a regular file never do.
enum class input_reads { may_wait, never_wait };

// Reads in, a stream that nothing was read through, until size bytes are in, the input ends, or it
// fails, so that every block but the last is whole; *failed tells a failure from the end, and what
// was read before a failure is given all the same.  A read interrupted by a signal is taken up
// again where it stopped.  Where reads may wait, one that waits for more input gives up, as
// failed, once stop_reads() is called: on POSIX whatever the input; on Windows where it is a pipe,
// whose reads are then made through a handle of its own that Windows can cancel, while a console or
// another device waits for its input as before.
std::size_t read_block(std::FILE* in, unsigned char* bytes, std::size_t size, input_reads reads,
                       bool* failed);

// Lets reads wait for their input again, as each stream begins, clearing a stop of the stream
// before.  Called while no thread reads.
void arm_read_stop(input_reads reads);

// Makes every read_block() that waits for input give up at once: a conversion whose output failed
// has no use for more input, which may never come.  Called from any thread.
void stop_reads();

// What the steps of a conversion need to know of an open file, asked of the system once for each
// file and handed to the steps: on a file of a few kilobytes each further call of the system
// costs a few percent of its time.
struct file_facts {
    bool identified = false; // the file has the identity below (on Windows, files on a disk)
    bool directory = false;
    bool regular = false; // a regular file, not a device, a pipe or a folder
    unsigned long long volume = 0;
    unsigned long long index = 0; // the file's number on its volume
    long long size = 0;
    long long blocks = 0;     // 512-byte blocks allocated to it (POSIX)
    unsigned permissions = 0; // its permission bits (POSIX)
    // The last changes of its data and of its inode, in nanoseconds (POSIX); 0 where unknown.
    long long modified = 0;
    long long changed = 0;
};

// False where the system would not say.
bool learn_file(std::FILE* stream, file_facts* facts);

// Whether two names or files are one file.  unknown where the system would not say; no_file where
// a name leads to no file at all (match_output_name alone says so, on POSIX systems).
enum class file_match { other_file, same_file, unknown, no_file };

// Files without an identity, such as devices and pipes, cannot be a file on a disk under another
// name.  A file seen through an overlay mount has the overlay's device but keeps its own inode
// number, so a file of the same number, size and times to the nanosecond on another device is
// taken for the same file too: two files of two file systems alike in all of that are as good as
// never met, and refusing one of them only fails its copy.
inline file_match match_files(const file_facts& a, const file_facts& b) {
    if (!a.identified || !b.identified || a.index != b.index) {
        return file_match::other_file;
    }
    const bool alike =
        a.changed != 0 && a.size == b.size && a.modified == b.modified && a.changed == b.changed;
    return a.volume == b.volume || alike ? file_match::same_file : file_match::other_file;
}

// Whether the copy's name leads to the open input (a hard link, or a symbolic link to it), decided
// from the name alone, so that the input is never opened for writing.  A name that leads to no file
// yet is no_file, or another file where the system does not tell the two apart.
file_match match_output_name(const char* path, const file_facts& input);

// Opens path for binary writing without emptying it, creating it with the input's permission bits
// and write permission for its owner, less the umask, and gives in *facts what the opened file is,
// as learn_file does.  name_match is what match_output_name said of path: where it led to no file,
// a file that the open makes anew is known to be new and empty without asking the system.  Null
// when it cannot be opened or learnt.  Whether the opened copy is the input is for match_files to
// say: a name swapped in after match_output_name is caught there, before anything is written.
std::FILE* open_output(const char* path, const file_facts& input, file_match name_match,
                       file_facts* facts);

// Empties a copy that holds anything, bytes or space reserved behind its end, as "wb" would.
// Devices and pipes are left as they are.  False when the file system refuses.
bool empty_output(std::FILE* output, const file_facts& facts);

// The calls that reserving a copy's space makes (copy_space.hpp).

// Whether reserving a file's space ahead of its writes pays on the file system that holds it:
// ext4 on Linux; nowhere on Windows.
bool reserving_pays(std::FILE* file);

// Bytes that ordinary users may still take on the file system that holds file; 0 where unknown.
long long free_space(std::FILE* file);

// Reserves [offset, offset + length) of file without changing its size.  False when refused,
// which may still have reserved a part.
bool reserve_space(std::FILE* file, long long offset, long long length);

// Cuts file at length, which frees what is reserved behind it; a cut interrupted by a signal is
// made again.  False when the file system refuses.
bool cut_file(std::FILE* file, long long length);

} // namespace marvik
