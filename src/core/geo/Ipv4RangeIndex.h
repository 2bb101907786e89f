// IPv4 addresses to a value, from a database's networks, in a flat sorted table of ranges (about
// 6 bytes each) found through a table of the 65,536 /16 blocks: a lookup reads the block's entry
// and binary-searches the few ranges starting in that block, where a walk down the database's bit
// tree costs microseconds of cache misses per address. No libloc here.
#pragma once

#include <cstdint>
#include <vector>

class Ipv4RangeIndex
{
public:
    static constexpr std::uint32_t kNone = 0; // the value of addresses no network holds

    // Collects the networks in the order a depth-first walk of the tree gives them: by first
    // address, an enclosing network before those it holds. A held network's value wins over its
    // parent's for its own addresses. value != kNone.
    class Builder
    {
    public:
        void Add(std::uint32_t first, std::uint32_t last, std::uint32_t value);
        Ipv4RangeIndex Finish();

    private:
        struct Open
        {
            std::uint64_t last;
            std::uint32_t value;
        };
        void Mark(std::uint64_t start, std::uint32_t value);
        void CloseBefore(std::uint64_t address);

        std::vector<Open> open_;
        std::vector<std::uint32_t> starts_;
        std::vector<std::uint32_t> values_;
    };

    // The value of the innermost network holding the address, or kNone.
    std::uint32_t Find(std::uint32_t address) const;

    std::size_t RangeCount() const { return values_.size(); }
    std::size_t MemoryBytes() const;

private:
    static constexpr std::size_t kBlocks = 65536;
    // Range i starts at the low 16 bits lows_[i] of the block whose span in blockFirst_ holds i,
    // and its value holds up to the next range's start. Range 0 starts at address 0.
    std::vector<std::uint32_t> blockFirst_; // 65,537 entries: block b's ranges are
                                            // [blockFirst_[b], blockFirst_[b + 1])
    std::vector<std::uint16_t> lows_;
    std::vector<std::uint32_t> values_;
};
