/*
 * Remembers, per component, the path and file identities seen at the last update and compares them
 * with what the file system shows now. update does the looking and stores the outcome; changed and
 * not_installed merely read it, so they are as fresh as the last update.
 */
#include "sn_installation.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "cf_file_utils.h"
#include "cf_log.h"
#include "cf_proto_utils.h"

namespace {

// Replaces `stored` with `fresh` and tells whether they differed.
bool replace(cf_file_identity_t& stored, const cf_file_identity_t& fresh)
{
    if (stored == fresh)
        return false;
    stored = fresh;
    return true;
}

} // namespace

void sn_installation_t::update(nv::Application app, const std::string& path)
{
    const auto found = entries.find(app);
    if (found == entries.end()) {
        entry_t entry;
        recompute(entry, path);
        // Whatever the file: the component was never looked at before.
        entry.changed = true;
        entries.emplace(app, std::move(entry));
        return;
    }
    recompute(found->second, path);
    CF_LOG(cf_debug, "sn_installation_t: " << cf_enum_to_string<nv::Application>(app)
                                           << (found->second.changed ? " changed" : " unchanged"));
}

bool sn_installation_t::changed(nv::Application app) const
{
    const auto found = entries.find(app);
    return found != entries.end() && found->second.changed;
}

bool sn_installation_t::not_installed(nv::Application app) const
{
    const auto found = entries.find(app);
    // A default identity stands for no file, so an empty path, a missing file and a dangling link
    // all answer true here.
    return found != entries.end() && found->second.target_identity == cf_file_identity_t();
}

void sn_installation_t::recompute(entry_t& entry, const std::string& path)
{
    // The flag describes one update alone: a change found last time is forgotten unless this look
    // finds another.
    entry.changed = false;
    if (path != entry.path) {
        entry.path = path;
        entry.changed = true;
    }
    if (path.empty()) {
        // Nothing to look at: not installed, without touching the file system.
        entry.link_identity = entry.target_identity = cf_file_identity_t();
        return;
    }

    const char* failed = nullptr;
    int err = 0;
    struct stat link_stat {};
    struct stat target_stat {};
    // lstat looks at the path itself, and stat follows it only when it is a link. A link whose
    // target is gone therefore fails in the second call and is treated like a missing file.
    if (::lstat(path.c_str(), &link_stat) != 0) {
        failed = "lstat";
        err = errno;
    } else if (S_ISLNK(link_stat.st_mode) && ::stat(path.c_str(), &target_stat) != 0) {
        failed = "stat";
        err = errno;
    }
    if (failed) {
        CF_LOG(cf_debug, failed << ": " << std::generic_category().message(err) << ": " << cf_quote_path(path));
        // Losing a file is a change, but still not finding one is not: two failed looks at the
        // same path give changed at most for the first.
        const bool had_file = entry.link_identity != cf_file_identity_t() || entry.target_identity != cf_file_identity_t();
        entry.link_identity = entry.target_identity = cf_file_identity_t();
        entry.changed = entry.changed || had_file;
        return;
    }

    const bool is_link = S_ISLNK(link_stat.st_mode);
    const cf_file_identity_t link = is_link ? cf_file_identity_t(link_stat) : cf_file_identity_t();
    const cf_file_identity_t target = cf_file_identity_t(is_link ? target_stat : link_stat);
    // Both are compared: each one that differs is a change.
    const bool link_changed = replace(entry.link_identity, link);
    const bool target_changed = replace(entry.target_identity, target);
    entry.changed = entry.changed || link_changed || target_changed;
}
