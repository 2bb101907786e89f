#include "Ipv4RangeIndex.h"

#include <algorithm>

void Ipv4RangeIndex::Builder::Mark(std::uint64_t start, std::uint32_t value)
{
    if (start > 0xFFFFFFFFu)
        return; // the end of the address space: nothing follows
    const auto at = static_cast<std::uint32_t>(start);
    if (!starts_.empty() && starts_.back() == at) {
        values_.back() = value; // a network starting where another did overrides it
        return;
    }
    starts_.push_back(at);
    values_.push_back(value);
}

// Networks that end before `address` give their addresses after them back to their parent.
void Ipv4RangeIndex::Builder::CloseBefore(std::uint64_t address)
{
    while (!open_.empty() && open_.back().last < address) {
        const std::uint64_t after = open_.back().last + 1;
        open_.pop_back();
        Mark(after, open_.empty() ? kNone : open_.back().value);
    }
}

void Ipv4RangeIndex::Builder::Add(std::uint32_t first, std::uint32_t last, std::uint32_t value)
{
    CloseBefore(first);
    Mark(first, value);
    open_.push_back({last, value});
}

Ipv4RangeIndex Ipv4RangeIndex::Builder::Finish()
{
    CloseBefore(std::uint64_t{1} << 33);
    // Neighbours of the same value become one range; the first starts at 0.
    std::vector<std::uint32_t> starts;
    Ipv4RangeIndex index;
    starts.reserve(starts_.size() + 1);
    index.values_.reserve(starts_.size() + 1);
    if (starts_.empty() || starts_.front() != 0) {
        starts.push_back(0);
        index.values_.push_back(kNone);
    }
    for (std::size_t i = 0; i < starts_.size(); ++i) {
        if (!index.values_.empty() && index.values_.back() == values_[i])
            continue;
        starts.push_back(starts_[i]);
        index.values_.push_back(values_[i]);
    }
    *this = Builder();
    index.values_.shrink_to_fit();
    index.lows_.reserve(starts.size());
    index.blockFirst_.assign(kBlocks + 1, static_cast<std::uint32_t>(starts.size()));
    std::size_t block = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        while (block <= (starts[i] >> 16))
            index.blockFirst_[block++] = static_cast<std::uint32_t>(i);
        index.lows_.push_back(static_cast<std::uint16_t>(starts[i] & 0xFFFF));
    }
    return index;
}

std::uint32_t Ipv4RangeIndex::Find(std::uint32_t address) const
{
    if (values_.empty())
        return kNone;
    const std::size_t block = address >> 16;
    const auto first = lows_.begin() + blockFirst_[block];
    const auto end = lows_.begin() + blockFirst_[block + 1];
    // The last range starting in this block at or before the address; none: the one running on
    // from an earlier block (range 0 starts at 0, so there always is one).
    const auto after = std::upper_bound(first, end, static_cast<std::uint16_t>(address & 0xFFFF));
    return values_[static_cast<std::size_t>(after - lows_.begin()) - 1];
}

std::size_t Ipv4RangeIndex::MemoryBytes() const
{
    return blockFirst_.capacity() * sizeof(std::uint32_t) +
           lows_.capacity() * sizeof(std::uint16_t) + values_.capacity() * sizeof(std::uint32_t);
}
