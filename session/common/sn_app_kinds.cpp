/*
 * Two independent tests on the application value; one that neither names has a configuration and
 * is no front end.
 */
#include "sn_app_kinds.h"

bool sn_app_has_config(nv::Application app)
{
    return app != nv::APP_GENERIC && app != nv::APP_CONSOLE_TOOL && app != nv::APP_CXSCAN;
}

bool sn_app_is_frontend(nv::Application app)
{
    switch (app) {
    case nv::APP_GROUPWARE:
    case nv::APP_MAC_FACE:
    case nv::APP_LINUX_FACE:
    case nv::APP_CONSOLE_TOOL:
    case nv::APP_CXSCAN: return true;
    default: return false;
    }
}
