#pragma once
// The bytes the clients of ".public" and ".admin" together make the session
// hold: requests that have arrived in part, and replies not yet written.
// Clients that stop reading, or send huge frames slowly, cannot make the
// session grow for everyone: the budget is shared per user. A stranger (any
// uid but root and the login's user) holds at most a quarter of it, and
// past that loses its own largest client first; past the whole budget the
// user that holds the most loses its largest client, so that root and the
// login's user lose one only when they themselves hold the most.

#include <cstdint>
#include <unordered_map>

#include <sys/types.h>

#include <boost/noncopyable.hpp>

#include "sn_user_share.h"

class sn_user_budget_t : boost::noncopyable {
public:
    class member_t {
    public:
        // Ends the client: the owner learns EC_LIMIT_REACHED from the event
        // loop, never inside the call.
        virtual void drop() = 0;

    protected:
        ~member_t() = default;
    };

    // Far above what the tools of a few logins hold at once (a reply is a
    // few KiB, the largest option maps some MiB), far below what would
    // press the machine.
    static constexpr uint64_t default_limit = uint64_t{128} << 20;

    explicit sn_user_budget_t(uint64_t bytes = default_limit) : limit(bytes) {}

    // `member`, a client of `holder`, holds `held` bytes now. Drops members
    // as above; a dropped member is forgotten.
    void update(member_t& member, const sn_holder_t& holder, uint64_t held);
    // The member goes: forgotten, whatever it held.
    void remove(member_t& member);

    uint64_t total() const { return sum; }
    uint64_t held_by(uid_t uid) const;
    uint64_t stranger_limit() const { return limit / 4; }

private:
    struct entry_t {
        sn_holder_t holder;
        uint64_t held;
    };
    using members_t = std::unordered_map<member_t*, entry_t>;

    // Drops the largest member of `uid`.
    void drop_largest(uid_t uid);
    void forget(members_t::iterator member);

    const uint64_t limit;
    uint64_t sum = 0;
    members_t members;
    std::unordered_map<uid_t, uint64_t> users; // only users that hold bytes
};
