#pragma once
// The session's list of application information about the programs that run
// for it (its components and the user's front ends), with one stream of
// changes that also carries what HubD publishes.

#include <cstddef>
#include <cstdint>

#include <boost/noncopyable.hpp>
#include <boost/signals2/connection.hpp>
#include <google/protobuf/repeated_field.h>

#include "application.pb.h"
#include "error.pb.h"
#include "sn_signal.h"

class sn_app_hub_t : boost::noncopyable {
public:
    using appinfo_list_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;
    using appinfo_signal_t = sn_signal_t<void(const nv::AppInfo&)>;

    // `hubd_appinfo` is the store's list of HubD's entries and
    // `hubd_appinfo_changed` the store's signal for each accepted entry.
    sn_app_hub_t(const appinfo_list_t& hubd_appinfo, appinfo_signal_t& hubd_appinfo_changed);

    // What peers report is bounded: each record, and what the front ends,
    // of which any local user may register some, hold together. The own
    // list goes whole to the master, and to a client with HubD's entries,
    // each time in one frame; a component has one entry.
    // A front end's record: its path and uid take a few hundred bytes.
    static constexpr size_t frontend_record_limit = 64 << 10; // bytes serialized
    // A component's record: a Sifter's list of virus bases is the largest
    // part of any, at some 150 bytes a base.
    static constexpr size_t component_record_limit = 1 << 20; // bytes serialized
    // Front ends together: room for a thousand tools of many users at a few
    // hundred bytes each, or sixteen records at the record limit.
    static constexpr size_t frontend_entries_limit = 1024;
    static constexpr size_t frontend_bytes_limit = 1 << 20; // bytes serialized

    // Merges a record a peer reported: new, replacing a different one whole,
    // or ignored when equal. Components are keyed by application, front ends
    // by application and pid. A record above its limit, or a front end's
    // that the list has no room for, is refused with EC_LIMIT_REACHED
    // (nv::ErrorCode as boost::system::error_code) and changes nothing.
    void update(nv::AppInfo info);
    void started(nv::Application app, int32_t pid);
    void stopping(nv::Application app, int32_t pid);
    void exited(nv::Application app, int32_t pid, nv::ErrorCode code);
    // A front end went away: announced as exited with EC_LINK_DISCONNECTED,
    // then withdrawn from the list.
    void remove(nv::Application app, int32_t pid);

    // HubD's entries followed by the session's own.
    appinfo_list_t appinfo_list() const;
    // The session's own entries, as the master has them.
    const appinfo_list_t& own_list() const { return own; }

    appinfo_signal_t appinfo_changed;
    // The session's own list only, for the master.
    sn_signal_t<void(const appinfo_list_t&)> appinfo_list_changed;

private:
    // The record in the own list with the key of `info`, if any.
    nv::AppInfo* find(const nv::AppInfo& info);
    // Merges without the limits: the session's own stamps are small and go
    // to the components' entries.
    void merge(nv::AppInfo info);

    const appinfo_list_t& hubd_appinfo;
    appinfo_list_t own;
    size_t frontends = 0;
    size_t frontend_bytes = 0; // serialized

    boost::signals2::scoped_connection hubd_connection;
};
