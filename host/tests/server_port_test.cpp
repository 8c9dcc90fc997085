/*
 * Checks that server_port_from accepts a text only when all of it is a decimal number from 1 to
 * 65535, and otherwise gives default_server_port, also for null and empty text.
 */
#include "server_control/server_port.h"

#include <gtest/gtest.h>

using tovak::server_control::default_server_port;
using tovak::server_control::server_port_from;

TEST(ServerPortFrom, AcceptsOnlyAWholePortNumber) {
    struct Case {
        const char* value;
        int port;
    };
    // 65535 and 65536 pin the upper limit, and 1 and 0 the lower one. The twenty-digit value does
    // not fit in 64 bits, so a parser that wrapped around could return some other port for it.
    const Case cases[] = {{nullptr, default_server_port},
                          {"", default_server_port},
                          {"41000", 41000},
                          {"1", 1},
                          {"65535", 65535},
                          {"0", default_server_port},
                          {"65536", default_server_port},
                          {"-5", default_server_port},
                          {" 41000", default_server_port},
                          {"41000x", default_server_port},
                          {"4.1", default_server_port},
                          {"99999999999999999999", default_server_port}};
    for (const Case& c : cases) {
        EXPECT_EQ(server_port_from(c.value), c.port) << (c.value ? c.value : "(unset)");
    }
}
