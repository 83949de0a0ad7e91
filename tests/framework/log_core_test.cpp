// The log core: buffering until the first target, replay at the threshold,
// the at-exit flush, the exiting mode and the out-of-memory note. The log is
// process-wide state, so every case runs in a forked child with a fresh log.

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cf_log.h"
#include "test_support.h"

namespace {

using lines_t = std::vector<std::string>;

// A target with line callbacks that collect into vectors.
struct collected_t {
    // Filled by the target's callbacks, which capture `this`: a copy of the struct would share the
    // target and still collect into the original's vectors.
    lines_t lines;
    lines_t ext_lines;
    std::shared_ptr<capture_log_t> target;
    collected_t()
        : target(std::make_shared<capture_log_t>([this](const std::string& l) { lines.push_back(l); },
                                                 [this](const std::string& l) { ext_lines.push_back(l); }))
    {}
};

// Runs in the child, whose output the parent compares as one string; the title is what tells
// calls, lines and ext lines apart there.
void print(const char* title, const lines_t& lines)
{
    for (const auto& line : lines)
        std::cout << title << ": " << line << "\n";
}

TEST(LogCore, HoldsEveryRecordAndReplaysThoseAtTheThresholdIntoTheFirstTarget)
{
    // The child logs with no target, raises the threshold, then installs two targets in turn. It
    // ends by a normal exit so that a record still held would be flushed to stderr and show up in
    // child.err.
    const auto child = run_child(
        [] {
            // The lowest threshold while logging and a higher one at the install tell the two
            // apart: r0 and r1 pass the first and fail the second, so their absence from the
            // replay shows which one decided.
            cf_log_threshold = cf_debug;
            std::cout << "installed before: " << cf_log_installed() << "\n";
            cf_log(cf_debug, "r0");
            cf_log(cf_info, "r1");
            cf_log(cf_notice, "r2");
            cf_log(-1, "below everything");
            // A relayed record held for replay loses its separate form: it reaches the target as
            // an ordinary write at level Error with "sf-42: " before the text, so the ext callback
            // stays unused.
            cf_log_ext("sf", 42, "relayed");
            cf_log(cf_warning, "r3");
            // A level above Error has no name but still passes the threshold, so it is replayed
            // with its number and shown as Unknown.
            cf_log(7, "r7");
            cf_log(cf_error, "r4");
            // The threshold that counts is the one in force at the install.
            cf_log_threshold = cf_notice;
            collected_t first;
            // The install opens the target first and then replays in the order of logging, so
            // "open" must head the list of calls.
            cf_set_log(first.target);
            std::cout << "installed after: " << cf_log_installed() << "\n";
            print("first", first.target->calls());
            print("line", first.lines);
            print("ext line", first.ext_lines);

            // A second target replaces the first and replays nothing.
            collected_t second;
            cf_set_log(second.target);
            print("second", second.target->calls());
            return 0;
        },
        child_exit_t::normal);
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "installed before: 0\n"
                         "installed after: 1\n"
                         "first: open\n"
                         "first: write 2 r2\n"
                         "first: write 4 sf-42: relayed\n"
                         "first: write 3 r3\n"
                         "first: write 7 r7\n"
                         "first: write 4 r4\n"
                         "line: Notice: r2\n"
                         "line: Error: sf-42: relayed\n"
                         "line: Warning: r3\n"
                         "line: Unknown: r7\n"
                         "line: Error: r4\n"
                         "second: open\n");
    // Everything held was delivered or dropped: nothing is left for the exit.
    EXPECT_EQ(child.err, "");
}

TEST(LogCore, InstalledTargetGetsEveryRecordWhateverTheThreshold)
{
    // The target is installed before anything is logged, so nothing here is held or replayed, and
    // a relayed record arrives as an ext call with its name and number kept apart, unlike one that
    // was held.
    const auto child = run_child([] {
        collected_t log;
        cf_set_log(log.target);
        // Filtering is the call site's business, not the core's.
        cf_log_threshold = cf_error;
        cf_log(cf_debug, "debug text");
        cf_log_ext("pr", 7, "relayed text");
        // CF_LOG compares the level with cf_log_threshold itself: Info (1) is under Error (4) and
        // never reaches the core, while the direct cf_log() of a Debug record above does.
        CF_LOG(cf_info, "filtered at the call site " << 1);
        CF_LOG(cf_error, "built at the call site " << 2);
        print("call", log.target->calls());
        print("line", log.lines);
        print("ext line", log.ext_lines);
        return 0;
    });
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "call: open\n"
                         "call: write 0 debug text\n"
                         "call: ext pr 7 relayed text\n"
                         "call: write 4 built at the call site 2\n"
                         "line: Debug: debug text\n"
                         "line: Error: built at the call site 2\n"
                         "ext line: [pr-7] relayed text\n");
}

struct flush_row_t {
    const char* name;
    int threshold;
    // When false, nothing is held, and the flush must print nothing at all, not even its own
    // opening line at threshold Debug.
    bool log_something;
    std::string err;
};

TEST(LogCore, ExitWithoutTargetFlushesHeldRecordsToStderr)
{
    // "Flushing log..." is itself a Debug line, so it appears only in the first row. The relayed
    // record counts as an Error and passes all three thresholds.
    const flush_row_t rows[] = {
        {"threshold Debug", cf_debug, true,
         "Debug: Flushing log...\nDebug: d\nInfo: i\nWarning: w\nError: sf-1: relayed\nError: e\n"},
        {"threshold Info", cf_info, true, "Info: i\nWarning: w\nError: sf-1: relayed\nError: e\n"},
        {"threshold Warning", cf_warning, true, "Warning: w\nError: sf-1: relayed\nError: e\n"},
        {"nothing held", cf_debug, false, ""},
    };
    for (const auto& row : rows) {
        // The normal exit is what triggers the flush, as the child never calls it. Capturing the
        // row by reference works because the forked child has its own copy of the parent's memory.
        const auto child = run_child(
            [&] {
                cf_log_threshold = row.threshold;
                if (row.log_something) {
                    cf_log(cf_debug, "d");
                    cf_log(cf_info, "i");
                    cf_log(cf_warning, "w");
                    cf_log_ext("sf", 1, "relayed");
                    cf_log(cf_error, "e");
                }
                // A status other than 0 shows that the flush at exit leaves the program's exit
                // code alone.
                return 3;
            },
            child_exit_t::normal);
        EXPECT_EQ(child.status, 3) << row.name;
        EXPECT_EQ(child.err, row.err) << row.name;
        EXPECT_EQ(child.out, "") << row.name;
    }
}

TEST(LogCore, OnceExitHasBegunRecordsGoToStderr)
{
    const auto child = run_child([] {
        collected_t log;
        cf_set_log(log.target);
        cf_log_threshold = cf_notice;
        // Calling the flush directly puts the log into its exiting mode while the test can still
        // run code. From here the installed target is passed over, and the core applies the
        // threshold itself, which it does not do for an installed target.
        cf_flush_log();
        cf_log(cf_warning, "late warning");
        // Info (1) is under the threshold Notice (2), so this is the one late record missing from
        // stderr.
        cf_log(cf_info, "late info");
        cf_log_ext("sf", 5, "late relayed");
        cf_log(cf_notice, "late notice");
        cf_log_out_of_memory();
        print("call", log.target->calls());
        return 0;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, "Warning: late warning\n"
                         "Error: sf-5: late relayed\n"
                         "Notice: late notice\n"
                         "Error: Not enough memory\n");
    EXPECT_EQ(child.out, "call: open\n");
}

TEST(LogCore, OutOfMemoryNoteGoesWhereTheLogGoes)
{
    // Without a target the note goes to stderr at once and is not held: the target installed next
    // sees only its own "open" and the second note. With a target the note arrives as a call of
    // its own kind, not as a write.
    const auto child = run_child([] {
        cf_log_out_of_memory();
        collected_t log;
        cf_set_log(log.target);
        cf_log_out_of_memory();
        print("call", log.target->calls());
        return 0;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, "Error: Not enough memory\n");
    EXPECT_EQ(child.out, "call: open\ncall: oom\n");
}

// Stands for a target that cannot start, such as one whose file does not open; the exception has
// to travel through cf_set_log() to the caller.
class failing_open_log_t : public capture_log_t {
public:
    void open() override { throw std::runtime_error("cannot open"); }
};

TEST(LogCore, RefusedOrFailingTargetsKeepTheHeldRecords)
{
    // Two installs fail in different ways before a third succeeds. An empty pointer is refused
    // before anything changes, so the log still counts as not installed; a throwing open() leaves
    // it installed but with its records still held.
    const auto child = run_child(
        [] {
            cf_log(cf_warning, "held");
            try {
                cf_set_log(nullptr);
                std::cout << "empty target accepted\n";
            } catch (const std::invalid_argument&) {
                std::cout << "empty target refused\n";
            }
            std::cout << "installed: " << cf_log_installed() << "\n";
            try {
                cf_set_log(std::make_shared<failing_open_log_t>());
            } catch (const std::runtime_error& e) {
                std::cout << "open failed: " << e.what() << "\n";
            }
            // The mutex was released and the failed target stays in place.
            std::cout << "installed: " << cf_log_installed() << "\n";
            // This returns only if the failed install let go of the mutex. Although a target
            // counts as installed, the record joins the held ones and is replayed after "held", in
            // the order of logging.
            cf_log(cf_error, "held too");
            collected_t log;
            cf_set_log(log.target);
            print("call", log.target->calls());
            return 0;
        },
        child_exit_t::normal);
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "empty target refused\n"
                         "installed: 0\n"
                         "open failed: cannot open\n"
                         "installed: 1\n"
                         "call: open\n"
                         "call: write 3 held\n"
                         "call: write 4 held too\n");
    EXPECT_EQ(child.err, "");
}

// A text from outside can neither end its record nor forge a mark: newlines
// and the mark byte are escaped wherever the text goes. A mark in force puts
// the mark byte before the line callbacks' lines and the exiting mode's
// stderr lines, never into the text a target writes; it holds on its own
// thread alone, nests, and stays with a record held until the first target.
TEST(LogCore, MarksGoBeforeTheLineAndNeverInItsText)
{
    const auto child = run_child(
        [] {
            cf_log_threshold = cf_debug;
            {
                // The mark lasts as long as this object. The record is replayed after the block
                // has ended, so the mark must have been stored with it and not read at the time of
                // the replay.
                const cf_log_mark_t mark;
                cf_log(cf_notice, "held, marked");
            }
            cf_log(cf_notice, "held");
            collected_t log;
            cf_set_log(log.target);
            // The literal is split because a hex escape takes every hex digit that follows:
            // "\x1ec" would be read as one escape and not as the mark byte and a c.
            cf_log(cf_error, "a\nb\x1e"
                             "c");
            {
                const cf_log_mark_t mark;
                cf_log(cf_warning, "marked");
                cf_log_ext("sf", 3, "marked\nrelayed");
                {
                    // An inner object can also switch the mark off. Its end brings back the outer
                    // state, which "marked again" checks.
                    const cf_log_mark_t unmarked(false);
                    cf_log(cf_warning, "unmarked within");
                }
                // Joined at once, so the record's place among the others is fixed; without the
                // join its position in the output could vary.
                std::thread([] { cf_log(cf_info, "other thread"); }).join();
                cf_log(cf_warning, "marked again");
            }
            cf_log(cf_info, "after");
            print("call", log.target->calls());
            print("line", log.lines);
            print("ext line", log.ext_lines);
            // The collected lines are printed before this point, as records after the flush go to
            // stderr and no longer to the target.
            cf_flush_log();
            const cf_log_mark_t mark;
            // The newline in the text comes out as a backslash and an n, and the line then gets a
            // real newline of its own, hence "\\n\n" in the expected stderr.
            cf_log(cf_error, "exiting\n");
            return 0;
        },
        child_exit_t::normal);
    EXPECT_EQ(child.status, 0) << child.err;
    // The mark byte shows only under "line" and "ext line"; the "call" entries carry the bare
    // text. Escaping shows in both.
    EXPECT_EQ(child.out, "call: open\n"
                         "call: write 2 held, marked\n"
                         "call: write 2 held\n"
                         "call: write 4 a\\nb\\x1ec\n"
                         "call: write 3 marked\n"
                         "call: ext sf 3 marked\\nrelayed\n"
                         "call: write 3 unmarked within\n"
                         "call: write 1 other thread\n"
                         "call: write 3 marked again\n"
                         "call: write 1 after\n"
                         "line: \x1eNotice: held, marked\n"
                         "line: Notice: held\n"
                         "line: Error: a\\nb\\x1ec\n"
                         "line: \x1eWarning: marked\n"
                         "line: Warning: unmarked within\n"
                         "line: Info: other thread\n"
                         "line: \x1eWarning: marked again\n"
                         "line: Info: after\n"
                         "ext line: \x1e[sf-3] marked\\nrelayed\n");
    // Split for the same reason as above: E is a hex digit and would be taken into the escape.
    EXPECT_EQ(child.err, "\x1e"
                         "Error: exiting\\n\n");
    EXPECT_EQ(cf_log_escape("plain"), "plain");
    EXPECT_EQ(cf_log_escape("\n\x1e\n"), "\\n\\x1e\\n");
}

// Cutting to a length: on a character's boundary, never inside an escape,
// with the bytes of the text left out counted in the note, and the whole
// within the length.
TEST(LogCore, EscapeCutsToALengthAndSaysWhatItCut)
{
    // One character of two bytes in UTF-8, so a cut between them would leave a broken sequence.
    const std::string e_acute = "\xc3\xa9";
    // With a two-digit count the note takes 18 bytes, which leaves 12 of 30 for text: 31 letters
    // keep 12 and lose 19. Twenty newlines keep six escapes of two bytes and lose 14. The count is
    // of bytes in the original text, not in its escaped form. A two-byte character after ten
    // letters just fits; after eleven it would end at 13, so it goes whole and the note says 22.
    const struct {
        const char* name;
        std::string text;
        size_t max;
        std::string escaped;
    } rows[] = {
        {"within the length", std::string(30, 'a'), 30, std::string(30, 'a')},
        {"one byte over", std::string(31, 'a'), 30, std::string(12, 'a') + "... [19 bytes cut]"},
        {"escapes count whole", "a\nb", 4, "a\\nb"},
        {"an escape is never cut", std::string(20, '\n'), 30, "\\n\\n\\n\\n\\n\\n... [14 bytes cut]"},
        {"nor a mark's", "ab" + std::string(10, '\x1e'), 30, "ab\\x1e\\x1e... [8 bytes cut]"},
        {"a character that fits stays whole", std::string(10, 'x') + e_acute + std::string(20, 'y'), 30,
         std::string(10, 'x') + e_acute + "... [20 bytes cut]"},
        {"one that would not fit goes whole", std::string(11, 'x') + e_acute + std::string(20, 'y'), 30,
         std::string(11, 'x') + "... [22 bytes cut]"},
        {"a three-byte one too", std::string(10, 'x') + "\xe2\x82\xac" + std::string(20, 'y'), 30,
         std::string(10, 'x') + "... [23 bytes cut]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string escaped = cf_log_escape(row.text, row.max);
        EXPECT_EQ(escaped, row.escaped);
        // The limit covers the note as well, and a result may be shorter than it: eleven letters
        // and the note make 29.
        EXPECT_LE(escaped.size(), row.max);
    }
}

// A record written while a stranger's mark is in force is cut, in the log
// itself, to what keeps its whole line within one pipe write; the longest
// line a target or a line callback then writes fits PIPE_BUF. Unmarked
// records are not cut.
TEST(LogCore, MarkedRecordsAreCutToOnePipeWrite)
{
    // Each marked text probes one side of the limit: far over it, exactly at it, and escapes that
    // just fit or just do not. The first record, logged before the mark, must come through with
    // all its 10000 bytes.
    const auto child = run_child([] {
        cf_log_threshold = cf_debug;
        collected_t log;
        cf_set_log(log.target);
        const std::string long_text(10000, 'a');
        cf_log(cf_warning, long_text);
        {
            const cf_log_mark_t mark;
            cf_log(cf_warning, long_text);
            cf_log(cf_warning, std::string(cf_log_marked_text_max, 'b'));
            // Each mark byte becomes four when escaped: 1008 of them make 4032 bytes and pass
            // whole, while 1009 would make 4036 and are cut. The limit therefore applies to the
            // escaped text.
            cf_log(cf_warning, std::string(1008, '\x1e'));
            cf_log(cf_warning, std::string(1009, '\x1e'));
            cf_log_ext("sf", 3, long_text);
        }
        // Only the length and the last 20 characters are printed: enough to show where a line was
        // cut and what the note says.
        for (const auto& line : log.lines)
            std::cout << "line " << line.size() << " " << line.substr(line.size() - 20) << "\n";
        for (const auto& line : log.ext_lines)
            std::cout << "ext line " << line.size() << " " << line.substr(line.size() - 20) << "\n";
        return 0;
    });
    EXPECT_EQ(child.status, 0) << child.err;
    // Takes the same 20 characters as the child does. "... [5989 bytes cut]" is exactly that long.
    const auto tail = [](const std::string& text) { return text.substr(text.size() - 20); };
    // 4011 bytes kept and 5989 cut add up to the 10000 logged.
    const std::string cut = std::string(4011, 'a') + "... [5989 bytes cut]";
    const std::string marks = cf_log_escape(std::string(1008, '\x1e'));
    // The 1003 marks kept take 4012 bytes escaped; the note counts the other 6 as single bytes,
    // not as the 24 they would have taken.
    const std::string cut_marks = cf_log_escape(std::string(1003, '\x1e')) + "... [6 bytes cut]";
    // The fixed parts of the lengths are the prefixes: "Warning: " is 9 bytes, 10 with the mark
    // byte before it, and the mark byte with "[sf-3] " is 8.
    EXPECT_EQ(child.out, "line " + std::to_string(9 + 10000) + " " + std::string(20, 'a') + "\n" +
                             "line " + std::to_string(10 + cut.size()) + " " + tail(cut) + "\n" +
                             "line " + std::to_string(10 + cf_log_marked_text_max) + " " + std::string(20, 'b') +
                             "\n" + "line " + std::to_string(10 + marks.size()) + " " + tail(marks) + "\n" +
                             "line " + std::to_string(10 + cut_marks.size()) + " " + tail(cut_marks) + "\n" +
                             "ext line " + std::to_string(8 + cut.size()) + " " + tail(cut) + "\n");
    // The mark, "Warning: ", the longest text and the newline.
    EXPECT_LE(1 + 9 + cf_log_marked_text_max + 1, 4096u);
}

TEST(LogCore, LevelNames)
{
    // Levels outside 0 to 4 on either side share the name Unknown, and cf_format_line() uses the
    // same names.
    const struct {
        int level;
        const char* name;
    } names[] = {{0, "Debug"}, {1, "Info"},    {2, "Notice"},  {3, "Warning"},
                 {4, "Error"}, {5, "Unknown"}, {-1, "Unknown"}};
    for (const auto& row : names) {
        EXPECT_STREQ(cf_level_name(row.level), row.name) << row.level;
        EXPECT_EQ(cf_format_line(row.level, "text"), std::string(row.name) + ": text");
    }

    // Names must match exactly, in case and without a trailing space; whatever does not match
    // counts as Error. Unknown is no exception, so turning a level into its name and back is not
    // lossless: 5 becomes 4.
    const struct {
        const char* name;
        int level;
    } levels[] = {{"Debug", 0}, {"Info", 1}, {"Notice", 2}, {"Warning", 3}, {"Error", 4},
                  {"debug", 4}, {"INFO", 4}, {"", 4},       {"Unknown", 4}, {"Warning ", 4}};
    for (const auto& row : levels)
        EXPECT_EQ(cf_level_from_name(row.name), row.level) << row.name;

    EXPECT_EQ(cf_format_ext_line("sf", 1234, "text"), "[sf-1234] text");
    // A negative number keeps its sign after the dash, and an empty text still leaves the space
    // that follows the bracket.
    EXPECT_EQ(cf_format_ext_line("prb", -3, ""), "[prb--3] ");
}

} // namespace
