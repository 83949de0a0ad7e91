// The session's client link to the Prober fed whatever a Prober might send,
// with the threat subscription and the handler registration made or not,
// and each of the two delegates there, already gone, or going after a
// number of its calls. A model of the protocol predicts each frame's
// effect: a message the link accepts reaches its delegate while that one
// lives and is dropped once it has gone, and the first frame the protocol
// refuses ends the link with its result code; a stream that ends cleanly
// ends it with the peer's close. The link's owner hears of the end once,
// and no delegate hears anything after it.
//
// The handlers delegate answers each request through the link as the
// file-operation handler would, success or failure by the serial, so that
// the responses the link builds are checked too.
//
// Input: one byte for each delegate (the threats delegate's, then the
// handlers delegate's), then the frames. A delegate byte b: b % 4 = 0, never
// set (nothing asked of the Prober); 1, set after it has gone; 2, set and
// stays; 3, set and goes after b / 4 of its calls.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sn_prb_connector.h"

namespace {

using connector_t = sn_prb_connector_t;
using received_t = prc::ServerMessage;
using sent_t = prc::ClientMessage;

using fuzz::bytes_of;

std::string list_of(const std::vector<std::string>& items)
{
    std::string text = std::to_string(items.size());
    for (const auto& item : items)
        text += "|" + item;
    return text;
}

template <class Field> std::vector<std::string> strings_of(const Field& field) { return {field.begin(), field.end()}; }

// --- What each delegate call is recorded as, and what the handlers answer ---

std::string subscribed_call(const std::string& db_path, int64_t id)
{
    return "subscribed " + db_path + " " + std::to_string(id);
}
std::string alarm_call(const nv::Error& error) { return "alarm " + bytes_of(error); }
std::string notification_call(int64_t id) { return "notification " + std::to_string(id); }
std::string registered_call(const nv::Error& error) { return "registered " + bytes_of(error); }
std::string quarantine_call(uint32_t serial, const nv::QEntry& entry)
{
    return "quarantine " + std::to_string(serial) + " " + bytes_of(entry);
}
std::string discovery_call(uint32_t serial, const std::vector<std::string>& site, const std::vector<std::string>& qpath)
{
    return "discovery " + std::to_string(serial) + " " + list_of(site) + " " + list_of(qpath);
}
std::string update_call(uint32_t serial, const nv::QEntry& entry)
{
    return "update " + std::to_string(serial) + " " + bytes_of(entry);
}

nv::Error error_of(nv::ErrorCode code)
{
    nv::Error error;
    error.set_code(code);
    return error;
}

// Odd serials fail. A discovery fails with code 0 on every third serial: an
// error with its code set is a failure whatever the code.
nv::Error quarantine_result(uint32_t serial) { return serial % 2 ? error_of(nv::EC_FILE_EXISTS) : nv::Error(); }
nv::Error discovery_result(uint32_t serial) { return serial % 3 == 0 ? error_of(nv::EC_OK) : nv::Error(); }
nv::Error update_result(uint32_t serial) { return serial % 2 ? error_of(nv::EC_NO_SUCH_ENTRY) : nv::Error(); }

// The stored entry is the one asked for, with a chunk of its own.
nv::QEntry stored(nv::QEntry entry)
{
    entry.set_chunk_id("chunk-" + entry.entry_id());
    return entry;
}

// The quarantine directories found for a site: one per site entry.
std::vector<std::string> found_dirs(const std::vector<std::string>& site)
{
    std::vector<std::string> dirs;
    for (const auto& path : site)
        dirs.push_back(path + "/.nivra.quarantine");
    return dirs;
}

sent_t response(sent_t::ClientMessageTag tag, uint32_t serial)
{
    sent_t message;
    message.set_tag(tag);
    message.set_serial(serial);
    return message;
}

sent_t quarantine_response(uint32_t serial, const nv::QEntry& entry)
{
    sent_t message = response(sent_t::HANDLE_QUARANTINE_RESPONSE, serial);
    const nv::Error error = quarantine_result(serial);
    if (error.has_code())
        *message.mutable_error() = error;
    else
        *message.mutable_qentry() = stored(entry);
    return message;
}

sent_t discovery_response(uint32_t serial, const std::vector<std::string>& site)
{
    sent_t message = response(sent_t::HANDLE_DISCOVERY_RESPONSE, serial);
    const nv::Error error = discovery_result(serial);
    if (error.has_code()) {
        *message.mutable_error() = error;
    } else {
        for (const auto& dir : found_dirs(site))
            message.add_qpath(dir);
    }
    return message;
}

sent_t update_response(uint32_t serial)
{
    sent_t message = response(sent_t::HANDLE_UPDATE_QENTRY_RESPONSE, serial);
    const nv::Error error = update_result(serial);
    if (error.has_code())
        *message.mutable_error() = error;
    return message;
}

prc::Handlers handler_flags()
{
    prc::Handlers flags;
    flags.set_quarantine(true);
    flags.set_discovery(true);
    flags.set_update_qentry(true);
    return flags;
}

// --- The delegates ---

// How a delegate is set up, from its input byte.
struct presence_t {
    bool set = false;            // subscribed or registered at all
    bool alive = false;          // there when set
    std::optional<size_t> calls; // goes after this many calls

    explicit presence_t(uint8_t byte)
    {
        switch (byte % 4) {
        case 0: break;
        case 1: set = true; break;
        case 2: set = alive = true; break;
        default:
            set = alive = true;
            calls = byte / 4u;
            if (*calls == 0)
                alive = false; // gone before the first frame
            break;
        }
    }
};

struct run_t;

// What both delegates share: the run's record of calls, and the owner that
// lets it go after its last call. The link holds the delegate while it
// calls it, so the delegate goes once that call returns.
class delegate_base_t {
public:
    delegate_base_t(run_t& record, std::shared_ptr<void>& holder_, std::optional<size_t> calls)
        : run(record), holder(holder_), leave_after(calls)
    {}

protected:
    void record(std::string call);

private:
    run_t& run;
    std::shared_ptr<void>& holder;
    std::optional<size_t> leave_after;
    size_t calls = 0;
};

struct run_t {
    std::shared_ptr<connector_t> link;
    std::vector<std::string> calls;
    std::vector<boost::system::error_code> ends;
};

void delegate_base_t::record(std::string call)
{
    FUZZ_CHECK(run.ends.empty()); // nothing reaches a delegate after the end
    run.calls.push_back(std::move(call));
    if (leave_after && ++calls == *leave_after)
        holder.reset();
}

class threats_t : public connector_t::threats_delegate_t, delegate_base_t {
public:
    using delegate_base_t::delegate_base_t;

    void threats_subscribed(std::string db_path, int64_t history_id) override
    {
        record(subscribed_call(db_path, history_id));
    }
    void threats_alarm_received(nv::Error error) override { record(alarm_call(error)); }
    void threats_notification_received(int64_t history_id) override { record(notification_call(history_id)); }
};

class handlers_t : public connector_t::handlers_delegate_t, delegate_base_t {
public:
    handlers_t(run_t& record, std::shared_ptr<void>& holder, std::optional<size_t> calls)
        : delegate_base_t(record, holder, calls), run(record)
    {}

    void handlers_registered(nv::Error error) override { record(registered_call(error)); }
    void handle_quarantine_request_received(uint32_t serial, nv::QEntry entry) override
    {
        // Answered before the call is recorded: the delegate may go then.
        auto link = run.link;
        link->send_handle_quarantine_response(serial, stored(entry), quarantine_result(serial));
        record(quarantine_call(serial, entry));
    }
    void handle_discovery_request_received(uint32_t serial, std::vector<std::string> site,
                                           std::vector<std::string> qpath) override
    {
        auto link = run.link;
        link->send_handle_discovery_response(serial, found_dirs(site), discovery_result(serial));
        record(discovery_call(serial, site, qpath));
    }
    void handle_update_qentry_request_received(uint32_t serial, nv::QEntry entry) override
    {
        auto link = run.link;
        link->send_handle_update_qentry_response(serial, update_result(serial));
        record(update_call(serial, entry));
    }

private:
    run_t& run;
};

// --- The model ---

struct outcome_t {
    std::vector<std::string> calls;
    std::vector<std::string> sent;
    nv::ErrorCode end = nv::EC_OK;
};

// Whether the entry of a handler request tells all the link requires.
bool entry_complete(const received_t& m)
{
    if (!m.has_serial() || !m.has_qentry())
        return false;
    const nv::QEntry& entry = m.qentry();
    const nv::FileStat& stat = entry.stat();
    return entry.has_detection_time() && entry.has_origin() && stat.has_size() && stat.has_uid() && stat.has_gid() &&
           stat.has_mode() && stat.has_mtime() && stat.has_ctime();
}

// One delegate as the model sees it.
struct model_delegate_t {
    explicit model_delegate_t(const presence_t& presence)
        : alive(presence.alive), left(presence.calls.value_or(0)), counted(presence.calls.has_value())
    {}
    // Takes one call; false when the delegate is not there to take it.
    bool take()
    {
        if (!alive)
            return false;
        if (counted && --left == 0)
            alive = false;
        return true;
    }
    bool alive;
    size_t left;
    bool counted;
};

outcome_t expected(const presence_t& threats_presence, const presence_t& handlers_presence,
                   const fuzz::framing_t& framing)
{
    outcome_t out;
    if (threats_presence.set) {
        sent_t subscribe;
        subscribe.set_tag(sent_t::SUBSCRIBE_TO_THREATS);
        out.sent.push_back(bytes_of(subscribe));
    }
    if (handlers_presence.set) {
        sent_t registration;
        registration.set_tag(sent_t::REGISTER_HANDLERS_REQUEST);
        *registration.mutable_handlers() = handler_flags();
        out.sent.push_back(bytes_of(registration));
    }
    model_delegate_t threats(threats_presence);
    model_delegate_t handlers(handlers_presence);

    for (const auto& body : framing.bodies) {
        received_t m;
        if (!m.ParseFromString(body)) {
            out.end = nv::EC_BAD_MESSAGE_FORMAT;
            return out;
        }
        auto refuse = [&](nv::ErrorCode code) {
            out.end = code;
            return out;
        };
        switch (m.tag()) {
        case received_t::THREATS_SUBSCRIBED:
            if (!m.has_dbpath() || !m.has_history_id())
                return refuse(nv::EC_PROTOCOL_VIOLATION);
            if (threats.take())
                out.calls.push_back(subscribed_call(m.dbpath(), m.history_id()));
            break;
        case received_t::THREATS_ALARM:
            if (threats.take())
                out.calls.push_back(alarm_call(m.has_error() ? m.error() : nv::Error()));
            break;
        case received_t::THREATS_NOTIFICATION:
            if (!m.has_history_id())
                return refuse(nv::EC_PROTOCOL_VIOLATION);
            if (threats.take())
                out.calls.push_back(notification_call(m.history_id()));
            break;
        case received_t::REGISTER_HANDLERS_RESPONSE:
            if (handlers.take())
                out.calls.push_back(registered_call(m.has_error() ? m.error() : nv::Error()));
            break;
        case received_t::HANDLE_QUARANTINE_REQUEST:
            if (!entry_complete(m))
                return refuse(nv::EC_PROTOCOL_VIOLATION);
            if (handlers.take()) {
                out.sent.push_back(bytes_of(quarantine_response(m.serial(), m.qentry())));
                out.calls.push_back(quarantine_call(m.serial(), m.qentry()));
            }
            break;
        case received_t::HANDLE_DISCOVERY_REQUEST: {
            if (!m.has_serial())
                return refuse(nv::EC_PROTOCOL_VIOLATION);
            const auto site = strings_of(m.site());
            if (handlers.take()) {
                out.sent.push_back(bytes_of(discovery_response(m.serial(), site)));
                out.calls.push_back(discovery_call(m.serial(), site, strings_of(m.qpath())));
            }
            break;
        }
        case received_t::HANDLE_UPDATE_QENTRY_REQUEST:
            if (!entry_complete(m) || !m.qentry().has_quarantine_dir())
                return refuse(nv::EC_PROTOCOL_VIOLATION);
            if (handlers.take()) {
                out.sent.push_back(bytes_of(update_response(m.serial())));
                out.calls.push_back(update_call(m.serial(), m.qentry()));
            }
            break;
        default: return refuse(nv::EC_UNEXPECTED_MESSAGE);
        }
    }
    out.end = framing.bad_size ? nv::EC_BAD_MESSAGE_SIZE : nv::EC_LINK_DISCONNECTED;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const presence_t threats_presence(data[0]);
    const presence_t handlers_presence(data[1]);
    data += 2;
    size -= 2;

    run_t run;
    std::vector<std::string> sent;
    {
        boost::asio::io_context io;
        fuzz::peer_t prober(io);
        run.link = connector_t::create(prober.local(),
                                       [&run](const boost::system::error_code& ec) { run.ends.push_back(ec); });
        // Each delegate's one owner; a delegate that goes lets it go.
        std::shared_ptr<void> threats_holder;
        std::shared_ptr<void> handlers_holder;
        if (threats_presence.set) {
            auto threats = std::make_shared<threats_t>(run, threats_holder, threats_presence.calls);
            threats_holder = threats;
            run.link->subscribe_to_threats(threats);
            if (!threats_presence.alive)
                threats_holder.reset();
        }
        if (handlers_presence.set) {
            auto handlers = std::make_shared<handlers_t>(run, handlers_holder, handlers_presence.calls);
            handlers_holder = handlers;
            run.link->register_handlers(handler_flags(), handlers);
            if (!handlers_presence.alive)
                handlers_holder.reset();
        }
        prober.settle();
        prober.feed(data, size);
        for (const auto& body : fuzz::split_frames(prober.received()).bodies) {
            sent_t message;
            FUZZ_CHECK(message.ParseFromString(body));
            sent.push_back(bytes_of(message));
        }
        run.link.reset();
    }

    const outcome_t want =
        expected(threats_presence, handlers_presence, fuzz::split_frames(data, size, cf_max_message_size));
    FUZZ_CHECK(run.ends.size() == 1);
    FUZZ_CHECK(fuzz::is_link_fault(run.ends[0]));
    FUZZ_CHECK(run.ends[0] == nv::make_error_code(want.end));
    FUZZ_CHECK(run.calls == want.calls);
    // Responses queued after the last write may die with the link; those
    // that left are the model's, in its order, after the two requests.
    const size_t requests = (threats_presence.set ? 1 : 0) + (handlers_presence.set ? 1 : 0);
    FUZZ_CHECK(sent.size() >= requests && sent.size() <= want.sent.size());
    FUZZ_CHECK(std::equal(sent.begin(), sent.end(), want.sent.begin()));
    return 0;
}
