#pragma once
// The part of the event loop's time that strangers' frames take, all of
// them together however many uids they use: the time measured in their
// scopes (cf_loop_charge_t, whose comment says what is theirs), charged as
// it is spent. A stranger's frame is charged ahead, when it is admitted,
// the estimate of its work (cf_parse_cost_t::cost_t::work, and what it
// causes beyond its parse), which the measure then replaces. Once the share
// is spent, or while anything waits for it, strangers' links take no
// further frame and their new connections wait parked, until their turn
// comes at a wake-up, so that root's and the login's user's requests keep
// their answer times however many strangers send at once. Taking their
// connections from the kernel has a share of its own (sn_accept_share_t),
// which past it takes what is left here, ahead of those that wait.
//
// Every way strangers make the loop work, and how it is admitted, charged
// and held:
//   - a connection: timed from a reading before its accept, and charged to
//     the strangers' share of accepts once the peer is known to be one: the
//     accept, the credentials, the quota's place, and the connection
//     parked, or (its peer gone by then) closed. A link made at once, while
//     the frames' share (this one) has room, is charged to it, as a parked
//     one's is at its turn: making links never slows the accepts. Past the
//     accepts' share, accepts take what is left of this one, counted half
//     again, ahead of whatever waits for it (spent()): strangers' frames,
//     parked connections and writes wait while strangers' connections come
//     faster than the accepts' own share takes them. Once both are spent
//     the listener holds until the accepts' own has room again:
//     connections, trusted ones too, wait in the kernel's queue (its 128,
//     and the connects the kernel holds while it is full, woken by lot at
//     each accept) behind the strangers' connections there, taken at both
//     shares' rates, never behind strangers' frames;
//   - a parked connection: a descriptor, and its place when it has one,
//     watched by no loop, while this share is spent or anything waits for
//     it, or while strangers hold every place they may (then it waits for
//     one, in order: a place given back is the first one's, rather than
//     being closed to come back at once, an accept and a close each time),
//     or while its uid holds every place one uid may (then it waits apart,
//     for a place of that uid's, and holds nobody else's);
//     made a link at a wake-up, in order, ahead of every link, while the
//     share has room, charged here. Bounded by the descriptors strangers
//     may hold (the soft limit less the trusted reserve); one whose peer
//     goes meanwhile is found by the hang-up poll below and gives its
//     descriptor and place back;
//   - a frame: read only while the share has room and nothing waits ahead
//     of it (each read at most a socket buffer); a link that waits is not
//     watched by the loop meanwhile, so that bytes its peer keeps sending
//     wake nothing, and a link whose write ends, whose peer sends, joins
//     the queue behind those that wait. Admitted before it is parsed with
//     the estimate of its parse (its blocks, levels and fields, the bytes
//     it copies and the fresh pages they take) and of what it causes
//     beyond: a request relayed to HubD counts its whole road (copied into
//     the request, written to HubD, HubD's answer read and parsed with what
//     it echoes, the reply built and written), a record counts its writes
//     to every subscriber. A frame whose estimate is past frame_bound is
//     refused unparsed. Charged its measure: reading, parse, handler,
//     replies built and written, the message's end;
//   - a request a component serves (GET_SF, GET_PRB): the frame and what
//     its handler does, the monitor's look-up or its launch of the
//     component included, are charged with the frame; the component's
//     answer comes on the component's link and is the session's own work,
//     bounded by one launch per component and its relaunch delay;
//   - HubD's answer to a stranger's relayed request: its parse and handling
//     are timed and charged to strangers once its tag names a stranger's
//     request as the one answered; its write to HubD is charged by its
//     estimate when queued. The request's estimate counted the answer, but
//     the request's measure has replaced it by then: the answer is charged
//     unheld (HubD's link is never held back). Bounded by what strangers
//     may have at HubD at once: sn_public_connector_t::max_strangers_at_hubd
//     requests of each queued kind, and one of each in-turn and shared
//     kind, each answer at most what the largest request echoes;
//   - one answer many callers share (a certificate, the system hash, the
//     agent's socket): built and serialized once, or a certificate that
//     comes as its tag and bytes alone passed on as it came, unparsed and,
//     read whole into the link's own buffer, uncopied; root's, the login user's
//     and the components' written at once, the strangers' written through
//     write_later below, at the share's pace;
//   - a wake-up: parked connections, then writes, then links, one after
//     another, in order, each only while the share has room, the share
//     weighed before each, and for at most wake_batch before the loop has
//     its turn again; the resuming and what each does are charged;
//   - the writes a stranger's change left to its batch (a record to every
//     subscriber, a shared answer's replies): in order while the share has
//     room, ahead of the links that wait, held while it is spent;
//   - a link that waits, or a parked connection, whose peer has gone: found
//     by one poll of every waiting descriptor each hangup_check, even while
//     the share is spent; a parked one is dropped at once, a link is closed
//     in batches of at most wake_batch with the loop's turn between them (a
//     close frees what the peer left queued in the kernel); a link that
//     ends otherwise leaves the queue at once;
//   - a stranger's link's end: its records withdrawn and sent to their
//     subscribers (their writes as the stranger's change's, above), its
//     budget and its place given back, in the link's failure handler,
//     charged; never held back, once per connection admitted;
//   - work done later for a stranger: a reply to its relayed request, a
//     list sent for its change alone, a heap trim its frame or its going
//     asked for: charged where it runs;
//   - a change strangers did not make (root's or the login user's record,
//     HubD's notifications, those a stranger's relayed request caused
//     among them) written to strangers' subscriber links: through
//     write_unheld, never held back, a trusted change never waits for
//     strangers, but a batch of at most wake_batch at a time with the
//     loop's turn between; queued on each link in the change's handler
//     (a shared frame: a queue entry each), written in the batches.
// Charged but forgiven past max_debt (the share owes at most max_debt
// after them, or what it owed before): the hang-up poll, the closes of
// links whose peers have gone, and the writes of changes strangers did not
// make. What strangers' frames and connections take is charged whole.
// Attributed to no one: the reactor's own dispatch between handlers and
// the kernel's work for a connection not yet accepted; both are bounded by
// the connections and frames admitted.
//
// What it bounds: over any t seconds the time charged here is at most the
// burst, plus per_second for each of the t seconds, plus what the last
// piece of work admitted took past the share (a frame's estimate is within
// frame_bound), plus what is charged unheld: HubD's answers to strangers'
// requests (bounded above), links' ends, and the forgiven work, which
// leaves the share at most max_debt below nothing. No single stretch of
// strangers' work is longer than a frame's bound or a batch (wake_batch),
// but for HubD's one answer (its parse, up to the largest frame) and the
// ends of links, one at a time.
// A session's stop drops everything that waits and stops the timers
// (stop()), so that its last run of the loop ends at once.
// Event-loop thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cf_loop_account.h"
#include "sn_callback_wrapper.h"
#include "sn_time_bucket.h"

class sn_loop_share_t : public cf_loop_account_t, private sn_callback_wrapper_t {
public:
    using clock_t = cf_loop_account_t::clock_t;
    using now_fn_t = clock_t::time_point (*)();

    // The share, in nanoseconds of the loop. A stranger's single frame whose
    // estimate is past this is refused whole, unparsed.
    static constexpr uint64_t frame_bound = 10'000'000;
    // Strangers together: at most 20 ms of each 100 ms.
    static constexpr uint64_t burst = 20'000'000;
    static constexpr uint64_t per_second = 200'000'000;
    // Links that wait are woken once this much has come back, so that each
    // wake-up serves a few frames rather than one: waking costs the loop too.
    static constexpr int64_t resume_room = 1'000'000;
    // A wake-up resumes links for at most this long before the loop has its
    // turn again; the rest go on after it, while the share has room.
    static constexpr auto wake_batch = std::chrono::nanoseconds(resume_room);
    // How often links that wait are looked at for peers that have gone.
    static constexpr auto hangup_check = std::chrono::milliseconds(100);
    // What the links whose peers have gone leave strangers owing at most.
    // Their ends are never held back, and can take the share far below
    // nothing at once, as when a thousand connections end together (a
    // third of a second of closes): beyond a burst they are forgiven, as a
    // scheduler bounds a task's lag, so that a stranger who comes after a
    // flood waits for the ends and a tenth of a second more, not for the
    // share to pay them back. The work strangers' frames and connections
    // take is charged whole.
    static constexpr int64_t max_debt = burst;

    // What a parked connection needs besides the share: nothing more; a
    // place any stranger gives back (those behind it wait with it: the
    // place is theirs in turn); or one that its own uid gives back (it
    // waits apart, and holds nobody).
    enum class room_t { go, anyones, own };

    // A link that waits for the share.
    struct waiter_t {
        // Its turn, taken inside the call, in the share's scope.
        std::function<void()> resume;
        // Watched while it waits for its peer's hang-up; -1 for none.
        int descriptor = -1;
        // Its peer has hung up: it waits no more.
        std::function<void()> hung_up;
        // Who waits, for withdraw(); none.
        const void* owner = nullptr;
        // A parked connection that waits for something besides the share
        // (its place among the strangers' connections): asked before it is
        // resumed; none, it may always go.
        std::function<room_t()> room{};
        // Whose places it waits for when it needs one of its own (its uid).
        uint32_t group = 0;
    };

    // `refill_time` tells the time the share refills by, `charge_time` the time
    // strangers' work is measured by; the loop's timers wake those that wait.
    explicit sn_loop_share_t(boost::asio::io_context& io, now_fn_t refill_time = clock_t::now,
                             now_fn_t charge_time = clock_t::now);

    // Whether strangers' work must wait now: the share is spent (what was
    // measured so far of the work in progress counts), or others wait for
    // it, whose turn comes first. Inside a wake-up, the link resumed weighs
    // the share alone.
    bool exhausted();
    // Whether the share is spent, whoever waits for it: what strangers'
    // accepts may take of it (sn_accept_share_t) goes ahead of them.
    bool spent();
    // A stranger's frame is admitted, its work estimated at `estimate`.
    void admit(uint64_t estimate);
    // `waiter` is resumed once, when the share has room again and its turn
    // comes: links are resumed in order while the share has room. A link
    // that took a frame since it was last resumed (`served`) waits behind
    // the others; one that found the share spent before it took any keeps
    // its place ahead of them, so that no stranger's link is passed over at
    // every wake-up.
    void wait(waiter_t waiter, bool served = true);
    void wait(std::function<void()> resume, bool served = true) { wait(waiter_t{std::move(resume), -1, {}}, served); }
    // A link that has ended leaves the queue at once, so that nobody waits
    // behind it.
    void withdraw(const void* owner);
    // A stranger's connection accepted while the share is spent or others
    // wait (parked): resumed once, at a wake-up, in order, while the share
    // has room, before any link, outside the share's scope (it opens its
    // own). Its peer's hang-up is looked for as a waiting link's is; the
    // waiter then goes, unresumed.
    void wait_first(waiter_t connection);
    void wait_first(std::function<void()> resume) { wait_first(waiter_t{std::move(resume), -1, {}}); }
    // A place of `group`'s was given back: the first parked connection that
    // waits for one of that group's own goes to the front, and the first
    // that waits for anyone's is looked at again, at the next wake-up.
    void parked_may_go(uint32_t group);
    // The writes a change strangers made left to its batch
    // (cf_write_batch_t): written in order while the share has room, in
    // batches, ahead of the links that wait; some at once.
    void write_later(std::deque<std::function<void()>> writes);
    // The writes a change that strangers did not make (a trusted user's,
    // HubD's) left to strangers' links: never held back by the share, a
    // trusted change never waits for strangers, but written in batches of
    // at most wake_batch with the loop's turn between them, their time
    // charged and the debt it leaves at most max_debt. Some at once.
    void write_unheld(std::deque<std::function<void()>> writes);

    // The session stops: nothing waits any more, and nothing will. What
    // waited is dropped unresumed (a connection waiting first is closed
    // then, its peer sees the end), the timers stop, and later waits are
    // dropped as they come, so that the session's last run of its loop
    // ends however many strangers waited or how much they owed.
    void stop();

    clock_t::time_point charge_now() override { return charge_clock(); }
    // Not capped: what was spent was spent.
    void charge(int64_t nanoseconds) override;

    // What is left now; below 0 while the share is spent.
    int64_t left();
    size_t waiting() const { return waiters.size() + parked_waiting(); }
    size_t parked_waiting() const { return parked.size() + parked_apart; }
    // Of those, the ones that wait apart for a place of their own uid's.
    size_t parked_apart_waiting() const { return parked_apart; }
    size_t writes_waiting() const { return writes.size(); }
    size_t unheld_waiting() const { return unheld.size(); }
    // Frames admitted so far, and their estimates together.
    uint64_t admitted() const { return frames; }
    uint64_t estimated() const { return estimates; }

private:
    // Anything waits that a wake-up may serve: links, connections that may
    // go, writes.
    bool queued() const { return !waiters.empty() || (!parked.empty() && !parked_held) || !writes.empty(); }
    // Wakes those that wait once the share has resume_room.
    void arm();
    void wake();
    // Writes, then links in order, while the share has room, for one
    // batch.
    void resume_links();
    // Whether the batch that `began` (set at the first call) is over: the
    // measure so far is charged.
    bool batch_over(std::optional<clock_t::time_point>& began);
    void watch_hangups();
    void drop_hung_up();
    // Ends links whose peers have gone, for one batch; the rest after the
    // loop's turn.
    void run_unheld();

    boost::asio::steady_timer timer;
    boost::asio::steady_timer hangup_timer;
    const now_fn_t charge_clock;
    sn_time_bucket_t bucket;
    std::deque<waiter_t> waiters;
    // Of the waiters, those ahead that were not served since they last woke.
    size_t passed_over = 0;
    std::deque<waiter_t> parked;
    // The first parked connection waits for anyone's place: none is resumed
    // until parked_may_go().
    bool parked_held = false;
    // Those that wait for a place of their group's own, in order, each
    // group apart.
    std::map<uint32_t, std::deque<waiter_t>> waiting_own;
    size_t parked_apart = 0;
    std::deque<std::function<void()>> writes;
    // Work for strangers that is never held back: links whose peers have
    // gone, to be told so, and writes of changes they did not make.
    std::deque<std::function<void()>> unheld;
    // The batches that run it go on.
    bool running_unheld = false;
    // What is charged now is the ends of links whose peers have gone.
    bool forgiving = false;
    // A wake-up is due: the timer runs, or the rest of a batch is posted.
    bool armed = false;
    // A link resumed in its turn runs now: the queue behind it does not
    // hold it.
    bool resuming = false;
    bool stopped = false;
    bool watching = false;
    uint64_t frames = 0;
    uint64_t estimates = 0;
};
