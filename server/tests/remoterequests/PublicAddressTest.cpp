// The public-address rule at the edges of its ranges, and the same-origin rule of redirects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <netdb.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "services/requests/RemoteRequestTransfer.h"

namespace QELMP::Server::Testing {
namespace {

// Turns address text into a socket address and asks is_public_address about it, without any name
// lookup.
bool is_public_text(const std::string& text) {
    sockaddr_storage storage{};
    // Both pointers view the same zeroed storage, which is large and aligned enough for either
    // family; the branch taken below decides which view counts.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        // A typing error in a table row shows up here as a failure of its own; the function still
        // goes on, with the address family left at zero.
        ADD_FAILURE() << "not an address: " << text;
    }
    return is_public_address(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(PublicAddress, RangeEdges) {
    struct Row {
        const char* address;
        bool is_public;
    };
    const Row rows[] = {
        {"1.1.1.1", true},
        {"0.255.255.255", false},
        {"9.255.255.255", true},
        {"10.0.0.1", false},
        {"11.0.0.0", true},
        {"100.63.255.255", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"100.128.0.0", true},
        {"126.255.255.255", true},
        {"127.0.0.1", false},
        {"127.255.255.255", false},
        {"169.253.255.255", true},
        {"169.254.1.1", false},
        {"172.15.255.255", true},
        {"172.16.0.0", false},
        {"172.31.255.255", false},
        {"172.32.0.0", true},
        {"192.0.0.1", false},
        {"192.0.1.1", true},
        {"192.0.2.1", false},
        {"192.88.99.1", false},
        {"192.88.98.1", true},
        {"192.168.1.1", false},
        {"192.169.0.0", true},
        {"198.17.255.255", true},
        {"198.18.0.0", false},
        {"198.19.255.255", false},
        {"198.20.0.0", true},
        {"198.51.100.7", false},
        {"203.0.113.9", false},
        {"203.0.114.0", true},
        {"223.255.255.255", true},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"2400::1", true},
        {"2001:4860::8888", true},
        {"2001:db8::1", false},
        {"2001:db9::1", true},
        {"3fff:ffff::1", true},
        {"4000::1", false},
        {"1fff::1", false},
        {"fd00::1", false},
        {"fc00::1", false},
        {"fe80::1", false},
        {"ff02::1", false},
        {"::", false},
        {"::1", false},
        {"::ffff:1.2.3.4", true},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.1.1.1", false},
        {"::1.2.3.4", false},
        {"64:ff9b::1.2.3.4", false},
    };
    for (const Row& row : rows) EXPECT_EQ(is_public_text(row.address), row.is_public) << row.address;
}

TEST(PublicAddress, SameOriginComparesSchemeHostIgnoringCaseAndPort) {
    // The first two fields are empty on both sides throughout, so the verdicts rest on scheme,
    // host and port.
    const ParsedRemoteUrl base{"", "", "https", "Example.com", "443"};
    EXPECT_TRUE(is_same_origin(base, {"", "", "https", "EXAMPLE.COM", "443"}));
    // The port stays 443 here, so the scheme alone makes the difference.
    EXPECT_FALSE(is_same_origin(base, {"", "", "http", "example.com", "443"}));
    EXPECT_FALSE(is_same_origin(base, {"", "", "https", "example.com", "8443"}));
    // A subdomain is another origin; the host must match as a whole, not by its ending.
    EXPECT_FALSE(is_same_origin(base, {"", "", "https", "www.example.com", "443"}));
}

}  // namespace
}  // namespace QELMP::Server::Testing

namespace QELMP::Server::Testing {
namespace {

// A resolver answer made by hand: one entry per address text.
class AddressList {
public:
    // Builds the linked list that a resolver would return, in the order of the texts, so that
    // screening can be tested without DNS.
    explicit AddressList(std::initializer_list<const char*> texts) {
        // Both vectors get their final size before any pointer into them is taken; growing them
        // later could move the elements and leave ai_addr and ai_next dangling.
        entries_.resize(texts.size());
        storage_.resize(texts.size());
        std::size_t i = 0;
        for (const char* text : texts) {
            addrinfo& entry = entries_[i];
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage_[i]);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage_[i]);
            if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
                // The family is written to the entry and to the socket address alike, so a reader
                // of either one sees the same kind.
                v4->sin_family = entry.ai_family = AF_INET;
            } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
                v6->sin6_family = entry.ai_family = AF_INET6;
            }
            entry.ai_addr = reinterpret_cast<sockaddr*>(&storage_[i]);
            // Links the previous entry to this one. The last entry keeps the null ai_next that
            // resize gave it, which ends the list.
            if (i > 0) entries_[i - 1].ai_next = &entry;
            ++i;
        }
    }
    // An empty list yields null, which the last table row feeds to the screening. The pointer is
    // valid as long as this object lives.
    const addrinfo* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

private:
    // The entries point into storage_ and at each other, so the object is to be used in place: a
    // copy would still point into the original.
    std::vector<addrinfo> entries_;
    std::vector<sockaddr_storage> storage_;
};

// A host is judged by its whole answer, not by its first address, so a public entry cannot carry a
// private one through.
TEST(PublicAddress, OneNonPublicAnswerRefusesTheWholeDestination) {
    struct Row {
        std::initializer_list<const char*> answer;
        bool loopback_switch;
        std::string error;  // empty: passes
        // The address expected to be chosen for the connection, which is the first of the answer;
        // it is compared for passing rows alone.
        std::string pinned;
    };
    const Row rows[] = {
        {{"93.184.216.34"}, false, "", "93.184.216.34"},
        {{"2400::1", "93.184.216.34"}, false, "", "2400::1"},
        {{"93.184.216.34", "10.0.0.1"}, false, "destination resolves to a non-public address", ""},
        {{"10.0.0.1", "93.184.216.34"}, false, "destination resolves to a non-public address", ""},
        {{"127.0.0.1"}, false, "destination resolves to a non-public address", ""},
        // The test switch lets loopback through, and nothing else that is not public.
        {{"127.0.0.1"}, true, "", "127.0.0.1"},
        {{"127.8.9.10", "::1"}, true, "", "127.8.9.10"},
        {{"::1", "10.0.0.1"}, true, "destination resolves to a non-public address", ""},
        {{"::ffff:127.0.0.1"}, true, "destination resolves to a non-public address", ""},
        {{"169.254.1.1"}, true, "destination resolves to a non-public address", ""},
        {{}, false, "destination has no usable address", ""},
    };
    for (const Row& row : rows) {
        RemoteRequestServiceConfig config;
        // The config is new for each row, so a switch set by one row cannot leak into the next.
        config.testing.allowLoopbackRequests = row.loopback_switch;
        AddressList list(row.answer);
        std::string pinned;
        bool ipv6 = false;
        std::string error;
        const bool passed = screen_addresses(config, list.head(), pinned, ipv6, error);
        // The first address names the row in a failure message; the size check avoids
        // dereferencing the begin of an empty list.
        const std::string label = row.answer.size() > 0 ? *row.answer.begin() : "(none)";
        EXPECT_EQ(passed, row.error.empty()) << label;
        // Also proves that a passing answer leaves the error text empty.
        EXPECT_EQ(error, row.error) << label;
        if (passed) {
            EXPECT_EQ(pinned, row.pinned) << label;
        }
    }
    RemoteRequestServiceConfig everything;
    // This setting is wider than the loopback switch: an answer refused in the table now passes,
    // and its private first address is the one pinned.
    everything.allowNonPublicDestinations = true;
    AddressList list({"10.0.0.1", "93.184.216.34"});
    std::string pinned, error;
    bool ipv6 = false;
    EXPECT_TRUE(screen_addresses(everything, list.head(), pinned, ipv6, error));
    EXPECT_EQ(pinned, "10.0.0.1");
}

}  // namespace
}  // namespace QELMP::Server::Testing
