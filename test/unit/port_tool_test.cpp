// The port tool (tools/port_test) against loopback: one connection per run, "Total:"
// or "ERROR:" on one line, and its exit status.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/command_runner.h"

namespace {

// A listening TCP socket on a free loopback port of `family`; -1 when the family is not there.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int family) {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

// A loopback port that nothing listens on (bound, then released).
int closedPort() {
    Listener l(AF_INET);
    return l.port;
}

struct ToolRun {
    int status;
    std::string output;
};

ToolRun portTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{QV_PORT_TOOL_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandOptions options;
    options.mergeStderr = true;
    options.timeoutSeconds = 20;
    ToolRun run{0, ""};
    run.status = runCommand(argv, options, &run.output);
    return run;
}

const std::regex TOTAL_LINE("^Total: [0-9]+\\.[0-9]{3}\n$");

TEST(PortTool, ConnectsOverIPv4AndIPv6AndPrintsTheTime) {
    for (int family : {AF_INET, AF_INET6}) {
        Listener l(family);
        if (l.fd < 0) {
            ADD_FAILURE() << "no loopback listener of family " << family;
            continue;
        }
        const char* host = family == AF_INET6 ? "::1" : "127.0.0.1";
        ToolRun run = portTool({"-h", host, "-p", std::to_string(l.port), "-t", "3", "-o"});
        EXPECT_EQ(run.status, 0) << host;
        EXPECT_TRUE(std::regex_match(run.output, TOTAL_LINE)) << host << ": " << run.output;
    }
}

TEST(PortTool, LeavesByTheNamedInterface) {
    Listener l(AF_INET);
    ASSERT_GE(l.fd, 0);
    ToolRun run = portTool({"-h", "127.0.0.1", "-p", std::to_string(l.port), "-t", "3", "-o", "-i", "lo"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::regex_match(run.output, TOTAL_LINE)) << run.output;
    // An interface that does not exist is an error line, not a connection.
    run = portTool({"-h", "127.0.0.1", "-p", std::to_string(l.port), "-t", "3", "-o", "-i", "nosuch0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output.rfind("ERROR: ", 0), 0u) << run.output;
}

struct Failing {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* output;  // a regular expression of the whole output
};

TEST(PortTool, ReportsEachFailureOnOneErrorLine) {
    std::string closed = std::to_string(closedPort());
    const Failing cases[] = {
        {"refused", {"-h", "127.0.0.1", "-p", closed, "-t", "2", "-o"}, 1, "ERROR: Connection refused\n"},
        {"unresolvable", {"-h", "no-such-host.invalid", "-p", "80", "-t", "2", "-o"}, 1,
         "ERROR: cannot resolve no-such-host\\.invalid: .+\n"},
        {"no host", {"-p", "80", "-o"}, 2, "ERROR: no host\n"},
        {"no port", {"-h", "127.0.0.1", "-o"}, 2, "ERROR: no port\n"},
        {"port 0", {"-h", "127.0.0.1", "-p", "0"}, 2, "ERROR: invalid port\n"},
        {"port beyond", {"-h", "127.0.0.1", "-p", "65536"}, 2, "ERROR: invalid port\n"},
        {"port text", {"-h", "127.0.0.1", "-p", "80x"}, 2, "ERROR: invalid port\n"},
        {"timeout 0", {"-h", "127.0.0.1", "-p", "80", "-t", "0"}, 2, "ERROR: invalid timeout\n"},
        {"unknown option", {"-h", "127.0.0.1", "-p", "80", "-x"}, 2, "ERROR: invalid option\n"},
        {"extra argument", {"-h", "127.0.0.1", "-p", "80", "extra"}, 2, "ERROR: unexpected argument\n"},
    };
    for (const Failing& c : cases) {
        ToolRun run = portTool(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.name;
        // Bad usage also shows the usage on stderr, after the error line.
        std::string expected = std::string(c.output) + (c.status == 2 ? "usage: port_test .*\n" : "");
        EXPECT_TRUE(std::regex_match(run.output, std::regex(expected))) << c.name << ": " << run.output;
    }
}

}  // namespace
