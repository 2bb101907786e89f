// The check history: the order it gives a check, how records age, its bounds, a damaged file.
#include "CheckHistoryFile.h"
#include "CheckOrder.h"
#include "ConfigHome.h"

#include <fstream>

using namespace userconfig;

namespace {

constexpr UnixSeconds kNow = 1'800'000'000;
constexpr UnixSeconds kHour = 3600;
constexpr UnixSeconds kDay = 24 * kHour;

ProxyEntry Entry(std::string host, std::uint16_t port)
{
    ProxyEntry entry;
    entry.host = std::move(host);
    entry.port = port;
    return entry;
}

CheckResult Result(std::size_t index, CheckFailure failure)
{
    CheckResult result = FailedCheck(index, failure);
    if (result.Working())
        result.latencyMs = 100;
    return result;
}

std::vector<std::string> Hosts(const std::vector<ProxyEntry>& entries,
                               const std::vector<std::size_t>& order)
{
    std::vector<std::string> hosts;
    for (std::size_t index : order)
        hosts.push_back(entries[index].host);
    return hosts;
}

} // namespace

// Worked within the day or in the gateway's pool: first. Failed in every check of the day:
// last. Unknown, or known only from longer ago: between. The list's order within each group.
TEST(CheckOrder, KnownGoodFirstKnownDeadLastTheListsOrderWithin)
{
    const std::vector<ProxyEntry> entries = {
        Entry("10.0.0.1", 80), // failed an hour ago, worked 2 hours ago: good
        Entry("10.0.0.2", 80), // never checked
        Entry("10.0.0.3", 80), // failed twice today, never worked: dead
        Entry("10.0.0.4", 80), // worked 25 hours ago, failed 23 hours ago: dead
        Entry("10.0.0.5", 80), // in the pool (as SOCKS5): good
        Entry("10.0.0.6", 80), // worked 23 hours ago: good
        Entry("10.0.0.7", 80), // failed 25 hours ago: aged, unknown again
        Entry("10.0.0.3", 81), // another port of a dead host: unknown
        Entry("10.0.0.8", 80), // worked, but as another listed type: unknown here
    };
    CheckHistory history;
    const auto at = [&](std::size_t i, CheckFailure failure, UnixSeconds when,
                        ProxyProtocol protocol = ProxyProtocol::Http) {
        history.Record(protocol, entries[i], Result(i, failure), when);
    };
    at(0, CheckFailure::None, kNow - 2 * kHour);
    at(0, CheckFailure::Timeout, kNow - kHour);
    at(2, CheckFailure::Refused, kNow - 5 * kHour);
    at(2, CheckFailure::Timeout, kNow - kHour);
    at(3, CheckFailure::None, kNow - 25 * kHour);
    at(3, CheckFailure::Timeout, kNow - 23 * kHour);
    at(5, CheckFailure::None, kNow - 23 * kHour);
    at(6, CheckFailure::Refused, kNow - 25 * kHour);
    at(8, CheckFailure::None, kNow - kHour, ProxyProtocol::Socks4);
    GatewayUpstream pooled;
    pooled.protocol = ProxyProtocol::Socks5;
    pooled.entry = Entry("10.0.0.5", 80);

    const std::vector<std::size_t> order =
        CheckOrder(entries, ProxyProtocol::Http, history, {pooled}, kNow);
    EXPECT_EQ(Hosts(entries, order),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.5", "10.0.0.6", "10.0.0.2", "10.0.0.7",
                                        "10.0.0.3", "10.0.0.8", "10.0.0.3", "10.0.0.4"}));
    EXPECT_EQ(order[4], 6u);
    EXPECT_EQ(order[5], 7u) << "port 81 of the dead host is unknown";
    EXPECT_EQ(order[7], 2u);

    // Nothing known: the list's own order.
    const std::vector<std::size_t> plain = CheckOrder(entries, ProxyProtocol::Socks5, {}, {}, kNow);
    for (std::size_t i = 0; i < plain.size(); ++i)
        EXPECT_EQ(plain[i], i);
}

// A failure on this side says nothing of the proxy and is not recorded; credentials are never
// written; what is written reads back the same.
TEST(CheckHistory, RecordsWhatTheProxyAnsweredAndReadsBackWhatItWrote)
{
    CheckHistory history;
    ProxyEntry secret = Entry("2001:db8::1", 1080);
    secret.user = "alice";
    secret.password = "s3cret";
    history.Record(ProxyProtocol::Socks5, secret, Result(0, CheckFailure::None), kNow - 10);
    history.Record(ProxyProtocol::Socks5, secret, Result(0, CheckFailure::Timeout), kNow);
    history.Record(ProxyProtocol::Http, Entry("10.0.0.1", 80),
                   Result(0, CheckFailure::NetworkError), kNow);
    history.Record(ProxyProtocol::Http, Entry("10.0.0.2", 80),
                   Result(0, CheckFailure::NoNetworkModule), kNow);
    EXPECT_EQ(history.Size(), 1u);

    const std::string bytes = history.ToBytes(kNow);
    EXPECT_EQ(bytes.find("alice"), std::string::npos);
    EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
    CheckHistory read;
    ASSERT_TRUE(read.ReadBytes(bytes)) << bytes;
    const CheckRecord* record = read.Find(ProxyProtocol::Socks5, "2001:db8::1", 1080);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->lastChecked, kNow);
    EXPECT_EQ(record->lastWorked, kNow - 10);
    EXPECT_EQ(record->lastFailure, CheckFailure::Timeout);
    EXPECT_EQ(read.Find(ProxyProtocol::Socks4, "2001:db8::1", 1080), nullptr);
    EXPECT_EQ(read.ToBytes(kNow), bytes);
}

// Records of the last 30 days only; beyond 4 MiB the least recently checked go first.
TEST(CheckHistory, KeepsThirtyDaysAndAtMostFourMebibytes)
{
    CheckHistory history;
    history.Record(ProxyProtocol::Http, Entry("10.0.0.1", 80), Result(0, CheckFailure::None),
                   kNow - 31 * kDay);
    history.Record(ProxyProtocol::Http, Entry("10.0.0.2", 80), Result(0, CheckFailure::None),
                   kNow - 29 * kDay);
    CheckHistory read;
    ASSERT_TRUE(read.ReadBytes(history.ToBytes(kNow)));
    EXPECT_EQ(read.Find(ProxyProtocol::Http, "10.0.0.1", 80), nullptr);
    EXPECT_NE(read.Find(ProxyProtocol::Http, "10.0.0.2", 80), nullptr);

    // 150,000 records of about 45 bytes: more than the cap holds.
    CheckHistory big;
    constexpr std::size_t kMany = 150'000;
    for (std::size_t i = 0; i < kMany; ++i) {
        const std::string host = "10." + std::to_string(i / 65536) + "." +
                                 std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        big.Record(ProxyProtocol::Socks5, Entry(host, 1080), Result(i, CheckFailure::Refused),
                   kNow - UnixSeconds(kMany - i)); // the later, the more recent
    }
    const std::string bytes = big.ToBytes(kNow);
    EXPECT_LE(bytes.size(), CheckHistory::kMaxBytes);
    EXPECT_GT(bytes.size(), CheckHistory::kMaxBytes - 100);
    ASSERT_TRUE(read.ReadBytes(bytes));
    EXPECT_LT(read.Size(), kMany);
    EXPECT_NE(read.Find(ProxyProtocol::Socks5, "10.2.73.239", 1080), nullptr) << "the newest";
    EXPECT_EQ(read.Find(ProxyProtocol::Socks5, "10.0.0.0", 1080), nullptr) << "the oldest";
}

using CheckHistoryFileTest = ConfigHome;

// A damaged file is set aside and the history starts afresh; the next results are written to a
// new file beside it.
TEST_F(CheckHistoryFileTest, ADamagedFileIsSetAsideAndStartedAfresh)
{
    const std::filesystem::path path = Root() / "state" / "check-history.txt";
    std::filesystem::create_directories(path.parent_path());
    const std::vector<std::string> damaged = {
        "not a history\n",
        "# quillbox check history 1\nhttp 10.0.0.1 80 1800000000 0 0\nhttp 10.0.0.2 80 18",
        "# quillbox check history 1\nhttp 10.0.0.1 99999 1800000000 0 0\n",
        "# quillbox check history 1\nftp 10.0.0.1 21 1800000000 0 0\n",
        "# quillbox check history 1\nhttp 10.0.0.1 80 1800000000 0 42\n",
        std::string("\0\0\0\0", 4),
    };
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(bytes);
        std::ofstream(path, std::ios::binary) << bytes;
        CheckHistory history;
        std::string note;
        ASSERT_TRUE(LoadCheckHistory(path, history, note));
        EXPECT_EQ(history.Size(), 0u);
        EXPECT_NE(note.find("已损坏"), std::string::npos) << note;
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(ReadBytes(path.string() + ".damaged"), bytes);

        std::string error;
        ASSERT_TRUE(RecordCheckResults(path, ProxyProtocol::Http, {Entry("10.0.0.9", 8080)},
                                       {Result(0, CheckFailure::None)}, kNow, error));
        ASSERT_TRUE(LoadCheckHistory(path, history, note)) << note;
        EXPECT_NE(history.Find(ProxyProtocol::Http, "10.0.0.9", 8080), nullptr);
        EXPECT_EQ(history.Size(), 1u);
        std::filesystem::remove(path);
    }
}

// Each check adds to what the file holds: results of other lists and earlier checks stay.
TEST_F(CheckHistoryFileTest, EachCheckAddsToTheFile)
{
    const std::filesystem::path path = Root() / "state" / "check-history.txt";
    std::string error;
    ASSERT_TRUE(RecordCheckResults(path, ProxyProtocol::Http,
                                   {Entry("10.0.0.1", 80), Entry("10.0.0.2", 80)},
                                   {Result(1, CheckFailure::Refused)}, kNow - kHour, error))
        << error;
    ASSERT_TRUE(RecordCheckResults(path, ProxyProtocol::Socks5, {Entry("10.0.0.1", 80)},
                                   {Result(0, CheckFailure::None)}, kNow, error))
        << error;
    CheckHistory history;
    ASSERT_TRUE(LoadCheckHistory(path, history, error)) << error;
    EXPECT_EQ(history.Size(), 2u);
    EXPECT_EQ(history.Find(ProxyProtocol::Http, "10.0.0.1", 80), nullptr) << "never answered";
    ASSERT_NE(history.Find(ProxyProtocol::Http, "10.0.0.2", 80), nullptr);
    EXPECT_EQ(history.Find(ProxyProtocol::Http, "10.0.0.2", 80)->lastChecked, kNow - kHour);
    EXPECT_EQ(history.Find(ProxyProtocol::Socks5, "10.0.0.1", 80)->lastWorked, kNow);
}
