#pragma once
// What one user's clients may hold of the session: connections to
// ".public" and ".admin" together, so that no local user can hold every
// descriptor of the session; records in the session's list of front ends,
// so that no local user can fill it, nor name another user's program; and
// changes of those records, each of which the session tells every
// subscriber and its master, so that no local user can flood them. Root's
// and the other users' tools are served while one user holds its share;
// root has no bound. Root and the login's user are trusted: strangers
// together hold at most half of the list.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include <sys/types.h>

#include <boost/noncopyable.hpp>

#include "application.pb.h"
#include "error.pb.h"
#include "sn_user_share.h"

class sn_user_quota_t : boost::noncopyable {
public:
    using clock_t = std::chrono::steady_clock;
    // A front end's record: its application and its pid.
    using record_key_t = std::pair<nv::Application, int32_t>;

    // Far above what one user's tools hold at once, far below the
    // descriptors a session has.
    static constexpr unsigned max_connections = 256;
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

    // One client's place, given back when it goes.
    class place_t {
    public:
        place_t(place_t&& other) noexcept : quota(other.quota), uid(other.uid) { other.quota = nullptr; }
        place_t& operator=(place_t&&) = delete;
        ~place_t();

        // The client as the session's pools count it.
        sn_holder_t holder() const;

        // Whether the client may register its record `key` of `bytes`:
        // EC_OK; EC_PERMISSION_DENIED when another user's client registered
        // that key; EC_LIMIT_REACHED past the user's share of the list or
        // its rate of changes.
        nv::ErrorCode may_register(const record_key_t& key, uint64_t bytes) const;
        // The record was registered (`first`: by this client for the first
        // time) or changed as asked.
        void registered(const record_key_t& key, uint64_t bytes, bool first);
        // This client withdrew the record: it is the user's no longer once
        // none of the user's clients holds it.
        void withdrawn(const record_key_t& key);

    private:
        friend sn_user_quota_t;
        place_t(sn_user_quota_t& owner, uid_t user) : quota(&owner), uid(user) {}

        sn_user_quota_t* quota;
        uid_t uid;
    };

    // `login_uid`: the user whose login the session serves, when known.
    // `now` reads the clock of the rate of changes.
    explicit sn_user_quota_t(std::optional<uid_t> login_uid = std::nullopt,
                             clock_t::time_point (*now)() = clock_t::now);

    // A place for a client of `uid`, or none while that uid holds all of
    // its own; root always gets one. A burst of refusals is logged once.
    std::optional<place_t> admit(uid_t uid);

    unsigned connections(uid_t uid) const;
    const std::optional<uid_t>& login() const { return login_uid; }

private:
    struct user_t {
        unsigned connections = 0;
        bool refusing = false; // logged since the uid last had room
        unsigned records = 0;
        uint64_t record_bytes = 0;
        // Changes the user may still make at once, as of `refilled`.
        double changes = change_burst;
        clock_t::time_point refilled{};
    };
    struct record_t {
        uid_t owner;
        uint64_t bytes;
        unsigned holders; // the owner's clients that registered it
    };

    sn_holder_t holder_of(uid_t uid) const { return sn_holder_t::client(uid, login_uid ? &*login_uid : nullptr); }
    bool trusted(uid_t uid) const { return holder_of(uid).kind == sn_holder_t::kind_t::trusted; }
    // The user's changes, refilled up to now.
    double changes_left(const user_t& user) const;
    void leave(uid_t uid);

    const std::optional<uid_t> login_uid;
    clock_t::time_point (*const now)();
    std::unordered_map<uid_t, user_t> users;
    std::map<record_key_t, record_t> records;
    unsigned stranger_records = 0;
    uint64_t stranger_record_bytes = 0;
};
