// One client of the session's ".admin" socket played by a script: it sends
// requests (whole frames of any bytes, or raw bytes that cut frames
// anywhere) and may close, while the store takes in HubD's option maps now
// and then. A model of the connection predicts, step by step, every frame
// the client gets: the maps asked for once all three are cached, the
// refusal with EC_PERMISSION_DENIED of the four requests that would change
// HubD's state, and the end of the connection with its result code for
// everything else. A connection that ends reports once and gets nothing
// more; one the session stops reports nothing.
//
// Input: a flags byte (2: the session stops the connection at the end
// rather than dropping it), then steps of an op byte and its operands:
//   0  client frame: a 16-bit length and the body
//   1  client bytes: a length byte and the bytes
//   2  the store takes three maps: a key byte each
//   3  the client closes

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hubd_admin_ipc.pb.h"
#include "sn_admin_connection.h"
#include "sn_app_hub.h"
#include "sn_prb_stat_accumulator.h"
#include "sn_public_notices.h"
#include "sn_stat_hub.h"
#include "sn_store.h"

namespace {

using request_t = nv::Admin2HubdMessage;
using reply_t = nv::Hubd2AdminMessage;
using fuzz::cursor_t;

constexpr size_t max_steps = 256;

using fuzz::bytes_of;

reply_t tagged(reply_t::MessageTag tag)
{
    reply_t message;
    message.set_tag(tag);
    return message;
}

nv::LexMap lexmap(const std::string& key)
{
    nv::LexMap map;
    auto* option = map.add_option();
    option->set_key(key);
    option->mutable_value()->add_item("1");
    return map;
}

class model_t {
public:
    explicit model_t(const sn_store_t& cache) : store(cache) {}

    std::vector<std::string> client_out;
    std::optional<nv::ErrorCode> end;
    bool ended_now = false;

    void begin_step()
    {
        client_out.clear();
        ended_now = false;
    }

    void client_bytes(const std::string& bytes)
    {
        if (end)
            return;
        pending += bytes;
        const fuzz::framing_t framing = fuzz::split_frames(pending);
        for (size_t i = 0; !end && i < framing.bodies.size(); ++i)
            request(framing.bodies[i]);
        if (!end && framing.bad_size)
            finish(nv::EC_BAD_MESSAGE_SIZE);
        pending.erase(0, framing.used);
    }

    void client_closed()
    {
        if (!end)
            finish(nv::EC_LINK_DISCONNECTED);
    }

private:
    void finish(nv::ErrorCode code)
    {
        end = code;
        ended_now = true;
    }

    void deliver(const reply_t& reply)
    {
        if (!end)
            client_out.push_back(bytes_of(reply));
    }

    void denied(reply_t::MessageTag tag)
    {
        reply_t reply = tagged(tag);
        reply.mutable_error()->set_code(nv::EC_PERMISSION_DENIED);
        deliver(reply);
    }

    void request(const std::string& body)
    {
        request_t m;
        if (!m.ParseFromString(body))
            return finish(nv::EC_BAD_MESSAGE_FORMAT);
        switch (m.tag()) {
        case request_t::GET_LEXMAP_REQUEST: {
            if (!store.active_map() || !store.hardcoded_map() || !store.master_map())
                return finish(nv::EC_NOT_READY);
            reply_t reply = tagged(reply_t::GET_LEXMAP_RESPONSE);
            if (m.active())
                *reply.mutable_active_map() = *store.active_map();
            if (m.hardcoded())
                *reply.mutable_hardcoded_map() = *store.hardcoded_map();
            if (m.master())
                *reply.mutable_master_map() = *store.master_map();
            deliver(reply);
            break;
        }
        case request_t::SET_LEXMAP_REQUEST:
            if (!m.has_lexmap())
                return finish(nv::EC_PROTOCOL_VIOLATION);
            denied(reply_t::SET_LEXMAP_RESPONSE);
            break;
        case request_t::CONNECT_TO_CX_REQUEST:
            if (!m.has_cx_data())
                return finish(nv::EC_PROTOCOL_VIOLATION);
            denied(reply_t::CONNECT_TO_CX_RESPONSE);
            break;
        case request_t::DISCONNECT_FROM_CX_REQUEST: denied(reply_t::DISCONNECT_FROM_CX_RESPONSE); break;
        case request_t::ROLLBACK_UPDATE_REQUEST: denied(reply_t::ROLLBACK_UPDATE_RESPONSE); break;
        default: return finish(nv::EC_UNEXPECTED_MESSAGE);
        }
    }

    const sn_store_t& store;
    std::string pending;
};

struct rig_t {
    void step(cursor_t& in)
    {
        model.begin_step();
        switch (in.byte() % 4) {
        case 0: {
            const std::string bytes = fuzz::frame_of(in.bytes(in.number<uint16_t>()));
            if (!client_gone) {
                client.write(bytes);
                model.client_bytes(bytes);
            }
            break;
        }
        case 1: {
            const std::string bytes = in.bytes(in.byte());
            if (!client_gone) {
                client.write(bytes);
                model.client_bytes(bytes);
            }
            break;
        }
        case 2: {
            const std::string a = "a" + std::to_string(in.byte());
            const std::string h = "h" + std::to_string(in.byte());
            const std::string m = "m" + std::to_string(in.byte());
            store.set_lexmaps(lexmap(a), lexmap(h), lexmap(m));
            break;
        }
        default:
            if (!client_gone) {
                client_gone = true;
                client.close();
                model.client_closed();
            }
            break;
        }
        fuzz::run_ready(io);

        if (!client_gone) {
            // Replies still queued when the link fails die with it.
            fuzz::check_same<reply_t>(fuzz::reparsed<reply_t>(client.frames()), model.client_out, "client's frames",
                                      model.ended_now);
            FUZZ_CHECK(client.ended() == model.end.has_value());
        }
        FUZZ_CHECK(ends.size() == (model.end ? 1u : 0u));
        if (model.end) {
            FUZZ_CHECK(ends[0] == nv::make_error_code(*model.end));
            FUZZ_CHECK(!connection);
        }
    }

    // The end of the run: the session stops the connection or drops it.
    void finish(bool stop)
    {
        if (!connection)
            return;
        if (stop)
            connection->close();
        else
            connection.reset();
        fuzz::run_ready(io);
        FUZZ_CHECK(ends.empty());
        if (!client_gone) {
            FUZZ_CHECK(client.frames().empty());
            FUZZ_CHECK(client.ended());
        }
    }

    boost::asio::io_context io;
    sn_store_t store;
    sn_app_hub_t app_hub{store.appinfo(), store.appinfo_changed};
    sn_prb_stat_accumulator_t accumulator{io};
    sn_stat_hub_t stat_hub{store.stat_received, accumulator};
    sn_public_notices_t notices{store, app_hub, stat_hub};
    fuzz::endpoint_t client{io};
    bool client_gone = false;
    model_t model{store};
    std::vector<boost::system::error_code> ends;
    std::unique_ptr<sn_admin_connection_t> connection = std::make_unique<sn_admin_connection_t>(
        client.local(), store, notices, [this](const boost::system::error_code& ec) {
            ends.push_back(ec);
            connection.reset();
        });
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cursor_t in(data, size);
    const uint8_t flags = in.byte();
    rig_t rig;
    for (size_t steps = 0; steps < max_steps && !in.empty(); ++steps)
        rig.step(in);
    rig.finish(flags & 2);
    return 0;
}
