// Throughput of the IPC link against the floor set by the kernel: the same
// frames through two links over a socketpair, and through a bare blocking
// write/read loop on a socketpair. A summary with the ratio link/bare per
// message size follows Google Benchmark's own output.
//
// Each side has a thread of its own, as the two ends of a link live in two
// processes: the sender on a helper thread, the receiver (or the bare reader)
// on the benchmark's thread. One iteration moves one batch of messages and
// ends when the receiver has parsed the last of them.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cf_basic_ipc_link.h"
#include "cf_file_utils.h"
#include "error.pb.h"

namespace {

constexpr size_t frame_header = sizeof(uint32_t);

// The body sizes measured: a small reply, a mid-sized record, a bulk transfer.
constexpr size_t small_body = 100;
constexpr size_t medium_body = 64 << 10;
constexpr size_t large_body = 16 << 20;

// A batch carries about 32 MiB, but at least 4 and at most 10000 messages, so
// that one iteration lasts milliseconds at every size.
uint64_t batch_for(size_t body) { return std::clamp<uint64_t>((32u << 20) / (frame_header + body), 4, 10000); }

// The payload: an error reply whose text makes the serialized body exactly
// `body` bytes long.
nv::Error make_payload(size_t body)
{
    nv::Error message;
    message.set_code(nv::EC_IO_ERROR);
    size_t text = body;
    for (;;) {
        message.set_what(std::string(text, 'x'));
        const size_t size = message.ByteSizeLong();
        if (size == body)
            return message;
        // The text's length prefix takes a few bytes; it never needs more
        // than one correction, but a size that cannot be hit must not loop.
        if (size < body || size - body > text)
            throw std::logic_error("no payload of " + std::to_string(body) + " bytes");
        text -= size - body;
    }
}

std::pair<int, int> make_socketpair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    return {fds[0], fds[1]};
}

// Sends a stream of copies of one message. It keeps up to `window` bytes of
// frames queued behind the write in flight, so that the link always has the
// next write ready, as a busy peer would, without running into the link's
// limit on queued bytes.
class bench_sender_t final : public cf_ipc_link_t, public std::enable_shared_from_this<bench_sender_t> {
public:
    static constexpr uint64_t window = 256 << 10; // about one socket buffer

    static std::shared_ptr<bench_sender_t> make(boost::asio::io_context& io, int fd, nv::Error payload)
    {
        std::shared_ptr<bench_sender_t> link(new bench_sender_t(std::move(payload)));
        link->socket = std::make_shared<cf_local_socket_t>(io, boost::asio::local::stream_protocol(), fd);
        link->start_read();
        return link;
    }

    // Runs on the sender's loop.
    void send(uint64_t count)
    {
        to_send += count;
        produce();
    }

private:
    explicit bench_sender_t(nv::Error message)
        : payload(std::move(message)), frame(frame_header + payload.ByteSizeLong())
    {
        max_message_size = cf_max_message_size;
    }

    void produce()
    {
        while (to_send > 0 && queued < window && is_open()) {
            --to_send;
            queued += frame;
            async_send_message(payload);
        }
    }

    void message_received(google::protobuf::io::ZeroCopyInputStream*) override {}
    void on_error(const boost::system::error_code&) override
    {
        // Closing wakes the receiver with end-of-file, which fails the run.
        boost::system::error_code ignored;
        socket->close(ignored);
    }
    std::shared_ptr<cf_basic_ipc_link_t> shared_link() override { return shared_from_this(); }
    // Everything queued so far has just gone into the new write: queue the
    // next one behind it once the write is under way.
    void before_write() override
    {
        queued = 0;
        boost::asio::post(socket->get_executor(), [self = shared_from_this()] { self->produce(); });
    }

    const nv::Error payload;
    const uint64_t frame;
    uint64_t to_send = 0;
    uint64_t queued = 0;
};

// Takes every body whole, and stops its loop when the batch is complete or
// the link fails.
class bench_receiver_t final : public cf_ipc_link_t, public std::enable_shared_from_this<bench_receiver_t> {
public:
    static std::shared_ptr<bench_receiver_t> make(boost::asio::io_context& io, int fd, size_t body_size)
    {
        std::shared_ptr<bench_receiver_t> link(new bench_receiver_t(io, body_size));
        link->socket = std::make_shared<cf_local_socket_t>(io, boost::asio::local::stream_protocol(), fd);
        link->start_read();
        return link;
    }

    // Runs the loop until `count` more messages have arrived; returns a
    // failure text, empty on success.
    std::string receive(uint64_t count)
    {
        expected = count;
        received = 0;
        io.restart();
        io.run();
        if (!failure.empty())
            return failure;
        if (received != expected)
            return "the loop stopped early";
        return {};
    }

private:
    bench_receiver_t(boost::asio::io_context& context, size_t body_size) : io(context), frame_body(body_size)
    {
        max_message_size = cf_max_message_size;
    }

    void message_received(google::protobuf::io::ZeroCopyInputStream* body) override
    {
        // Take the body as the bare reader takes its bytes: where a parser
        // would read it, without parsing (that cost is the same on any
        // transport).
        const void* data = nullptr;
        int size = 0;
        while (body->Next(&data, &size)) {
        }
        if (static_cast<size_t>(body->ByteCount()) != frame_body) {
            fail("a body of the wrong size arrived");
            return;
        }
        if (++received == expected)
            io.stop();
    }
    void on_error(const boost::system::error_code& ec) override { fail("link failed: " + ec.message()); }
    std::shared_ptr<cf_basic_ipc_link_t> shared_link() override { return shared_from_this(); }

    void fail(const std::string& what)
    {
        boost::system::error_code ignored;
        socket->close(ignored);
        failure = what;
        io.stop();
    }

    boost::asio::io_context& io;
    const size_t frame_body;
    uint64_t expected = 0;
    uint64_t received = 0;
    std::string failure;
};

void link_throughput(benchmark::State& state)
{
    const auto body = static_cast<size_t>(state.range(0));
    const uint64_t batch = batch_for(body);
    nv::Error payload = make_payload(body);
    const auto [sender_fd, receiver_fd] = make_socketpair();

    boost::asio::io_context sender_io;
    boost::asio::io_context receiver_io;
    auto sender = bench_sender_t::make(sender_io, sender_fd, std::move(payload));
    auto receiver = bench_receiver_t::make(receiver_io, receiver_fd, body);
    auto work = boost::asio::make_work_guard(sender_io);
    std::thread sender_thread([&sender_io] { sender_io.run(); });

    // One untimed batch first, so that no iteration pays for the first touch
    // of the process's memory.
    auto move_batch = [&] {
        boost::asio::post(sender_io, [sender, batch] { sender->send(batch); });
        return receiver->receive(batch);
    };
    std::string failure = move_batch();
    if (!failure.empty())
        state.SkipWithError(failure.c_str()); // the loop then does not run
    for (auto _ : state) {
        failure = move_batch();
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
    }

    // Closing the receiver first ends whatever the sender still has pending
    // (its read, or after a failed run a write into a full socket), so that
    // its loop runs dry once the work guard goes.
    receiver->close();
    receiver_io.restart();
    receiver_io.run();
    boost::asio::post(sender_io, [sender] { sender->close(); });
    work.reset();
    sender_thread.join();

    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch * (frame_header + body)));
}

// The bare loop's blocking write and read, through the framework's own loops.
bool write_all(int fd, const char* data, size_t size)
{
    boost::system::error_code ec;
    cf_write_exact(fd, data, size, ec);
    return !ec;
}

bool read_all(int fd, char* data, size_t size)
{
    boost::system::error_code ec;
    cf_read_exact(fd, data, size, ec);
    return !ec;
}

// Writes batches of one pre-built frame, one write() per frame, on a thread
// of its own.
class bare_writer_t {
public:
    bare_writer_t(int descriptor, std::vector<char> bytes)
        : fd(descriptor), frame(std::move(bytes)), thread([this] { run(); })
    {}
    ~bare_writer_t()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        thread.join();
    }
    bare_writer_t(const bare_writer_t&) = delete;
    bare_writer_t& operator=(const bare_writer_t&) = delete;

    void send(uint64_t count)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            to_send += count;
        }
        wake.notify_one();
    }

private:
    void run()
    {
        for (;;) {
            uint64_t count;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || to_send > 0; });
                if (stopping)
                    return;
                count = std::exchange(to_send, 0);
            }
            for (uint64_t i = 0; i < count; ++i) {
                if (!write_all(fd, frame.data(), frame.size())) {
                    // The reader sees end-of-file and fails the run.
                    ::shutdown(fd, SHUT_WR);
                    return;
                }
            }
        }
    }

    const int fd;
    const std::vector<char> frame;
    std::mutex mutex;
    std::condition_variable wake;
    uint64_t to_send = 0;
    bool stopping = false;
    std::thread thread; // last: it starts in the constructor
};

void bare_throughput(benchmark::State& state)
{
    const auto body = static_cast<size_t>(state.range(0));
    const uint64_t batch = batch_for(body);
    const nv::Error payload = make_payload(body);

    // The frame the link would put on the wire for this message.
    std::vector<char> frame(frame_header + body);
    const auto length = static_cast<uint32_t>(body);
    std::memcpy(frame.data(), &length, sizeof length);
    payload.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(frame.data() + frame_header));

    const auto [writer_fd, reader_fd] = make_socketpair();
    std::vector<char> read_body(body);
    {
        bare_writer_t writer(writer_fd, std::move(frame));
        auto move_batch = [&] {
            writer.send(batch);
            for (uint64_t i = 0; i < batch; ++i) {
                uint32_t header;
                if (!read_all(reader_fd, reinterpret_cast<char*>(&header), sizeof header) || header != length ||
                    !read_all(reader_fd, read_body.data(), header))
                    return false;
            }
            return true;
        };
        // Untimed, as for the link.
        if (!move_batch())
            state.SkipWithError("a frame did not arrive whole");
        for (auto _ : state) {
            if (!move_batch()) {
                state.SkipWithError("a frame did not arrive whole");
                break;
            }
        }
        // Wakes a writer blocked on a full socket after a failed run.
        ::shutdown(reader_fd, SHUT_RDWR);
    }
    ::close(writer_fd);
    ::close(reader_fd);

    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch * (frame_header + body)));
}

// Passes everything to the display reporter chosen by the command line and
// keeps the rates of each run for the summary.
class summary_reporter_t : public benchmark::BenchmarkReporter {
public:
    struct rates_t {
        double messages = 0; // per second
        double bytes = 0;    // per second, frame bytes with their headers
        bool median = false;
    };
    // (kind, body size) -> rates
    std::map<std::pair<std::string, size_t>, rates_t> results;

    explicit summary_reporter_t(benchmark::BenchmarkReporter* display_reporter) : display(display_reporter) {}

    bool ReportContext(const Context& context) override { return display->ReportContext(context); }
    void Finalize() override { display->Finalize(); }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        display->ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            // With repetitions the median stands for the run; other
            // aggregates are not rates.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            const auto messages = run.counters.find("items_per_second");
            const auto bytes = run.counters.find("bytes_per_second");
            if (messages == run.counters.end() || bytes == run.counters.end())
                continue;
            rates_t& slot = results[{run.run_name.function_name, std::stoul(run.run_name.args)}];
            if (slot.median && !median)
                continue;
            slot = {messages->second.value, bytes->second.value, median};
        }
    }

private:
    benchmark::BenchmarkReporter* display;
};

std::string size_text(size_t bytes)
{
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

void print_summary(const summary_reporter_t& reporter)
{
    struct goal_t {
        size_t body;
        double ratio; // 0: none set
    };
    const goal_t goals[] = {{small_body, 0.5}, {medium_body, 0}, {large_body, 0.8}};

    std::printf("\nlink vs bare socketpair (MB = 10^6 bytes of frames, headers included)\n");
    std::printf("%-8s %14s %10s %14s %10s %10s %8s\n", "body", "link msg/s", "link MB/s", "bare msg/s", "bare MB/s",
                "link/bare", "goal");
    for (const goal_t& goal : goals) {
        const auto link = reporter.results.find({"link", goal.body});
        const auto bare = reporter.results.find({"bare", goal.body});
        if (link == reporter.results.end() || bare == reporter.results.end())
            continue; // filtered out, or failed
        const double ratio = link->second.messages / bare->second.messages;
        std::string verdict = "-";
        if (goal.ratio > 0)
            verdict = (ratio >= goal.ratio ? ">= " : "< ") + std::to_string(goal.ratio).substr(0, 3);
        std::printf("%-8s %14.0f %10.1f %14.0f %10.1f %10.2f %8s\n", size_text(goal.body).c_str(),
                    link->second.messages, link->second.bytes / 1e6, bare->second.messages, bare->second.bytes / 1e6,
                    ratio, verdict.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A write to a reader that gave up must fail the run, not kill it.
    std::signal(SIGPIPE, SIG_IGN);
    for (const size_t body : {small_body, medium_body, large_body}) {
        benchmark::RegisterBenchmark("link", link_throughput)
            ->Arg(static_cast<int64_t>(body))
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("bare", bare_throughput)
            ->Arg(static_cast<int64_t>(body))
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    summary_reporter_t reporter(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_summary(reporter);
    return 0;
}
