#pragma once
// Keeps the exits that a paced list of application information must not
// lose. The pace sends the latest list and lets the ones between go unsent,
// which is right for the state of a program; but an exit is a record of
// work done, like a statistics period: a record that gained its exit
// (`exit_time`) and then left the list or was replaced (a front end gone, a
// component relaunched) before the next list went would never reach the
// receiver. So every exit announced is kept, each one, in the order
// announced, until a list has carried it once: as the record that list
// holds, or added just before the current record of its key (at the end
// when the list has none of that key), so that the last record of a key is
// always its current one. Two exits are two even when their bytes are
// equal.
//
// Whose an exit is is fixed when it is announced, and travels with it: a
// stranger's exit counts in the strangers' share of what goes on, a trusted
// one (root's, the login user's, a component's) never does, whoever holds
// its key since. Trusted exits are bounded by count and bytes, the oldest
// going first; what strangers' exits may hold is the owner's to decide,
// with their records.
//
// A list is a protobuf list of records or a vector of pointers to them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "application.pb.h"

class sn_exit_keeper_t {
public:
    // What the trusted exits of one keeper may hold: past either bound the
    // oldest go, and are counted.
    struct limits_t {
        size_t count;
        uint64_t bytes; // as a list carries them
    };
    // A process's lists go on once a second or so; a thousand programs
    // ending between two of them is far beyond what one login runs, and
    // their exits take a few dozen bytes each.
    static constexpr limits_t session_limits{1024, 1 << 20};
    // Strangers' exits one session keeps, within the strangers' share of
    // bytes: a few seconds of strangers' changes at their rate.
    static constexpr size_t session_stranger_exits = 256;

    // A record's key in a list: its application, and its pid for front ends,
    // of which several run.
    using key_t = std::pair<uint32_t, int32_t>;
    static key_t key_of(const nv::AppInfo& info);

    struct exit_t {
        // Its size cached, which a copy of the message would not keep: the
        // keeper moves, the record does not.
        std::unique_ptr<const nv::AppInfo> record;
        bool stranger;
        // The order in which the process's keepers took their exits.
        uint64_t serial;
    };
    // An entry of a list carrying the exits: a record of the list, at
    // `place` in it, or an exit added to it (`exit` set).
    struct entry_t {
        const nv::AppInfo* record;
        const exit_t* exit;
        size_t place;
    };

    explicit sn_exit_keeper_t(limits_t bounds = session_limits) : limits(bounds) {}

    // A list was announced: each entry that `added(index)` names is an exit
    // added to it, and each other record with an exit that the list
    // announced before did not hold is a program newly ended. Both go to
    // `found(record, index)`, in the list's order; the owner keeps them, or
    // leaves them out.
    template <class List, class Added, class Found> void announced(const List& list, Added added, Found found);
    // Keeps `exit` after those kept. A trusted exit past the limits lets
    // the oldest trusted ones go.
    void keep(const nv::AppInfo& exit, bool stranger);
    // The records of `records` with the exits kept, each exit that is not
    // the record of its key just before that record, or after the rest.
    // Valid while `records` and the keeper are unchanged.
    template <class List> std::vector<entry_t> with_exits(const List& records) const;
    // Whether `with_exits(records)` adds an exit to them.
    template <class List> bool adds_exits(const List& records) const;
    // A list carrying the exits kept has gone: none is kept any more.
    void clear();
    // Lets the oldest trusted exit go, and counts it.
    void drop_oldest_trusted();

    bool empty() const { return kept.empty(); }
    const std::deque<exit_t>& exits() const { return kept; }
    size_t trusted_count() const { return trusted; }
    size_t stranger_count() const { return kept.size() - trusted; }
    uint64_t trusted_bytes() const { return trusted_size; }
    uint64_t stranger_bytes() const { return stranger_size; }
    // The serial of the oldest trusted exit; none without one.
    std::optional<uint64_t> oldest_trusted() const;
    // Trusted exits let go since the last take; written only when some were.
    uint64_t dropped_count() const { return dropped; }
    uint64_t take_dropped() { return dropped == 0 ? 0 : std::exchange(dropped, 0); }

private:
    // What tells one exit record from another of the same key.
    using stamp_t = std::pair<key_t, std::pair<uint64_t, int64_t>>;
    static stamp_t stamp_of(const nv::AppInfo& info);
    static const nv::AppInfo& record(const nv::AppInfo& info) { return info; }
    template <class Pointer> static const nv::AppInfo& record(const Pointer& info) { return *info; }
    // Whether `current`, the record of the exit's key in a list, is that
    // exit itself.
    bool held_as(const nv::AppInfo& current, const exit_t& exit) const;
    // For each record of `records`, the kept exits of its key it does not
    // hold, by their places in `kept`; those of no record after the rest.
    template <class List> std::vector<std::vector<size_t>> placed(const List& records, std::vector<size_t>& rest) const;

    const limits_t limits;
    std::deque<exit_t> kept;
    size_t trusted = 0;
    uint64_t trusted_size = 0;
    uint64_t stranger_size = 0;
    uint64_t dropped = 0;
    // The exit records of the list announced last, sorted.
    std::vector<stamp_t> listed;
};

template <class List, class Added, class Found>
void sn_exit_keeper_t::announced(const List& list, Added added, Found found)
{
    std::vector<stamp_t> now;
    size_t index = 0;
    for (const auto& entry : list) {
        const nv::AppInfo& info = record(entry);
        const size_t at = index++;
        if (added(at)) {
            found(info, at);
            continue;
        }
        if (!info.has_exit_time())
            continue;
        now.push_back(stamp_of(info));
        if (!std::binary_search(listed.begin(), listed.end(), now.back()))
            found(info, at);
    }
    std::sort(now.begin(), now.end());
    // Written only when it changed: the master keeps a keeper in each
    // session's record, whose pages its forks since share.
    if (now != listed)
        listed.swap(now);
}

template <class List>
std::vector<std::vector<size_t>> sn_exit_keeper_t::placed(const List& records, std::vector<size_t>& rest) const
{
    std::map<key_t, std::vector<size_t>> of_key;
    for (size_t i = 0; i < kept.size(); ++i)
        of_key[key_of(*kept[i].record)].push_back(i);
    std::vector<std::vector<size_t>> before(static_cast<size_t>(std::distance(records.begin(), records.end())));
    size_t place = 0;
    for (const auto& entry : records) {
        const nv::AppInfo& current = record(entry);
        std::vector<size_t>& mine = before[place++];
        const auto found = of_key.find(key_of(current));
        if (found == of_key.end())
            continue;
        mine.swap(found->second);
        of_key.erase(found);
        // The last exit of the key may be the record itself.
        if (held_as(current, kept[mine.back()]))
            mine.pop_back();
    }
    for (const auto& [key, exits] : of_key)
        rest.insert(rest.end(), exits.begin(), exits.end());
    std::sort(rest.begin(), rest.end());
    return before;
}

template <class List> std::vector<sn_exit_keeper_t::entry_t> sn_exit_keeper_t::with_exits(const List& records) const
{
    std::vector<entry_t> entries;
    entries.reserve(static_cast<size_t>(std::distance(records.begin(), records.end())) + kept.size());
    size_t place = 0;
    if (kept.empty()) {
        for (const auto& entry : records)
            entries.push_back({&record(entry), nullptr, place++});
        return entries;
    }
    std::vector<size_t> rest;
    const auto before = placed(records, rest);
    for (const auto& entry : records) {
        for (const size_t i : before[place])
            entries.push_back({kept[i].record.get(), &kept[i], 0});
        entries.push_back({&record(entry), nullptr, place});
        ++place;
    }
    for (const size_t i : rest)
        entries.push_back({kept[i].record.get(), &kept[i], 0});
    return entries;
}

template <class List> bool sn_exit_keeper_t::adds_exits(const List& records) const
{
    if (kept.empty())
        return false;
    std::vector<size_t> rest;
    const auto before = placed(records, rest);
    return !rest.empty() ||
           std::any_of(before.begin(), before.end(), [](const std::vector<size_t>& exits) { return !exits.empty(); });
}
