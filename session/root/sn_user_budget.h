#pragma once
// The bytes the clients of ".public" and ".admin" together make the session
// hold: requests that have arrived in part, and replies not yet written.
// Past the budget the client that holds the most is dropped first, so that
// clients that stop reading, or send huge frames slowly, cannot make the
// session grow for everyone; the others go on.

#include <cstdint>
#include <unordered_map>

#include <boost/noncopyable.hpp>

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

    // `member` holds `held` bytes now. Drops members, the largest first,
    // while the total is above the limit; a dropped member is forgotten.
    void update(member_t& member, uint64_t held);
    // The member goes: forgotten, whatever it held.
    void remove(member_t& member);

    uint64_t total() const { return sum; }

private:
    const uint64_t limit;
    uint64_t sum = 0;
    std::unordered_map<member_t*, uint64_t> members;
};
