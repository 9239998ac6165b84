// The program as a user meets it: arguments in, messages, exit status and files out.
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using marvik_test::converted;
using marvik_test::decoded_word;
using marvik_test::escaped_word;
using marvik_test::folder_listing;
using marvik_test::line_end;
using marvik_test::numbered;
using marvik_test::program_result;
using marvik_test::program_run;
using marvik_test::progress;
using marvik_test::read_file;
using marvik_test::run_program;
using marvik_test::run_setup;
using marvik_test::scratch_folder;
using marvik_test::stream_target;
using marvik_test::usage;
using marvik_test::write_file;
using names = std::vector<std::string>;

// Both streams on one terminal, as in an interactive shell.
const run_setup on_terminal = {.out = stream_target::terminal, .err = stream_target::terminal};

class CommandLine : public ::testing::Test {
protected:
    scratch_folder scratch;
    const fs::path& dir() const { return scratch.path(); }
    program_result run(const names& args, const run_setup& setup = {}) const {
        return run_program(args, dir(), setup);
    }
};

TEST_F(CommandLine, NoArgumentPrintsUsageAndFails) {
    const program_result result = run({});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, usage());
    EXPECT_EQ(folder_listing(dir()), names{});
}

TEST_F(CommandLine, ConvertsOneFileBesideItself) {
    write_file(dir() / "a.qel", escaped_word);
    const program_result result = run({"a.qel"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, converted("a.qel"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(folder_listing(dir()), (names{"a.qel", "a.qel_"}));
    EXPECT_EQ(read_file(dir() / "a.qel"), escaped_word);
    EXPECT_EQ(read_file(dir() / "a.qel_"), decoded_word);
}

TEST_F(CommandLine, ExistingOutputIsReplacedAlsoWhenNamedTwice) {
    write_file(dir() / "a", "#u");
    write_file(dir() / "a_", "an older and much longer output");
    const program_result result = run({"a", "a"});
    EXPECT_EQ(result.out, converted("a") + converted("a"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir() / "a_"), "\xF9");
}

TEST_F(CommandLine, AnOutputNamedLaterIsConvertedInItsTurn) {
    write_file(dir() / "a", "$$a");
    const program_result result = run({"a", "a_"});
    EXPECT_EQ(result.out, converted("a") + converted("a_"));
    EXPECT_EQ(folder_listing(dir()), (names{"a", "a_", "a__"}));
    EXPECT_EQ(read_file(dir() / "a_"), "$a");
    EXPECT_EQ(read_file(dir() / "a__"), "\xE1");
}

// A copy's name that is a symbolic link to no file yet gets the copy where the link leads, as an
// open of the name makes it: the check of the name finds no file there, but the name is taken.
TEST_F(CommandLine, ACopyNameLinkedToNoFileYetPutsTheCopyWhereTheLinkLeads) {
    write_file(dir() / "a", "$a");
    fs::create_directory(dir() / "elsewhere");
    fs::create_symlink("elsewhere/copy", dir() / "a_");
    const program_result result = run({"a"});
    EXPECT_EQ(result.out, converted("a"));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::is_symlink(dir() / "a_"));
    EXPECT_EQ(read_file(dir() / "elsewhere" / "copy"), "\xE1");
}

// Names that look like options or format directives are only names.
TEST_F(CommandLine, UnusualNamesArePathsPrintedAsGiven) {
    for (const std::string name : {"-h", "--help", "%s%n%x", "x y", "-"}) {
        SCOPED_TRACE(name);
        write_file(dir() / name, "^s");
        const program_result result = run({name});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, converted(name));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir() / (name + "_")), "\x9A");
    }
}

// The name reaches the file system as it was typed, and a redirected message holds it in UTF-8,
// on Windows as on Linux.
TEST_F(CommandLine, NonAsciiNameReachesFileAndMessageAlike) {
    const std::string name = "caf\xC3\xA9"; // café in UTF-8, as the file system stores it
    write_file(dir() / name, "^r");
    const program_result result = run({name});
    EXPECT_EQ(result.out, converted(name));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(folder_listing(dir()), (names{name, name + "_"}));
    EXPECT_EQ(read_file(dir() / (name + "_")), "\xF8");
}

// Wine gives a Windows program the ANSI code page of the locale it runs in: Windows-1250 under
// cs_CZ, Windows-1252 under en_US.  The locales are made for the Wine tests in MARVIK_LOCALES.  The
// Linux program takes names as bytes, whatever the locale.
class code_page_locale {
public:
    explicit code_page_locale(const char* locale) {
        if (!marvik_test::windows_program()) {
            return;
        }
        const char* folder = std::getenv("MARVIK_LOCALES");
        if (folder == nullptr || !fs::exists(fs::path(folder) / locale)) {
            ADD_FAILURE() << "MARVIK_LOCALES names no folder with " << locale;
            return;
        }
        keep("LC_ALL", locale);
        keep("LOCPATH", folder);
    }
    code_page_locale(const code_page_locale&) = delete;
    code_page_locale& operator=(const code_page_locale&) = delete;
    ~code_page_locale() {
        for (const auto& [name, value] : kept_) {
            if (value.has_value()) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    void keep(const char* name, const char* value) {
        const char* old = std::getenv(name);
        kept_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value, 1);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

const char* const windows_1250 = "cs_CZ.UTF-8";
const char* const windows_1252 = "en_US.UTF-8";

// Names with letters that the ANSI code page lacks, which Windows would give a program that takes
// its arguments in that code page as other letters.  Each is converted under its own name, and a
// look-alike beside it, the name that the code page's nearest letters spell, is left alone, also
// where the named file is missing.
TEST_F(CommandLine, EveryNameIsOpenedAsTyped) {
    struct name_case {
        const char* what;
        const char* locale;
        std::string path;       // as typed, in UTF-8
        std::string look_alike; // beside it, or empty
        bool exists = true;     // whether the named file is there
    };
    const std::string long_folder(150, 'd');
    std::string long_name;
    for (int i = 0; i < 120; ++i) {
        long_name += "\xC5\xBE"; // ž
    }
    const name_case cases[] = {
        {"Czech under 1252", windows_1252,
         "p\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD.qel", ""},
        {"Greek under 1250", windows_1250, "\xCE\xB1\xCE\xB2\xCE\xB3.qel", ""},
        {"Japanese under 1250", windows_1250, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.qel", ""},
        {"an emoji under 1250", windows_1250, "\xF0\x9F\x98\x80.qel", ""},
        {"a path of more than 260 characters", windows_1250, long_folder + "/" + long_name + ".qel",
         ""},
        {"a look-alike beside it under 1252", windows_1252,
         "\xC5\x99"
         "ez.qel",
         "rez.qel"},
        {"a look-alike beside it under 1250", windows_1250, "\xC3\x85sa.qel", "Asa.qel"},
        {"a look-alike in its place under 1252", windows_1252,
         "\xC5\x99"
         "ez.qel",
         "rez.qel", false},
        {"a look-alike in its place under 1250", windows_1250, "\xC3\x85sa.qel", "Asa.qel", false},
    };
    for (const name_case& row : cases) {
        SCOPED_TRACE(row.what);
        const code_page_locale locale(row.locale);
        scratch_folder own;
        const fs::path named = own.path() / row.path;
        fs::create_directories(named.parent_path());
        names expected;
        if (row.exists) {
            write_file(named, escaped_word);
            expected = {named.filename().string(), named.filename().string() + "_"};
        }
        if (!row.look_alike.empty()) {
            write_file(named.parent_path() / row.look_alike, "$a");
            expected.push_back(row.look_alike);
        }
        std::sort(expected.begin(), expected.end());

        const program_result result = run_program({row.path}, own.path());
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, converted(row.path));
        EXPECT_EQ(result.err, row.exists ? "" : "Chyba!");
        EXPECT_EQ(folder_listing(named.parent_path()), expected);
        if (row.exists) {
            EXPECT_EQ(read_file(named.string() + "_"), decoded_word);
            EXPECT_EQ(read_file(named), escaped_word);
        }
        if (!row.look_alike.empty()) {
            EXPECT_EQ(read_file(named.parent_path() / row.look_alike), "$a");
        }
    }
}

TEST_F(CommandLine, FileInASubfolderGetsItsOutputThere) {
    fs::create_directory(dir() / "texts");
    write_file(dir() / "texts" / "a.qel", "^Z");
    const program_result result = run({"texts/a.qel"});
    EXPECT_EQ(result.out, converted("texts/a.qel"));
    EXPECT_EQ(folder_listing(dir()), names{"texts/"});
    EXPECT_EQ(folder_listing(dir() / "texts"), (names{"a.qel", "a.qel_"}));
    EXPECT_EQ(read_file(dir() / "texts" / "a.qel_"), "\x8E");
}

// The files are binary streams: line ends, Ctrl-Z and NUL pass unchanged, also where the
// messages get the text streams' CR LF.
TEST_F(CommandLine, FilesKeepLineEndsAndControlBytes) {
    using namespace std::string_literals; // the bytes hold a NUL
    const std::string input = "one\r\ntwo\nthree\x1A"
                              "four\0\xFF$\r\n^r\r\n"s;
    const std::string output = "one\r\ntwo\nthree\x1A"
                               "four\0\xFF$\n\xF8\r\n"s;
    write_file(dir() / "lines", input);
    const program_result result = run({"lines"});
    EXPECT_EQ(result.out, converted("lines"));
    EXPECT_EQ(read_file(dir() / "lines"), input);
    EXPECT_EQ(read_file(dir() / "lines_"), output);
}

TEST_F(CommandLine, EmptyInputGivesEmptyOutput) {
    write_file(dir() / "empty", "");
    const program_result result = run({"empty"});
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(fs::exists(dir() / "empty_"));
    EXPECT_EQ(fs::file_size(dir() / "empty_"), 0U);
}

// On Windows another program can keep a file open with no sharing, as an editor can.  Such a file
// is reported like one that is missing, whether it is the input or the output, and neither file
// is touched; the next file is converted as usual.
TEST_F(CommandLine, FileHeldByAnotherProgramIsReported) {
    if (!marvik_test::windows_program()) {
        GTEST_SKIP() << "POSIX has no mandatory file locks, so no program can keep marvik from "
                        "opening a file";
    }
    const char* holder = std::getenv("MARVIK_HOLD_FILE");
    ASSERT_NE(holder, nullptr) << "MARVIK_HOLD_FILE names the Windows program that holds a file";
    ASSERT_TRUE(fs::exists(holder)) << holder;
    struct held_file {
        const char* name;
        bool is_output;
        names listing; // of the folder afterwards: nothing is made of a held input
    };
    const held_file held_files[] = {
        {"a", false, {"a", "b", "b_"}},
        {"a_", true, {"a", "a_", "b", "b_"}},
    };
    for (const held_file& held : held_files) {
        SCOPED_TRACE(held.name);
        scratch_folder own;
        write_file(own.path() / "a", escaped_word);
        if (held.is_output) {
            write_file(own.path() / "a_", "an output that is open elsewhere");
        }
        write_file(own.path() / "b", "$e");
        const std::string held_bytes = read_file(own.path() / held.name);

        program_run holding({held.name}, own.path(),
                            {.in = stream_target::pipe,
                             .out = stream_target::pipe,
                             .err = stream_target::pipe,
                             .program = holder});
        ASSERT_EQ(holding.read_line(30000), "held" + line_end());
        const program_result result = run_program({"a", "b"}, own.path());
        EXPECT_EQ(holding.finish().exit_status, 0);

        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, converted("a") + converted("b"));
        EXPECT_EQ(result.err, "Chyba!");
        EXPECT_EQ(folder_listing(own.path()), held.listing);
        EXPECT_EQ(read_file(own.path() / held.name), held_bytes);
        EXPECT_EQ(read_file(own.path() / "a"), escaped_word);
        EXPECT_EQ(read_file(own.path() / "b_"), "\xE9");
    }
}

// Every name under folder, sorted, as a path from it, with a '/' after each folder's.
names tree_listing(const fs::path& folder) {
    names entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_directory() && !entry.is_symlink()) {
            name += '/';
        }
        entries.push_back(name);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Runs in which some files cannot be converted.  Each such file gets its "Chyba!" and nothing of
// it changes; the files before and after it are converted as usual, and the exit status is 0.
// With both streams in one file, each "Chyba!" sits between its own file's progress text and "OK".
TEST_F(CommandLine, EachFileThatFailsIsReportedAndTheOthersAreConverted) {
    struct failure_case {
        const char* why;
        std::function<void(const fs::path& dir)> make;
        names args;
        names failing;                            // the arguments whose conversion fails
        names listing;                            // everything in the folder afterwards
        std::map<std::string, std::string> files; // and the bytes of some of it
    };
    const auto nothing = [](const fs::path&) {};
    const auto word_and_link = [](void (*link)(const fs::path& dir)) {
        return [link](const fs::path& dir) {
            write_file(dir / "a", escaped_word);
            link(dir);
        };
    };
    const std::vector<failure_case> cases = {
        {"a missing file among good ones, one of them named again",
         [](const fs::path& dir) {
             write_file(dir / "first", "$a");
             write_file(dir / "last", "^c");
         },
         {"first", "missing", "first", "last"},
         {"missing"},
         {"first", "first_", "last", "last_"},
         {{"first_", "\xE1"}, {"last_", "\xE8"}}},
        {"an empty argument, a file that cannot be opened", nothing, {""}, {""}, {}, {}},
        // Wildcards are the shell's business; the program's start-up code must not expand them.
        {"a wildcard, which is not expanded",
         [](const fs::path& dir) { write_file(dir / "a.qel", "$a"); },
         {"*.qel"},
         {"*.qel"},
         {"a.qel"},
         {{"a.qel", "$a"}}},
        // The output name leads to a device on which every write fails, as on a full disk.
        {"a write that fails",
         [](const fs::path& dir) {
             write_file(dir / "a", std::string(300000, 'x') + "$a");
             fs::create_symlink("/dev/full", dir / "a_");
             write_file(dir / "b", "$e");
         },
         {"a", "b"},
         {"a"},
         {"a", "a_", "b", "b_"},
         {{"b_", "\xE9"}}},
        {"a folder as the input, which gets no output",
         [](const fs::path& dir) { fs::create_directory(dir / "d"); },
         {"d"},
         {"d"},
         {"d/"},
         {}},
        {"an output that cannot be opened, since a folder has its name",
         [](const fs::path& dir) {
             write_file(dir / "a", "$a");
             fs::create_directory(dir / "a_");
             write_file(dir / "b", "$e");
         },
         {"a", "b"},
         {"a"},
         {"a", "a_/", "b", "b_"},
         {{"b_", "\xE9"}}},
        {"an input that cannot be opened, beside an existing output of its name",
         [](const fs::path& dir) { write_file(dir / "gone_", "kept"); },
         {"gone"},
         {"gone"},
         {"gone_"},
         {{"gone_", "kept"}}},
        // The output's name can lead back to the input; writing it would destroy the input.
        {"an output that is the input through a hard link",
         word_and_link([](const fs::path& dir) { fs::create_hard_link(dir / "a", dir / "a_"); }),
         {"a"},
         {"a"},
         {"a", "a_"},
         {{"a", escaped_word}}},
        {"an output that is the input through a symbolic link",
         word_and_link([](const fs::path& dir) { fs::create_symlink("a", dir / "a_"); }),
         {"a"},
         {"a"},
         {"a", "a_"},
         {{"a", escaped_word}}},
        {"an output that is the input through a link to a link",
         word_and_link([](const fs::path& dir) {
             fs::create_symlink("a", dir / "via");
             fs::create_symlink(dir / "via", dir / "a_");
         }),
         {"a"},
         {"a"},
         {"a", "a_", "via"},
         {{"a", escaped_word}}},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto fails = [&c](const std::string& arg) {
            return std::find(c.failing.begin(), c.failing.end(), arg) != c.failing.end();
        };
        std::string expected_out;
        std::string expected_err;
        std::string expected_merged;
        for (const std::string& arg : c.args) {
            expected_out += converted(arg);
            expected_err += fails(arg) ? "Chyba!" : "";
            expected_merged += progress(arg) + (fails(arg) ? "Chyba!" : "") + "OK" + line_end();
        }

        const scratch_folder apart;
        c.make(apart.path());
        const program_result result = run_program(c.args, apart.path());
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, expected_out);
        EXPECT_EQ(result.err, expected_err);
        EXPECT_EQ(tree_listing(apart.path()), c.listing);
        for (const auto& [name, bytes] : c.files) {
            EXPECT_EQ(read_file(apart.path() / name), bytes) << name;
        }

        const scratch_folder together;
        c.make(together.path());
        const program_result merged =
            run_program(c.args, together.path(), {.err = stream_target::merged});
        EXPECT_EQ(merged.exit_status, 0);
        EXPECT_EQ(merged.out, expected_merged) << "with both streams in one file";
    }
}

TEST_F(CommandLine, PathsLongerThanAnyFixedBuffer) {
    // Nested folders make a relative path of over 1,500 bytes.
    fs::path relative;
    for (int depth = 0; depth < 8; ++depth) {
        relative /= std::string(190, static_cast<char>('a' + depth));
    }
    fs::create_directories(dir() / relative);
    const std::string deep = (relative / "text").string();
    write_file(dir() / deep, "$y");
    // A name as long as the file system allows has no room for the underscore.
    const std::string longest(255, 'n');
    write_file(dir() / longest, "$y");

    const program_result result = run({deep, longest});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, converted(deep) + converted(longest));
    EXPECT_EQ(result.err, "Chyba!");
    EXPECT_EQ(read_file(dir() / (deep + "_")), "\xFD");
    EXPECT_EQ(read_file(dir() / longest), "$y");
}

TEST_F(CommandLine, TerminalShowsTheFailureOnTheProgressLine) {
    const program_result result = run({"x"}, on_terminal);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "Zpracovavam soubor x... Chyba!OK\r\n");
}

// A console is given the name's characters, so it shows as typed whatever the code page.
TEST_F(CommandLine, TerminalShowsTheNameAsTyped) {
    const code_page_locale locale(windows_1252);
    const std::string name = "\xCE\xB1\xCE\xB2\xCE\xB3 \xC5\x99"
                             "ez.qel"; // αβγ řez.qel
    write_file(dir() / name, "$a");
    const program_result result = run({name}, on_terminal);
    EXPECT_EQ(result.out, "Zpracovavam soubor " + name + "... OK\r\n");
    EXPECT_EQ(read_file(dir() / (name + "_")), "\xE1");
}

// Started from a terminal, a shell or a script, the program shares its console with them and ends
// as soon as it is done, also with its input on that console: no script presses a key for it.
TEST_F(CommandLine, EndsWithoutWaitingForAKey) {
    struct ending {
        names args;
        std::string screen;
    };
    write_file(dir() / "a", "^c");
    const ending endings[] = {
        {{"a", "x"}, "Zpracovavam soubor a... OK\r\nZpracovavam soubor x... Chyba!OK\r\n"},
        {{}, "Usage: marvik qelfile1 [qelfile2] ...\r\n"},
    };
    for (const ending& row : endings) {
        SCOPED_TRACE(row.screen);
        program_run session(row.args, dir(),
                            {.in = stream_target::terminal,
                             .out = stream_target::terminal,
                             .err = stream_target::terminal});
        ASSERT_TRUE(session.ends_within(20000)) << "the program waits for a key";
        const program_result result = session.finish();
        EXPECT_EQ(result.out, row.screen);
    }
    EXPECT_EQ(read_file(dir() / "a_"), "\xE8");
}

// The input is a named pipe that stays empty until the test has seen the progress text, so the
// text must be on the screen while the file is being converted.
TEST_F(CommandLine, TerminalShowsProgressWhileConverting) {
    if (marvik_test::windows_program()) {
        GTEST_SKIP() << "Wine opens a POSIX fifo without waiting for a writer, so the input "
                        "cannot be held back";
    }
    ASSERT_EQ(mkfifo((dir() / "x").c_str(), 0600), 0);
    program_run session({"x"}, dir(), on_terminal);
    ASSERT_TRUE(session.wait_for_text(progress("x"), 10000));

    const int writer = open((dir() / "x").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "^c", 2), 2);
    close(writer);

    const program_result result = session.finish();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "Zpracovavam soubor x... OK\r\n");
    EXPECT_EQ(read_file(dir() / "x_"), "\xE8");
}

// Many files spread over processes, as the README shows: find names them and xargs starts one
// marvik for each batch, four at a time.  Each batch's messages are shorter than standard output's
// buffer, so each batch writes them in one piece and every file's message shows whole, once.
TEST_F(CommandLine, BatchesStartedByXargsConvertEveryFile) {
    if (!marvik_test::launcher_path().empty()) {
        GTEST_SKIP() << "xargs starts the programs of this system, and the program under test "
                        "needs its launcher, "
                     << marvik_test::launcher_path();
    }
    std::vector<std::string> expected;
    for (int number = 0; number < 200; ++number) {
        const std::string name = numbered("f", number, ".qel");
        write_file(dir() / name, escaped_word + name);
        expected.push_back(converted("./" + name));
    }
    run_setup setup;
    setup.program = "/bin/sh";
    const program_result result =
        run({"-c", R"(find . -name '*.qel' -print0 | xargs -0 -P 4 -n 50 "$0")",
             marvik_test::program_path()},
            setup);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    std::vector<std::string> messages;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        messages.push_back(line + "\n");
    }
    std::sort(messages.begin(), messages.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(messages, expected);
    for (int number = 0; number < 200; ++number) {
        const std::string name = numbered("f", number, ".qel");
        EXPECT_EQ(read_file(dir() / (name + "_")), decoded_word + name) << name;
    }
}

} // namespace
