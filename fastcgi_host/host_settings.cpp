/*
 * Turns configured settings into the values the hub, its workers and the listener run on.
 * `hub_settings` gathers the connection limits, the memory limit and the client list.
 * `listen_as_told` must open the socket and hand over its file before it gives up root, since
 * later steps lack the rights.
 */
#include "fastcgi_host/host_settings.hpp"

#include <string>

#include "config/diagnostics.hpp"
#include "config/setting_numbers.hpp"
#include "config/settings.hpp"

namespace dossierxml {

ConnectionLimits connection_limits_setting(unsigned workers) {
    ConnectionLimits limits;
    limits.max_params = static_cast<std::size_t>(setting_number(Setting::MaxParams));
    limits.idle_timeout = std::chrono::seconds(setting_number(Setting::IdleTimeout));
    limits.workers = workers;
    limits.max_connections = static_cast<unsigned>(setting_number(Setting::MaxConnections));
    return limits;
}

HubSettings hub_settings(unsigned workers) {
    HubSettings settings;
    settings.limits = connection_limits_setting(workers);
    // Mebibytes to bytes: 64 becomes 64 << 20 = 67108864. The cast comes first, so the shift is
    // done in std::size_t.
    settings.max_pending_bytes = static_cast<std::size_t>(setting_number(Setting::MaxPendingMemory))
                                 << 20;
    // When parsing throws, the assignment never happens and `allowed` keeps its default value.
    try {
        settings.allowed = allowed_clients_setting();
    } catch (const AccessError& e) {
        log_always(std::string(e.what()) + "; only loopback clients are served");
    }
    return settings;
}

AllowedClients allowed_clients_setting() {
    return AllowedClients::parse(setting_text(Setting::AllowedClients));
}

UniqueFd listen_as_told(const ListenAddress& address, bool allow_root) {
    UniqueFd fd(open_listener(address));
    if (address.kind == ListenAddress::Kind::Unix)
        restrict_socket_file(address.path, setting_text(Setting::SocketGroup));
    give_up_root(setting_text(Setting::FastCgiUser), allow_root);
    return fd;
}

}  // namespace dossierxml
