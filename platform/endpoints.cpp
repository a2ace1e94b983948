// platform/endpoints.cpp — the build's addresses as run-time values (see endpoints.h).
#include "platform/endpoints.h"

#include "build_config.h"

std::string relay_host = BRINDLE_RELAY_HOST;
int relay_port = BRINDLE_RELAY_PORT;
int relay_tls_port = BRINDLE_RELAY_TLS_PORT;
bool relay_over_tls = !BRINDLE_RELAY_PLAIN;
std::string web_host = BRINDLE_WEB_HOST;
int web_port = BRINDLE_WEB_PORT;
std::string ca_file = BRINDLE_CA_FILE;

std::string web_base_url() {
    if (web_port == 443) return "https://" + web_host;
    return "https://" + web_host + ":" + std::to_string(web_port);
}

int relay_connect_port() { return relay_over_tls ? relay_tls_port : relay_port; }

const char* relay_link_label() { return relay_over_tls ? "Relay link: TLS" : "Relay link: plain TCP"; }
