#pragma once
// Which executable each supervised component's configuration names, and
// what that file was when last looked at: tells whether a component is
// installed, and whether a new configuration needs a restart (the file was
// replaced or another file is named) or only a reload.

#include <map>
#include <string>

#include "application.pb.h"
#include "cf_file_identity.h"

class sn_installation_t {
public:
    // Looks at `path` again; the component's first update always counts as
    // a change.
    void update(nv::Application app, const std::string& path);
    // The result of the last update; false for a component never updated.
    bool changed(nv::Application app) const;
    // The last update found no file; false for a component never updated.
    bool not_installed(nv::Application app) const;

private:
    struct entry_t {
        std::string path;
        // Of the path itself when it is a symbolic link, else none.
        cf_file_identity_t link_identity;
        // Of the file the path leads to; none when there is no such file.
        cf_file_identity_t target_identity;
        bool changed = false;
    };

    static void recompute(entry_t& entry, const std::string& path);

    std::map<nv::Application, entry_t> entries;
};
