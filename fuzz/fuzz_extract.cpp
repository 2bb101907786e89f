// The list cleanup on any text: never crashes, and the one-pass replacements agree with the
// replacements applied one after the other wherever the one-pass form claims to apply.
#include "ExtractProxyList.h"
#include "FuzzInput.h"
#include "ListReplacements.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::u16string text = fuzzinput::AsText(data, size);
    (void)ExtractProxyList(text);

    if (const auto onePass = listreplacements::InOnePass(text)) {
        if (*onePass != listreplacements::InOrder(text)) {
            std::fprintf(stderr, "InOnePass and InOrder differ on a %zu-unit text\n", text.size());
            std::abort();
        }
    }
    return 0;
}
