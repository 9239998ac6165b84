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

// Writes a message's text to standard output or standard error at once and in full, as
// messages.hpp orders it: a write interrupted by a signal, or one that takes only a part, is made
// again for the rest.  A name in it is UTF-8 (on Windows the UTF-8 form of the UTF-16 name, lone
// surrogates included), and reaches a Windows console as the characters it stands for; elsewhere
// the bytes go out as they are.  A message that cannot be written has nowhere else to go, so
// nothing is reported.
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
//
// expected is what the size of a regular file, learnt when it was opened, leaves of it from here,
// 0 where that is nothing or unknown.  Once the reads bring exactly expected bytes, fewer than
// size, the block ends there without the read that would find the end: on a small file that read
// is a third of the calls made on the input.  Reads that bring more than expected (the file grew
// since its size was learnt), and an expected of 0, go on to the end as ever, so a file that
// grows while it is read is still read to its end.
std::size_t read_block(std::FILE* in, unsigned char* bytes, std::size_t size, input_reads reads,
                       std::size_t expected, bool* failed);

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
    // Whether volume names one volume: Wine gives the serial number 0 to every file system without
    // a disk of its own (tmpfs, an overlay or FUSE mount), to loop-mounted images and to each btrfs
    // subvolume.
    bool volume_known = true;
    unsigned long long index = 0; // the file's number on its volume
    long long size = 0;
    long long blocks = 0;     // 512-byte blocks allocated to it (POSIX)
    unsigned permissions = 0; // its permission bits (POSIX)
    long long modified = 0;   // the last change of its data, in nanoseconds; 0 where unknown
};

// False where the system would not say.
bool learn_file(std::FILE* stream, file_facts* facts);

// Whether two names or files are one file.  unknown where the system would not say; no_file where
// a name leads to no file at all (match_output_name alone says so, on POSIX systems).
enum class file_match { other_file, same_file, unknown, no_file };

// Whether two files are on one volume that their facts name.
inline bool one_volume(const file_facts& a, const file_facts& b) {
    return a.volume_known && b.volume_known && a.volume == b.volume;
}

// Whether the facts alone prove two files one: the same number on one volume.
inline bool one_file_by_number(const file_facts& a, const file_facts& b) {
    return one_volume(a, b) && a.index == b.index;
}

// What the facts alone say.  Files without an identity, such as devices and pipes, cannot be a
// file on a disk under another name.  One file may show other numbers under another name: an
// overlay mount shows a file copied up to its upper layer under its own device and the inode
// number of the lower file it came from, and a FUSE file system may number its files itself,
// even two links to one file apart.  What such names keep in common is the size and the times
// to the nanosecond, so files of one size and modification time are taken for one file here,
// and match_open_files and match_output_name ask the system whether it tells them apart.  A
// distinct file that nothing cheap tells apart, such as a snapshot's or a copied disk image's,
// is then refused, which only fails its copy, where missing an alias would empty the input.
inline file_match match_files(const file_facts& a, const file_facts& b) {
    if (!a.identified || !b.identified) {
        return file_match::other_file;
    }
    if (one_file_by_number(a, b)) {
        return file_match::same_file;
    }
    const bool alike = a.modified != 0 && a.size == b.size && a.modified == b.modified;
    return alike ? file_match::same_file : file_match::other_file;
}

// match_files for two open files, and where the facts find them alike without one number, what
// the system says beyond the facts, asked only then: a file system that numbers its files
// faithfully tells two numbers on one volume apart; on two volumes two change times tell two
// files apart, and two devices of btrfs (a subvolume or a snapshot each) are two files' for
// certain.
file_match match_open_files(int copy, const file_facts& copy_facts, std::FILE* input,
                            const file_facts& input_facts);

// Whether the copy's name leads to the open input (a hard link, or a symbolic link to it), decided
// from the name alone, as match_open_files decides, so that the input is never opened for
// writing.  A name that leads to no file yet is no_file, or another file where the system does not
// tell the two apart.
file_match match_output_name(const char* path, std::FILE* input, const file_facts& input_facts);

// The copy is written through the system's descriptor of it (on Windows the C runtime's), not a C
// stream: its blocks are written whole, so a stream would add nothing but, on POSIX, a call more
// to make it (fdopen asks for the descriptor's flags).  -1 is no copy.

// Opens path for binary writing without emptying it, creating it with the input's permission bits
// and write permission for its owner, less the umask, and gives in *facts what the opened file is,
// as learn_file does.  name_match is what match_output_name said of path: where it led to no file,
// a file that the open makes anew is known to be new and empty without asking the system.  -1
// when it cannot be opened or learnt.  Whether the opened copy is the input is for
// match_open_files to say: a name swapped in after match_output_name is caught there, before
// anything is written.
int open_output(const char* path, const file_facts& input, file_match name_match,
                file_facts* facts);

// Empties a copy that holds anything, bytes or space reserved behind its end, as "wb" would.
// Devices and pipes are left as they are.  False when the file system refuses.
bool empty_output(int copy, const file_facts& facts);

// Writes all of bytes to copy: a write cut short, or interrupted by a signal, goes on from where it
// stopped.  Gives the bytes written, fewer than size when the copy refuses one.
std::size_t write_all(int copy, const unsigned char* bytes, std::size_t size);

// Closes copy.  False when the close is the first to learn that the data did not reach the file.
bool close_output(int copy);

// A copy's descriptor that is closed with its handle.  Only a copy whose close can lose nothing,
// one that nothing was written to, is left to the handle; the close of a copy that was written is
// checked where it happens, as close_output(handle.release()).
class output_handle {
public:
    explicit output_handle(int copy) : copy_(copy) {}
    output_handle(const output_handle&) = delete;
    output_handle& operator=(const output_handle&) = delete;
    ~output_handle() {
        if (copy_ != -1) {
            static_cast<void>(close_output(copy_));
        }
    }
    [[nodiscard]] int get() const { return copy_; }
    int release() {
        const int copy = copy_;
        copy_ = -1;
        return copy;
    }
    explicit operator bool() const { return copy_ != -1; }

private:
    int copy_;
};

// The calls that reserving a copy's space makes (copy_space.hpp).

// Whether reserving a copy's space ahead of its writes pays on the file system that holds it:
// ext4 on Linux; nowhere on Windows.
bool reserving_pays(int copy);

// Bytes that ordinary users may still take on the file system that holds copy; 0 where unknown.
long long free_space(int copy);

// Reserves [offset, offset + length) of copy without changing its size.  False when refused,
// which may still have reserved a part.
bool reserve_space(int copy, long long offset, long long length);

// Cuts copy at length, which frees what is reserved behind it; a cut interrupted by a signal is
// made again.  False when the file system refuses.
bool cut_file(int copy, long long length);

} // namespace marvik
