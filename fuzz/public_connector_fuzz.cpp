// A session process's link to HubD's public socket fed whatever HubD might
// send, after the session's subscriptions and with callers of every relayed
// kind waiting. A model of the protocol predicts each frame's effect: a
// notification reaches its callback, a reply answers the callers its kind's
// rule names, and the first frame the protocol refuses ends the link with
// its result code; a stream that ends cleanly ends it with the peer's close.
// Every callback runs at most once, and the requests the connector sends
// are those the rules send, in order.
//
// Who asks decides when a request leaves. Requests that wait in the session
// go trusted first (root, the login's user, the components), in arrival
// order, then the strangers' one uid at a time in turn. An in-turn kind has
// one request at HubD, which keeps its place until answered; a queued kind
// sends the trusted requests at once and at most four strangers' at a time,
// the next stranger's leaving as one of theirs is answered, before its
// callback runs. Replies answer callers in the order their requests left.
// Each kind starts with six strangers' callers of three uids, the login's
// user's and a component's. The callers of uid 2002 and the login's user
// leave once every caller has asked. A request of theirs that still waits in
// the session when its turn comes is dropped uncalled, its place given back,
// and the next one goes, when its answer is all it does (a look-up, a token
// or password check); any other goes in its turn all the same, and its
// answer is read and dropped. One at HubD is answered in its turn.
//
// Callbacks call the connector again from inside, as callers may: the first
// waiter of each relayed kind asks once more, as the same holder, and the
// first notification of each kind makes its subscription again, replacing
// the running callback.
//
// The connector's admission is modelled too: one kind, picked by the input,
// gets as many callers as one holder, also picked, may have waiting for it
// (root or the login's user: 1024; a stranger: a quarter of that; strangers
// of three uids: half, then two of root's and a component's; the session's
// components: a room of their own), and the next one, or one that asks
// again while they all wait, is refused with a thrown EC_LIMIT_REACHED,
// sending nothing; so is a connection request larger than the bytes the
// requests in turn may hold. The bound on what the link to HubD holds is not
// reached here: it takes 64 MiB of requests that HubD does not read.
//
// Input: a byte whose low five bits pick the kind filled (kind_t, below;
// kind_count: a connection request past the bytes in turn; else none) and
// whose top three pick who fills it (holder_t, modulo their number), then
// the stream HubD sends.

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sn_public_connector.h"
#include "sn_store.h"

namespace {

using message_t = nv::Hubd2PublicMessage;
using request_t = nv::Public2HubdMessage;
using connector_t = sn_public_connector_t;

// --- What callbacks and requests are recorded as ---

using fuzz::bytes_of;

template <class List> std::string bytes_of_list(const List& list)
{
    std::string bytes = std::to_string(list.size());
    for (const auto& element : list)
        bytes += "|" + bytes_of(element);
    return bytes;
}

std::string describe(const request_t& request)
{
    std::string text = sn_tag_name(request.tag());
    if (request.has_app())
        text += " app=" + std::to_string(request.app());
    if (request.has_token())
        text += " token=" + request.token();
    if (request.has_from())
        text += " from=" + request.from();
    if (request.has_cx_data())
        text += " server=" + request.cx_data().server();
    if (request.has_auth())
        text += " user=" + request.auth().user();
    if (request.has_config())
        text += " config=" + std::to_string(request.config().app());
    if (request.has_active())
        text += " maps";
    return text;
}

// --- The relayed kinds ---

enum class rule_t { queued, shared, in_turn };

enum kind_t {
    cxagent,
    certificate,
    system_hash,
    set_config,
    start_glint,
    stop_glint,
    start_sluice,
    stop_sluice,
    set_lexmap,
    start_update,
    stop_update,
    check_token,
    revoke_token,
    connect_to_cx,
    disconnect_from_cx,
    auth,
    kind_count
};

std::string err(const nv::Error& error) { return bytes_of(error); }
nv::Error reply_error(const message_t& reply) { return reply.has_error() ? reply.error() : nv::Error(); }

// One relayed kind as the model sees it: its rule, its reply, what the reply
// must carry and what a waiter is then given.
struct kind_model_t {
    rule_t rule;
    message_t::MessageTag reply;
    // Whether its answer is all it does at HubD: a request of a caller that
    // has gone by its turn is then dropped; any other goes all the same,
    // and its answer is dropped.
    bool answer_is_all;
    std::function<bool(const message_t&)> complete;
    std::function<std::string(const message_t&)> answer;
};

bool always(const message_t&) { return true; }
std::string error_only(const message_t& reply) { return err(reply_error(reply)); }

const std::array<kind_model_t, kind_count>& kinds()
{
    static const std::array<kind_model_t, kind_count> table = {{
        {rule_t::shared, message_t::GET_CXAGENT_RESPONSE, true,
         [](const message_t& m) { return m.has_socket_path() || m.has_error(); },
         [](const message_t& m) { return err(reply_error(m)) + " " + m.socket_path(); }},
        {rule_t::shared, message_t::GET_CERTIFICATE_RESPONSE, true,
         [](const message_t& m) { return m.has_certificate() || m.has_error(); },
         [](const message_t& m) { return err(reply_error(m)) + " " + m.certificate(); }},
        {rule_t::shared, message_t::GET_SYSTEM_HASH_RESPONSE, true,
         [](const message_t& m) { return m.has_system_hash(); }, [](const message_t& m) { return m.system_hash(); }},
        {rule_t::queued, message_t::SET_CONFIG_RESPONSE, false, [](const message_t& m) { return m.has_app(); },
         [](const message_t& m) { return err(reply_error(m)) + " " + std::to_string(m.app()); }},
        {rule_t::queued, message_t::START_GLINT_RESPONSE, false, always, error_only},
        {rule_t::queued, message_t::STOP_GLINT_RESPONSE, false, always, error_only},
        {rule_t::queued, message_t::START_SLUICE_RESPONSE, false, always, error_only},
        {rule_t::queued, message_t::STOP_SLUICE_RESPONSE, false, always, error_only},
        {rule_t::queued, message_t::SET_LEXMAP_RESPONSE, false,
         [](const message_t& m) { return m.has_setres() || m.has_error(); },
         [](const message_t& m) { return err(reply_error(m)) + " " + bytes_of(m.setres()); }},
        {rule_t::queued, message_t::START_UPDATE_RESPONSE, false,
         [](const message_t& m) { return m.has_attempt_id() || m.has_error(); },
         [](const message_t& m) { return err(reply_error(m)) + " " + std::to_string(m.attempt_id()); }},
        {rule_t::queued, message_t::STOP_UPDATE_RESPONSE, false, always, error_only},
        {rule_t::queued, message_t::CHECK_TOKEN_RESPONSE, true,
         [](const message_t& m) { return m.has_token() && (m.has_token_passport() || m.has_error()); },
         [](const message_t& m) { return err(reply_error(m)) + " " + m.token() + " " + bytes_of(m.token_passport()); }},
        {rule_t::queued, message_t::REVOKE_TOKEN_RESPONSE, false, always, error_only},
        {rule_t::in_turn, message_t::CONNECT_TO_CX_RESPONSE, false, always, error_only},
        {rule_t::in_turn, message_t::DISCONNECT_FROM_CX_RESPONSE, false, always, error_only},
        {rule_t::in_turn, message_t::AUTH_RESPONSE, true,
         [](const message_t& m) { return m.has_token() || m.has_error(); },
         [](const message_t& m) { return err(reply_error(m)) + " " + m.token(); }},
    }};
    return table;
}

constexpr size_t max_waiting = connector_t::max_waiting;
constexpr size_t max_strangers_at_hubd = connector_t::max_strangers_at_hubd;

// Who fills the kind picked.
enum holder_t { root, stranger, component, login_user, strangers, holder_count };
constexpr uid_t login_uid = 1000;

sn_holder_t client(uid_t uid) { return sn_holder_t::client(uid, &login_uid); }
bool is_stranger(const sn_holder_t& holder) { return holder.kind == sn_holder_t::kind_t::stranger; }

// What the input picked: the kind filled, and who fills it.
struct crowd_t {
    int kind;
    holder_t who;
};

// The callers that ask for each kind at the start, in order; those that
// leave ask for the lifetime `leaving`.
std::vector<sn_holder_t> callers_of(kind_t kind, const crowd_t& crowd, const std::weak_ptr<const void>& leaving)
{
    std::vector<sn_holder_t> callers;
    if (kind != crowd.kind) {
        // The strangers' first four take their room at HubD in a queued
        // kind; the trusted come last and go first.
        for (const uid_t uid : {2000, 2000, 2001, 2000, 2002, 2001})
            callers.push_back(uid == 2002 ? client(uid).for_caller(leaving) : client(uid));
        callers.push_back(client(login_uid).for_caller(leaving));
        callers.push_back(sn_holder_t::component());
        return callers;
    }
    switch (crowd.who) {
    case root: callers.assign(max_waiting, sn_root_holder); break;
    case login_user: callers.assign(max_waiting, client(login_uid)); break;
    case stranger: callers.assign(max_waiting / 4, client(2000)); break;
    case component: callers.assign(connector_t::max_component_waiting, sn_holder_t::component()); break;
    case strangers:
        for (size_t i = 0; i < max_waiting / 2; ++i)
            callers.push_back(client(static_cast<uid_t>(2000 + i % 3)));
        callers.push_back(sn_root_holder);
        callers.push_back(sn_root_holder);
        callers.push_back(sn_holder_t::component());
        break;
    case holder_count: break;
    }
    return callers;
}

// The caller past the room of the kind filled.
sn_holder_t one_too_many(const crowd_t& crowd)
{
    if (crowd.who == strangers)
        return client(static_cast<uid_t>(2000 + max_waiting / 2 % 3));
    return callers_of(static_cast<kind_t>(crowd.kind), crowd, {}).front();
}

// The event of a caller the connector refused.
std::string refused(kind_t kind) { return std::to_string(kind) + " refused"; }

// The request the connector sends for caller `id` of `kind`: each caller
// gives arguments of its own, so that its request can be told apart.
std::string request_of(kind_t kind, int id)
{
    const std::string n = std::to_string(id);
    switch (kind) {
    case cxagent: return "GET_CXAGENT_REQUEST";
    case certificate: return "GET_CERTIFICATE_REQUEST";
    case system_hash: return "GET_SYSTEM_HASH_REQUEST";
    case set_config: return "SET_CONFIG_REQUEST token=t" + n + " config=" + std::to_string(nv::APP_SIFTER);
    case start_glint: return "START_GLINT_REQUEST";
    case stop_glint: return "STOP_GLINT_REQUEST token=t" + n;
    case start_sluice: return "START_SLUICE_REQUEST";
    case stop_sluice: return "STOP_SLUICE_REQUEST";
    case set_lexmap: return "SET_LEXMAP_REQUEST token=t" + n;
    case start_update: return "START_UPDATE_REQUEST app=" + std::to_string(nv::APP_PROBER) + " from=f" + n;
    case stop_update: return "STOP_UPDATE_REQUEST";
    case check_token: return "CHECK_TOKEN_REQUEST token=t" + n;
    case revoke_token: return "REVOKE_TOKEN_REQUEST token=t" + n;
    case connect_to_cx: return "CONNECT_TO_CX_REQUEST token=t" + n + " server=s" + n;
    case disconnect_from_cx: return "DISCONNECT_FROM_CX_REQUEST token=t" + n;
    case auth: return "AUTH_REQUEST user=u" + n;
    case kind_count: break;
    }
    return {};
}

// --- The notifications ---

enum notification_t { config, lexmap, appinfo, incidents, stat, update, notification_count };

std::vector<nv::Application> config_apps()
{
    std::vector<nv::Application> apps;
    const auto* type = nv::Application_descriptor();
    for (int i = 0; i < type->value_count(); ++i) {
        const auto app = static_cast<nv::Application>(type->value(i)->number());
        if (sn_app_has_config(app))
            apps.push_back(app);
    }
    return apps;
}

std::vector<std::string> subscription_requests(notification_t kind)
{
    switch (kind) {
    case config: {
        std::vector<std::string> requests;
        for (const auto app : config_apps())
            requests.push_back("SUBSCRIBE_TO_CONFIG app=" + std::to_string(app));
        return requests;
    }
    case lexmap: return {"SUBSCRIBE_TO_LEXMAP maps"};
    case appinfo: return {"SUBSCRIBE_TO_APPINFO"};
    case incidents: return {"SUBSCRIBE_TO_INCIDENTS"};
    case stat: return {"SUBSCRIBE_TO_STAT"};
    case update: return {"SUBSCRIBE_TO_UPDATE"};
    case notification_count: break;
    }
    return {};
}

// --- The model ---

struct outcome_t {
    std::vector<std::string> events;
    std::vector<std::string> requests;
    std::vector<boost::system::error_code> ends;
};

// The callers of one kind that a holder may have, as the connector shares
// them: a stranger a quarter, strangers together half, root and the login's
// user the rest; the components a room of their own.
class share_model_t {
public:
    bool may_take(const sn_holder_t& holder) const
    {
        switch (holder.kind) {
        case sn_holder_t::kind_t::component: return components < connector_t::max_component_waiting;
        case sn_holder_t::kind_t::trusted: return clients < max_waiting;
        case sn_holder_t::kind_t::stranger:
            return clients < max_waiting && strangers < max_waiting / 2 && held(holder.uid) < max_waiting / 4;
        }
        return false;
    }
    void take(const sn_holder_t& holder) { change(holder, 1); }
    void give_back(const sn_holder_t& holder) { change(holder, -1); }

private:
    size_t held(uid_t uid) const
    {
        const auto found = per_uid.find(uid);
        return found == per_uid.end() ? 0 : found->second;
    }
    void change(const sn_holder_t& holder, int by)
    {
        if (holder.kind == sn_holder_t::kind_t::component) {
            components += by;
            return;
        }
        clients += by;
        if (is_stranger(holder)) {
            strangers += by;
            per_uid[holder.uid] += by;
        }
    }

    size_t clients = 0;
    size_t strangers = 0;
    size_t components = 0;
    std::map<uid_t, size_t> per_uid;
};

struct waiter_t {
    int id;
    bool asks_again;
    sn_holder_t holder;
    // Its caller had gone when its request left: nobody takes the answer.
    bool answer_dropped;
};

// The order in which waiting callers leave, kept as one list in order of
// arrival: the oldest trusted one first; else the oldest of the uid whose
// turn it is. A uid takes the last turn when it comes to wait with nothing
// waiting, and again after each of its callers leaves while it has more.
class fair_model_t {
public:
    bool empty() const { return callers.empty(); }

    void push(const waiter_t& waiter)
    {
        if (is_stranger(waiter.holder) && !has(waiter.holder.uid))
            turns.push_back(waiter.holder.uid);
        callers.push_back(waiter);
    }

    waiter_t pop()
    {
        auto next = std::find_if(callers.begin(), callers.end(),
                                 [](const waiter_t& waiter) { return !is_stranger(waiter.holder); });
        if (next == callers.end()) {
            const uid_t uid = turns.front();
            turns.pop_front();
            next = std::find_if(callers.begin(), callers.end(),
                                [uid](const waiter_t& waiter) { return waiter.holder.uid == uid; });
        }
        const waiter_t waiter = *next;
        callers.erase(next);
        if (is_stranger(waiter.holder) && has(waiter.holder.uid))
            turns.push_back(waiter.holder.uid);
        return waiter;
    }

private:
    bool has(uid_t uid) const
    {
        return std::any_of(callers.begin(), callers.end(), [uid](const waiter_t& waiter) {
            return is_stranger(waiter.holder) && waiter.holder.uid == uid;
        });
    }

    std::vector<waiter_t> callers;
    std::deque<uid_t> turns;
};

// One kind: its callers whose requests are at HubD, in the order they left
// (a shared kind: every waiter), and those waiting in the session.
struct kind_state_t {
    share_model_t share;
    std::deque<waiter_t> at_hubd;
    size_t strangers_at_hubd = 0;
    fair_model_t waiting;
};

class model_t {
public:
    explicit model_t(const crowd_t& picked)
    {
        for (int n = 0; n < notification_count; ++n) {
            for (auto& request : subscription_requests(static_cast<notification_t>(n)))
                outcome.requests.push_back(std::move(request));
        }
        // Gone already: the model looks only when a turn comes, after the
        // connector's callers have left too.
        const std::weak_ptr<const void> left = std::make_shared<int>(0);
        for (int k = 0; k < kind_count; ++k) {
            const auto callers = callers_of(static_cast<kind_t>(k), picked, left);
            for (size_t i = 0; i < callers.size(); ++i)
                ask(static_cast<kind_t>(k), callers[i], i == 0);
        }
        // One more of the kind filled, and a request of its own that is too
        // large, are refused.
        if (picked.kind < kind_count)
            ask(static_cast<kind_t>(picked.kind), one_too_many(picked), false);
        if (picked.kind == kind_count)
            outcome.events.push_back(refused(connect_to_cx));
        start_events = outcome.events;
        sent_at_start = outcome.requests.size();
    }

    // The subscriptions and the requests of the callers already waiting,
    // and the callers refused meanwhile.
    size_t sent_at_start = 0;
    std::vector<std::string> start_events;

    outcome_t run(const fuzz::framing_t& framing)
    {
        for (const auto& body : framing.bodies) {
            message_t message;
            if (!message.ParseFromString(body))
                return end(nv::EC_BAD_MESSAGE_FORMAT);
            const auto refused = handle(message);
            if (refused)
                return end(*refused);
        }
        return end(framing.bad_size ? nv::EC_BAD_MESSAGE_SIZE : nv::EC_LINK_DISCONNECTED);
    }

private:
    outcome_t end(nv::ErrorCode code)
    {
        outcome.ends.push_back(nv::make_error_code(code));
        return outcome;
    }

    void send(kind_t kind, const waiter_t& waiter) { outcome.requests.push_back(request_of(kind, waiter.id)); }

    void ask(kind_t kind, const sn_holder_t& holder, bool asks_again)
    {
        kind_state_t& state = kinds_[kind];
        if (!state.share.may_take(holder)) {
            outcome.events.push_back(refused(kind));
            return;
        }
        state.share.take(holder);
        const waiter_t waiter{next_id++, asks_again, holder, false};
        switch (kinds()[kind].rule) {
        case rule_t::shared:
            if (state.at_hubd.empty())
                send(kind, waiter);
            state.at_hubd.push_back(waiter);
            break;
        case rule_t::queued:
            if (is_stranger(holder) && state.strangers_at_hubd >= max_strangers_at_hubd) {
                state.waiting.push(waiter);
                break;
            }
            send(kind, waiter);
            state.at_hubd.push_back(waiter);
            state.strangers_at_hubd += is_stranger(holder) ? 1 : 0;
            break;
        case rule_t::in_turn:
            if (!state.at_hubd.empty()) {
                state.waiting.push(waiter);
                break;
            }
            send(kind, waiter);
            state.at_hubd.push_back(waiter);
            break;
        }
    }

    void notify(notification_t kind, std::string event)
    {
        outcome.events.push_back(std::move(event));
        if (!resubscribed[kind]) {
            resubscribed[kind] = true;
            for (auto& request : subscription_requests(kind))
                outcome.requests.push_back(std::move(request));
        }
    }

    std::optional<nv::ErrorCode> handle(const message_t& m)
    {
        switch (m.tag()) {
        case message_t::CONFIG_NOTIFICATION:
            if (!m.has_config() || !m.has_config_revision())
                return nv::EC_PROTOCOL_VIOLATION;
            notify(config, "config " + std::to_string(m.config_revision()) + " " + bytes_of(m.config()));
            return std::nullopt;
        case message_t::LEXMAP_NOTIFICATION:
            if (!m.has_active_map() || !m.has_hardcoded_map() || !m.has_master_map())
                return nv::EC_PROTOCOL_VIOLATION;
            notify(lexmap, "lexmap " + bytes_of(m.active_map()) + " " + bytes_of(m.hardcoded_map()) + " " +
                               bytes_of(m.master_map()));
            return std::nullopt;
        case message_t::APPINFO_NOTIFICATION:
            notify(appinfo, "appinfo " + bytes_of_list(m.appinfo()));
            return std::nullopt;
        case message_t::INCIDENTS_NOTIFICATION:
            notify(incidents, "incidents " + bytes_of_list(m.incident()));
            return std::nullopt;
        case message_t::STAT_NOTIFICATION: notify(stat, "stat " + bytes_of_list(m.stat())); return std::nullopt;
        case message_t::UPDATE_NOTIFICATION:
            if (!m.has_update_info())
                return nv::EC_PROTOCOL_VIOLATION;
            notify(update, "update " + bytes_of(m.update_info()));
            return std::nullopt;
        default: break;
        }
        for (int k = 0; k < kind_count; ++k) {
            if (kinds()[k].reply == m.tag())
                return reply(static_cast<kind_t>(k), m);
        }
        return nv::EC_UNEXPECTED_MESSAGE;
    }

    // The next caller waiting in the session, whose turn has come; none
    // when it is dropped, its caller gone and its answer all it asked.
    std::optional<waiter_t> takes_turn(kind_t kind, kind_state_t& state)
    {
        waiter_t next = state.waiting.pop();
        if (!next.holder.gone())
            return next;
        if (kinds()[kind].answer_is_all) {
            state.share.give_back(next.holder);
            return std::nullopt;
        }
        next.answer_dropped = true;
        return next;
    }

    std::optional<nv::ErrorCode> reply(kind_t kind, const message_t& m)
    {
        const kind_model_t& model = kinds()[kind];
        kind_state_t& state = kinds_[kind];
        if (!model.complete(m) || state.at_hubd.empty())
            return nv::EC_PROTOCOL_VIOLATION;
        const std::string answer = model.answer(m);
        auto answered = [&](const waiter_t& waiter) {
            if (waiter.answer_dropped)
                return;
            outcome.events.push_back(std::to_string(kind) + "#" + std::to_string(waiter.id) + " " + answer);
            if (waiter.asks_again)
                ask(kind, waiter.holder, false);
        };
        switch (model.rule) {
        case rule_t::queued: {
            // Its place and, for a stranger, its room at HubD are handed on
            // before it runs.
            const waiter_t first = state.at_hubd.front();
            state.at_hubd.pop_front();
            state.share.give_back(first.holder);
            if (is_stranger(first.holder)) {
                --state.strangers_at_hubd;
                while (state.strangers_at_hubd < max_strangers_at_hubd && !state.waiting.empty()) {
                    const auto next = takes_turn(kind, state);
                    if (!next)
                        continue;
                    send(kind, *next);
                    state.at_hubd.push_back(*next);
                    ++state.strangers_at_hubd;
                }
            }
            answered(first);
            break;
        }
        case rule_t::shared: {
            std::deque<waiter_t> all;
            all.swap(state.at_hubd);
            for (const auto& waiter : all)
                state.share.give_back(waiter.holder);
            // Root's, the login user's and the components' first, then the
            // strangers', each in the order they came.
            std::stable_partition(all.begin(), all.end(), [](const waiter_t& waiter) {
                return waiter.holder.kind != sn_holder_t::kind_t::stranger;
            });
            for (const auto& waiter : all)
                answered(waiter);
            break;
        }
        case rule_t::in_turn: {
            // The first stays at HubD while it runs: one asked for from
            // inside waits.
            const waiter_t first = state.at_hubd.front();
            answered(first);
            state.at_hubd.pop_front();
            state.share.give_back(first.holder);
            while (!state.waiting.empty()) {
                const auto next = takes_turn(kind, state);
                if (!next)
                    continue;
                send(kind, *next);
                state.at_hubd.push_back(*next);
                break;
            }
            break;
        }
        }
        return std::nullopt;
    }

    outcome_t outcome;
    int next_id = 0;
    std::array<kind_state_t, kind_count> kinds_;
    std::array<bool, notification_count> resubscribed{};
};

// --- The connector under test ---

class rig_t {
public:
    rig_t(std::shared_ptr<connector_t> under_test, const crowd_t& crowd) : link(std::move(under_test))
    {
        for (int n = 0; n < notification_count; ++n)
            subscribe(static_cast<notification_t>(n));
        auto leaving = std::make_shared<int>(0);
        for (int k = 0; k < kind_count; ++k) {
            const auto callers = callers_of(static_cast<kind_t>(k), crowd, leaving);
            for (size_t i = 0; i < callers.size(); ++i)
                ask(static_cast<kind_t>(k), callers[i], i == 0);
        }
        leaving.reset();
        if (crowd.kind < kind_count)
            ask(static_cast<kind_t>(crowd.kind), one_too_many(crowd), false);
        if (crowd.kind == kind_count) {
            nv::CXConnection settings;
            settings.set_server(std::string(connector_t::max_waiting_in_turn, 's'));
            refusable(connect_to_cx, [&] {
                link->connect_to_cx(sn_root_holder, settings, std::nullopt,
                                    [](nv::Error) { FUZZ_CHECK(!"a refused caller answered"); });
            });
        }
    }

    outcome_t got;

private:
    void notified(notification_t kind, std::string event)
    {
        got.events.push_back(std::move(event));
        if (!resubscribed[kind]) {
            resubscribed[kind] = true;
            subscribe(kind);
        }
    }

    void subscribe(notification_t kind)
    {
        switch (kind) {
        case config:
            link->subscribe_to_config(config_apps(), [this](uint32_t revision, nv::AppConfig c) {
                notified(config, "config " + std::to_string(revision) + " " + bytes_of(c));
            });
            break;
        case lexmap:
            link->subscribe_to_lexmap([this](nv::LexMap active, nv::LexMap hardcoded, nv::LexMap master) {
                notified(lexmap, "lexmap " + bytes_of(active) + " " + bytes_of(hardcoded) + " " + bytes_of(master));
            });
            break;
        case appinfo:
            link->subscribe_to_appinfo(
                [this](connector_t::appinfo_list_t list) { notified(appinfo, "appinfo " + bytes_of_list(list)); });
            break;
        case incidents:
            link->subscribe_to_incidents(
                [this](connector_t::incident_list_t list) { notified(incidents, "incidents " + bytes_of_list(list)); });
            break;
        case stat:
            link->subscribe_to_stat(
                [this](connector_t::stat_list_t list) { notified(stat, "stat " + bytes_of_list(list)); });
            break;
        case update:
            link->subscribe_to_update([this](nv::UpdateInfo info) { notified(update, "update " + bytes_of(info)); });
            break;
        case notification_count: break;
        }
    }

    // A callback that records its answer, checks that it runs once and, for
    // the first of its kind, asks again.
    std::function<void(std::string)> answered_by(kind_t kind, const sn_holder_t& holder, bool asks_again)
    {
        const int id = next_id++;
        return [this, kind, holder, id, asks_again](std::string answer) {
            FUZZ_CHECK(answered.insert(id).second);
            got.events.push_back(std::to_string(kind) + "#" + std::to_string(id) + " " + answer);
            if (asks_again)
                ask(kind, holder, false);
        };
    }

    // Runs `call`, which the connector may refuse by throwing its limit;
    // whether it took the call.
    template <class Call> bool refusable(kind_t kind, Call call)
    {
        try {
            call();
            return true;
        } catch (const boost::system::error_code& ec) {
            FUZZ_CHECK(ec == nv::make_error_code(nv::EC_LIMIT_REACHED));
            got.events.push_back(refused(kind));
            return false;
        }
    }

    void ask(kind_t kind, const sn_holder_t& holder, bool asks_again)
    {
        // A refused caller's number is not used.
        const int before = next_id;
        if (!refusable(kind, [&] { call(kind, holder, asks_again); }))
            next_id = before;
    }

    void call(kind_t kind, const sn_holder_t& holder, bool asks_again)
    {
        const std::string n = std::to_string(next_id);
        const std::string token = "t" + n;
        auto done = answered_by(kind, holder, asks_again);
        auto result = [done](nv::Error error) { done(err(error)); };
        switch (kind) {
        case cxagent:
            link->get_cxagent(holder, [done](const sn_public_connector_t::shared_answer_t& answer) {
                done(err(answer.error) + " " + std::string(answer.payload));
            });
            break;
        case certificate:
            link->get_certificate(holder, [done](const sn_public_connector_t::shared_answer_t& answer) {
                done(err(answer.error) + " " + std::string(answer.payload));
            });
            break;
        case system_hash:
            link->get_system_hash(holder, [done](const sn_public_connector_t::shared_answer_t& answer) {
                done(std::string(answer.payload));
            });
            break;
        case set_config: {
            nv::AppConfig c;
            c.set_app(nv::APP_SIFTER);
            link->set_config(holder, c, token, [done](nv::Error error, nv::Application app) {
                done(err(error) + " " + std::to_string(app));
            });
            break;
        }
        case start_glint: link->start_glint(holder, result); break;
        case stop_glint: link->stop_glint(holder, token, result); break;
        case start_sluice: link->start_sluice(holder, result); break;
        case stop_sluice: link->stop_sluice(holder, std::nullopt, result); break;
        case set_lexmap:
            link->set_lexmap(holder, nv::LexMap(), token, [done](nv::Error error, nv::SetOptionResult setres) {
                done(err(error) + " " + bytes_of(setres));
            });
            break;
        case start_update:
            link->start_update(holder, nv::APP_PROBER, "f" + n, [done](nv::Error error, uint32_t attempt) {
                done(err(error) + " " + std::to_string(attempt));
            });
            break;
        case stop_update: link->stop_update(holder, result); break;
        case check_token:
            link->check_token(holder, token, [done](nv::Error error, std::string t, nv::TokenPassport passport) {
                done(err(error) + " " + t + " " + bytes_of(passport));
            });
            break;
        case revoke_token: link->revoke_token(holder, token, result); break;
        case connect_to_cx: {
            nv::CXConnection settings;
            settings.set_server("s" + n);
            link->connect_to_cx(holder, settings, token, result);
            break;
        }
        case disconnect_from_cx: link->disconnect_from_cx(holder, token, result); break;
        case auth: {
            nv::AuthOptions options;
            options.set_origin(nv::APP_LINUX_FACE);
            options.set_pid(1);
            options.set_user("u" + n);
            options.set_password("secret");
            link->auth(holder, options, [done](nv::Error error, std::string t) { done(err(error) + " " + t); });
            break;
        }
        case kind_count: break;
        }
    }

    std::shared_ptr<connector_t> link;
    int next_id = 0;
    std::set<int> answered;
    std::array<bool, notification_count> resubscribed{};
};

std::vector<std::string> requests_in(const std::string& stream)
{
    std::vector<std::string> requests;
    for (const auto& body : fuzz::split_frames(stream).bodies) {
        request_t request;
        FUZZ_CHECK(request.ParseFromString(body));
        requests.push_back(describe(request));
    }
    return requests;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const crowd_t crowd{data[0] % 32, static_cast<holder_t>(data[0] / 32 % holder_count)};
    ++data;
    --size;
    outcome_t got;
    size_t sent_before = 0;
    std::vector<std::string> events_before;
    {
        boost::asio::io_context io;
        fuzz::peer_t hubd(io);
        std::vector<boost::system::error_code> ends;
        rig_t rig(
            connector_t::create(hubd.local(), [&ends](const boost::system::error_code& ec) { ends.push_back(ec); }),
            crowd);
        hubd.settle();
        sent_before = requests_in(hubd.received()).size();
        events_before = rig.got.events;
        hubd.feed(data, size);
        got = rig.got;
        got.ends = ends;
        got.requests = requests_in(hubd.received());
    }
    model_t model(crowd);
    FUZZ_CHECK(sent_before == model.sent_at_start);
    FUZZ_CHECK(events_before == model.start_events);
    const outcome_t want = model.run(fuzz::split_frames(data, size, cf_max_message_size));
    FUZZ_CHECK(got.ends.size() == 1);
    FUZZ_CHECK(fuzz::is_link_fault(got.ends[0]));
    FUZZ_CHECK(got.ends == want.ends);
    FUZZ_CHECK(got.events == want.events);
    // Requests queued after the last write may die with the link; those
    // that left are the model's, in its order.
    FUZZ_CHECK(got.requests.size() <= want.requests.size());
    FUZZ_CHECK(std::equal(got.requests.begin(), got.requests.end(), want.requests.begin()));
    return 0;
}
