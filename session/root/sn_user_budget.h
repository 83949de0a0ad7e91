#pragma once
// The bytes the clients of ".public" and ".admin" together make the session
// hold: requests that have arrived in part, and replies not yet written.
// Clients that stop reading, or send huge frames slowly, cannot make the
// session grow for everyone: the budget is shared per user, and one person
// may hold many uids. A stranger (any uid but root and the login's user)
// holds at most a quarter of it, and past that loses its own largest client
// first; strangers together hold at most half, and past that the stranger
// uid that holds the most loses its largest client. Past the whole budget
// the strangers lose theirs, the same way, for as long as any of them holds
// anything: root and the login's user lose a client only for what they
// themselves hold beyond the budget, the one of them that holds the more
// first.
//
// Every change of every client's backlog comes here, before bytes are
// queued as well as after: an update costs O(log n), and a drop finds its
// victim without a scan.

#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>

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
    // as above, `member` itself among them if it comes to that; a dropped
    // member is forgotten.
    void update(member_t& member, const sn_holder_t& holder, uint64_t held);
    // The member goes: forgotten, whatever it held.
    void remove(member_t& member);
    // What `member`, a client of `holder`, may hold in all before a client
    // of its own kind is dropped for it: a stranger within its quarter, the
    // strangers' half and the whole budget; root and the login's user
    // together within the budget (the strangers give way to them as ever).
    uint64_t room(const member_t& member, const sn_holder_t& holder) const;

    uint64_t total() const { return sum; }
    uint64_t strangers_total() const { return strangers_sum; }
    uint64_t held_by(uid_t uid) const;
    uint64_t stranger_limit() const { return limit / 4; }
    uint64_t strangers_limit() const { return limit / 2; }

private:
    // What a uid holds, in an order whose last is the most.
    using ranking_t = std::set<std::pair<uint64_t, uid_t>>;
    struct user_t {
        bool stranger;
        uint64_t held = 0;
        // Its members that hold bytes, the largest last.
        std::set<std::pair<uint64_t, member_t*>> members;
    };
    struct entry_t {
        uid_t uid;
        uint64_t held;
    };

    // Sets what `member` holds, without dropping anything.
    void set(member_t& member, const sn_holder_t& holder, uint64_t held);
    // Drops the largest member of `uid`, which holds bytes.
    void drop_largest_of(uid_t uid);
    ranking_t& ranking_of(const user_t& user) { return user.stranger ? strangers : trusted; }

    const uint64_t limit;
    uint64_t sum = 0;
    uint64_t strangers_sum = 0;
    // Only members and users that hold bytes.
    std::unordered_map<member_t*, entry_t> members;
    std::unordered_map<uid_t, user_t> users;
    ranking_t strangers;
    ranking_t trusted;
};
