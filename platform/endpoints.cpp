// platform/endpoints.cpp — the build's addresses as run-time values (see endpoints.h).
#include "platform/endpoints.h"

#include "build_config.h"

// Rebuilds the whole record from the build's constants, so every field goes back to the build's
// value; relay_over_tls is the inverse of BRINDLE_RELAY_PLAIN.
void Endpoints::reset() {
    data = Data{BRINDLE_RELAY_HOST, BRINDLE_RELAY_PORT, BRINDLE_RELAY_TLS_PORT, !BRINDLE_RELAY_PLAIN,
                BRINDLE_WEB_HOST,   BRINDLE_WEB_PORT,   BRINDLE_CA_FILE};
}

Endpoints endpoints;
// These references bind to members of the one `endpoints` object, so writes through either name
// are seen through the other; reset() assigns `data` in place, which keeps them bound.
std::string& relay_host = endpoints.data.relay_host;
int& relay_port = endpoints.data.relay_port;
int& relay_tls_port = endpoints.data.relay_tls_port;
bool& relay_over_tls = endpoints.data.relay_over_tls;
std::string& web_host = endpoints.data.web_host;
int& web_port = endpoints.data.web_port;
std::string& ca_file = endpoints.data.ca_file;

std::string web_base_url() {
    if (web_port == 443) return "https://" + web_host;
    return "https://" + web_host + ":" + std::to_string(web_port);
}

int relay_connect_port() { return relay_over_tls ? relay_tls_port : relay_port; }
