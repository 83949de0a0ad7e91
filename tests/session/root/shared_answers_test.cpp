// The answers of the session's state through clients on real sockets: the
// option maps on ".public" and ".admin", a configuration on ".public", and
// the notifications of the same state. Their bytes are the serializer's for
// the reply the session means; each map and each configuration is
// serialized once per change however many answers go; an answer refers to
// the serialized maps, which a client that does not read holds in its share
// of the budget, never as a copy of its own; and answers queued before a
// change keep the bytes they had.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nv_test_process.h"
#include "user_sockets_rig.h"

namespace {

using namespace user_sockets;
using public_request_t = nv::Public2HubdMessage;
using public_reply_t = nv::Hubd2PublicMessage;
using admin_request_t = nv::Admin2HubdMessage;
using admin_reply_t = nv::Hubd2AdminMessage;

// The sets of maps a client may ask for.
struct flags_t {
    bool active;
    bool hardcoded;
    bool master;
};

std::vector<flags_t> every_set()
{
    std::vector<flags_t> sets;
    for (unsigned bits = 0; bits < 8; ++bits)
        sets.push_back({(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0});
    return sets;
}

std::string describe(const flags_t& flags)
{
    return std::string("active ") + (flags.active ? "yes" : "no") + ", hardcoded " + (flags.hardcoded ? "yes" : "no") +
           ", master " + (flags.master ? "yes" : "no");
}

// A map of `options` options of about 50 bytes each, its keys beginning
// with `key`.
nv::LexMap map_of(const std::string& key, size_t options)
{
    nv::LexMap map;
    for (size_t i = 0; i < options; ++i) {
        auto* option = map.add_option();
        option->set_key(key + std::to_string(i));
        option->mutable_value()->add_item(std::string(40, 'v'));
    }
    return map;
}

struct maps_t {
    nv::LexMap active;
    nv::LexMap hardcoded;
    nv::LexMap master;
};

template <class Request> Request lexmap_request(typename Request::MessageTag tag, const flags_t& flags)
{
    Request request = tagged<Request>(tag);
    if (flags.active)
        request.set_active(true);
    if (flags.hardcoded)
        request.set_hardcoded(true);
    if (flags.master)
        request.set_master(true);
    return request;
}

// The reply as the session built it before it shared its answers: the tag
// and each map asked for.
template <class Reply> Reply maps_reply(typename Reply::MessageTag tag, const flags_t& flags, const maps_t& maps)
{
    Reply reply = tagged<Reply>(tag);
    if (flags.active)
        *reply.mutable_active_map() = maps.active;
    if (flags.hardcoded)
        *reply.mutable_hardcoded_map() = maps.hardcoded;
    if (flags.master)
        *reply.mutable_master_map() = maps.master;
    return reply;
}

public_reply_t config_reply(public_reply_t::MessageTag tag, uint32_t revision, const nv::AppConfig& config)
{
    public_reply_t reply = tagged<public_reply_t>(tag);
    reply.set_config_revision(revision);
    *reply.mutable_config() = config;
    return reply;
}

public_request_t config_request(public_request_t::MessageTag tag, nv::Application app)
{
    return with(tagged<public_request_t>(tag), [&](public_request_t& m) { m.set_app(app); });
}

// What a link writes of `frame`.
std::string bytes_of(const cf_ipc_frame_t& frame)
{
    std::string bytes;
    frame.for_each_run([&](const char* data, uint64_t size, const cf_ipc_segment_t*) { bytes.append(data, size); });
    return bytes;
}

struct SharedAnswers : ::testing::Test, rig_t {
    void set_maps(const maps_t& maps) { store.set_lexmaps(maps.active, maps.hardcoded, maps.master); }

    // Maps of `options` options each (about 1 MiB by default), told apart
    // by `version`.
    static maps_t large_maps(int version, size_t options = 20000)
    {
        const std::string v = std::to_string(version);
        return {map_of("a" + v + "-", options), map_of("h" + v + "-", options), map_of("m" + v + "-", options)};
    }
};

// Every answer and notification of the maps and of a configuration, on each
// socket and for each set of maps asked for, before and after a change: its
// bytes are what the serializer gives for the reply the session means. The
// maps are of the sizes that matter: empty, a few bytes, and large enough to
// be referred to (and to live in pages of their own).
TEST_F(SharedAnswers, EachAnswerIsTheSerializersBytesOfTheReplyMeant)
{
    const maps_t first{nv::LexMap(), map_of("h", 3), map_of("m", 2000)};
    const maps_t second{map_of("a2-", 2000), map_of("h2-", 1), nv::LexMap()};
    const nv::AppConfig sifter = records::config(nv::APP_SIFTER, true, "/opt/sifter");
    const nv::AppConfig prober = records::config(nv::APP_PROBER, true, std::string(6000, 'p'));
    set_maps(first);
    store.set_config(300, sifter);
    store.set_config(0, prober);

    // One subscriber per set of maps, for the notifications after a change.
    std::vector<public_client_t*> subscribers;
    for (const flags_t& flags : every_set()) {
        SCOPED_TRACE(describe(flags));
        auto& asker = public_client();
        auto& admin = admin_client();
        auto& subscriber = public_client();
        const struct {
            const char* name;
            public_client_t* public_client;
            admin_client_t* admin_client;
            std::string request;
            std::string expected;
            const char* line;
        } rows[] = {
            {"GET_LEXMAP on .public", &asker, nullptr,
             lexmap_request<public_request_t>(public_request_t::GET_LEXMAP_REQUEST, flags).SerializeAsString(),
             maps_reply<public_reply_t>(public_reply_t::GET_LEXMAP_RESPONSE, flags, first).SerializeAsString(),
             " <-- GET_LEXMAP_RESPONSE"},
            {"SUBSCRIBE_TO_LEXMAP", &subscriber, nullptr,
             lexmap_request<public_request_t>(public_request_t::SUBSCRIBE_TO_LEXMAP, flags).SerializeAsString(),
             maps_reply<public_reply_t>(public_reply_t::LEXMAP_NOTIFICATION, flags, first).SerializeAsString(),
             " <-- LEXMAP_NOTIFICATION"},
            {"GET_LEXMAP on .admin", nullptr, &admin,
             lexmap_request<admin_request_t>(admin_request_t::GET_LEXMAP_REQUEST, flags).SerializeAsString(),
             maps_reply<admin_reply_t>(admin_reply_t::GET_LEXMAP_RESPONSE, flags, first).SerializeAsString(),
             " <-- GET_LEXMAP_RESPONSE"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            auto& peer = row.public_client ? static_cast<nv_test::raw_peer_t&>(row.public_client->peer)
                                           : static_cast<nv_test::raw_peer_t&>(row.admin_client->peer);
            const std::string name =
                row.public_client ? row.public_client->connection->name() : row.admin_client->connection->name();
            peer.send_frame(row.request);
            const auto body = peer.receive_frame();
            ASSERT_TRUE(body);
            EXPECT_TRUE(*body == row.expected) << body->size() << " bytes, " << row.expected.size() << " meant";
            const auto lines = client_lines(name);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), row.line);
        }
        subscribers.push_back(&subscriber);
    }

    set_maps(second);
    const auto sets = every_set();
    for (size_t i = 0; i < sets.size(); ++i) {
        SCOPED_TRACE("after a change, " + describe(sets[i]));
        const auto body = subscribers[i]->peer.receive_frame();
        ASSERT_TRUE(body);
        EXPECT_TRUE(
            *body ==
            maps_reply<public_reply_t>(public_reply_t::LEXMAP_NOTIFICATION, sets[i], second).SerializeAsString());
    }

    const struct {
        const char* name;
        public_request_t request;
        public_reply_t expected;
    } config_rows[] = {
        {"GET_CONFIG, a revision of two bytes", config_request(public_request_t::GET_CONFIG_REQUEST, nv::APP_SIFTER),
         config_reply(public_reply_t::GET_CONFIG_RESPONSE, 300, sifter)},
        {"GET_CONFIG, revision 0, a configuration worth referring to",
         config_request(public_request_t::GET_CONFIG_REQUEST, nv::APP_PROBER),
         config_reply(public_reply_t::GET_CONFIG_RESPONSE, 0, prober)},
        {"SUBSCRIBE_TO_CONFIG", config_request(public_request_t::SUBSCRIBE_TO_CONFIG, nv::APP_SIFTER),
         config_reply(public_reply_t::CONFIG_NOTIFICATION, 300, sifter)},
    };
    auto& config_client = public_client();
    for (const auto& row : config_rows) {
        SCOPED_TRACE(row.name);
        config_client.peer.send(row.request);
        const auto body = config_client.peer.receive_frame();
        ASSERT_TRUE(body);
        EXPECT_TRUE(*body == row.expected.SerializeAsString());
    }
    const nv::AppConfig changed = records::config(nv::APP_SIFTER, true, "/opt/changed");
    store.set_config(4000000000u, changed);
    const auto body = config_client.peer.receive_frame();
    ASSERT_TRUE(body);
    EXPECT_TRUE(*body == config_reply(public_reply_t::CONFIG_NOTIFICATION, 4000000000u, changed).SerializeAsString());
    config_client.peer.send(config_request(public_request_t::GET_CONFIG_REQUEST, nv::APP_SIFTER));
    const auto answer = config_client.peer.receive_frame();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer == config_reply(public_reply_t::GET_CONFIG_RESPONSE, 4000000000u, changed).SerializeAsString());

    for (auto& client : public_clients)
        EXPECT_TRUE(client.failures.empty());
    for (auto& client : admin_clients)
        EXPECT_TRUE(client.failures.empty());
}

// However many clients ask, and on whichever socket, each map and each
// configuration is serialized once per change; each kind of answer for
// each set of maps is assembled once from those segments.
TEST_F(SharedAnswers, MapsAndConfigurationsAreSerializedOncePerChange)
{
    // Each map worth referring to; small enough to be asked for often.
    constexpr size_t options = 200;
    set_maps(large_maps(1, options));
    store.set_config(1, records::config(nv::APP_SIFTER));
    const uint64_t segments = notices.segments_built();
    const uint64_t frames = notices.frames_built();

    constexpr int askers = 3;
    constexpr int rounds = 2;
    auto ask_everything = [&] {
        for (int i = 0; i < askers; ++i) {
            auto& client = public_client();
            auto& admin = admin_client();
            for (int round = 0; round < rounds; ++round) {
                for (const flags_t& flags : every_set()) {
                    client.peer.send(lexmap_request<public_request_t>(public_request_t::GET_LEXMAP_REQUEST, flags));
                    admin.peer.send(lexmap_request<admin_request_t>(admin_request_t::GET_LEXMAP_REQUEST, flags));
                    ASSERT_TRUE(client.peer.expect(public_reply_t::GET_LEXMAP_RESPONSE, 30s));
                    ASSERT_TRUE(admin.peer.expect(admin_reply_t::GET_LEXMAP_RESPONSE, 30s));
                }
                client.peer.send(config_request(public_request_t::GET_CONFIG_REQUEST, nv::APP_SIFTER));
                ASSERT_TRUE(client.peer.expect(public_reply_t::GET_CONFIG_RESPONSE));
            }
        }
    };
    ask_everything();
    EXPECT_EQ(notices.segments_built() - segments, 3u + 1u) << "three maps and one configuration";
    EXPECT_EQ(notices.frames_built() - frames, 8u + 8u + 1u) << "one answer of each kind and set";

    // A subscriber to every map: the change is assembled from the new
    // segments, which the answers asked for after it share.
    auto& subscriber = public_client();
    subscriber.peer.send(lexmap_request<public_request_t>(public_request_t::SUBSCRIBE_TO_LEXMAP, {true, true, true}));
    ASSERT_TRUE(subscriber.peer.expect(public_reply_t::LEXMAP_NOTIFICATION, 30s));
    EXPECT_EQ(notices.segments_built() - segments, 4u) << "the notification shares the answers' maps";

    const uint64_t segments_before_change = notices.segments_built();
    const uint64_t frames_before_change = notices.frames_built();
    set_maps(large_maps(2, options));
    ASSERT_TRUE(subscriber.peer.expect(public_reply_t::LEXMAP_NOTIFICATION, 30s));
    EXPECT_EQ(notices.segments_built() - segments_before_change, 3u);
    EXPECT_EQ(notices.frames_built() - frames_before_change, 1u);
    ask_everything();
    EXPECT_EQ(notices.segments_built() - segments_before_change, 3u) << "the configuration did not change";
    EXPECT_EQ(notices.frames_built() - frames_before_change, 1u + 8u + 8u);
}

// A client that asks for the maps again and again without reading holds
// every answer queued for it in its share of the budget, the maps counted
// whole in each; but the session holds the maps once, whatever it owes:
// each answer refers to the one frame and its segments.
TEST_F(SharedAnswers, AClientThatDoesNotReadHoldsTheSharedMapsInItsShareButNoCopy)
{
    set_maps(large_maps(1));
    const auto answer = notices.lexmap_answer(true, true, true);
    ASSERT_TRUE(answer);
    ASSERT_GT(answer->size(), uint64_t{3} << 20);
    const std::string expected = bytes_of(*answer);
    const uint64_t frames = notices.frames_built();

    auto& stuck = budgeted_public_client();
    constexpr uint64_t asked = 4;
    const int64_t before = nv_test::heap_in_use();
    for (uint64_t i = 0; i < asked; ++i)
        stuck.peer.send(lexmap_request<public_request_t>(public_request_t::GET_LEXMAP_REQUEST, {true, true, true}));
    ASSERT_TRUE(nv_test::run_until(
        io, [&] { return client_budget.held_by(0) >= asked * answer->size(); }, 30s))
        << client_budget.held_by(0) << " bytes held";
    const int64_t grown = nv_test::heap_in_use() - before;
    EXPECT_LT(grown, static_cast<int64_t>(answer->size() / 4)) << "no copy of an answer";
    EXPECT_EQ(answer.use_count(), static_cast<long>(2 + asked)) << "the cache, this test and each answer queued";
    EXPECT_EQ(notices.frames_built(), frames);

    for (uint64_t i = 0; i < asked; ++i) {
        SCOPED_TRACE(i);
        const auto body = stuck.peer.receive_frame(30s);
        ASSERT_TRUE(body);
        EXPECT_TRUE(frame(*body) == expected);
    }
    ASSERT_TRUE(nv_test::run_until(
        io, [&] { return client_budget.held_by(0) == 0; }, 30s));
    EXPECT_EQ(answer.use_count(), 2);
    EXPECT_TRUE(stuck.failures.empty());
}

// The maps change while answers wait for a client that does not read: the
// waiting answers keep the maps they were given, the next one carries the
// new maps, and the old ones go once the last answer that refers to them is
// written.
TEST_F(SharedAnswers, AnswersQueuedBeforeAChangeKeepTheirBytes)
{
    const maps_t first = large_maps(1);
    const maps_t second = large_maps(2);
    const flags_t all{true, true, true};
    set_maps(first);
    auto& stuck = budgeted_public_client();
    auto ask = [&] { stuck.peer.send(lexmap_request<public_request_t>(public_request_t::GET_LEXMAP_REQUEST, all)); };

    std::weak_ptr<const cf_ipc_frame_t> old_answer = notices.lexmap_answer(true, true, true);
    const uint64_t old_size = old_answer.lock()->size();
    ask();
    ask();
    ASSERT_TRUE(nv_test::run_until(
        io, [&] { return client_budget.held_by(0) >= 2 * old_size; }, 30s));
    const uint64_t segments = notices.segments_built();
    set_maps(second);
    const auto new_answer = notices.lexmap_answer(true, true, true);
    EXPECT_EQ(notices.segments_built() - segments, 3u) << "the new maps serialized";
    EXPECT_NE(new_answer, old_answer.lock());
    EXPECT_FALSE(old_answer.expired()) << "held by the answers that wait";
    ask();
    ASSERT_TRUE(nv_test::run_until(
        io, [&] { return client_budget.held_by(0) >= 2 * old_size + new_answer->size(); }, 30s));

    const std::array<const maps_t*, 3> meant = {&first, &first, &second};
    for (size_t i = 0; i < meant.size(); ++i) {
        SCOPED_TRACE(i);
        const auto body = stuck.peer.receive_frame(30s);
        ASSERT_TRUE(body);
        EXPECT_TRUE(
            *body ==
            maps_reply<public_reply_t>(public_reply_t::GET_LEXMAP_RESPONSE, all, *meant[i]).SerializeAsString());
    }
    ASSERT_TRUE(nv_test::run_until(
        io, [&] { return old_answer.expired(); }, 30s))
        << "the old maps go with the last answer that carried them";
    EXPECT_TRUE(stuck.failures.empty());
}

} // namespace
