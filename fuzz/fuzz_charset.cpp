// The charset choice and decoding: the input's first line is the Content-Type header, the rest
// the body. Never crashes; bytes that decode one to one never lose or gain characters.
#include "Charset.h"
#include "FuzzInput.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = fuzzinput::AsBytes(data, size);
    const std::size_t eol = input.find('\n');
    const std::string_view contentType =
        eol == std::string_view::npos ? std::string_view{} : input.substr(0, eol);
    const std::string_view body = eol == std::string_view::npos ? input : input.substr(eol + 1);

    (void)DecodeBody(body, contentType);

    // Without a code page every byte is one character.
    if (charset::Decode(body, std::nullopt).size() != body.size()) {
        std::fprintf(stderr, "Decode without a code page changed the length\n");
        std::abort();
    }
    return 0;
}
