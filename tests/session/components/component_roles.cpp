#include "component_roles.h"

#include "linux_glint_config.pb.h"
#include "prb_config.pb.h"
#include "sf_config.pb.h"

using standin_component::role_t;

nv::Application app_of(role_t role)
{
    switch (role) {
    case role_t::sifter: return nv::APP_SIFTER;
    case role_t::prober: return nv::APP_PROBER;
    case role_t::glint: return nv::APP_LINUX_GLINT;
    }
    return nv::APP_GENERIC;
}

const char* name_of(role_t role)
{
    switch (role) {
    case role_t::sifter: return "Sifter";
    case role_t::prober: return "Prober";
    case role_t::glint: return "LinuxGlint";
    }
    return "?";
}

nv::AppConfig app_config(role_t role, const std::string& exe_path, bool start, uint32_t idle_time_limit)
{
    nv::AppConfig config;
    config.set_app(app_of(role));
    switch (role) {
    case role_t::sifter: {
        auto& sifter = *config.MutableExtension(nv::sf_config);
        sifter.set_exe_path(exe_path);
        // Zero leaves the field unset instead of storing 0, so the reader sees that no limit was
        // given.
        if (idle_time_limit)
            sifter.set_idle_time_limit(idle_time_limit);
        break;
    }
    case role_t::prober: {
        auto& prober = *config.MutableExtension(nv::prober_config);
        prober.set_exe_path(exe_path);
        if (idle_time_limit)
            prober.set_idle_time_limit(idle_time_limit);
        break;
    }
    case role_t::glint: {
        auto& glint = *config.MutableExtension(nv::linux_glint_config);
        glint.set_exe_path(exe_path);
        glint.set_start(start);
        break;
    }
    }
    return config;
}
