#include "web_server.hpp"

#include <httplib.h>

namespace sim {

void mount_web(httplib::Server& server, State&, std::filesystem::path const& web_dir)
{
    server.set_mount_point("/", web_dir.string());
}

}
