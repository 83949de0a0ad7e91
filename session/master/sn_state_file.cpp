#include "sn_state_file.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "cf_scoped_fd.h"

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, const boost::system::error_code& ec)
{
    throw fs::filesystem_error(what, path, ec);
}

[[noreturn]] void fail_errno(const char* what, const fs::path& path, int err)
{
    cf_throw_path_errno(what, path.native(), err);
}

void remove_file(const fs::path& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        fail_errno("remove", path, errno);
}

// A file created exclusively beside `path`, removed again unless kept.
class temp_file_t {
public:
    explicit temp_file_t(const fs::path& path) : name(path.native() + ".XXXXXX")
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
        restore_pending = true;
    } else if (new_path != path) {
        save(new_path);
        boost::system::error_code ignored;
        fs::remove(path, ignored);
    } else {
        return;
    }
    path = new_path;
}

void sn_state_file_t::load(const fs::path& from)
{
    cf_scoped_fd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return;
        fail_errno("open", from, errno);
    }
    sn::State state;
    if (state.ParseFromFileDescriptor(fd.get()))
        loaded = std::move(*state.mutable_process_id());
    else
        CF_LOG(cf_error, "Cannot parse: " << cf_quote_path(from.native()));
    // The file stays until the restored set has been written back over it.
}

void sn_state_file_t::save(const fs::path& to) const
{
    if (to.empty())
        fail_errno("open", to, ENOENT); // no configuration yet
    if (entries.empty()) {
        remove_file(to);
        return;
    }
    sn::State state;
    for (const auto& entry : entries)
        *state.add_process_id() = entry.second;

    // Written beside the file and renamed over it, so that a crash or a
    // full disk never leaves a shortened set behind.
    temp_file_t temp(to);
    if (!state.SerializeToFileDescriptor(temp.get()))
        fail("SerializeToFileDescriptor", to, nv::EC_UNEXPECTED_ERROR);
    if (::fsync(temp.get()) != 0)
        fail_errno("fsync", to, errno);
    temp.close();
    temp.rename_to(to);
    sync_directory(to);
}

void sn_state_file_t::add(const sn_ns_key_t& key, uint32_t pid, uint64_t starttime)
{
    sn::ProcessId& entry = entries[key];
    entry.set_pid(pid);
    entry.set_starttime(starttime);
    save(path);
}

void sn_state_file_t::remove(const sn_ns_key_t& key)
{
    if (entries.erase(key) != 0)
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
    if (!restore_pending)
        return;
    restore_pending = false;
    save(path);
}
