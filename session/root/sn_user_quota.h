#pragma once
// What one user's clients may hold of the session: connections to
// ".public" and ".admin" together, so that no local user can hold every
// descriptor of the session; records in the session's list of front ends,
// so that no local user can fill it, nor name another user's program; and
// changes of those records, each of which the session tells every
// subscriber and its master, so that no local user can flood them. Root's
// and the other users' tools are served while one user holds its share;
// root has no bound.
//
// Root and the login's user are trusted. One person may hold thousands of
// uids (a subordinate uid range gives any account 65 536), so the strangers
// (every other uid) have a share together too, beside each one's own: of
// connections, never so many that the session lacks descriptors for root,
// the login's user and its components; of the list, half; and of changes,
// one rate for all of them. A stranger's record never keeps root or the
// login's user from registering theirs: the stranger's client that holds
// it is closed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>

#include "application.pb.h"
#include "error.pb.h"
#include "sn_log_limiter.h"
#include "sn_user_share.h"

class sn_user_quota_t : boost::noncopyable {
public:
    using clock_t = std::chrono::steady_clock;
    // A front end's record: its application and its pid.
    using record_key_t = std::pair<nv::Application, int32_t>;

    // Far above what one user's tools hold at once, far below the
    // descriptors a session has.
    static constexpr unsigned max_connections = 256;
    // Strangers together: the tools of a few other logins that share the
    // session, each with room to spare...
    static constexpr unsigned max_stranger_connections = 1024;
    // ...and never within this many of the process's limit of descriptors:
    // room for the login's user's share of connections, and as much again
    // for the session's own (its links to HubD, the master and the
    // components, the components' pipes, the sockets it hands out, its
    // files), so that a crowd of strangers costs nobody else a descriptor.
    static constexpr unsigned descriptor_reserve = 2 * max_connections;
    // A user's front ends and tools, a few hundred bytes each: a small part
    // of what the list holds for everyone.
    static constexpr unsigned max_records = 64;
    static constexpr uint64_t max_record_bytes = 128 << 10;
    // Strangers together: half of the room the list has for front ends.
    static constexpr unsigned max_stranger_records = 512;
    static constexpr uint64_t max_stranger_record_bytes = 512 << 10;
    // A tool reports itself when it starts and when its state changes: a
    // user's tools starting together make a burst, and then a few changes a
    // second.
    static constexpr unsigned change_burst = 32;
    static constexpr unsigned changes_per_second = 8;
    // Strangers together: two users' worth, however many uids they use, so
    // that a new uid brings no new burst to the subscribers and the master.
    static constexpr unsigned stranger_change_burst = 2 * change_burst;
    static constexpr unsigned stranger_changes_per_second = 2 * changes_per_second;

    // One client's place, given back when it goes.
    class place_t {
    public:
        place_t(place_t&& other) noexcept : quota(other.quota), uid(other.uid), id(other.id) { other.quota = nullptr; }
        place_t& operator=(place_t&&) = delete;
        ~place_t();

        // The client as the session's pools count it.
        sn_holder_t holder() const;

        // Whether the client may register its record `key` of `bytes`:
        // EC_OK; EC_PERMISSION_DENIED when another user's client holds that
        // key, unless that user is a stranger and this client's is trusted;
        // EC_LIMIT_REACHED past the user's share of the list or a rate of
        // changes.
        nv::ErrorCode may_register(const record_key_t& key, uint64_t bytes) const;
        // The record was registered or changed as asked: this client holds
        // it from now on. Another client of the same user that held it
        // holds it no more; a stranger's client that held it is evicted.
        void registered(const record_key_t& key, uint64_t bytes);
        // This client withdraws the record: true when it held it, which
        // then leaves the list and is nobody's any more; false when another
        // client holds it now.
        bool withdrawn(const record_key_t& key);
        // `evicted` is called once a trusted client has taken over a record
        // this client held; the client is to end, but not from inside the
        // call. Kept until the place goes.
        void on_evicted(std::function<void()> evicted);

    private:
        friend sn_user_quota_t;
        place_t(sn_user_quota_t& owner, uid_t user, uint64_t serial) : quota(&owner), uid(user), id(serial) {}

        sn_user_quota_t* quota;
        uid_t uid;
        uint64_t id;
    };

    // `login_uid`: the user whose login the session serves, when known.
    // `now` reads the clock of the rates of changes. The lines of refused
    // connections go through a limiter on `io`.
    explicit sn_user_quota_t(boost::asio::io_context& io, std::optional<uid_t> login_uid = std::nullopt,
                             clock_t::time_point (*now)() = clock_t::now);

    // What becomes of a connection that finds no place, as its refusal's
    // line tells: it is closed, or it waits for a place.
    enum class refused_t { closed, waits };

    // A place for a client of `uid`, or none while that uid holds all of
    // its own, or it is a stranger and strangers hold theirs; root always
    // gets one. A burst of refusals is logged once, and the lines of any
    // burst go through the limiter, per uid and, for strangers, for all of
    // them together too.
    std::optional<place_t> admit(uid_t uid, refused_t refused = refused_t::closed);

    // Marks, while it lives, the change that a client makes to its record
    // `key` (a guard around the hub's call): the session then knows whose
    // change and whose record it is before the quota has counted it.
    class change_t : boost::noncopyable {
    public:
        change_t(const place_t* place, const record_key_t& key);
        ~change_t();

    private:
        sn_user_quota_t* quota;
    };
    // Whether the change made now, if any, is a stranger's: it may go to the
    // master at the strangers' slower pace.
    bool strangers_changing() const { return changing && changing->second; }
    // Whether a stranger's client holds the record `key`, or is registering
    // it now.
    bool strangers_record(const record_key_t& key) const;

    unsigned connections(uid_t uid) const;
    unsigned stranger_connections() const { return strangers_connected; }
    // How many connections strangers may hold now: max_stranger_connections,
    // or less when the process's soft limit of descriptors is near.
    static unsigned stranger_connection_bound();
    // How many descriptors strangers may hold in all, their connections and
    // those that wait for a place among them: the process's soft limit less
    // descriptor_reserve.
    static uint64_t stranger_descriptor_bound();
    // Whether the stranger `uid` may take a place now.
    bool stranger_has_room(uid_t uid) const
    {
        return strangers_connected < stranger_connection_bound() && connections(uid) < max_connections;
    }
    // `room` is called whenever a stranger's place is given back.
    // A stranger gave a place back: its uid.
    void on_stranger_room(std::function<void(uid_t)> room) { stranger_room = std::move(room); }
    const std::optional<uid_t>& login() const { return login_uid; }
    // Users the quota keeps state for: those with clients or records, and
    // those whose rate of changes has not refilled yet.
    size_t users_kept() const { return users.size(); }

private:
    // Changes that may still be made at once, as of `refilled`.
    struct rate_t {
        double changes;
        clock_t::time_point refilled;
    };
    struct user_t {
        unsigned connections = 0;
        bool refusing = false; // logged since the uid last had room
        unsigned records = 0;
        uint64_t record_bytes = 0;
        rate_t rate{change_burst, {}};
    };
    struct record_t {
        uid_t owner;
        uint64_t bytes;
        uint64_t holder; // the id of the place whose client holds it
    };
    using users_t = std::unordered_map<uid_t, user_t>;

    sn_holder_t holder_of(uid_t uid) const { return sn_holder_t::client(uid, login_uid ? &*login_uid : nullptr); }
    bool trusted(uid_t uid) const { return holder_of(uid).kind == sn_holder_t::kind_t::trusted; }
    // Changes left of `rate`, refilled up to now.
    double changes_left(const rate_t& rate, unsigned burst, unsigned per_second) const;
    void take_change(rate_t& rate, unsigned burst, unsigned per_second);
    bool idle(const user_t& user) const;
    // Lets go of users that hold nothing and whose rate is full again, once
    // the map has doubled since it last did: O(1) for each admission.
    void prune();
    // The user's count of records and bytes, and the strangers' with it.
    void count_record(uid_t owner, int64_t records, int64_t bytes);
    void evict(uint64_t holder);
    void leave(uid_t uid, uint64_t id);
    // A stranger's line counts against all strangers' lines together too.
    void refuse(const std::string& source, bool stranger, const std::string& who, unsigned held, refused_t refused);

    const std::optional<uid_t> login_uid;
    clock_t::time_point (*const now)();
    users_t users;
    // The map's size at which prune looks at it again.
    size_t next_prune;
    std::map<record_key_t, record_t> records;
    // The clients to close when a trusted one takes over their record, by
    // the ids of their places.
    std::unordered_map<uint64_t, std::function<void()>> evictions;
    uint64_t next_id = 0;
    unsigned strangers_connected = 0;
    bool strangers_refusing = false; // logged since strangers last had room
    unsigned stranger_records = 0;
    uint64_t stranger_record_bytes = 0;
    rate_t strangers_rate{stranger_change_burst, {}};
    std::function<void(uid_t)> stranger_room;
    // The record a client is changing now, and whether it is a stranger.
    std::optional<std::pair<record_key_t, bool>> changing;
    sn_log_limiter_t refusals;
};
