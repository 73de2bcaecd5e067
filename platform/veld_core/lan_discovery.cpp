// Discovery of VXI-11 instruments: the port-mapper broadcast and mDNS through avahi.
#include "platform/veld_core/lan_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string_view>

#if ZETA_HAVE_AVAHI
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/simple-watch.h>
#endif

#include "platform/automation/bstr.h"
#include "platform/veld_core/lan_io.h"

namespace zeta::veld {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPortMapperProgram = 100000;
constexpr std::uint32_t kPortMapperVersion = 2;
constexpr std::uint32_t kGetPort = 3;
constexpr std::uint32_t kVxi11CoreProgram = 0x0607AF;
constexpr std::uint16_t kPortMapperPort = 111;
// The IP protocol number that a GETPORT call carries as an argument.
constexpr int kTcp = 6;

/// One IPv4 interface that takes part: its own address and its broadcast address.
struct Interface {
    // Both addresses stay in network byte order, as the socket calls deliver and expect them.
    in_addr own{};
    in_addr broadcast{};
};

// Gives one entry for each usable IPv4 address, so an interface with two addresses appears twice.
// If the system cannot list its interfaces, the result is empty and the broadcast search ends
// without waiting.
std::vector<Interface> broadcast_interfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        const unsigned flags = i->ifa_flags;
        // getifaddrs also reports interfaces that have no address, with a null pointer here.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT))
            continue;
        Interface f;
        f.own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if (i->ifa_broadaddr != nullptr && i->ifa_broadaddr->sa_family == AF_INET)
            f.broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr;
        // An address set without its broadcast address ("ip addr add 10.0.0.1/24",
        // which getifaddrs reports as the address itself): the subnet's, from the mask.
        if ((f.broadcast.s_addr == 0 || f.broadcast.s_addr == f.own.s_addr) && i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) {
            const in_addr mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr;
            if (mask.s_addr != 0xFFFFFFFFu) f.broadcast.s_addr = f.own.s_addr | ~mask.s_addr;
        }
        if (f.broadcast.s_addr == 0 || f.broadcast.s_addr == f.own.s_addr) continue;
        out.push_back(f);
    }
    ::freeifaddrs(list);
    return out;
}

std::string dotted(in_addr a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Appends the most significant byte first, as RPC messages require: 0x0607AF becomes 00 06 07 AF.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // The shift must be signed, since the loop ends when it drops from 0 to -8.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Does no bounds check: the caller must make sure that at + 4 does not exceed the size. Each byte
// is widened before its shift, so a high first byte cannot run into the sign bit of an int.
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

/// The IPv4 addresses of the port mappers that know a VXI-11 core program.
void broadcast_search(Clock::time_point until, std::set<std::uint32_t>* found) {
    const std::vector<Interface> interfaces = broadcast_interfaces();
    if (interfaces.empty()) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Without this option the system refuses to send to a broadcast address.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // One id serves the calls to all interfaces, so a reply can be matched whichever network it
    // came through.
    const std::uint32_t xid = std::random_device{}();
    const std::vector<std::uint8_t> call = detail::getport_call(xid);
    for (const Interface& f : interfaces) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPortMapperPort);
        to.sin_addr = f.broadcast;
        // A network that refuses the datagram only has nothing to answer.
        (void)::sendto(fd, call.data(), call.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The number of answers is not known beforehand, so the loop keeps listening until the
    // deadline, even after replies have come in. The remaining time is worked out anew on each
    // pass, so neither signals nor stray datagrams extend the search.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // The largest reply the parser accepts is 20 + 400 + 8 = 428 bytes, so a datagram cut off
        // at 512 is rejected by its size.
        std::uint8_t reply[512];
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n <= 0 || from.sin_family != AF_INET || ntohs(from.sin_port) != kPortMapperPort) continue;
        // Only the presence of a port matters; its number is dropped, and the listed address
        // carries none.
        if (!detail::getport_reply_port({reply, static_cast<std::size_t>(n)}, xid)) continue;
        // This machine's own port mapper answers its own broadcast; what it lists is
        // served here and found through the local announcements.
        const bool own = std::any_of(interfaces.begin(), interfaces.end(),
                                     [&](const Interface& f) { return f.own.s_addr == from.sin_addr.s_addr; });
        // Host byte order makes the set sort addresses numerically, and the set removes repeats.
        if (!own) found->insert(ntohl(from.sin_addr.s_addr));
    }
    ::close(fd);
}

#if ZETA_HAVE_AVAHI
// Context handed to the avahi callbacks. Both pointers are borrowed, and the object must outlive
// the client whose callbacks use it.
struct MdnsSearch {
    AvahiClient* client = nullptr;
    std::set<std::uint32_t>* found = nullptr;
};

void on_resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                 const char*, const char*, const char*, const AvahiAddress* address, std::uint16_t, AvahiStringList*,
                 AvahiLookupResultFlags flags, void* context) {
    auto* search = static_cast<MdnsSearch*>(context);
    // Local services are skipped, much as the broadcast search leaves out this machine's own
    // addresses.
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr && address->proto == AVAHI_PROTO_INET &&
        !(flags & AVAHI_LOOKUP_RESULT_LOCAL))
        search->found->insert(ntohl(address->data.ipv4.address));
    // The resolver is freed after its first event, on failure as well as success, so each one
    // yields at most one address.
    avahi_service_resolver_free(r);
}

void on_browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
    auto* search = static_cast<MdnsSearch*>(context);
    // Removals and the browser's progress events are ignored; a service that disappears during the
    // search stays in the result.
    if (event != AVAHI_BROWSER_NEW) return;
    // Freed by on_resolved; what is still resolving at the end goes with the client.
    avahi_service_resolver_new(search->client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                               static_cast<AvahiLookupFlags>(0), on_resolved, context);
}

// Runs its own event loop on the calling thread. The callbacks are invoked from within
// avahi_simple_poll_iterate, so they write to found on that same thread and need no lock.
void mdns_search(Clock::time_point until, std::set<std::uint32_t>* found) {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (poll == nullptr) return;
    int error = 0;
    // Without a daemon this fails at once: mDNS is then skipped.
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0), nullptr,
                                           nullptr, &error);
    if (client != nullptr) {
        MdnsSearch search{client, found};
        // Both service types feed the same set, so an instrument announcing itself under both is
        // recorded once.
        for (const char* type : {"_vxi-11._tcp", "_lxi._tcp"})
            avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type, nullptr,
                                      static_cast<AvahiLookupFlags>(0), on_browsed, &search);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // A nonzero result means that the loop failed or was asked to quit, so iterating
            // further would be pointless.
            if (left <= 0 || avahi_simple_poll_iterate(poll, static_cast<int>(left)) != 0) break;
        }
        avahi_client_free(client);  // its browsers and resolvers with it
    }
    // The poll object goes last because the client keeps its watches and timers in it.
    avahi_simple_poll_free(poll);
}
#endif

/// True when pattern can match "TCPIP0::<ip>::inst0::INSTR" and is a search (has a wildcard).
bool pattern_may_list_found(std::u16string_view pattern) {
    const auto wild = pattern.find_first_of(u"*?");
    // A pattern without a wildcard names one address, so it is not worth a network wait.
    if (wild == std::u16string_view::npos) return false;
    const std::u16string_view fixed = pattern.substr(0, wild);
    constexpr std::u16string_view kPrefix = u"TCPIP0::";
    // Only the shorter of the two lengths is compared: "TCP*" matches on "TCP", "*" on nothing at
    // all, and "GPIB*" fails. This is a cheap first test; a pattern such as "TCPIP0::*::SOCKET"
    // passes it although no found address fits.
    const std::size_t n = std::min(fixed.size(), kPrefix.size());
    return automation::equals_ignore_case(fixed.substr(0, n), kPrefix.substr(0, n));
}

// Returns everything found, not just what fits the pattern. Nothing is cached: each run reads the
// environment and searches the network again.
std::vector<std::string> discovery_search(std::u16string_view pattern) {
    if (!pattern_may_list_found(pattern)) return {};
    return discover_lan_instruments(discovery_wait_from_environment());
}

}  // namespace

namespace detail {

// Builds 14 words, 56 bytes in all. There is no record mark in front, since that belongs to RPC
// over TCP and this call goes out by UDP.
std::vector<std::uint8_t> getport_call(std::uint32_t xid) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : {xid, 0u /* CALL */, 2u /* RPC version */, kPortMapperProgram, kPortMapperVersion, kGetPort,
                            0u, 0u /* AUTH_NULL credential */, 0u, 0u /* AUTH_NULL verifier */, kVxi11CoreProgram,
                            1u, static_cast<std::uint32_t>(kTcp), 0u /* port */})
        put32(out, v);
    return out;
}

std::optional<std::uint16_t> getport_reply_port(std::span<const std::uint8_t> reply, std::uint32_t xid) {
    // xid, REPLY, MSG_ACCEPTED, verifier (flavor, length, body), SUCCESS, port
    if (reply.size() < 24 || reply.size() % 4 != 0) return std::nullopt;
    if (get32(reply, 0) != xid || get32(reply, 4) != 1 || get32(reply, 8) != 0) return std::nullopt;
    const std::uint32_t verifier = get32(reply, 16);
    // RPC limits a verifier body to 400 bytes; checking that first also keeps the rounding below
    // from overflowing.
    if (verifier > 400) return std::nullopt;
    // The verifier body is padded to a multiple of four. Length 0 puts the status at 20 and makes
    // the reply 28 bytes; length 5 is padded to 8, giving 28 and 36.
    const std::size_t at = 20 + ((static_cast<std::size_t>(verifier) + 3) & ~std::size_t{3});
    // The size comparison must come first, because it guarantees that the status and port words
    // can be read.
    if (reply.size() != at + 8 || get32(reply, at) != 0) return std::nullopt;
    const std::uint32_t port = get32(reply, at + 4);
    // A port mapper answers 0 when the program is not registered with it.
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

}  // namespace detail

std::chrono::milliseconds discovery_wait_from_environment() {
    const char* text = std::getenv("ZETA_LAN_DISCOVERY_MS");
    if (text == nullptr || *text == '\0') return kDefaultDiscoveryWait;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would look
    // like a failure.
    errno = 0;
    const long ms = std::strtol(text, &end, 10);
    // Trailing characters make the whole text invalid: "300ms" gives the default, not 300. A
    // number too large for long also gives the default, whereas "9000" is cut to 5000 below.
    if (end == text || *end != '\0' || errno == ERANGE) return kDefaultDiscoveryWait;
    if (ms <= 0) return std::chrono::milliseconds{0};
    return std::min(std::chrono::milliseconds{ms}, kLongestDiscoveryWait);
}

std::vector<std::string> discovery_broadcast_addresses() {
    std::vector<std::string> out;
    for (const Interface& f : broadcast_interfaces()) out.push_back(dotted(f.broadcast));
    return out;
}

std::vector<std::string> discover_lan_instruments(std::chrono::milliseconds wait) noexcept {
    std::vector<std::string> out;
    if (wait.count() <= 0) return out;
    try {
        // Both searches share this one deadline, so running them together takes about wait, not
        // twice that.
        const Clock::time_point until = Clock::now() + wait;
        // Each search fills its own set, so the two threads share no data until the join. The sets
        // must be declared before the future: if the broadcast search throws, the future's
        // destructor waits for the thread, which still writes to by_mdns.
        std::set<std::uint32_t> by_broadcast, by_mdns;
#if ZETA_HAVE_AVAHI
        auto mdns = std::async(std::launch::async, [&] { mdns_search(until, &by_mdns); });
#endif
        broadcast_search(until, &by_broadcast);
#if ZETA_HAVE_AVAHI
        // Waits for the thread and rethrows its exception, if there was one, into the handler
        // below.
        mdns.get();
#endif
        // An address found by both searches ends up in the result once.
        by_broadcast.merge(by_mdns);
        for (std::uint32_t a : by_broadcast) {
            in_addr ip{};
            ip.s_addr = htonl(a);
            out.push_back("TCPIP0::" + dotted(ip) + "::inst0::INSTR");
        }
    } catch (...) {
        // No thread or no memory for the search: nothing found on the network.
        out.clear();
    }
    return out;
}

automation::HRESULT register_lan_discovery() noexcept { return register_lan_search(discovery_search); }

}  // namespace zeta::veld
