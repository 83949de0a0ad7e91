// Throughput of the IPC link against the floor set by the kernel: the same
// frames through two links over a socketpair, and through two bare
// references on a socketpair:
//   bare     a blocking loop that writes each frame with one write() and
//            reads it with two read()s (its header, then its body);
//   batched  a writer that gathers frames into 64 KiB writes and a reader
//            that takes 64 KiB per read and walks the headers, which is what
//            the link's batching can at best come to for small frames.
// Each runs with its sending end on a thread of the benchmark's process
// ("link", "bare", "batched") and in a child process of its own
// ("link_fork", ...), as the two ends of a real link are. The receiving end
// runs on the benchmark's thread. One iteration moves one batch of messages
// and ends when the receiver has taken the last of them.
//
// The benchmarks run in rounds, every benchmark once per round, so that a
// burst of load on the machine falls on all of them alike; the summary gives
// the medians over the rounds of the rates and of the per-round ratios.
//
//   link_bench [--rounds=N] [Google Benchmark options]

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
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

// What the batched reference moves per system call.
constexpr size_t batched_chunk = 64 << 10;

// A batch carries about 32 MiB, but at least 4 and at most 10000 messages, so
// that one iteration lasts milliseconds at every size.
uint64_t batch_for(size_t body) { return std::clamp<uint64_t>((32u << 20) / (frame_header + body), 4, 10000); }

// The payload: an error reply whose text makes the serialized body exactly
// `body` bytes long.
std::shared_ptr<const nv::Error> make_payload(size_t body)
{
    auto message = std::make_shared<nv::Error>();
    message->set_code(nv::EC_IO_ERROR);
    size_t text = body;
    for (;;) {
        message->set_what(std::string(text, 'x'));
        const size_t size = message->ByteSizeLong();
        if (size == body)
            return message;
        // The text's length prefix takes a few bytes; it never needs more
        // than one correction, but a size that cannot be hit must not loop.
        if (size < body || size - body > text)
            throw std::logic_error("no payload of " + std::to_string(body) + " bytes");
        text -= size - body;
    }
}

// The frame the link puts on the wire for the payload.
std::vector<char> make_frame(const nv::Error& payload)
{
    const size_t body = payload.ByteSizeLong();
    std::vector<char> frame(frame_header + body);
    const auto length = static_cast<uint32_t>(body);
    std::memcpy(frame.data(), &length, sizeof length);
    payload.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(frame.data() + frame_header));
    return frame;
}

std::pair<int, int> make_socketpair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    return {fds[0], fds[1]};
}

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

// ---- sending ends ---------------------------------------------------------
//
// A sending end reads batch sizes (uint64_t) from its command descriptor and
// sends that many frames on its data socket, until the command pipe closes.
// It owns both descriptors. On a failure it closes the data socket: the
// receiver sees end of file and fails the run.
using sending_loop_t = std::function<void(int data_fd, int command_fd)>;

// Sends a stream of one message. It keeps up to `window` bytes of frames
// queued behind the write in flight, so that the link always has the next
// write ready, as a busy peer would, without running into the link's limit
// on queued bytes.
class bench_sender_t final : public cf_ipc_link_t, public std::enable_shared_from_this<bench_sender_t> {
public:
    static constexpr uint64_t window = 256 << 10; // about one socket buffer

    static std::shared_ptr<bench_sender_t> make(boost::asio::io_context& io, int fd,
                                                std::shared_ptr<const nv::Error> payload)
    {
        std::shared_ptr<bench_sender_t> link(new bench_sender_t(std::move(payload)));
        link->socket = std::make_shared<cf_local_socket_t>(io, boost::asio::local::stream_protocol(), fd);
        link->start_read();
        return link;
    }

    void send(uint64_t count)
    {
        to_send += count;
        produce();
    }

private:
    explicit bench_sender_t(std::shared_ptr<const nv::Error> message)
        : payload(std::move(message)), frame(frame_header + payload->ByteSizeLong())
    {
        max_message_size = cf_max_message_size;
    }

    void produce()
    {
        while (to_send > 0 && queued < window && is_open()) {
            --to_send;
            queued += frame;
            // The sharing form, as a sender of large messages uses it: the
            // link writes large fields from the message itself.
            async_send_message(payload);
        }
    }

    void message_received(google::protobuf::io::ZeroCopyInputStream*) override {}
    void on_error(const boost::system::error_code&) override
    {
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

    const std::shared_ptr<const nv::Error> payload;
    const uint64_t frame;
    uint64_t to_send = 0;
    uint64_t queued = 0;
};

sending_loop_t link_sending_loop(std::shared_ptr<const nv::Error> payload)
{
    return [payload](int data_fd, int command_fd) {
        boost::asio::io_context io;
        auto sender = bench_sender_t::make(io, data_fd, payload);
        boost::asio::posix::stream_descriptor commands(io, command_fd);
        uint64_t count = 0;
        std::function<void()> next_command = [&] {
            boost::asio::async_read(commands, boost::asio::buffer(&count, sizeof count),
                                    [&](const boost::system::error_code& ec, size_t) {
                                        if (ec) {
                                            sender->close();
                                            return;
                                        }
                                        sender->send(count);
                                        next_command();
                                    });
        };
        next_command();
        io.run();
    };
}

// Reads the next batch size; false when the command pipe has closed.
bool next_batch(int command_fd, uint64_t& count) { return read_all(command_fd, reinterpret_cast<char*>(&count), 8); }

// One write() per frame.
sending_loop_t bare_sending_loop(std::vector<char> frame)
{
    return [frame = std::move(frame)](int data_fd, int command_fd) {
        uint64_t count;
        while (next_batch(command_fd, count)) {
            for (uint64_t i = 0; i < count; ++i) {
                if (!write_all(data_fd, frame.data(), frame.size()))
                    break;
            }
        }
        ::close(data_fd);
        ::close(command_fd);
    };
}

// The frames of a batch as one stream, cut into 64 KiB writes.
sending_loop_t batched_sending_loop(const std::vector<char>& frame)
{
    // The stream repeats the frame, so a write that starts at any offset in a
    // frame can be taken from one array: the frame, then 64 KiB more of the
    // stream.
    std::vector<char> stream;
    while (stream.size() < frame.size() + batched_chunk)
        stream.insert(stream.end(), frame.begin(), frame.end());
    stream.resize(frame.size() + batched_chunk);
    return [stream = std::move(stream), frame_size = frame.size()](int data_fd, int command_fd) {
        uint64_t count;
        while (next_batch(command_fd, count)) {
            const uint64_t total = count * frame_size;
            for (uint64_t done = 0; done < total;) {
                const size_t size = std::min<uint64_t>(batched_chunk, total - done);
                if (!write_all(data_fd, stream.data() + done % frame_size, size))
                    break;
                done += size;
            }
        }
        ::close(data_fd);
        ::close(command_fd);
    };
}

enum class placement_t { thread, process };

// Runs a sending loop on a thread or in a child process, and passes it the
// batch sizes. The loop is called, not copied: it must outlive this object.
class sending_end_t {
public:
    // `receiver_fd` is the socket's other end, which a child must not hold:
    // the receiver's close would not reach a writer blocked on a full socket.
    sending_end_t(placement_t where, const sending_loop_t& loop, int data_fd, int receiver_fd)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        command_fd = fds[1];
        const int command_read_fd = fds[0];
        if (where == placement_t::thread) {
            thread = std::thread([&loop, data_fd, command_read_fd] { loop(data_fd, command_read_fd); });
            return;
        }
        // The benchmark's thread is the process's only one here, so the
        // child may allocate.
        child = ::fork();
        if (child < 0)
            throw std::system_error(errno, std::generic_category(), "fork");
        if (child == 0) {
            ::close(command_fd);
            ::close(receiver_fd);
            loop(data_fd, command_read_fd);
            ::_exit(0);
        }
        ::close(data_fd);
        ::close(command_read_fd);
    }
    ~sending_end_t()
    {
        ::close(command_fd);
        if (thread.joinable())
            thread.join();
        if (child > 0)
            ::waitpid(child, nullptr, 0);
    }
    sending_end_t(const sending_end_t&) = delete;
    sending_end_t& operator=(const sending_end_t&) = delete;

    void send(uint64_t count) { write_all(command_fd, reinterpret_cast<const char*>(&count), sizeof count); }

private:
    int command_fd = -1;
    std::thread thread;
    pid_t child = -1;
};

// ---- receiving ends -------------------------------------------------------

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

    // Runs the loop until `count` more messages have arrived.
    bool receive(uint64_t count)
    {
        expected = count;
        received = 0;
        io.restart();
        io.run();
        return failure.empty() && received == expected;
    }

    void end()
    {
        close();
        io.restart();
        io.run();
    }

private:
    bench_receiver_t(boost::asio::io_context& context, size_t body_size) : io(context), frame_body(body_size)
    {
        max_message_size = cf_max_message_size;
    }

    void message_received(google::protobuf::io::ZeroCopyInputStream* body) override
    {
        // Take the body as the bare readers take their bytes: where a parser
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

// Reads a header, then its body, with a blocking read each.
class bare_reader_t {
public:
    bare_reader_t(int descriptor, size_t body) : fd(descriptor), read_body(body) {}

    bool receive(uint64_t count)
    {
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t header;
            if (!read_all(fd, reinterpret_cast<char*>(&header), sizeof header) || header != read_body.size() ||
                !read_all(fd, read_body.data(), header))
                return false;
        }
        return true;
    }

private:
    const int fd;
    std::vector<char> read_body;
};

// Takes 64 KiB per read and walks the headers in what arrived.
class batched_reader_t {
public:
    batched_reader_t(int descriptor, size_t body_size) : fd(descriptor), body(body_size), chunk(batched_chunk) {}

    bool receive(uint64_t count)
    {
        // A batch ends at a frame's end, and nothing follows it until the
        // next batch is asked for.
        uint64_t frames = 0;
        uint64_t body_left = 0;
        size_t header_have = 0;
        char header[frame_header];
        while (frames < count || body_left > 0) {
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            for (size_t at = 0; at < static_cast<size_t>(n);) {
                if (body_left > 0) {
                    const uint64_t skip = std::min<uint64_t>(body_left, static_cast<size_t>(n) - at);
                    body_left -= skip;
                    at += skip;
                    continue;
                }
                header[header_have++] = chunk[at++];
                if (header_have < frame_header)
                    continue;
                uint32_t length;
                std::memcpy(&length, header, sizeof length);
                if (length != body || frames == count)
                    return false;
                header_have = 0;
                body_left = length;
                ++frames;
            }
        }
        return true;
    }

private:
    const int fd;
    const size_t body;
    std::vector<char> chunk;
};

// ---- benchmarks -----------------------------------------------------------

enum class kind_t { link, bare, batched };

// Moves batches from a sending end to a receiving end; `receive` takes one
// batch.
void run_batches(benchmark::State& state, uint64_t batch, sending_end_t& sender,
                 const std::function<bool(uint64_t)>& receive)
{
    auto move_batch = [&] {
        sender.send(batch);
        return receive(batch);
    };
    // One untimed batch first, so that no iteration pays for the first touch
    // of the process's memory.
    if (!move_batch()) {
        state.SkipWithError("a batch did not arrive whole"); // the loop then does not run
    }
    for (auto _ : state) {
        if (!move_batch()) {
            state.SkipWithError("a batch did not arrive whole");
            break;
        }
    }
}

void throughput(benchmark::State& state, kind_t kind, placement_t where)
{
    const auto body = static_cast<size_t>(state.range(0));
    const uint64_t batch = batch_for(body);
    const auto payload = make_payload(body);
    const auto [sender_fd, receiver_fd] = make_socketpair();

    sending_loop_t loop;
    switch (kind) {
    case kind_t::link:
        loop = link_sending_loop(payload);
        break;
    case kind_t::bare:
        loop = bare_sending_loop(make_frame(*payload));
        break;
    case kind_t::batched:
        loop = batched_sending_loop(make_frame(*payload));
        break;
    }
    {
        // Ending the receiving side first wakes a sender blocked on a full
        // socket after a failed run; the sending end then sees its command
        // pipe close and is joined.
        sending_end_t sender(where, loop, sender_fd, receiver_fd);
        if (kind == kind_t::link) {
            boost::asio::io_context io;
            auto receiver = bench_receiver_t::make(io, receiver_fd, body);
            run_batches(state, batch, sender, [&](uint64_t count) { return receiver->receive(count); });
            receiver->end();
        } else {
            std::function<bool(uint64_t)> receive;
            if (kind == kind_t::bare)
                receive = [reader = std::make_shared<bare_reader_t>(receiver_fd, body)](uint64_t count) {
                    return reader->receive(count);
                };
            else
                receive = [reader = std::make_shared<batched_reader_t>(receiver_fd, body)](uint64_t count) {
                    return reader->receive(count);
                };
            run_batches(state, batch, sender, receive);
            ::shutdown(receiver_fd, SHUT_RDWR);
            ::close(receiver_fd);
        }
    }

    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch * (frame_header + body)));
}

// ---- summary --------------------------------------------------------------

// Passes everything to the display reporter chosen by the command line and
// keeps the rates of each run, one per round, for the summary.
class summary_reporter_t : public benchmark::BenchmarkReporter {
public:
    // (benchmark name, body size) -> messages per second, one per round
    std::map<std::pair<std::string, size_t>, std::vector<double>> rates;

    explicit summary_reporter_t(benchmark::BenchmarkReporter* display_reporter) : display(display_reporter) {}

    bool ReportContext(const Context& context) override
    {
        // Once, not once per round.
        return context_shown || (context_shown = display->ReportContext(context));
    }
    void Finalize() override {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        display->ReportRuns(runs);
        // With repetitions the median stands for the round; other
        // aggregates are not rates.
        const bool has_median = std::any_of(runs.begin(), runs.end(), [](const Run& run) {
            return run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        });
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            if (has_median != (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
                continue;
            const auto messages = run.counters.find("items_per_second");
            if (messages == run.counters.end())
                continue;
            rates[{run.run_name.function_name, std::stoul(run.run_name.args)}].push_back(messages->second.value);
        }
    }
    void finish() { display->Finalize(); }

private:
    benchmark::BenchmarkReporter* display;
    bool context_shown = false;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string size_text(size_t bytes)
{
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

void print_summary(const summary_reporter_t& reporter, int rounds)
{
    const char* const names[] = {"link", "bare", "batched", "link_fork", "bare_fork", "batched_fork"};
    struct ratio_t {
        const char* link;
        const char* reference;
    };
    const ratio_t ratios[] = {
        {"link", "bare"}, {"link", "batched"}, {"link_fork", "bare_fork"}, {"link_fork", "batched_fork"}};
    // The goal, per body size, on the ratio between the sending threads.
    struct goal_t {
        size_t body;
        const char* reference;
        double ratio;
    };
    const goal_t goals[] = {{small_body, "batched", 0.8}, {medium_body, "bare", 1.0}, {large_body, "bare", 0.9}};

    std::printf("\nmedians of %d rounds; MB/s: 10^6 bytes of frames per second, headers included\n", rounds);
    std::printf("%-8s", "body");
    for (const char* name : names)
        std::printf(" %13s", name);
    std::printf("\n");
    for (const goal_t& goal : goals) {
        std::printf("%-8s", size_text(goal.body).c_str());
        for (const char* name : names) {
            const auto found = reporter.rates.find({name, goal.body});
            if (found == reporter.rates.end() || found->second.empty())
                std::printf(" %13s", "-");
            else
                std::printf(" %13.1f", median(found->second) * static_cast<double>(frame_header + goal.body) / 1e6);
        }
        std::printf("\n");
    }

    std::printf("\nratios (median of the per-round ratios)\n%-8s", "body");
    for (const ratio_t& ratio : ratios)
        std::printf(" %24s", (std::string(ratio.link) + "/" + ratio.reference).c_str());
    std::printf("  goal\n");
    for (const goal_t& goal : goals) {
        std::printf("%-8s", size_text(goal.body).c_str());
        std::string verdict = "-";
        for (const ratio_t& ratio : ratios) {
            const auto link = reporter.rates.find({ratio.link, goal.body});
            const auto reference = reporter.rates.find({ratio.reference, goal.body});
            if (link == reporter.rates.end() || reference == reporter.rates.end()) {
                std::printf(" %24s", "-");
                continue;
            }
            std::vector<double> per_round;
            for (size_t i = 0; i < std::min(link->second.size(), reference->second.size()); ++i)
                per_round.push_back(link->second[i] / reference->second[i]);
            const double value = median(per_round);
            std::printf(" %24.2f", value);
            if (std::string(ratio.link) == "link" && ratio.reference == std::string(goal.reference)) {
                char text[64];
                std::snprintf(text, sizeof text, "link/%s >= %.1f: %s", goal.reference, goal.ratio,
                              value >= goal.ratio ? "met" : "missed");
                verdict = text;
            }
        }
        std::printf("  %s\n", verdict.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A write to a reader that gave up must fail the run, not kill it.
    std::signal(SIGPIPE, SIG_IGN);

    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) != 0)
            continue;
        rounds = std::max(1, std::atoi(argv[i] + 9));
        std::copy(argv + i + 1, argv + argc + 1, argv + i);
        --argc;
        break;
    }

    const struct {
        const char* name;
        kind_t kind;
        placement_t where;
    } variants[] = {
        {"link", kind_t::link, placement_t::thread},
        {"bare", kind_t::bare, placement_t::thread},
        {"batched", kind_t::batched, placement_t::thread},
        {"link_fork", kind_t::link, placement_t::process},
        {"bare_fork", kind_t::bare, placement_t::process},
        {"batched_fork", kind_t::batched, placement_t::process},
    };
    for (const size_t body : {small_body, medium_body, large_body}) {
        for (const auto& variant : variants) {
            benchmark::RegisterBenchmark(variant.name, throughput, variant.kind, variant.where)
                ->Arg(static_cast<int64_t>(body))
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    summary_reporter_t reporter(benchmark::CreateDefaultDisplayReporter());
    for (int round = 0; round < rounds; ++round)
        benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.finish();
    benchmark::Shutdown();
    print_summary(reporter, rounds);
    return 0;
}
