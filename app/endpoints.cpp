// app/endpoints.cpp — the build's addresses as run-time values (see endpoints.h).
#include "app/endpoints.h"

#include "build_config.h"

std::string relay_host = BRINDLE_RELAY_HOST;
int relay_port = BRINDLE_RELAY_PORT;
std::string web_host = BRINDLE_WEB_HOST;
int web_port = BRINDLE_WEB_PORT;
std::string ca_file = BRINDLE_CA_FILE;

std::string web_base_url() {
    if (web_port == 443) return "https://" + web_host;
    return "https://" + web_host + ":" + std::to_string(web_port);
}
