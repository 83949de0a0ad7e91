// Entry of nivra-session.

#include <cstdlib>

#include "cf_bootstrap.h"

int main(int argc, char** argv)
{
    cf_install_terminate_handler();
    cf_install_protobuf_log_handler();

    if (!std::getenv("NIVRA_MONITOR"))
        cf_standalone_command_line("nivra-session", NIVRA_VERSION, argc, argv);
    cf_exit(0);
}
