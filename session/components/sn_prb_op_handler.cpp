#include "sn_prb_op_handler.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "sn_pdp_label_guard.h"
#include "sn_prb_provider.h"

namespace fs = boost::filesystem;

namespace {

// The label a quarantined file is handled under is the file's own, as a
// plain file label.
constexpr uint16_t file_label_type = 0;
// Passed to pdpl_permission as the library numbers its access modes: the
// session must be able to read and enter a label sub-directory it offers.
constexpr int discovery_access = 5;

std::string quoted(const fs::path& path) { return cf_quote_path(path.string()); }

// Logged and turned into the answer's error.
nv::Error failure(const boost::system::system_error& e)
{
    CF_LOG(cf_warning, cf_exception_text(e));
    return sn_make_error_from_system_error(e);
}

} // namespace

std::shared_ptr<sn_prb_op_handler_t>
sn_prb_op_handler_t::create(sn_prb_provider_t& provider, const sn_libparsec_t& parsec, const PDP_LABEL_T* own_label)
{
    std::shared_ptr<sn_prb_op_handler_t> handler(new sn_prb_op_handler_t(provider, parsec, own_label));
    handler->provider_connection = provider.signal.connect(
        [raw = handler.get()](const boost::system::error_code& ec, const std::shared_ptr<sn_prb_connector_t>& fresh) {
            raw->connection_changed(ec, fresh);
        });
    return handler;
}

sn_prb_op_handler_t::sn_prb_op_handler_t(sn_prb_provider_t& prb_provider, const sn_libparsec_t& library,
                                         const PDP_LABEL_T* label)
    : provider(prb_provider), parsec(library), own_label(label), quarantine(library)
{}

void sn_prb_op_handler_t::connection_changed(const boost::system::error_code& ec,
                                             const std::shared_ptr<sn_prb_connector_t>& fresh)
{
    if (ec)
        return;
    connector = fresh;
    register_handlers();
}

void sn_prb_op_handler_t::register_handlers()
{
    prc::Handlers handlers;
    handlers.set_quarantine(true);
    handlers.set_discovery(true);
    handlers.set_update_qentry(true);
    connector->register_handlers(handlers, weak_from_this());
}

// A refused registration leaves the Prober to do without us; the users'
// requests must not wait for it all the same.
void sn_prb_op_handler_t::handlers_registered(nv::Error error)
{
    if (error.has_code())
        CF_LOG(cf_error, "Prober operation handler: " << cf_error_text(error));
    provider.unlock(connector);
}

// Each answer goes in the same handler as the work, so that a failure of
// the work is the answer.
void sn_prb_op_handler_t::handle_quarantine_request_received(uint32_t serial, nv::QEntry entry)
{
    try {
        const nv::QEntry done = quarantine_file(std::move(entry));
        connector->send_handle_quarantine_response(serial, done, nv::Error());
    } catch (const boost::system::system_error& e) {
        connector->send_handle_quarantine_response(serial, nv::QEntry(), failure(e));
    }
}

void sn_prb_op_handler_t::handle_discovery_request_received(uint32_t serial, std::vector<std::string>,
                                                            std::vector<std::string> qpath)
{
    try {
        connector->send_handle_discovery_response(serial, label_subdirs(qpath), nv::Error());
    } catch (const boost::system::system_error& e) {
        connector->send_handle_discovery_response(serial, {}, failure(e));
    }
}

void sn_prb_op_handler_t::handle_update_qentry_request_received(uint32_t serial, nv::QEntry entry)
{
    try {
        rewrite_record(std::move(entry));
        connector->send_handle_update_qentry_response(serial, nv::Error());
    } catch (const boost::system::system_error& e) {
        connector->send_handle_update_qentry_response(serial, failure(e));
    }
}

nv::QEntry sn_prb_op_handler_t::quarantine_file(nv::QEntry entry) const
{
    // The id names files written as root: refused before anything else.
    sn_quarantine_t::check_entry_id(entry.entry_id());
    // Relative to the current directory; a link is resolved, so that its
    // target is what is checked and moved.
    const fs::path file = fs::canonical(entry.report().object());
    const sn_label_ptr_t label = label_of(file);
    if (parsec.pdpl_set_type(label.get(), file_label_type) != 0)
        cf_throw_path_errno("pdpl_set_type", file.string(), errno);
    const sn_pdp_label_guard_t guard = switch_to(label.get());
    return quarantine.quarantine(file, std::move(entry), label.get());
}

std::vector<std::string> sn_prb_op_handler_t::label_subdirs(const std::vector<std::string>& qpath) const
{
    std::vector<std::string> found;
    for (const std::string& text : qpath) {
        const fs::path dir(text);
        CF_LOG(cf_debug, "subdirs: " << quoted(dir));
        const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
        if (!stream) {
            const int err = errno;
            CF_LOG(cf_warning, "opendir: " << std::strerror(err) << ": " << quoted(dir));
            continue;
        }
        int err = 0;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(stream.get());
            if (!entry) {
                err = errno;
                break;
            }
            const std::string name = entry->d_name;
            CF_LOG(cf_debug, "subdirs: process " << quoted(name));
            if (name == "." || name == "..")
                continue;
            const fs::path sub = dir / name;
            // Links are never offered, whatever they point to.
            bool is_dir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                boost::system::error_code ec;
                const fs::file_status status = fs::symlink_status(sub, ec);
                if (ec)
                    CF_LOG(cf_warning, "status: " << ec.message() << ": " << quoted(sub));
                is_dir = !ec && fs::is_directory(status);
            }
            if (is_dir && offered(sub, name)) {
                CF_LOG(cf_debug, "subdirs: add " << quoted(sub));
                found.push_back(sub.string());
            }
        }
        if (err != 0)
            CF_LOG(cf_warning, "readdir: " << std::strerror(err) << ": " << quoted(dir));
    }
    return found;
}

bool sn_prb_op_handler_t::offered(const fs::path& dir, const std::string& name) const
{
    const sn_label_ptr_t label(parsec.pdp_get_path(dir.c_str()), parsec.pdpl_put);
    if (!label) {
        const int err = errno;
        CF_LOG(cf_warning, "pdp_get_path: " << std::strerror(err) << ": " << quoted(dir));
        return false;
    }
    return parsec.pdpl_permission(own_label, label.get(), discovery_access) == 0 &&
           name == quarantine.label_dir_name(label.get());
}

void sn_prb_op_handler_t::rewrite_record(nv::QEntry entry) const
{
    // The path checks the id as well.
    const fs::path record = sn_quarantine_t::record_path(entry);
    const sn_label_ptr_t label = label_of(record);
    const sn_pdp_label_guard_t guard = switch_to(label.get());
    // The directory is where the record is, never part of it.
    entry.clear_quarantine_dir();
    quarantine.write_qentry(entry, record, entry.stat().uid(), label.get());
}

sn_pdp_label_guard_t sn_prb_op_handler_t::switch_to(const PDP_LABEL_T* label) const
{
    return sn_pdp_label_guard_t(parsec, label,
                                [this](const PDP_LABEL_T* current) { return parsec.pdpl_ilev(current) == 0; });
}

sn_label_ptr_t sn_prb_op_handler_t::label_of(const fs::path& path) const
{
    sn_label_ptr_t label(parsec.pdp_get_path(path.c_str()), parsec.pdpl_put);
    if (!label)
        cf_throw_path_errno("pdp_get_path", path.string(), errno);
    return label;
}
