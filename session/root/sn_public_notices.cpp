/*
 * Turns changes of the store and the two hubs into serialized frames and hands them to whoever
 * subscribes or asks. The constructor connects to the source signals; a handler drops the kept
 * frame that its change made stale, where there is one, then emits the matching signal of this
 * class through fan_out, which settles when the links are written to. Kept frames are built on
 * demand: a getter returns the one for the current state or makes it, maps and configurations from
 * segments that several frames share. An optional that holds a null frame means the attempt was
 * made and gave nothing to send.
 */
#include "sn_public_notices.h"

#include <cstdint>

#include "cf_parse_cost.h"
#include "cf_write_batch.h"
#include "sn_app_hub.h"
#include "sn_public_tie.h"
#include "sn_stat_hub.h"
#include "sn_store.h"

namespace {

using reply_t = nv::Hubd2PublicMessage;

reply_t tagged(reply_t::MessageTag tag)
{
    reply_t message;
    message.set_tag(tag);
    return message;
}

} // namespace

template <class Emit> void sn_public_notices_t::fan_out(Emit emit)
{
    // Without a pacer nobody would run the strangers' writes, and inside another batch the writes
    // already belong to that one, so in both cases the change is emitted with no batch of its own.
    if (!pace || cf_write_batch_t::current()) {
        emit();
        return;
    }
    cf_write_batch_t batch;
    emit();
    // These writes need no pacing and run before the rest is handed over, so they do not wait
    // behind a long line of strangers.
    for (auto& write : batch.take(false))
        write();
    pace(batch.take(true));
}

// The optional tells "not asked yet" from "asked, and null": a change that cannot be framed is
// tried once, not again for each subscriber. With no subscriber asking, the message is not even
// composed.
const sn_public_notices_t::frame_t& sn_public_notices_t::change_t::frame() const
{
    if (!built)
        built = owner.make_frame(make());
    return *built;
}

sn_public_notices_t::sn_public_notices_t(sn_store_t& store_, sn_app_hub_t& app_hub_, sn_stat_hub_t& stat_hub)
    : store(store_), app_hub(app_hub_)
{
    // Each current frame goes before its subscribers hear of the change, so
    // that the first of them builds the new one.
    config_connection = store.config_changed.connect([this](uint32_t, const nv::AppConfig& config) {
        configs.erase(config.app());
        fan_out([&] { config_changed(config.app()); });
    });
    lexmaps_connection = store.lexmaps_changed.connect([this](const nv::LexMap&, const nv::LexMap&, const nv::LexMap&) {
        maps.reset();
        fan_out([&] { lexmaps_changed(); });
    });
    update_connection = store.update_info_changed.connect([this](const nv::UpdateInfo&) {
        update.reset();
        fan_out([&] { update_info_changed(); });
    });
    appinfo_connection = app_hub.appinfo_changed.connect([this](const nv::AppInfo& info) {
        list.reset();
        // A record's exit ends it: an event.
        fan_out([&] {
            // The lambda borrows `info`, so a change_t is good only while this signal runs; a
            // subscriber that needs it for longer has to keep the frame.
            appinfo_changed(change_t(
                !info.has_exit_time(), appinfo_key(info),
                [&info] {
                    reply_t message = tagged(reply_t::APPINFO_NOTIFICATION);
                    *message.add_appinfo() = info;
                    return message;
                },
                *this));
        });
    });
    incidents_connection = store.incidents_received.connect([this](const sn_store_t::incident_list_t& incidents) {
        fan_out([&] {
            // Key 0 with no state: these incidents neither replace a waiting notification nor can
            // be replaced by a later one.
            incidents_received(change_t(
                false, 0,
                [&incidents] {
                    reply_t message = tagged(reply_t::INCIDENTS_NOTIFICATION);
                    *message.mutable_incident() = incidents;
                    return message;
                },
                *this));
        });
    });
    stat_connection = stat_hub.stat_changed.connect([this](const nv::AppStat& stat) {
        // Counts over a period: each one is sent.
        fan_out([&] {
            stat_changed(change_t(
                false, 0,
                [&stat] {
                    reply_t message = tagged(reply_t::STAT_NOTIFICATION);
                    *message.add_stat() = stat;
                    return message;
                },
                *this));
        });
    });
}

sn_public_notices_t::frame_t sn_public_notices_t::make_frame(const nv::Hubd2PublicMessage& message)
{
    // Counted before the frame is made, so an attempt that ends in a null frame counts too.
    ++built;
    return sn_public_tie_t::frame_of(message, "Public clients");
}

sn_public_notices_t::frame_t sn_public_notices_t::appinfo_list()
{
    if (!list) {
        reply_t message = tagged(reply_t::APPINFO_NOTIFICATION);
        auto entries = app_hub.appinfo_list();
        // `entries` is this function's own list, so its records can be swapped into the message
        // instead of copied again.
        message.mutable_appinfo()->Swap(&entries);
        // An empty list is kept as a null frame, not as an empty optional: later callers get null
        // without asking the hub again, until appinfo_changed resets it.
        list = message.appinfo().empty() ? nullptr : make_frame(message);
    }
    return *list;
}

sn_public_notices_t::frame_t sn_public_notices_t::config(nv::Application app) { return config_frame(false, app); }

sn_public_notices_t::frame_t sn_public_notices_t::lexmaps(bool active, bool hardcoded, bool master)
{
    return map_frame(public_notification, active, hardcoded, master);
}

sn_public_notices_t::frame_t sn_public_notices_t::update_info()
{
    // Asked before the kept frame, and its absence is not remembered: the next call looks in the
    // store again.
    if (!store.update_info())
        return nullptr;
    if (!update) {
        reply_t message = tagged(reply_t::UPDATE_NOTIFICATION);
        *message.mutable_update_info() = *store.update_info();
        update = make_frame(message);
    }
    return *update;
}

sn_public_notices_t::frame_t sn_public_notices_t::config_answer(nv::Application app) { return config_frame(true, app); }

sn_public_notices_t::frame_t sn_public_notices_t::lexmap_answer(bool active, bool hardcoded, bool master)
{
    return map_frame(public_answer, active, hardcoded, master);
}

// Not interchangeable with lexmap_answer, though the maps are the same segments: the tag and the
// field numbers come from the admin message.
sn_public_notices_t::frame_t sn_public_notices_t::admin_lexmap_answer(bool active, bool hardcoded, bool master)
{
    return map_frame(admin_answer, active, hardcoded, master);
}

sn_public_notices_t::segment_t sn_public_notices_t::make_segment(const google::protobuf::MessageLite& message)
{
    // Counted apart from frames: a configuration asked for once as an answer and once as a
    // notification adds 1 here and 2 to `built`.
    ++segments_made;
    return cf_ipc_segment_t::make(message);
}

sn_public_notices_t::frame_t sn_public_notices_t::assembled(const cf_ipc_frame_t::builder_t& builder, bool answer,
                                                            const std::string& name)
{
    ++built;
    // An answer above the maximum goes to the link all the same, which
    // refuses it for the client that asked, as it refused the message.
    if (answer)
        return builder.make(UINT32_MAX);
    // A body of exactly the maximum still passes. The null goes into the caller's kept slot, so
    // the log line comes once per state and kind of frame, not once per client.
    if (builder.body_size() > cf_max_message_size) {
        sn_log_unsent("Public clients", name, builder.body_size());
        return nullptr;
    }
    return builder.make();
}

// The pointer leads into `maps` and dies when lexmaps_changed resets it, so use it at once and do
// not store it. The has_lexmaps check guards the three dereferences below.
sn_public_notices_t::lexmaps_t* sn_public_notices_t::lexmaps_kept()
{
    if (!store.has_lexmaps())
        return nullptr;
    if (!maps)
        maps = lexmaps_t{{make_segment(*store.active_map()), make_segment(*store.hardcoded_map()),
                          make_segment(*store.master_map())},
                         {}};
    return &*maps;
}

// A template because the public and the admin message each define their own tags and field numbers
// for the same three maps.
template <class Message>
sn_public_notices_t::frame_t sn_public_notices_t::assemble_maps(typename Message::MessageTag tag, bool answer,
                                                                const lexmaps_t& kept, unsigned flags)
{
    // In the order of the fields' numbers, as the message's serializer
    // writes them.
    cf_ipc_frame_t::builder_t builder;
    builder.varint(Message::kTagFieldNumber, static_cast<uint64_t>(tag));
    if (flags & 1)
        builder.segment(Message::kActiveMapFieldNumber, kept.maps[0]);
    if (flags & 2)
        builder.segment(Message::kHardcodedMapFieldNumber, kept.maps[1]);
    if (flags & 4)
        builder.segment(Message::kMasterMapFieldNumber, kept.maps[2]);
    return assembled(builder, answer, sn_tag_name(tag));
}

sn_public_notices_t::frame_t sn_public_notices_t::map_frame(map_frame_t kind, bool active, bool hardcoded, bool master)
{
    lexmaps_t* kept = lexmaps_kept();
    if (!kept)
        return nullptr;
    // The flags are also the index of the kept frame: active and master give 1 | 4 = 5, and no map
    // at all gives 0, a frame with just the tag.
    const unsigned flags = (active ? 1 : 0) | (hardcoded ? 2 : 0) | (master ? 4 : 0);
    std::optional<frame_t>& frame = kept->frames[kind][flags];
    if (!frame) {
        if (kind == admin_answer) {
            frame =
                assemble_maps<nv::Hubd2AdminMessage>(nv::Hubd2AdminMessage::GET_LEXMAP_RESPONSE, true, *kept, flags);
        } else {
            const bool answer = kind == public_answer;
            frame = assemble_maps<reply_t>(answer ? reply_t::GET_LEXMAP_RESPONSE : reply_t::LEXMAP_NOTIFICATION, answer,
                                           *kept, flags);
        }
    }
    return *frame;
}

// The pointer stays good while other applications are added, as map nodes do not move, and ends
// when config_changed erases this entry.
sn_public_notices_t::config_t* sn_public_notices_t::config_kept(nv::Application app)
{
    const nv::AppConfig* cached = store.config(app);
    if (!cached)
        return nullptr;
    auto known = configs.find(app);
    if (known == configs.end())
        known = configs.emplace(app, config_t{make_segment(*cached), std::nullopt, std::nullopt}).first;
    return &known->second;
}

sn_public_notices_t::frame_t sn_public_notices_t::config_frame(bool answer, nv::Application app)
{
    config_t* kept = config_kept(app);
    if (!kept)
        return nullptr;
    // A reference into the kept entry, so that the assignment below fills the slot the next caller
    // finds.
    std::optional<frame_t>& frame = answer ? kept->answer : kept->notification;
    if (!frame) {
        const auto tag = answer ? reply_t::GET_CONFIG_RESPONSE : reply_t::CONFIG_NOTIFICATION;
        cf_ipc_frame_t::builder_t builder;
        // The configuration's bytes are referred to, not serialized again; the revision is read
        // from the store now and stays in the kept frame until the entry is erased.
        builder.varint(reply_t::kTagFieldNumber, static_cast<uint64_t>(tag))
            .segment(reply_t::kConfigFieldNumber, kept->config)
            .varint(reply_t::kConfigRevisionFieldNumber, store.config_revision(app));
        frame = assembled(builder, answer, sn_tag_name(tag));
    }
    return *frame;
}

// For example, a configuration (kind 2) of application 440 gives 2 << 56 | 440 << 32 =
// 0x020001b800000000. The pid goes through uint32_t because a negative one would otherwise spread
// its sign over the upper half. Kinds start at 1, so no key is 0, which stands for "none".
uint64_t sn_public_notices_t::key_of(kind_t kind, uint32_t app, int32_t pid)
{
    // Applications are numbers of a few hundred and pids 32 bits: the kind
    // above both keeps every kind's keys apart.
    return static_cast<uint64_t>(kind) << 56 | uint64_t{app & 0xffffff} << 32 | static_cast<uint32_t>(pid);
}

// The record is copied once however many listen, the queueing is paid per link: 1000 subscribers
// cost one copy_work plus 1000 times queue_work.
uint64_t sn_public_notices_t::appinfo_fan_out_work(uint64_t record_bytes, size_t subscribers)
{
    // Each subscriber's link queues the one frame; its write is left to the
    // change's batch, which the strangers' share paces.
    return cf_parse_cost_t::copy_work(record_bytes) + subscribers * sn_link_t::queue_work;
}

// For anything but a front end the pid is left out, so two processes of one such application share
// a key and the newer state replaces the waiting one.
uint64_t sn_public_notices_t::appinfo_key(const nv::AppInfo& info)
{
    return key_of(kind_t::appinfo, info.app(), sn_app_is_frontend(info.app()) ? info.pid() : 0);
}

uint64_t sn_public_notices_t::config_key(nv::Application app) { return key_of(kind_t::config, app, 0); }

// Application and pid are 0 here and in update_key, so the kind alone, 3 against 4, keeps the two
// apart.
uint64_t sn_public_notices_t::lexmaps_key() { return key_of(kind_t::lexmaps, 0, 0); }

uint64_t sn_public_notices_t::update_key() { return key_of(kind_t::update, 0, 0); }
