#include "sn_public_notices.h"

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
        config_changed(config.app());
    });
    lexmaps_connection = store.lexmaps_changed.connect([this](const nv::LexMap&, const nv::LexMap&, const nv::LexMap&) {
        maps.fill(std::nullopt);
        lexmaps_changed();
    });
    update_connection = store.update_info_changed.connect([this](const nv::UpdateInfo&) {
        update.reset();
        update_info_changed();
    });
    appinfo_connection = app_hub.appinfo_changed.connect([this](const nv::AppInfo& info) {
        list.reset();
        // A record's exit ends it: an event.
        appinfo_changed(change_t(
            !info.has_exit_time(), appinfo_key(info),
            [&info] {
                reply_t message = tagged(reply_t::APPINFO_NOTIFICATION);
                *message.add_appinfo() = info;
                return message;
            },
            *this));
    });
    incidents_connection = store.incidents_received.connect([this](const sn_store_t::incident_list_t& incidents) {
        incidents_received(change_t(
            false, 0,
            [&incidents] {
                reply_t message = tagged(reply_t::INCIDENTS_NOTIFICATION);
                *message.mutable_incident() = incidents;
                return message;
            },
            *this));
    });
    stat_connection = stat_hub.stat_changed.connect([this](const nv::AppStat& stat) {
        // Counts over a period: each one is sent.
        stat_changed(change_t(
            false, 0,
            [&stat] {
                reply_t message = tagged(reply_t::STAT_NOTIFICATION);
                *message.add_stat() = stat;
                return message;
            },
            *this));
    });
}

sn_public_notices_t::frame_t sn_public_notices_t::make_frame(const nv::Hubd2PublicMessage& message)
{
    ++built;
    return sn_public_tie_t::frame_of(message, "Public clients");
}

sn_public_notices_t::frame_t sn_public_notices_t::appinfo_list()
{
    if (!list) {
        reply_t message = tagged(reply_t::APPINFO_NOTIFICATION);
        auto entries = app_hub.appinfo_list();
        message.mutable_appinfo()->Swap(&entries);
        list = message.appinfo().empty() ? nullptr : make_frame(message);
    }
    return *list;
}

sn_public_notices_t::frame_t sn_public_notices_t::config(nv::Application app)
{
    const nv::AppConfig* cached = store.config(app);
    if (!cached)
        return nullptr;
    const auto known = configs.find(app);
    if (known != configs.end())
        return known->second;
    reply_t message = tagged(reply_t::CONFIG_NOTIFICATION);
    message.set_config_revision(store.config_revision(app));
    *message.mutable_config() = *cached;
    return configs[app] = make_frame(message);
}

sn_public_notices_t::frame_t sn_public_notices_t::lexmaps(bool active, bool hardcoded, bool master)
{
    if (!store.has_lexmaps())
        return nullptr;
    std::optional<frame_t>& frame = maps[(active ? 1 : 0) | (hardcoded ? 2 : 0) | (master ? 4 : 0)];
    if (!frame) {
        reply_t message = tagged(reply_t::LEXMAP_NOTIFICATION);
        if (active)
            *message.mutable_active_map() = *store.active_map();
        if (hardcoded)
            *message.mutable_hardcoded_map() = *store.hardcoded_map();
        if (master)
            *message.mutable_master_map() = *store.master_map();
        frame = make_frame(message);
    }
    return *frame;
}

sn_public_notices_t::frame_t sn_public_notices_t::update_info()
{
    if (!store.update_info())
        return nullptr;
    if (!update) {
        reply_t message = tagged(reply_t::UPDATE_NOTIFICATION);
        *message.mutable_update_info() = *store.update_info();
        update = make_frame(message);
    }
    return *update;
}

uint64_t sn_public_notices_t::key_of(kind_t kind, uint32_t app, int32_t pid)
{
    // Applications are numbers of a few hundred and pids 32 bits: the kind
    // above both keeps every kind's keys apart.
    return static_cast<uint64_t>(kind) << 56 | uint64_t{app & 0xffffff} << 32 | static_cast<uint32_t>(pid);
}

uint64_t sn_public_notices_t::appinfo_key(const nv::AppInfo& info)
{
    return key_of(kind_t::appinfo, info.app(), sn_app_is_frontend(info.app()) ? info.pid() : 0);
}

uint64_t sn_public_notices_t::config_key(nv::Application app) { return key_of(kind_t::config, app, 0); }

uint64_t sn_public_notices_t::lexmaps_key() { return key_of(kind_t::lexmaps, 0, 0); }

uint64_t sn_public_notices_t::update_key() { return key_of(kind_t::update, 0, 0); }
