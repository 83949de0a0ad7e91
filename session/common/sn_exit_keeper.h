#pragma once
// Keeps what a paced list of application information must not lose. The
// pace sends the latest list and lets the ones between go unsent, which is
// right for the state of a program, but an exit is a record of work done:
// a record that gained its exit (`exit_time`) and then left the list or was
// replaced (a front end gone, a component relaunched) before the next list
// went would never reach the receiver. Each such exit is kept until a list
// carries it, once, in its exit form, and the list without it follows.
// Bounded by the changes: one record per key of the list at most.
//
// A list is a protobuf list of records or a vector of pointers to them.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "application.pb.h"

class sn_exit_keeper_t {
public:
    using list_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;

    // How the latest list goes so that no exit kept is lost.
    enum class send_t {
        state,       // it carries no new exit: a newer list may replace it unsent
        event,       // it carries every new exit itself: nothing may replace it
        exits_first, // with_exits() goes first, as an event; the list then as a state
    };

    // A list that the pace may hold back: the exits in it that were not sent
    // are kept.
    template <class List> void announced(const List& list);
    template <class List> send_t how(const List& latest) const;
    // The records of `latest`, each exit kept in the place of its record,
    // or after the rest when the list has none of its key. Valid while
    // `latest` and the keeper are unchanged.
    template <class List> std::vector<const nv::AppInfo*> with_exits_of(const List& latest) const;
    // The same as a list of copies.
    list_t with_exits(const list_t& latest) const;
    // `latest` was sent, after with_exits() where how() asked for it: its
    // exits count as sent, and nothing is kept.
    template <class List> void sent(const List& latest);
    bool empty() const { return kept.empty(); }

private:
    // A record's key in the list: its application, and its pid for front
    // ends, of which several run.
    using key_t = std::pair<uint32_t, int32_t>;
    // What tells one exit from another of the same key.
    struct stamp_t {
        int32_t pid;
        uint64_t time;
        int code;
        bool operator==(const stamp_t& other) const
        {
            return pid == other.pid && time == other.time && code == other.code;
        }
    };
    static key_t key_of(const nv::AppInfo& info);
    static stamp_t stamp_of(const nv::AppInfo& info);
    static const nv::AppInfo& record(const nv::AppInfo& info) { return info; }
    template <class Pointer> static const nv::AppInfo& record(const Pointer& info) { return *info; }
    // Whether `info` is an exit not yet sent.
    bool unsent_exit(const nv::AppInfo& info) const;
    void keep(const nv::AppInfo& exit);
    // Whether the exits of `latest` differ from those sent.
    template <class List> bool exits_changed(const List& latest) const;
    void clear_sent() { sent_exits.clear(); }
    void sent_exit(const nv::AppInfo& exit) { sent_exits[key_of(exit)] = stamp_of(exit); }

    std::map<key_t, nv::AppInfo> kept;
    // The exits in the last list sent.
    std::map<key_t, stamp_t> sent_exits;
};

template <class List> void sn_exit_keeper_t::announced(const List& list)
{
    for (const auto& entry : list) {
        if (unsent_exit(record(entry)))
            keep(record(entry));
    }
}

template <class List> sn_exit_keeper_t::send_t sn_exit_keeper_t::how(const List& latest) const
{
    if (kept.empty())
        return send_t::state;
    size_t carried = 0;
    for (const auto& entry : latest) {
        const nv::AppInfo& info = record(entry);
        if (!info.has_exit_time())
            continue;
        const auto found = kept.find(key_of(info));
        if (found != kept.end() && stamp_of(found->second) == stamp_of(info))
            ++carried;
    }
    return carried == kept.size() ? send_t::event : send_t::exits_first;
}

template <class List> std::vector<const nv::AppInfo*> sn_exit_keeper_t::with_exits_of(const List& latest) const
{
    std::vector<const nv::AppInfo*> list;
    std::set<key_t> placed;
    for (const auto& entry : latest) {
        const nv::AppInfo& info = record(entry);
        const auto found = kept.find(key_of(info));
        if (found == kept.end()) {
            list.push_back(&info);
            continue;
        }
        list.push_back(&found->second);
        placed.insert(found->first);
    }
    for (const auto& [key, exit] : kept) {
        if (!placed.count(key))
            list.push_back(&exit);
    }
    return list;
}

template <class List> bool sn_exit_keeper_t::exits_changed(const List& latest) const
{
    size_t same = 0;
    for (const auto& entry : latest) {
        const nv::AppInfo& info = record(entry);
        if (!info.has_exit_time())
            continue;
        if (unsent_exit(info))
            return true;
        ++same;
    }
    return same != sent_exits.size();
}

template <class List> void sn_exit_keeper_t::sent(const List& latest)
{
    // Written only when something changed: the master keeps one keeper in
    // each session's record, whose pages its forks since share.
    if (!kept.empty())
        kept.clear();
    if (!exits_changed(latest))
        return;
    clear_sent();
    for (const auto& entry : latest) {
        if (record(entry).has_exit_time())
            sent_exit(record(entry));
    }
}
