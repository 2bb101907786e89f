/*
 * Gives a target its way: the route table is asked first, and only its Resolve answer leads to a
 * lookup, whose addresses go back to the table to be kept and judged.
 */
#include "Router.h"

std::vector<routing::IpAddress> AddressesOf(const tcp::resolver::results_type& results)
{
    std::vector<routing::IpAddress> addresses;
    for (const auto& entry : results) {
        const asio::ip::address address = entry.endpoint().address();
        routing::IpAddress ip;
        if (address.is_v4()) {
            ip = routing::IpAddress::FromV4(address.to_v4().to_uint());
        } else {
            const auto bytes = address.to_v6().to_bytes();
            std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
            ip.v4 = address.to_v6().is_v4_mapped();
        }
        // Repeats are dropped and the order stays: A, B, A gives A, B. The table judges a name by
        // its front address, so sorting here could change its way.
        if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end())
            addresses.push_back(ip);
    }
    return addresses;
}

Task<RouteTable::Way> RouteOf(RouteTable& table, const Target& target,
                              std::chrono::milliseconds deadline)
{
    const RouteTable::Way way = table.Decide(target);
    if (way != RouteTable::Way::Resolve)
        co_return way;
    tcp::resolver resolver(co_await asio::this_coro::executor);
    Deadline expiry(resolver.get_executor(), deadline, [&] { resolver.cancel(); });
    asio::error_code ec;
    const auto results = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                         tcp::resolver::numeric_service, Into(ec));
    // An error, a cancelled lookup included, becomes an empty list: the table keeps that for its
    // shorter failure lifetime and answers Pool.
    co_return table.Resolved(target.host,
                             ec ? std::vector<routing::IpAddress>{} : AddressesOf(results));
}
