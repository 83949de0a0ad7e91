#include "sn_public_connector.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "cf_parse_cost.h"
#include "cf_proto_utils.h"
#include "cf_write_batch.h"
#include "sn_store.h"

namespace {

using message_t = nv::Hubd2PublicMessage;
using request_t = nv::Public2HubdMessage;

[[noreturn]] void fail(nv::ErrorCode code) { throw nv::make_error_code(code); }

// A reply or notification without what its kind requires, or one that
// nobody asked for.
void require(bool present)
{
    if (!present)
        fail(nv::EC_PROTOCOL_VIOLATION);
}

nv::Error reply_error(const message_t& message) { return message.has_error() ? message.error() : nv::Error(); }

// "<tag> <application>", as the requests that name one are logged.
std::string app_tag_name(const request_t& request)
{
    return sn_tag_name(request.tag()) + " " + cf_enum_to_string<nv::Application>(request.app());
}

// How a relayed request is logged: the update names its application.
std::string relay_name(const request_t& request)
{
    return request.tag() == request_t::START_UPDATE_REQUEST ? app_tag_name(request) : sn_tag_name(request.tag());
}

request_t make_request(request_t::MessageTag tag, const sn_public_connector_t::token_t& token = std::nullopt)
{
    request_t request;
    request.set_tag(tag);
    if (token)
        request.set_token(*token);
    return request;
}

// Whether all a request does at HubD is answer: a look-up, or a token or
// password check, whose result only its caller can use. Every other kind
// changes something at HubD (a configuration, the option maps, a component
// or an update started or stopped, a token revoked, the central server
// connection) that its caller asked for, whether or not it stays for the
// answer.
bool only_answers(request_t::MessageTag tag)
{
    switch (tag) {
    case request_t::GET_CXAGENT_REQUEST:
    case request_t::GET_CERTIFICATE_REQUEST:
    case request_t::GET_SYSTEM_HASH_REQUEST:
    case request_t::CHECK_TOKEN_REQUEST:
    case request_t::AUTH_REQUEST: return true;
    default: return false;
    }
}

// Stands in for the callback of a caller that has gone: the answer is read
// and dropped.
constexpr auto drop_answer = [](auto&&...) {};

// Called through a copy: a callback may subscribe again and so replace
// itself while it runs.
template <class Callback, class... Args> void notify(const Callback& subscribed, Args&&... args)
{
    require(static_cast<bool>(subscribed));
    auto callback = subscribed;
    callback(std::forward<Args>(args)...);
}

// Whether the reply of a kind answers strangers alone: every caller of a
// shared kind, the oldest request of a queued kind, the request of an
// in-turn kind at HubD.
template <class Kind> bool shared_by_strangers(const Kind& kind)
{
    return !kind.callers.empty() &&
           std::all_of(kind.callers.begin(), kind.callers.end(), [](const auto& caller) { return caller.stranger; });
}

template <class Kind> bool queued_by_stranger(const Kind& kind)
{
    return !kind.at_hubd.empty() && kind.at_hubd.front().stranger;
}

template <class Kind> bool in_turn_for_stranger(const Kind& kind)
{
    return kind.at_hubd && kind.at_hubd->holder.kind == sn_holder_t::kind_t::stranger;
}

} // namespace

const std::vector<sn_public_connector_t::handler_t> sn_public_connector_t::handlers = {
    {message_t::CONFIG_NOTIFICATION, &sn_public_connector_t::config_notification},
    {message_t::LEXMAP_NOTIFICATION, &sn_public_connector_t::lexmap_notification},
    {message_t::APPINFO_NOTIFICATION, &sn_public_connector_t::appinfo_notification},
    {message_t::INCIDENTS_NOTIFICATION, &sn_public_connector_t::incidents_notification},
    {message_t::STAT_NOTIFICATION, &sn_public_connector_t::stat_notification},
    {message_t::UPDATE_NOTIFICATION, &sn_public_connector_t::update_notification},
    {message_t::GET_CXAGENT_RESPONSE, &sn_public_connector_t::cxagent_response},
    {message_t::GET_CERTIFICATE_RESPONSE, &sn_public_connector_t::certificate_response},
    {message_t::GET_SYSTEM_HASH_RESPONSE, &sn_public_connector_t::system_hash_response},
    {message_t::SET_CONFIG_RESPONSE, &sn_public_connector_t::set_config_response},
    {message_t::START_GLINT_RESPONSE, &sn_public_connector_t::start_glint_response},
    {message_t::STOP_GLINT_RESPONSE, &sn_public_connector_t::stop_glint_response},
    {message_t::START_SLUICE_RESPONSE, &sn_public_connector_t::start_sluice_response},
    {message_t::STOP_SLUICE_RESPONSE, &sn_public_connector_t::stop_sluice_response},
    {message_t::SET_LEXMAP_RESPONSE, &sn_public_connector_t::set_lexmap_response},
    {message_t::START_UPDATE_RESPONSE, &sn_public_connector_t::start_update_response},
    {message_t::STOP_UPDATE_RESPONSE, &sn_public_connector_t::stop_update_response},
    {message_t::CHECK_TOKEN_RESPONSE, &sn_public_connector_t::check_token_response},
    {message_t::REVOKE_TOKEN_RESPONSE, &sn_public_connector_t::revoke_token_response},
    {message_t::CONNECT_TO_CX_RESPONSE, &sn_public_connector_t::connect_to_cx_response},
    {message_t::DISCONNECT_FROM_CX_RESPONSE, &sn_public_connector_t::disconnect_from_cx_response},
    {message_t::AUTH_RESPONSE, &sn_public_connector_t::auth_response},
};

uint64_t sn_public_connector_t::relay_work(uint64_t bytes)
{
    // Copied four times into new blocks (the request, its frame, HubD's
    // answer as read and as parsed) and once more for the reply, and
    // written twice; the answer's own handling besides.
    constexpr uint64_t answer_work = 10000;
    return answer_work + 5 * cf_parse_cost_t::copy_work(bytes) + 2 * send_work(bytes);
}

cf_loop_account_t* sn_public_connector_t::frame_account(google::protobuf::io::ZeroCopyInputStream* body)
{
    if (!strangers_account)
        return nullptr;
    const void* data = nullptr;
    int size = 0;
    if (!body->Next(&data, &size))
        return nullptr;
    body->BackUp(size);
    const auto tag = cf_field_varint(data, static_cast<size_t>(size), message_t::kTagFieldNumber);
    return tag && message_t::MessageTag_IsValid(static_cast<int>(*tag)) &&
                   answers_strangers(static_cast<message_t::MessageTag>(*tag))
               ? strangers_account
               : nullptr;
}

void sn_public_connector_t::charge_write(const sn_holder_t& holder, uint64_t bytes)
{
    if (strangers_account && holder.kind == sn_holder_t::kind_t::stranger)
        strangers_account->charge(static_cast<int64_t>(send_work(bytes)));
}

bool sn_public_connector_t::answers_strangers(message_t::MessageTag tag) const
{
    switch (tag) {
    case message_t::GET_CXAGENT_RESPONSE: return shared_by_strangers(cxagent_waiters);
    case message_t::GET_CERTIFICATE_RESPONSE: return shared_by_strangers(certificate_waiters);
    case message_t::GET_SYSTEM_HASH_RESPONSE: return shared_by_strangers(system_hash_waiters);
    case message_t::SET_CONFIG_RESPONSE: return queued_by_stranger(set_config_callbacks);
    case message_t::START_GLINT_RESPONSE: return queued_by_stranger(start_glint_callbacks);
    case message_t::STOP_GLINT_RESPONSE: return queued_by_stranger(stop_glint_callbacks);
    case message_t::START_SLUICE_RESPONSE: return queued_by_stranger(start_sluice_callbacks);
    case message_t::STOP_SLUICE_RESPONSE: return queued_by_stranger(stop_sluice_callbacks);
    case message_t::SET_LEXMAP_RESPONSE: return queued_by_stranger(set_lexmap_callbacks);
    case message_t::START_UPDATE_RESPONSE: return queued_by_stranger(start_update_callbacks);
    case message_t::STOP_UPDATE_RESPONSE: return queued_by_stranger(stop_update_callbacks);
    case message_t::CHECK_TOKEN_RESPONSE: return queued_by_stranger(check_token_callbacks);
    case message_t::REVOKE_TOKEN_RESPONSE: return queued_by_stranger(revoke_token_callbacks);
    case message_t::CONNECT_TO_CX_RESPONSE: return in_turn_for_stranger(connect_to_cx_queue);
    case message_t::DISCONNECT_FROM_CX_RESPONSE: return in_turn_for_stranger(disconnect_from_cx_queue);
    case message_t::AUTH_RESPONSE: return in_turn_for_stranger(auth_queue);
    default: return false;
    }
}

// --- Sending ---

bool sn_public_connector_t::send_tag(request_t::MessageTag tag) { return send(make_request(tag)); }

sn_public_connector_t::request_frame_t sn_public_connector_t::frame_request(const request_t& request)
{
    const bool fits = request.ByteSizeLong() <= cf_max_message_size;
    return {fits ? cf_ipc_frame_t::make(request) : nullptr, request.tag(), relay_name(request)};
}

sn_public_connector_t::ticket_t sn_public_connector_t::admit(sn_user_share_t& share, const sn_holder_t& holder,
                                                             uint64_t amount)
{
    auto place = share.take(holder, amount);
    if (!place)
        fail(nv::EC_LIMIT_REACHED);
    return std::move(*place);
}

sn_public_connector_t::ticket_t sn_public_connector_t::reserve(const sn_holder_t& holder, const request_t& request)
{
    // A frame the link cannot carry is refused like one the holder has no
    // room for, before anything is counted.
    const uint64_t body = request.ByteSizeLong();
    if (body > max_message_size)
        fail(nv::EC_LIMIT_REACHED);
    auto bytes = admit(unwritten_share, holder, sizeof(uint32_t) + body);
    charge_write(holder, body);
    return bytes;
}

bool sn_public_connector_t::send_reserved(ticket_t bytes, const request_t& request)
{
    // Counted before it is queued: the write that takes it may start
    // inside the call.
    unwritten.push_back(std::move(bytes));
    if (send(request, relay_name(request)))
        return true;
    unwritten.pop_back();
    return false;
}

bool sn_public_connector_t::send_reserved(ticket_t bytes, const request_frame_t& request)
{
    unwritten.push_back(std::move(bytes));
    if (send_request(request))
        return true;
    unwritten.pop_back();
    return false;
}

bool sn_public_connector_t::send_for(const sn_holder_t& holder, const request_t& request)
{
    return send_reserved(reserve(holder, request), request);
}

// Every frame queued so far goes out in this write.
void sn_public_connector_t::before_write() { writing = unwritten.size(); }

void sn_public_connector_t::after_write()
{
    unwritten.erase(unwritten.begin(), unwritten.begin() + static_cast<std::ptrdiff_t>(writing));
    writing = 0;
}

// A caller waits only for a request that left: one too large for the link
// is dropped, and its callback with it, uncalled, so that no reply is ever
// matched to it. A stranger's request that finds its kind's strangers'
// room at HubD taken waits in the session with its place and its bytes,
// so that sending it later cannot be refused.
template <class Callback>
void sn_public_connector_t::send_queued(queued_t<Callback>& kind, const sn_holder_t& holder, request_t request,
                                        Callback callback)
{
    if (!still_wanted(holder, request.tag(), callback))
        return;
    ticket_t place = admit(kind.share, holder);
    ticket_t bytes = reserve(holder, request);
    const bool stranger = holder.kind == sn_holder_t::kind_t::stranger;
    if (stranger && kind.strangers_at_hubd >= max_strangers_at_hubd) {
        kind.waiting.push(holder,
                          {std::move(place), std::move(bytes), frame_request(request), std::move(callback), holder});
        return;
    }
    if (!send_reserved(std::move(bytes), request))
        return;
    kind.at_hubd.push_back({std::move(place), std::move(callback), stranger});
    kind.strangers_at_hubd += stranger ? 1 : 0;
}

template <class Callback>
bool sn_public_connector_t::still_wanted(const sn_holder_t& holder, request_t::MessageTag tag, Callback& callback)
{
    if (!holder.gone())
        return true;
    if (only_answers(tag))
        return false;
    // Destroyed now: nobody waits for what it held.
    callback = drop_answer;
    return true;
}

template <class Callback> void sn_public_connector_t::send_waiting(queued_t<Callback>& kind)
{
    while (kind.strangers_at_hubd < max_strangers_at_hubd && !kind.waiting.empty()) {
        auto next = kind.waiting.pop();
        // Only strangers' requests wait here, whatever answer sends them.
        const cf_log_mark_t mark;
        if (!still_wanted(next.holder, next.request.tag, next.callback) ||
            !send_reserved(std::move(next.bytes), next.request))
            continue;
        kind.at_hubd.push_back({std::move(next.place), std::move(next.callback), true});
        ++kind.strangers_at_hubd;
    }
}

// Taken out before it runs, its place given back with it, and a stranger's
// room at HubD handed to the next stranger's request: a request of the
// same kind made from inside the callback goes behind every caller already
// waiting.
template <class Callback> Callback sn_public_connector_t::take_oldest(queued_t<Callback>& kind)
{
    require(!kind.at_hubd.empty());
    Callback callback = std::move(kind.at_hubd.front().callback);
    const bool stranger = kind.at_hubd.front().stranger;
    kind.at_hubd.pop_front();
    if (stranger) {
        --kind.strangers_at_hubd;
        send_waiting(kind);
    }
    return callback;
}

template <class Callback>
void sn_public_connector_t::send_shared(waiting_t<Callback>& kind, const sn_holder_t& holder, request_t::MessageTag tag,
                                        Callback callback)
{
    if (!still_wanted(holder, tag, callback))
        return;
    ticket_t place = admit(kind.share, holder);
    if (kind.callers.empty() && !send_for(holder, make_request(tag)))
        return;
    kind.callers.push_back({std::move(place), std::move(callback), holder.kind == sn_holder_t::kind_t::stranger});
}

// An entry whose request the link refuses is dropped, so that it holds back
// no later one. Its size counts until it is answered: the entries hold what
// clients sent. Their requests leave one per kind at a time, so they are
// bounded by that count rather than by the share of the link's backlog.
template <class Entry>
void sn_public_connector_t::send_in_turn(in_turn_t<Entry>& kind, const sn_holder_t& holder, Entry entry)
{
    if (!still_wanted(holder, Entry::tag, entry.callback))
        return;
    // One the link cannot carry is refused like one the holder has no room
    // for, before anything is counted.
    if (!entry.request.frame)
        fail(nv::EC_LIMIT_REACHED);
    entry.place = admit(kind.share, holder);
    entry.bytes = admit(in_turn_share, holder, entry.size());
    entry.holder = holder;
    charge_write(holder, entry.size());
    if (kind.at_hubd) {
        kind.waiting.push(holder, std::move(entry));
        return;
    }
    if (send_request(entry.request))
        kind.at_hubd = std::move(entry);
}

// The entry stays at HubD while its callback runs, so that a request of the
// same kind made from inside the callback waits and leaves only after it;
// then the next in the fair order that takes its turn goes.
template <class Entry, class Answer> void sn_public_connector_t::answer_in_turn(in_turn_t<Entry>& kind, Answer answer)
{
    require(kind.at_hubd && kind.at_hubd->callback);
    auto callback = std::move(kind.at_hubd->callback);
    answer(callback);
    kind.at_hubd.reset();
    while (!kind.waiting.empty()) {
        Entry next = kind.waiting.pop();
        const cf_log_mark_t mark(next.holder.kind == sn_holder_t::kind_t::stranger);
        if (still_wanted(next.holder, Entry::tag, next.callback) && send_request(next.request)) {
            kind.at_hubd = std::move(next);
            return;
        }
    }
}

// --- Subscriptions ---

void sn_public_connector_t::subscribe_to_config(const app_list_t& apps, config_callback_t callback)
{
    for (const nv::Application app : apps) {
        request_t request = make_request(request_t::SUBSCRIBE_TO_CONFIG);
        request.set_app(app);
        send(request, app_tag_name(request));
        if (!config_callback)
            config_callback = std::move(callback);
    }
}

void sn_public_connector_t::subscribe_to_lexmap(lexmap_callback_t callback)
{
    request_t request = make_request(request_t::SUBSCRIBE_TO_LEXMAP);
    request.set_active(true);
    request.set_hardcoded(true);
    request.set_master(true);
    send(request);
    lexmap_callback = std::move(callback);
}

void sn_public_connector_t::subscribe_to_appinfo(appinfo_callback_t callback)
{
    send_tag(request_t::SUBSCRIBE_TO_APPINFO);
    appinfo_callback = std::move(callback);
}

void sn_public_connector_t::subscribe_to_incidents(incidents_callback_t callback)
{
    send_tag(request_t::SUBSCRIBE_TO_INCIDENTS);
    incidents_callback = std::move(callback);
}

void sn_public_connector_t::subscribe_to_stat(stat_callback_t callback)
{
    send_tag(request_t::SUBSCRIBE_TO_STAT);
    stat_callback = std::move(callback);
}

void sn_public_connector_t::subscribe_to_update(update_callback_t callback)
{
    send_tag(request_t::SUBSCRIBE_TO_UPDATE);
    update_callback = std::move(callback);
}

void sn_subscribe_store(sn_public_connector_t& connector, sn_store_t& store)
{
    sn_public_connector_t::app_list_t apps;
    const auto* type = nv::Application_descriptor();
    for (int i = 0; i < type->value_count(); ++i) {
        const auto app = static_cast<nv::Application>(type->value(i)->number());
        if (sn_app_has_config(app))
            apps.push_back(app);
    }
    connector.subscribe_to_config(
        apps, [&store](uint32_t revision, nv::AppConfig config) { store.set_config(revision, std::move(config)); });
    connector.subscribe_to_lexmap([&store](nv::LexMap active, nv::LexMap hardcoded, nv::LexMap master) {
        store.set_lexmaps(std::move(active), std::move(hardcoded), std::move(master));
    });
    connector.subscribe_to_appinfo(
        [&store](sn_public_connector_t::appinfo_list_t list) { store.set_appinfo(std::move(list)); });
    connector.subscribe_to_incidents(
        [&store](sn_public_connector_t::incident_list_t list) { store.relay_incidents(std::move(list)); });
    connector.subscribe_to_stat([&store](sn_public_connector_t::stat_list_t list) { store.set_stat(std::move(list)); });
    connector.subscribe_to_update([&store](nv::UpdateInfo info) { store.set_update_info(std::move(info)); });
}

// --- Notifications ---

void sn_public_connector_t::config_notification(message_t& message)
{
    require(message.has_config() && message.has_config_revision());
    notify(config_callback, message.config_revision(), std::move(*message.mutable_config()));
}

void sn_public_connector_t::lexmap_notification(message_t& message)
{
    require(message.has_active_map() && message.has_hardcoded_map() && message.has_master_map());
    notify(lexmap_callback, std::move(*message.mutable_active_map()), std::move(*message.mutable_hardcoded_map()),
           std::move(*message.mutable_master_map()));
}

void sn_public_connector_t::appinfo_notification(message_t& message)
{
    notify(appinfo_callback, std::move(*message.mutable_appinfo()));
}

void sn_public_connector_t::incidents_notification(message_t& message)
{
    notify(incidents_callback, std::move(*message.mutable_incident()));
}

void sn_public_connector_t::stat_notification(message_t& message)
{
    notify(stat_callback, std::move(*message.mutable_stat()));
}

void sn_public_connector_t::update_notification(message_t& message)
{
    require(message.has_update_info());
    notify(update_callback, std::move(*message.mutable_update_info()));
}

// --- Shared kinds ---

void sn_public_connector_t::get_cxagent(const sn_holder_t& holder, shared_callback_t callback)
{
    send_shared(cxagent_waiters, holder, request_t::GET_CXAGENT_REQUEST, std::move(callback));
}

void sn_public_connector_t::get_certificate(const sn_holder_t& holder, shared_callback_t callback)
{
    send_shared(certificate_waiters, holder, request_t::GET_CERTIFICATE_REQUEST, std::move(callback));
}

void sn_public_connector_t::get_system_hash(const sn_holder_t& holder, shared_callback_t callback)
{
    send_shared(system_hash_waiters, holder, request_t::GET_SYSTEM_HASH_REQUEST, std::move(callback));
}

// A client's reply is HubD's, as the client asked for it: the tag and the
// error, or the tag and the payload.
void sn_public_connector_t::cxagent_response(message_t& message)
{
    require(message.has_socket_path() || message.has_error());
    message_t reply;
    reply.set_tag(message.tag());
    if (!sn_attach_error(reply, reply_error(message)))
        reply.set_socket_path(message.socket_path());
    answer_shared(cxagent_waiters, reply, message.socket_path());
}

void sn_public_connector_t::certificate_response(message_t& message)
{
    require(message.has_certificate() || message.has_error());
    message_t reply;
    reply.set_tag(message.tag());
    // Moved, not copied: the certificate may be megabytes, and it is all
    // the message is kept for.
    if (!sn_attach_error(reply, reply_error(message)))
        reply.set_allocated_certificate(message.release_certificate());
    answer_shared(certificate_waiters, reply, reply.certificate());
}

void sn_public_connector_t::system_hash_response(message_t& message)
{
    // The hash is all its waiters get: an error alone answers nothing.
    require(message.has_system_hash());
    message_t reply;
    reply.set_tag(message.tag());
    reply.set_allocated_system_hash(message.release_system_hash());
    answer_shared(system_hash_waiters, reply, reply.system_hash());
}

// A certificate may be megabytes. Parsed, and serialized again for its
// callers, it would be copied twice into fresh pages within one handler.
// An answer that is nothing but its tag and the certificate is already the
// reply its callers are sent: it is passed on as it came, taken over from
// the link's buffer when it was read there whole, copied once otherwise.
bool sn_public_connector_t::received_unparsed()
{
    const std::string_view frame = frame_bytes();
    const auto answer =
        cf_sole_payload(frame.data(), frame.size(), message_t::kTagFieldNumber, message_t::kCertificateFieldNumber);
    if (!answer || answer->key != message_t::GET_CERTIFICATE_RESPONSE || certificate_waiters.callers.empty())
        return false;
    const cf_log_mark_t mark(answers_strangers(message_t::GET_CERTIFICATE_RESPONSE));
    const std::string name = sn_tag_name(message_t::GET_CERTIFICATE_RESPONSE);
    guarded(peer(), name, [&] {
        sn_log_received(peer(), name);
        auto reply = take_frame();
        if (!reply)
            reply =
                cf_ipc_frame_t::make(frame.size(), [&](uint8_t* to) { std::memcpy(to, frame.data(), frame.size()); });
        answer_shared(certificate_waiters, {nv::Error(), answer->payload, std::move(reply)});
    });
    return true;
}

void sn_public_connector_t::answer_shared(waiting_t<shared_callback_t>& kind, const message_t& reply,
                                          std::string_view payload)
{
    answer_shared(kind, {reply.has_error() ? reply.error() : nv::Error(), payload,
                         sn_frame_of<sn_by_tag_t>(reply, "Public clients")});
}

void sn_public_connector_t::answer_shared(waiting_t<shared_callback_t>& kind, const shared_answer_t& answer)
{
    require(!kind.callers.empty());
    std::vector<shared_callback_t> trusted;
    std::vector<shared_callback_t> strangers;
    for (auto& caller : kind.callers)
        (caller.stranger ? strangers : trusted).push_back(std::move(caller.callback));
    // A caller that asks again from inside its callback finds the list
    // empty, and every place given back, and so sends a new request.
    kind.callers.clear();
    for (auto& caller : trusted)
        caller(answer);
    if (strangers.empty())
        return;
    if (!pace_strangers) {
        for (auto& caller : strangers)
            caller(answer);
        return;
    }
    cf_write_batch_t batch;
    for (auto& caller : strangers)
        caller(answer);
    pace_strangers(batch.take());
}

// --- Queued kinds ---

void sn_public_connector_t::set_config(const sn_holder_t& holder, nv::AppConfig config, token_t token,
                                       set_config_callback_t callback)
{
    request_t request = make_request(request_t::SET_CONFIG_REQUEST, token);
    *request.mutable_config() = std::move(config);
    send_queued(set_config_callbacks, holder, std::move(request), std::move(callback));
}

void sn_public_connector_t::start_glint(const sn_holder_t& holder, result_callback_t callback)
{
    send_queued(start_glint_callbacks, holder, make_request(request_t::START_GLINT_REQUEST), std::move(callback));
}

void sn_public_connector_t::stop_glint(const sn_holder_t& holder, token_t token, result_callback_t callback)
{
    send_queued(stop_glint_callbacks, holder, make_request(request_t::STOP_GLINT_REQUEST, token), std::move(callback));
}

void sn_public_connector_t::start_sluice(const sn_holder_t& holder, result_callback_t callback)
{
    send_queued(start_sluice_callbacks, holder, make_request(request_t::START_SLUICE_REQUEST), std::move(callback));
}

void sn_public_connector_t::stop_sluice(const sn_holder_t& holder, token_t token, result_callback_t callback)
{
    send_queued(stop_sluice_callbacks, holder, make_request(request_t::STOP_SLUICE_REQUEST, token),
                std::move(callback));
}

void sn_public_connector_t::set_lexmap(const sn_holder_t& holder, nv::LexMap lexmap, token_t token,
                                       set_lexmap_callback_t callback)
{
    request_t request = make_request(request_t::SET_LEXMAP_REQUEST, token);
    *request.mutable_lexmap() = std::move(lexmap);
    send_queued(set_lexmap_callbacks, holder, std::move(request), std::move(callback));
}

void sn_public_connector_t::start_update(const sn_holder_t& holder, nv::Application app,
                                         std::optional<std::string> from, start_update_callback_t callback)
{
    request_t request = make_request(request_t::START_UPDATE_REQUEST);
    request.set_app(app);
    if (from)
        request.set_from(std::move(*from));
    send_queued(start_update_callbacks, holder, std::move(request), std::move(callback));
}

void sn_public_connector_t::stop_update(const sn_holder_t& holder, result_callback_t callback)
{
    send_queued(stop_update_callbacks, holder, make_request(request_t::STOP_UPDATE_REQUEST), std::move(callback));
}

void sn_public_connector_t::check_token(const sn_holder_t& holder, std::string token, check_token_callback_t callback)
{
    send_queued(check_token_callbacks, holder, make_request(request_t::CHECK_TOKEN_REQUEST, std::move(token)),
                std::move(callback));
}

void sn_public_connector_t::revoke_token(const sn_holder_t& holder, std::string token, result_callback_t callback)
{
    send_queued(revoke_token_callbacks, holder, make_request(request_t::REVOKE_TOKEN_REQUEST, std::move(token)),
                std::move(callback));
}

void sn_public_connector_t::set_config_response(message_t& message)
{
    require(message.has_app());
    take_oldest(set_config_callbacks)(reply_error(message), message.app());
}

void sn_public_connector_t::start_glint_response(message_t& message)
{
    take_oldest(start_glint_callbacks)(reply_error(message));
}

void sn_public_connector_t::stop_glint_response(message_t& message)
{
    take_oldest(stop_glint_callbacks)(reply_error(message));
}

void sn_public_connector_t::start_sluice_response(message_t& message)
{
    take_oldest(start_sluice_callbacks)(reply_error(message));
}

void sn_public_connector_t::stop_sluice_response(message_t& message)
{
    take_oldest(stop_sluice_callbacks)(reply_error(message));
}

void sn_public_connector_t::set_lexmap_response(message_t& message)
{
    require(message.has_setres() || message.has_error());
    take_oldest(set_lexmap_callbacks)(reply_error(message), std::move(*message.mutable_setres()));
}

void sn_public_connector_t::start_update_response(message_t& message)
{
    require(message.has_attempt_id() || message.has_error());
    take_oldest(start_update_callbacks)(reply_error(message), message.attempt_id());
}

void sn_public_connector_t::stop_update_response(message_t& message)
{
    take_oldest(stop_update_callbacks)(reply_error(message));
}

void sn_public_connector_t::check_token_response(message_t& message)
{
    require(message.has_token() && (message.has_token_passport() || message.has_error()));
    take_oldest(check_token_callbacks)(reply_error(message), std::move(*message.mutable_token()),
                                       std::move(*message.mutable_token_passport()));
}

void sn_public_connector_t::revoke_token_response(message_t& message)
{
    take_oldest(revoke_token_callbacks)(reply_error(message));
}

// --- In-turn kinds ---

void sn_public_connector_t::connect_to_cx(const sn_holder_t& holder, nv::CXConnection settings, token_t token,
                                          result_callback_t callback)
{
    request_t request = make_request(connect_entry_t::tag, token);
    *request.mutable_cx_data() = std::move(settings);
    send_in_turn(connect_to_cx_queue, holder, in_turn_entry<connect_entry_t>(request, std::move(callback)));
}

void sn_public_connector_t::disconnect_from_cx(const sn_holder_t& holder, token_t token, result_callback_t callback)
{
    send_in_turn(disconnect_from_cx_queue, holder,
                 in_turn_entry<disconnect_entry_t>(make_request(disconnect_entry_t::tag, token), std::move(callback)));
}

void sn_public_connector_t::auth(const sn_holder_t& holder, nv::AuthOptions options, auth_callback_t callback)
{
    request_t request = make_request(auth_entry_t::tag);
    *request.mutable_auth() = std::move(options);
    send_in_turn(auth_queue, holder, in_turn_entry<auth_entry_t>(request, std::move(callback)));
}

void sn_public_connector_t::connect_to_cx_response(message_t& message)
{
    answer_in_turn(connect_to_cx_queue, [&](result_callback_t& callback) { callback(reply_error(message)); });
}

void sn_public_connector_t::disconnect_from_cx_response(message_t& message)
{
    answer_in_turn(disconnect_from_cx_queue, [&](result_callback_t& callback) { callback(reply_error(message)); });
}

void sn_public_connector_t::auth_response(message_t& message)
{
    require(message.has_token() || message.has_error());
    answer_in_turn(auth_queue, [&](auth_callback_t& callback) {
        callback(reply_error(message), std::move(*message.mutable_token()));
    });
}
