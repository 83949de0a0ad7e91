// The link base's framing fed a byte stream in chunks of every size: each
// whole frame must be delivered once, whole and in order, however the
// stream was cut; a length of 0 or above the limit ends the link with
// EC_BAD_MESSAGE_SIZE; and a length alone never makes the link allocate
// what it announces (the run's malloc limit stops that at 64 MiB). A turn
// of the link, which ends with a report of its backlog, delivers at most 32
// frames, and a frame only while the turn holds less than 64 KiB. A link to
// a peer it does not trust (as the user sockets' are) may drop what is left
// when the peer has closed: it then delivers a prefix of the frames and
// ends as at the peer's close.
//
// Each frame delivered also makes the link send, as its first byte says:
// nothing, an answer, an event, an event that supersedes one of four keys,
// or a state of one of them; each as a message copied, a message referred
// to or a frame built once, small or large enough to be referred to rather
// than copied. What the peer receives must be what the link may make of
// them (fuzz::check_sent): answers and events all in order, a state never
// before what was sent before it nor behind an answer sent after it, each
// key's states in order, a state left out only where a newer one of its key
// or an event superseding it replaced it, and once the peer has closed, the
// last state of each key: on the peer's close, the link writes what it holds
// before it closes its end.
//
// A link may hold its reading while much that it sent waits unwritten (as
// the master's link to HubD does): the frames it then takes later are still
// each delivered once, whole and in order.
//
// Input: one byte that picks the size limit (the links' own, or a small one
// so that the limit is reached; with the links' own, its lowest bit makes a
// link that holds its reading while more than a few hundred bytes wait
// unwritten), one byte that picks the chunk sizes (and with its top bit, a
// peer that is not trusted), then the stream.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "cf_basic_ipc_link.h"
#include "cf_ipc_frame.h"
#include "fuzz_support.h"

namespace {

class framing_link_t : public cf_ipc_link_t, public std::enable_shared_from_this<framing_link_t> {
public:
    framing_link_t(std::shared_ptr<cf_local_socket_t> connected, uint64_t limit, bool trusted, bool holds)
        : holds_reading(holds)
    {
        socket = std::move(connected);
        max_message_size = limit;
        serve_departed_peer = trusted;
        // The peer reads only between chunks: a turn's sends must not meet
        // the queue's bound, which twice a small limit would be.
        queue_limit = cf_max_message_size;
    }

    // What a link delivers in one turn: frames, and bytes of frames before
    // the last.
    static constexpr size_t frames_per_turn = 32;
    static constexpr size_t bytes_per_turn = 64 << 10;

    std::vector<std::string> bodies;
    std::vector<boost::system::error_code> ends;
    std::vector<fuzz::sent_t> sent;

protected:
    void message_received(google::protobuf::io::ZeroCopyInputStream* body) override
    {
        std::string bytes;
        const void* chunk;
        int length;
        while (body->Next(&chunk, &length))
            bytes.append(static_cast<const char*>(chunk), static_cast<size_t>(length));
        FUZZ_CHECK(frames_in_turn < frames_per_turn && bytes_in_turn < bytes_per_turn);
        ++frames_in_turn;
        bytes_in_turn += sizeof(uint32_t) + bytes.size();
        in_handler = true;
        send_for(static_cast<uint8_t>(bytes[0]));
        in_handler = false;
        bodies.push_back(std::move(bytes));
    }
    // Told after bytes arrive and after each turn, and after each send,
    // which does not end a turn.
    void backlog_changed() override
    {
        if (in_handler)
            return;
        frames_in_turn = 0;
        bytes_in_turn = 0;
    }
    void on_error(const boost::system::error_code& ec) override
    {
        ends.push_back(ec);
        // A trusted peer that closed has all it was sent; otherwise what
        // was not written goes with the link.
        if (serve_departed_peer && ec == boost::asio::error::eof) {
            close_once_written();
            return;
        }
        boost::system::error_code ignored;
        socket->close(ignored);
    }
    std::shared_ptr<cf_ipc_link_t> shared_link() override { return shared_from_this(); }
    bool reading_held() override { return holds_reading && unwritten() > hold_above; }

private:
    static constexpr uint64_t hold_above = 300;
    const bool holds_reading;

    // Bits 0-2: what to send (0, 1: nothing; 2: an answer, a message; 3:
    // an answer, a frame; 4: an event; 5: an event that supersedes the key;
    // 6: a state message; 7: a state frame); bits 3-4: the key; bit 5: a
    // body large enough to be referred to; bit 6: of an answer or event, the
    // other form (a message copied for 2 and 4, referred to for 5, rather
    // than a message referred to, a frame, a frame).
    void send_for(uint8_t how)
    {
        const unsigned what = how & 7;
        if (what < 2)
            return;
        const uint64_t key = (how >> 3) & 3;
        const bool other_form = how & 0x40;
        auto message = std::make_shared<nv::Error>();
        message->set_code(nv::EC_NOT_READY);
        const std::string name = std::to_string(sent.size());
        message->set_what(name + " " + std::string(how & 0x20 ? 5000 : 10, 'p'));
        fuzz::sent_t item{name, fuzz::send_kind_t::answer, std::nullopt};
        try {
            switch (what) {
            case 2:
                if (other_form)
                    async_send_message(*message);
                else
                    async_send_message(message);
                break;
            case 3: async_send_frame(cf_ipc_frame_t::make(*message)); break;
            case 4:
                item.kind = fuzz::send_kind_t::event;
                if (other_form)
                    async_send_event(*message);
                else
                    async_send_event(cf_ipc_frame_t::make(*message));
                break;
            case 5:
                item = {name, fuzz::send_kind_t::event, key};
                if (other_form)
                    async_send_event(message, key);
                else
                    async_send_event(cf_ipc_frame_t::make(*message), key);
                break;
            case 6:
                item = {name, fuzz::send_kind_t::state, key};
                async_send_state(message, key);
                break;
            default:
                item = {name, fuzz::send_kind_t::state, key};
                async_send_state(cf_ipc_frame_t::make(*message), key);
                break;
            }
        } catch (const boost::system::system_error& e) {
            // Above a small limit: refused, and the link goes on.
            FUZZ_CHECK(e.code() == nv::make_error_code(nv::EC_BAD_MESSAGE_SIZE));
            FUZZ_CHECK(message->ByteSizeLong() > max_message_size);
            return;
        }
        if (is_open())
            sent.push_back(std::move(item));
    }

    size_t frames_in_turn = 0;
    size_t bytes_in_turn = 0;
    bool in_handler = false;
};

// The names of the messages in what the peer received.
std::vector<std::string> received_names(const std::string& stream)
{
    std::vector<std::string> names;
    for (const auto& body : fuzz::split_frames(stream, cf_max_message_size).bodies) {
        nv::Error message;
        FUZZ_CHECK(message.ParseFromString(body));
        names.push_back(message.what().substr(0, message.what().find(' ')));
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint64_t limit = data[0] & 0x80 ? cf_max_message_size : data[0] + 1u;
    const unsigned cut = data[1];
    const bool trusted = (cut & 0x80) == 0;
    const bool holds = (data[0] & 0x81) == 0x81;
    data += 2;
    size -= 2;

    boost::asio::io_context io;
    fuzz::peer_t peer(io);
    auto link = std::make_shared<framing_link_t>(peer.local(), limit, trusted, holds);
    link->start_read();
    // Chunks from 1 byte up, varying with the chunk's number.
    peer.feed(data, size, [cut](size_t n) { return 1 + (cut * (n + 1) + n * n) % (cut + 1u + 64u); });

    const fuzz::framing_t want = fuzz::split_frames(data, size, limit);
    FUZZ_CHECK(link->ends.size() == 1);
    FUZZ_CHECK(!link->is_open());
    fuzz::check_sent(link->sent, received_names(peer.received()), trusted && link->ends[0] == boost::asio::error::eof);
    if (!trusted && link->bodies.size() < want.bodies.size()) {
        FUZZ_CHECK(std::equal(link->bodies.begin(), link->bodies.end(), want.bodies.begin()));
        FUZZ_CHECK(link->ends[0] == boost::asio::error::eof);
        return 0;
    }
    FUZZ_CHECK(link->bodies == want.bodies);
    if (want.bad_size)
        FUZZ_CHECK(link->ends[0] == nv::make_error_code(nv::EC_BAD_MESSAGE_SIZE));
    else
        FUZZ_CHECK(link->ends[0] == boost::asio::error::eof);
    return 0;
}
