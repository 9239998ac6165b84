// A copy's name that leads to the input: through a hard or a symbolic link, in a long path, through
// an overlay mount (also after a copy-up, which shows the file under other numbers) or a FUSE
// mount that numbers its files itself, or swapped for a link to the input between the check of the
// name and the open; and a name that only looks like the input's by its numbers or its times.  The
// input must keep its bytes, and a copy's name that leads to another file must take the copy.
#include "file_systems.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using marvik_test::converted;
using marvik_test::folder_chain;
using marvik_test::held_at_open_of;
using marvik_test::held_program;
using marvik_test::mib;
using marvik_test::program_result;
using marvik_test::program_run;
using marvik_test::read_file;
using marvik_test::run_program;
using marvik_test::run_setup;
using marvik_test::scratch_folder;
using marvik_test::small_file_system;
using marvik_test::strace_command;
using marvik_test::strace_setup;
using marvik_test::without_leak_checks;
using marvik_test::write_file;

// The copy's name leads to the input itself, through a hard link or a symbolic link, also in a
// path longer than the system takes in one call: the run says "Chyba!" and opens nothing for
// writing, which strace sees in every open the program makes.
TEST(CopyName, ACopyNameThatLeadsToTheInputIsNeverOpenedForWriting) {
    if (marvik_test::windows_program()) {
        GTEST_SKIP() << "strace cannot start a Windows program";
    }
    enum class link_kind { hard, symbolic, hard_in_long_path };
    for (const link_kind kind :
         {link_kind::hard, link_kind::symbolic, link_kind::hard_in_long_path}) {
        SCOPED_TRACE(kind == link_kind::hard       ? "a hard link"
                     : kind == link_kind::symbolic ? "a symbolic link"
                                                   : "a hard link in a path of 4,095 bytes");
        scratch_folder scratch;
        std::string path = "h";
        std::optional<folder_chain> chain;
        if (kind == link_kind::hard_in_long_path) {
            chain.emplace(scratch.path(), 40);
            path = chain->file_path(4095 - 40 * 101);
            const std::string name = fs::path(path).filename().string();
            chain->write(name, "P^r$i");
            chain->link(name, name + "_");
        } else {
            write_file(scratch.path() / "h", "P^r$i");
            if (kind == link_kind::symbolic) {
                fs::create_symlink("h", scratch.path() / "h_");
            } else {
                fs::create_hard_link(scratch.path() / "h", scratch.path() / "h_");
            }
        }
        const fs::path log = scratch.path().parent_path() / "opens";
        const program_result result =
            run_program({"-f", "-o", log.string(), "-e", "trace=open,openat,openat2,creat",
                         without_leak_checks(), marvik_test::program_path(), path},
                        scratch.path(), strace_setup());
        EXPECT_EQ(result.err, "Chyba!");
        const std::string opens = read_file(log);
        fs::remove(log);
        EXPECT_NE(opens.find(fs::path(path).filename().string() + "\", O_RDONLY"),
                  std::string::npos)
            << "the input's open is not in:\n"
            << opens;
        // A sanitizer's runtime opens files of its own for writing; only the input's name and the
        // copy's count.
        const std::string name = fs::path(path).filename().string();
        std::istringstream lines(opens);
        for (std::string line; std::getline(lines, line);) {
            const bool names_them = line.find(name + "\"") != std::string::npos ||
                                    line.find(name + "_\"") != std::string::npos;
            const bool writes = line.find("O_WRONLY") != std::string::npos ||
                                line.find("O_RDWR") != std::string::npos ||
                                line.find("creat(") != std::string::npos;
            EXPECT_FALSE(names_them && writes) << line;
        }
        if (chain) {
            EXPECT_EQ(chain->read(fs::path(path).filename().string()), "P^r$i");
        } else {
            EXPECT_EQ(read_file(scratch.path() / "h"), "P^r$i");
        }
    }
}

// A copy's name swapped for a link to the input after the name was checked and before the copy is
// opened is caught on the file opened.  The first open of the copy's name comes after the check of
// the name, a stat, so strace, delaying that open before it runs, holds the program between the
// two; the test sees it held there in /proc and swaps the name.  The run says "Chyba!" and the
// input keeps its bytes.
TEST(CopyName, ALinkToTheInputSwappedInBeforeTheOpenIsCaughtOnTheOpenedFile) {
    if (marvik_test::windows_program()) {
        GTEST_SKIP() << "strace cannot start a Windows program";
    }
    struct swap_case {
        const char* what;
        bool old_copy; // whether the name leads to an old copy when it is checked
        bool symbolic; // a symbolic link to the input, else a hard link
    };
    const swap_case cases[] = {
        {"a hard link where there was no copy", false, false},
        {"a symbolic link in place of an old copy", true, true},
    };
    // Long enough for the swap, which the test checks was made while the open was still held.
    const std::string inject = "inject=openat:delay_enter=2s:when=1";
    for (const swap_case& row : cases) {
        SCOPED_TRACE(row.what);
        scratch_folder scratch;
        const fs::path input = scratch.path() / "h";
        const fs::path copy = scratch.path() / "h_";
        write_file(input, "P^r$i");
        if (row.old_copy) {
            write_file(copy, "old copy");
        }
        // strace matches the open by the copy's name as the program spells it.  Of a name that
        // exists it also matches the full path, and strace_command keeps it from saying so.
        program_run run(
            strace_command({"-o", "/dev/null", "-e", "trace=openat", "-e", inject}, "h_", {"h"}),
            scratch.path(), strace_setup());
        const int program =
            held_program(run.pid(), [](int pid) { return held_at_open_of(pid, "h_"); });
        ASSERT_NE(program, 0) << "the program was never held at its open of the copy";
        fs::remove(copy);
        if (row.symbolic) {
            fs::create_symlink("h", copy);
        } else {
            fs::create_hard_link(input, copy);
        }
        ASSERT_TRUE(held_at_open_of(program, "h_"))
            << "the open went on before the name was swapped";
        const program_result result = run.finish();
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, converted("h"));
        EXPECT_EQ(result.err, "Chyba!");
        EXPECT_EQ(read_file(input), "P^r$i");
    }
}

// The device and inode numbers of the file a path leads to.
std::pair<dev_t, ino_t> file_identity(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
    return {status.st_dev, status.st_ino};
}

// An overlay mount shows a file of its lower layer under a device of its own: a copy's name that
// is a symbolic link to the lower layer's file leads to the input all the same, and the input
// keeps its bytes.
TEST(CopyName, ACopyNameThatLeadsToTheInputThroughAnOverlayIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting an overlay needs root";
    }
    scratch_folder scratch;
    for (const char* folder : {"lower", "upper", "work", "merged"}) {
        fs::create_directory(scratch.path() / folder);
    }
    const fs::path lower = scratch.path() / "lower";
    const fs::path merged = scratch.path() / "merged";
    write_file(lower / "a", "ahoj ^r$a\n");
    const std::string options = "lowerdir=" + lower.string() +
                                ",upperdir=" + (scratch.path() / "upper").string() +
                                ",workdir=" + (scratch.path() / "work").string();
    if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
        GTEST_SKIP() << "no overlay could be mounted here: " << std::strerror(errno);
    }
    const auto [overlay_device, overlay_inode] = file_identity(merged / "a");
    const auto [lower_device, lower_inode] = file_identity(lower / "a");
    fs::create_symlink(lower / "a", merged / "a_");
    const program_result result = run_program({"merged/a"}, scratch.path(), run_setup{});
    umount(merged.c_str());
    EXPECT_NE(overlay_device, lower_device) << "the overlay does not show a device of its own";
    EXPECT_EQ(overlay_inode, lower_inode);
    EXPECT_EQ(result.err, "Chyba!");
    EXPECT_EQ(read_file(lower / "a"), "ahoj ^r$a\n");
}

// Two new file systems number their first files alike: a copy's name that is a symbolic link to a
// file of the same number on another file system, an old copy of another size, leads to another
// file, which takes the copy.
TEST(CopyName, AFileOfTheInputsNumberOnAnotherFileSystemTakesTheCopy) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system of the test's own needs root";
    }
    scratch_folder first_scratch;
    scratch_folder second_scratch;
    const small_file_system first(first_scratch.path(), "ext4", 16 * mib);
    const small_file_system second(second_scratch.path(), "ext4", 16 * mib);
    ASSERT_TRUE(first.mounted() && second.mounted()) << "mkfs.ext4 or a loop device is missing";
    write_file(first.path() / "a", "P^r$i");
    write_file(second.path() / "b", "old copy");
    ASSERT_EQ(file_identity(first.path() / "a").second, file_identity(second.path() / "b").second)
        << "the two file systems did not number their first files alike";
    fs::create_symlink(second.path() / "b", first.path() / "a_");
    const program_result result = run_program({"a"}, first.path(), run_setup{});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(second.path() / "b"), "P\xF8\xED");
    EXPECT_EQ(read_file(first.path() / "a"), "P^r$i");
}

// An overlay of the layers lower and upper, with its work folder, on merged, taken away with the
// object; not mounted where the system refuses.
class overlay_mount {
public:
    overlay_mount(const fs::path& lower, const fs::path& upper, const fs::path& work,
                  const fs::path& merged)
        : merged_(merged) {
        const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() +
                                    ",workdir=" + work.string();
        mounted_ = mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) == 0;
        error_ = mounted_ ? "" : std::strerror(errno);
    }
    overlay_mount(const overlay_mount&) = delete;
    overlay_mount& operator=(const overlay_mount&) = delete;
    ~overlay_mount() {
        if (mounted_) {
            umount(merged_.c_str());
        }
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path merged_;
    bool mounted_ = false;
    std::string error_;
};

// Once a file of the lower layer has been copied up (here by a chmod through the overlay), the
// overlay shows it under its own device and the lower file's inode number, while the file it is,
// in the upper layer, has an inode number of its own: only its size and times stay the same.  A
// copy's name that leads from either name to the other leads to the input, on layers of tmpfs and
// of ext4 alike.
TEST(CopyName, ACopyNameThatLeadsToACopiedUpFileUnderItsOtherNameIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting an overlay needs root";
    }
    struct copy_up_case {
        const char* layers; // the file system that holds the layers
        bool input_merged;  // the input named through the overlay, its copy's name to the upper
                            // file; else the reverse
    };
    const copy_up_case cases[] = {
        {"tmpfs", true}, {"tmpfs", false}, {"ext4", true}, {"ext4", false}};
    for (const copy_up_case& row : cases) {
        SCOPED_TRACE(std::string("layers on ") + row.layers +
                     (row.input_merged ? ", the input named through the overlay"
                                       : ", the input named in the upper layer"));
        scratch_folder scratch;
        const small_file_system layers(scratch.path(), row.layers, 16 * mib);
        ASSERT_TRUE(layers.mounted()) << "no " << row.layers << " could be mounted here";
        for (const char* folder : {"lower", "upper", "work", "merged"}) {
            fs::create_directory(layers.path() / folder);
        }
        const fs::path merged = layers.path() / "merged";
        const fs::path upper = layers.path() / "upper";
        write_file(layers.path() / "lower" / "a", "ahoj ^r$a\n");
        const overlay_mount overlay(layers.path() / "lower", upper, layers.path() / "work", merged);
        if (!overlay.mounted()) {
            GTEST_SKIP() << "no overlay could be mounted here: " << overlay.error();
        }
        ASSERT_EQ(chmod((merged / "a").c_str(), 0640), 0) << std::strerror(errno);
        ASSERT_TRUE(fs::exists(upper / "a")) << "the chmod did not copy the file up";
        ASSERT_NE(file_identity(merged / "a"), file_identity(upper / "a"))
            << "the overlay shows the copied-up file under the upper file's own numbers";
        if (row.input_merged) {
            fs::create_symlink(upper / "a", merged / "a_");
        } else {
            fs::create_symlink(merged / "a", upper / "a_");
        }
        const program_result result =
            run_program({row.input_merged ? "merged/a" : "upper/a"}, layers.path(), run_setup{});
        EXPECT_EQ(result.err, "Chyba!");
        EXPECT_EQ(read_file(upper / "a"), "ahoj ^r$a\n");
    }
}

// A FUSE file system that numbers its files itself (mergerfs, here over one folder) shows each
// file under a number of its own, and two links to one file under two numbers.  A copy's name that
// leads to the input through the mount, from it or into it, leads to the input; another file of
// the mount takes the copy.
TEST(CopyName, ACopyNameThatLeadsToTheInputThroughAFuseMountIsRefused) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "no /dev/fuse that this user may open";
    }
    if (std::system("command -v mergerfs >/dev/null") != 0) {
        GTEST_SKIP() << "mergerfs is not installed (tools/bootstrap installs it)";
    }
    enum class copy_name {
        hard_link_in_mount,
        into_mount,
        out_of_mount,
        out_of_mount_after_change,
        other_file
    };
    struct fuse_case {
        const char* what;
        copy_name name;
        const char* input; // relative to the scratch folder
    };
    const fuse_case cases[] = {
        {"a hard link to the input made through the mount", copy_name::hard_link_in_mount,
         "view/a"},
        {"the input in the folder, its copy's name a link to it through the mount",
         copy_name::into_mount, "folder/a"},
        {"the input through the mount, its copy's name a link to it in the folder",
         copy_name::out_of_mount, "view/a"},
        // The mount shows for a while the times it last asked for: the input's change time
        // there is the one from before the chmod.
        {"the input through the mount, just after a chmod in the folder, its copy's name a link "
         "to it in the folder",
         copy_name::out_of_mount_after_change, "view/a"},
        {"an old copy of the same size in the mount", copy_name::other_file, "view/a"},
    };
    for (const fuse_case& row : cases) {
        SCOPED_TRACE(row.what);
        scratch_folder scratch;
        const fs::path folder = scratch.path() / "folder";
        const fs::path view = scratch.path() / "view";
        fs::create_directory(folder);
        fs::create_directory(view);
        write_file(folder / "a", "P^r$i");
        // mergerfs refuses to create a file, with ENOSPC, on a folder with less than 4 GiB free
        // unless told otherwise; the test's files are a few bytes.
        const std::string command =
            "mergerfs -o minfreespace=0 " + folder.string() + " " + view.string() + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << "mergerfs did not mount";
        switch (row.name) {
        case copy_name::hard_link_in_mount:
            fs::create_hard_link(view / "a", view / "a_");
            ASSERT_NE(file_identity(view / "a"), file_identity(view / "a_"))
                << "the mount shows the two links under one number";
            break;
        case copy_name::into_mount:
            fs::create_symlink(view / "a", folder / "a_");
            break;
        case copy_name::out_of_mount:
            fs::create_symlink(folder / "a", view / "a_");
            break;
        case copy_name::out_of_mount_after_change:
            static_cast<void>(file_identity(view / "a"));
            ASSERT_EQ(chmod((folder / "a").c_str(), 0640), 0) << std::strerror(errno);
            fs::create_symlink(folder / "a", view / "a_");
            break;
        case copy_name::other_file:
            write_file(view / "a_", "older");
            break;
        }
        const bool renumbered =
            file_identity(view / "a").second != file_identity(folder / "a").second;
        const program_result result = run_program({row.input}, scratch.path(), run_setup{});
        const std::string input_bytes = read_file(folder / "a");
        const std::string copy_bytes = read_file(folder / "a_");
        umount(view.c_str());
        EXPECT_TRUE(renumbered) << "mergerfs shows the folder's own inode numbers";
        EXPECT_EQ(input_bytes, "P^r$i");
        if (row.name == copy_name::other_file) {
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(copy_bytes, "P\xF8\xED");
        } else {
            EXPECT_EQ(result.err, "Chyba!");
        }
    }
}

// btrfs gives each subvolume and each snapshot a device number of its own, and a snapshot's file
// keeps the inode number, the size and the times of the file it was taken of, so only the file
// system tells the two apart.  A copy's name that leads from a file of the snapshot to that file
// of the subvolume leads to another file, which takes the copy.
TEST(CopyName, AFileOfASnapshotOnBtrfsTakesTheCopyOfItsOriginal) {
    if (marvik_test::windows_program()) {
        GTEST_SKIP() << "Wine shows a snapshot's file and its original under one volume serial "
                        "number (0) and file index, with the same times, so nothing that the "
                        "Windows program can ask tells them apart, and it refuses the copy";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system of the test's own needs root";
    }
    if (std::system("command -v btrfs >/dev/null") != 0) {
        GTEST_SKIP() << "btrfs-progs is not installed (tools/bootstrap installs it)";
    }
    scratch_folder scratch;
    // mkfs.btrfs makes no file system smaller than about 110 MiB; the image is sparse.
    const small_file_system btrfs(scratch.path(), "btrfs", 128 * mib);
    ASSERT_TRUE(btrfs.mounted()) << "mkfs.btrfs or a loop device is missing";
    const fs::path original = btrfs.path() / "original";
    const fs::path snapshot = btrfs.path() / "snapshot";
    ASSERT_EQ(std::system(("btrfs -q subvolume create " + original.string()).c_str()), 0);
    write_file(original / "a", "P^r$i");
    ASSERT_EQ(
        std::system(
            ("btrfs -q subvolume snapshot " + original.string() + " " + snapshot.string()).c_str()),
        0);
    const auto [original_device, original_inode] = file_identity(original / "a");
    const auto [snapshot_device, snapshot_inode] = file_identity(snapshot / "a");
    ASSERT_NE(original_device, snapshot_device) << "the snapshot has no device of its own";
    ASSERT_EQ(original_inode, snapshot_inode);
    fs::create_symlink(original / "a", snapshot / "a_");
    const program_result result = run_program({"snapshot/a"}, btrfs.path(), run_setup{});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(original / "a"), "P\xF8\xED");
    EXPECT_EQ(read_file(snapshot / "a"), "P^r$i");
}

} // namespace
