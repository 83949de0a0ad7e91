#include "sn_loop_share.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <poll.h>

#include <boost/asio/post.hpp>

#include "cf_loop_charge.h"

static_assert(sn_time_bucket_t::exact(sn_loop_share_t::per_second));

namespace {

// The share's flag set while the scope lasts: declared before a charge's
// scope, it covers its charge too.
class forgiven_t {
public:
    explicit forgiven_t(bool& flag) : set(flag), was(std::exchange(flag, true)) {}
    ~forgiven_t() { set = was; }
    forgiven_t(const forgiven_t&) = delete;
    forgiven_t& operator=(const forgiven_t&) = delete;

private:
    bool& set;
    const bool was;
};

} // namespace

sn_loop_share_t::sn_loop_share_t(boost::asio::io_context& io, now_fn_t refill_time, now_fn_t charge_time)
    : timer(io), hangup_timer(io), charge_clock(charge_time), bucket(burst, per_second, refill_time)
{}

bool sn_loop_share_t::exhausted()
{
    // Those that wait go first: a link whose write ended, one whose peer
    // just sent, or a new connection must not take the room they wait for.
    return spent() || (!resuming && queued());
}

bool sn_loop_share_t::spent()
{
    cf_loop_charge_t::settle(this);
    return bucket.left() <= 0;
}

int64_t sn_loop_share_t::left() { return bucket.left(); }

void sn_loop_share_t::admit(uint64_t estimate)
{
    ++frames;
    estimates += estimate;
    cf_loop_charge_t::charge_ahead(this, estimate);
}

void sn_loop_share_t::charge(int64_t nanoseconds)
{
    const int64_t before = bucket.left();
    bucket.take(nanoseconds);
    // What is forgiven leaves the share owing at most max_debt, or what
    // it owed before.
    const int64_t floor = std::min(before, -max_debt);
    if (forgiving && before - nanoseconds < floor)
        bucket.take(before - nanoseconds - floor);
}

void sn_loop_share_t::wait(waiter_t waiter, bool served)
{
    if (stopped)
        return;
    if (served) {
        waiters.push_back(std::move(waiter));
    } else {
        waiters.insert(waiters.begin() + static_cast<std::ptrdiff_t>(passed_over), std::move(waiter));
        ++passed_over;
    }
    arm();
    watch_hangups();
}

void sn_loop_share_t::wait_first(waiter_t connection)
{
    if (stopped)
        return;
    // Only one at the front holds the rest.
    if (parked.empty())
        parked_held = false;
    parked.push_back(std::move(connection));
    arm();
    watch_hangups();
}

void sn_loop_share_t::parked_may_go(uint32_t group)
{
    bool due = std::exchange(parked_held, false);
    const auto found = waiting_own.find(group);
    if (found != waiting_own.end()) {
        // It waited longest of its group, and before those parked since.
        parked.push_front(std::move(found->second.front()));
        found->second.pop_front();
        --parked_apart;
        if (found->second.empty())
            waiting_own.erase(found);
        due = true;
    }
    if (due)
        arm();
}

void sn_loop_share_t::withdraw(const void* owner)
{
    const auto found =
        std::find_if(waiters.begin(), waiters.end(), [owner](const waiter_t& waiter) { return waiter.owner == owner; });
    if (found == waiters.end())
        return;
    if (static_cast<size_t>(found - waiters.begin()) < passed_over)
        --passed_over;
    waiters.erase(found);
}

void sn_loop_share_t::stop()
{
    stopped = true;
    boost::system::error_code ignored;
    timer.cancel(ignored);
    hangup_timer.cancel(ignored);
    // Moved out first: what a waiter holds may call back here as it goes.
    const auto dropped_waiters = std::exchange(waiters, {});
    const auto dropped_parked = std::exchange(parked, {});
    const auto dropped_own = std::exchange(waiting_own, {});
    parked_apart = 0;
    const auto dropped_writes = std::exchange(writes, {});
    const auto dropped_unheld = std::exchange(unheld, {});
    passed_over = 0;
}

void sn_loop_share_t::arm()
{
    if (armed || stopped || !queued())
        return;
    armed = true;
    // Until the share has room for a few frames again.
    timer.expires_after(bucket.until(resume_room));
    timer.async_wait(wrap([this](const boost::system::error_code& ec) {
        armed = false;
        if (ec)
            return;
        if (left() < resume_room) {
            arm();
            return;
        }
        wake();
    }));
}

void sn_loop_share_t::wake()
{
    // Connections first: one of root's or the login's user's waits behind
    // strangers' connections in the backlog, never behind their frames.
    armed = true;
    // While the first parked connection may not go, none is looked at:
    // there may be thousands behind it.
    auto ready = parked_held ? std::deque<waiter_t>{} : std::exchange(parked, {});
    size_t resumed = 0;
    // Those not resumed keep their places ahead of any queued meanwhile,
    // also when a resume throws; a wake-up is then due for them.
    const auto keep_rest = [&] {
        if (stopped)
            return;
        parked.insert(parked.begin(), std::make_move_iterator(ready.begin() + static_cast<std::ptrdiff_t>(resumed)),
                      std::make_move_iterator(ready.end()));
    };
    try {
        while (resumed < ready.size() && left() > 0) {
            waiter_t& first = ready[resumed];
            const room_t room = first.room ? first.room() : room_t::go;
            // Those behind one that waits for anyone's place wait with it:
            // they came later.
            if (room == room_t::anyones) {
                parked_held = true;
                break;
            }
            if (room == room_t::own) {
                waiting_own[first.group].push_back(std::move(first));
                ++parked_apart;
                ++resumed;
                continue;
            }
            waiter_t next = std::move(ready[resumed++]);
            next.resume();
        }
    } catch (...) {
        keep_rest();
        armed = false;
        arm();
        throw;
    }
    keep_rest();
    resume_links();
}

bool sn_loop_share_t::batch_over(std::optional<clock_t::time_point>& began)
{
    const auto now = cf_loop_charge_t::measure(this);
    if (!began) {
        began = now;
        return false;
    }
    return now && *now - *began >= wake_batch;
}

void sn_loop_share_t::write_later(std::deque<std::function<void()>> more)
{
    if (stopped || more.empty())
        return;
    for (auto& write : more)
        writes.push_back(std::move(write));
    {
        // Some at once, in the scope of the change that left them.
        const cf_loop_charge_t charge(this);
        std::optional<clock_t::time_point> began;
        while (!writes.empty() && !batch_over(began) && left() > 0) {
            auto write = std::move(writes.front());
            writes.pop_front();
            write();
        }
    }
    arm();
}

void sn_loop_share_t::resume_links()
{
    if (waiters.empty() && writes.empty()) {
        armed = false;
        arm();
        return;
    }
    // Those that wait now, in order; a link that waits again meanwhile
    // waits for a later wake-up.
    std::deque<waiter_t> batch = std::exchange(waiters, {});
    passed_over = 0;
    size_t resumed = 0;
    // Those not resumed keep their places ahead of every link that waited
    // since, and count as passed over; so too when a resume throws.
    const auto keep_rest = [&] {
        resuming = false;
        if (stopped)
            return;
        waiters.insert(waiters.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(resumed)),
                       std::make_move_iterator(batch.end()));
        passed_over += batch.size() - resumed;
    };
    // No timer while the batch runs: it decides what comes next.
    armed = true;
    bool later = false;
    try {
        // Waking is strangers' work, and so is what each link woken does.
        const cf_loop_charge_t charge(this);
        std::optional<clock_t::time_point> began;
        while (!stopped && (resumed < batch.size() || !writes.empty())) {
            if (batch_over(began)) {
                later = true;
                break;
            }
            if (left() <= 0)
                break;
            // The writes strangers' changes left go first: they were
            // admitted with their frames.
            if (!writes.empty()) {
                auto write = std::move(writes.front());
                writes.pop_front();
                write();
                continue;
            }
            // Moved out first: its turn may end with it waiting again.
            waiter_t next = std::move(batch[resumed++]);
            resuming = true;
            next.resume();
            resuming = false;
        }
    } catch (...) {
        keep_rest();
        armed = false;
        arm();
        throw;
    }
    keep_rest();
    if (later && !stopped) {
        // The loop has its turn; the batch goes on after it.
        boost::asio::post(timer.get_executor(), wrap([this] {
                              armed = false;
                              if (!stopped)
                                  resume_links();
                          }));
        return;
    }
    armed = false;
    arm();
}

void sn_loop_share_t::watch_hangups()
{
    if (watching || stopped || (waiters.empty() && parked.empty() && waiting_own.empty()))
        return;
    watching = true;
    hangup_timer.expires_after(hangup_check);
    hangup_timer.async_wait(wrap([this](const boost::system::error_code& ec) {
        watching = false;
        if (ec)
            return;
        drop_hung_up();
        watch_hangups();
    }));
}

void sn_loop_share_t::drop_hung_up()
{
    // Looking costs strangers, but is never held back: a place given back
    // must not wait for the share.
    const forgiven_t forgiven(forgiving);
    const cf_loop_charge_t charge(this);
    std::vector<pollfd> watched;
    watched.reserve(parked.size() + waiters.size() + parked_apart);
    for (const auto* queue : {&parked, &waiters}) {
        for (const waiter_t& waiter : *queue)
            watched.push_back({waiter.descriptor, 0, 0});
    }
    for (const auto& group : waiting_own) {
        for (const waiter_t& waiter : group.second)
            watched.push_back({waiter.descriptor, 0, 0});
    }
    // A negative descriptor is skipped by poll.
    if (::poll(watched.data(), watched.size(), 0) <= 0)
        return;
    // A descriptor closed under a waiter (POLLNVAL) has ended too. What a
    // parked connection holds goes with its waiter: its descriptor and its
    // place.
    const auto gone = [&](size_t i) { return (watched[i].revents & (POLLHUP | POLLNVAL)) != 0; };
    // Drops the connections of `queue` that have gone, the first of them
    // polled at `at`; gives how many went.
    const auto drop_gone = [&](std::deque<waiter_t>& queue, size_t at) {
        size_t kept = 0;
        for (size_t i = 0; i < queue.size(); ++i) {
            if (gone(at + i))
                continue;
            if (kept != i)
                queue[kept] = std::move(queue[i]);
            ++kept;
        }
        const size_t went = queue.size() - kept;
        queue.resize(kept);
        return went;
    };
    const size_t first_link = parked.size();
    // The first may have gone: the one now first is looked at again.
    if (drop_gone(parked, 0) != 0)
        parked_held = false;
    arm();
    size_t kept = 0;
    size_t kept_ahead = 0;
    for (size_t i = 0; i < waiters.size(); ++i) {
        if (gone(first_link + i)) {
            // Told once they wait no more: each may end its connection.
            if (waiters[i].hung_up)
                unheld.push_back(std::move(waiters[i].hung_up));
            continue;
        }
        if (i < passed_over)
            ++kept_ahead;
        if (kept != i)
            waiters[kept] = std::move(waiters[i]);
        ++kept;
    }
    const size_t first_apart = first_link + waiters.size();
    waiters.resize(kept);
    passed_over = kept_ahead;
    size_t at = first_apart;
    for (auto group = waiting_own.begin(); group != waiting_own.end();) {
        const size_t polled = group->second.size();
        parked_apart -= drop_gone(group->second, at);
        at += polled;
        group = group->second.empty() ? waiting_own.erase(group) : std::next(group);
    }
    run_unheld();
}

void sn_loop_share_t::write_unheld(std::deque<std::function<void()>> more)
{
    if (stopped)
        return;
    for (auto& write : more)
        unheld.push_back(std::move(write));
    run_unheld();
}

void sn_loop_share_t::run_unheld()
{
    if (running_unheld || stopped || unheld.empty())
        return;
    {
        const forgiven_t forgiven(forgiving);
        const cf_loop_charge_t charge(this);
        std::optional<clock_t::time_point> began;
        while (!unheld.empty() && !batch_over(began)) {
            auto next = std::move(unheld.front());
            unheld.pop_front();
            next();
        }
    }
    if (unheld.empty())
        return;
    running_unheld = true;
    boost::asio::post(hangup_timer.get_executor(), wrap([this] {
                          running_unheld = false;
                          run_unheld();
                      }));
}
