#pragma once
// A session process's one link to HubD's public socket: subscribes to HubD's
// state, hands each notification to its callback, and relays requests of the
// session's clients, matching HubD's replies to the waiting callers.
//
// Replies name no request, so each kind is matched by one rule:
// - queued: every call sends; each reply answers the oldest waiting caller;
// - shared: a call sends only when nobody of its kind waits; one reply
//   answers every waiting caller;
// - in turn: only the oldest call has its request out; its reply answers it
//   and sends the next one's request.
// A reply that lacks what its kind requires, or that nobody waits for, fails
// the link with EC_PROTOCOL_VIOLATION. Callbacks left waiting when the link
// fails are destroyed uncalled with the connector; so is the callback of a
// request too large for the link, which never leaves.
//
// The requests come from clients anyone may run, and the link's failure ends
// the session: a relay that would hold too much is refused (a thrown
// EC_LIMIT_REACHED, which ends the asking client's connection), never
// queued past what the link takes.
//
// Tokens and passwords travel through here: log lines name the tag (and the
// application where there is one), never a message's contents.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "hubd_public_ipc.pb.h"
#include "sn_link.h"

class sn_store_t;

class sn_public_connector_t
    : public sn_typed_link_t<sn_public_connector_t, nv::Hubd2PublicMessage, nv::Public2HubdMessage> {
public:
    // Present whenever the client gave one, even empty.
    using token_t = std::optional<std::string>;
    using app_list_t = std::vector<nv::Application>;
    using appinfo_list_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;
    using incident_list_t = google::protobuf::RepeatedPtrField<nv::NetIncident>;
    using stat_list_t = google::protobuf::RepeatedPtrField<nv::AppStat>;

    using config_callback_t = std::function<void(uint32_t revision, nv::AppConfig config)>;
    using lexmap_callback_t = std::function<void(nv::LexMap active, nv::LexMap hardcoded, nv::LexMap master)>;
    using appinfo_callback_t = std::function<void(appinfo_list_t appinfo)>;
    using incidents_callback_t = std::function<void(incident_list_t incidents)>;
    using stat_callback_t = std::function<void(stat_list_t stat)>;
    using update_callback_t = std::function<void(nv::UpdateInfo info)>;

    // Each relay callback receives the reply's error, or an Error without a
    // code when the reply has none, then the reply's payload (its default
    // when absent).
    using result_callback_t = std::function<void(nv::Error error)>;
    using socket_path_callback_t = std::function<void(nv::Error error, std::string socket_path)>;
    using certificate_callback_t = std::function<void(nv::Error error, std::string certificate)>;
    using system_hash_callback_t = std::function<void(std::string system_hash)>;
    using set_config_callback_t = std::function<void(nv::Error error, nv::Application app)>;
    using set_lexmap_callback_t = std::function<void(nv::Error error, nv::SetOptionResult result)>;
    using start_update_callback_t = std::function<void(nv::Error error, uint32_t attempt_id)>;
    using check_token_callback_t = std::function<void(nv::Error error, std::string token, nv::TokenPassport passport)>;
    using auth_callback_t = std::function<void(nv::Error error, std::string token)>;

    // create(connected socket, error callback)

    // Subscriptions: one request each (one per application for the
    // configurations); HubD then pushes notifications. The first
    // configuration callback stays; the others replace earlier ones.
    void subscribe_to_config(const app_list_t& apps, config_callback_t callback);
    void subscribe_to_lexmap(lexmap_callback_t callback);
    void subscribe_to_appinfo(appinfo_callback_t callback);
    void subscribe_to_incidents(incidents_callback_t callback);
    void subscribe_to_stat(stat_callback_t callback);
    void subscribe_to_update(update_callback_t callback);

    // Shared.
    void get_cxagent(socket_path_callback_t callback);
    void get_certificate(certificate_callback_t callback);
    void get_system_hash(system_hash_callback_t callback);
    // Queued.
    void set_config(nv::AppConfig config, token_t token, set_config_callback_t callback);
    void start_glint(result_callback_t callback);
    void stop_glint(token_t token, result_callback_t callback);
    void start_sluice(result_callback_t callback);
    void stop_sluice(token_t token, result_callback_t callback);
    void set_lexmap(nv::LexMap lexmap, token_t token, set_lexmap_callback_t callback);
    void start_update(nv::Application app, std::optional<std::string> from, start_update_callback_t callback);
    void stop_update(result_callback_t callback);
    void check_token(std::string token, check_token_callback_t callback);
    void revoke_token(std::string token, result_callback_t callback);
    // In turn.
    void connect_to_cx(nv::CXConnection settings, token_t token, result_callback_t callback);
    void disconnect_from_cx(token_t token, result_callback_t callback);
    void auth(nv::AuthOptions options, auth_callback_t callback);

    std::string peer() const { return "Public"; }
    static const std::vector<handler_t> handlers;

    // Callers of one kind waiting for HubD. Each client has a bound of its
    // own; this one bounds what clients that have gone leave behind while
    // HubD does not answer.
    static constexpr size_t max_waiting = 1024;
    // Bytes of requests that wait for their turn: the settings and options
    // of a few tools, far below what a burst of them could make the session
    // hold.
    static constexpr uint64_t max_waiting_in_turn = uint64_t{4} << 20;

private:
    friend base_t;
    using base_t::base_t;
    using message_t = nv::Hubd2PublicMessage;
    using request_t = nv::Public2HubdMessage;

    struct connect_entry_t {
        nv::CXConnection settings;
        token_t token;
        result_callback_t callback;
        uint64_t bytes() const { return settings.ByteSizeLong() + (token ? token->size() : 0); }
    };
    struct disconnect_entry_t {
        token_t token;
        result_callback_t callback;
        uint64_t bytes() const { return token ? token->size() : 0; }
    };
    struct auth_entry_t {
        nv::AuthOptions options;
        auth_callback_t callback;
        uint64_t bytes() const { return options.ByteSizeLong(); }
    };

    // Throws EC_LIMIT_REACHED unless one more caller may wait behind
    // `waiting` others.
    static void admit(size_t waiting);
    // The same, and unless the link takes `request` now without holding more
    // than half of what it may: the rest stays for the session's own
    // requests.
    void admit(size_t waiting, const request_t& request);
    // Admits and sends a request whose caller then waits in `callbacks`.
    template <class Callback>
    void send_queued(std::deque<Callback>& callbacks, const request_t& request, Callback callback);

    // "Public <-- <tag> <application>" and the request queued. Each sender
    // is false for a request too large for the link, which is dropped.
    bool send_for_app(const request_t& request);
    bool send_tag(request_t::MessageTag tag);
    bool send_entry(const connect_entry_t& entry);
    bool send_entry(const disconnect_entry_t& entry);
    bool send_entry(const auth_entry_t& entry);
    template <class Callback>
    void send_shared(std::vector<Callback>& waiters, request_t::MessageTag tag, Callback callback);
    template <class Entry> void send_in_turn(std::deque<Entry>& queue, Entry entry);
    template <class Entry, class Answer> void answer_in_turn(std::deque<Entry>& queue, Answer answer);

    void config_notification(message_t& message);
    void lexmap_notification(message_t& message);
    void appinfo_notification(message_t& message);
    void incidents_notification(message_t& message);
    void stat_notification(message_t& message);
    void update_notification(message_t& message);

    void cxagent_response(message_t& message);
    void certificate_response(message_t& message);
    void system_hash_response(message_t& message);
    void set_config_response(message_t& message);
    void start_glint_response(message_t& message);
    void stop_glint_response(message_t& message);
    void start_sluice_response(message_t& message);
    void stop_sluice_response(message_t& message);
    void set_lexmap_response(message_t& message);
    void start_update_response(message_t& message);
    void stop_update_response(message_t& message);
    void check_token_response(message_t& message);
    void revoke_token_response(message_t& message);
    void connect_to_cx_response(message_t& message);
    void disconnect_from_cx_response(message_t& message);
    void auth_response(message_t& message);

    config_callback_t config_callback;
    lexmap_callback_t lexmap_callback;
    appinfo_callback_t appinfo_callback;
    incidents_callback_t incidents_callback;
    stat_callback_t stat_callback;
    update_callback_t update_callback;

    std::vector<socket_path_callback_t> cxagent_waiters;
    std::vector<certificate_callback_t> certificate_waiters;
    std::vector<system_hash_callback_t> system_hash_waiters;

    std::deque<set_config_callback_t> set_config_callbacks;
    std::deque<result_callback_t> start_glint_callbacks;
    std::deque<result_callback_t> stop_glint_callbacks;
    std::deque<result_callback_t> start_sluice_callbacks;
    std::deque<result_callback_t> stop_sluice_callbacks;
    std::deque<set_lexmap_callback_t> set_lexmap_callbacks;
    std::deque<start_update_callback_t> start_update_callbacks;
    std::deque<result_callback_t> stop_update_callbacks;
    std::deque<check_token_callback_t> check_token_callbacks;
    std::deque<result_callback_t> revoke_token_callbacks;

    std::deque<connect_entry_t> connect_to_cx_queue;
    std::deque<disconnect_entry_t> disconnect_from_cx_queue;
    std::deque<auth_entry_t> auth_queue;
    uint64_t in_turn_bytes = 0; // of the entries in the three queues
};

// The subscriptions a session process makes right after connecting, each
// feeding the store: the configuration of every application that has one,
// in the enumeration's order, then the option maps (all three), the
// application information, the incidents, the statistics and the update
// information.
void sn_subscribe_store(sn_public_connector_t& connector, sn_store_t& store);
