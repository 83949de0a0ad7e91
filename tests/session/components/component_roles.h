#pragma once
// The stand-in component's roles as the session knows them: the
// application, the name its log lines use, and the configuration HubD
// publishes for it.

#include <cstdint>
#include <string>

#include "application.pb.h"
#include "standin_component_control.h"

nv::Application app_of(standin_component::role_t role);
const char* name_of(standin_component::role_t role);

// A component's configuration as HubD publishes it: the executable, for
// LinuxGlint whether it is to run, and an idle time limit when not 0.
nv::AppConfig app_config(standin_component::role_t role, const std::string& exe_path, bool start = false,
                         uint32_t idle_time_limit = 0);
