// The session's hubs fed what peers report, in records of every size: the
// application-information hub the records front ends and components
// register, with the session's own stamps between them and front ends
// withdrawn, and the statistics hub the records components send. A model
// predicts which records the hub refuses with EC_LIMIT_REACHED (a front
// end's above 64 KiB, a component's above 1 MiB, a front end's that the
// list has no room for: 1024 records, 1 MiB together) and the list it then
// holds; a refused record changes nothing and is announced to no one. A
// statistics record above 1 MiB is refused and reaches no one.
//
// Input: steps of an op byte and its operands:
//   0  a record: application, pid, size (in steps of 4200 bytes), revision
//   1  started: application, pid
//   2  stopping: application, pid
//   3  exited: application, pid, result code
//   4  a front end withdrawn: application, pid
//   5  a statistics record: application, pid, size (in steps of 8400 bytes)

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cf_error.h"
#include "fuzz_support.h"
#include "generic_appinfo.pb.h"
#include "sn_app_hub.h"
#include "sn_prb_stat_accumulator.h"
#include "sn_stat_hub.h"
#include "sn_store.h"

namespace {

using fuzz::cursor_t;
using list_t = sn_app_hub_t::appinfo_list_t;

constexpr size_t max_steps = 32;
// The padding of a record per unit of its size byte: 255 units pass every
// limit.
constexpr size_t record_unit = 4200;
constexpr size_t stat_unit = 2 * record_unit;

template <class Enum> Enum value_at(const google::protobuf::EnumDescriptor* type, uint8_t index)
{
    return static_cast<Enum>(type->value(index % type->value_count())->number());
}

nv::Application app_at(uint8_t index) { return value_at<nv::Application>(nv::Application_descriptor(), index); }

// An entry as the lists are compared: its key, the fields these records
// have, the stamps without their time and the size of the padding, so
// that records of a megabyte are not copied for it.
std::string summary(const nv::AppInfo& info)
{
    std::string text = std::to_string(info.app()) + " " + std::to_string(info.pid());
    if (info.has_config_revision())
        text += " revision " + std::to_string(info.config_revision());
    if (info.has_switch_on_time())
        text += " on";
    if (info.has_switch_off_time())
        text += " off";
    if (info.has_exit_time())
        text += " exit " + std::to_string(info.exit_code());
    if (info.HasExtension(nv::generic_info))
        text += " path " + std::to_string(info.GetExtension(nv::generic_info).exe_path().size());
    return text;
}

nv::AppInfo record(nv::Application app, int32_t pid)
{
    nv::AppInfo info;
    info.set_app(app);
    info.set_pid(pid);
    return info;
}

// The own list as the hub should keep it, and what it should refuse. An
// entry is kept as its summary and size: the records are not copied.
class model_t {
public:
    // Whether the hub takes the record; it then holds it.
    bool update(const nv::AppInfo& info)
    {
        const bool frontend = sn_app_is_frontend(info.app());
        const size_t size = info.ByteSizeLong();
        if (size > (frontend ? sn_app_hub_t::frontend_record_limit : sn_app_hub_t::component_record_limit))
            return false;
        if (frontend) {
            size_t count = 0;
            size_t bytes = 0;
            for (const auto& entry : own) {
                if (sn_app_is_frontend(entry.app)) {
                    ++count;
                    bytes += entry.size;
                }
            }
            const auto found = find(info.app(), info.pid());
            const size_t freed = found == own.end() ? 0 : found->size;
            if ((found == own.end() && count >= sn_app_hub_t::frontend_entries_limit) ||
                bytes - freed + size > sn_app_hub_t::frontend_bytes_limit)
                return false;
        }
        merge(info);
        return true;
    }

    // The session's own stamps: never refused.
    void merge(const nv::AppInfo& info)
    {
        const entry_t entry{info.app(), info.pid(), info.ByteSizeLong(),
                            info.has_switch_off_time() || info.has_exit_time(), summary(info)};
        const auto found = find(info.app(), info.pid());
        if (found == own.end())
            own.push_back(entry);
        else
            *found = entry;
    }

    void stopping(nv::Application app, int32_t pid)
    {
        for (const auto& entry : own)
            if (entry.app == app && entry.pid == pid && entry.stopped)
                return;
        nv::AppInfo info = record(app, pid);
        info.set_switch_off_time(1);
        merge(info);
    }

    void remove(nv::Application app, int32_t pid)
    {
        own.erase(std::remove_if(own.begin(), own.end(),
                                 [&](const entry_t& e) { return e.app == app && e.pid == pid; }),
                  own.end());
    }

    std::vector<std::string> list() const
    {
        std::vector<std::string> all;
        for (const auto& entry : own)
            all.push_back(entry.summary);
        return all;
    }

private:
    struct entry_t {
        nv::Application app;
        int32_t pid;
        size_t size;  // serialized, stamps as the hub made them aside
        bool stopped; // stamped stopping or exited
        std::string summary;
    };

    // Front ends are told apart by pid too.
    std::vector<entry_t>::iterator find(nv::Application app, int32_t pid)
    {
        return std::find_if(own.begin(), own.end(), [&](const entry_t& e) {
            return e.app == app && (!sn_app_is_frontend(app) || e.pid == pid);
        });
    }

    std::vector<entry_t> own;
};

bool limit_reached(const boost::system::error_code& ec) { return ec == nv::make_error_code(nv::EC_LIMIT_REACHED); }

struct rig_t {
    // Runs `call`, which a hub refuses by throwing its limit; whether it
    // was taken.
    template <class Call> bool taken(Call call)
    {
        try {
            call();
            return true;
        } catch (const boost::system::error_code& ec) {
            FUZZ_CHECK(limit_reached(ec));
            return false;
        }
    }

    void step(cursor_t& in)
    {
        const uint8_t op = in.byte() % 6;
        const nv::Application app = app_at(in.byte());
        const int32_t pid = in.byte();
        announced = 0;
        switch (op) {
        case 0: {
            nv::AppInfo info = record(app, pid);
            const size_t padding = in.byte() * record_unit;
            info.set_config_revision(in.byte());
            if (padding) {
                nv::GenericAppInfo* generic = info.MutableExtension(nv::generic_info);
                generic->set_exe_path(std::string(padding, 'p'));
                generic->set_uid(1000);
            }
            const bool want = model.update(info);
            FUZZ_CHECK(taken([&] { app_hub.update(std::move(info)); }) == want);
            if (!want)
                FUZZ_CHECK(announced == 0);
            break;
        }
        case 1: {
            app_hub.started(app, pid);
            nv::AppInfo info = record(app, pid);
            info.set_switch_on_time(1);
            model.merge(info);
            break;
        }
        case 2:
            app_hub.stopping(app, pid);
            model.stopping(app, pid);
            break;
        case 3: {
            const auto code = value_at<nv::ErrorCode>(nv::ErrorCode_descriptor(), in.byte());
            app_hub.exited(app, pid, code);
            nv::AppInfo info = record(app, pid);
            info.set_exit_time(1);
            info.set_exit_code(code);
            model.merge(info);
            break;
        }
        case 4:
            app_hub.remove(app, pid);
            model.remove(app, pid);
            break;
        default: {
            nv::AppStat stat;
            stat.set_app(app);
            stat.set_pid(pid);
            const size_t padding = in.byte() * stat_unit;
            if (padding)
                stat.mutable_unknown_fields()->AddLengthDelimited(500, std::string(padding, 's'));
            const bool want = stat.ByteSizeLong() <= sn_stat_hub_t::record_limit;
            FUZZ_CHECK(taken([&] { stat_hub.update(stat); }) == want);
            FUZZ_CHECK(stats == (want ? 1u : 0u));
            stats = 0;
            break;
        }
        }
        FUZZ_CHECK(listed == model.list());
    }

    boost::asio::io_context io;
    list_t hubd_list;
    sn_app_hub_t::appinfo_signal_t hubd_changed;
    sn_app_hub_t app_hub{hubd_list, hubd_changed};
    sn_stat_hub_t::stat_signal_t hubd_stat;
    sn_prb_stat_accumulator_t accumulator{io};
    sn_stat_hub_t stat_hub{hubd_stat, accumulator};
    model_t model;
    size_t announced = 0;
    size_t stats = 0;
    // The own list as last sent for the master: the hub's list now.
    std::vector<std::string> listed;
    boost::signals2::scoped_connection appinfo_watch =
        app_hub.appinfo_changed.connect([this](const nv::AppInfo&) { ++announced; });
    boost::signals2::scoped_connection list_watch = app_hub.appinfo_list_changed.connect([this](const list_t& list) {
        listed.clear();
        for (const auto& entry : list)
            listed.push_back(summary(entry));
    });
    boost::signals2::scoped_connection stat_watch =
        stat_hub.stat_changed.connect([this](const nv::AppStat&) { ++stats; });
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cursor_t in(data, size);
    rig_t rig;
    for (size_t steps = 0; steps < max_steps && !in.empty(); ++steps)
        rig.step(in);
    return 0;
}
