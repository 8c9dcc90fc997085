#pragma once

#include <netinet/in.h>

#include <string>

namespace tovak::http {

// Who owns the other end of a loopback connection: "uid:<n>" for the local user whose socket
// `peer` is connected to our `local` end, or "addr:<peer address>" when the kernel cannot say.
// Called for every accepted connection on the serving thread, so it asks the kernel for that
// one socket rather than reading its whole table.
std::string connection_owner(const sockaddr_in& peer, const sockaddr_in& local);

// The two ways of asking, exposed for tests.
enum class OwnerLookup { Found, NotFound, Unavailable };
struct OwnerAnswer {
    OwnerLookup lookup = OwnerLookup::Unavailable;
    unsigned uid = 0;
};
// One socket by its addresses over NETLINK_SOCK_DIAG: a hash lookup in the kernel.
OwnerAnswer owner_by_socket_diag(const sockaddr_in& peer, const sockaddr_in& local);
// A scan of /proc/net/tcp: the kernel walks its whole connection hash for it (milliseconds on a
// machine with much memory), so it is only the fallback for kernels without socket diagnostics.
OwnerAnswer owner_by_socket_table(const sockaddr_in& peer, const sockaddr_in& local);

}  // namespace tovak::http
