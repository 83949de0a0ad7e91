#pragma once
// A pool that the session's clients share with each other and with its own
// components (waiting callers of a kind, bytes queued for a peer), counted
// per user, so that no local user can fill it for the others. A client of
// any uid but root and the login's user (a stranger) holds at most a quarter
// of it, and strangers together at most half: root and the login's user are
// refused only once they themselves hold the other half. The session's own
// components have room of their own beside the clients'.
//
// What is held here is already promised to a peer (a request sent, a caller
// waiting for its answer), so nothing is taken back: a request that does not
// fit is refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <sys/types.h>

#include <boost/noncopyable.hpp>

// Who holds a part of a pool, and asks for what is answered later.
struct sn_holder_t {
    enum class kind_t {
        component, // one of the session's own component processes
        trusted,   // root, or the user whose login the session serves
        stranger,  // any other local user, or a peer without credentials
    };
    kind_t kind;
    uid_t uid;
    // The lifetime of the caller that waits for the answers (a client's
    // connection, a component's task); none for one that lasts as long as
    // the session.
    std::optional<std::weak_ptr<const void>> caller = std::nullopt;

    // Nobody takes the answers any more: what has not yet been asked of a
    // peer need not be.
    bool gone() const { return caller && caller->expired(); }
    // This holder asking for a caller that lives as long as `life`.
    sn_holder_t for_caller(std::weak_ptr<const void> life) const
    {
        sn_holder_t holder = *this;
        holder.caller = std::move(life);
        return holder;
    }

    static sn_holder_t component() { return {kind_t::component, 0}; }
    // Root and the login's user (none when the session does not know it)
    // are trusted; a uid of -1 stands for a peer without credentials.
    static sn_holder_t client(uid_t uid, const uid_t* login_uid)
    {
        const bool trusted = uid == 0 || (login_uid && uid == *login_uid);
        return {trusted ? kind_t::trusted : kind_t::stranger, uid};
    }
};

inline const sn_holder_t sn_root_holder{sn_holder_t::kind_t::trusted, 0};

class sn_user_share_t : boost::noncopyable {
public:
    // A part taken from the pool, given back when it goes.
    class ticket_t {
    public:
        ticket_t() = default;
        ticket_t(ticket_t&& other) noexcept;
        ticket_t& operator=(ticket_t&& other) noexcept;
        ~ticket_t() { reset(); }
        void reset() noexcept;

    private:
        friend sn_user_share_t;
        ticket_t(sn_user_share_t& owner, const sn_holder_t& who, uint64_t taken)
            : pool(&owner), holder(who), amount(taken)
        {}

        sn_user_share_t* pool = nullptr;
        sn_holder_t holder{};
        uint64_t amount = 0;
    };

    // Clients together hold at most `clients`, components at most
    // `components` beside them.
    // Tickets must not outlive the pool.
    sn_user_share_t(uint64_t clients, uint64_t components);

    bool may_take(const sn_holder_t& holder, uint64_t amount) const;
    // `amount` for `holder`, or none when it does not fit.
    std::optional<ticket_t> take(const sn_holder_t& holder, uint64_t amount);

    // What one stranger may hold, and strangers together.
    uint64_t stranger_limit() const { return clients_limit / 4; }
    uint64_t strangers_limit() const { return clients_limit / 2; }
    uint64_t clients_held() const { return clients_sum; }
    uint64_t components_held() const { return components_sum; }
    uint64_t held_by(uid_t stranger) const;

private:
    void give_back(const sn_holder_t& holder, uint64_t amount) noexcept;

    const uint64_t clients_limit;
    const uint64_t components_limit;
    uint64_t clients_sum = 0;
    uint64_t strangers_sum = 0;
    uint64_t components_sum = 0;
    // Only strangers that hold something.
    std::unordered_map<uid_t, uint64_t> strangers;
};
