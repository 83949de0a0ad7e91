#include "sn_state_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <google/protobuf/arena.h>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "cf_scoped_fd.h"

namespace fs = boost::filesystem;

namespace {

// A save writes "<state file>.tmp.XXXXXX" beside the state file, where
// mkostemp fills in the six characters.
const char temp_infix[] = ".tmp.";
const char temp_template[] = "XXXXXX";
constexpr size_t temp_random = sizeof temp_template - 1;

[[noreturn]] void fail(const char* what, const fs::path& path, const boost::system::error_code& ec)
{
    throw fs::filesystem_error(what, path, ec);
}

[[noreturn]] void fail_errno(const char* what, const fs::path& path, int err)
{
    cf_throw_path_errno(what, path.native(), err);
}

// Why something that is not a regular file cannot serve as the state file.
int not_regular_errno(mode_t mode)
{
    if (S_ISDIR(mode))
        return EISDIR;
    if (S_ISLNK(mode))
        return ELOOP;
    return EINVAL;
}

// Only a regular file at the state path is ours to replace or remove: a
// directory, FIFO, device or link there was put by someone else.
void check_replaceable(const char* what, const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        fail_errno(what, path, errno);
    }
    if (!S_ISREG(st.st_mode))
        fail_errno(what, path, not_regular_errno(st.st_mode));
}

void remove_file(const fs::path& path)
{
    check_replaceable("remove", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        fail_errno("remove", path, errno);
}

bool is_temp_name(const std::string& name, const std::string& prefix)
{
    if (name.size() != prefix.size() + temp_random || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// A save cut short by a crash leaves its temporary file behind; nothing
// else would ever remove it. Only regular files of our own user that bear
// exactly the name a save gives go; failures leave them for the next start.
void remove_stale_temps(const fs::path& state)
{
    const fs::path dir = state.has_parent_path() ? state.parent_path() : fs::path(".");
    const std::string prefix = state.filename().native() + temp_infix;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(fd), ::closedir);
    if (!entries) {
        ::close(fd);
        return;
    }
    const uid_t owner = ::geteuid();
    while (const struct dirent* entry = ::readdir(entries.get())) {
        if (!is_temp_name(entry->d_name, prefix))
            continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner)
            ::unlinkat(fd, entry->d_name, 0);
    }
}

// A file created exclusively beside `path`, removed again unless kept.
class temp_file_t {
public:
    explicit temp_file_t(const fs::path& path) : name(path.native() + temp_infix + temp_template)
    {
        // mkostemp creates with O_EXCL and mode 0600; an existing name,
        // symlinks included, is never opened.
        fd.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd)
            fail_errno("open", name, errno);
    }
    ~temp_file_t()
    {
        if (!kept)
            ::unlink(name.c_str());
    }
    int get() const { return fd.get(); }
    void close()
    {
        if (::close(fd.release()) != 0)
            fail_errno("close", name, errno);
    }
    void rename_to(const fs::path& path)
    {
        // rename would replace whatever stands at the path.
        check_replaceable("open", path);
        if (::rename(name.c_str(), path.c_str()) != 0)
            fail_errno("rename", path, errno);
        kept = true;
    }

private:
    std::string name;
    cf_scoped_fd fd;
    bool kept = false;
};

// Makes a rename durable: the directory entry reaches the disk too.
void sync_directory(const fs::path& file)
{
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    cf_scoped_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

} // namespace

void sn_state_file_t::set_path(const fs::path& new_path)
{
    if (new_path.empty())
        throw nv::EC_BAD_CONFIG;
    if (path.empty()) {
        load(new_path);
        restoring = true;
    } else if (new_path != path) {
        save(new_path);
        try {
            remove_file(path);
        } catch (const fs::filesystem_error&) {
        }
    } else {
        return;
    }
    path = new_path;
}

void sn_state_file_t::load(const fs::path& from)
{
    remove_stale_temps(from);
    // Non-blocking, or a FIFO there would hold the master for good; and
    // nothing but a regular file of that very name is read.
    cf_scoped_fd fd(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return;
        fail_errno("open", from, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail_errno("open", from, errno);
    if (!S_ISREG(st.st_mode))
        fail_errno("open", from, not_regular_errno(st.st_mode));
    sn::State state;
    if (state.ParseFromFileDescriptor(fd.get()))
        loaded = std::move(*state.mutable_process_id());
    else
        CF_LOG(cf_error, "Cannot parse: " << cf_quote_path(from.native()));
    // The file stays until the restore pass writes the restored set over it.
}

void sn_state_file_t::save(const fs::path& to) const
{
    if (to.empty())
        fail_errno("open", to, ENOENT); // no configuration yet
    if (entries.empty()) {
        remove_file(to);
        return;
    }
    // On an arena of a few large blocks: a save frees no small pieces, one
    // per login, that the next allocation would sweep up page by page after
    // the fork that follows.
    google::protobuf::Arena arena;
    auto* state = google::protobuf::Arena::CreateMessage<sn::State>(&arena);
    state->mutable_process_id()->Reserve(static_cast<int>(entries.size()));
    for (const entry_t& entry : entries) {
        sn::ProcessId* saved = state->add_process_id();
        saved->set_pid(entry.pid);
        saved->set_starttime(entry.starttime);
    }

    // Written beside the file and renamed over it, so that a crash or a
    // full disk never leaves a shortened set behind.
    temp_file_t temp(to);
    if (!state->SerializeToFileDescriptor(temp.get()))
        fail("SerializeToFileDescriptor", to, nv::EC_UNEXPECTED_ERROR);
    if (::fsync(temp.get()) != 0)
        fail_errno("fsync", to, errno);
    temp.close();
    temp.rename_to(to);
    sync_directory(to);
}

std::vector<sn_state_file_t::entry_t>::iterator sn_state_file_t::find(const sn_ns_key_t& key)
{
    return std::find_if(entries.begin(), entries.end(), [&key](const entry_t& entry) { return entry.key == key; });
}

void sn_state_file_t::add(const sn_ns_key_t& key, uint32_t pid, uint64_t starttime)
{
    const auto found = find(key);
    if (found != entries.end())
        *found = {key, pid, starttime};
    else
        entries.push_back({key, pid, starttime});
    if (!restoring)
        save(path);
}

void sn_state_file_t::remove(const sn_ns_key_t& key)
{
    const auto found = find(key);
    if (found == entries.end())
        return;
    // The last entry takes its place: no other entry moves.
    *found = entries.back();
    entries.pop_back();
    if (!restoring)
        save(path);
}

sn_state_file_t::loaded_t sn_state_file_t::take_loaded()
{
    loaded_t taken;
    taken.Swap(&loaded);
    return taken;
}

void sn_state_file_t::restore_done()
{
    if (!restoring)
        return;
    restoring = false;
    save(path);
}
