#pragma once
// The notifications that clients of ".public" subscribe to, and the answers
// of ".public" and ".admin" whose content is the session's state rather than
// the request's, each built and serialized once however many clients ask: a
// change of the store or of the hubs is one frame that every subscriber's
// link refers to, and the first notification a subscriber gets of a state
// (the whole application list, a configuration, the option maps, the update
// information), a GET_CONFIG or a GET_LEXMAP answer, is one frame shared by
// every client that asks while that state is unchanged. A client that does
// not read makes the session hold no copy of its own, and its link counts
// the shared bytes it has not written once its peer keeps it from writing
// them (cf_basic_ipc_link_t::counted): a subscriber that reads what it is
// sent holds none of a frame that every other subscriber shares.
//
// What is kept, each until its state changes: the application list and the
// update information as one frame each; each option map serialized once,
// and each application's configuration serialized once (segments); and, for
// each kind of frame that carries them (GET_LEXMAP_RESPONSE and
// LEXMAP_NOTIFICATION of ".public" and GET_LEXMAP_RESPONSE of ".admin", for
// each of the 8 sets of maps asked for; GET_CONFIG_RESPONSE and
// CONFIG_NOTIFICATION of each application), a frame assembled from those
// segments: a few dozen bytes of its own (the length, the tag, each field's
// key and length, the revision) that refer to the segments. So the maps are
// held once beside the store's, however many kinds and sets of them are
// asked for, and each configuration once beside the store's.
//
// A notification that is the latest state of something carries a key: a
// link holds at most one unsent state per key, and a newer one takes its
// place while it waits. The kind of state is in the key's top byte, so that
// keys of different kinds never meet on one link. A record of work done (a
// program's exit, statistics, incidents) is an event, which nothing
// replaces; an exit takes the place of its record's state that waits.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/noncopyable.hpp>
#include <boost/signals2/connection.hpp>

#include "application.pb.h"
#include "cf_ipc_frame.h"
#include "hubd_admin_ipc.pb.h"
#include "hubd_public_ipc.pb.h"
#include "sn_signal.h"

class sn_app_hub_t;
class sn_stat_hub_t;
class sn_store_t;

class sn_public_notices_t : boost::noncopyable {
public:
    using frame_t = std::shared_ptr<const cf_ipc_frame_t>;
    using segment_t = std::shared_ptr<const cf_ipc_segment_t>;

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

    using writes_t = std::deque<std::function<void()>>;

    // The store and the hubs outlive this object.
    sn_public_notices_t(sn_store_t& store, sn_app_hub_t& app_hub, sn_stat_hub_t& stat_hub);

    // A change goes to its subscribers through a write batch: the writes to
    // the links whose time is not timed (root's, the login's user's) at
    // once, those to strangers' links left to `strangers_writes`, so that a
    // change followed by a thousand strangers is never one long stretch of
    // the loop. Inside a batch already in force (a stranger's own change,
    // whose owner paces every write) the writes are that batch's.
    void pace_strangers_writes(std::function<void(writes_t)> strangers_writes) { pace = std::move(strangers_writes); }

    // The frames of the current state, null while there is nothing to send
    // (an empty list, nothing cached yet) or when it cannot be framed.
    // HubD's entries followed by the session's own.
    frame_t appinfo_list();
    frame_t config(nv::Application app);
    // Each map whose flag is set, once all three are cached.
    frame_t lexmaps(bool active, bool hardcoded, bool master);
    frame_t update_info();

    // The answers, null while the store has nothing to answer with. Each
    // is built even above the links' maximum: the link then refuses it as
    // it would the message, with an Error line for the client that asked.
    frame_t config_answer(nv::Application app);
    frame_t lexmap_answer(bool active, bool hardcoded, bool master);
    frame_t admin_lexmap_answer(bool active, bool hardcoded, bool master);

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

    // What a stranger's change of a record of `record_bytes` costs the
    // loop as it goes to every subscriber of the list (`subscribers`, or
    // those there are now), in the walk's units: its frame built, and
    // queued on each subscriber's link, whose write its share paces.
    static uint64_t appinfo_fan_out_work(uint64_t record_bytes, size_t subscribers);
    uint64_t appinfo_fan_out_work(uint64_t record_bytes) const
    {
        return appinfo_fan_out_work(record_bytes, appinfo_changed.num_slots());
    }

    // Frames built so far: how many times a notification or an answer was
    // serialized or assembled.
    uint64_t frames_built() const { return built; }
    // Segments serialized so far: an option map or a configuration each.
    uint64_t segments_built() const { return segments_made; }

private:
    enum class kind_t : uint64_t { appinfo = 1, config, lexmaps, update };
    static uint64_t key_of(kind_t kind, uint32_t app, int32_t pid);

    // The kinds of frames that carry the option maps.
    enum map_frame_t { public_answer, public_notification, admin_answer, map_frames };
    // What is kept of the option maps: each serialized, and the frames
    // assembled from them by kind and by the flags (active 1, hardcoded 2,
    // master 4).
    struct lexmaps_t {
        std::array<segment_t, 3> maps;
        std::array<std::array<std::optional<frame_t>, 8>, map_frames> frames;
    };
    // What is kept of one application's configuration: it serialized, and
    // the frames assembled from it.
    struct config_t {
        segment_t config;
        std::optional<frame_t> answer;
        std::optional<frame_t> notification;
    };

    // Runs `emit`, which sends a change to its subscribers, writing as
    // pace_strangers_writes says.
    template <class Emit> void fan_out(Emit emit);

    frame_t make_frame(const nv::Hubd2PublicMessage& message);
    segment_t make_segment(const google::protobuf::MessageLite& message);
    // The frame of `builder`; for a notification (`answer` false) null above
    // the links' maximum, with one Error line.
    frame_t assembled(const cf_ipc_frame_t::builder_t& builder, bool answer, const std::string& name);
    // The kept maps or configuration of `app`; null while the store has
    // none.
    lexmaps_t* lexmaps_kept();
    config_t* config_kept(nv::Application app);
    frame_t map_frame(map_frame_t kind, bool active, bool hardcoded, bool master);
    template <class Message>
    frame_t assemble_maps(typename Message::MessageTag tag, bool answer, const lexmaps_t& kept, unsigned flags);
    frame_t config_frame(bool answer, nv::Application app);

    sn_store_t& store;
    sn_app_hub_t& app_hub;
    std::function<void(writes_t)> pace;
    // The frames of the current state; an entry without a value is to be
    // built when asked, and goes when its state changes. Each is kept
    // meanwhile, so that subscriptions and requests that come one after the
    // other share it too.
    std::optional<frame_t> list;
    std::map<nv::Application, config_t> configs;
    std::optional<lexmaps_t> maps;
    std::optional<frame_t> update;
    uint64_t built = 0;
    uint64_t segments_made = 0;

    boost::signals2::scoped_connection config_connection;
    boost::signals2::scoped_connection lexmaps_connection;
    boost::signals2::scoped_connection appinfo_connection;
    boost::signals2::scoped_connection incidents_connection;
    boost::signals2::scoped_connection stat_connection;
    boost::signals2::scoped_connection update_connection;
};
