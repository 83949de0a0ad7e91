#pragma once
// What one user's clients may hold of the session: connections to
// ".public" and ".admin" together, so that no local user can hold every
// descriptor of the session, and records in the session's list of front
// ends, so that no local user can fill it. Root's and the other users'
// tools are served while one user holds its share; root has no bound.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include <sys/types.h>

#include <boost/noncopyable.hpp>

class sn_user_quota_t : boost::noncopyable {
public:
    // Far above what one user's tools hold at once, far below the
    // descriptors a session has.
    static constexpr unsigned max_connections = 256;
    // A user's front ends and tools, a few hundred bytes each: a small part
    // of what the list holds for everyone.
    static constexpr unsigned max_records = 64;
    static constexpr uint64_t max_record_bytes = 128 << 10;

    // One client's place, given back when it goes.
    class place_t {
    public:
        place_t(place_t&& other) noexcept : quota(other.quota), uid(other.uid) { other.quota = nullptr; }
        place_t& operator=(place_t&&) = delete;
        ~place_t();

        // Whether the user may register one more record (`added`) or change
        // one, so that its records grow by `grown` bytes (less than 0 when
        // they shrink).
        bool may_register(bool added, int64_t grown) const;
        // A record was registered or changed as asked, or withdrawn.
        void registered(bool added, int64_t grown);
        void withdrawn(uint64_t bytes);

    private:
        friend sn_user_quota_t;
        place_t(sn_user_quota_t& owner, uid_t user) : quota(&owner), uid(user) {}

        sn_user_quota_t* quota;
        uid_t uid;
    };

    // A place for a client of `uid`, or none while that uid holds all of
    // its own; root always gets one. A burst of refusals is logged once.
    std::optional<place_t> admit(uid_t uid);

    unsigned connections(uid_t uid) const;

private:
    struct user_t {
        unsigned connections = 0;
        bool refusing = false; // logged since the uid last had room
        unsigned records = 0;
        uint64_t record_bytes = 0;
    };

    void leave(uid_t uid);

    std::unordered_map<uid_t, user_t> users;
};
