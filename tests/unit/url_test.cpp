#include "common/url/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko {
namespace {

struct Parsed {
    std::string input;
    std::string href;
    std::string host;  // Url::host_string()
    std::string pathname;
};

void expect_parses(const std::vector<Parsed>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->host_string(), c.host);
        EXPECT_EQ(url->pathname(), c.pathname);
    }
}

TEST(Url, Ipv4Hosts) {
    expect_parses({
        {"http://127.0.0.1:11434", "http://127.0.0.1:11434/", "127.0.0.1", "/"},
        {"http://127.1:11434", "http://127.0.0.1:11434/", "127.0.0.1", "/"},
        {"http://127.0.1/", "http://127.0.0.1/", "127.0.0.1", "/"},
        {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", "/"},
        {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1", "/"},
        {"http://0X7F000001./", "http://127.0.0.1/", "127.0.0.1", "/"},
        {"http://4294967295/", "http://255.255.255.255/", "255.255.255.255", "/"},
        {"http://0x/", "http://0.0.0.0/", "0.0.0.0", "/"},
        {"http://00/", "http://0.0.0.0/", "0.0.0.0", "/"},
        {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1", "/"},
        {"http://１２７.０.０.１/", "http://127.0.0.1/", "127.0.0.1", "/"},
        {"http://1.2.3.4.example/", "http://1.2.3.4.example/", "1.2.3.4.example", "/"},
    });
}

TEST(Url, Ipv6Hosts) {
    expect_parses({
        {"http://[0:0:0:0:0:0:0:1]:11434", "http://[::1]:11434/", "[::1]", "/"},
        {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", "/"},
        {"http://[::]/", "http://[::]/", "[::]", "/"},
        {"http://[ABCD::]/", "http://[abcd::]/", "[abcd::]", "/"},
        {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]", "/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]", "/"},
        {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/", "[1::2:0:0:3:4]", "/"},
        {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]", "/"},
        {"http://[0001:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/", "[1:2:3:4:5:6:102:304]", "/"},
        {"foo://[::1]:99/", "foo://[::1]:99/", "[::1]", "/"},
    });
}

TEST(Url, DomainHosts) {
    expect_parses({
        {"HTTP://EXAMPLE.com./", "http://example.com./", "example.com.", "/"},
        {"http://ex%41mple.com/", "http://example.com/", "example.com", "/"},
        {"http://münchen.de/", "http://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de", "/"},
        {"http://XN--MNCHEN-3YA.de/", "http://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de", "/"},
        {"http://faß.de/", "http://xn--fa-hia.de/", "xn--fa-hia.de", "/"},
        {"http://ẞ.de/", "http://xn--zca.de/", "xn--zca.de", "/"},
        {"http://пример.рф/", "http://xn--e1afmkfd.xn--p1ai/", "xn--e1afmkfd.xn--p1ai", "/"},
        {"http://ｅｘａｍｐｌｅ．ｃｏｍ/", "http://example.com/", "example.com", "/"},
        {"http://a\u00adb/", "http://ab/", "ab", "/"},
        {"http://-a-.b--c/", "http://-a-.b--c/", "-a-.b--c", "/"},
        {"http://a..b/", "http://a..b/", "a..b", "/"},
    });
}

TEST(Url, CredentialsAndPorts) {
    expect_parses({
        {"http://user:secret@localhost:11434/api", "http://user:secret@localhost:11434/api", "localhost", "/api"},
        {"http://a b:c d@h/", "http://a%20b:c%20d@h/", "h", "/"},
        {"http://a@b@h/", "http://a%40b@h/", "h", "/"},
        {"http://u:p:q@h/", "http://u:p%3Aq@h/", "h", "/"},
        {"http://:pass@h/", "http://:pass@h/", "h", "/"},
        {"http://user:@h/", "http://user@h/", "h", "/"},
        {"http://@h/", "http://h/", "h", "/"},
        {"http://h:0/", "http://h:0/", "h", "/"},
        {"http://h:65535/", "http://h:65535/", "h", "/"},
        {"http://h:80/", "http://h/", "h", "/"},
        {"http://h:0080/", "http://h/", "h", "/"},
        {"https://h:443/", "https://h/", "h", "/"},
        {"ws://h:443/", "ws://h:443/", "h", "/"},
        {"ftp://h:21/", "ftp://h/", "h", "/"},
        {"foo://h:80/", "foo://h:80/", "h", "/"},
        {"http://h:/", "http://h/", "h", "/"},
    });
}

TEST(Url, Paths) {
    expect_parses({
        {"http://h/a/./b/../c", "http://h/a/c", "h", "/a/c"},
        {"http://h/a/%2e%2E/b/%2e/c", "http://h/b/c", "h", "/b/c"},
        {"http://h/a/.%2e", "http://h/", "h", "/"},
        {"http://h/a/.", "http://h/a/", "h", "/a/"},
        {"http://h/../../x", "http://h/x", "h", "/x"},
        {"http://h", "http://h/", "h", "/"},
        {"http:\\\\h\\a\\b", "http://h/a/b", "h", "/a/b"},
        {"http:h/x", "http://h/x", "h", "/x"},
        {"http:///h/x", "http://h/x", "h", "/x"},
        {"http://h/a b/{x}^`\"<>", "http://h/a%20b/%7Bx%7D%5E%60%22%3C%3E", "h", "/a%20b/%7Bx%7D%5E%60%22%3C%3E"},
        {"http://h/ä%zz", "http://h/%C3%A4%zz", "h", "/%C3%A4%zz"},
    });
}

TEST(Url, QueryAndFragment) {
    struct Case {
        std::string input;
        std::string href;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    };
    const std::vector<Case> cases = {
        {"http://h/", "http://h/", std::nullopt, std::nullopt},
        {"http://h/?", "http://h/?", "", std::nullopt},
        {"http://h/#", "http://h/#", std::nullopt, ""},
        {"http://h?#", "http://h/?#", "", ""},
        {"http://h/?a=b c'd#e f`g", "http://h/?a=b%20c%27d#e%20f%60g", "a=b%20c%27d", "e%20f%60g"},
        {"foo://h/?a'b", "foo://h/?a'b", "a'b", std::nullopt},
        {"http://h/?a#b#c", "http://h/?a#b#c", "a", "b#c"},
        {"http://h/#?x", "http://h/#?x", std::nullopt, "?x"},
        {"http://h/?ü", "http://h/?%C3%BC", "%C3%BC", std::nullopt},
        {"foo:?", "foo:?", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->query, c.query);
        EXPECT_EQ(url->fragment, c.fragment);
    }
}

TEST(Url, FileUrls) {
    expect_parses({
        {"file:///C:/x/../..", "file:///C:/", "", "/C:/"},
        {"file:c|/x", "file:///c:/x", "", "/c:/x"},
        {"file://C|/x", "file:///C:/x", "", "/C:/x"},
        {"file://host/C|/x", "file://host/C:/x", "host", "/C:/x"},
        {"file://localhost/etc/hosts", "file:///etc/hosts", "", "/etc/hosts"},
        {"file://LOCAL%48OST/x", "file:///x", "", "/x"},
        {"file://host/share", "file://host/share", "host", "/share"},
        {"FILE:\\\\server\\share", "file://server/share", "server", "/share"},
        {"file:/x/./y", "file:///x/y", "", "/x/y"},
        {"file:", "file:///", "", "/"},
        {"file://1.2.3/x", "file://1.2.0.3/x", "1.2.0.3", "/x"},
    });
}

TEST(Url, NonSpecialAndOpaque) {
    expect_parses({
        {"mailto:User@Example.COM", "mailto:User@Example.COM", "", "User@Example.COM"},
        {"mailto:a b ?c", "mailto:a b%20?c", "", "a b%20"},
        {"javascript:alert(1)", "javascript:alert(1)", "", "alert(1)"},
        {"localhost:11434", "localhost:11434", "", "11434"},
        {"foo:a\x01\xc3\xa4", "foo:a%01%C3%A4", "", "a%01%C3%A4"},
        {"foo://EX%41mple.com:8080/a?b#c", "foo://EX%41mple.com:8080/a?b#c", "EX%41mple.com", "/a"},
        {"foo://ä\x01/", "foo://%C3%A4%01/", "%C3%A4%01", "/"},
        {"foo:///x", "foo:///x", "", "/x"},
        {"foo://", "foo://", "", ""},
        {"foo:/x", "foo:/x", "", "/x"},
        {"foo:/.//x", "foo:/.//x", "", "//x"},
        {"foo:/a/..//x", "foo:/.//x", "", "//x"},
        {"foo:/a\\b/../c", "foo:/c", "", "/c"},
        {"Web+Demo.1-x://h/", "web+demo.1-x://h/", "h", "/"},
    });
}

TEST(Url, WhitespaceAndControls) {
    expect_parses({
        {"  http://127.0.0.1:11434/  ", "http://127.0.0.1:11434/", "127.0.0.1", "/"},
        {std::string("\x00\x1f http://h/ \x01", 14), "http://h/", "h", "/"},
        {"ht\ttp://h\n/a\rb", "http://h/ab", "h", "/ab"},
        {"http://h/a b ", "http://h/a%20b", "h", "/a%20b"},
        {"http://h/\xc2\xa0", "http://h/%C2%A0", "h", "/%C2%A0"},
    });
}

TEST(Url, InvalidUtf8BecomesReplacementCharacters) {
    expect_parses({
        {"http://h/\xff", "http://h/%EF%BF%BD", "h", "/%EF%BF%BD"},
        {"http://h/\xe2\x82", "http://h/%EF%BF%BD", "h", "/%EF%BF%BD"},
        {"http://h/\xe2\x82" "A", "http://h/%EF%BF%BDA", "h", "/%EF%BF%BDA"},
        {"http://h/\xed\xa0\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD", "h",
         "/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        {"http://h/\xf0\x9f\x98\x80", "http://h/%F0%9F%98%80", "h", "/%F0%9F%98%80"},
        {"http://h/?\xc0#\x80", "http://h/?%EF%BF%BD#%EF%BF%BD", "h", "/"},
    });
}

TEST(Url, Failures) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "missing-scheme-non-relative-URL"},
        {"127.0.0.1:11434", "missing-scheme-non-relative-URL"},
        {"/api", "missing-scheme-non-relative-URL"},
        {"1http://h/", "missing-scheme-non-relative-URL"},
        {"ht tp://h/", "missing-scheme-non-relative-URL"},
        {"http://", "host-missing"},
        {"http://user@/", "host-missing"},
        {"http://:80/", "host-missing"},
        {"foo://:80/", "host-missing"},
        {"http://h:65536/", "port-out-of-range"},
        {"http://h:99999999999999999999/", "port-out-of-range"},
        {"http://h:1a/", "port-invalid"},
        {"http://h:-1/", "port-invalid"},
        {"http://256.0.0.1/", "IPv4-out-of-range-part"},
        {"http://1.2.65536/", "IPv4-out-of-range-part"},
        {"http://4294967296/", "IPv4-out-of-range-part"},
        {"http://1.2.3.4.5/", "IPv4-too-many-parts"},
        {"http://foo.09/", "IPv4-non-numeric-part"},
        {"http://1..2/", "IPv4-non-numeric-part"},
        {"http://[::1/", "IPv6-unclosed"},
        {"http://[:1]/", "IPv6-invalid-compression"},
        {"http://[1::2::3]/", "IPv6-multiple-compression"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "IPv6-too-many-groups"},
        {"http://[1:2]/", "IPv6-too-few-groups"},
        {"http://[1:]/", "IPv6-invalid-code-point"},
        {"http://[::1%25eth0]/", "IPv6-invalid-code-point"},
        {"http://[::1.2.3]/", "IPv4-in-IPv6-too-few-parts"},
        {"http://[::1.2.3.04]/", "IPv4-in-IPv6-invalid-code-point"},
        {"http://[::1.2.3.256]/", "IPv4-in-IPv6-out-of-range-part"},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "IPv4-in-IPv6-too-many-groups"},
        {"http://exa mple/", "domain-invalid-code-point"},
        {"http://a%25b/", "domain-invalid-code-point"},
        {"http://a<b/", "domain-invalid-code-point"},
        {"http://a%00b/", "domain-invalid-code-point"},
        {"http://a^b/", "domain-invalid-code-point"},
        {"http://a\u200db/", "domain-to-ASCII"},
        {"http://\xff/", "domain-to-ASCII"},
        {"http://%ff/", "domain-to-ASCII"},
        {"http://xn--/", "domain-to-ASCII"},
        {"http://xn--abc-/", "domain-to-ASCII"},
        {"http://\u00ad/", "domain-to-ASCII"},
        {"foo://a b/", "host-invalid-code-point"},
        {"foo://a\\b/", "host-invalid-code-point"},
        {"foo://a^b/", "host-invalid-code-point"},
        {"file://a b/x", "domain-invalid-code-point"},
        {"file://[1::2::3]/x", "IPv6-multiple-compression"},
    };
    for (const auto& [input, error] : cases) {
        SCOPED_TRACE("input: " + input);
        const auto url = parse_url(input);
        ASSERT_FALSE(url.has_value()) << url->href();
        EXPECT_EQ(url.error(), error);
    }
}

TEST(Url, HostVariants) {
    const auto host_of = [](std::string_view input) { return parse_url(input).value().host; };
    EXPECT_EQ(std::get<Ipv4Host>(host_of("http://127.1/")).address, 0x7f000001u);
    const auto [groups] = std::get<Ipv6Host>(host_of("http://[::ffff:127.0.0.1]/"));
    EXPECT_EQ(groups, (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}));
    EXPECT_EQ(std::get<DomainHost>(host_of("http://LocalHost/")).ascii, "localhost");
    EXPECT_EQ(std::get<OpaqueHost>(host_of("foo://LocalHost/")).text, "LocalHost");
    EXPECT_EQ(std::get<DomainHost>(host_of("file:///x")).ascii, "");
    EXPECT_EQ(std::get<OpaqueHost>(host_of("foo:///x")).text, "");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(host_of("mailto:x")));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(host_of("foo:/x")));

    const auto url = parse_url("http://u:p@h:8080/x").value();
    EXPECT_EQ(url.scheme, "http");
    EXPECT_EQ(url.username, "u");
    EXPECT_EQ(url.password, "p");
    EXPECT_EQ(url.port, 8080);
    EXPECT_EQ(url.path, (std::vector<std::string>{"x"}));
    EXPECT_FALSE(url.opaque_path);
    EXPECT_FALSE(parse_url("http://h:80/").value().port.has_value());
}

TEST(Url, HostSerialisers) {
    const std::vector<std::pair<std::uint32_t, std::string>> ipv4 = {
        {0, "0.0.0.0"}, {0x7f000001, "127.0.0.1"}, {0xffffffff, "255.255.255.255"}, {0x0a00ff01, "10.0.255.1"}};
    for (const auto& [address, text] : ipv4) EXPECT_EQ(serialize_ipv4(address), text);

    using Groups = std::array<std::uint16_t, 8>;
    const std::vector<std::pair<Groups, std::string>> ipv6 = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0, 1, 0, 1, 0, 1, 0, 1}, "0:1:0:1:0:1:0:1"},
        {{1, 0, 0, 1, 0, 0, 0, 1}, "1:0:0:1::1"},
        {{1, 0, 0, 1, 0, 0, 1, 1}, "1::1:0:0:1:1"},
        {{0xABCD, 0xef, 0, 0, 0, 0, 0x1000, 0xffff}, "abcd:ef::1000:ffff"},
    };
    for (const auto& [address, text] : ipv6) EXPECT_EQ(serialize_ipv6(address), text);
}

// Whatever parses must serialise to an href that parses back to itself. Every
// prefix of these inputs is tried, which also walks each state to its end.
TEST(Url, HrefRoundTripsOnEveryPrefix) {
    const std::vector<std::string> inputs = {
        "HTTP://u:p@[::ffff:1.2.3.4]:0080/a/./b/%2e%2E/c?q'x#f`g",
        "https://ü:ß@münchen.de:443\\x\\..\\y?ä#ö",
        "file://localhost/C|/a/../../b?x#y",
        "foo://EX%41mple:99/a b/../c?d e#f g",
        "foo:/.//p/..//q",
        "mailto:a b ?c #d",
        "ws://0x7f.1:8080/%zz/\xff\xe2\x82/",
    };
    int parsed = 0;
    for (const auto& input : inputs) {
        for (std::size_t length = 0; length <= input.size(); ++length) {
            const std::string prefix = input.substr(0, length);
            const auto url = parse_url(prefix);
            if (!url) continue;
            ++parsed;
            SCOPED_TRACE("input: " + prefix);
            const auto again = parse_url(url->href());
            ASSERT_TRUE(again.has_value()) << again.error();
            EXPECT_EQ(again->href(), url->href());
        }
    }
    EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace velko
