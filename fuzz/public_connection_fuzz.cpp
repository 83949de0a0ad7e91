// One client of the session's ".public" socket played by a script: it sends
// requests (whole frames of any bytes, or raw bytes that cut frames
// anywhere) and may close, while HubD pushes its state into the store over
// the session's real public link, answers the requests relayed to it or
// not, and the component monitor answers the socket requests handed to it
// or not. The client may be root or another user.
//
// A model of the connection predicts, step by step, every frame the client
// gets, every request relayed to HubD, every call to the monitor and every
// change of the session's own application information: what each request
// tag is answered with from the store's state, relayed, handed on, refused
// with an error, or refused by closing with its result code; the immediate
// sends of the six subscriptions and the notifications of the store's and
// the hubs' changes after them; the relayed replies given to the waiting
// client by each kind's rule (a client that is not root, a stranger to a
// session that knows no login's user, has at most four requests of a queued
// kind at HubD at a time, the next leaving as one is answered). Every
// reply, and the notification each SUBSCRIBE_* sends at once (one per
// request where the subscription takes one), is an answer; a change of the
// latest state of something (a record of the application list, a
// configuration, the maps, the update information) is a state, which a
// newer one of the same replaces while it waits; statistics, incidents and
// a record's exit are events, the exit superseding its record. The model
// keys each state its own way, and the check takes the client's frames as
// the link may make them of what the model sent (fuzz::check_frames). A
// connection that
// ends reports once, gives back what it registered and gets nothing more;
// results that come after it has gone are dropped, and its requests that
// still wait in the session for their turn are never relayed when their
// answer is all they do (token and password checks), and relayed in their
// turn, their answers dropped, when they change something at HubD.
//
// The client's bounds are modelled too: a record with unknown fields at any
// depth is refused (24); a client that is not root registers only the pid
// the session sees it by or the one it knows itself by in its own pid
// namespace (a client made in a child pid namespace has the two apart);
// past 128 requests waiting for HubD or the monitor the client is closed
// with EC_LIMIT_REACHED (36), so that no answer overtakes those that wait;
// past the bytes the relays in turn may hold the client is closed
// with 36; a registration past the room the session's list has for front
// ends (1024 records, 1 MiB) closes it with 36; and of a burst sent just
// before the client goes, nothing is handled.
//
// Input: a flags byte (1: the client is not root; 2: the session stops the
// connection at the end rather than dropping it; 4: the client is made in a
// pid namespace of its own), then steps of an op byte and its operands:
//   0  client frame: a 16-bit length and the body
//   1  client bytes: a length byte and the bytes
//   2  HubD notification: kind byte and its values (for the application
//      information, a count byte whose bit 2 makes each record an exit)
//   3  HubD answers: which waiting request, and a flags byte (1: error)
//   4  monitor answers: which waiting request, and a flags byte (1: error)
//   5  the client closes
//   6  the client registers itself: application, which pid (0: as the
//      session sees it, 1: as it knows itself, else a byte), revision, and
//      where an unknown field goes (0: none, 1: the record, 2: inside
//      generic_info, 3: inside prb_info, 4: a known extension alone)
//   7  a burst: a count byte, which request, and a flags byte (1: the
//      client closes right after writing it; 2: registrations carry a
//      path of 60 000 bytes)

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cf_proto_utils.h"
#include "fuzz_support.h"
#include "generic_appinfo.pb.h"
#include "linux_glint_config.pb.h"
#include "prb_appinfo.pb.h"
#include "prb_config.pb.h"
#include "sf_config.pb.h"
#include "sn_app_hub.h"
#include "sn_component_sockets.h"
#include "sn_prb_stat_accumulator.h"
#include "sn_public_connection.h"
#include "sn_public_connector.h"
#include "sn_public_notices.h"
#include "sn_stat_hub.h"
#include "sn_store.h"

namespace {

using request_t = nv::Public2HubdMessage;
using reply_t = nv::Hubd2PublicMessage;
using fuzz::cursor_t;

constexpr size_t max_steps = 256;
// The subscriptions the store's link sends HubD at once: one per
// application with a configuration, the maps, application information,
// incidents, statistics, update.
constexpr size_t extra_subscriptions = 5;
// The user a client that is not root runs as.
constexpr uid_t user_uid = 1000;
// The connection's and the connector's bounds, as the model applies them.
constexpr unsigned max_waiting = sn_public_connection_t::max_waiting;
constexpr uint64_t max_waiting_in_turn = sn_public_connector_t::max_waiting_in_turn;
// A stranger's share of the bytes waiting for their turn: a quarter.
constexpr uint64_t stranger_waiting_in_turn = max_waiting_in_turn / 4;
// A stranger's requests of one queued kind at HubD at a time; the others
// wait in the session for one of them to be answered.
constexpr size_t max_strangers_at_hubd = sn_public_connector_t::max_strangers_at_hubd;
// The path of a large registration: near the limit of a front end's
// record, so that a few fill the room the session's list has for them.
constexpr size_t large_path = 60000;
// Far below what an empty socket's buffer takes in one write.
constexpr size_t departing_burst_limit = 32 << 10;

using fuzz::bytes_of;

reply_t tagged(reply_t::MessageTag tag)
{
    reply_t message;
    message.set_tag(tag);
    return message;
}

request_t tagged(request_t::MessageTag tag)
{
    request_t message;
    message.set_tag(tag);
    return message;
}

nv::Error error_of(nv::ErrorCode code)
{
    nv::Error error;
    error.set_code(code);
    return error;
}

template <class Enum> std::vector<Enum> values_of(const google::protobuf::EnumDescriptor* type)
{
    std::vector<Enum> values;
    for (int i = 0; i < type->value_count(); ++i)
        values.push_back(static_cast<Enum>(type->value(i)->number()));
    return values;
}

nv::Application app_at(uint8_t index)
{
    static const auto apps = values_of<nv::Application>(nv::Application_descriptor());
    return apps[index % apps.size()];
}

nv::ErrorCode code_at(uint8_t index)
{
    static const auto codes = values_of<nv::ErrorCode>(nv::ErrorCode_descriptor());
    return codes[index % codes.size()];
}

size_t config_subscriptions()
{
    size_t count = 0;
    for (const auto app : values_of<nv::Application>(nv::Application_descriptor()))
        count += sn_app_has_config(app) ? 1 : 0;
    return count;
}

// --- The relayed kinds ---

enum class rule_t { queued, shared, in_turn };

struct kind_t {
    request_t::MessageTag request;
    reply_t::MessageTag reply;
    rule_t rule;
    // Whether its answer is all it does at HubD: once the client has gone,
    // such a request still waiting in the session is dropped; any other
    // is relayed in its turn all the same.
    bool answer_is_all;
};

const std::vector<kind_t>& kinds()
{
    static const std::vector<kind_t> table = {
        {request_t::GET_CXAGENT_REQUEST, reply_t::GET_CXAGENT_RESPONSE, rule_t::shared, true},
        {request_t::GET_CERTIFICATE_REQUEST, reply_t::GET_CERTIFICATE_RESPONSE, rule_t::shared, true},
        {request_t::GET_SYSTEM_HASH_REQUEST, reply_t::GET_SYSTEM_HASH_RESPONSE, rule_t::shared, true},
        {request_t::SET_CONFIG_REQUEST, reply_t::SET_CONFIG_RESPONSE, rule_t::queued, false},
        {request_t::START_GLINT_REQUEST, reply_t::START_GLINT_RESPONSE, rule_t::queued, false},
        {request_t::STOP_GLINT_REQUEST, reply_t::STOP_GLINT_RESPONSE, rule_t::queued, false},
        {request_t::START_SLUICE_REQUEST, reply_t::START_SLUICE_RESPONSE, rule_t::queued, false},
        {request_t::STOP_SLUICE_REQUEST, reply_t::STOP_SLUICE_RESPONSE, rule_t::queued, false},
        {request_t::SET_LEXMAP_REQUEST, reply_t::SET_LEXMAP_RESPONSE, rule_t::queued, false},
        {request_t::START_UPDATE_REQUEST, reply_t::START_UPDATE_RESPONSE, rule_t::queued, false},
        {request_t::STOP_UPDATE_REQUEST, reply_t::STOP_UPDATE_RESPONSE, rule_t::queued, false},
        {request_t::CHECK_TOKEN_REQUEST, reply_t::CHECK_TOKEN_RESPONSE, rule_t::queued, true},
        {request_t::REVOKE_TOKEN_REQUEST, reply_t::REVOKE_TOKEN_RESPONSE, rule_t::queued, false},
        {request_t::CONNECT_TO_CX_REQUEST, reply_t::CONNECT_TO_CX_RESPONSE, rule_t::in_turn, false},
        {request_t::DISCONNECT_FROM_CX_REQUEST, reply_t::DISCONNECT_FROM_CX_RESPONSE, rule_t::in_turn, false},
        {request_t::AUTH_REQUEST, reply_t::AUTH_RESPONSE, rule_t::in_turn, true},
    };
    return table;
}

const kind_t* kind_of(request_t::MessageTag tag)
{
    for (const auto& kind : kinds())
        if (kind.request == tag)
            return &kind;
    return nullptr;
}

// What HubD is asked for a client's request: its tag and the fields the
// kind passes on, the token among them where the kind takes one.
request_t relayed(const request_t& asked)
{
    static const std::set<request_t::MessageTag> with_token = {
        request_t::SET_CONFIG_REQUEST,    request_t::STOP_GLINT_REQUEST,         request_t::STOP_SLUICE_REQUEST,
        request_t::SET_LEXMAP_REQUEST,    request_t::CHECK_TOKEN_REQUEST,        request_t::REVOKE_TOKEN_REQUEST,
        request_t::CONNECT_TO_CX_REQUEST, request_t::DISCONNECT_FROM_CX_REQUEST,
    };
    request_t request = tagged(asked.tag());
    if (asked.has_token() && with_token.count(asked.tag()))
        request.set_token(asked.token());
    switch (asked.tag()) {
    case request_t::SET_CONFIG_REQUEST: *request.mutable_config() = asked.config(); break;
    case request_t::SET_LEXMAP_REQUEST: *request.mutable_lexmap() = asked.lexmap(); break;
    case request_t::START_UPDATE_REQUEST:
        request.set_app(asked.app());
        if (asked.has_from())
            request.set_from(asked.from());
        break;
    case request_t::CONNECT_TO_CX_REQUEST: *request.mutable_cx_data() = asked.cx_data(); break;
    case request_t::AUTH_REQUEST: *request.mutable_auth() = asked.auth(); break;
    default: break;
    }
    return request;
}

// HubD's reply to `request`, failed or not, with what its kind requires;
// `n` makes its payload its own.
reply_t hubd_reply(const kind_t& kind, const request_t& request, bool failed, nv::ErrorCode code, uint32_t n)
{
    reply_t reply = tagged(kind.reply);
    if (failed)
        *reply.mutable_error() = error_of(code);
    const std::string number = std::to_string(n);
    switch (kind.reply) {
    case reply_t::GET_CXAGENT_RESPONSE:
        if (!failed)
            reply.set_socket_path("/run/nivra/.cxagent-" + number);
        break;
    case reply_t::GET_CERTIFICATE_RESPONSE:
        if (!failed)
            reply.set_certificate("certificate-" + number);
        break;
    case reply_t::GET_SYSTEM_HASH_RESPONSE: reply.set_system_hash("hash-" + number); break;
    case reply_t::SET_CONFIG_RESPONSE: reply.set_app(request.config().app()); break;
    case reply_t::SET_LEXMAP_RESPONSE:
        if (!failed) {
            auto* item = reply.mutable_setres()->add_item();
            item->set_option("option-" + number);
            item->set_result(nv::EC_OK);
        }
        break;
    case reply_t::START_UPDATE_RESPONSE:
        if (!failed)
            reply.set_attempt_id(n);
        break;
    case reply_t::CHECK_TOKEN_RESPONSE:
        reply.set_token(request.token());
        if (!failed) {
            reply.mutable_token_passport()->set_app(nv::APP_LINUX_FACE);
            reply.mutable_token_passport()->set_pid(n);
        }
        break;
    case reply_t::AUTH_RESPONSE:
        if (!failed)
            reply.set_token("token-" + number);
        break;
    default: break;
    }
    return reply;
}

// What the client that asked gets of HubD's reply: the error alone when
// there is one, else the result; the hash and the token checked always.
reply_t client_reply(const reply_t& hubd)
{
    reply_t reply = tagged(hubd.tag());
    const bool failed = hubd.has_error() && hubd.tag() != reply_t::GET_SYSTEM_HASH_RESPONSE;
    if (failed)
        *reply.mutable_error() = hubd.error();
    switch (hubd.tag()) {
    case reply_t::GET_CXAGENT_RESPONSE:
        if (!failed)
            reply.set_socket_path(hubd.socket_path());
        break;
    case reply_t::GET_CERTIFICATE_RESPONSE:
        if (!failed)
            reply.set_certificate(hubd.certificate());
        break;
    case reply_t::GET_SYSTEM_HASH_RESPONSE: reply.set_system_hash(hubd.system_hash()); break;
    case reply_t::SET_CONFIG_RESPONSE: reply.set_app(hubd.app()); break;
    case reply_t::SET_LEXMAP_RESPONSE:
        if (!failed)
            *reply.mutable_setres() = hubd.setres();
        break;
    case reply_t::START_UPDATE_RESPONSE:
        if (!failed)
            reply.set_attempt_id(hubd.attempt_id());
        break;
    case reply_t::CHECK_TOKEN_RESPONSE:
        reply.set_token(hubd.token());
        if (!failed)
            *reply.mutable_token_passport() = hubd.token_passport();
        break;
    case reply_t::AUTH_RESPONSE:
        if (!failed)
            reply.set_token(hubd.token());
        break;
    default: break;
    }
    return reply;
}

// --- What HubD pushes ---

nv::LexMap lexmap(const std::string& key)
{
    nv::LexMap map;
    auto* option = map.add_option();
    option->set_key(key);
    option->mutable_value()->add_item("1");
    return map;
}

reply_t notification(cursor_t& in)
{
    switch (in.byte() % 6) {
    case 0: {
        reply_t message = tagged(reply_t::CONFIG_NOTIFICATION);
        nv::AppConfig* config = message.mutable_config();
        config->set_app(app_at(in.byte()));
        const uint8_t flags = in.byte();
        message.set_config_revision(in.byte());
        // Without its extension a component's configuration is not kept.
        const std::string exe = "/opt/nivra/" + std::to_string(flags);
        if (flags & 1) {
            switch (config->app()) {
            case nv::APP_SIFTER: config->MutableExtension(nv::sf_config)->set_exe_path(exe); break;
            case nv::APP_PROBER: config->MutableExtension(nv::prober_config)->set_exe_path(exe); break;
            case nv::APP_LINUX_GLINT: config->MutableExtension(nv::linux_glint_config)->set_exe_path(exe); break;
            default: break;
            }
        }
        return message;
    }
    case 1: {
        reply_t message = tagged(reply_t::LEXMAP_NOTIFICATION);
        *message.mutable_active_map() = lexmap("a" + std::to_string(in.byte()));
        *message.mutable_hardcoded_map() = lexmap("h" + std::to_string(in.byte()));
        *message.mutable_master_map() = lexmap("m" + std::to_string(in.byte()));
        return message;
    }
    case 2: {
        reply_t message = tagged(reply_t::APPINFO_NOTIFICATION);
        const uint8_t count = in.byte();
        for (int n = count % 4; n > 0; --n) {
            nv::AppInfo* info = message.add_appinfo();
            info->set_app(app_at(in.byte()));
            info->set_pid(in.byte());
            if (count & 4) {
                info->set_exit_time(1700000000);
                info->set_exit_code(nv::EC_OK);
            }
        }
        return message;
    }
    case 3: {
        reply_t message = tagged(reply_t::INCIDENTS_NOTIFICATION);
        for (int n = in.byte() % 3; n > 0; --n) {
            nv::NetIncident* incident = message.add_incident();
            incident->set_origin(app_at(in.byte()));
            incident->set_origin_pid(in.byte());
        }
        return message;
    }
    case 4: {
        reply_t message = tagged(reply_t::STAT_NOTIFICATION);
        for (int n = in.byte() % 3; n > 0; --n) {
            nv::AppStat* stat = message.add_stat();
            stat->set_app(app_at(in.byte()));
            stat->set_pid(in.byte());
        }
        return message;
    }
    default: {
        reply_t message = tagged(reply_t::UPDATE_NOTIFICATION);
        message.mutable_update_info()->set_use_global_system(true);
        message.mutable_update_info()->set_next_update_time(in.byte());
        return message;
    }
    }
}

// --- The parts around the connection ---

// Socket requests handed to the monitor, kept until the script answers.
struct fake_monitor_t : sn_component_sockets_t {
    struct call_t {
        bool sifter;
        std::optional<nv::Application> app; // the Sifter's
        uint32_t uid = 0;                   // the Prober's
        sn_sf_socket_callback_t sf_callback;
        sn_socket_callback_t prb_callback;
    };
    void get_sf_socket(std::optional<nv::Application> app, sn_sf_socket_callback_t callback) override
    {
        calls.push_back({true, app, 0, std::move(callback), {}});
    }
    void get_prb_socket(uint32_t uid, sn_socket_callback_t callback) override
    {
        calls.push_back({false, std::nullopt, uid, {}, std::move(callback)});
    }
    std::vector<call_t> calls;
    size_t made = 0; // calls seen by the checks so far
};

std::string monitor_call(bool sifter, std::optional<nv::Application> app, uint32_t uid)
{
    if (sifter)
        return "sf " + (app ? std::to_string(*app) : std::string("none"));
    return "prb " + std::to_string(uid);
}

// A change the store or a hub announced, as the notification a subscriber
// would get (for the maps, with all three).
struct change_t {
    reply_t message;
};

// A change of the session's own application information: an entry as
// registered, or one withdrawn.
std::string own_change(const nv::AppInfo& info)
{
    if (info.has_exit_time() && info.exit_code() == nv::EC_LINK_DISCONNECTED)
        return "gone " + std::to_string(info.app()) + " " + std::to_string(info.pid());
    return "update " + bytes_of(info);
}

// --- The model ---

class model_t {
public:
    model_t(const sn_store_t& cache, const std::optional<ucred>& credentials, pid_t own_pid)
        : store(cache), peer(credentials), inner_pid(own_pid)
    {}

    // What one step should make happen, gathered while it is modelled.
    std::vector<fuzz::expected_frame_t> client_out;
    std::vector<std::string> hubd_out;
    std::vector<std::string> monitor_out;
    std::vector<std::string> own_changes;

    std::optional<nv::ErrorCode> end;
    bool ended_now = false;

    void begin_step()
    {
        client_out.clear();
        hubd_out.clear();
        monitor_out.clear();
        own_changes.clear();
        ended_now = false;
    }

    bool open() const { return !end; }

    // With `departing`, the client closes right after the bytes: the
    // session finds it gone before it reads them, and hands on none.
    void client_bytes(const std::string& bytes, bool departing = false)
    {
        if (end)
            return;
        if (departing) {
            client_closed();
            return;
        }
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

    // The session stops the connection: its registrations go, nothing is
    // reported.
    void stopped()
    {
        release();
        end = nv::EC_OK;
    }

    // The store or a hub announced these changes.
    void changes(const std::vector<change_t>& announced)
    {
        for (const auto& change : announced)
            notify(change.message);
    }

    // HubD's waiting requests, oldest first.
    struct outstanding_t {
        const kind_t* kind;
        request_t request;
    };
    const std::vector<outstanding_t>& outstanding() const { return waiting_at_hubd; }

    void hubd_answered(size_t index, const reply_t& reply)
    {
        const outstanding_t answered = waiting_at_hubd[index];
        waiting_at_hubd.erase(waiting_at_hubd.begin() + static_cast<long>(index));
        const kind_t& kind = *answered.kind;
        switch (kind.rule) {
        case rule_t::queued: {
            FUZZ_CHECK(waiters[kind.request] > 0);
            --waiters[kind.request];
            --waiting;
            auto& held = held_back[kind.request];
            if (end && kind.answer_is_all) {
                // Nobody takes their answers: dropped, not relayed.
                waiters[kind.request] -= held.size();
                waiting -= static_cast<unsigned>(held.size());
                held.clear();
            } else if (!held.empty()) {
                relay(kind, held.front());
                held.pop_front();
            }
            deliver(client_reply(reply));
            break;
        }
        case rule_t::shared:
            for (size_t n = std::exchange(waiters[kind.request], 0); n > 0; --n) {
                --waiting;
                deliver(client_reply(reply));
            }
            break;
        case rule_t::in_turn: {
            auto& queue = turns[kind.request];
            in_turn_bytes -= in_turn_size(queue.front());
            queue.pop_front();
            --waiting;
            deliver(client_reply(reply));
            if (end && kind.answer_is_all) {
                for (const auto& dropped : queue)
                    in_turn_bytes -= in_turn_size(dropped);
                waiting -= static_cast<unsigned>(queue.size());
                queue.clear();
            }
            if (!queue.empty())
                relay(kind, queue.front());
            break;
        }
        }
    }

    void sf_answered(const nv::Error& error, const std::string& path, nv::Application app)
    {
        --waiting;
        reply_t reply = tagged(reply_t::GET_SF_RESPONSE);
        if (error.has_code()) {
            *reply.mutable_error() = error;
        } else {
            reply.set_socket_path(path);
            reply.set_app(app);
        }
        deliver(reply);
    }

    void prb_answered(uint32_t uid, const nv::Error& error, const std::string& path)
    {
        --waiting;
        deliver(prb_reply(uid, path, error));
    }

    // The client's credentials, and the pid it knows itself by.
    const std::optional<ucred>& credentials() const { return peer; }
    pid_t own_pid() const { return inner_pid; }

    // The entries the session's own list holds, in order.
    const std::vector<nv::AppInfo>& own_entries() const { return own; }

private:
    static reply_t prb_reply(uint32_t uid, const std::string& path, const nv::Error& error)
    {
        reply_t reply = tagged(reply_t::GET_PRB_RESPONSE);
        reply.set_uid(uid);
        if (error.has_code())
            *reply.mutable_error() = error;
        else
            reply.set_socket_path(path);
        return reply;
    }

    // A reply, or what a subscription sends at once: in order, behind the
    // states waiting.
    void deliver(const reply_t& reply)
    {
        if (!end)
            client_out.push_back(fuzz::answer_frame(bytes_of(reply)));
    }
    // News nobody asked for, which may pass the states waiting; with
    // `supersedes`, the newest form of that key's state.
    void deliver_event(const reply_t& reply, std::optional<std::string> supersedes = {})
    {
        if (!end)
            client_out.push_back(fuzz::event_frame(bytes_of(reply), std::move(supersedes)));
    }
    // The latest state of `key`.
    void deliver_state(const reply_t& reply, const std::string& key)
    {
        if (!end)
            client_out.push_back(fuzz::state_frame(bytes_of(reply), key));
    }
    // A record of the application list: its state, or its exit, which ends
    // it.
    void deliver_record(const reply_t& reply)
    {
        const nv::AppInfo& info = reply.appinfo(0);
        const std::string key = record_key("appinfo", info.app(), info.pid());
        if (info.has_exit_time())
            deliver_event(reply, key);
        else
            deliver_state(reply, key);
    }
    // A record as the hub keys it: front ends by application and pid,
    // everything else by application.
    static std::string record_key(const char* kind, nv::Application app, int32_t pid)
    {
        return std::string(kind) + " " + std::to_string(app) + " " + std::to_string(sn_app_is_frontend(app) ? pid : 0);
    }
    static std::string config_key(nv::Application app) { return "config " + std::to_string(app); }

    void relay(const kind_t& kind, const request_t& request)
    {
        hubd_out.push_back(bytes_of(request));
        waiting_at_hubd.push_back({&kind, request});
    }

    void finish(nv::ErrorCode code)
    {
        end = code;
        ended_now = true;
        release();
    }

    // The entries this client registered leave the session's list, in
    // ascending order.
    void release()
    {
        for (const auto& [app, pid] : std::exchange(registered, {})) {
            for (auto it = own.begin(); it != own.end(); ++it) {
                if (it->app() == app && it->pid() == pid) {
                    own.erase(it);
                    break;
                }
            }
            own_changes.push_back("gone " + std::to_string(app) + " " + std::to_string(pid));
        }
    }

    bool peer_is_root() const { return peer && peer->uid == 0; }

    // A client that is not root speaks for its own process, known by either
    // of its pids; pid 0 from the kernel names no process.
    bool peer_is_process(int32_t pid) const
    {
        return peer_is_root() || (peer && peer->pid > 0 && (pid == peer->pid || pid == inner_pid));
    }

    // Unknown fields anywhere in the record: dropping them all changes its
    // bytes.
    static bool has_unknown_fields(const nv::AppInfo& info)
    {
        nv::AppInfo known = info;
        known.DiscardUnknownFields();
        return known.SerializePartialAsString() != info.SerializePartialAsString();
    }

    // What the connector counts of a request that waits for its turn.
    static uint64_t in_turn_size(const request_t& request)
    {
        switch (request.tag()) {
        case request_t::CONNECT_TO_CX_REQUEST:
            return request.cx_data().ByteSizeLong() + (request.has_token() ? request.token().size() : 0);
        case request_t::DISCONNECT_FROM_CX_REQUEST: return request.has_token() ? request.token().size() : 0;
        default: return request.auth().ByteSizeLong();
        }
    }

    bool may_wait() const { return waiting < max_waiting; }

    // The session's list has room for the record among the front ends':
    // the client's are the only ones here.
    bool hub_takes(const nv::AppInfo& info) const
    {
        const size_t size = info.ByteSizeLong();
        size_t bytes = 0;
        size_t freed = 0;
        bool replaces = false;
        for (const auto& entry : own) {
            bytes += entry.ByteSizeLong();
            if (entry.app() == info.app() && entry.pid() == info.pid()) {
                replaces = true;
                freed = entry.ByteSizeLong();
            }
        }
        return size <= sn_app_hub_t::frontend_record_limit &&
               (replaces || own.size() < sn_app_hub_t::frontend_entries_limit) &&
               bytes - freed + size <= sn_app_hub_t::frontend_bytes_limit;
    }

    bool maps_cached() const { return store.active_map() && store.hardcoded_map() && store.master_map(); }

    reply_t maps(reply_t::MessageTag tag, bool active, bool hardcoded, bool master) const
    {
        reply_t reply = tagged(tag);
        if (active)
            *reply.mutable_active_map() = *store.active_map();
        if (hardcoded)
            *reply.mutable_hardcoded_map() = *store.hardcoded_map();
        if (master)
            *reply.mutable_master_map() = *store.master_map();
        return reply;
    }

    void notify(const reply_t& change)
    {
        switch (change.tag()) {
        case reply_t::CONFIG_NOTIFICATION:
            if (config_apps.count(change.config().app()))
                deliver_state(change, config_key(change.config().app()));
            break;
        case reply_t::LEXMAP_NOTIFICATION:
            if (lexmap_subscribed) {
                reply_t reply = tagged(reply_t::LEXMAP_NOTIFICATION);
                if (lexmap_flags[0])
                    *reply.mutable_active_map() = change.active_map();
                if (lexmap_flags[1])
                    *reply.mutable_hardcoded_map() = change.hardcoded_map();
                if (lexmap_flags[2])
                    *reply.mutable_master_map() = change.master_map();
                deliver_state(reply, "maps");
            }
            break;
        case reply_t::APPINFO_NOTIFICATION:
            if (appinfo_subscribed)
                deliver_record(change);
            break;
        case reply_t::INCIDENTS_NOTIFICATION:
            if (incidents_subscribed)
                deliver_event(change);
            break;
        case reply_t::STAT_NOTIFICATION:
            // Counts over a period: each one goes.
            if (stat_subscribed)
                deliver_event(change);
            break;
        case reply_t::UPDATE_NOTIFICATION:
            if (update_subscribed)
                deliver_state(change, "update");
            break;
        default: FUZZ_CHECK(!"a change of no kind");
        }
    }

    // One request, as the connection handles it.
    void request(const std::string& body)
    {
        request_t m;
        if (!m.ParseFromString(body))
            return finish(nv::EC_BAD_MESSAGE_FORMAT);
        auto refuse = [this](nv::ErrorCode code) { finish(code); };
        auto denied = [this](reply_t::MessageTag tag) {
            reply_t reply = tagged(tag);
            *reply.mutable_error() = error_of(nv::EC_PERMISSION_DENIED);
            deliver(reply);
        };
        switch (m.tag()) {
        case request_t::GET_SF_REQUEST:
            if (!may_wait())
                return refuse(nv::EC_LIMIT_REACHED);
            monitor_out.push_back(
                monitor_call(true, m.has_app() ? std::optional<nv::Application>(m.app()) : std::nullopt, 0));
            ++waiting;
            break;
        case request_t::GET_PRB_REQUEST:
            if (!m.has_uid())
                return refuse(nv::EC_PROTOCOL_VIOLATION);
            if (!peer_is_root() && !(peer && peer->uid == m.uid())) {
                deliver(prb_reply(m.uid(), {}, error_of(nv::EC_PERMISSION_DENIED)));
            } else if (!may_wait()) {
                return refuse(nv::EC_LIMIT_REACHED);
            } else {
                monitor_out.push_back(monitor_call(false, std::nullopt, m.uid()));
                ++waiting;
            }
            break;
        case request_t::GET_NPRB_REQUEST: denied(reply_t::GET_NPRB_RESPONSE); break;
        case request_t::GET_POSTD_REQUEST: denied(reply_t::GET_POSTD_RESPONSE); break;
        case request_t::GET_SEEKD_REQUEST: denied(reply_t::GET_SEEKD_RESPONSE); break;
        case request_t::GET_TALLYD_REQUEST: denied(reply_t::GET_TALLYD_RESPONSE); break;
        case request_t::GET_CONFIG_REQUEST: {
            if (!m.has_app())
                return refuse(nv::EC_PROTOCOL_VIOLATION);
            reply_t reply = tagged(reply_t::GET_CONFIG_RESPONSE);
            if (!sn_app_has_config(m.app())) {
                *reply.mutable_error() = error_of(nv::EC_INVALID_ARGUMENT);
            } else if (const nv::AppConfig* config = store.config(m.app())) {
                reply.set_config_revision(store.config_revision(m.app()));
                *reply.mutable_config() = *config;
            } else {
                return refuse(nv::EC_NOT_READY);
            }
            deliver(reply);
            break;
        }
        case request_t::SUBSCRIBE_TO_CONFIG:
            if (!m.has_app())
                return refuse(nv::EC_PROTOCOL_VIOLATION);
            if (!sn_app_has_config(m.app()))
                return refuse(nv::EC_INVALID_ARGUMENT);
            config_apps.insert(m.app());
            // Its answer, for every request, repeated or not.
            if (const nv::AppConfig* config = store.config(m.app())) {
                reply_t reply = tagged(reply_t::CONFIG_NOTIFICATION);
                reply.set_config_revision(store.config_revision(m.app()));
                *reply.mutable_config() = *config;
                deliver(reply);
            }
            break;
        case request_t::GET_LEXMAP_REQUEST:
            if (!maps_cached())
                return refuse(nv::EC_NOT_READY);
            deliver(maps(reply_t::GET_LEXMAP_RESPONSE, m.active(), m.hardcoded(), m.master()));
            break;
        case request_t::SUBSCRIBE_TO_LEXMAP:
            lexmap_subscribed = true;
            lexmap_flags = {m.active(), m.hardcoded(), m.master()};
            if (maps_cached())
                deliver(maps(reply_t::LEXMAP_NOTIFICATION, m.active(), m.hardcoded(), m.master()));
            break;
        case request_t::SUBSCRIBE_TO_APPINFO:
            if (!std::exchange(appinfo_subscribed, true)) {
                reply_t reply = tagged(reply_t::APPINFO_NOTIFICATION);
                for (const auto& entry : store.appinfo())
                    *reply.add_appinfo() = entry;
                for (const auto& entry : own)
                    *reply.add_appinfo() = entry;
                if (reply.appinfo_size() != 0)
                    deliver(reply);
            }
            break;
        case request_t::MY_APPINFO_NOTIFICATION: {
            if (!m.has_appinfo())
                return refuse(nv::EC_PROTOCOL_VIOLATION);
            const nv::AppInfo& info = m.appinfo();
            if (info.pid() == 0 || !info.has_config_revision() || info.has_switch_on_time() ||
                info.has_switch_off_time() || info.has_exit_time() || info.has_exit_code())
                return refuse(nv::EC_PROTOCOL_VIOLATION);
            const bool may = info.app() == nv::APP_LINUX_FACE || info.app() == nv::APP_CONSOLE_TOOL;
            if (!may || has_unknown_fields(info) || !peer_is_process(info.pid()))
                return refuse(nv::EC_PERMISSION_DENIED);
            if (!hub_takes(info))
                return refuse(nv::EC_LIMIT_REACHED);
            registered.emplace(info.app(), info.pid());
            register_entry(info);
            break;
        }
        case request_t::SUBSCRIBE_TO_INCIDENTS: incidents_subscribed = true; break;
        case request_t::SUBSCRIBE_TO_STAT: stat_subscribed = true; break;
        case request_t::SUBSCRIBE_TO_UPDATE:
            if (!std::exchange(update_subscribed, true) && store.update_info()) {
                reply_t reply = tagged(reply_t::UPDATE_NOTIFICATION);
                *reply.mutable_update_info() = *store.update_info();
                deliver(reply);
            }
            break;
        default: {
            const kind_t* kind = kind_of(m.tag());
            if (!kind)
                return refuse(nv::EC_UNEXPECTED_MESSAGE);
            const bool complete = [&] {
                switch (m.tag()) {
                case request_t::SET_CONFIG_REQUEST: return m.has_config();
                case request_t::SET_LEXMAP_REQUEST: return m.has_lexmap();
                case request_t::CONNECT_TO_CX_REQUEST: return m.has_cx_data();
                case request_t::START_UPDATE_REQUEST: return m.has_app();
                case request_t::AUTH_REQUEST: return m.has_auth();
                case request_t::CHECK_TOKEN_REQUEST:
                case request_t::REVOKE_TOKEN_REQUEST: return m.has_token();
                default: return true;
                }
            }();
            if (!complete)
                return refuse(nv::EC_PROTOCOL_VIOLATION);
            if (m.tag() == request_t::START_UPDATE_REQUEST && m.app() != nv::APP_GENERIC &&
                m.app() != nv::APP_LINUX_FACE && m.app() != nv::APP_CONSOLE_TOOL)
                return refuse(nv::EC_PERMISSION_DENIED);
            if (!may_wait())
                return refuse(nv::EC_LIMIT_REACHED);
            const request_t request = relayed(m);
            if (kind->rule == rule_t::in_turn) {
                const uint64_t share = peer_is_root() ? max_waiting_in_turn : stranger_waiting_in_turn;
                if (in_turn_bytes + in_turn_size(request) > share)
                    return refuse(nv::EC_LIMIT_REACHED);
                in_turn_bytes += in_turn_size(request);
            }
            ++waiting;
            ask_hubd(*kind, request);
            break;
        }
        }
    }

    void ask_hubd(const kind_t& kind, const request_t& request)
    {
        switch (kind.rule) {
        case rule_t::queued:
            // Only root is trusted here: the session knows no login's user.
            if (!peer_is_root() && waiters[kind.request] >= max_strangers_at_hubd)
                held_back[kind.request].push_back(request);
            else
                relay(kind, request);
            ++waiters[kind.request];
            break;
        case rule_t::shared:
            if (waiters[kind.request]++ == 0)
                relay(kind, request);
            break;
        case rule_t::in_turn: {
            auto& queue = turns[kind.request];
            if (queue.empty())
                relay(kind, request);
            queue.push_back(request);
            break;
        }
        }
    }

    // The hub keeps one entry per application and pid: a new one is added,
    // a different one replaces it, an equal one changes nothing.
    void register_entry(const nv::AppInfo& info)
    {
        for (auto& entry : own) {
            if (entry.app() == info.app() && entry.pid() == info.pid()) {
                if (cf_proto_equal(entry, info))
                    return;
                entry = info;
                announce_own(entry);
                return;
            }
        }
        own.push_back(info);
        announce_own(info);
    }

    void announce_own(const nv::AppInfo& info)
    {
        own_changes.push_back(own_change(info));
        reply_t reply = tagged(reply_t::APPINFO_NOTIFICATION);
        *reply.add_appinfo() = info;
        if (appinfo_subscribed)
            deliver_record(reply);
    }

    const sn_store_t& store;
    const std::optional<ucred> peer;
    const pid_t inner_pid;
    std::string pending;
    // Requests waiting for HubD or the monitor, and the bytes of those that
    // wait in turn.
    unsigned waiting = 0;
    uint64_t in_turn_bytes = 0;

    std::set<nv::Application> config_apps;
    bool lexmap_subscribed = false;
    std::array<bool, 3> lexmap_flags{};
    bool appinfo_subscribed = false;
    bool incidents_subscribed = false;
    bool stat_subscribed = false;
    bool update_subscribed = false;
    std::set<std::pair<nv::Application, int32_t>> registered;
    std::vector<nv::AppInfo> own;

    std::map<request_t::MessageTag, size_t> waiters;
    std::map<request_t::MessageTag, std::deque<request_t>> turns;
    // A stranger's requests of a queued kind that wait in the session.
    std::map<request_t::MessageTag, std::deque<request_t>> held_back;
    std::vector<outstanding_t> waiting_at_hubd;
};

std::optional<ucred> credentials_of(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials;
}

// Runs `make` as the user when `as_user` and the process may change its
// user: a socket pair then carries the user's credentials.
template <class Make> auto made_as(bool as_user, Make make)
{
    const bool switch_user = as_user && ::geteuid() == 0;
    if (switch_user)
        FUZZ_CHECK(::seteuid(user_uid) == 0);
    auto made = make();
    if (switch_user)
        FUZZ_CHECK(::seteuid(0) == 0);
    return made;
}

// A process in a pid namespace of its own (where the target may make one),
// alive for the whole run, that makes socket pairs on request and hands both
// ends over with its own pid there: a client made by it is known to the
// session by another pid than the one it knows itself by.
class nested_maker_t {
public:
    static nested_maker_t& instance()
    {
        static nested_maker_t maker;
        return maker;
    }

    // Both ends of a new pair, made as root or as the user, and the maker's
    // pid in its own namespace.
    struct made_t {
        int ends[2];
        pid_t inner;
    };
    made_t make(bool as_user)
    {
        const char wanted = as_user ? 1 : 0;
        FUZZ_CHECK(::send(control, &wanted, 1, MSG_NOSIGNAL) == 1);
        made_t made{};
        iovec data{&made.inner, sizeof made.inner};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof made.ends)];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        FUZZ_CHECK(::recvmsg(control, &message, MSG_CMSG_CLOEXEC) == sizeof made.inner);
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        FUZZ_CHECK(header && header->cmsg_type == SCM_RIGHTS && header->cmsg_len == CMSG_LEN(sizeof made.ends));
        std::memcpy(made.ends, CMSG_DATA(header), sizeof made.ends);
        // The maker's copies are closed once this comes: a close here is
        // then the pair's close.
        char closed = 0;
        FUZZ_CHECK(::recv(control, &closed, 1, 0) == 1);
        return made;
    }

private:
    nested_maker_t()
    {
        int ends[2];
        FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0);
        const pid_t child = ::fork();
        FUZZ_CHECK(child >= 0);
        if (child == 0) {
            ::close(ends[0]);
            // The first child made after the unshare is the new namespace's
            // init; this one waits for it. Without the namespace, it serves.
            if (::unshare(CLONE_NEWPID) == 0) {
                const pid_t init = ::fork();
                if (init > 0) {
                    ::waitpid(init, nullptr, 0);
                    ::_exit(0);
                }
                if (init < 0)
                    ::_exit(1);
            }
            serve(ends[1]);
        }
        ::close(ends[1]);
        control = ends[0];
    }

    // Until the target's end closes: a pair for each request.
    [[noreturn]] static void serve(int fd)
    {
        for (char wanted; ::recv(fd, &wanted, 1, 0) == 1;) {
            int pair[2];
            if (made_as(wanted == 1, [&pair] {
                    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair);
                }) != 0)
                ::_exit(1);
            pid_t self = ::getpid();
            iovec data{&self, sizeof self};
            alignas(cmsghdr) char space[CMSG_SPACE(sizeof pair)];
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = space;
            message.msg_controllen = sizeof space;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof pair);
            std::memcpy(CMSG_DATA(header), pair, sizeof pair);
            const bool sent = ::sendmsg(fd, &message, MSG_NOSIGNAL) == sizeof self;
            ::close(pair[0]);
            ::close(pair[1]);
            const char closed = 1;
            if (!sent || ::send(fd, &closed, 1, MSG_NOSIGNAL) != 1)
                ::_exit(1);
        }
        ::_exit(0);
    }

    int control = -1;
};

// The client's socket pair, made as the user when the client is not root
// and the target may change its user, and made in a pid namespace of its
// own when `nested`; with the pid the client knows itself by.
std::pair<std::unique_ptr<fuzz::endpoint_t>, pid_t> client_pair(boost::asio::io_context& io, bool as_user, bool nested)
{
    if (nested) {
        const auto made = nested_maker_t::instance().make(as_user);
        return {std::make_unique<fuzz::endpoint_t>(io, made.ends[0], made.ends[1]), made.inner};
    }
    return {made_as(as_user, [&io] { return std::make_unique<fuzz::endpoint_t>(io); }), ::getpid()};
}

// The session's parts around one client, as the session root wires them.
struct rig_t {
    rig_t(bool as_user, bool nested)
    {
        sn_subscribe_store(*connector, store);
        fuzz::run_ready(io);
        FUZZ_CHECK(hubd.frames().size() == config_subscriptions() + extra_subscriptions);
        watch();
        pid_t inner_pid = 0;
        std::tie(client, inner_pid) = client_pair(io, as_user, nested);
        model.emplace(store, credentials_of(client->local()->native_handle()), inner_pid);
        connection = std::make_unique<sn_public_connection_t>(client->local(), store, *connector, app_hub, notices,
                                                              monitor, [this](const boost::system::error_code& ec) {
                                                                  ends.push_back(ec);
                                                                  connection.reset();
                                                              });
    }

    // Every change the connection's subscriptions follow, as the
    // notification it makes.
    void watch()
    {
        auto add = [this](reply_t message) { changes.push_back({std::move(message)}); };
        signals.emplace_back(store.config_changed.connect([add](uint32_t revision, const nv::AppConfig& config) {
            reply_t message = tagged(reply_t::CONFIG_NOTIFICATION);
            message.set_config_revision(revision);
            *message.mutable_config() = config;
            add(message);
        }));
        signals.emplace_back(store.lexmaps_changed.connect(
            [add](const nv::LexMap& active, const nv::LexMap& hardcoded, const nv::LexMap& master) {
                reply_t message = tagged(reply_t::LEXMAP_NOTIFICATION);
                *message.mutable_active_map() = active;
                *message.mutable_hardcoded_map() = hardcoded;
                *message.mutable_master_map() = master;
                add(message);
            }));
        signals.emplace_back(app_hub.appinfo_changed.connect([add](const nv::AppInfo& info) {
            reply_t message = tagged(reply_t::APPINFO_NOTIFICATION);
            *message.add_appinfo() = info;
            add(message);
        }));
        signals.emplace_back(store.incidents_received.connect([add](const sn_store_t::incident_list_t& incidents) {
            reply_t message = tagged(reply_t::INCIDENTS_NOTIFICATION);
            *message.mutable_incident() = incidents;
            add(message);
        }));
        signals.emplace_back(stat_hub.stat_changed.connect([add](const nv::AppStat& stat) {
            reply_t message = tagged(reply_t::STAT_NOTIFICATION);
            *message.add_stat() = stat;
            add(message);
        }));
        signals.emplace_back(store.update_info_changed.connect([add](const nv::UpdateInfo& info) {
            reply_t message = tagged(reply_t::UPDATE_NOTIFICATION);
            *message.mutable_update_info() = info;
            add(message);
        }));
    }

    // One step of the script.
    void step(cursor_t& in)
    {
        model->begin_step();
        changes.clear();
        const uint8_t op = in.byte() % 8;
        switch (op) {
        case 0: {
            const std::string bytes = fuzz::frame_of(in.bytes(in.number<uint16_t>()));
            if (!client_gone) {
                client->write(bytes);
                model->client_bytes(bytes);
            }
            break;
        }
        case 1: {
            const std::string bytes = in.bytes(in.byte());
            if (!client_gone) {
                client->write(bytes);
                model->client_bytes(bytes);
            }
            break;
        }
        case 2: hubd.send_frame(bytes_of(notification(in))); break;
        case 3: {
            const uint8_t which = in.byte();
            const uint8_t flags = in.byte();
            const auto& waiting = model->outstanding();
            if (waiting.empty())
                break;
            const size_t index = which % waiting.size();
            const reply_t reply =
                hubd_reply(*waiting[index].kind, waiting[index].request, flags & 1, code_at(flags >> 1), ++answers);
            hubd.send_frame(bytes_of(reply));
            model->hubd_answered(index, reply);
            break;
        }
        case 4: {
            const uint8_t which = in.byte();
            const uint8_t flags = in.byte();
            if (monitor.calls.empty())
                break;
            const size_t index = which % monitor.calls.size();
            auto call = std::move(monitor.calls[index]);
            monitor.calls.erase(monitor.calls.begin() + static_cast<long>(index));
            --monitor.made;
            const nv::Error error = flags & 1 ? error_of(code_at(flags >> 1)) : nv::Error();
            const std::string path = "/tmp/nvr-1/run/socket-" + std::to_string(++answers);
            if (call.sifter) {
                const nv::Application app = call.app.value_or(nv::APP_SIFTER);
                model->sf_answered(error, path, app);
                call.sf_callback(error, path, app);
            } else {
                model->prb_answered(call.uid, error, path);
                call.prb_callback(error, path);
            }
            break;
        }
        case 5:
            if (!client_gone) {
                client_gone = true;
                client->close();
                model->client_closed();
            }
            break;
        case 6: {
            const std::string bytes = fuzz::frame_of(bytes_of(registration(in)));
            if (!client_gone) {
                client->write(bytes);
                model->client_bytes(bytes);
            }
            break;
        }
        default: {
            const size_t count = in.byte();
            const uint8_t which = in.byte();
            const uint8_t flags = in.byte();
            std::string bytes;
            for (size_t n = 0; n < count; ++n)
                bytes += fuzz::frame_of(bytes_of(burst_request(which, flags & 2)));
            // A client goes with its burst only when the socket takes the
            // whole burst at once: a longer one makes the write wait for the
            // session, which then reads part of it before the close.
            const bool departing = (flags & 1) && bytes.size() <= departing_burst_limit;
            if (!client_gone) {
                client->write(bytes);
                if (departing) {
                    client_gone = true;
                    client->close();
                }
                model->client_bytes(bytes, departing);
            }
            break;
        }
        }
        fuzz::run_ready(io);
        check(op == 2);
    }

    // A MY_APPINFO_NOTIFICATION of the client's own, an unknown field put
    // at the depth the script names.
    request_t registration(cursor_t& in)
    {
        request_t message = tagged(request_t::MY_APPINFO_NOTIFICATION);
        nv::AppInfo* info = message.mutable_appinfo();
        const uint8_t app = in.byte();
        info->set_app(app % 3 == 0 ? nv::APP_LINUX_FACE : app % 3 == 1 ? nv::APP_CONSOLE_TOOL : app_at(app / 3));
        const uint8_t which = in.byte();
        const auto& peer = model->credentials();
        info->set_pid(which % 3 == 0 ? (peer ? peer->pid : 1) : which % 3 == 1 ? model->own_pid() : which / 3 + 1);
        info->set_config_revision(in.byte());
        const uint8_t unknown = in.byte();
        const uint64_t value = unknown;
        switch (unknown % 5) {
        case 1: info->mutable_unknown_fields()->AddVarint(500, value); break;
        case 2:
        case 4: {
            nv::GenericAppInfo* generic = info->MutableExtension(nv::generic_info);
            generic->set_exe_path("/usr/bin/tool");
            generic->set_uid(user_uid);
            if (unknown % 5 == 2)
                generic->mutable_unknown_fields()->AddLengthDelimited(7, "inner");
            break;
        }
        case 3: info->MutableExtension(nv::prb_info)->mutable_unknown_fields()->AddVarint(1, value); break;
        default: break;
        }
        return message;
    }

    // One of the requests that wait for an answer, complete: a relayed kind,
    // or a socket from the monitor; or a registration of a tool with a pid of
    // its own, its path `large` or not.
    request_t burst_request(uint8_t which, bool large)
    {
        const size_t relays = kinds().size();
        const size_t index = which % (relays + 3);
        if (index == relays + 2) {
            request_t request = tagged(request_t::MY_APPINFO_NOTIFICATION);
            nv::AppInfo* info = request.mutable_appinfo();
            info->set_app(nv::APP_CONSOLE_TOOL);
            info->set_pid(static_cast<int32_t>(++tools));
            info->set_config_revision(1);
            nv::GenericAppInfo* generic = info->MutableExtension(nv::generic_info);
            generic->set_exe_path(large ? std::string(large_path, 't') : "/usr/bin/tool");
            generic->set_uid(0);
            return request;
        }
        if (index == relays)
            return tagged(request_t::GET_SF_REQUEST);
        if (index == relays + 1) {
            request_t request = tagged(request_t::GET_PRB_REQUEST);
            request.set_uid(model->credentials() ? model->credentials()->uid : 0);
            return request;
        }
        request_t request = tagged(kinds()[index].request);
        switch (request.tag()) {
        case request_t::SET_CONFIG_REQUEST: request.mutable_config()->set_app(nv::APP_SIFTER); break;
        case request_t::SET_LEXMAP_REQUEST: *request.mutable_lexmap() = lexmap("b"); break;
        case request_t::CONNECT_TO_CX_REQUEST: request.mutable_cx_data()->set_server("cx"); break;
        case request_t::START_UPDATE_REQUEST: request.set_app(nv::APP_GENERIC); break;
        case request_t::AUTH_REQUEST: {
            nv::AuthOptions* auth = request.mutable_auth();
            auth->set_origin(nv::APP_LINUX_FACE);
            auth->set_pid(1);
            auth->set_user("user");
            auth->set_password("password");
            break;
        }
        case request_t::CHECK_TOKEN_REQUEST:
        case request_t::REVOKE_TOKEN_REQUEST:
        case request_t::STOP_GLINT_REQUEST: request.set_token("t"); break;
        default: break;
        }
        return request;
    }

    // What the step made happen against what the model says it should.
    void check(bool hubd_pushed)
    {
        if (hubd_pushed) {
            model->changes(changes);
        } else {
            // Only the client's own entries change the session's list.
            std::vector<std::string> own;
            for (const auto& change : changes) {
                FUZZ_CHECK(change.message.tag() == reply_t::APPINFO_NOTIFICATION);
                own.push_back(own_change(change.message.appinfo(0)));
            }
            FUZZ_CHECK(own == model->own_changes);
        }
        if (!client_gone) {
            // Replies still queued when the link fails die with it.
            fuzz::check_frames<reply_t>(fuzz::reparsed<reply_t>(client->frames()), model->client_out, "client's frames",
                                        model->ended_now);
            FUZZ_CHECK(client->ended() == !model->open());
        }
        fuzz::check_same<request_t>(fuzz::reparsed<request_t>(hubd.frames()), model->hubd_out, "requests to HubD");
        std::vector<std::string> calls;
        for (; monitor.made < monitor.calls.size(); ++monitor.made) {
            const auto& call = monitor.calls[monitor.made];
            calls.push_back(monitor_call(call.sifter, call.app, call.uid));
        }
        FUZZ_CHECK(calls == model->monitor_out);
        if (model->ended_now) {
            FUZZ_CHECK(ends.size() == 1);
            FUZZ_CHECK(ends[0] == nv::make_error_code(*model->end));
            FUZZ_CHECK(!connection);
        } else {
            FUZZ_CHECK(ends.size() == (model->open() ? 0u : 1u));
        }
        FUZZ_CHECK(connector_ends.empty());
    }

    // The end of the run: the session stops the connection or drops it.
    void finish(bool stop)
    {
        if (connection) {
            model->begin_step();
            changes.clear();
            if (stop) {
                connection->close();
                model->stopped();
            } else {
                connection.reset();
            }
            fuzz::run_ready(io);
            std::vector<std::string> own;
            for (const auto& change : changes)
                own.push_back(own_change(change.message.appinfo(0)));
            FUZZ_CHECK(own == model->own_changes);
            FUZZ_CHECK(ends.empty());
            if (!client_gone) {
                FUZZ_CHECK(client->frames().empty());
                FUZZ_CHECK(client->ended());
            }
        }
        // The session's list holds HubD's entries and what is still
        // registered: nothing of a client that has gone or was stopped.
        const auto list = app_hub.appinfo_list();
        FUZZ_CHECK(static_cast<size_t>(list.size()) ==
                   static_cast<size_t>(store.appinfo().size()) + model->own_entries().size());
    }

    boost::asio::io_context io;
    fuzz::endpoint_t hubd{io};
    std::vector<boost::system::error_code> connector_ends;
    std::shared_ptr<sn_public_connector_t> connector = sn_public_connector_t::create(
        hubd.local(), [this](const boost::system::error_code& ec) { connector_ends.push_back(ec); });
    sn_store_t store;
    sn_app_hub_t app_hub{store.appinfo(), store.appinfo_changed};
    sn_prb_stat_accumulator_t accumulator{io};
    sn_stat_hub_t stat_hub{store.stat_received, accumulator};
    sn_public_notices_t notices{store, app_hub, stat_hub};
    fake_monitor_t monitor;
    std::vector<boost::signals2::scoped_connection> signals;
    std::vector<change_t> changes;
    std::unique_ptr<fuzz::endpoint_t> client;
    bool client_gone = false;
    std::optional<model_t> model;
    std::vector<boost::system::error_code> ends;
    std::unique_ptr<sn_public_connection_t> connection;
    uint32_t answers = 0;
    uint32_t tools = 0; // registrations in bursts, each with a pid of its own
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
    rig_t rig(flags & 1, flags & 4);
    for (size_t steps = 0; steps < max_steps && !in.empty(); ++steps)
        rig.step(in);
    rig.finish(flags & 2);
    return 0;
}
