#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include "http/peer_owner.h"

namespace {

using namespace tovak::http;

sockaddr_in loopback(std::uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

sockaddr_in name_of(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
    return a;
}

// A TCP socket created with `uid` as its owner: a socket takes the creating thread's file
// system uid, which a thread can change for itself alone.
int socket_owned_by(uid_t uid) {
    int fd = -1;
    std::thread([&] {
        const uid_t before = ::setfsuid(uid);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setfsuid(before);
    }).join();
    return fd;
}

// One accepted loopback connection, as the server sees it. With `client_port` the client's end
// is bound to that port first (shared with other sockets that allow it), else the system picks.
struct Accepted {
    int listener = -1, client = -1, server = -1;
    sockaddr_in peer{}, local{};
    explicit Accepted(uid_t client_uid, std::uint16_t client_port = 0) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback();
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        address = name_of(listener);
        client = socket_owned_by(client_uid);
        const int reuse = 1;
        EXPECT_EQ(::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
        sockaddr_in from = loopback(client_port);
        EXPECT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof peer;
        server = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        EXPECT_GE(server, 0);
        local = name_of(server);
    }
    ~Accepted() {
        for (int fd : {server, client, listener})
            if (fd >= 0) ::close(fd);
    }
};

TEST(ConnectionOwner, TheUserOfThePeersSocketNotOurs) {
    struct Case {
        const char* what;
        uid_t client_uid;
        bool needs_root;
    };
    const Case cases[] = {
        {"a client of our own user", ::geteuid(), false},
        // Our end is root's here, so answering with our socket's owner would show.
        {"a client of another user", 65534, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        Accepted connection(c.client_uid);
        const OwnerAnswer by_diag = owner_by_socket_diag(connection.peer, connection.local);
        EXPECT_EQ(by_diag.lookup, OwnerLookup::Found);
        EXPECT_EQ(by_diag.uid, c.client_uid);
        const OwnerAnswer by_table = owner_by_socket_table(connection.peer, connection.local);
        EXPECT_EQ(by_table.lookup, OwnerLookup::Found);
        EXPECT_EQ(by_table.uid, c.client_uid);
        EXPECT_EQ(connection_owner(connection.peer, connection.local),
                  "uid:" + std::to_string(c.client_uid));
    }
}

TEST(ConnectionOwner, TwoClientsOnOnePortAreToldApartByWhomTheyAreConnectedTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
    // Another user's client and one of ours share a local port, each connected to a server of
    // its own: a socket (or one waiting out its close) with the same local address must not
    // answer for the other.
    Accepted theirs(65534);
    Accepted ours(0, ntohs(theirs.peer.sin_port));
    ASSERT_EQ(theirs.peer.sin_port, ours.peer.sin_port);
    EXPECT_EQ(owner_by_socket_table(theirs.peer, theirs.local).uid, 65534u);
    EXPECT_EQ(owner_by_socket_table(ours.peer, ours.local).uid, 0u);
    EXPECT_EQ(owner_by_socket_diag(theirs.peer, theirs.local).uid, 65534u);
    EXPECT_EQ(owner_by_socket_diag(ours.peer, ours.local).uid, 0u);
}

TEST(ConnectionOwner, APeerWithoutASocketIsNamedByItsAddress) {
    Accepted connection(::geteuid());
    // A port that is bound but neither listening nor connected has no entry to find.
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback();
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const sockaddr_in nobody = name_of(bound);
    EXPECT_EQ(owner_by_socket_diag(nobody, connection.local).lookup, OwnerLookup::NotFound);
    EXPECT_EQ(owner_by_socket_table(nobody, connection.local).lookup, OwnerLookup::NotFound);
    EXPECT_EQ(connection_owner(nobody, connection.local), "addr:127.0.0.1");
    ::close(bound);
}

}  // namespace
