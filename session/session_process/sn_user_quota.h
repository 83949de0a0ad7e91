#pragma once
// How many clients one user may have on ".public" and ".admin" together,
// so that no local user can hold every descriptor of the session: the
// users' own tools, root's and the other users' are served while one
// holds its share.

#include <optional>
#include <unordered_map>

#include <sys/types.h>

#include <boost/noncopyable.hpp>

class sn_user_quota_t : boost::noncopyable {
public:
    // Far above what one user's tools hold at once, far below the
    // descriptors a session has.
    static constexpr unsigned max_connections = 256;

    // One client's place, given back when it goes.
    class place_t {
    public:
        place_t(place_t&& other) noexcept : quota(other.quota), uid(other.uid) { other.quota = nullptr; }
        place_t& operator=(place_t&&) = delete;
        ~place_t();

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
    };

    void leave(uid_t uid);

    std::unordered_map<uid_t, user_t> users;
};
