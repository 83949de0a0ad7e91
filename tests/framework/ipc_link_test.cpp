// The link base over a real socket pair, against a peer that reads and
// writes raw bytes, and against a second link.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>

#include "cf_basic_ipc_link.h"
#include "cf_ipc_buffer.h"
#include "cf_ipc_send_queue.h"
#include "cf_scoped_fd.h"
#include "list.pb.h"
#include "nv_test_process.h"
#include "pair.pb.h"
#include "sn_connect_local_socket.h"
#include "test_support.h"

namespace {

constexpr uint32_t max_size = 67108864;

// FNV-1a: a cheap fingerprint of a large body.
constexpr uint64_t fnv_basis = 14695981039346656037ull;
uint64_t fnv(uint64_t hash, const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    return hash;
}

// A link as every link of the system behaves: it closes its socket first
// thing on a failure, reports end of file as a disconnection, and fails on a
// body that does not parse (when asked to parse).
class test_link_t : public cf_ipc_link_t, public std::enable_shared_from_this<test_link_t> {
public:
    static std::shared_ptr<test_link_t> make(boost::asio::io_context& io, int fd)
    {
        auto link = std::shared_ptr<test_link_t>(new test_link_t);
        link->socket = std::make_shared<cf_local_socket_t>(io);
        link->socket->assign(boost::asio::local::stream_protocol(), fd);
        link->start_read();
        return link;
    }

    bool parse = false;      // parse bodies as nv::Error
    bool keep_bodies = true; // or only their sizes and hashes
    // The link base's bounds, for links to peers we do not trust.
    void bound(uint64_t queued, bool serve_departed)
    {
        queue_limit = queued;
        serve_departed_peer = serve_departed;
    }
    void set_max(uint64_t size) { max_message_size = size; }
    // The loop stops watching the socket while reading is held.
    void unwatch_while_held() { unwatched_while_held = true; }
    int fd() const { return descriptor(); }
    void resume() { resume_reading(); }
    // Asked as may_hold is; no answer: true. Each question is kept with
    // the backlog at the time.
    std::function<bool(uint64_t)> answer_hold;
    struct hold_t {
        uint64_t kept; // the link's own arrays when asked
        uint64_t after;
    };
    std::vector<hold_t> holds;
    std::function<void()> on_body;
    // Each frame is taken over as it is delivered, where the link lets it be
    // (null where not).
    bool take_frames = false;
    std::vector<std::shared_ptr<const cf_ipc_frame_t>> taken;
    // The link's own arrays right after each frame taken.
    std::vector<uint64_t> kept_after_take;
    // Asked as reading_held is; none: never held.
    std::function<bool()> hold_reading;
    // Whose the link's time is; and whose each frame, failure and end of a
    // write found it was.
    cf_loop_account_t* account = nullptr;
    std::vector<cf_loop_account_t*> charged_in;
    uint64_t unwritten_bytes() const { return unwritten(); }
    std::vector<std::string> bodies;
    std::vector<size_t> sizes;
    std::vector<uint64_t> hashes;
    std::vector<boost::system::error_code> errors;
    int writes = 0;
    int writes_done = 0;
    int drained = 0;

protected:
    void message_received(google::protobuf::io::ZeroCopyInputStream* body) override
    {
        std::string bytes;
        uint64_t hash = fnv_basis;
        size_t total = 0;
        const void* data;
        int size;
        while (body->Next(&data, &size)) {
            if (keep_bodies || parse)
                bytes.append(static_cast<const char*>(data), static_cast<size_t>(size));
            else
                hash = fnv(hash, static_cast<const char*>(data), static_cast<size_t>(size));
            total += static_cast<size_t>(size);
        }
        sizes.push_back(total);
        hashes.push_back(hash);
        charged_in.push_back(cf_loop_charge_t::current());
        if (parse) {
            nv::Error message;
            if (!message.ParsePartialFromString(bytes) || !message.IsInitialized()) {
                on_error(nv::EC_BAD_MESSAGE_FORMAT);
                return;
            }
        }
        if (keep_bodies)
            bodies.push_back(std::move(bytes));
        if (take_frames) {
            taken.push_back(take_frame());
            kept_after_take.push_back(kept());
        }
        if (on_body)
            on_body();
    }

    void on_error(const boost::system::error_code& ec) override
    {
        close_socket();
        errors.push_back(ec == boost::asio::error::eof ? nv::make_error_code(nv::EC_LINK_DISCONNECTED) : ec);
        charged_in.push_back(cf_loop_charge_t::current());
    }

    std::shared_ptr<cf_ipc_link_t> shared_link() override { return shared_from_this(); }
    void before_write() override { ++writes; }
    void after_write() override
    {
        ++writes_done;
        charged_in.push_back(cf_loop_charge_t::current());
    }
    cf_loop_account_t* loop_account() override { return account; }
    void write_queue_drained() override { ++drained; }
    void backlog_changed() override
    {
        backlogs.push_back(backlog());
        if (record_counts)
            counts.push_back(counted());
    }
    bool may_hold(uint64_t backlog_after) override
    {
        holds.push_back({kept(), backlog_after});
        return !answer_hold || answer_hold(backlog_after);
    }
    bool reading_held() override { return hold_reading && hold_reading(); }

private:
    test_link_t() = default;

public:
    std::vector<uint64_t> backlogs; // at each change
    // counted() at each change, when asked for
    bool record_counts = false;
    std::vector<uint64_t> counts;
};

std::string frame(const std::string& body, uint32_t length)
{
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes + body;
}

std::string frame(const std::string& body) { return frame(body, static_cast<uint32_t>(body.size())); }

nv::Error message(std::string what, nv::ErrorCode code = nv::EC_NOT_READY)
{
    nv::Error error;
    error.set_code(code);
    error.set_what(std::move(what));
    return error;
}

// An nv::Error whose serialized size is exactly `size`: the code takes 2
// bytes, the tag of `what` 1, then its length as a varint and the text.
nv::Error message_of_size(size_t size)
{
    const size_t rest = size - 3;
    size_t varint = 1;
    while (rest - varint >= (size_t{1} << (7 * varint)))
        ++varint;
    return message(std::string(rest - varint, 'x'));
}

void write_raw(int fd, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<size_t>(n);
    }
}

void write_bytes(int fd, const std::string& bytes) { write_raw(fd, bytes.data(), bytes.size()); }

class IpcLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer.reset(fds[0]);
        link = test_link_t::make(io, fds[1]);
    }

    // How the link's owner answers may_hold: it allows; it refuses and
    // fails the link itself; it refuses and leaves the failing to the link.
    static constexpr int hold_answers[] = {0, 1, 2};

    static std::string hold_case(const char* name, int answer)
    {
        return std::string(name) + (answer == 0 ? ", allowed" : ", refused") + (answer == 2 ? ", left open" : "");
    }

    // A fresh link whose owner answers may_hold so.
    void restart_answering_holds(int answer)
    {
        SetUp();
        link->answer_hold = [this, answer](uint64_t) {
            if (answer == 1)
                link->fail_later(nv::EC_LIMIT_REACHED);
            return answer == 0;
        };
    }

    // Runs the event loop until `done` holds; the deadline only ends a
    // failing test on a busy machine.
    bool pump_until(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    // Runs the event loop for a while, for things that must not happen.
    void pump_for(std::chrono::milliseconds period)
    {
        io.restart();
        io.run_for(period);
    }

    std::string read_peer(size_t size)
    {
        std::string bytes(size, '\0');
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(peer.get(), bytes.data() + done, size - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
        return bytes;
    }

    // The first word of the text of each nv::Error that has reached the
    // peer, running the loop until the link has written all it holds.
    std::vector<std::string> received_texts()
    {
        std::string input;
        auto take = [&] {
            char chunk[65536];
            ssize_t n;
            while ((n = ::recv(peer.get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
                input.append(chunk, static_cast<size_t>(n));
        };
        EXPECT_TRUE(pump_until([&] {
            take();
            return link->backlog() == 0;
        }));
        take();
        std::vector<std::string> texts;
        for (size_t at = 0; at + sizeof(uint32_t) <= input.size();) {
            uint32_t length;
            std::memcpy(&length, input.data() + at, sizeof length);
            nv::Error error;
            EXPECT_TRUE(error.ParseFromArray(input.data() + at + sizeof length, static_cast<int>(length)));
            texts.push_back(error.what().substr(0, error.what().find(' ')));
            at += sizeof length + length;
        }
        return texts;
    }

    boost::asio::io_context io;
    cf_scoped_fd peer;
    std::shared_ptr<test_link_t> link;
};

struct chunks_row_t {
    const char* name;
    std::vector<size_t> cuts; // offsets at which the stream is split
};

TEST_F(IpcLink, DeliversEachFrameWholeHoweverItArrives)
{
    const std::vector<std::string> bodies = {"first body", std::string(1, '\0'), std::string(70000, 'b'), "last"};
    std::string stream;
    for (const auto& body : bodies)
        stream += frame(body);
    const size_t second = 4 + bodies[0].size();
    const size_t third = second + 4 + bodies[1].size();

    std::vector<size_t> every_byte;
    for (size_t i = 1; i < second + 2; ++i)
        every_byte.push_back(i);
    const chunks_row_t rows[] = {
        {"all frames in one write", {}},
        {"the first frames one byte at a time", every_byte},
        {"split in the middle of a header", {2, second + 3, third + 1}},
        {"split in the middle of a body", {7, third + 4 + 100, third + 4 + 65536}},
        {"split just after each header", {4, second + 4, third + 4}},
    };
    for (const auto& row : rows) {
        SetUp();
        size_t begin = 0;
        std::vector<size_t> cuts = row.cuts;
        cuts.push_back(stream.size());
        for (const size_t cut : cuts) {
            const size_t delivered_before = link->bodies.size();
            write_bytes(peer.get(), stream.substr(begin, cut - begin));
            begin = cut;
            // Count the frames complete so far: exactly those are delivered.
            size_t complete = 0;
            for (size_t at = 0, i = 0; i < bodies.size(); ++i) {
                at += 4 + bodies[i].size();
                if (at <= cut)
                    complete = i + 1;
            }
            if (complete > delivered_before)
                ASSERT_TRUE(pump_until([&] { return link->bodies.size() >= complete; })) << row.name << " at " << cut;
            else
                pump_for(std::chrono::milliseconds(1));
            ASSERT_EQ(link->bodies.size(), complete) << row.name << " at " << cut;
        }
        EXPECT_EQ(link->bodies, bodies) << row.name;
        EXPECT_TRUE(link->errors.empty()) << row.name;
        EXPECT_TRUE(link->is_open()) << row.name;
    }
}

TEST_F(IpcLink, HandlerThatClosesTheLinkStopsTheFramesBehind)
{
    link->on_body = [this] { link->close(); };
    write_bytes(peer.get(), frame("one") + frame("two") + frame("three"));
    ASSERT_TRUE(pump_until([&] { return !link->bodies.empty(); }));
    pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(link->bodies, std::vector<std::string>{"one"});
    EXPECT_TRUE(link->errors.empty());
    EXPECT_FALSE(link->is_open());
}

struct close_row_t {
    const char* name;
    std::string sent;
    size_t delivered;
};

TEST_F(IpcLink, PeerClosingIsReportedOnceAsDisconnection)
{
    const close_row_t rows[] = {
        {"nothing sent", "", 0},
        {"in the middle of a header", frame("body").substr(0, 2), 0},
        {"after a header", frame("body").substr(0, 4), 0},
        {"in the middle of a body", frame("body").substr(0, 6), 0},
        {"after a whole frame", frame("body"), 1},
        {"after a frame and half another", frame("body") + frame("second").substr(0, 7), 1},
        {"early in a large body", frame(std::string(1 << 20, 'l')).substr(0, 40 << 10), 0},
        {"further in a large body", frame(std::string(1 << 20, 'l')).substr(0, 150 << 10), 0},
    };
    for (const auto& row : rows) {
        SetUp();
        write_bytes(peer.get(), row.sent);
        peer.reset();
        ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); })) << row.name;
        pump_for(std::chrono::milliseconds(10));
        EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{nv::EC_LINK_DISCONNECTED}) << row.name;
        EXPECT_EQ(link->bodies.size(), row.delivered) << row.name;
    }
}

TEST_F(IpcLink, PeerClosingDuringAWriteIsReportedOnce)
{
    // Far more than the socket holds, so the write is still in flight.
    link->async_send_message(message(std::string(8 << 20, 'w')));
    pump_for(std::chrono::milliseconds(20));
    ASSERT_EQ(link->writes_done, 0);
    peer.reset();
    ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); }));
    pump_for(std::chrono::milliseconds(20));
    ASSERT_EQ(link->errors.size(), 1u);
    // The peer left part of the write unread, so the read fails with a reset
    // rather than end of file, and the write with a broken pipe: whichever
    // completes first is reported, and only that one.
    const auto& ec = link->errors[0];
    EXPECT_TRUE(ec == nv::EC_LINK_DISCONNECTED || ec == boost::system::errc::broken_pipe ||
                ec == boost::system::errc::connection_reset)
        << ec.message();
}

// A write that fails while the peer still sends (it shut down only its
// reading side) is reported with its own code.
TEST_F(IpcLink, WriteFailureAloneIsReported)
{
    ASSERT_EQ(::shutdown(peer.get(), SHUT_RD), 0);
    link->async_send_message(message("unwanted"));
    ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); }));
    pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{
                                boost::system::error_code(EPIPE, boost::system::system_category())});
    EXPECT_FALSE(link->is_open());
}

// Whose the loop's time in a link's handlers is: every frame delivered,
// every write ended (one that waited for room included) and the failure run
// in a scope of the link's account, which reads its clock; a link of none
// times nothing.
TEST_F(IpcLink, ItsHandlersAreTimedForItsAccount)
{
    struct counting_account_t final : cf_loop_account_t {
        clock_t::time_point charge_now() override
        {
            ++readings;
            return clock_t::time_point{} + std::chrono::microseconds(readings);
        }
        void charge(int64_t nanoseconds) override { charged += nanoseconds; }
        unsigned readings = 0;
        int64_t charged = 0;
    };
    // Outlives the links.
    counting_account_t account;
    for (const bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "an account" : "none");
        SetUp();
        account.readings = 0;
        link->account = timed ? &account : nullptr;
        write_bytes(peer.get(), frame("one") + frame("two"));
        ASSERT_TRUE(pump_until([&] { return link->bodies.size() == 2; }));
        // More than the socket holds: the write waits for room.
        link->async_send_message(message(std::string(4 << 20, 'w')));
        ASSERT_TRUE(pump_until([&] {
            char chunk[65536];
            while (::recv(peer.get(), chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
            }
            return link->writes_done == 1;
        }));
        peer.reset();
        ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); }));
        ASSERT_EQ(link->charged_in.size(), 4u);
        for (cf_loop_account_t* charged : link->charged_in)
            EXPECT_EQ(charged, link->account);
        if (timed) {
            EXPECT_GE(account.readings, 6u);
            EXPECT_GT(account.charged, 0);
        } else {
            EXPECT_EQ(account.readings, 0u);
        }
    }
}

struct length_row_t {
    const char* name;
    uint32_t length;
};

TEST_F(IpcLink, RefusesLengthsOfZeroAndAboveTheMaximum)
{
    const length_row_t rows[] = {
        {"zero", 0},
        {"one above the maximum", max_size + 1},
        {"largest 32-bit value", std::numeric_limits<uint32_t>::max()},
    };
    for (const auto& row : rows) {
        SetUp();
        // The header alone is refused; whatever follows is never read.
        write_bytes(peer.get(), frame("", row.length) + frame("after"));
        ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); })) << row.name;
        pump_for(std::chrono::milliseconds(10));
        EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{nv::EC_BAD_MESSAGE_SIZE}) << row.name;
        EXPECT_TRUE(link->bodies.empty()) << row.name;
        EXPECT_FALSE(link->is_open()) << row.name;
    }
}

TEST_F(IpcLink, AcceptsABodyOfExactlyTheMaximum)
{
    link->keep_bodies = false;
    std::string bytes = frame(std::string(max_size, '\0'));
    for (size_t i = 4; i < bytes.size(); i += 4093)
        bytes[i] = static_cast<char>(i / 4093);
    bytes.back() = 'z';
    const uint64_t hash = fnv(fnv_basis, bytes.data() + 4, max_size);
    bytes += frame("next");
    std::thread writer([&] { write_bytes(peer.get(), bytes); });
    const bool done = pump_until([&] { return link->sizes.size() == 2; });
    writer.join();
    ASSERT_TRUE(done) << link->sizes.size();
    EXPECT_EQ(link->sizes[0], max_size);
    EXPECT_EQ(link->hashes[0], hash);
    EXPECT_EQ(link->hashes[1], fnv(fnv_basis, "next", 4));
    EXPECT_TRUE(link->errors.empty());
}

struct garbage_row_t {
    const char* name;
    std::string body;
};

TEST_F(IpcLink, BodyThatDoesNotParseFailsTheLink)
{
    const garbage_row_t rows[] = {
        {"random bytes", "\xff\xff\xff\xff\xff"},
        {"a truncated field", std::string("\x12\x10short", 7)},
        {"the required code missing", std::string("\x12\x01x", 3)},
        {"a tag of field 0", std::string("\x00\x01", 2)},
    };
    for (const auto& row : rows) {
        SetUp();
        link->parse = true;
        write_bytes(peer.get(), frame(message("good").SerializeAsString()) + frame(row.body) +
                                    frame(message("behind").SerializeAsString()));
        ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); })) << row.name;
        pump_for(std::chrono::milliseconds(10));
        EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{nv::EC_BAD_MESSAGE_FORMAT}) << row.name;
        EXPECT_EQ(link->sizes.size(), 2u) << row.name;
        EXPECT_EQ(link->bodies.size(), 1u) << row.name;
    }
}

// The bytes that the allocator has handed out and not taken back.
size_t allocated_bytes()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST_F(IpcLink, ReadBufferGrowsWithArrivingBytesAndIsGivenBack)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator does not report through mallinfo2";
#endif
    link->keep_bodies = false;
    const std::string bytes = frame(std::string(max_size, 'm'));
    pump_for(std::chrono::milliseconds(5));
    const size_t baseline = allocated_bytes();

    // A header that announces the largest body, and a few bytes of it.
    write_bytes(peer.get(), bytes.substr(0, 14));
    pump_for(std::chrono::milliseconds(20));
    EXPECT_LT(allocated_bytes(), baseline + (4 << 20)) << "the link took the announced size on trust";

    std::thread writer([&] { write_raw(peer.get(), bytes.data() + 14, bytes.size() - 14); });
    const bool done = pump_until([&] { return link->sizes.size() == 1; });
    writer.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(link->sizes[0], max_size);
    pump_for(std::chrono::milliseconds(5));
    EXPECT_LT(allocated_bytes(), baseline + (4 << 20)) << "the large read buffer was kept";
}

// A frame that alone fills the link's own buffer (a large one, read there
// whole) is taken over by its handler without a copy, and sent on as it
// came; frames read through the scratch, or beside others, are not. The
// link reads on as before, the frames behind the taken one whole.
TEST_F(IpcLink, AFrameThatAloneFillsTheLinksBufferIsTakenOverWhole)
{
    link->take_frames = true;
    const std::string small = frame(std::string(100, 's'));
    const std::string large = frame(std::string(1 << 20, 'L'));
    const std::string second = frame(std::string(3 << 20, 'M'));
    std::thread writer([&] {
        write_bytes(peer.get(), small);
        write_bytes(peer.get(), large);
        write_bytes(peer.get(), small + second + small);
    });
    const bool done = pump_until([&] { return link->bodies.size() == 5; });
    writer.join();
    ASSERT_TRUE(done);
    ASSERT_EQ(link->sizes, (std::vector<size_t>{100, 1 << 20, 100, 3 << 20, 100}));
    EXPECT_EQ(link->bodies[1], large.substr(sizeof(uint32_t)));
    EXPECT_EQ(link->bodies[3], second.substr(sizeof(uint32_t)));
    const std::vector<bool> whole = {false, true, false, true, false};
    for (size_t i = 0; i < whole.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(link->taken[i] != nullptr, whole[i]);
        if (!whole[i])
            continue;
        const auto& frame_taken = *link->taken[i];
        EXPECT_TRUE(frame_taken.segments().empty());
        EXPECT_EQ(std::string(frame_taken.data(), frame_taken.size()), i == 1 ? large : second);
        EXPECT_LT(link->kept_after_take[i], 1u << 20) << "the link kept the array it gave away";
    }

    // Sent on, it goes as it came.
    link->async_send_frame(link->taken[3]);
    std::string echoed;
    std::thread reader([&] { echoed = read_peer(second.size()); });
    ASSERT_TRUE(pump_until([&] { return link->backlog() == 0; }));
    reader.join();
    EXPECT_EQ(echoed, second);
    EXPECT_TRUE(link->errors.empty());
}

TEST_F(IpcLink, WritesFramesInHostOrderAndBatchesThoseSentDuringAWrite)
{
    // A packet socket keeps the boundaries of the link's writes visible.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    peer.reset(fds[0]);
    link = test_link_t::make(io, fds[1]);

    const auto first = message("first");
    const auto second = message("second", nv::EC_LINK_DISCONNECTED);
    const auto third = message("third");
    link->async_send_message(first);
    link->async_send_message(second);
    link->async_send_message(third);
    ASSERT_TRUE(pump_until([&] { return link->drained == 1; }));

    std::vector<std::string> writes;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        writes.emplace_back(buffer, static_cast<size_t>(n));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], frame(first.SerializeAsString()));
    EXPECT_EQ(writes[1], frame(second.SerializeAsString()) + frame(third.SerializeAsString()));
    EXPECT_EQ(link->writes, 2);
    EXPECT_EQ(link->writes_done, 2);

    // Idle again: the next message goes out alone.
    link->async_send_message(third);
    ASSERT_TRUE(pump_until([&] { return link->drained == 2; }));
    const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), frame(third.SerializeAsString()));
}

TEST_F(IpcLink, OversizedMessageIsRefusedAndTheLinkGoesOn)
{
    const auto too_large = message_of_size(max_size + 1);
    ASSERT_EQ(too_large.ByteSizeLong(), max_size + 1);
    try {
        link->async_send_message(too_large);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), nv::EC_BAD_MESSAGE_SIZE);
        EXPECT_STREQ(e.what(), "async_send_message: Invalid IPC message size [nv.Error:7]");
    }
    EXPECT_EQ(link->writes, 0);
    const auto small = message("small");
    link->async_send_message(small);
    ASSERT_TRUE(pump_until([&] { return link->drained == 1; }));
    const std::string expected = frame(small.SerializeAsString());
    EXPECT_EQ(read_peer(expected.size()), expected);
    EXPECT_TRUE(link->errors.empty());
}

// A message whose size does not fit 32 bits: narrowed before the
// comparison, 4 GiB + 10 would pass as 10.
class huge_message_t : public google::protobuf::MessageLite {
public:
    std::string GetTypeName() const override { return "huge"; }
    MessageLite* New(google::protobuf::Arena*) const override { return new huge_message_t; }
    void Clear() override {}
    bool IsInitialized() const override { return true; }
    void CheckTypeAndMergeFrom(const MessageLite&) override {}
    size_t ByteSizeLong() const override { return (size_t{1} << 32) + 10; }
    int GetCachedSize() const override { return 10; }
    uint8_t* _InternalSerialize(uint8_t* ptr, google::protobuf::io::EpsCopyOutputStream*) const override { return ptr; }
};

TEST_F(IpcLink, SizeIsComparedBeforeItIsNarrowed)
{
    EXPECT_THROW(link->async_send_message(huge_message_t()), boost::system::system_error);
    EXPECT_THROW(link->async_send_state(std::make_shared<huge_message_t>()), boost::system::system_error);
    pump_for(std::chrono::milliseconds(5));
    EXPECT_EQ(link->writes, 0);
}

TEST_F(IpcLink, LinkToLinkAtTheLimits)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto sender = test_link_t::make(io, fds[0]);
    auto receiver = test_link_t::make(io, fds[1]);
    receiver->keep_bodies = false;

    {
        const auto largest = message_of_size(max_size);
        ASSERT_EQ(largest.ByteSizeLong(), max_size);
        sender->async_send_message(largest);
    }
    const auto after = message("after").SerializeAsString();
    sender->async_send_message(message("after"));
    ASSERT_TRUE(pump_until([&] { return receiver->sizes.size() == 2; }));
    EXPECT_EQ(receiver->sizes[0], max_size);
    EXPECT_EQ(receiver->hashes[1], fnv(fnv_basis, after.data(), after.size()));

    // A message without a field serializes to nothing: its frame has length
    // 0, which the receiver refuses.
    sender->async_send_message(nv::Error());
    ASSERT_TRUE(pump_until([&] { return !receiver->errors.empty(); }));
    EXPECT_EQ(receiver->errors, std::vector<boost::system::error_code>{nv::EC_BAD_MESSAGE_SIZE});
    // Closing the receiver is the sender's end of file.
    ASSERT_TRUE(pump_until([&] { return !sender->errors.empty(); }));
    EXPECT_EQ(sender->errors, std::vector<boost::system::error_code>{nv::EC_LINK_DISCONNECTED});
}

TEST_F(IpcLink, QueueOfAPeerThatStopsReadingIsBounded)
{
    const auto chunk = message(std::string(16 << 20, 'q'));
    // Twice the largest message may wait: seven of these are fine.
    for (int i = 0; i < 7; ++i)
        link->async_send_message(chunk);
    pump_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(link->is_open());
    ASSERT_TRUE(link->errors.empty());

    int sent = 7;
    while (link->is_open() && sent < 24) {
        link->async_send_message(chunk);
        ++sent;
    }
    ASSERT_FALSE(link->is_open()) << "still open after " << sent << " messages of 16 MiB";
    // Reported from the event loop, not inside the sender's call.
    EXPECT_TRUE(link->errors.empty());
    ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); }));

    // Sends on the failed link are dropped; the failure is reported once.
    link->async_send_message(chunk);
    pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{nv::EC_LIMIT_REACHED});
    EXPECT_EQ(link->writes, 1);
}

// A link may take its peer's next frame only once enough of what it sent is
// written: a peer that reads none of its answers has its further requests
// wait in its own socket, and each is delivered, once and in order, as the
// peer reads.
TEST_F(IpcLink, ALinkHoldingItsReadingTakesTheNextFrameOnceItsPeerReads)
{
    constexpr size_t answer = 1 << 20; // more than the socket holds
    constexpr int requests = 8;
    link->hold_reading = [&] { return link->unwritten_bytes() > answer / 2; };
    link->on_body = [&] { link->async_send_message(message(std::string(answer, 'a'))); };
    std::string stream;
    for (int i = 0; i < requests; ++i)
        stream += frame(message("request " + std::to_string(i)).SerializeAsString());
    write_bytes(peer.get(), stream);
    pump_for(std::chrono::milliseconds(200));
    ASSERT_EQ(link->bodies.size(), 1u) << "requests taken while the peer reads nothing";
    EXPECT_LT(link->backlog(), 2 * answer);

    ASSERT_TRUE(pump_until([&] {
        char chunk[65536];
        while (::recv(peer.get(), chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
        }
        return link->bodies.size() == requests && link->backlog() == 0;
    }));
    for (int i = 0; i < requests; ++i) {
        nv::Error request;
        ASSERT_TRUE(request.ParseFromString(link->bodies[static_cast<size_t>(i)]));
        EXPECT_EQ(request.what(), "request " + std::to_string(i));
    }
    EXPECT_TRUE(link->errors.empty());
    EXPECT_TRUE(link->is_open());
}

// A link that takes nothing for now leaves its socket unwatched, so that a
// peer that keeps writing to it wakes the loop for none of its bytes; a
// write watches it again for as long as it lasts, and so does the end of the
// hold, which finds every byte sent meanwhile. Closed while unwatched, or
// gone with it, the link closes its descriptor.
TEST_F(IpcLink, ALinkHoldingItsReadingIsNotWatchedUntilItWritesOrReadsAgain)
{
    link->unwatch_while_held();
    bool held = true;
    link->hold_reading = [&] { return held; };
    const int fd = link->fd();
    ASSERT_TRUE(nv_test::watched_by_an_event_loop(fd));
    write_bytes(peer.get(), frame(message("first").SerializeAsString()));
    ASSERT_TRUE(pump_until([&] { return !nv_test::watched_by_an_event_loop(fd); }));
    EXPECT_TRUE(link->is_open());
    // A trickle, one byte a write, while the link takes nothing.
    const std::string second = frame(message("second").SerializeAsString());
    for (const char byte : second)
        write_raw(peer.get(), &byte, 1);
    pump_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(link->bodies.empty());
    EXPECT_FALSE(nv_test::watched_by_an_event_loop(fd));

    // Its answer goes though it still takes nothing.
    link->async_send_message(message("answer"));
    EXPECT_TRUE(nv_test::watched_by_an_event_loop(fd));
    nv::Error answer;
    ASSERT_TRUE(answer.ParseFromString(read_peer(frame(message("answer").SerializeAsString()).size()).substr(4)));
    EXPECT_EQ(answer.what(), "answer");
    ASSERT_TRUE(pump_until([&] { return link->backlog() == 0 && !nv_test::watched_by_an_event_loop(fd); }));

    held = false;
    link->resume();
    ASSERT_TRUE(pump_until([&] { return link->bodies.size() == 2; }));
    EXPECT_EQ(link->bodies[0], message("first").SerializeAsString());
    EXPECT_EQ(link->bodies[1], message("second").SerializeAsString());
    EXPECT_TRUE(nv_test::watched_by_an_event_loop(fd));
    write_bytes(peer.get(), frame(message("third").SerializeAsString()));
    ASSERT_TRUE(pump_until([&] { return link->bodies.size() == 3; }));
    EXPECT_TRUE(link->errors.empty());

    // Failed while unwatched: its peer sees the end at once (a reset, when
    // what it sent is left unread).
    const auto peer_sees_end = [&] {
        char byte;
        const ssize_t got = ::recv(peer.get(), &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    };
    held = true;
    write_bytes(peer.get(), frame(message("fourth").SerializeAsString()));
    ASSERT_TRUE(pump_until([&] { return !nv_test::watched_by_an_event_loop(fd); }));
    link->fail_later(boost::asio::error::eof);
    EXPECT_FALSE(link->is_open());
    EXPECT_TRUE(peer_sees_end());
    ASSERT_TRUE(pump_until([&] { return link->errors.size() == 1; }));

    // Gone while unwatched: its descriptor goes with it.
    SetUp();
    link->unwatch_while_held();
    link->hold_reading = [] { return true; };
    write_bytes(peer.get(), frame(message("fifth").SerializeAsString()));
    ASSERT_TRUE(pump_until([&] { return !nv_test::watched_by_an_event_loop(link->fd()); }));
    const size_t open = nv_test::open_descriptors();
    link.reset();
    EXPECT_EQ(nv_test::open_descriptors(), open - 1);
    EXPECT_TRUE(peer_sees_end());
}

// A link whose peer does not read may queue up to its own bound behind the
// frame in flight; a frame that finds nothing queued goes whatever its size.
TEST_F(IpcLink, ALinkMayBoundItsQueueBelowTheDefault)
{
    link->bound(1 << 20, true);
    const auto large = message(std::string(4 << 20, 'q'));
    link->async_send_message(large);
    pump_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(link->is_open());
    const auto small = message(std::string(256 << 10, 's'));
    for (int i = 0; i < 3; ++i)
        link->async_send_message(small);
    ASSERT_TRUE(link->is_open()) << "refused before its bound";
    link->async_send_message(small);
    link->async_send_message(small);
    EXPECT_FALSE(link->is_open());
    ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); }));
    EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{nv::EC_LIMIT_REACHED});
}

// What a test sends, one letter and a text: "m": a message in order (an
// answer), "e": an event, "u": an event that supersedes key 0, "s": a state
// of key 0, "t": a state of key 1; "f", "v", "g", "h" an answer, an event,
// a state of key 0 and one of key 1 as frames built once.
void send_as(cf_ipc_link_t& link, const std::string& send, size_t padding = 1000)
{
    auto sent = std::make_shared<nv::Error>(message(send.substr(1) + " " + std::string(padding, 'x')));
    switch (send[0]) {
    case 'm': link.async_send_message(sent); break;
    case 'e': link.async_send_event(sent); break;
    case 'u': link.async_send_event(sent, 0); break;
    case 's': link.async_send_state(sent); break;
    case 't': link.async_send_state(sent, 1); break;
    case 'f': link.async_send_frame(cf_ipc_frame_t::make(*sent)); break;
    case 'v': link.async_send_event(cf_ipc_frame_t::make(*sent)); break;
    case 'g': link.async_send_state(cf_ipc_frame_t::make(*sent)); break;
    case 'h': link.async_send_state(cf_ipc_frame_t::make(*sent), 1); break;
    default: FAIL() << send;
    }
}

// A state goes at once when nothing is being written; otherwise it waits,
// unsent, and a newer one of its key replaces it while it waits. An answer
// goes behind everything sent before it: the states waiting take their
// places in the queue then, and a newer one waits anew behind it. An event
// may pass the states waiting and never fixes them; events and answers keep
// their order among themselves.
TEST_F(IpcLink, AStateWaitsForTheNextWriteAndTheLatestOfItsKeyReplacesIt)
{
    struct row_t {
        const char* name;
        std::vector<std::string> sends; // all in one turn
        std::vector<std::string> arrive;
        int writes; // batches written
    };
    const row_t rows[] = {
        {"a state alone goes at once", {"sA"}, {"A"}, 1},
        {"behind a write the latest state waits", {"mA", "sB", "sC", "sD"}, {"A", "D"}, 2},
        {"the state in the write in flight is not touched", {"sA", "sB", "sC"}, {"A", "C"}, 2},
        {"events sent after a state go before it", {"sA", "sB", "eC"}, {"A", "C", "B"}, 2},
        {"an answer sent after a state goes behind it", {"sA", "sB", "mC"}, {"A", "B", "C"}, 2},
        {"a state stays behind the events before it", {"eA", "eB", "sC"}, {"A", "B", "C"}, 2},
        {"events never fix a state in the queue",
         {"eA", "sB", "eC", "sD", "eE", "sF", "eG"},
         {"A", "C", "E", "G", "F"},
         2},
        {"an answer fixes every state waiting; a newer one waits anew behind it",
         {"eA", "sB", "tC", "mD", "sE", "eF"},
         {"A", "B", "C", "D", "F", "E"},
         2},
        {"answers and events keep their order, the states between them fixed by the answer",
         {"mA", "eB", "sC", "eD", "mE"},
         {"A", "B", "D", "C", "E"},
         2},
        {"keys are independent", {"mA", "sB", "tC", "sD", "tE"}, {"A", "D", "E"}, 2},
        {"a key replaced keeps its place", {"mA", "tB", "sC", "tD"}, {"A", "D", "C"}, 2},
        {"frames as events and states", {"vA", "gB", "vC", "hD", "gE", "eF", "hG"}, {"A", "C", "F", "E", "G"}, 2},
        {"frames as answers fix the states", {"fA", "gB", "fC", "hD", "fE"}, {"A", "B", "C", "D", "E"}, 2},
        {"messages and frames share a key's slot", {"mA", "sB", "gC", "sD", "tE", "hF"}, {"A", "D", "F"}, 2},
        {"an event that supersedes a key's state goes in its place",
         {"mA", "sB", "tC", "uD", "eE", "sF"},
         {"A", "D", "E", "C", "F"},
         2},
        {"an event supersedes only the state that waits", {"sA", "uB", "sC"}, {"A", "B", "C"}, 2},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        for (const std::string& send : row.sends)
            send_as(*link, send);
        EXPECT_EQ(received_texts(), row.arrive);
        EXPECT_EQ(link->writes, row.writes);
        EXPECT_EQ(link->writes_done, row.writes);
        EXPECT_TRUE(link->errors.empty());
    }
}

// However fast a state changes while its peer does not read, the link holds
// one in flight and one waiting, never reaches its bound, and the peer gets
// the latest once it reads.
TEST_F(IpcLink, AStateThatChangesFasterThanThePeerReadsCostsOneInFlightAndOneWaiting)
{
    constexpr size_t body = 64 << 10;
    constexpr int states = 4000;
    link->bound(1 << 20, true);
    uint64_t most = 0;
    for (int i = 1; i <= states; ++i) {
        auto state = std::make_shared<nv::Error>(message_of_size(body));
        const std::string mark = std::to_string(i) + " ";
        state->mutable_what()->replace(0, mark.size(), mark);
        link->async_send_state(state);
        most = std::max(most, link->backlog());
        if (i % 16 == 0) {
            io.restart();
            io.poll();
        }
    }
    EXPECT_TRUE(link->is_open());
    EXPECT_TRUE(link->errors.empty());
    // Two frames, and the few KiB of array beside the large field that the
    // frame in flight refers to.
    EXPECT_LE(most, 2 * (sizeof(uint32_t) + body) + 4 * cf_ipc_send_queue_t::alias_threshold);

    const auto texts = received_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), std::to_string(states));
    EXPECT_EQ(texts.front(), "1");
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end(),
                               [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); }));
}

// A peer that does not read for a while, as events and states of two keys
// flow: the link holds the events, at most one state per key in the write
// in flight and one waiting, never a state per event sent after it. The
// peer then gets every event in order and each key's states in order, the
// latest last.
TEST_F(IpcLink, EventsBetweenStatesOfAPeerThatDoesNotReadHoldOneStatePerKey)
{
    constexpr int rounds = 1000;
    constexpr size_t state_body = 16 << 10;
    constexpr size_t event_body = 1 << 10;
    uint64_t events = 0; // bytes of the events sent
    uint64_t most_beyond_events = 0;
    for (int i = 1; i <= rounds; ++i) {
        const std::string number = std::to_string(i);
        send_as(*link, "ee" + number, event_body);
        events += sizeof(uint32_t) + message("e" + number + " " + std::string(event_body, 'x')).ByteSizeLong();
        send_as(*link, (i % 2 ? "s" : "g") + std::string("s") + number, state_body);
        send_as(*link, "tt" + number, state_body);
        // The events' array may have half as much again of room.
        const uint64_t backlog = link->backlog();
        const uint64_t held_events = events * 3 / 2;
        most_beyond_events = std::max(most_beyond_events, backlog > held_events ? backlog - held_events : 0);
        if (i % 50 == 0) {
            io.restart();
            io.poll();
        }
    }
    ASSERT_TRUE(link->is_open());
    // Two keys, each in flight and waiting, and the arrays' slack.
    const uint64_t state_frame = sizeof(uint32_t) + state_body + 16;
    EXPECT_LE(most_beyond_events, 4 * state_frame + 64 * 1024);

    const auto texts = received_texts();
    std::vector<int> got_events, got_s, got_t;
    for (const auto& text : texts) {
        auto& list = text[0] == 'e' ? got_events : text[0] == 's' ? got_s : got_t;
        list.push_back(std::stoi(text.substr(1)));
    }
    std::vector<int> every(rounds);
    for (int i = 0; i < rounds; ++i)
        every[i] = i + 1;
    EXPECT_EQ(got_events, every);
    for (const auto* states : {&got_s, &got_t}) {
        ASSERT_FALSE(states->empty());
        EXPECT_TRUE(std::is_sorted(states->begin(), states->end()));
        EXPECT_EQ(states->back(), rounds);
        EXPECT_LT(states->size(), 100u) << "states were sent that a newer one had replaced";
    }
}

// A subscriber may follow many states at once, one per record of a list:
// each key keeps its own slot and its place, however many wait.
TEST_F(IpcLink, ManyKeysWaitingEachKeepTheirOwnLatest)
{
    constexpr int keys = 100;
    constexpr int rounds = 3;
    send_as(*link, "mA");
    for (int round = 1; round <= rounds; ++round) {
        for (int key = 0; key < keys; ++key) {
            const std::string text = "k" + std::to_string(key) + "r" + std::to_string(round);
            link->async_send_state(cf_ipc_frame_t::make(message(text)), static_cast<uint64_t>(key));
        }
    }
    std::vector<std::string> arrive{"A"};
    for (int key = 0; key < keys; ++key)
        arrive.push_back("k" + std::to_string(key) + "r" + std::to_string(rounds));
    EXPECT_EQ(received_texts(), arrive);
    EXPECT_TRUE(link->errors.empty());
}

// A subscriber that stops reading while every record changes has a state
// waiting under each key; once they are written, the link keeps nothing of
// the burst: neither the slots of the states nor their index.
TEST_F(IpcLink, StatesOfManyKeysLeaveNothingBehindOnceWritten)
{
    constexpr int keys = 4096; // as many as may wait
    const auto shared = cf_ipc_frame_t::make(message("s"));
    send_as(*link, "mA");
    // The test's own records of the link's calls, made room for first.
    link->backlogs.reserve(4 * keys);
    link->holds.reserve(4 * keys);
    const int64_t before = nv_test::heap_in_use();
    for (int key = 0; key < keys; ++key)
        link->async_send_state(shared, static_cast<uint64_t>(key));
    EXPECT_EQ(received_texts().size(), size_t{keys} + 1);
    EXPECT_TRUE(link->errors.empty());
    EXPECT_EQ(link->kept(), 0u);
    EXPECT_LT(nv_test::heap_in_use() - before, int64_t{64} << 10);
}

// A peer that stops reading while states of ever new keys come (a record
// per pid, as front ends come and go): the states waiting count in the
// link's bound, by bytes and by number, and past it the link fails as one
// whose events pile up. A state that replaces one waiting adds nothing.
TEST_F(IpcLink, StatesWaitingCountInTheBoundByBytesAndByNumber)
{
    struct row_t {
        const char* name;
        uint64_t queue_limit; // 0: the default
        size_t body;
        int fits; // states of new keys that wait before the next fails the link
    };
    const row_t rows[] = {
        {"by bytes", 1 << 20, 64 << 10, 15},
        {"by number", 0, 16, 4096},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        link->bound(row.queue_limit, true);
        send_as(*link, "mA"); // in flight: what follows waits
        const auto state = cf_ipc_frame_t::make(message_of_size(row.body));
        for (int key = 0; key < row.fits; ++key)
            link->async_send_state(state, static_cast<uint64_t>(key));
        // Replacing adds nothing, however often.
        for (int again = 0; again < 100; ++again)
            link->async_send_state(state, 0);
        ASSERT_TRUE(link->is_open());
        link->async_send_state(state, static_cast<uint64_t>(row.fits));
        EXPECT_FALSE(link->is_open());
        ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); }));
        EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{nv::EC_LIMIT_REACHED});
    }
}

// Events and states together: what waits of both counts in one bound.
TEST_F(IpcLink, EventsAndStatesWaitingShareTheBound)
{
    link->bound(1 << 20, true);
    send_as(*link, "mA");
    const auto body = cf_ipc_frame_t::make(message_of_size(256 << 10));
    link->async_send_state(body, 1);
    link->async_send_state(body, 2);
    link->async_send_event(body);
    ASSERT_TRUE(link->is_open());
    link->async_send_event(body);
    EXPECT_FALSE(link->is_open());
    ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); }));
    EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{nv::EC_LIMIT_REACHED});
}

TEST_F(IpcLink, AnOversizedStateIsRefusedAndChangesNothing)
{
    link->async_send_state(std::make_shared<nv::Error>(message("A")));
    link->async_send_state(std::make_shared<nv::Error>(message("B")));
    const uint64_t before = link->backlog();
    try {
        link->async_send_state(std::make_shared<nv::Error>(message_of_size(max_size + 1)));
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), nv::make_error_code(nv::EC_BAD_MESSAGE_SIZE));
        EXPECT_STREQ(e.what(), "async_send_state: Invalid IPC message size [nv.Error:7]");
    }
    EXPECT_EQ(link->backlog(), before);
    EXPECT_EQ(received_texts(), (std::vector<std::string>{"A", "B"}));
}

// What a link holds for its peer: frames queued or in flight, and what has
// arrived of a frame not yet whole; told at each change.
TEST_F(IpcLink, BacklogCountsWhatIsQueuedAndWhatIsHalfArrived)
{
    const std::string body(1000, 'b');
    write_bytes(peer.get(), frame(body).substr(0, 600));
    ASSERT_TRUE(pump_until([&] { return !link->backlogs.empty() && link->backlogs.back() == 600; }));
    write_bytes(peer.get(), frame(body).substr(600));
    ASSERT_TRUE(pump_until([&] { return link->bodies.size() == 1; }));
    EXPECT_EQ(link->backlogs.back(), 0u);

    link->backlogs.clear();
    link->async_send_message(message("queued"));
    ASSERT_FALSE(link->backlogs.empty());
    EXPECT_EQ(link->backlog(), link->backlogs.back());
    ASSERT_TRUE(pump_until([&] { return link->backlog() == 0; }));
    EXPECT_EQ(link->backlogs.back(), 0u);
}

// A peer that sends a flood at once gets a bounded share of each turn of the
// event loop: another link's frame, there at the same time, is not held up
// until the whole flood is worked off.
TEST_F(IpcLink, AFloodFromOnePeerLeavesOtherLinksTheirTurn)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    cf_scoped_fd other_peer(fds[0]);
    auto other = test_link_t::make(io, fds[1]);
    std::vector<std::string> order;
    link->on_body = [&] { order.push_back("flood"); };
    other->on_body = [&] { order.push_back("other"); };

    std::string flood;
    for (int i = 0; i < 1000; ++i)
        flood += frame("f");
    write_bytes(peer.get(), flood);
    write_bytes(other_peer.get(), frame("o"));
    ASSERT_TRUE(pump_until([&] { return order.size() == 1001; }));
    const auto other_at = std::find(order.begin(), order.end(), "other") - order.begin();
    EXPECT_LT(other_at, 100) << "the other link waited for " << other_at << " frames of the flood";
}

// A link with more frames than a turn takes goes on with turns of its own,
// but leaves the loop to its other handlers now and then, not only between
// reads: a read brings thousands of such frames at once.
TEST_F(IpcLink, ABacklogLeavesTheLoopToOtherHandlers)
{
    constexpr int frames = 20000;
    link->keep_bodies = false;
    // A handler that takes a while, as one that builds a reply does.
    link->on_body = [] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    // Another handler of the loop, which notes how far the link has got
    // each time it runs.
    std::vector<size_t> seen;
    std::function<void()> probe = [&] {
        seen.push_back(link->sizes.size());
        if (link->sizes.size() < static_cast<size_t>(frames))
            boost::asio::post(io, probe);
    };
    boost::asio::post(io, probe);
    std::thread writer([fd = peer.get()] {
        std::string stream;
        for (int i = 0; i < frames; ++i)
            stream += frame(std::string(100, 'b'));
        write_raw(fd, stream.data(), stream.size());
    });
    const bool delivered = pump_until([&] { return link->sizes.size() == static_cast<size_t>(frames); });
    writer.join();
    ASSERT_TRUE(delivered);
    size_t longest = 0;
    for (size_t i = 1; i < seen.size(); ++i)
        longest = std::max(longest, seen[i] - seen[i - 1]);
    // A read takes some 2000 of these frames; the loop's turn comes far
    // sooner (some 100 frames of 1 us).
    EXPECT_LT(longest, 1000u) << "frames delivered while the loop waited";
}

// Frames a departed peer left in the buffer are not worked off beyond the
// turn they arrived in when the link says so; the link ends as disconnected.
TEST_F(IpcLink, FramesOfADepartedPeerAreDroppedWhereTheLinkSaysSo)
{
    struct row_t {
        const char* name;
        bool serve;      // the link serves a departed peer
        bool half_close; // the peer only stops writing: it still reads
        size_t delivered;
    };
    // The peer writes its flood and goes before the link reads any of it.
    for (const row_t& row : {row_t{"served", true, false, 1000}, row_t{"dropped", false, false, 0},
                             row_t{"half-closed, untrusted", false, true, 1000}}) {
        SCOPED_TRACE(row.name);
        SetUp();
        link->bound(0, row.serve);
        link->keep_bodies = false;
        std::string flood;
        for (int i = 0; i < 1000; ++i)
            flood += frame("f");
        write_bytes(peer.get(), flood);
        if (row.half_close)
            ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
        else
            peer.reset();
        ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); }));
        EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{nv::EC_LINK_DISCONNECTED});
        EXPECT_EQ(link->sizes.size(), row.delivered);
    }
}

TEST_F(IpcLink, AfterCloseNothingRunsAndTheLinkIsReleased)
{
    link->async_send_message(message(std::string(8 << 20, 'c')));
    write_bytes(peer.get(), frame("unread", 100));
    pump_for(std::chrono::milliseconds(10));
    // The rest of the frame is there, but the link closes before its
    // completion can run.
    write_bytes(peer.get(), std::string(94, 'x'));
    link->close();
    EXPECT_FALSE(link->is_open());
    pump_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(link->errors.empty());
    EXPECT_TRUE(link->bodies.empty());
    EXPECT_EQ(link->writes_done, 0);

    // Sends on a closed link are dropped, not queued.
    link->async_send_message(message("dropped"));
    pump_for(std::chrono::milliseconds(10));
    EXPECT_EQ(link->writes, 1);

    // The pending operations held the link; they have ended, so it goes.
    std::weak_ptr<test_link_t> watch = link;
    link.reset();
    EXPECT_TRUE(watch.expired());
    // The peer sees the end of the connection: a reset, as the link left
    // bytes unread.
    char buffer[65536];
    ssize_t n;
    do
        n = ::read(peer.get(), buffer, sizeof buffer);
    while (n > 0);
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
}

// A list with an item per size: its bytes field of that size, filled with
// the item's own letter, and a one-letter string. Bytes fields of nested
// messages are what the link may refer to rather than copy.
std::shared_ptr<nv::StringBytesPairList> list_of(const std::vector<size_t>& sizes)
{
    auto list = std::make_shared<nv::StringBytesPairList>();
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto* item = list->add_item();
        item->set_first(std::string(1, static_cast<char>('A' + i % 26)));
        item->set_second(std::string(sizes[i], static_cast<char>('a' + i % 26)));
    }
    return list;
}

std::vector<size_t> repeat(size_t size, size_t count) { return std::vector<size_t>(count, size); }

std::vector<size_t> operator+(std::vector<size_t> a, const std::vector<size_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct shared_row_t {
    const char* name;
    std::vector<size_t> items;
};

TEST_F(IpcLink, SharedMessageGoesOutByteForByteAmongCopiedOnes)
{
    const size_t threshold = cf_ipc_send_queue_t::alias_threshold;
    const shared_row_t rows[] = {
        {"small: copied whole", {10, 20}},
        {"one large field", {3 << 20}},
        {"fields around the threshold", {0, threshold - 1, threshold, threshold + 1, 1, threshold - 2}},
        {"more large fields than a write gathers", repeat(threshold + 3, 150) + std::vector<size_t>{7}},
        {"large and small mixed", {1, 70000, 2, 3, 200000, threshold, 0, 5}},
    };
    for (const auto& row : rows) {
        SetUp();
        auto list = list_of(row.items);
        const std::string body = list->SerializeAsString();
        const auto before = message("before");
        const auto after = message("after");
        link->async_send_message(before);
        link->async_send_message(list);
        link->async_send_message(after);
        // The link's writes are under way; the message is the link's to keep.
        list.reset();

        const std::string expected = frame(before.SerializeAsString()) + frame(body) + frame(after.SerializeAsString());
        std::string got;
        std::thread reader([&] { got = read_peer(expected.size()); });
        const bool drained = pump_until([&] { return link->drained >= 1 && link->writes_done == link->writes; });
        if (!drained)
            ::shutdown(peer.get(), SHUT_RDWR); // ends the reader
        reader.join();
        EXPECT_TRUE(drained) << row.name;
        EXPECT_EQ(got.size(), expected.size()) << row.name;
        EXPECT_TRUE(got == expected) << row.name;
        EXPECT_TRUE(link->errors.empty()) << row.name;
    }
}

TEST_F(IpcLink, SharedMessageIsHeldUntilWrittenAndNoLonger)
{
    // Far more than the socket holds: the write stays in flight until the
    // peer reads.
    auto large = list_of({8 << 20, 5});
    std::weak_ptr<nv::StringBytesPairList> watch_large = large;
    auto small = list_of({5});
    std::weak_ptr<nv::StringBytesPairList> watch_small = small;
    const std::string expected = frame(large->SerializeAsString()) + frame(small->SerializeAsString());
    link->async_send_message(large);
    link->async_send_message(small);
    large.reset();
    small.reset();
    pump_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(watch_large.expired()) << "a message was let go while its bytes were still to be written";
    EXPECT_TRUE(watch_small.expired()) << "a message copied whole was held";

    std::string got;
    std::thread reader([&] { got = read_peer(expected.size()); });
    const bool drained = pump_until([&] { return link->drained == 1; });
    if (!drained)
        ::shutdown(peer.get(), SHUT_RDWR); // ends the reader
    reader.join();
    ASSERT_TRUE(drained);
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(watch_large.expired()) << "a message written was held";
}

TEST_F(IpcLink, SharedMessagesMeetTheSameLimits)
{
    // One message too large is refused, and not held.
    auto too_large = list_of({max_size});
    ASSERT_GT(too_large->ByteSizeLong(), max_size);
    std::weak_ptr<nv::StringBytesPairList> watch = too_large;
    try {
        link->async_send_message(too_large);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_STREQ(e.what(), "async_send_message: Invalid IPC message size [nv.Error:7]");
    }
    too_large.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(link->writes, 0);

    // Bytes a frame refers to count towards the queue's bound as copied
    // ones do, even when every frame refers to the same message.
    const auto chunk = list_of({16 << 20});
    int sent = 0;
    while (link->is_open() && sent < 24) {
        link->async_send_message(chunk);
        ++sent;
    }
    ASSERT_FALSE(link->is_open()) << "still open after " << sent << " messages of 16 MiB";
    EXPECT_GE(sent, 8);
    ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); }));
    EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{nv::EC_LIMIT_REACHED});
}

// After a burst, an idle link keeps no buffer: not the arrays it wrote a
// large frame from, not the buffer it read one into, not the buffers of a
// flood of small frames. A frame begun keeps only what has arrived of it
// (room for a large one made as its bytes arrive, or the room the frame
// before it made). What it keeps counts in its backlog.
TEST_F(IpcLink, AnIdleLinkKeepsNoBufferAfterABurst)
{
    struct row_t {
        const char* name;
        std::function<void()> burst;
        uint64_t kept; // at most, once idle
    };
    auto send_and_read = [this](size_t body, int count) {
        std::string expected;
        for (int i = 0; i < count; ++i) {
            const auto sent = message(std::string(body, static_cast<char>('a' + i % 26)));
            link->async_send_message(sent);
            expected += frame(sent.SerializeAsString());
        }
        std::string got;
        std::thread reader([&] { got = read_peer(expected.size()); });
        const bool drained = pump_until([&] { return link->drained >= 1 && link->writes_done == link->writes; });
        if (!drained)
            ::shutdown(peer.get(), SHUT_RDWR);
        reader.join();
        EXPECT_TRUE(got == expected);
    };
    auto receive = [this](const std::string& stream, size_t frames) {
        std::thread writer([&] { write_bytes(peer.get(), stream); });
        EXPECT_TRUE(pump_until([&] { return link->sizes.size() == frames; }));
        writer.join();
    };
    auto frames_of = [](size_t body, int count) {
        std::string stream;
        for (int i = 0; i < count; ++i)
            stream += frame(std::string(body, 'r'));
        return stream;
    };
    const row_t rows[] = {
        {"a 480 KiB frame written", [&] { send_and_read(480 << 10, 1); }, 0},
        {"small frames written", [&] { send_and_read(100, 5000); }, 0},
        {"a 1 MiB frame received", [&] { receive(frames_of(1 << 20, 1), 1); }, 0},
        {"a flood of small frames received", [&] { receive(frames_of(100, 20000), 20000); }, 0},
        {"64 KiB frames received", [&] { receive(frames_of(64 << 10, 40), 40); }, 0},
        {"small frames, then half of one",
         [&] {
             const std::string stream = frames_of(100, 5000) + frame(std::string(1000, 'h')).substr(0, 600);
             receive(stream, 5000);
         },
         600},
        {"100 bytes of a large frame",
         [&] {
             write_bytes(peer.get(), frame(std::string(8 << 20, 'l')).substr(0, 100));
             pump_until([&] { return link->kept() != 0; });
         },
         16 * 100},
        {"a large frame, then 100 bytes of another: the room the first made, no more",
         [&] {
             const std::string stream = frames_of(1 << 20, 1) + frame(std::string(8 << 20, 'l')).substr(0, 100);
             receive(stream, 1);
         },
         sizeof(uint32_t) + (1 << 20)},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        link->keep_bodies = false;
        row.burst();
        // Idle: whatever the loop still had to do is done.
        pump_for(std::chrono::milliseconds(20));
        EXPECT_LE(link->kept(), row.kept);
        EXPECT_EQ(link->backlog(), link->kept());
        ASSERT_FALSE(link->backlogs.empty());
        EXPECT_EQ(link->backlogs.back(), link->backlog()) << "the owner was not told";
        EXPECT_TRUE(link->errors.empty());
        EXPECT_TRUE(link->is_open());
    }
}

// Many idle links that each once read and wrote a burst keep, together, no
// more than a few scratch arrays: the memory the process holds does not grow
// with their number.
TEST_F(IpcLink, ManyIdleLinksAfterABurstHoldNoMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator does not report through mallinfo2";
#endif
    constexpr int links = 64;
    const std::string list = frame(std::string(480 << 10, 'l'));
    std::vector<cf_scoped_fd> peers;
    std::vector<std::shared_ptr<test_link_t>> opened;
    for (int i = 0; i < links; ++i) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peers.emplace_back(fds[0]);
        opened.push_back(test_link_t::make(io, fds[1]));
        opened.back()->keep_bodies = false;
    }
    pump_for(std::chrono::milliseconds(5));
    const size_t baseline = allocated_bytes();
    for (int i = 0; i < links; ++i) {
        std::thread writer([&] { write_bytes(peers[i].get(), list); });
        EXPECT_TRUE(pump_until([&] { return opened[i]->sizes.size() == 1; }));
        writer.join();
    }
    pump_for(std::chrono::milliseconds(20));
    uint64_t kept = 0;
    for (const auto& each : opened)
        kept += each->kept();
    EXPECT_EQ(kept, 0u);
    EXPECT_LT(allocated_bytes(), baseline + (4 << 20)) << "idle links hold what they read";
}

// One frame built for many links is one set of bytes: every link's queue
// refers to it (it is held once per link, never copied), and every peer
// receives the same bytes. A frame too small to be worth referring to is
// copied instead.
TEST_F(IpcLink, AFrameSentOnManyLinksIsSharedAndArrivesWhole)
{
    struct row_t {
        const char* name;
        size_t body;
        bool state;
        bool shared;
    };
    const row_t rows[] = {
        {"a large frame as an event", 480 << 10, false, true},
        {"a large frame as a state", 480 << 10, true, true},
        {"a frame at the threshold", cf_ipc_send_queue_t::alias_threshold, false, true},
        {"a small frame: copied", 100, false, false},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        constexpr int links = 8;
        std::vector<cf_scoped_fd> peers;
        std::vector<std::shared_ptr<test_link_t>> opened;
        for (int i = 0; i < links; ++i) {
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            peers.emplace_back(fds[0]);
            opened.push_back(test_link_t::make(io, fds[1]));
        }
        const auto list = list_of({row.body});
        auto built = cf_ipc_frame_t::make(*list);
        ASSERT_EQ(built->size(), sizeof(uint32_t) + list->ByteSizeLong());
        const std::string expected = frame(list->SerializeAsString());
        ASSERT_EQ(std::string(built->data(), built->size()), expected);
        const void* bytes = built->data();
        for (const auto& each : opened) {
            if (row.state)
                each->async_send_state(built, 7);
            else
                each->async_send_frame(built);
        }
        // The writes have begun (a frame larger than the socket holds is
        // still being written); each link holds the frame, not a copy.
        EXPECT_EQ(built.use_count(), row.shared ? 1 + links : 1);
        EXPECT_EQ(built->data(), bytes);
        for (const auto& each : opened) {
            EXPECT_GE(each->backlog(), built->size());
            if (row.shared) {
                EXPECT_LT(each->kept(), cf_ipc_send_queue_t::alias_threshold) << "the frame was copied";
            }
        }
        std::weak_ptr<const cf_ipc_frame_t> watch = built;
        built.reset();

        std::vector<std::string> got(links);
        std::vector<std::thread> readers;
        for (int i = 0; i < links; ++i)
            readers.emplace_back([&, i] {
                got[i].resize(expected.size());
                size_t done = 0;
                while (done < expected.size()) {
                    const ssize_t n = ::read(peers[i].get(), got[i].data() + done, expected.size() - done);
                    if (n <= 0)
                        break;
                    done += static_cast<size_t>(n);
                }
                got[i].resize(done);
            });
        const bool drained = pump_until([&] {
            return std::all_of(opened.begin(), opened.end(), [](const auto& each) { return each->backlog() == 0; });
        });
        if (!drained)
            for (auto& peer_end : peers)
                ::shutdown(peer_end.get(), SHUT_RDWR);
        for (auto& reader : readers)
            reader.join();
        ASSERT_TRUE(drained);
        for (int i = 0; i < links; ++i)
            EXPECT_TRUE(got[i] == expected) << "link " << i;
        EXPECT_TRUE(watch.expired()) << "a frame written was held";
    }
}

// A frame is checked against the maximum of the link that sends it, as a
// message is; building one checks the largest a link takes.
TEST_F(IpcLink, AFrameTooLargeForTheLinkIsRefused)
{
    link->set_max(1000);
    const auto large = cf_ipc_frame_t::make(message(std::string(1000, 'l')));
    const auto fits = cf_ipc_frame_t::make(message(std::string(900, 'f')));
    ASSERT_GT(large->body_size(), 1000u);
    const struct {
        const char* name;
        std::function<void()> send;
        const char* text;
    } rows[] = {
        {"as an event", [&] { link->async_send_frame(large); },
         "async_send_frame: Invalid IPC message size [nv.Error:7]"},
        {"as a state", [&] { link->async_send_state(large, 3); },
         "async_send_state: Invalid IPC message size [nv.Error:7]"},
        {"built above a maximum", [&] { cf_ipc_frame_t::make(message(std::string(1000, 'l')), 1000); },
         "async_send_message: Invalid IPC message size [nv.Error:7]"},
        {"built above 4 GiB", [&] { cf_ipc_frame_t::make(huge_message_t(), UINT64_MAX); },
         "async_send_message: Invalid IPC message size [nv.Error:7]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.send();
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), nv::make_error_code(nv::EC_BAD_MESSAGE_SIZE));
            EXPECT_STREQ(e.what(), row.text);
        }
        EXPECT_EQ(large.use_count(), 1) << "a refused frame was kept";
        EXPECT_EQ(link->backlog(), 0u);
    }
    // The link goes on.
    link->async_send_frame(fits);
    EXPECT_EQ(received_texts(), std::vector<std::string>{std::string(900, 'f')});
    EXPECT_TRUE(link->errors.empty());
}

// The owner is asked before the link queues what it would hold, with the
// backlog it would then have; a refusal queues nothing, and the owner fails
// the link.
TEST_F(IpcLink, MayHoldSeesTheBytesBeforeTheyAreQueuedAndARefusalQueuesNothing)
{
    const auto copied = message(std::string(2000, 'c'));
    const auto shared = std::make_shared<nv::Error>(message(std::string(100000, 's')));
    const auto built = cf_ipc_frame_t::make(message(std::string(100000, 'f')));
    const uint64_t copied_frame = sizeof(uint32_t) + copied.ByteSizeLong();
    const uint64_t shared_frame = sizeof(uint32_t) + shared->ByteSizeLong();
    struct row_t {
        const char* name;
        std::function<void(test_link_t&)> send;
        uint64_t added;   // what backlog() grows by
        uint64_t counted; // what the figure asked grows by at least
        bool exact;       // backlog() is then the figure asked
    };
    // A frame built once for many links counts only once its peer keeps
    // the link from writing it, which this peer has not done yet.
    const row_t rows[] = {
        {"a message copied", [&](test_link_t& l) { l.async_send_message(copied); }, copied_frame, copied_frame, true},
        {"a shared message", [&](test_link_t& l) { l.async_send_message(shared); }, shared_frame, shared_frame, false},
        {"a frame", [&](test_link_t& l) { l.async_send_frame(built); }, built->size(), 0, false},
        {"a state", [&](test_link_t& l) { l.async_send_state(shared, 2); }, shared_frame, shared_frame, false},
        {"a state frame", [&](test_link_t& l) { l.async_send_state(built); }, built->size(), 0, false},
    };
    for (const int answer : hold_answers) {
        const bool allow = answer == 0;
        for (const row_t& row : rows) {
            SCOPED_TRACE(hold_case(row.name, answer));
            restart_answering_holds(answer);
            row.send(*link);
            ASSERT_EQ(link->holds.size(), 1u);
            EXPECT_EQ(link->holds[0].kept, 0u) << "asked after the bytes were queued";
            EXPECT_GE(link->holds[0].after, row.counted);
            if (allow) {
                EXPECT_TRUE(link->is_open());
                if (row.exact) {
                    EXPECT_EQ(link->backlog(), link->holds[0].after);
                }
                EXPECT_GE(link->backlog(), row.added);
                continue;
            }
            EXPECT_FALSE(link->is_open());
            EXPECT_EQ(link->writes, 0);
            EXPECT_EQ(link->backlog(), 0u) << "a refusal queued bytes";
            EXPECT_TRUE(pump_until([&] { return !link->errors.empty(); }));
            EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{nv::EC_LIMIT_REACHED});
        }
    }
}

// A frame built once for many links (a change every subscriber is sent) is
// the link's peer's to hold only while the peer keeps the link from writing
// it: a peer that reads what it is sent holds none of it, one whose socket
// is full holds all it has not read, and again none once it has read it.
TEST_F(IpcLink, AFrameBuiltOnceCountsAsItsPeersOnlyWhileThePeerKeepsItUnwritten)
{
    link->record_counts = true;
    const auto small = cf_ipc_frame_t::make(message(std::string(8 << 10, 's')));
    link->async_send_frame(small);
    ASSERT_GE(link->backlog(), small->size());
    EXPECT_EQ(link->counted(), link->backlog() - small->size()) << "counted while the peer reads";
    ASSERT_TRUE(pump_until([&] { return link->writes_done == 1; }));

    // More than the socket takes: the write waits for the peer.
    const auto large = cf_ipc_frame_t::make(message(std::string(4 << 20, 'l')));
    link->async_send_frame(large);
    ASSERT_TRUE(pump_until([&] { return link->counted() >= large->size(); }));
    EXPECT_EQ(link->counted(), link->backlog());
    // The owner heard of it: the figure it counts was raised.
    ASSERT_FALSE(link->counts.empty());
    EXPECT_GE(link->counts.back(), large->size());

    // The peer reads it all: nothing of it counts any more.
    std::string got;
    char buffer[1 << 16];
    ASSERT_TRUE(pump_until([&] {
        ssize_t n;
        while ((n = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            got.append(buffer, static_cast<size_t>(n));
        return got.size() == small->size() + large->size();
    }));
    ASSERT_TRUE(pump_until([&] { return link->writes_done == 2; }));
    EXPECT_LT(link->counted(), large->size());
}

// The same for what the link reads: before it keeps the bytes of a frame
// begun, and before it makes room for more of a large one.
TEST_F(IpcLink, MayHoldSeesTheReadBufferBeforeItGrows)
{
    const std::string half = frame(std::string(1000, 'h')).substr(0, 600);
    const uint64_t begun = 60 << 10;
    const std::string large = frame(std::string(8 << 20, 'L')).substr(0, begun);
    struct row_t {
        const char* name;
        std::string first;
        uint64_t first_kept; // the bytes kept
        bool grow;           // more bytes of the frame follow
    };
    const row_t rows[] = {
        {"half a frame", half, 600, false},
        {"the start of a large frame, then more", large, begun, true},
    };
    for (const int answer : hold_answers) {
        const bool allow = answer == 0;
        for (const row_t& row : rows) {
            SCOPED_TRACE(hold_case(row.name, answer));
            restart_answering_holds(answer);
            write_bytes(peer.get(), row.first);
            ASSERT_TRUE(pump_until([&] { return !link->holds.empty(); }));
            EXPECT_EQ(link->holds[0].kept, 0u);
            EXPECT_EQ(link->holds[0].after, row.first_kept);
            if (!allow) {
                EXPECT_FALSE(link->is_open());
                EXPECT_EQ(link->kept(), 0u) << "a refusal kept the bytes";
                ASSERT_TRUE(pump_until([&] { return !link->errors.empty(); }));
                EXPECT_EQ(link->errors, std::vector<boost::system::error_code>{nv::EC_LIMIT_REACHED});
                continue;
            }
            pump_for(std::chrono::milliseconds(5));
            EXPECT_EQ(link->kept(), row.first_kept);
            EXPECT_EQ(link->backlog(), row.first_kept);
            if (!row.grow)
                continue;
            // Room for sixteen times what has arrived, asked for first.
            write_bytes(peer.get(), std::string(16, 'L'));
            ASSERT_TRUE(pump_until([&] { return link->holds.size() == 2; }));
            EXPECT_EQ(link->holds[1].kept, row.first_kept);
            EXPECT_EQ(link->holds[1].after, 16 * row.first_kept);
            pump_for(std::chrono::milliseconds(5));
            EXPECT_EQ(link->kept(), 16 * row.first_kept);
            EXPECT_TRUE(link->errors.empty());
        }
    }
}

TEST(IpcBuffer, KeepsOnlyTheTailItIsAskedFor)
{
    const struct {
        const char* name;
        size_t begin;
        size_t capacity; // the new one
    } rows[] = {
        {"same capacity, tail moved to the front", 3, 10},
        {"grown, all kept", 0, 40},
        {"grown, tail kept", 4, 40},
        {"shrunk to the tail", 6, 4},
        {"nothing kept", 10, 16},
    };
    for (const auto& row : rows) {
        cf_ipc_buffer_t buffer;
        buffer.resize(10, false);
        std::memcpy(buffer.data, "0123456789", 10);
        buffer.keep_tail(row.begin, row.capacity);
        EXPECT_EQ(buffer.capacity, row.capacity) << row.name;
        EXPECT_EQ(std::string(buffer.data, buffer.size), std::string("0123456789").substr(row.begin)) << row.name;
    }
}

TEST(IpcBuffer, GrowsByHalfOrToTheNeededSize)
{
    const struct {
        const char* name;
        size_t from;
        size_t to;
        uint64_t capacity;
    } rows[] = {
        {"10 to 12", 10, 12, 15}, {"10 to 100", 10, 100, 100}, {"10 to 3", 10, 3, 10},
        {"10 to 15", 10, 15, 15}, {"10 to 16", 10, 16, 16},    {"empty to 7", 0, 7, 7},
    };
    for (const auto& row : rows) {
        cf_ipc_buffer_t buffer;
        if (row.from)
            buffer.resize(row.from, false);
        ASSERT_EQ(buffer.capacity, row.from) << row.name;
        buffer.resize(row.to, false);
        EXPECT_EQ(buffer.capacity, row.capacity) << row.name;
        EXPECT_EQ(buffer.size, row.to) << row.name;
    }

    cf_ipc_buffer_t kept;
    kept.resize(5, false);
    std::memcpy(kept.data, "abcde", 5);
    kept.resize(3, true);
    kept.resize(1000, true);
    EXPECT_EQ(std::string(kept.data, 3), "abc");
    EXPECT_EQ(kept.size, 1000u);

    cf_ipc_buffer_t other;
    kept.swap(other);
    EXPECT_EQ(kept.data, nullptr);
    EXPECT_EQ(other.capacity, 1000u);
    other.release();
    EXPECT_EQ(other.capacity, 0u);
    EXPECT_EQ(other.size, 0u);
}

bool is_open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ScopedFd, OwnsOneDescriptor)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        cf_scoped_fd held(fds[0]);
        EXPECT_TRUE(held);
        EXPECT_EQ(held.get(), fds[0]);
        cf_scoped_fd moved(std::move(held));
        EXPECT_FALSE(held);
        EXPECT_EQ(held.get(), -1);
        EXPECT_EQ(moved.get(), fds[0]);
        cf_scoped_fd assigned;
        EXPECT_FALSE(assigned);
        assigned = std::move(moved);
        EXPECT_TRUE(is_open_fd(fds[0]));
        cf_scoped_fd released(fds[1]);
        EXPECT_EQ(released.release(), fds[1]);
        EXPECT_FALSE(released);
    }
    EXPECT_FALSE(is_open_fd(fds[0]));
    EXPECT_TRUE(is_open_fd(fds[1]));
    {
        cf_scoped_fd replaced(fds[1]);
        int more[2];
        ASSERT_EQ(::pipe(more), 0);
        ::close(more[1]);
        replaced.reset(more[0]);
        EXPECT_FALSE(is_open_fd(fds[1]));
        EXPECT_TRUE(is_open_fd(more[0]));
    }
}

class LocalSocket : public ::testing::Test {
protected:
    // A path of exactly `length` bytes inside the scratch directory.
    std::string path_of_length(size_t length)
    {
        std::string path = dir.path() + "/";
        path += std::string(length - path.size(), 's');
        return path;
    }
    scratch_dir_t dir;
    boost::asio::io_context io;
};

TEST_F(LocalSocket, ConnectsToTheLongestPathAnAddressHolds)
{
    const std::string path = path_of_length(107);
    cf_scoped_fd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);

    const auto socket = sn_connect_local_socket(io, path);
    ASSERT_TRUE(socket->is_open());
    EXPECT_NE(::fcntl(socket->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
    cf_scoped_fd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(::write(socket->native_handle(), "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(accepted.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

TEST_F(LocalSocket, RefusesAPathTooLongForAnAddress)
{
    try {
        sn_connect_local_socket(io, path_of_length(108));
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
        EXPECT_STREQ(e.what(), "File name too long [system:36]");
    }
}

TEST_F(LocalSocket, ReportsWhereNothingListens)
{
    const std::string unbound = dir.file("unbound");
    cf_scoped_fd bound(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, unbound.c_str());
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const struct {
        const char* name;
        std::string path;
        int err;
        const char* message;
    } rows[] = {
        {"no socket file", dir.file("missing"), ENOENT, "No such file or directory [system:2]"},
        {"a socket that does not listen", unbound, ECONNREFUSED, "Connection refused [system:111]"},
    };
    for (const auto& row : rows) {
        try {
            sn_connect_local_socket(io, row.path);
            ADD_FAILURE() << row.name << ": no exception";
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), row.err) << row.name;
            EXPECT_EQ(e.path1().string(), row.path) << row.name;
            EXPECT_EQ(std::string(e.what()), "connect: " + std::string(row.message) + ": \"" + row.path + "\"")
                << row.name;
        }
    }
}

} // namespace
