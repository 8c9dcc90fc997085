/*
 * Names the owner of a connection's far end by looking up that end's own socket on this machine,
 * with the peer's address as its source and ours as its destination. A netlink query for the one
 * socket comes first, and the scan of /proc/net/tcp follows only when that query ends as
 * Unavailable, since NotFound already is an answer. Neither lookup keeps state between calls.
 */
#include "http/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string_view>

namespace tovak::http {

OwnerAnswer owner_by_socket_diag(const sockaddr_in& peer, const sockaddr_in& local) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return {};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    // The peer's socket: its own address is the source, ours the destination (network order).
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_dport = local.sin_port;
    // With no cookie given, the kernel matches on addresses and ports alone; any other value would
    // have to equal the cookie of the socket it finds.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    OwnerAnswer answer;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        // The kernel answers within sendto, so the reply is already queued: never wait for it.
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
        // NLMSG_OK checks that the header and the length it states fit in the n bytes received.
        // The nlmsg_len tests below then make sure the payload is there before it is cast.
        if (n > 0 && NLMSG_OK(reply, static_cast<unsigned>(n))) {
            if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
                answer = {OwnerLookup::Found, found->idiag_uid};
            } else if (reply->nlmsg_type == NLMSG_ERROR &&
                       reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                       static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error == -ENOENT) {
                // ENOENT is the kernel's definite word that no such socket exists. Any other error
                // leaves Unavailable, so that connection_owner goes on to the table.
                answer.lookup = OwnerLookup::NotFound;
            }
        }
    }
    ::close(fd);
    return answer;
}

namespace {

std::string table_address(const sockaddr_in& address) {
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr, ntohs(address.sin_port));
    return text;
}

}  // namespace

OwnerAnswer owner_by_socket_table(const sockaddr_in& peer, const sockaddr_in& local) {
    std::ifstream table("/proc/net/tcp");
    if (!table) return {};
    // The peer's own socket: its local address is the peer and its remote one is us. Another
    // socket may share the peer's port (connected elsewhere, or waiting out a close as root's).
    const std::string wanted_local = table_address(peer);
    const std::string wanted_remote = table_address(local);
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        // "sl local rem st tx:rx tr:when retrnsmt uid ..."
        char from[64] = {}, to[64] = {};
        unsigned uid = 0;
        // Skipped fields do not count, so a full match returns 3; a line that yields fewer is
        // passed over. The width 63 leaves room for the closing null.
        if (std::sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %u", from, to, &uid) == 3 &&
            wanted_local == from && wanted_remote == to)
            return {OwnerLookup::Found, uid};
    }
    return {OwnerLookup::NotFound, 0};
}

std::string connection_owner(const sockaddr_in& peer, const sockaddr_in& local) {
    OwnerAnswer answer = owner_by_socket_diag(peer, local);
    if (answer.lookup == OwnerLookup::Unavailable) answer = owner_by_socket_table(peer, local);
    if (answer.lookup == OwnerLookup::Found) return "uid:" + std::to_string(answer.uid);
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    // Peers without a known uid share one name per address, whatever their port.
    return std::string("addr:") + address;
}

}  // namespace tovak::http
