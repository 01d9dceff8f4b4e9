#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "event/ConnectionSet.h"
#include "net/Acceptor.h"
#include "net/InetAddress.h"
#include "net/ServerSocket.h"
#include "system/Time.h"

/*
 * Accepting on a real loopback socket watched in a real set: bursts, the pause when the
 * process runs out of descriptors, and closing.
 */

namespace {

const uint64_t TAG = CONNECTIONSET_TAG(CONNECTIONSET_FIRST_TAG);

struct AcceptorTest : ::testing::Test {
    ConnectionSet_T set = nullptr;
    ServerSocket_T socket = nullptr;
    Acceptor_T A = nullptr;
    std::vector<InetAddress_T> admitted;
    std::vector<int> clients;

    static bool admit(void *data, InetAddress_T C) {
        ((AcceptorTest *)data)->admitted.push_back(C);
        return true;
    }
    void SetUp() override {
        set = ConnectionSet_new(64);
        socket = ServerSocket_new(0, "127.0.0.1", 4);
        A = Acceptor_new(socket, set, TAG, admit, this);
        ASSERT_TRUE(Acceptor_listen(A));
    }
    void TearDown() override {
        for (InetAddress_T C : admitted) InetAddress_free(&C);
        for (int fd : clients) close(fd);
        Acceptor_free(&A);
        ServerSocket_free(&socket);
        ConnectionSet_free(&set);
    }
    int port() {
        struct sockaddr_in address = {};
        socklen_t length = sizeof address;
        getsockname(ServerSocket_getSocket(socket), (struct sockaddr *)&address, &length);
        return ntohs(address.sin_port);
    }
    // A client connection; the kernel completes it before it is accepted
    int connectClient() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = connect(fd, (struct sockaddr *)&address, sizeof address);
        clients.push_back(fd);
        return rc;
    }
    // Whether the set reports the listening socket within ms
    bool listeningEvent(int ms) {
        uint64_t events[8];
        int n = ConnectionSet_wait(set, events, 8, ms);
        for (int i = 0; i < n; i++)
            if (events[i] == TAG) return true;
        return false;
    }
};

} // namespace

TEST_F(AcceptorTest, OneEventAcceptsEveryConnectionWaiting) {
    for (int i = 0; i < 5; i++) ASSERT_EQ(0, connectClient());
    ASSERT_TRUE(listeningEvent(1000));
    Acceptor_accept(A);
    EXPECT_EQ(5u, admitted.size());
    // Each admitted connection is non-blocking, as the set needs
    for (InetAddress_T C : admitted) EXPECT_TRUE(fcntl(InetAddress_getSocket(C), F_GETFL) & O_NONBLOCK);
}

TEST_F(AcceptorTest, OutOfDescriptorsPausesAcceptingUntilTheyAreFree) {
    for (int i = 0; i < 3; i++) ASSERT_EQ(0, connectClient());
    ASSERT_TRUE(listeningEvent(1000));
    // No descriptor is left for the process: the lowest free one is the limit
    int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit none = saved;
    none.rlim_cur = (rlim_t)lowest;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    Acceptor_accept(A);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(0u, admitted.size());
    // Paused: the socket left the set, so no event comes for the connections waiting
    ASSERT_EQ(0, connectClient());
    EXPECT_FALSE(listeningEvent(50));
    int64_t now = Time_coarseMilli();
    Acceptor_service(A, now);
    EXPECT_FALSE(listeningEvent(0)) << "resumed before the pause was over";
    // After the pause the socket is back, and being put back reports what waits
    Acceptor_service(A, now + 1000);
    ASSERT_TRUE(listeningEvent(1000));
    Acceptor_accept(A);
    EXPECT_EQ(4u, admitted.size());
}

TEST_F(AcceptorTest, ClosedItAcceptsNoMore) {
    Acceptor_close(A);
    EXPECT_NE(0, connectClient());
    EXPECT_EQ(ECONNREFUSED, errno);
    // A late event of the listening socket finds nothing to accept on
    Acceptor_accept(A);
    Acceptor_service(A, Time_coarseMilli() + 1000);
    EXPECT_EQ(0u, admitted.size());
    EXPECT_FALSE(listeningEvent(0));
}
