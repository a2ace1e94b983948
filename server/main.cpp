// server/main.cpp — brindlewhisper-server: the relay and the HTTPS web service in one process.
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "server/admin.h"
#include "server/cluster.h"
#include "server/config_file.h"
#include "server/https_server.h"
#include "server/control.h"
#include "server/keys.h"
#include "server/oplog.h"
#include "server/proxy_header.h"
#include "server/relay.h"
#include "server/startup_checks.h"
#include "server/storage.h"
#include "server/web.h"

using namespace brindle::server;

namespace {

// Printed on standard output for --help, and after the error message on standard error for a bad
// command line.
const char* const USAGE =
    "usage: brindlewhisper-server [--config FILE] --data DIR [--bind 127.0.0.1] [--relay-port 6000]\n"
    "                             [--relay-tls-port 6001] [--relay-plain yes|no] [--https-port 443]\n"
    "                             [--tls-cert F --tls-key F] [--token-ttl SECONDS]\n"
    "                             [--database URL] [--redis URL] [--proxy-protocol ADDRS] [--node-id NAME]\n"
    "                             [--redis-user NAME --redis-password-file F]\n"
    "                             [--relay-unsigned-max N] [--relay-unsigned-per-address N]\n"
    "                             [--queue-max-messages N] [--queue-max-mib N] [--queue-ttl-days N]\n"
    "       brindlewhisper-server admin [--data DIR | --config FILE] COMMAND ...   (admin --help)\n"
    "\n"
    "  --config FILE        read options from FILE, one \"name = value\" per line (name: an option\n"
    "                       below without its dashes); options after --config override it\n"
    "  --data DIR           data folder; created on first start with brindle.db, relay_sign.key,\n"
    "                       relay_sign_pub.key (32 raw bytes for the clients), token.key and, without\n"
    "                       --tls-cert/--tls-key, a local CA (ca.crt, ca.key) and server.crt/server.key\n"
    "                       for localhost and 127.0.0.1\n"
    "  --bind ADDR          numeric address both services listen on (default 127.0.0.1)\n"
    "  --relay-port N       relay plain TCP port, for older clients (default 6000; 0 picks a free port)\n"
    "  --relay-tls-port N   relay TLS port, with the web service's certificate (default: the relay\n"
    "                       port + 1, so 6001; 0 picks a free port)\n"
    "  --relay-plain no     do not listen on the plain relay port (default yes)\n"
    "  --https-port N       web service HTTPS port (default 443; 0 picks a free port)\n"
    "  --tls-cert F         PEM certificate chain to present instead of the local one\n"
    "  --tls-key F          its PEM private key\n"
    "  --token-ttl SECONDS  lifetime of log-in tokens (default 43200, 12 hours)\n"
    "  --database URL       sqlite:PATH (default sqlite:DIR/brindle.db) or postgresql://USER@HOST:PORT/DB\n"
    "                       for a database shared by several nodes; the schema is made and migrated\n"
    "                       on start\n"
    "  --redis URL          redis://HOST:PORT: join a cluster whose presence, routing and limits live\n"
    "                       in that Redis; every node must hold the same relay_sign.key and token.key\n"
    "  --redis-user NAME    authenticate to Redis as this ACL user\n"
    "  --redis-password-file F  its password: one line in an owner-only file; with either option\n"
    "                       set the node does not start without both\n"
    "  --proxy-protocol ADDRS  both ports expect a PROXY protocol v2 header on every connection, and\n"
    "                       accept connections only from these comma-separated addresses (the load\n"
    "                       balancer); the client's address is taken from the header\n"
    "  --relay-unsigned-max N  relay connections not yet signed in, at most (default 4096); more\n"
    "                       are closed as they arrive\n"
    "  --relay-unsigned-per-address N  the same from one client address, an IPv6 /64 counting as\n"
    "                       one (default 256)\n"
    "  --queue-max-messages N  messages kept for one device of a user who is not connected, at most\n"
    "                       (default 2000); past it or --queue-max-mib the sender is refused and\n"
    "                       nothing already kept is dropped\n"
    "  --queue-max-mib N    the same in MiB of sealed payload (default 32)\n"
    "  --queue-ttl-days N   days a kept message waits before it is deleted and its sender, if\n"
    "                       connected, told (default 14)\n"
    "  --node-id NAME       this node's name in the cluster (default: host name and process id)\n"
    "  --help               this text\n"
    "\n"
    "Prints \"relay listening on ADDR:PORT\" (unless --relay-plain no), \"relay TLS listening on\n"
    "ADDR:PORT\" and \"https listening on ADDR:PORT\" (always last) once serving,\n"
    "and runs until SIGINT or SIGTERM; SIGHUP reloads the certificate and key for new connections.\n"
    "Events an operator needs go to standard error, one per line.\n";

// Defaults match USAGE; options are applied in order and the last one wins, which is how options
// after --config override it.
struct Options {
    std::string data_dir, bind = "127.0.0.1", tls_cert, tls_key;
    std::string database, redis, proxy_from, node_id, redis_user, redis_password_file;
    std::vector<std::string> balancers;
    int relay_port = 6000, https_port = 443;
    int relay_tls_port = -1;  // -1: the relay port + 1 (0 when that is 0)
    bool relay_plain = true;
    long long token_ttl = 12 * 3600;
    long long unsigned_max = 4096, unsigned_per_address = 256;
    long long queue_messages = 2000, queue_mib = 32, queue_ttl_days = 14;
};

// Only decimal digits pass, so no sign, space or hex; the empty check and the 12-digit cap keep
// std::stoll from throwing, as 12 digits stay far below its limit. For example 0443 gives 443, -1
// fails, and 70000 fails against a max of 65535.
bool parse_number(const std::string& text, long long min, long long max, long long& out) {
    if (text.empty() || text.size() > 12) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = std::stoll(text);
    return out >= min && out <= max;
}

// Returns 0 to run, or the exit status (2 for a bad command line, 0 after --help).
int parse_options(int argc, char** argv, Options& o) {
    // Every option takes exactly one value, the next argument, which is consumed even when it is
    // then rejected.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            // -1 rather than 0 tells main to stop, and main turns it into exit status 0.
            return -1;
        }
        if (i + 1 >= argc) {
            std::cerr << "brindlewhisper-server: " << arg << " needs a value\n" << USAGE;
            return 2;
        }
        std::string value = argv[++i];
        // For numeric options the parse sits in the condition, so an out-of-range or non-numeric
        // value falls through to the bad-option branch rather than being ignored.
        long long n = 0;
        if (arg == "--data") o.data_dir = value;
        else if (arg == "--bind") o.bind = value;
        else if (arg == "--tls-cert") o.tls_cert = value;
        else if (arg == "--tls-key") o.tls_key = value;
        else if (arg == "--database") o.database = value;
        else if (arg == "--redis") o.redis = value;
        else if (arg == "--redis-user") o.redis_user = value;
        else if (arg == "--redis-password-file") o.redis_password_file = value;
        else if (arg == "--proxy-protocol") o.proxy_from = value;
        else if (arg == "--node-id") o.node_id = value;
        else if (arg == "--relay-port" && parse_number(value, 0, 65535, n)) o.relay_port = static_cast<int>(n);
        else if (arg == "--relay-tls-port" && parse_number(value, 0, 65535, n)) o.relay_tls_port = static_cast<int>(n);
        else if (arg == "--relay-plain" && (value == "yes" || value == "no")) o.relay_plain = value == "yes";
        else if (arg == "--https-port" && parse_number(value, 0, 65535, n)) o.https_port = static_cast<int>(n);
        else if (arg == "--token-ttl" && parse_number(value, 1, 10LL * 365 * 24 * 3600, n)) o.token_ttl = n;
        else if (arg == "--relay-unsigned-max" && parse_number(value, 1, 1000000, n)) o.unsigned_max = n;
        else if (arg == "--relay-unsigned-per-address" && parse_number(value, 1, 1000000, n)) o.unsigned_per_address = n;
        else if (arg == "--queue-max-messages" && parse_number(value, 1, 1000000, n)) o.queue_messages = n;
        else if (arg == "--queue-max-mib" && parse_number(value, 1, 1024 * 1024, n)) o.queue_mib = n;
        else if (arg == "--queue-ttl-days" && parse_number(value, 1, 3650, n)) o.queue_ttl_days = n;
        else {
            std::cerr << "brindlewhisper-server: bad option " << arg << " " << value << "\n" << USAGE;
            return 2;
        }
    }
    if (o.data_dir.empty()) {
        std::cerr << "brindlewhisper-server: --data DIR is required\n" << USAGE;
        return 2;
    }
    // Derived only when not given: 6000 gives 6001, 0 stays 0 so both ports are picked free, and
    // 65535 gives 65536, refused just below.
    if (o.relay_tls_port < 0) o.relay_tls_port = o.relay_port == 0 ? 0 : o.relay_port + 1;
    if (o.relay_tls_port > 65535) {
        std::cerr << "brindlewhisper-server: --relay-port 65535 needs an explicit --relay-tls-port\n" << USAGE;
        return 2;
    }
    // The parsed address list is handed to both the relay and the web service as the hosts allowed
    // to send PROXY headers.
    if (!o.proxy_from.empty() && !parse_address_list(o.proxy_from, o.balancers)) {
        std::cerr << "brindlewhisper-server: --proxy-protocol needs numeric addresses, comma-separated\n";
        return 2;
    }
    return 0;
}

// The local certificate is renewed while the server runs, too; true when server.crt changed.
bool renew_local_tls(const std::string& dir) {
    // Failure is reported but not fatal, so the running server keeps its current certificate.
    bool renewed = false;
    std::string error;
    if (!renew_local_certificate_if_due(dir, renewed, error)) std::cerr << "brindlewhisper-server: " << error << "\n";
    return renewed;
}

// Thousands of relay clients need thousands of descriptors: take what the hard limit allows.
void raise_descriptor_limit() {
    rlimit lim{};
    // Only the soft limit is raised, up to the hard one; a failing getrlimit or setrlimit is
    // ignored and the old limit stays.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The operator command's way in: live figures, and closing the relay connection of a user it removed.
// Without it the server still serves; admin then reports the live figures as unavailable.
void start_control_endpoint(const std::string& data_dir) {
    std::string error;
    // The socket lives in the data folder under CONTROL_SOCKET_NAME; each request string maps to a
    // reply text ending in a newline, and anything unrecognised gets an error line.
    bool ok = control_start(data_dir + "/" + CONTROL_SOCKET_NAME, [](const std::string& request) -> std::string {
        if (request == "counts") {
            // With 10 connections, 7 signed in and 3 HTTPS connections, the reply is three lines:
            // connections 10, signed-in 7, https-connections 3.
            RelayCounts c = relay_counts();
            return "connections " + std::to_string(c.connections) + "\nsigned-in " + std::to_string(c.signed_in) +
                   "\nhttps-connections " + std::to_string(https_open_connections()) + "\n";
        }
        // Tests of expiry move the queue's clock on (seconds from now) and expire at once.
        if (request.compare(0, 12, "queue-clock ") == 0) {
            const std::string seconds = request.substr(12);
            // The same digit rule as parse_number: the 12-digit cap keeps std::stoll in range, and
            // an empty or signed value is refused.
            if (seconds.empty() || seconds.size() > 12 || seconds.find_first_not_of("0123456789") != std::string::npos)
                return "error queue-clock takes whole seconds\n";
            queue_shift_clock(std::stoll(seconds));
            // Expiry runs right after the shift, so its effect is already there when ok comes
            // back.
            relay_queue_expire();
            return "ok\n";
        }
        if (request.compare(0, 5, "kick ") == 0) {
            const std::string name = request.substr(5);
            relay_kick_user(name, "Your account was changed by the operator; please log in again.");
            // A deleted account's own block list is gone from the database: every node reads it again, so
            // the name signing up anew inherits nothing.
            relay_blocks_changed(name);
            cluster_blocks_changed(name);
            return "ok\n";
        }
        return "error unknown request\n";
    }, error);
    // Failure is only logged; startup carries on.
    if (!ok) log_event("admin endpoint unavailable: " + error);
}

// SIGHUP: the certificate and key files are read again (a renewal from a real authority). New TLS
// connections get the new pair; open ones, and every relay connection, stay as they are. A pair that
// does not load leaves the old one serving.
void reload_certificate() {
    std::string error;
    // Both services are reloaded independently, each with its own log line, so a failure in one
    // does not stop the other; error is reused between the two calls.
    if (https_reload_tls(error)) log_event("SIGHUP: certificate reloaded for new connections");
    else log_event("SIGHUP: certificate not reloaded, the old one keeps serving: " + error);
    if (relay_reload_tls(error)) log_event("SIGHUP: relay certificate reloaded for new connections");
    else log_event("SIGHUP: relay certificate not reloaded, the old one keeps serving: " + error);
}

}  // namespace

int main(int argc, char** argv) {
    // argv[0] is left out, so args holds only the arguments after the program name.
    std::vector<std::string> args(argv + 1, argv + argc);
    // The admin subcommand is handled before any config expansion or option parsing, with its own
    // argument list and the standard streams, and its status becomes the exit status.
    if (!args.empty() && args[0] == "admin") {
        if (sodium_init() < 0) return 1;
        return admin_main(std::vector<std::string>(args.begin() + 1, args.end()), std::cin, std::cout, std::cerr);
    }
    // The program name is put first so expanded has argv's layout and parse_options can start at
    // index 1.
    std::vector<std::string> expanded{argv[0]};
    std::string config_error;
    if (!expand_config_options(args, expanded, config_error)) {
        std::cerr << "brindlewhisper-server: " << config_error << "\n";
        return 2;
    }
    std::vector<char*> expanded_argv;
    // These pointers refer into the strings of expanded, which must stay unchanged while
    // parse_options uses them.
    for (auto& a : expanded) expanded_argv.push_back(a.data());
    Options o;
    int status = parse_options(static_cast<int>(expanded_argv.size()), expanded_argv.data(), o);
    // A negative status (after --help) becomes exit status 0; a positive one is the exit status
    // itself, 2 for a bad command line.
    if (status != 0) return status < 0 ? 0 : status;
    // libsodium must be initialised before any key below is generated or loaded.
    if (sodium_init() < 0) {
        std::cerr << "brindlewhisper-server: libsodium failed to initialise\n";
        return 1;
    }
    // Ignoring SIGPIPE makes a write to a closed peer fail with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    // Block the stop signals and SIGHUP in every thread; the main thread alone waits for them below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    // New threads inherit the mask of the thread that creates them, so blocking here, before any
    // service is started, leaves these signals to the sigwait in the main thread.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::string error;
    ServerKeys keys;
    // Without --database the SQLite file in the data folder is used.
    if (o.database.empty()) o.database = "sqlite:" + o.data_dir + "/brindle.db";
    DatabaseUrl database;
    if (!parse_database_url(o.database, database, error)) {
        log_event("not started: " + error);
        // A malformed database URL counts as a command-line error, hence status 2 rather than 1.
        return 2;
    }
    // True only for sqlite: URLs, and passed on to check_data_folder.
    bool embedded = database.kind == DatabaseUrl::Kind::sqlite;
    // The steps run in this order and stop at the first failure, whose text is left in error; the
    // folder lock is taken before anything in it is checked or written.
    if (!lock_data_folder(o.data_dir, error) || !check_data_folder(o.data_dir, !o.tls_cert.empty(), error, embedded) ||
        !load_or_create_keys(o.data_dir, o.tls_cert, o.tls_key, keys, error) || !db_open(o.database, error)) {
        log_event("not started: " + error);
        return 1;
    }
    if (!o.redis.empty()) {
        ClusterConfig cluster;
        cluster.redis_url = o.redis;
        cluster.node_id = o.node_id;
        cluster.redis_user = o.redis_user;
        cluster.redis_password_file = o.redis_password_file;
        if (cluster.node_id.empty()) {
            char host[256] = {};
            // Passing one byte less than the zeroed buffer keeps a terminating zero even if the
            // name is cut short; a host named relay1 with process 4242 gives relay1-4242.
            gethostname(host, sizeof host - 1);
            cluster.node_id = std::string(host) + "-" + std::to_string(getpid());
        }
        // The cluster layer reaches this node's relay only through these function pointers.
        ClusterRelayHooks hooks;
        hooks.deliver = relay_deliver;
        hooks.kick = relay_kick_local;
        hooks.signed_in = relay_signed_in_users;
        hooks.credit = relay_remote_credit;
        hooks.notices_lost = relay_remote_resume_all;
        hooks.blocks_changed = relay_blocks_changed;
        if (!cluster_start(cluster, hooks, error)) {
            log_event("not started: " + error);
            // Every later failure undoes what has already started, in reverse order, before
            // exiting with 1.
            db_close();
            return 1;
        }
        log_event("cluster node " + cluster.node_id + " joined through Redis");
    }
    RelayConfig relay_config;
    relay_config.remote = cluster_route();
    relay_config.proxy_from = o.balancers;
    relay_config.pre_hello_max = static_cast<size_t>(o.unsigned_max);
    relay_config.pre_hello_per_address = static_cast<size_t>(o.unsigned_per_address);
    relay_config.queue.caps.entries = static_cast<size_t>(o.queue_messages);
    // The default 32 MiB gives 33,554,432 bytes, and the default 14 days give 1,209,600 seconds on
    // the next line.
    relay_config.queue.caps.bytes = static_cast<size_t>(o.queue_mib) * 1024 * 1024;
    relay_config.queue.ttl_seconds = o.queue_ttl_days * 24 * 3600;
    relay_config.bind_address = o.bind;
    relay_config.port = o.relay_port;
    // The relay uses the same signing and token keys and the same certificate files as the web
    // service.
    relay_config.sign_secret = keys.relay_sign_secret;
    relay_config.token_key = keys.token_key;
    relay_config.db_url = o.database;
    relay_config.plain = o.relay_plain;
    relay_config.tls_port = o.relay_tls_port;
    relay_config.cert_file = keys.tls_cert_file;
    relay_config.key_file = keys.tls_key_file;
    RelayPorts relay_ports;
    // relay_ports receives the ports actually bound, which differ from the requested ones when 0
    // asked for a free port.
    if (!relay_start(relay_config, relay_ports, error)) {
        log_event("not started: " + error);
        cluster_stop();
        db_close();
        return 1;
    }
    // With the plain port off nothing is printed for it on standard output, so only the TLS and
    // HTTPS lines appear there.
    if (o.relay_plain) {
        std::cout << "relay listening on " << o.bind << ":" << relay_ports.plain << std::endl;
        log_event("relay listening on " + o.bind + ":" + std::to_string(relay_ports.plain));
    } else {
        log_event("relay plain TCP port turned off");
    }
    std::cout << "relay TLS listening on " << o.bind << ":" << relay_ports.tls << std::endl;
    log_event("relay TLS listening on " + o.bind + ":" + std::to_string(relay_ports.tls));

    WebConfig web_config;
    web_config.bind_address = o.bind;
    web_config.port = o.https_port;
    web_config.cert_file = keys.tls_cert_file;
    web_config.key_file = keys.tls_key_file;
    web_config.token_key = keys.token_key;
    web_config.token_ttl_seconds = o.token_ttl;
    web_config.proxy_from = o.balancers;
    // A renewed local certificate is taken up by the relay's TLS port as well.
    if (o.tls_cert.empty())
        web_config.tls_refresh = [dir = o.data_dir] {
            bool renewed = renew_local_tls(dir);
            std::string error;
            // The relay's TLS port is reloaded only when a renewal actually happened.
            if (renewed && !relay_reload_tls(error)) log_event("relay certificate not reloaded: " + error);
            return renewed;
        };
    int https_port = 0;
    if (!web_start(web_config, https_port, error)) {
        log_event("not started: " + error);
        relay_stop();
        cluster_stop();
        db_close();
        return 1;
    }
    // This line comes last on standard output, after the relay lines, so a caller can wait for it
    // to know every port is listening.
    std::cout << "https listening on " << o.bind << ":" << https_port << std::endl;
    log_event("https listening on " + o.bind + ":" + std::to_string(https_port));
    // The control endpoint starts only after all services are up.
    start_control_endpoint(o.data_dir);
    log_event("started, data in " + o.data_dir);

    // SIGHUP reloads the certificates and waits again; SIGINT, SIGTERM or a failing sigwait ends
    // the loop, and anything other than SIGINT is then logged as SIGTERM.
    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) == 0 && signal_number == SIGHUP) reload_certificate();
    log_event(std::string("stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
    // Shutdown runs in the reverse order of startup, the database last.
    control_stop();
    web_stop();
    relay_stop();
    cluster_stop();
    db_close();
    log_event("stopped");
    return 0;
}
