#pragma once
// What the daemon needs to know of an application's kind, in the session
// process and in the master alike.

#include "application.pb.h"

// False for the applications that have no configuration to subscribe to or
// serve (the generic application, the console tool, the scanner tool).
bool sn_app_has_config(nv::Application app);
// True for front ends and tools, of which several instances may run.
bool sn_app_is_frontend(nv::Application app);
