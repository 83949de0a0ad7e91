#pragma once
// A stretch of the event loop's work, timed and charged to the account it is
// done for. Whose work it is follows where it is done, not whom it names:
//   - what runs in a handler of a link is that link's peer's: reading, the
//     frames it delivers and what their handlers do, the replies built and
//     written (the kernel's copy included), the link's failure and what its
//     owner tears down then;
//   - what is sent on a link from elsewhere (a change fanned out to its
//     subscribers) is that link's peer's, for its part;
//   - what runs later on a peer's behalf (a reply to its relayed request, a
//     list sent for its change, a heap trim its frames asked for) is opened
//     with that peer's account where it runs;
//   - a frame that tells whose it is (an answer on a link that relays for
//     many callers) is its caller's, from its parse on;
//   - an accept is its peer's, timed from a reading taken before it, since
//     the peer is known only once it is done.
// Every way strangers make the loop work, and how each is admitted,
// charged and held, is listed with their share (sn_loop_share.h).
// Scopes nest: the outermost scope of an account reads the clock, once when
// it opens and once when it closes, and everything within it is that
// account's, whatever inner scopes name. A scope of no account reads no
// clock and charges nothing: work for peers whose time is not bounded costs
// nothing to time. Work outside every scope is charged to no one.
//
// A frame's work is charged ahead when it is admitted, as an estimate, so
// that a share is spent at once; the scope's measure replaces the estimate.
// Event-loop thread only: the scope in force is the thread's.

#include <cstdint>
#include <optional>

#include "cf_loop_account.h"

class cf_loop_charge_t {
public:
    // Times what follows for `account`; nothing for none, or inside a scope
    // already open.
    explicit cf_loop_charge_t(cf_loop_account_t* account);
    // The same for work that began at `since`, a reading of the account's
    // clock taken before it was known whose the work would be (an accept:
    // its peer is known once it is done).
    cf_loop_charge_t(cf_loop_account_t* account, cf_loop_account_t::clock_t::time_point since);
    ~cf_loop_charge_t();
    cf_loop_charge_t(const cf_loop_charge_t&) = delete;
    cf_loop_charge_t& operator=(const cf_loop_charge_t&) = delete;

    // The account of the scope in force; none outside a timed scope.
    static cf_loop_account_t* current();
    // Charges `estimate` to `account` now, for work about to be done: within
    // a scope of that account, its measure takes the estimate's place.
    static void charge_ahead(cf_loop_account_t* account, uint64_t estimate);
    // Within a scope of `account` with work charged ahead since the clock
    // was last read: charges the measure so far in place of those estimates
    // and goes on timing from now, so that what the account has taken is
    // known before it is asked to take more. Reads no clock otherwise.
    static void settle(cf_loop_account_t* account);
    // Within a scope of `account`: charges the measure so far, whatever was
    // charged ahead, and goes on timing from now; for work that weighs what
    // it has taken before each further step it takes (a wake-up of many
    // links). Reads the clock once, and gives the reading; outside such a
    // scope, reads nothing and gives none.
    static std::optional<cf_loop_account_t::clock_t::time_point> measure(cf_loop_account_t* account);

private:
    friend class cf_loop_account_t;
    // `account` goes: the scope open on it, if any, ends uncharged.
    static void forget(cf_loop_account_t* account);

    // The account this scope timed, when it was the outermost.
    cf_loop_account_t* timed = nullptr;
};
