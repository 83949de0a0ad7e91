#pragma once
// What the tests of the quarantine storage and of the Prober's file
// operations share: files, directories and tmpfs mounts made as the test's
// users, the stand-in PARSEC library's labels on them, the entry the Prober
// would send for a file, and a forked child with mounts of its own.

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "quarantine.pb.h"

constexpr uid_t owner_uid = 4242; // a user whose home is under the test's root
constexpr uid_t other_uid = 4343; // a user whose home belongs to root

[[noreturn]] void fail_errno(const std::string& what);

void make_dir(const std::string& path, uid_t uid = 0, mode_t mode = 0755);
void make_file(const std::string& path, const std::string& contents = "the file's bytes", uid_t uid = owner_uid,
               mode_t mode = 0644);
void mount_tmpfs(const std::string& path);

// The stand-in's label of a file, not following a link; "" when none.
std::string label_of(const std::string& path);
void set_label(const std::string& path, const std::string& text);

// Not following a link; a failure of the test when there is nothing.
struct stat stat_of(const std::string& path);
bool exists(const std::string& path);
// A directory's device and inode as the quarantine names its chunk.
std::string chunk_of(const std::string& dir);

// The entry the Prober sends for a file as it is now; its reported object
// is `object`, or the file's path when that is empty.
nv::QEntry entry_for(const std::string& id, const std::string& path, const std::string& object = {});

// Every name below `root`, with a trailing "/" for directories and "@" for
// links, sorted: what a refused request must leave as it was.
std::vector<std::string> tree(const std::string& root);
// The names of a tree that are not directories.
std::vector<std::string> files(const std::vector<std::string>& names);

// Runs `body` in a forked child with a private mount namespace and a tmpfs
// at `root`. Failures inside the child fail the test, with what the child
// wrote.
void in_private_mounts(const std::string& root, const std::function<void()>& body);
