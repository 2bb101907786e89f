#include "JudgeVerdict.h"

#include <gtest/gtest.h>

namespace {

std::string Httpbin(std::string_view headers, std::string_view origin)
{
    return "{\n  \"args\": {}, \n  \"headers\": {\n" + std::string(headers) +
           "    \"Host\": \"judge.example\"\n  }, \n  \"origin\": \"" + std::string(origin) +
           "\", \n  \"url\": \"http://judge.example/get\"\n}\n";
}

TEST(JudgeVerdict, ReadsBothShapesOfJudge)
{
    const struct
    {
        const char* name;
        std::string answer;
        const char* own;
        const char* exit;
        Anonymity anonymity;
    } cases[] = {
        {"JsonElite", Httpbin("    \"Accept\": \"*/*\", \n", "198.51.100.7"), "203.0.113.5",
         "198.51.100.7", Anonymity::Elite},
        {"JsonVia",
         Httpbin("    \"Via\": \"1.1 tinyproxy (tinyproxy/1.11.1)\", \n", "198.51.100.7"),
         "203.0.113.5", "198.51.100.7", Anonymity::Anonymous},
        {"JsonForwardedFor", Httpbin("    \"x-forwarded-for\": \"10.0.0.1\", \n", "198.51.100.7"),
         "203.0.113.5", "198.51.100.7", Anonymity::Anonymous},
        // httpbin lists the forwarded-for chain first; the exit is the last one.
        {"JsonOriginChain", Httpbin("", "203.0.113.5, 198.51.100.7"), "203.0.113.5", "198.51.100.7",
         Anonymity::Transparent},
        {"JsonOwnInAHeader", Httpbin("    \"X-Tinyproxy\": \"203.0.113.5\", \n", "198.51.100.7"),
         "203.0.113.5", "198.51.100.7", Anonymity::Transparent},
        {"JsonLongerAddressIsNotOwn", Httpbin("    \"X-Id\": \"203.0.113.55\", \n", "198.51.100.7"),
         "203.0.113.5", "198.51.100.7", Anonymity::Elite},
        // A header's value that merely mentions a proxy header's name is no proxy header.
        {"JsonValueMentionsVia", Httpbin("    \"User-Agent\": \"via: me\", \n", "198.51.100.7"),
         "203.0.113.5", "198.51.100.7", Anonymity::Elite},
        {"LinesElite",
         "<pre>\nREMOTE_ADDR = 198.51.100.7\nREMOTE_PORT = 51234\nHTTP_HOST = judge.example\n"
         "HTTP_ACCEPT = */*\n</pre>\n",
         "203.0.113.5", "198.51.100.7", Anonymity::Elite},
        {"LinesVia", "REMOTE_ADDR = 198.51.100.7\nHTTP_VIA = 1.1 squid\n", "203.0.113.5",
         "198.51.100.7", Anonymity::Anonymous},
        {"LinesProxyConnection", "REMOTE_ADDR = 198.51.100.7\r\nHTTP_PROXY_CONNECTION = close\r\n",
         "203.0.113.5", "198.51.100.7", Anonymity::Anonymous},
        {"LinesForwardedForOwn", "REMOTE_ADDR = 198.51.100.7\nHTTP_X_FORWARDED_FOR = 203.0.113.5\n",
         "203.0.113.5", "198.51.100.7", Anonymity::Transparent},
        {"Ipv6", Httpbin("", "2001:db8::7"), "2001:db8::5", "2001:db8::7", Anonymity::Elite},
        // No judge's answer (a captive portal, a proxy's own page): nothing can be said.
        {"NoOrigin", "<html><body>Welcome</body></html>", "203.0.113.5", "", Anonymity::Unknown},
        {"OwnUnknown", Httpbin("", "198.51.100.7"), "", "198.51.100.7", Anonymity::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JudgeEcho echo = ReadJudgeEcho(c.answer);
        EXPECT_EQ(echo.origin, c.exit);
        EXPECT_EQ(JudgeAnonymity(c.answer, echo, c.own), c.anonymity);
    }
}

TEST(JudgeVerdict, AnAddressCountsOnlyWhole)
{
    EXPECT_TRUE(ContainsAddress("for=127.0.0.1:5000", "127.0.0.1"));
    EXPECT_TRUE(ContainsAddress("::ffff:127.0.0.1", "127.0.0.1"));
    EXPECT_FALSE(ContainsAddress("127.0.0.12", "127.0.0.1"));
    EXPECT_FALSE(ContainsAddress("1127.0.0.1", "127.0.0.1"));
    EXPECT_FALSE(ContainsAddress("2001:db8::55", "2001:db8::5"));
    EXPECT_FALSE(ContainsAddress("anything", ""));
}

} // namespace
