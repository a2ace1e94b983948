// platform/endpoints.h — where the relay and the web service are, and which certificate authorities to trust.
// The program itself never changes these: they start as the build's constants (build_config.h).
// Tests point them at a server of their own on a free loopback port before any request is made.
#pragma once
#include <string>

// The addresses, set before any connection or request and only read after that (by any thread), so there
// is no lock. reset(): the build's constants.
struct Endpoints {
    struct Data {
        std::string relay_host;       // numeric address of the relay
        int relay_port = 0;           // relay plain TCP port
        int relay_tls_port = 0;       // relay TLS port
        bool relay_over_tls = true;   // the build's choice: TLS (the default) or plain TCP; never switched by itself
        std::string web_host;         // web service host name, as its certificate names it
        int web_port = 0;             // web service HTTPS port
        std::string ca_file;          // PEM bundle of trusted certificate authorities
    };
    Data data;
    Endpoints() { reset(); }
    void reset();
};
extern Endpoints endpoints;

// The names the code uses for its parts.
extern std::string& relay_host;
extern int& relay_port;
extern int& relay_tls_port;
extern bool& relay_over_tls;
extern std::string& web_host;
extern int& web_port;
extern std::string& ca_file;

// "https://" + web_host (+ ":" + port when it is not 443): the base URL of every web request.
std::string web_base_url();

// The relay port the client connects to: the TLS port over TLS, else the plain port.
// (relay_link() in relay/tls_link.h says how: TLS or not, which authorities, which name.)
int relay_connect_port();
