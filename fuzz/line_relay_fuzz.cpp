// The relay of a child's output lines fed any bytes through a real pipe, in
// chunks of every size. Every line handed on is at most 64 KiB: a longer one
// comes in chunks of exactly that size and then its rest, each after the
// first told that it continues the line. The chunks, joined,
// are the bytes written without their newlines, up to the last newline;
// after it only whole 64 KiB chunks of an unfinished line come out. A relay
// that reads marks takes the mark byte off the start of a line, and every
// chunk of that line is marked; no other chunk is. The end is reported once,
// as end of file, and an owner that destroys the relay on a line hears
// nothing more.
//
// Input: one byte that picks the chunk sizes; one byte whose high bit has
// the owner destroy the relay when it ends, whose next bit has the relay
// read marks, and whose low six bits name the line on which the owner
// destroys it (0: none); then the bytes, where 0xff, a 16-bit count and a
// byte stand for that byte repeated, so that short inputs make lines above
// the limit.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "cf_log.h"
#include "fuzz_support.h"
#include "sn_line_relay.h"

namespace {

constexpr size_t max_line = sn_line_relay_t::max_line;
// Enough for a few lines above the limit.
constexpr size_t max_stream = 256 << 10;

std::string expand(const uint8_t* data, size_t size)
{
    std::string stream;
    for (size_t i = 0; i < size && stream.size() < max_stream; ++i) {
        if (data[i] == 0xff && size - i >= 4) {
            const size_t count = 1 + (data[i + 1] | data[i + 2] << 8);
            stream.append(std::min(count, max_stream - stream.size()), static_cast<char>(data[i + 3]));
            i += 3;
        } else {
            stream.push_back(static_cast<char>(data[i]));
        }
    }
    return stream;
}

struct chunk_t {
    std::string text;
    bool marked;
    bool continues;
    bool operator==(const chunk_t& other) const
    {
        return text == other.text && marked == other.marked && continues == other.continues;
    }
};

// The chunks the relay must hand on for the whole stream: cut as written,
// each after a line's first continuing it, the mark, where read, then taken
// off a line's first chunk.
std::vector<chunk_t> chunks_of(const std::string& stream, bool reads_marks)
{
    std::vector<chunk_t> chunks;
    size_t start = 0;
    for (;;) {
        const size_t newline = stream.find('\n', start);
        const size_t end = newline == std::string::npos ? stream.size() : newline;
        const bool marked = reads_marks && start < end && stream[start] == cf_log_mark_byte;
        const size_t first = chunks.size();
        while (end - start > max_line) {
            chunks.push_back({stream.substr(start, max_line), marked, chunks.size() != first});
            start += max_line;
        }
        if (newline != std::string::npos) {
            chunks.push_back({stream.substr(start, end - start), marked, chunks.size() != first});
            start = newline + 1;
        }
        if (marked && first < chunks.size())
            chunks[first].text.erase(0, 1);
        if (newline == std::string::npos)
            return chunks; // the unfinished rest is dropped
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    // A relay destroyed early closes the pipe under the writer.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const unsigned cut = data[0];
    const bool destroy_at_end = data[1] & 0x80;
    const bool reads_marks = data[1] & 0x40;
    const size_t destroy_on_line = data[1] & 0x3f;
    const std::string stream = expand(data + 2, size - 2);

    boost::asio::io_context io;
    int fds[2];
    FUZZ_CHECK(::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0);
    std::vector<chunk_t> lines;
    std::vector<boost::system::error_code> ends;
    std::unique_ptr<sn_line_relay_t> relay;
    relay = std::make_unique<sn_line_relay_t>(
        boost::asio::posix::stream_descriptor(io, fds[0]),
        [&](std::string_view line, bool marked, bool continues) {
            FUZZ_CHECK(relay);
            lines.push_back({std::string(line), marked, continues});
            if (lines.size() == destroy_on_line)
                relay.reset();
        },
        [&](const boost::system::error_code& ec) {
            FUZZ_CHECK(relay && !relay->is_open());
            ends.push_back(ec);
            if (destroy_at_end)
                relay.reset();
        },
        reads_marks);
    relay->start();

    // Chunks from 1 byte to past the pipe's capacity, varying with their
    // number, and no more than about a hundred of them; the loop runs
    // whenever the pipe is full.
    const size_t limit = std::max(size_t{16} << ((cut >> 6) * 5), stream.size() / 32);
    size_t done = 0;
    for (size_t n = 0; done < stream.size(); ++n) {
        const size_t chunk = std::min(stream.size() - done, 1 + (cut * (n + 1) + n * n * 7) % limit);
        const size_t end = done + chunk;
        while (done < end) {
            const ssize_t written = ::write(fds[1], stream.data() + done, end - done);
            if (written > 0) {
                done += static_cast<size_t>(written);
            } else if (written < 0 && errno == EAGAIN) {
                io.poll();
                io.restart();
            } else {
                FUZZ_CHECK(written < 0 && errno == EPIPE && !relay);
                done = stream.size();
                break;
            }
        }
        io.poll();
        io.restart();
    }
    ::close(fds[1]);
    io.run();

    const std::vector<chunk_t> all = chunks_of(stream, reads_marks);
    for (const auto& line : lines)
        FUZZ_CHECK(line.text.size() <= max_line);
    if (destroy_on_line > 0 && destroy_on_line <= all.size()) {
        FUZZ_CHECK(lines == std::vector<chunk_t>(all.begin(), all.begin() + destroy_on_line));
        FUZZ_CHECK(ends.empty());
    } else {
        FUZZ_CHECK(lines == all);
        FUZZ_CHECK(ends.size() == 1 && ends[0] == boost::asio::error::eof);
        FUZZ_CHECK(!relay == destroy_at_end);
    }
    return 0;
}
