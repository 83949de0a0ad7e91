// The session root in-process, built as the entry builds it against a fake
// HubD public socket and a master link, with clients of its real ".public"
// and ".admin" sockets played by a script: clients connect, subscribe,
// register themselves, ask, stop reading, close or vanish, while HubD pushes
// its state and answers the relayed requests or not.
//
// A model of the session predicts, step by step, what every client that
// still reads gets (the immediate sends of its subscriptions, the changes
// of the store and of the session's own application information after
// them, its answers and refusals, a relayed reply shared by every client
// waiting for it), the requests relayed to HubD, the lists of the session's
// own application information sent to the master (check_lists: the latest,
// and every exit in the first list that goes after it), and which clients
// end with what result code: each end writes the root's one line for it, and
// the registrations it still holds leave the session's list then: an entry
// is held by the client that registered it last, and another client's end
// leaves it alone. Nothing reaches a client after it has gone, and at the
// end the session stops and goes without leaving a socket, a descriptor or
// its work directory behind. A registration with a field no schema names,
// at any depth, ends its client with 24. The clients are root here, so the
// per-user quotas do not apply, and the session's budget (128 MiB) is out of
// reach of a dozen clients: the user sockets' tests show both. Every reply,
// and the notification each SUBSCRIBE_* sends at once (one per request
// where the subscription takes one), is an answer; a change of the latest
// state of something (a record of the list, a configuration, the maps, the
// update information) is a state, which a newer one of the same replaces
// while it waits; statistics, incidents and a record's exit are events, the
// exit superseding its record. The check takes a client's frames as its
// link may make them of what the model sent (fuzz::check_frames).
//
// Input: steps of an op byte and its operands:
//   0  a client connects to ".public"
//   1  a client connects to ".admin"
//   2  a client sends a request: which client, which request, its values
//      (public 11 and admin 2: a frame of a shape that costs far more
//      parsed than on the wire, or a byte that is no request)
//   3  a client closes: which client
//   4  a client stops reading for good: which client
//   5  HubD pushes a notification: kind byte and its values (for the
//      application information, a count byte whose bit 2 makes each record
//      an exit)
//   6  HubD answers: which waiting request, and a flags byte (1: error)

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <google/protobuf/unknown_field_set.h>

#include "cf_log.h"
#include "fuzz_support.h"
#include "generic_appinfo.pb.h"
#include "hubd_admin_ipc.pb.h"
#include "hubd_public_ipc.pb.h"
#include "nv_test_files.h"
#include "sn_fork_ipc.pb.h"
#include "sn_master_connector.h"
#include "sn_session.h"
#include "sn_timings.h"

namespace {

using request_t = nv::Public2HubdMessage;
using reply_t = nv::Hubd2PublicMessage;
using admin_request_t = nv::Admin2HubdMessage;
using admin_reply_t = nv::Hubd2AdminMessage;
using fuzz::cursor_t;

using appinfo_list_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;

constexpr size_t max_steps = 128;
constexpr size_t max_clients = 12;
// The subscriptions a session sends HubD at once: one per application with
// a configuration, then the maps, application information, incidents,
// statistics, update.
constexpr size_t extra_subscriptions = 5;

// Set up once: where the session's work directory lands and where HubD
// listens.
std::string scratch;
std::string work_dir;
std::string hubd_path;
int hubd_listener = -1;

// The root's line for each client that ends: "<name>: <text>".
std::vector<std::string> root_lines;

using fuzz::bytes_of;

template <class Message, class Tag> Message tagged(Tag tag)
{
    Message message;
    message.set_tag(tag);
    return message;
}

nv::Error error_of(nv::ErrorCode code)
{
    nv::Error error;
    error.set_code(code);
    return error;
}

// Entries withdrawn are stamped with the time they went: a value the model
// cannot know, so every stamp is made 1 before lists are compared.
void unstamp(google::protobuf::RepeatedPtrField<nv::AppInfo>& list)
{
    for (auto& info : list)
        if (info.has_exit_time())
            info.set_exit_time(1);
}

std::vector<std::string> unstamped_replies(const std::vector<std::string>& bodies)
{
    std::vector<std::string> all;
    for (const auto& body : bodies) {
        reply_t message;
        FUZZ_CHECK(message.ParseFromString(body));
        unstamp(*message.mutable_appinfo());
        all.push_back(bytes_of(message));
    }
    return all;
}

nv::AppInfo gone_entry(nv::Application app, int32_t pid)
{
    nv::AppInfo info;
    info.set_app(app);
    info.set_pid(pid);
    info.set_exit_time(1);
    info.set_exit_code(nv::EC_LINK_DISCONNECTED);
    return info;
}

template <class List> nv::Application pick(const List& list, uint8_t byte) { return list[byte % list.size()]; }

// Configurations HubD pushes and clients ask for: of programs the session
// does not run (and the console tool, which has none).
constexpr std::array<nv::Application, 3> pushed_configs = {nv::APP_HUBD, nv::APP_REFRESHER, nv::APP_CXAGENT};
constexpr std::array<nv::Application, 4> asked_configs = {nv::APP_HUBD, nv::APP_REFRESHER, nv::APP_CXAGENT,
                                                          nv::APP_CONSOLE_TOOL};
// HubD's application information and statistics: entries the store keeps,
// and a front end's and the session's own Sifter's, which it drops.
constexpr std::array<nv::Application, 5> info_apps = {nv::APP_HUBD, nv::APP_REFRESHER, nv::APP_NET_PROBER,
                                                      nv::APP_LINUX_FACE, nv::APP_SIFTER};
constexpr std::array<nv::Application, 3> stat_apps = {nv::APP_HUBD, nv::APP_NET_PROBER, nv::APP_SIFTER};
constexpr std::array<nv::Application, 2> own_apps = {nv::APP_LINUX_FACE, nv::APP_CONSOLE_TOOL};

bool kept_by_store(nv::Application app) { return app != nv::APP_LINUX_FACE && app != nv::APP_SIFTER; }

nv::LexMap lexmap(const std::string& key)
{
    nv::LexMap map;
    auto* option = map.add_option();
    option->set_key(key);
    option->mutable_value()->add_item("1");
    return map;
}

size_t open_descriptors()
{
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return count;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// --- The model ---

struct client_t {
    bool is_public = true;
    std::unique_ptr<fuzz::endpoint_t> end;
    bool open = true;                        // the session serves it
    bool deaf = false;                       // reads no more: what it is sent stays unread
    bool gone = false;                       // its end is closed
    bool ended_now = false;                  // the session ended it in this step
    std::vector<fuzz::expected_frame_t> out; // what it should get in this step

    std::set<nv::Application> config_apps;
    bool lexmap_subscribed = false;
    std::array<bool, 3> lexmap_flags{};
    bool appinfo_subscribed = false;
    bool incidents_subscribed = false;
    bool stat_subscribed = false;
    bool update_subscribed = false;
    std::set<std::pair<nv::Application, int32_t>> registered;
};

enum class relay_t { system_hash, start_glint };

class model_t {
public:
    std::vector<client_t> clients;
    std::vector<std::string> hubd_out;
    // The session's lists as its hub announced them in this step.
    std::vector<appinfo_list_t> master_out;
    std::multiset<std::string> ends; // the texts of the root's lines

    void begin_step()
    {
        for (auto& client : clients) {
            client.out.clear();
            client.ended_now = false;
        }
        hubd_out.clear();
        master_out.clear();
        ends.clear();
    }

    // --- Clients ---

    void public_request(size_t index, const request_t& m)
    {
        client_t& c = clients[index];
        switch (m.tag()) {
        case request_t::SUBSCRIBE_TO_CONFIG:
            if (!sn_app_has_config(m.app()))
                return finish(index, nv::make_error_code(nv::EC_INVALID_ARGUMENT));
            c.config_apps.insert(m.app());
            // Its answer, for every request, repeated or not.
            if (const auto found = configs.find(m.app()); found != configs.end()) {
                reply_t reply = tagged<reply_t>(reply_t::CONFIG_NOTIFICATION);
                reply.set_config_revision(found->second.first);
                *reply.mutable_config() = found->second.second;
                deliver(c, reply);
            }
            break;
        case request_t::SUBSCRIBE_TO_LEXMAP:
            c.lexmap_subscribed = true;
            c.lexmap_flags = {m.active(), m.hardcoded(), m.master()};
            if (maps)
                deliver(c, maps_reply(reply_t::LEXMAP_NOTIFICATION, c.lexmap_flags));
            break;
        case request_t::SUBSCRIBE_TO_APPINFO:
            if (!std::exchange(c.appinfo_subscribed, true)) {
                reply_t reply = tagged<reply_t>(reply_t::APPINFO_NOTIFICATION);
                for (const auto& entry : hubd_appinfo)
                    *reply.add_appinfo() = entry;
                for (const auto& entry : own)
                    *reply.add_appinfo() = entry;
                if (reply.appinfo_size() != 0)
                    deliver(c, reply);
            }
            break;
        case request_t::SUBSCRIBE_TO_INCIDENTS: c.incidents_subscribed = true; break;
        case request_t::SUBSCRIBE_TO_STAT: c.stat_subscribed = true; break;
        case request_t::SUBSCRIBE_TO_UPDATE:
            if (!std::exchange(c.update_subscribed, true) && update) {
                reply_t reply = tagged<reply_t>(reply_t::UPDATE_NOTIFICATION);
                *reply.mutable_update_info() = *update;
                deliver(c, reply);
            }
            break;
        case request_t::MY_APPINFO_NOTIFICATION: {
            // The clients connect as the target's own user: root, or the
            // process itself.
            const nv::AppInfo& info = m.appinfo();
            // Unknown fields at any depth: dropping them changes the bytes.
            nv::AppInfo known = info;
            known.DiscardUnknownFields();
            if (known.SerializePartialAsString() != info.SerializePartialAsString())
                return finish(index, nv::make_error_code(nv::EC_PERMISSION_DENIED));
            c.registered.emplace(info.app(), info.pid());
            holders[{info.app(), info.pid()}] = index;
            register_entry(info);
            break;
        }
        case request_t::GET_CONFIG_REQUEST: {
            reply_t reply = tagged<reply_t>(reply_t::GET_CONFIG_RESPONSE);
            if (!sn_app_has_config(m.app())) {
                *reply.mutable_error() = error_of(nv::EC_INVALID_ARGUMENT);
            } else if (const auto found = configs.find(m.app()); found != configs.end()) {
                reply.set_config_revision(found->second.first);
                *reply.mutable_config() = found->second.second;
            } else {
                return finish(index, nv::make_error_code(nv::EC_NOT_READY));
            }
            deliver(c, reply);
            break;
        }
        case request_t::GET_LEXMAP_REQUEST:
            if (!maps)
                return finish(index, nv::make_error_code(nv::EC_NOT_READY));
            deliver(c, maps_reply(reply_t::GET_LEXMAP_RESPONSE, {m.active(), m.hardcoded(), m.master()}));
            break;
        case request_t::GET_SYSTEM_HASH_REQUEST:
            if (hash_waiters.empty())
                relay(relay_t::system_hash);
            hash_waiters.push_back(index);
            break;
        case request_t::START_GLINT_REQUEST:
            relay(relay_t::start_glint);
            glint_waiters.push_back(index);
            break;
        default: return finish(index, nv::make_error_code(nv::EC_UNEXPECTED_MESSAGE));
        }
    }

    void admin_request(size_t index, const admin_request_t& m)
    {
        client_t& c = clients[index];
        switch (m.tag()) {
        case admin_request_t::GET_LEXMAP_REQUEST: {
            if (!maps)
                return finish(index, nv::make_error_code(nv::EC_NOT_READY));
            admin_reply_t reply = tagged<admin_reply_t>(admin_reply_t::GET_LEXMAP_RESPONSE);
            if (m.active())
                *reply.mutable_active_map() = (*maps)[0];
            if (m.hardcoded())
                *reply.mutable_hardcoded_map() = (*maps)[1];
            if (m.master())
                *reply.mutable_master_map() = (*maps)[2];
            deliver(c, reply);
            break;
        }
        case admin_request_t::SET_LEXMAP_REQUEST: {
            admin_reply_t reply = tagged<admin_reply_t>(admin_reply_t::SET_LEXMAP_RESPONSE);
            *reply.mutable_error() = error_of(nv::EC_PERMISSION_DENIED);
            deliver(c, reply);
            break;
        }
        default: return finish(index, nv::make_error_code(nv::EC_UNEXPECTED_MESSAGE));
        }
    }

    // A frame that is no message of the protocol.
    void garbage(size_t index) { finish(index, nv::make_error_code(nv::EC_BAD_MESSAGE_FORMAT)); }

    // The client closed its end; one that left something unread resets the
    // link rather than ending it, which the session takes as the same.
    void closed(size_t index)
    {
        if (clients[index].open)
            finish(index, nv::make_error_code(nv::EC_LINK_DISCONNECTED));
    }

    // The session stops: every client it still serves is closed, public
    // ones first, each in order of acceptance; nothing is reported.
    void stopped()
    {
        for (const bool is_public : {true, false}) {
            for (size_t i = 0; i < clients.size(); ++i) {
                if (clients[i].is_public == is_public && clients[i].open) {
                    clients[i].open = false;
                    clients[i].ended_now = true;
                    release(clients[i]);
                }
            }
        }
    }

    // --- HubD ---

    void config(uint32_t revision, const nv::AppConfig& config)
    {
        configs[config.app()] = {revision, config};
        reply_t reply = tagged<reply_t>(reply_t::CONFIG_NOTIFICATION);
        reply.set_config_revision(revision);
        *reply.mutable_config() = config;
        for (auto& c : clients)
            if (c.config_apps.count(config.app()))
                deliver_state(c, reply, config_key(config.app()));
    }

    void lexmaps(const std::array<nv::LexMap, 3>& pushed)
    {
        maps = pushed;
        for (auto& c : clients)
            if (c.lexmap_subscribed)
                deliver_state(c, maps_reply(reply_t::LEXMAP_NOTIFICATION, c.lexmap_flags), "maps");
    }

    void appinfo(const std::vector<nv::AppInfo>& entries)
    {
        for (const auto& entry : entries) {
            if (!kept_by_store(entry.app()))
                continue;
            auto known = std::find_if(hubd_appinfo.begin(), hubd_appinfo.end(),
                                      [&](const nv::AppInfo& e) { return e.app() == entry.app(); });
            if (known == hubd_appinfo.end())
                hubd_appinfo.push_back(entry);
            else
                *known = entry;
            announce(entry);
        }
    }

    void incidents(const reply_t& pushed)
    {
        for (auto& c : clients)
            if (c.incidents_subscribed)
                deliver_event(c, pushed);
    }

    void stat(const std::vector<nv::AppStat>& entries)
    {
        for (const auto& entry : entries) {
            if (entry.app() == nv::APP_SIFTER)
                continue;
            reply_t reply = tagged<reply_t>(reply_t::STAT_NOTIFICATION);
            *reply.add_stat() = entry;
            // Counts over a period: each one goes.
            for (auto& c : clients)
                if (c.stat_subscribed)
                    deliver_event(c, reply);
        }
    }

    void update_info(const nv::UpdateInfo& info)
    {
        update = info;
        reply_t reply = tagged<reply_t>(reply_t::UPDATE_NOTIFICATION);
        *reply.mutable_update_info() = info;
        for (auto& c : clients)
            if (c.update_subscribed)
                deliver_state(c, reply, "update");
    }

    const std::vector<relay_t>& outstanding() const { return waiting_at_hubd; }

    void hubd_answered(size_t index, const reply_t& reply)
    {
        const relay_t kind = waiting_at_hubd[index];
        waiting_at_hubd.erase(waiting_at_hubd.begin() + static_cast<long>(index));
        if (kind == relay_t::system_hash) {
            reply_t answer = tagged<reply_t>(reply_t::GET_SYSTEM_HASH_RESPONSE);
            answer.set_system_hash(reply.system_hash());
            for (const size_t waiter : std::exchange(hash_waiters, {}))
                deliver(clients[waiter], answer);
        } else {
            FUZZ_CHECK(!glint_waiters.empty());
            const size_t waiter = glint_waiters.front();
            glint_waiters.pop_front();
            reply_t answer = tagged<reply_t>(reply_t::START_GLINT_RESPONSE);
            if (reply.has_error())
                *answer.mutable_error() = reply.error();
            deliver(clients[waiter], answer);
        }
    }

    const std::vector<nv::AppInfo>& own_entries() const { return own; }

private:
    // A reply, or what a subscription sends at once: in order, behind the
    // states waiting.
    template <class Reply> void deliver(client_t& c, const Reply& reply)
    {
        if (c.open)
            c.out.push_back(fuzz::answer_frame(bytes_of(reply)));
    }
    // News nobody asked for, which may pass the states waiting; with
    // `supersedes`, the newest form of that key's state.
    void deliver_event(client_t& c, const reply_t& reply, std::optional<std::string> supersedes = {})
    {
        if (c.open)
            c.out.push_back(fuzz::event_frame(bytes_of(reply), std::move(supersedes)));
    }
    // A notification that is the latest state of `key`: a newer one takes
    // its place while it waits.
    void deliver_state(client_t& c, const reply_t& reply, const std::string& key)
    {
        if (c.open)
            c.out.push_back(fuzz::state_frame(bytes_of(reply), key));
    }
    // A record as the hub keys it: front ends by application and pid,
    // everything else by application.
    static std::string record_key(const char* kind, nv::Application app, int32_t pid)
    {
        return std::string(kind) + " " + std::to_string(app) + " " + std::to_string(sn_app_is_frontend(app) ? pid : 0);
    }
    static std::string config_key(nv::Application app) { return "config " + std::to_string(app); }

    reply_t maps_reply(reply_t::MessageTag tag, const std::array<bool, 3>& flags) const
    {
        reply_t reply = tagged<reply_t>(tag);
        if (flags[0])
            *reply.mutable_active_map() = (*maps)[0];
        if (flags[1])
            *reply.mutable_hardcoded_map() = (*maps)[1];
        if (flags[2])
            *reply.mutable_master_map() = (*maps)[2];
        return reply;
    }

    void relay(relay_t kind)
    {
        hubd_out.push_back(bytes_of(tagged<request_t>(kind == relay_t::system_hash ? request_t::GET_SYSTEM_HASH_REQUEST
                                                                                   : request_t::START_GLINT_REQUEST)));
        waiting_at_hubd.push_back(kind);
    }

    // One entry of the session's list to every client that follows them.
    void announce(const nv::AppInfo& info)
    {
        reply_t reply = tagged<reply_t>(reply_t::APPINFO_NOTIFICATION);
        *reply.add_appinfo() = info;
        const std::string key = record_key("appinfo", info.app(), info.pid());
        // An exit ends its record: an event, which drops the record's state
        // that waits.
        for (auto& c : clients) {
            if (!c.appinfo_subscribed)
                continue;
            if (info.has_exit_time())
                deliver_event(c, reply, key);
            else
                deliver_state(c, reply, key);
        }
    }

    void tell_master(const std::vector<nv::AppInfo>& list)
    {
        appinfo_list_t announced;
        for (const auto& entry : list)
            *announced.Add() = entry;
        master_out.push_back(std::move(announced));
    }

    // The session keeps one entry per front end and pid: a new one is
    // added, a different one replaces it, an equal one changes nothing.
    void register_entry(const nv::AppInfo& info)
    {
        auto known = std::find_if(own.begin(), own.end(),
                                  [&](const nv::AppInfo& e) { return e.app() == info.app() && e.pid() == info.pid(); });
        if (known != own.end() && bytes_of(*known) == bytes_of(info))
            return;
        if (known == own.end())
            own.push_back(info);
        else
            *known = info;
        announce(info);
        tell_master(own);
    }

    // A client's entries that it still holds leave the list, in ascending
    // order, each told as ended first.
    void release(client_t& c)
    {
        const auto index = static_cast<size_t>(&c - clients.data());
        for (const auto& key : std::exchange(c.registered, {})) {
            const auto holder = holders.find(key);
            if (holder == holders.end() || holder->second != index)
                continue;
            holders.erase(holder);
            const nv::Application app = key.first;
            const int32_t pid = key.second;
            auto known = std::find_if(own.begin(), own.end(),
                                      [&](const nv::AppInfo& e) { return e.app() == app && e.pid() == pid; });
            if (known != own.end())
                own.erase(known);
            const nv::AppInfo gone = gone_entry(app, pid);
            announce(gone);
            std::vector<nv::AppInfo> with_exit = own;
            with_exit.push_back(gone);
            tell_master(with_exit);
            tell_master(own);
        }
    }

    void finish(size_t index, const boost::system::error_code& ec)
    {
        client_t& c = clients[index];
        c.open = false;
        c.ended_now = true;
        release(c);
        ends.insert(ec.message());
    }

    std::map<nv::Application, std::pair<uint32_t, nv::AppConfig>> configs;
    std::optional<std::array<nv::LexMap, 3>> maps;
    std::vector<nv::AppInfo> hubd_appinfo;
    std::optional<nv::UpdateInfo> update;
    std::vector<nv::AppInfo> own;
    // The client that holds each registered entry.
    std::map<std::pair<nv::Application, int32_t>, size_t> holders;
    std::vector<size_t> hash_waiters;
    std::deque<size_t> glint_waiters;
    std::vector<relay_t> waiting_at_hubd;
};

// --- The lists to the master ---

// A record's key in the session's list: its application, and its pid for
// front ends.
std::pair<uint32_t, int32_t> list_key(const nv::AppInfo& info)
{
    return {static_cast<uint32_t>(info.app()), sn_app_is_frontend(info.app()) ? info.pid() : 0};
}

std::string show_list(const appinfo_list_t& list)
{
    nv::Hubd2PublicMessage shown;
    *shown.mutable_appinfo() = list;
    return shown.ShortDebugString();
}

// A list the master got: its entries, and the places of the exits the
// session added to it.
struct received_list_t {
    appinfo_list_t entries;
    std::vector<uint32_t> exits;
};

std::string show_received(const received_list_t& list)
{
    std::string exits;
    for (const uint32_t place : list.exits)
        exits += " " + std::to_string(place);
    return show_list(list.entries) + " exits at" + exits;
}

// What tells one exit from another in the lists announced one after another.
std::string exit_stamp(const nv::AppInfo& info)
{
    return std::to_string(info.app()) + ":" + std::to_string(info.pid()) + "@" + std::to_string(info.exit_time()) +
           "!" + std::to_string(info.exit_code());
}

// `records` with `exits` (in the order announced) added: each exit just
// before the record of its key, or after the rest when there is none; the
// last exit of a key that is that record itself is not added.
received_list_t with_exits(const appinfo_list_t& records, const std::vector<nv::AppInfo>& exits)
{
    std::map<std::pair<uint32_t, int32_t>, std::vector<size_t>> of_key;
    for (size_t i = 0; i < exits.size(); ++i)
        of_key[list_key(exits[i])].push_back(i);
    received_list_t list;
    std::vector<bool> placed(exits.size());
    const auto add = [&](const nv::AppInfo& info, bool exit) {
        if (exit)
            list.exits.push_back(static_cast<uint32_t>(list.entries.size()));
        *list.entries.Add() = info;
    };
    for (const auto& record : records) {
        const auto found = of_key.find(list_key(record));
        if (found != of_key.end()) {
            std::vector<size_t> mine = found->second;
            of_key.erase(found);
            for (const size_t i : mine)
                placed[i] = true;
            if (record.has_exit_time() && bytes_of(exits[mine.back()]) == bytes_of(record))
                mine.pop_back();
            for (const size_t i : mine)
                add(exits[i], true);
        }
        add(record, false);
    }
    for (size_t i = 0; i < exits.size(); ++i) {
        if (!placed[i])
            add(exits[i], true);
    }
    return list;
}

// Stops the run unless the lists the master got in a step are what the
// session may make of those its hub announced in it. The pace sends the
// list as it is and lets a list between go unsent, and a list may wait for
// the link and be replaced there; but an exit (a record that newly has its
// end, against the list announced before) is a record of work done: each
// one reaches the master once, in the first list that goes after it was
// announced, as the record that list holds or added to it, and the list
// after that one goes without it. The master gets the lists in the order
// they were announced, and the latest last: the link to the master never
// fails here, and a step ends with all written. `before` is the list
// announced last in the steps before, and becomes this step's last.
void check_lists(const std::vector<received_list_t>& got, const std::vector<appinfo_list_t>& announced,
                 appinfo_list_t& before)
{
    auto fault = [&](const std::string& why) {
        std::fprintf(stderr, "lists to the master: %s\nannounced:\n", why.c_str());
        for (const auto& list : announced)
            std::fprintf(stderr, "  %s\n", show_list(list).c_str());
        std::fprintf(stderr, "received:\n");
        for (const auto& list : got)
            std::fprintf(stderr, "  %s\n", show_received(list).c_str());
        FUZZ_CHECK(!"the lists to the master are not what the session may send");
    };
    auto same = [](const received_list_t& a, const received_list_t& b) {
        return a.exits == b.exits && a.entries.size() == b.entries.size() &&
               std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(),
                          [](const auto& x, const auto& y) { return bytes_of(x) == bytes_of(y); });
    };
    // The exits, in the order announced, with the list that announced each.
    std::vector<std::pair<size_t, nv::AppInfo>> exits;
    const auto stamps = [](const appinfo_list_t& list) {
        std::set<std::string> all;
        for (const auto& info : list) {
            if (info.has_exit_time())
                all.insert(exit_stamp(info));
        }
        return all;
    };
    std::set<std::string> listed = stamps(before);
    for (size_t k = 0; k < announced.size(); ++k) {
        for (const auto& info : announced[k]) {
            if (info.has_exit_time() && !listed.count(exit_stamp(info)))
                exits.emplace_back(k, info);
        }
        listed = stamps(announced[k]);
    }
    size_t carried = 0; // the exits that have arrived
    size_t from = 0;    // the first announced list the next received may be
    for (const auto& list : got) {
        bool matched = false;
        for (size_t j = from; j < announced.size() && !matched; ++j) {
            size_t upto = carried;
            std::vector<nv::AppInfo> due;
            for (; upto < exits.size() && exits[upto].first <= j; ++upto)
                due.push_back(exits[upto].second);
            if (same(list, with_exits(announced[j], due))) {
                matched = true;
                from = j;
                carried = upto;
            }
        }
        if (!matched)
            fault(show_received(list) + " is no list announced there with the exits due");
    }
    if (carried != exits.size())
        fault("an exit never arrived");
    if (announced.empty()) {
        if (!got.empty())
            fault("a list without a change");
        return;
    }
    if (got.empty() || !same(got.back(), with_exits(announced.back(), {})))
        fault("the latest list, without exits, is not the last to arrive");
    before = announced.back();
}

// --- The run ---

class rig_t {
public:
    rig_t()
    {
        root_lines.clear();
        config.set_public_socket_path(hubd_path);
        session = std::make_unique<sn_session_t>(*io, config, *master, nullptr, sn_label_ptr_t(nullptr, nullptr));
        const int fd = ::accept4(hubd_listener, nullptr, nullptr, SOCK_CLOEXEC);
        FUZZ_CHECK(fd >= 0);
        hubd = std::make_unique<fuzz::endpoint_t>(*io, fd);
        fuzz::run_ready(*io);
        size_t subscriptions = extra_subscriptions;
        for (const auto app : values_of_applications())
            subscriptions += sn_app_has_config(app) ? 1 : 0;
        FUZZ_CHECK(hubd->frames().size() == subscriptions);
        FUZZ_CHECK(exists(work_dir + "/run/.public") && exists(work_dir + "/run/.admin"));
    }

    void play(cursor_t& in)
    {
        for (size_t steps = 0; steps < max_steps && !in.empty(); ++steps) {
            model.begin_step();
            root_lines.clear();
            const uint8_t op = in.byte() % 7;
            switch (op) {
            case 0:
            case 1: connect(op == 0); break;
            case 2: request(in); break;
            case 3: close(in.byte()); break;
            case 4: {
                client_t* c = client_at(in.byte());
                if (c)
                    c->deaf = true;
                break;
            }
            case 5: push(in); break;
            default: answer(in); break;
            }
            fuzz::run_ready(*io);
            check();
        }
    }

    // The session stops and goes, as the entry ends it.
    void finish()
    {
        model.begin_step();
        root_lines.clear();
        bool done = false;
        session->stop([&done] { done = true; });
        model.stopped();
        fuzz::run_ready(*io);
        FUZZ_CHECK(done);
        FUZZ_CHECK(!exists(work_dir + "/run/.public") && !exists(work_dir + "/run/.admin"));
        check(true);
        FUZZ_CHECK(hubd->frames().empty() && hubd->ended());
        session.reset();
        fuzz::run_ready(*io);
        FUZZ_CHECK(!exists(work_dir));
        FUZZ_CHECK(master_ends.empty());
        model.clients.clear();
        hubd.reset();
        master_end.reset();
        master.reset();
        io.reset();
        FUZZ_CHECK(open_descriptors() == descriptors);
    }

private:
    static std::vector<nv::Application> values_of_applications()
    {
        std::vector<nv::Application> apps;
        const auto* type = nv::Application_descriptor();
        for (int i = 0; i < type->value_count(); ++i)
            apps.push_back(static_cast<nv::Application>(type->value(i)->number()));
        return apps;
    }

    // Frames that cost far more parsed than on the wire, `size` picking
    // how large: a public subscription with up to a quarter of a million
    // small unknown fields (past a few hundred KiB the session walks even
    // root's frames before it parses them), or with unknown groups nested
    // as deep as the parser goes; up to 16384 empty incidents, which no
    // parse takes whole; or no request at all.
    static request_t public_shape(uint8_t shape, uint8_t size)
    {
        request_t m;
        auto* unknown = m.mutable_unknown_fields();
        switch (shape % 4) {
        case 1:
            m.set_tag(request_t::SUBSCRIBE_TO_STAT);
            for (int i = 0; i < (size + 1) * 1024; ++i)
                unknown->AddVarint(3, 1);
            break;
        case 2:
            m.set_tag(request_t::SUBSCRIBE_TO_UPDATE);
            for (int i = 0; i < size + 1; ++i) {
                google::protobuf::UnknownFieldSet* group = unknown->AddGroup(3);
                for (int level = 1; level < 100; ++level)
                    group = group->AddGroup(3);
            }
            break;
        case 3:
            m.set_tag(request_t::SUBSCRIBE_TO_INCIDENTS);
            for (int i = 0; i < (size + 1) * 64; ++i)
                m.add_incident();
            break;
        default: break;
        }
        return m;
    }
    // An admin's option map of up to 65536 empty options, or of one option
    // with as many empty items; or no request at all.
    static admin_request_t admin_shape(uint8_t shape, uint8_t size)
    {
        const int count = (size + 1) * 256;
        admin_request_t m;
        if (shape % 3 == 0)
            return m;
        m.set_tag(admin_request_t::SET_LEXMAP_REQUEST);
        nv::LexMap* map = m.mutable_lexmap();
        if (shape % 3 == 1) {
            for (int i = 0; i < count; ++i)
                map->add_option()->set_key("");
        } else {
            nv::LexOption* option = map->add_option();
            option->set_key("k");
            for (int i = 0; i < count; ++i)
                option->mutable_value()->add_item("");
        }
        return m;
    }
    // An empty message, which would make a frame of no length, is sent as
    // a byte no parse takes.
    static std::string shape_body(const google::protobuf::MessageLite& m)
    {
        return m.IsInitialized() || m.ByteSizeLong() != 0 ? m.SerializePartialAsString() : std::string("\xff", 1);
    }

    // The client a script byte names among those whose end is still open.
    client_t* client_at(uint8_t byte)
    {
        std::vector<client_t*> present;
        for (auto& c : model.clients)
            if (!c.gone)
                present.push_back(&c);
        return present.empty() ? nullptr : present[byte % present.size()];
    }

    void connect(bool is_public)
    {
        if (model.clients.size() >= max_clients)
            return;
        const int fd = nv_test::connect_to(work_dir + (is_public ? "/run/.public" : "/run/.admin"));
        FUZZ_CHECK(fd >= 0);
        client_t c;
        c.is_public = is_public;
        c.end = std::make_unique<fuzz::endpoint_t>(*io, fd);
        model.clients.push_back(std::move(c));
    }

    void request(cursor_t& in)
    {
        client_t* c = client_at(in.byte());
        const uint8_t which = in.byte();
        const uint8_t value = in.byte();
        const uint8_t more = in.byte();
        if (!c)
            return;
        const size_t index = static_cast<size_t>(c - model.clients.data());
        std::string body;
        if (c->is_public) {
            request_t m;
            switch (which % 12) {
            case 0:
                m.set_tag(request_t::SUBSCRIBE_TO_CONFIG);
                m.set_app(pick(asked_configs, value));
                break;
            case 1:
                m.set_tag(request_t::SUBSCRIBE_TO_LEXMAP);
                m.set_active(value & 1);
                m.set_hardcoded(value & 2);
                m.set_master(value & 4);
                break;
            case 2: m.set_tag(request_t::SUBSCRIBE_TO_APPINFO); break;
            case 3: m.set_tag(request_t::SUBSCRIBE_TO_INCIDENTS); break;
            case 4: m.set_tag(request_t::SUBSCRIBE_TO_STAT); break;
            case 5: m.set_tag(request_t::SUBSCRIBE_TO_UPDATE); break;
            case 6: {
                m.set_tag(request_t::MY_APPINFO_NOTIFICATION);
                nv::AppInfo* info = m.mutable_appinfo();
                info->set_app(pick(own_apps, value));
                // Root may name any process; another user only its own.
                info->set_pid(::geteuid() == 0 ? 1 + (value >> 1) % 4 : ::getpid());
                info->set_config_revision(more % 3);
                // A field no schema names, inside a known extension.
                if (more & 0x80) {
                    nv::GenericAppInfo* generic = info->MutableExtension(nv::generic_info);
                    generic->set_exe_path("/usr/bin/tool");
                    generic->set_uid(0);
                    generic->mutable_unknown_fields()->AddVarint(9, more);
                }
                break;
            }
            case 7:
                m.set_tag(request_t::GET_CONFIG_REQUEST);
                m.set_app(pick(asked_configs, value));
                break;
            case 8:
                m.set_tag(request_t::GET_LEXMAP_REQUEST);
                m.set_active(value & 1);
                m.set_hardcoded(value & 2);
                m.set_master(value & 4);
                break;
            case 9: m.set_tag(request_t::GET_SYSTEM_HASH_REQUEST); break;
            case 10: m.set_tag(request_t::START_GLINT_REQUEST); break;
            default: m = public_shape(value, more); break;
            }
            body = shape_body(m);
            if (c->open) {
                if (m.IsInitialized())
                    model.public_request(index, m);
                else
                    model.garbage(index);
            }
        } else {
            admin_request_t m;
            switch (which % 3) {
            case 0:
                m.set_tag(admin_request_t::GET_LEXMAP_REQUEST);
                m.set_active(value & 1);
                m.set_hardcoded(value & 2);
                m.set_master(value & 4);
                break;
            case 1:
                m.set_tag(admin_request_t::SET_LEXMAP_REQUEST);
                *m.mutable_lexmap() = lexmap("k" + std::to_string(value));
                break;
            default: m = admin_shape(value, more); break;
            }
            body = shape_body(m);
            if (c->open) {
                if (m.IsInitialized())
                    model.admin_request(index, m);
                else
                    model.garbage(index);
            }
        }
        c->end->send_frame(body);
    }

    void close(uint8_t byte)
    {
        client_t* c = client_at(byte);
        if (!c)
            return;
        c->end->close();
        c->gone = true;
        model.closed(static_cast<size_t>(c - model.clients.data()));
    }

    void push(cursor_t& in)
    {
        reply_t message;
        switch (in.byte() % 6) {
        case 0: {
            message.set_tag(reply_t::CONFIG_NOTIFICATION);
            message.set_config_revision(in.byte());
            message.mutable_config()->set_app(pick(pushed_configs, in.byte()));
            model.config(message.config_revision(), message.config());
            break;
        }
        case 1: {
            message.set_tag(reply_t::LEXMAP_NOTIFICATION);
            const std::array<nv::LexMap, 3> maps = {lexmap("a" + std::to_string(in.byte())),
                                                    lexmap("h" + std::to_string(in.byte())),
                                                    lexmap("m" + std::to_string(in.byte()))};
            *message.mutable_active_map() = maps[0];
            *message.mutable_hardcoded_map() = maps[1];
            *message.mutable_master_map() = maps[2];
            model.lexmaps(maps);
            break;
        }
        case 2: {
            message.set_tag(reply_t::APPINFO_NOTIFICATION);
            std::vector<nv::AppInfo> entries;
            const uint8_t count = in.byte();
            for (int n = count % 4; n > 0; --n) {
                nv::AppInfo info;
                info.set_app(pick(info_apps, in.byte()));
                info.set_pid(in.byte());
                if (count & 4) {
                    info.set_exit_time(1);
                    info.set_exit_code(nv::EC_OK);
                }
                entries.push_back(info);
                *message.add_appinfo() = info;
            }
            model.appinfo(entries);
            break;
        }
        case 3: {
            message.set_tag(reply_t::INCIDENTS_NOTIFICATION);
            for (int n = in.byte() % 3; n > 0; --n) {
                nv::NetIncident* incident = message.add_incident();
                incident->set_origin(nv::APP_NET_PROBER);
                incident->set_origin_pid(in.byte());
            }
            model.incidents(message);
            break;
        }
        case 4: {
            message.set_tag(reply_t::STAT_NOTIFICATION);
            std::vector<nv::AppStat> entries;
            for (int n = in.byte() % 3; n > 0; --n) {
                nv::AppStat stat;
                stat.set_app(pick(stat_apps, in.byte()));
                stat.set_pid(in.byte());
                entries.push_back(stat);
                *message.add_stat() = stat;
            }
            model.stat(entries);
            break;
        }
        default: {
            message.set_tag(reply_t::UPDATE_NOTIFICATION);
            message.mutable_update_info()->set_use_global_system(true);
            message.mutable_update_info()->set_next_update_time(in.byte());
            model.update_info(message.update_info());
            break;
        }
        }
        hubd->send_frame(bytes_of(message));
    }

    void answer(cursor_t& in)
    {
        const uint8_t which = in.byte();
        const uint8_t flags = in.byte();
        const auto& waiting = model.outstanding();
        if (waiting.empty())
            return;
        const size_t index = which % waiting.size();
        reply_t reply;
        if (waiting[index] == relay_t::system_hash) {
            reply.set_tag(reply_t::GET_SYSTEM_HASH_RESPONSE);
            reply.set_system_hash("hash-" + std::to_string(++answers));
        } else {
            reply.set_tag(reply_t::START_GLINT_RESPONSE);
        }
        if (flags & 1)
            *reply.mutable_error() = error_of(nv::EC_NOT_READY);
        model.hubd_answered(index, reply);
        hubd->send_frame(bytes_of(reply));
    }

    // What the step made happen against what the model says it should.
    void check(bool stopping = false)
    {
        for (auto& c : model.clients) {
            if (c.gone || c.deaf)
                continue;
            // Replies still queued when a link fails die with it.
            const auto got =
                c.is_public ? unstamped_replies(c.end->frames()) : fuzz::reparsed<admin_reply_t>(c.end->frames());
            if (c.is_public)
                fuzz::check_frames<reply_t>(got, c.out, "a public client's frames", c.ended_now);
            else
                fuzz::check_frames<admin_reply_t>(got, c.out, "an admin client's frames", c.ended_now);
            FUZZ_CHECK(c.end->ended() == !c.open);
        }
        fuzz::check_same<request_t>(fuzz::reparsed<request_t>(hubd->frames()), model.hubd_out, "requests to HubD");
        std::vector<received_list_t> lists;
        for (const auto& body : master_end->frames()) {
            sn::ForkMessage message;
            FUZZ_CHECK(message.ParseFromString(body) && message.has_appinfo());
            // The clients are root's, no stranger's, where the target runs
            // as root.
            FUZZ_CHECK(::geteuid() != 0 || message.appinfo().stranger_size() == 0);
            unstamp(*message.mutable_appinfo()->mutable_appinfo());
            const auto& exits = message.appinfo().exit();
            lists.push_back({std::move(*message.mutable_appinfo()->mutable_appinfo()), {exits.begin(), exits.end()}});
        }
        check_lists(lists, model.master_out, last_announced);
        // One line of the root for each client that ended, none for those
        // the session stops.
        const std::multiset<std::string> texts(root_lines.begin(), root_lines.end());
        const std::multiset<std::string> want = stopping ? std::multiset<std::string>() : model.ends;
        if (texts != want) {
            std::fprintf(stderr, "the root's lines differ\ngot:\n");
            for (const auto& text : texts)
                std::fprintf(stderr, "  %s\n", text.c_str());
            std::fprintf(stderr, "want:\n");
            for (const auto& text : want)
                std::fprintf(stderr, "  %s\n", text.c_str());
            FUZZ_CHECK(!"the root's lines differ");
        }
    }

    const size_t descriptors = open_descriptors();
    // The list the hub announced last, in the steps before.
    appinfo_list_t last_announced;
    std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>();
    nv::SessionConfig config;
    std::unique_ptr<fuzz::endpoint_t> master_end = std::make_unique<fuzz::endpoint_t>(*io);
    std::vector<boost::system::error_code> master_ends;
    std::shared_ptr<sn_master_connector_t> master = sn_master_connector_t::create(
        master_end->local(), [this](const boost::system::error_code& ec) { master_ends.push_back(ec); });
    std::unique_ptr<sn_session_t> session;
    std::unique_ptr<fuzz::endpoint_t> hubd;
    model_t model;
    uint32_t answers = 0;
};

// "<name>: <text>" of a client of either socket, where the name is the
// kind and an address and the text has no ": " of its own (the tie's
// refusals name the request between the two).
void watch_line(int level, const std::string& text)
{
    if (level != cf_debug)
        return;
    for (const char* kind : {"Public 0x", "Admin 0x"}) {
        if (text.rfind(kind, 0) != 0)
            continue;
        const size_t colon = text.find(": ");
        if (colon != std::string::npos && text.find(": ", colon + 2) == std::string::npos)
            root_lines.push_back(text.substr(colon + 2));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log(watch_line);
    // Every list goes to the master at once, as the model tells them:
    // pacing has tests of its own, and a step waits for no window's end.
    sn_timings().report_interval = {};
    sn_timings().report_rate = UINT64_MAX;
    sn_timings().stranger_report_interval = {};
    scratch = fuzz::scratch_dir("session-clients-fuzz");
    // The work directory lands in a temporary directory of the target's own.
    const std::string temp = scratch + "/tmp";
    FUZZ_CHECK(::mkdir(temp.c_str(), 0700) == 0);
    ::setenv("TMPDIR", temp.c_str(), 1);
    struct stat st {};
    FUZZ_CHECK(::stat("/proc/self/ns/mnt", &st) == 0);
    work_dir = temp + "/nvr-" + std::to_string(st.st_ino);

    hubd_path = scratch + "/hubd-public";
    hubd_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    FUZZ_CHECK(hubd_listener >= 0 && hubd_path.size() < sizeof address.sun_path);
    hubd_path.copy(address.sun_path, hubd_path.size());
    FUZZ_CHECK(::bind(hubd_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    FUZZ_CHECK(::listen(hubd_listener, 16) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cursor_t in(data, size);
    rig_t rig;
    rig.play(in);
    rig.finish();
    return 0;
}
