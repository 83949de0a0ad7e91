#pragma once
// A session process's one link to HubD's public socket: subscribes to HubD's
// state, hands each notification to its callback, and relays requests of the
// session's clients, matching HubD's replies to the waiting callers.
//
// Replies name no request, so each kind is matched by one rule:
// - queued: every call sends (a stranger's when its turn comes, below);
//   each reply answers the oldest caller whose request is at HubD;
// - shared: a call sends only when nobody of its kind waits; one reply
//   answers every waiting caller;
// - in turn: one call at a time has its request out; its reply answers it
//   and sends the next one's request.
// A reply that lacks what its kind requires, or that nobody waits for, fails
// the link with EC_PROTOCOL_VIOLATION. Callbacks left waiting when the link
// fails are destroyed uncalled with the connector; so is the callback of a
// request too large for the link, which never leaves.
//
// The requests come from clients anyone may run, and the link's failure ends
// the session: a relay that would hold too much is refused (a thrown
// EC_LIMIT_REACHED, which ends the asking client's connection), never
// queued past what the link takes. What relays hold is shared per user: the
// callers of each kind that wait, the bytes of requests that wait for their
// turn and the bytes of requests the link has not yet written. A stranger
// cannot fill a pool for root, the login's user or the session's own
// components, which have room of their own (sn_user_share_t).
//
// Nor can strangers make them wait. HubD answers each kind in order, and an
// in-turn kind one request at a time (a password check is slow on purpose),
// so whatever is sent before a trusted request delays it. Requests that
// wait in the session go in a fair order (sn_fair_queue_t): root's, the
// login's user's and the components' first, then the strangers' one uid at
// a time in turn. A queued kind sends the trusted requests at once and only
// a few of the strangers' at a time; the rest wait in that order. The
// request at HubD is never overtaken: its reply is the next of its kind.
//
// Nor does HubD work for callers that have gone, where their answer is all
// the work is for. A request whose caller has gone by its turn (or had gone
// when it was made; sn_holder_t::gone: a client that disconnected, a
// component's task that ended) is dropped when its answer is all it does (a
// look-up, a token or password check: a password check for a client that
// left would cost HubD as much as any), its callback destroyed uncalled,
// and the next one goes. Any other request changes something at HubD that
// its caller asked for, so it goes in its turn all the same; its callback
// is destroyed then, and its answer read and dropped. A request already at
// HubD stays, since its reply is matched by order.
//
// Tokens and passwords travel through here: log lines name the tag (and the
// application where there is one), never a message's contents.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "hubd_public_ipc.pb.h"
#include "sn_fair_queue.h"
#include "sn_link.h"
#include "sn_user_share.h"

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
    // A shared kind's answer, as every caller that waits for it gets it: the
    // reply's error (an Error without a code when it has none; the system
    // hash carries none), its payload (the agent's socket path, the
    // certificate, the hash), and the reply a client of ".public" is sent,
    // built and serialized once for all of them, or HubD's own frame when
    // it is the reply already (null when it is above the links' maximum,
    // which one Error line says). Valid during the call.
    struct shared_answer_t {
        nv::Error error;
        std::string_view payload;
        std::shared_ptr<const cf_ipc_frame_t> reply;
    };
    using shared_callback_t = std::function<void(const shared_answer_t& answer)>;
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

    // Shared. Root's, the login's user's and the components' callers are
    // answered first; strangers' after them, their writes left to the pace
    // given to charge_strangers_to.
    void get_cxagent(const sn_holder_t& holder, shared_callback_t callback);
    void get_certificate(const sn_holder_t& holder, shared_callback_t callback);
    void get_system_hash(const sn_holder_t& holder, shared_callback_t callback);
    // Queued.
    void set_config(const sn_holder_t& holder, nv::AppConfig config, token_t token, set_config_callback_t callback);
    void start_glint(const sn_holder_t& holder, result_callback_t callback);
    void stop_glint(const sn_holder_t& holder, token_t token, result_callback_t callback);
    void start_sluice(const sn_holder_t& holder, result_callback_t callback);
    void stop_sluice(const sn_holder_t& holder, token_t token, result_callback_t callback);
    void set_lexmap(const sn_holder_t& holder, nv::LexMap lexmap, token_t token, set_lexmap_callback_t callback);
    void start_update(const sn_holder_t& holder, nv::Application app, std::optional<std::string> from,
                      start_update_callback_t callback);
    void stop_update(const sn_holder_t& holder, result_callback_t callback);
    void check_token(const sn_holder_t& holder, std::string token, check_token_callback_t callback);
    void revoke_token(const sn_holder_t& holder, std::string token, result_callback_t callback);
    // In turn.
    void connect_to_cx(const sn_holder_t& holder, nv::CXConnection settings, token_t token, result_callback_t callback);
    void disconnect_from_cx(const sn_holder_t& holder, token_t token, result_callback_t callback);
    void auth(const sn_holder_t& holder, nv::AuthOptions options, auth_callback_t callback);

    std::string peer() const { return "Public"; }
    static const std::vector<handler_t> handlers;

    // What a request of `bytes` costs the loop on its road through here,
    // beyond its parse on the caller's link, in the walk's units
    // (cf_parse_cost_t::cost_t::work): copied into the request and
    // serialized, written to HubD, HubD's answer (which may echo all of it:
    // a token checked, an item for each option set) read and parsed, and
    // the reply built and written to the caller.
    static uint64_t relay_work(uint64_t bytes);
    // Strangers' requests are charged to `account` where their work runs
    // here: HubD's answer to one, read and handled, and its write to HubD.
    // HubD's link itself is never held back. The writes of a shared answer
    // to strangers' links are left to `pace` (none: written at once).
    using writes_t = std::deque<std::function<void()>>;
    void charge_strangers_to(cf_loop_account_t* account, std::function<void(writes_t)> pace = {})
    {
        strangers_account = account;
        pace_strangers = std::move(pace);
    }

    // Callers of one kind waiting for HubD. Each client has a bound of its
    // own; this one bounds what clients that have gone leave behind while
    // HubD does not answer: a caller counts until its answer comes.
    static constexpr uint64_t max_waiting = 1024;
    // The session's components ask a few kinds (the Prober checks tokens);
    // each has a bound of its own of the same size.
    static constexpr uint64_t max_component_waiting = 128;
    // Bytes of requests that wait for their turn: the settings and options
    // of a few tools, far below what a burst of them could make the session
    // hold.
    static constexpr uint64_t max_waiting_in_turn = uint64_t{4} << 20;
    static constexpr uint64_t max_component_waiting_in_turn = uint64_t{1} << 20;
    // Bytes of the clients' requests the link has not yet written, those
    // that wait in the session for their turn included: the largest frame,
    // half of what the link holds before it fails; the other half is for
    // the session's own requests.
    static constexpr uint64_t max_unwritten = cf_max_message_size;
    static constexpr uint64_t max_component_unwritten = cf_max_message_size / 4;
    // Strangers' requests of one queued kind at HubD at a time: enough to
    // keep HubD busy with theirs while it answers, few enough that a
    // trusted request sent next waits for no more than these answers.
    static constexpr size_t max_strangers_at_hubd = 4;

private:
    friend base_t;
    using base_t::base_t;
    using message_t = nv::Hubd2PublicMessage;
    using request_t = nv::Public2HubdMessage;
    using ticket_t = sn_user_share_t::ticket_t;

    // The callers of a shared kind, each with its place among them.
    template <class Callback> struct waiting_t {
        struct caller_t {
            ticket_t place;
            Callback callback;
            bool stranger;
        };
        sn_user_share_t share{max_waiting, max_component_waiting};
        std::deque<caller_t> callers;
    };

    // A request that waits in the session, as it will go: a frame costs
    // what its bytes do, whatever its message would hold parsed, so that
    // the shares that count the bytes bound the memory.
    struct request_frame_t {
        std::shared_ptr<const cf_ipc_frame_t> frame;
        request_t::MessageTag tag;
        std::string name; // in the traffic line
    };
    // Null when the request is above the links' maximum.
    static request_frame_t frame_request(const request_t& request);

    // The callers of a queued kind: those whose requests are at HubD, in
    // the order they were sent, which is the order of the replies; and
    // strangers' requests that wait in the session, each holding its place
    // and its bytes from the call on, and who asked, in case the caller
    // goes before its turn.
    template <class Callback> struct queued_t {
        struct caller_t {
            ticket_t place;
            Callback callback;
            bool stranger;
        };
        struct request_waiting_t {
            ticket_t place;
            ticket_t bytes;
            request_frame_t request;
            Callback callback;
            sn_holder_t holder;
        };
        sn_user_share_t share{max_waiting, max_component_waiting};
        std::deque<caller_t> at_hubd;
        size_t strangers_at_hubd = 0;
        sn_fair_queue_t<request_waiting_t> waiting;
    };

    // An entry of an in-turn kind holds its place among the callers, its
    // request as it will go and the bytes of it, and tells who asked.
    struct entry_base_t {
        ticket_t place;
        ticket_t bytes;
        sn_holder_t holder{};
        request_frame_t request;
        uint64_t size() const { return request.frame->body_size(); }
    };
    struct connect_entry_t : entry_base_t {
        static constexpr request_t::MessageTag tag = request_t::CONNECT_TO_CX_REQUEST;
        result_callback_t callback;
    };
    struct disconnect_entry_t : entry_base_t {
        static constexpr request_t::MessageTag tag = request_t::DISCONNECT_FROM_CX_REQUEST;
        result_callback_t callback;
    };
    struct auth_entry_t : entry_base_t {
        static constexpr request_t::MessageTag tag = request_t::AUTH_REQUEST;
        auth_callback_t callback;
    };
    // The entry at HubD stays until its reply has been handled; the others
    // wait in the session.
    template <class Entry> struct in_turn_t {
        sn_user_share_t share{max_waiting, max_component_waiting};
        std::optional<Entry> at_hubd;
        sn_fair_queue_t<Entry> waiting;
    };

    // Whether a request is to leave, asked when it is made and again when
    // its turn comes after waiting in the session: not when its caller has
    // gone and its answer is all it does. One that leaves for a caller that
    // has gone gets a callback that drops the answer.
    template <class Callback>
    static bool still_wanted(const sn_holder_t& holder, request_t::MessageTag tag, Callback& callback);
    // A place for `holder` in `share`, or EC_LIMIT_REACHED thrown.
    static ticket_t admit(sn_user_share_t& share, const sn_holder_t& holder, uint64_t amount = 1);
    // The bytes of a request for `holder`, counted until the link has
    // written them. Throws EC_LIMIT_REACHED when it is too large for the
    // link or the holder's share of unwritten bytes has no room for it.
    ticket_t reserve(const sn_holder_t& holder, const request_t& request);
    // Queues a request whose bytes are reserved; false for one the link
    // refuses, which is dropped with its bytes.
    bool send_reserved(ticket_t bytes, const request_t& request);
    bool send_reserved(ticket_t bytes, const request_frame_t& request);
    // Both: throws as reserve does, sending nothing.
    bool send_for(const sn_holder_t& holder, const request_t& request);
    template <class Callback>
    void send_queued(queued_t<Callback>& kind, const sn_holder_t& holder, request_t request, Callback callback);
    // The strangers' requests that have room at HubD now; those that do
    // not take their turn are dropped on the way.
    template <class Callback> void send_waiting(queued_t<Callback>& kind);
    template <class Callback> Callback take_oldest(queued_t<Callback>& kind);
    template <class Callback>
    void send_shared(waiting_t<Callback>& kind, const sn_holder_t& holder, request_t::MessageTag tag,
                     Callback callback);
    template <class Entry> void send_in_turn(in_turn_t<Entry>& kind, const sn_holder_t& holder, Entry entry);
    template <class Entry> static Entry in_turn_entry(const request_t& request, decltype(Entry::callback) callback)
    {
        Entry entry;
        entry.request = frame_request(request);
        entry.callback = std::move(callback);
        return entry;
    }
    template <class Entry, class Answer> void answer_in_turn(in_turn_t<Entry>& kind, Answer answer);
    // Hands every caller of a shared kind the one answer: the trusted
    // first, then the strangers, whose writes go to the pace. Given as a
    // reply message, it is serialized once for all of them.
    void answer_shared(waiting_t<shared_callback_t>& kind, const shared_answer_t& answer);
    void answer_shared(waiting_t<shared_callback_t>& kind, const message_t& reply, std::string_view payload);
    // A certificate that HubD sends as its tag and certificate alone goes
    // to its callers from the frame's bytes (sn_typed_link_t).
    bool received_unparsed();

    // Whether `message` answers strangers alone: the lines of its handling
    // are marked then (sn_typed_link_t), and its time is theirs.
    bool strangers_message(const message_t& message) const { return answers_strangers(message.tag()); }
    bool answers_strangers(message_t::MessageTag tag) const;
    cf_loop_account_t* frame_account(google::protobuf::io::ZeroCopyInputStream* body) override;
    // A stranger's request of `bytes` is queued: its write to HubD, which
    // runs in the link's own handlers, is charged by its estimate now.
    void charge_write(const sn_holder_t& holder, uint64_t bytes);
    // "Public <-- <tag>" and the request queued; false for a request too
    // large for the link, which is dropped.
    bool send_tag(request_t::MessageTag tag);
    bool send_request(const request_frame_t& request) { return send_frame(request.frame, request.name); }

    // The bytes of a write are given back once it is done.
    void before_write() override;
    void after_write() override;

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

    cf_loop_account_t* strangers_account = nullptr;
    std::function<void(writes_t)> pace_strangers;

    config_callback_t config_callback;
    lexmap_callback_t lexmap_callback;
    appinfo_callback_t appinfo_callback;
    incidents_callback_t incidents_callback;
    stat_callback_t stat_callback;
    update_callback_t update_callback;

    // Before the callers and entries, whose tickets refer to them.
    sn_user_share_t unwritten_share{max_unwritten, max_component_unwritten};
    sn_user_share_t in_turn_share{max_waiting_in_turn, max_component_waiting_in_turn};
    // The bytes of every request queued and not yet written, oldest first;
    // the first `writing` of them are in the write under way.
    std::deque<ticket_t> unwritten;
    size_t writing = 0;

    waiting_t<shared_callback_t> cxagent_waiters;
    waiting_t<shared_callback_t> certificate_waiters;
    waiting_t<shared_callback_t> system_hash_waiters;

    queued_t<set_config_callback_t> set_config_callbacks;
    queued_t<result_callback_t> start_glint_callbacks;
    queued_t<result_callback_t> stop_glint_callbacks;
    queued_t<result_callback_t> start_sluice_callbacks;
    queued_t<result_callback_t> stop_sluice_callbacks;
    queued_t<set_lexmap_callback_t> set_lexmap_callbacks;
    queued_t<start_update_callback_t> start_update_callbacks;
    queued_t<result_callback_t> stop_update_callbacks;
    queued_t<check_token_callback_t> check_token_callbacks;
    queued_t<result_callback_t> revoke_token_callbacks;

    in_turn_t<connect_entry_t> connect_to_cx_queue;
    in_turn_t<disconnect_entry_t> disconnect_from_cx_queue;
    in_turn_t<auth_entry_t> auth_queue;
};

// The subscriptions a session process makes right after connecting, each
// feeding the store: the configuration of every application that has one,
// in the enumeration's order, then the option maps (all three), the
// application information, the incidents, the statistics and the update
// information.
void sn_subscribe_store(sn_public_connector_t& connector, sn_store_t& store);
