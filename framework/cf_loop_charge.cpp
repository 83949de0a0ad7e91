/*
 * Times work on the current thread and charges it to one account at a time, through a thread-local
 * record of the open scope. The first scope with an account fills the record, and inner ones find
 * it taken and stay idle. Each reading charges the time since the last and restarts from there, so
 * no stretch counts twice.
 */
#include "cf_loop_charge.h"

namespace {

// The scope in force on this thread: the account timed, since when, and
// what was charged ahead meanwhile.
struct open_scope_t {
    cf_loop_account_t* account = nullptr;
    cf_loop_account_t::clock_t::time_point since{};
    int64_t ahead = 0;
};

thread_local open_scope_t open_scope;

// The measure since the clock was last read, less what was charged ahead.
void charge_measured(open_scope_t& scope, cf_loop_account_t::clock_t::time_point at)
{
    // With 500 charged ahead and 300 measured, this charges -200, which leaves 300 in all.
    const int64_t taken = std::chrono::duration_cast<std::chrono::nanoseconds>(at - scope.since).count();
    scope.account->charge(taken - scope.ahead);
    scope.since = at;
    scope.ahead = 0;
}

} // namespace

cf_loop_charge_t::cf_loop_charge_t(cf_loop_account_t* account)
{
    if (!account || open_scope.account)
        return;
    timed = account;
    open_scope = {account, account->charge_now(), 0};
}

cf_loop_charge_t::cf_loop_charge_t(cf_loop_account_t* account, cf_loop_account_t::clock_t::time_point since)
{
    if (!account || open_scope.account)
        return;
    timed = account;
    open_scope = {account, since, 0};
}

cf_loop_charge_t::~cf_loop_charge_t()
{
    // If the account was destroyed meanwhile, forget() has emptied the record and `timed` dangles,
    // so it is compared here but not dereferenced.
    if (!timed || open_scope.account != timed)
        return;
    charge_measured(open_scope, open_scope.account->charge_now());
    open_scope = {};
}

cf_loop_account_t* cf_loop_charge_t::current() { return open_scope.account; }

void cf_loop_charge_t::charge_ahead(cf_loop_account_t* account, uint64_t estimate)
{
    const auto amount = static_cast<int64_t>(estimate);
    // Outside a scope of this account the estimate stands, as no measure follows to replace it.
    account->charge(amount);
    if (open_scope.account == account)
        open_scope.ahead += amount;
}

void cf_loop_charge_t::settle(cf_loop_account_t* account)
{
    if (open_scope.account == account && open_scope.ahead != 0)
        charge_measured(open_scope, account->charge_now());
}

std::optional<cf_loop_account_t::clock_t::time_point> cf_loop_charge_t::measure(cf_loop_account_t* account)
{
    if (!account || open_scope.account != account)
        return std::nullopt;
    const auto at = account->charge_now();
    charge_measured(open_scope, at);
    return at;
}

void cf_loop_charge_t::forget(cf_loop_account_t* account)
{
    // No last charge is made: this runs from the base destructor, when the derived class that
    // implements charge() is already gone.
    if (open_scope.account == account)
        open_scope = {};
}

cf_loop_account_t::~cf_loop_account_t() { cf_loop_charge_t::forget(this); }
