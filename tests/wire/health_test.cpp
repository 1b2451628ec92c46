/*
 * Starts a server of its own, compares one health reply byte for byte, then sends SIGTERM and
 * expects exit status 0; the log is read after the wait, so it already holds the final message.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;

TEST(Health, AnswersOkAndStopsOnSigterm) {
    wire::Proc srv = wire::Proc::startAnyPort();
    int fd = wire::dial(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wire::sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(wire::maskDate(wire::readReply(fd, 3s)),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
              "Content-Length: 2\r\n\r\nok");
    ::close(fd);
    srv.signal(SIGTERM);
    EXPECT_TRUE(wire::exitedWith(srv.wait(3s), 0));
    EXPECT_EQ(wire::messages(srv.log()), "listening on :0\nstopped\n");
}

}  // namespace
