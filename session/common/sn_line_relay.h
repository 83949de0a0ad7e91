#pragma once
// Reads the lines a child process writes to a pipe and hands each one on.
// A line never costs more than `max_line` bytes of buffer: a longer one is
// cut and handed on in chunks of that size, each after the first told that
// it continues a line. A relay that reads marks takes the log's mark byte
// off the start of a line and tells that the line, and every chunk of it,
// is marked.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

class sn_line_relay_t : boost::noncopyable {
public:
    static constexpr size_t max_line = 64 * 1024;

    // A line without its newline (and its mark), or a chunk of a longer
    // one, which `continues` the line of the chunk before it after the
    // first; valid only during the call.
    using line_callback_t = std::function<void(std::string_view line, bool marked, bool continues)>;
    // End of file or a read failure; the pipe is already closed. Bytes after
    // the last newline are dropped. The owner may destroy the relay here.
    using end_callback_t = std::function<void(const boost::system::error_code& ec)>;

    // Takes the pipe's read end; an end that is not open is never read.
    sn_line_relay_t(boost::asio::posix::stream_descriptor pipe, line_callback_t on_line, end_callback_t on_end,
                    bool reads_marks = false);
    // Closes the pipe; a read still pending then does nothing.
    ~sn_line_relay_t();

    void start();
    bool is_open() const { return pipe.is_open(); }

private:
    // What a pending read needs even after the relay is gone.
    struct shared_t {
        std::string buffer;
        size_t read_size; // of the next read
        bool gone = false;
        // Within a line cut at max_line, and whether that line is marked.
        bool continuing = false;
        bool continuing_marked = false;
    };

    void read();
    void read_done(const boost::system::error_code& ec, size_t bytes);
    // Hands on one line or chunk: false when the owner destroyed the relay.
    bool hand_on(std::string_view chunk, bool line_ends);

    boost::asio::posix::stream_descriptor pipe;
    line_callback_t on_line;
    end_callback_t on_end;
    const bool reads_marks;
    std::shared_ptr<shared_t> shared;
};
