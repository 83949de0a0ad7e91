// The session store fed whatever notifications HubD's public socket might
// carry, each frame parsed as a message and handed to the setter its tag
// names, with any field of it present or not. A model predicts every signal
// the store emits and what it caches, and after every setter the store's
// own rules must hold: a configuration is kept under its own application
// and, for the session's components, only with their extension; no front
// end and none of the session's own components among the application
// entries, one entry per application; the option maps all three or none;
// statistics of the session's components dropped, and only the network
// scanners' load averages and no network client list passed on.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cf_basic_ipc_link.h"
#include "fuzz_support.h"
#include "hubd_public_ipc.pb.h"
#include "nprb_appstat.pb.h"
#include "root_appinfo.pb.h"
#include "root_appstat.pb.h"
#include "sn_store.h"

namespace {

using message_t = nv::Hubd2PublicMessage;

using fuzz::bytes_of;

// Each application listed here also has a case in has_own_extension. The two lists must change
// together, or the model would apply the extension rule to one set and the entry and statistics
// rules to another.
bool is_own_component(nv::Application app)
{
    return app == nv::APP_SIFTER || app == nv::APP_PROBER || app == nv::APP_LINUX_GLINT;
}

// Applied to application entries only: a front end's configuration or statistics take the ordinary
// path through the model.
bool is_frontend(nv::Application app)
{
    return app == nv::APP_GROUPWARE || app == nv::APP_MAC_FACE || app == nv::APP_LINUX_FACE ||
           app == nv::APP_CONSOLE_TOOL || app == nv::APP_CXSCAN;
}

// For an application without a case of its own the answer is true, so its configuration is kept
// whatever extensions it has or lacks.
bool has_own_extension(const nv::AppConfig& config)
{
    switch (config.app()) {
    case nv::APP_SIFTER: return config.HasExtension(nv::sf_config);
    case nv::APP_PROBER: return config.HasExtension(nv::prober_config);
    case nv::APP_LINUX_GLINT: return config.HasExtension(nv::linux_glint_config);
    default: return true;
    }
}

// What the store must have emitted and must hold, from the messages alone.
struct model_t {
    // One line of text per predicted signal, in order of emission. It is never cleared during a
    // run, so a signal that is extra, missing or out of order shows at the message that caused it.
    std::vector<std::string> signals;
    // The revision and serialized configuration last accepted for each application.
    std::map<nv::Application, std::pair<uint32_t, std::string>> configs;
    // The three maps joined into one string, so the model can't hold some of them without the
    // others.
    std::optional<std::string> maps;
    // A vector and not a map, because check_store compares by position: entries stand in the order
    // in which their applications first appeared.
    std::vector<std::pair<nv::Application, std::string>> appinfo;
    std::optional<std::string> update_info;

    // A refused configuration leaves the one already held for that application untouched.
    // Revisions are not compared: revision 5 followed by revision 3 leaves 3, and the same
    // configuration sent twice is signalled twice.
    void config(uint32_t revision, const nv::AppConfig& c)
    {
        if (!has_own_extension(c))
            return;
        configs[c.app()] = {revision, bytes_of(c)};
        signals.push_back("config " + std::to_string(revision) + " " + bytes_of(c));
    }

    // A map absent from the message reads as an empty one, so a notification with only one map
    // still sets all three.
    void lexmaps(const nv::LexMap& active, const nv::LexMap& hardcoded, const nv::LexMap& master)
    {
        maps = bytes_of(active) + " " + bytes_of(hardcoded) + " " + bytes_of(master);
        signals.push_back("maps " + *maps);
    }

    // Entries are taken one by one, so repeats within a list count. Applications A, B, A give
    // three appinfo signals but two cached entries: A, with the bytes of its second entry, then B.
    void infos(const google::protobuf::RepeatedPtrField<nv::AppInfo>& list)
    {
        for (const auto& entry : list) {
            if (is_frontend(entry.app()) || is_own_component(entry.app()))
                continue;
            // The extension decides here, not the application, and the root signal comes before
            // the appinfo signal of the same entry. A filtered entry gives neither.
            if (entry.HasExtension(nv::root_info))
                signals.push_back("root " + bytes_of(entry.GetExtension(nv::root_info)));
            auto known = std::find_if(appinfo.begin(), appinfo.end(),
                                      [&](const auto& cached) { return cached.first == entry.app(); });
            if (known == appinfo.end())
                appinfo.emplace_back(entry.app(), bytes_of(entry));
            else
                known->second = bytes_of(entry);
            signals.push_back("appinfo " + bytes_of(entry));
        }
    }

    // One signal for the whole list, and nothing is cached. An empty list still gives the bare
    // word "incidents".
    void incidents(const google::protobuf::RepeatedPtrField<nv::NetIncident>& list)
    {
        std::string text = "incidents";
        for (const auto& incident : list)
            text += " " + bytes_of(incident);
        signals.push_back(text);
    }

    void stats(const google::protobuf::RepeatedPtrField<nv::AppStat>& list)
    {
        for (const auto& received : list) {
            if (is_own_component(received.app()))
                continue;
            // A copy, since the message is only lent to the model and must reach the store
            // unfiltered.
            nv::AppStat entry = received;
            if (entry.HasExtension(nv::root_stat)) {
                nv::RootAppStat& root = *entry.MutableExtension(nv::root_stat);
                // The kept loads stay in their order: with origins APP_NET_PROBER, APP_SIFTER,
                // APP_LINUX_VXR the first and third remain. If none qualifies, the entry is still
                // signalled, with an empty list.
                google::protobuf::RepeatedPtrField<nv::ScanLoadAverage> kept;
                for (const auto& load : root.scan_load_average()) {
                    if (load.origin() == nv::APP_NET_PROBER || load.origin() == nv::APP_LINUX_VXR)
                        *kept.Add() = load;
                }
                root.mutable_scan_load_average()->Swap(&kept);
            } else if (entry.HasExtension(nv::nprb_appstat)) {
                entry.MutableExtension(nv::nprb_appstat)->clear_client();
            }
            signals.push_back("stat " + bytes_of(entry));
        }
    }

    void update(const nv::UpdateInfo& info)
    {
        update_info = bytes_of(info);
        signals.push_back("update " + *update_info);
    }
};

// Must run before the first setter, or early signals go unrecorded. The handlers hold a reference
// to the vector, and their text must match the model's letter for letter, prefixes and spaces
// included.
void record_signals(sn_store_t& store, std::vector<std::string>& signals)
{
    store.config_changed.connect([&signals](uint32_t revision, const nv::AppConfig& c) {
        signals.push_back("config " + std::to_string(revision) + " " + bytes_of(c));
    });
    store.lexmaps_changed.connect([&signals](const nv::LexMap& a, const nv::LexMap& h, const nv::LexMap& m) {
        signals.push_back("maps " + bytes_of(a) + " " + bytes_of(h) + " " + bytes_of(m));
    });
    store.root_info_changed.connect(
        [&signals](const nv::RootAppInfo& info) { signals.push_back("root " + bytes_of(info)); });
    store.appinfo_changed.connect([&signals](const nv::AppInfo& info) {
        // An entry is announced once cached, never one the store refuses.
        FUZZ_CHECK(!is_frontend(info.app()) && !is_own_component(info.app()));
        signals.push_back("appinfo " + bytes_of(info));
    });
    store.incidents_received.connect([&signals](const sn_store_t::incident_list_t& list) {
        std::string text = "incidents";
        for (const auto& incident : list)
            text += " " + bytes_of(incident);
        signals.push_back(text);
    });
    store.stat_received.connect([&signals](const nv::AppStat& stat) {
        // These checks look at the emitted message itself, so a broken rule stops the run at the
        // signal, before the logs are compared.
        FUZZ_CHECK(!is_own_component(stat.app()));
        if (stat.HasExtension(nv::root_stat)) {
            for (const auto& load : stat.GetExtension(nv::root_stat).scan_load_average())
                FUZZ_CHECK(load.origin() == nv::APP_NET_PROBER || load.origin() == nv::APP_LINUX_VXR);
        } else if (stat.HasExtension(nv::nprb_appstat)) {
            FUZZ_CHECK(stat.GetExtension(nv::nprb_appstat).client_size() == 0);
        }
        signals.push_back("stat " + bytes_of(stat));
    });
    store.update_info_changed.connect(
        [&signals](const nv::UpdateInfo& info) { signals.push_back("update " + bytes_of(info)); });
}

// The store's rules, and its contents against the model's.
void check_store(const sn_store_t& store, const model_t& model)
{
    // With equal sizes, finding each of the store's records in the model is enough to prove the
    // two sets equal; no search the other way is needed.
    FUZZ_CHECK(store.configs().size() == model.configs.size());
    for (const auto& [app, record] : store.configs()) {
        FUZZ_CHECK(record.config.app() == app);
        FUZZ_CHECK(has_own_extension(record.config));
        const auto want = model.configs.find(app);
        FUZZ_CHECK(want != model.configs.end());
        FUZZ_CHECK(record.revision == want->second.first && bytes_of(record.config) == want->second.second);
        // The pointers are compared, not the contents: the lookup must return the cached record's
        // own configuration.
        FUZZ_CHECK(store.config_revision(app) == record.revision && store.config(app) == &record.config);
    }
    FUZZ_CHECK((store.sf_config() != nullptr) == (model.configs.count(nv::APP_SIFTER) == 1));
    FUZZ_CHECK((store.prb_config() != nullptr) == (model.configs.count(nv::APP_PROBER) == 1));
    FUZZ_CHECK((store.linux_glint_config() != nullptr) == (model.configs.count(nv::APP_LINUX_GLINT) == 1));

    const bool maps = store.active_map().has_value();
    FUZZ_CHECK(store.hardcoded_map().has_value() == maps && store.master_map().has_value() == maps);
    FUZZ_CHECK(maps == model.maps.has_value());
    if (maps) {
        FUZZ_CHECK(bytes_of(*store.active_map()) + " " + bytes_of(*store.hardcoded_map()) + " " +
                       bytes_of(*store.master_map()) ==
                   *model.maps);
    }

    // The sizes are compared first, which keeps the indexing into the model below in range.
    FUZZ_CHECK(static_cast<size_t>(store.appinfo().size()) == model.appinfo.size());
    for (int i = 0; i < store.appinfo().size(); ++i) {
        const nv::AppInfo& entry = store.appinfo().Get(i);
        FUZZ_CHECK(!is_frontend(entry.app()) && !is_own_component(entry.app()));
        for (int j = 0; j < i; ++j)
            FUZZ_CHECK(store.appinfo().Get(j).app() != entry.app());
        FUZZ_CHECK(entry.app() == model.appinfo[static_cast<size_t>(i)].first);
        FUZZ_CHECK(bytes_of(entry) == model.appinfo[static_cast<size_t>(i)].second);
    }

    // Presence must agree before the values are compared, since the model's optional is
    // dereferenced on the strength of the store's.
    FUZZ_CHECK(store.update_info().has_value() == model.update_info.has_value());
    if (store.update_info())
        FUZZ_CHECK(bytes_of(*store.update_info()) == *model.update_info);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

// Store, log and model are new for each input, so a failure depends on that input alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sn_store_t store;
    std::vector<std::string> signals;
    record_signals(store, signals);
    model_t model;
    for (const auto& body : fuzz::split_frames(data, size, cf_max_message_size).bodies) {
        message_t m;
        // A partial parse accepts messages that lack required fields, which is how incomplete ones
        // reach the setters. A body that is not valid wire format is skipped.
        if (!m.ParsePartialFromString(body))
            continue;
        switch (m.tag()) {
        case message_t::CONFIG_NOTIFICATION:
            // The model goes first in each case, because the setter is handed the message's
            // contents by move. The mutable accessor creates an absent field, so the setter then
            // gets an empty message.
            model.config(m.config_revision(), m.config());
            store.set_config(m.config_revision(), std::move(*m.mutable_config()));
            break;
        case message_t::LEXMAP_NOTIFICATION:
            model.lexmaps(m.active_map(), m.hardcoded_map(), m.master_map());
            store.set_lexmaps(std::move(*m.mutable_active_map()), std::move(*m.mutable_hardcoded_map()),
                              std::move(*m.mutable_master_map()));
            break;
        case message_t::APPINFO_NOTIFICATION:
            model.infos(m.appinfo());
            store.set_appinfo(std::move(*m.mutable_appinfo()));
            break;
        case message_t::INCIDENTS_NOTIFICATION:
            model.incidents(m.incident());
            store.relay_incidents(std::move(*m.mutable_incident()));
            break;
        case message_t::STAT_NOTIFICATION:
            model.stats(m.stat());
            store.set_stat(std::move(*m.mutable_stat()));
            break;
        case message_t::UPDATE_NOTIFICATION:
            model.update(m.update_info());
            store.set_update_info(std::move(*m.mutable_update_info()));
            break;
        // Continues the loop, not just the switch: no setter ran, so there is nothing new to
        // check.
        default: continue;
        }
        FUZZ_CHECK(signals == model.signals);
        check_store(store, model);
    }
    return 0;
}
