#include "sn_line_relay.h"

#include <algorithm>
#include <utility>

#include "cf_error.h"
#include "cf_log.h"

namespace {

// A line of exactly max_line bytes and its newline fit, so only longer
// lines are cut.
constexpr size_t buffer_limit = sn_line_relay_t::max_line + 1;
// Most lines are short: the buffer grows by this much, not to its limit.
constexpr size_t read_chunk = 4096;
// Most children write little: a relay starts with a read this small and
// doubles it up to read_chunk while reads come back full, so that the many
// idle relays of a master serving many sessions hold little memory.
constexpr size_t first_read = 256;

} // namespace

sn_line_relay_t::sn_line_relay_t(boost::asio::posix::stream_descriptor read_end, line_callback_t line_callback,
                                 end_callback_t end_callback, bool marks)
    : pipe(std::move(read_end)), on_line(std::move(line_callback)), on_end(std::move(end_callback)), reads_marks(marks),
      shared(std::make_shared<shared_t>(shared_t{{}, first_read}))
{}

sn_line_relay_t::~sn_line_relay_t()
{
    shared->gone = true;
    boost::system::error_code ignored;
    pipe.close(ignored);
}

void sn_line_relay_t::start()
{
    if (pipe.is_open())
        read();
}

void sn_line_relay_t::read()
{
    std::string& buffer = shared->buffer;
    const size_t pending = buffer.size();
    const size_t wanted = std::min(shared->read_size, buffer_limit - pending);
    buffer.resize(pending + wanted);
    pipe.async_read_some(boost::asio::buffer(&buffer[pending], wanted),
                         [this, state = shared, pending, wanted](const boost::system::error_code& ec, size_t bytes) {
                             if (state->gone)
                                 return;
                             state->buffer.resize(pending + (ec ? 0 : bytes));
                             if (!ec && bytes == wanted)
                                 state->read_size = std::min(2 * state->read_size, read_chunk);
                             read_done(ec, bytes);
                         });
}

void sn_line_relay_t::read_done(const boost::system::error_code& ec, size_t)
{
    if (ec) {
        shared->buffer.clear();
        boost::system::error_code close_ec;
        pipe.close(close_ec);
        if (close_ec)
            cf_throw_system_error(close_ec, "close");
        // Last: the owner may destroy this relay from within.
        const end_callback_t callback = on_end;
        callback(ec);
        return;
    }

    const auto state = shared;
    std::string& buffer = state->buffer;
    size_t start = 0;
    for (;;) {
        const size_t newline = buffer.find('\n', start);
        size_t length;
        size_t next;
        if (newline != std::string::npos) {
            length = newline - start;
            next = newline + 1;
        } else if (buffer.size() - start >= buffer_limit) {
            length = max_line;
            next = start + max_line;
        } else {
            break;
        }
        if (!hand_on(std::string_view(buffer.data() + start, length), newline != std::string::npos))
            return;
        start = next;
    }
    buffer.erase(0, start);
    // Give back what a long line took once it has gone out.
    if (buffer.empty() && buffer.capacity() > 4 * read_chunk)
        buffer.shrink_to_fit();
    read();
}

bool sn_line_relay_t::hand_on(std::string_view chunk, bool line_ends)
{
    const auto state = shared;
    const bool continues = state->continuing;
    bool marked = state->continuing_marked;
    // Only the start of a line can carry a mark: a chunk that continues a
    // cut line keeps the line's.
    if (!continues) {
        marked = reads_marks && !chunk.empty() && chunk.front() == cf_log_mark_byte;
        if (marked)
            chunk.remove_prefix(1);
    }
    state->continuing = !line_ends;
    state->continuing_marked = marked && !line_ends;
    on_line(chunk, marked, continues);
    return !state->gone;
}
