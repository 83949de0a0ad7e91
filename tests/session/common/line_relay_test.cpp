// The line relay over a real pipe: lines as written, chunks of lines longer
// than the cap (each after the first told that it continues its line), the
// marks of a child's lines (only where the relay reads
// them, only at a line's start, and on every chunk of a cut line), the end
// of the pipe, and an owner that goes away.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>

#include "cf_log.h"
#include "sn_line_relay.h"

namespace {

using boost::asio::posix::stream_descriptor;

// Cases build their lengths from the cap, so they keep testing its edges if the limit changes.
constexpr size_t cap = sn_line_relay_t::max_line;

// Owns the write end only. The read end goes to a stream_descriptor, which closes it; closing it
// here too could hit a number already in use again.
struct pipe_t {
    int read_end = -1;
    int write_end = -1;
    pipe_t()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~pipe_t() { close_write(); }
    void close_write()
    {
        if (write_end >= 0)
            ::close(write_end);
        // Lets the destructor follow an explicit close without closing the same number twice.
        write_end = -1;
    }
};

// What a relay handed on, and how it ended.
struct record_t {
    // The first three vectors grow together, one entry per call, so one index describes one line.
    // `ends` is a list so that a second end would show.
    std::vector<std::string> lines;
    std::vector<bool> marks;
    std::vector<bool> continued;
    std::vector<boost::system::error_code> ends;
};

// The callbacks hold `record` by reference, so it must outlive the relay.
std::unique_ptr<sn_line_relay_t> make_relay(boost::asio::io_context& io, int read_end, record_t& record,
                                            bool reads_marks = false)
{
    return std::make_unique<sn_line_relay_t>(
        stream_descriptor(io, read_end),
        [&record](std::string_view line, bool marked, bool continues) {
            // The relay passes a view; the copy keeps the text after the callback returns.
            record.lines.emplace_back(line);
            record.marks.push_back(marked);
            record.continued.push_back(continues);
        },
        [&record](const boost::system::error_code& ec) { record.ends.push_back(ec); }, reads_marks);
}

// A string and not a char, so that it can be joined with other text in the cases.
const std::string mark(1, cf_log_mark_byte);

struct relay_case_t {
    const char* name;
    std::vector<std::string> writes; // each one write(2), then the pipe is closed
    std::vector<std::string> lines;
    bool reads_marks = false;
    // Of each line; none marked when empty.
    std::vector<bool> marks = {};
    // Of each line, whether it continues the one before; none when empty.
    std::vector<bool> continued = {};
};

// GoogleTest finds this by the argument's type and prints the case name instead of the object's
// bytes.
void PrintTo(const relay_case_t& c, std::ostream* out) { *out << c.name; }

class line_relay_test : public ::testing::TestWithParam<relay_case_t> {};

// One thread writes while this one runs the relay. The writer's close brings the end of the pipe,
// which leaves the io_context without work and lets run() return.
TEST_P(line_relay_test, hands_on_each_line_and_ends_once)
{
    const relay_case_t& c = GetParam();
    boost::asio::io_context io;
    pipe_t pipe;
    record_t record;
    auto relay = make_relay(io, pipe.read_end, record, c.reads_marks);
    relay->start();
    // The writer blocks once the pipe is full, until the relay reads.
    std::thread writer([&] {
        for (const auto& bytes : c.writes) {
            cf_write_all(pipe.write_end, bytes.data(), bytes.size());
            // Gives the relay a chance to read the writes one by one; the expected lines hold even
            // if several arrive in one read.
            std::this_thread::yield();
        }
        pipe.close_write();
    });
    // Must come before the join: a writer blocked on a full pipe would never finish without
    // someone reading.
    io.run();
    writer.join();

    // Fatal, because the loop indexes the record by the expected count.
    ASSERT_EQ(record.lines.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i) {
        SCOPED_TRACE(i);
        // Compared first, so that a wrong cut of a very long line shows as two numbers.
        EXPECT_EQ(record.lines[i].size(), c.lines[i].size());
        EXPECT_EQ(record.lines[i], c.lines[i]);
        // An empty list expects false for every line; a list that is given needs one entry per
        // line.
        EXPECT_EQ(record.marks[i], !c.marks.empty() && c.marks[i]);
        EXPECT_EQ(record.continued[i], !c.continued.empty() && c.continued[i]);
    }
    ASSERT_EQ(record.ends.size(), 1u);
    EXPECT_EQ(record.ends[0], boost::asio::error::eof);
    EXPECT_FALSE(relay->is_open());
}

std::string of(size_t count, char c) { return std::string(count, c); }

// A mark counts towards the cap: a mark and cap + 4 letters are cap + 5 bytes, cut after cap, so
// the first chunk hands on cap - 1 letters and the second 5. The small writes add up to (cap /
// 1000 + 1) * 1000 bytes, at least one more than the cap; one full chunk comes out and the rest,
// having no newline, is dropped.
INSTANTIATE_TEST_SUITE_P(
    pipes, line_relay_test,
    ::testing::Values(relay_case_t{"lines", {"one\ntwo\n"}, {"one", "two"}},
                      relay_case_t{"empty_lines", {"\n\n"}, {"", ""}}, relay_case_t{"nothing", {}, {}},
                      relay_case_t{"line_in_chunks", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
                      relay_case_t{"text_after_the_last_newline_is_dropped", {"whole\nhalf"}, {"whole"}},
                      relay_case_t{"line_of_exactly_the_cap", {of(cap, 'x') + "\n"}, {of(cap, 'x')}},
                      relay_case_t{"line_one_byte_over_the_cap",
                                   {of(cap + 1, 'y') + "\nnext\n"},
                                   {of(cap, 'y'), "y", "next"},
                                   false,
                                   {},
                                   {false, true, false}},
                      relay_case_t{"long_line_cut_in_chunks",
                                   {of(3 * cap + 5, 'z') + "\n"},
                                   {of(cap, 'z'), of(cap, 'z'), of(cap, 'z'), of(5, 'z')},
                                   false,
                                   {},
                                   {false, true, true, true}},
                      relay_case_t{"long_line_without_newline", {of(cap, 'a'), of(10, 'a')}, {of(cap, 'a')}},
                      relay_case_t{"many_small_writes_of_a_long_line",
                                   std::vector<std::string>(cap / 1000 + 1, of(1000, 'b')),
                                   {of(cap, 'b')}},
                      relay_case_t{"marks_taken_off_the_lines_that_carry_one",
                                   {mark + "one\ntwo\n" + mark + "\n" + mark + mark + "x\n"},
                                   {"one", "two", "", mark + "x"},
                                   true,
                                   {true, false, true, true}},
                      relay_case_t{"a_mark_within_a_line_is_text", {"a" + mark + "b\n"}, {"a" + mark + "b"}, true},
                      relay_case_t{"every_chunk_of_a_cut_line_keeps_its_mark",
                                   {mark + of(cap + 4, 'm') + "\nnext\n"},
                                   {of(cap - 1, 'm'), of(5, 'm'), "next"},
                                   true,
                                   {true, true, false},
                                   {false, true, false}},
                      relay_case_t{"a_chunk_that_continues_a_line_is_never_marked_by_its_first_byte",
                                   {of(cap, 'u') + mark + "v\n"},
                                   {of(cap, 'u'), mark + "v"},
                                   true,
                                   {},
                                   {false, true}},
                      relay_case_t{"marks_not_read_stay_in_the_line", {mark + "x\n"}, {mark + "x"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(line_relay, owner_may_destroy_the_relay_when_it_ends)
{
    boost::asio::io_context io;
    pipe_t pipe;
    int ends = 0;
    // Declared before it is made, so that the callback can capture it and destroy it.
    std::unique_ptr<sn_line_relay_t> relay;
    relay = std::make_unique<sn_line_relay_t>(
        stream_descriptor(io, pipe.read_end), [](std::string_view, bool, bool) {},
        [&](const boost::system::error_code&) {
            ++ends;
            // This destroys the relay from inside its own call, so the relay must not touch its
            // members after the end callback returns.
            relay.reset();
        });
    relay->start();
    // Nothing was written, so the first thing the relay reads is the end.
    pipe.close_write();
    io.run();
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(relay);
}

TEST(line_relay, owner_may_destroy_the_relay_on_a_line)
{
    boost::asio::io_context io;
    pipe_t pipe;
    std::vector<std::string> lines;
    std::unique_ptr<sn_line_relay_t> relay;
    relay = std::make_unique<sn_line_relay_t>(
        stream_descriptor(io, pipe.read_end),
        [&](std::string_view line, bool, bool) {
            // The copy comes before the reset, as the view may point into memory that goes with
            // the relay.
            lines.emplace_back(line);
            relay.reset();
        },
        [](const boost::system::error_code&) { ADD_FAILURE() << "ended after its owner went"; });
    relay->start();
    // Both lines are in the pipe before the loop runs, so one read can bring them together; the
    // second must still be dropped once the first has destroyed the relay.
    const std::string text = "first\nsecond\n";
    cf_write_all(pipe.write_end, text.data(), text.size());
    io.run();
    EXPECT_EQ(lines, std::vector<std::string>{"first"});
}

TEST(line_relay, destroyed_relay_hands_on_nothing)
{
    boost::asio::io_context io;
    pipe_t pipe;
    record_t record;
    auto relay = make_relay(io, pipe.read_end, record);
    relay->start();
    // poll() runs what is ready and returns without waiting, whereas run() would block here on the
    // empty pipe.
    io.poll(); // the read is pending
    const std::string text = "late\n";
    // Written while the relay still holds the read end; a pipe without a reader would raise
    // SIGPIPE.
    cf_write_all(pipe.write_end, text.data(), text.size());
    relay.reset(); // before the read completes
    // Runs whatever completion the destroyed relay left behind, which must reach neither callback.
    io.run();
    EXPECT_TRUE(record.lines.empty());
    EXPECT_TRUE(record.ends.empty());
}

TEST(line_relay, pipe_that_is_not_open_is_never_read)
{
    boost::asio::io_context io;
    record_t record;
    // The descriptor is built without a handle, so it is closed from the start.
    sn_line_relay_t relay(
        stream_descriptor(io), [&record](std::string_view line, bool, bool) { record.lines.emplace_back(line); },
        [&record](const boost::system::error_code& ec) { record.ends.push_back(ec); });
    relay.start();
    // Returns at once, since start() must leave no read pending.
    io.run();
    EXPECT_FALSE(relay.is_open());
    EXPECT_TRUE(record.lines.empty());
    // Not even an end is reported, so an owner cannot count on the end callback for a relay that
    // was never open.
    EXPECT_TRUE(record.ends.empty());
}

} // namespace
