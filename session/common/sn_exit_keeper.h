#pragma once
// Keeps what a paced list of application information must not lose. The
// pace sends the latest list and lets the ones between go unsent, which is
// right for the state of a program, but an exit is a record of work done:
// a record that gained its exit (`exit_time`) and then left the list or was
// replaced (a front end gone, a component relaunched) before the next list
// went would never reach the receiver. Each such exit is kept until a list
// carries it, once, in its exit form, and the list without it follows.
// Bounded by the changes: one record per key of the list at most.

#include <cstdint>
#include <map>
#include <utility>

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
    void announced(const list_t& list);
    send_t how(const list_t& latest) const;
    // `latest` with each exit kept in the place of its record, or after the
    // rest when the list has none of its key.
    list_t with_exits(const list_t& latest) const;
    // `latest` was sent, after with_exits() where how() asked for it: its
    // exits count as sent, and nothing is kept.
    void sent(const list_t& latest);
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
    // Whether `info` is an exit not yet sent.
    bool unsent_exit(const nv::AppInfo& info) const;

    std::map<key_t, nv::AppInfo> kept;
    // The exits in the last list sent.
    std::map<key_t, stamp_t> sent_exits;
};
