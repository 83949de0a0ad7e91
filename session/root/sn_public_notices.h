#pragma once
// The notifications that clients of ".public" subscribe to, each built and
// serialized once however many clients follow it: a change of the store or
// of the hubs is one frame that every subscriber's link refers to, and the
// first notification a subscriber gets of a state (the whole application
// list, a configuration, the option maps, the update information) is one
// frame shared by every client that asks while that state is unchanged. A
// client that does not read makes the session hold no copy of its own, and
// its link counts the shared frame before it takes it.
//
// A notification that is the latest state of something carries a key: a
// link holds at most one unsent state per key, and a newer one takes its
// place while it waits. The kind of state is in the key's top byte, so that
// keys of different kinds never meet on one link. A record of work done (a
// program's exit, statistics, incidents) is an event, which nothing
// replaces; an exit takes the place of its record's state that waits.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <boost/noncopyable.hpp>
#include <boost/signals2/connection.hpp>

#include "application.pb.h"
#include "cf_ipc_frame.h"
#include "hubd_public_ipc.pb.h"
#include "sn_signal.h"

class sn_app_hub_t;
class sn_stat_hub_t;
class sn_store_t;

class sn_public_notices_t : boost::noncopyable {
public:
    using frame_t = std::shared_ptr<const cf_ipc_frame_t>;

    // One change as its subscribers send it: a state or an event, the key
    // of the state it is or (an event) supersedes, 0 for none, and its
    // frame, built when the first subscriber asks for it and the same for
    // every other. Null when the notification is above the links' maximum,
    // which one Error line says.
    class change_t {
    public:
        change_t(bool state, uint64_t key, std::function<nv::Hubd2PublicMessage()> message,
                 sn_public_notices_t& notices)
            : state_(state), key_(key), make(std::move(message)), owner(notices)
        {}
        bool is_state() const { return state_; }
        uint64_t key() const { return key_; }
        const frame_t& frame() const;

    private:
        const bool state_;
        const uint64_t key_;
        const std::function<nv::Hubd2PublicMessage()> make;
        sn_public_notices_t& owner;
        mutable std::optional<frame_t> built;
    };

    // The store and the hubs outlive this object.
    sn_public_notices_t(sn_store_t& store, sn_app_hub_t& app_hub, sn_stat_hub_t& stat_hub);

    // The frames of the current state, null while there is nothing to send
    // (an empty list, nothing cached yet) or when it cannot be framed.
    // HubD's entries followed by the session's own.
    frame_t appinfo_list();
    frame_t config(nv::Application app);
    // Each map whose flag is set, once all three are cached.
    frame_t lexmaps(bool active, bool hardcoded, bool master);
    frame_t update_info();

    // The keys of the states: a record of the application list as the hub
    // keys it (its application, and its pid for front ends, of which several
    // run), which its exit supersedes; a configuration by its application;
    // the maps and the update information are one state each.
    static uint64_t appinfo_key(const nv::AppInfo& info);
    static uint64_t config_key(nv::Application app);
    static uint64_t lexmaps_key();
    static uint64_t update_key();

    // Each change, for the subscribed connections, inside the store's or
    // the hub's own signal. The frame of a configuration is config(app),
    // that of the maps lexmaps(flags), that of the update information
    // update_info(): each built once per change.
    sn_signal_t<void(const change_t& change)> appinfo_changed;
    sn_signal_t<void(nv::Application app)> config_changed;
    sn_signal_t<void()> lexmaps_changed;
    sn_signal_t<void(const change_t& change)> incidents_received;
    sn_signal_t<void(const change_t& change)> stat_changed;
    sn_signal_t<void()> update_info_changed;

    // Frames built so far: how many times a notification was serialized.
    uint64_t frames_built() const { return built; }

private:
    enum class kind_t : uint64_t { appinfo = 1, config, lexmaps, update };
    static uint64_t key_of(kind_t kind, uint32_t app, int32_t pid);

    frame_t make_frame(const nv::Hubd2PublicMessage& message);

    sn_store_t& store;
    sn_app_hub_t& app_hub;
    // The frames of the current state; an entry without a value is to be
    // built when asked, and goes when its state changes. Each is kept
    // meanwhile, so that subscriptions that come one after the other share
    // it too: one frame beside each state the store and the hub keep, and
    // for the maps one per set of them asked for.
    std::optional<frame_t> list;
    std::map<nv::Application, frame_t> configs;
    // By the flags: active 1, hardcoded 2, master 4.
    std::array<std::optional<frame_t>, 8> maps;
    std::optional<frame_t> update;
    uint64_t built = 0;

    boost::signals2::scoped_connection config_connection;
    boost::signals2::scoped_connection lexmaps_connection;
    boost::signals2::scoped_connection appinfo_connection;
    boost::signals2::scoped_connection incidents_connection;
    boost::signals2::scoped_connection stat_connection;
    boost::signals2::scoped_connection update_connection;
};
