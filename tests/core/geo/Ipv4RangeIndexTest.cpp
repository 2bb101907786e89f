// The flat IPv4 table against networks nested as a database's tree holds them: the innermost
// network decides, and an address outside every network has none.
#include "Ipv4RangeIndex.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(Ipv4RangeIndex, TheInnermostNetworkDecidesAndGapsHaveNone)
{
    Ipv4RangeIndex::Builder builder;
    builder.Add(Ip(0, 0, 0, 0), Ip(0, 255, 255, 255), 7);         // from the first address
    builder.Add(Ip(10, 0, 0, 0), Ip(10, 255, 255, 255), 1);       // a /8
    builder.Add(Ip(10, 1, 0, 0), Ip(10, 1, 255, 255), 2);         // a /16 in it
    builder.Add(Ip(10, 1, 2, 0), Ip(10, 1, 2, 255), 3);           // a /24 in that
    builder.Add(Ip(10, 1, 255, 0), Ip(10, 1, 255, 255), 4);       // ending with its parent
    builder.Add(Ip(10, 2, 0, 0), Ip(10, 2, 255, 255), 1);         // the parent's own value again
    builder.Add(Ip(11, 0, 0, 0), Ip(11, 0, 0, 255), 5);           // right after the /8
    builder.Add(Ip(255, 0, 0, 0), Ip(255, 255, 255, 255), 6);     // to the last address
    builder.Add(Ip(255, 255, 255, 0), Ip(255, 255, 255, 255), 8); // both end there
    const Ipv4RangeIndex index = builder.Finish();

    const struct
    {
        std::uint32_t address;
        std::uint32_t value;
    } cases[] = {
        {Ip(0, 0, 0, 0), 7},         {Ip(0, 255, 255, 255), 7},   {Ip(1, 0, 0, 0), 0},
        {Ip(9, 255, 255, 255), 0},   {Ip(10, 0, 0, 0), 1},        {Ip(10, 0, 255, 255), 1},
        {Ip(10, 1, 0, 0), 2},        {Ip(10, 1, 1, 255), 2},      {Ip(10, 1, 2, 0), 3},
        {Ip(10, 1, 2, 255), 3},      {Ip(10, 1, 3, 0), 2},        {Ip(10, 1, 254, 255), 2},
        {Ip(10, 1, 255, 0), 4},      {Ip(10, 1, 255, 255), 4},    {Ip(10, 2, 0, 0), 1},
        {Ip(10, 255, 255, 255), 1},  {Ip(11, 0, 0, 0), 5},        {Ip(11, 0, 0, 255), 5},
        {Ip(11, 0, 1, 0), 0},        {Ip(254, 255, 255, 255), 0}, {Ip(255, 0, 0, 0), 6},
        {Ip(255, 255, 254, 255), 6}, {Ip(255, 255, 255, 0), 8},   {Ip(255, 255, 255, 255), 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(index.Find(c.address), c.value) << std::hex << c.address;
    // 10.1.0.0/16 around 10.1.2.0/24 and 10.2.0.0/16 beside it are one range each way.
    EXPECT_LE(index.RangeCount(), 12u);
}

TEST(Ipv4RangeIndex, NoNetworksMeansNothingIsKnown)
{
    const Ipv4RangeIndex index = Ipv4RangeIndex::Builder().Finish();
    EXPECT_EQ(index.Find(0), Ipv4RangeIndex::kNone);
    EXPECT_EQ(index.Find(0xFFFFFFFFu), Ipv4RangeIndex::kNone);
}

} // namespace
