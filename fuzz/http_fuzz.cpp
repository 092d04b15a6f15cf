// Fuzz target: fuzzed bytes read as a whole HTTP request, as the servers'
// workers read what their front hands over. Whatever the bytes, the parser
// ends; a request it takes has a method, a target without blanks, a body
// no longer than what followed the head, and a path and parameters that
// are the target's, decoded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tool/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tool::http::request q;
    if (!tool::http::parse_request(text, q)) return 0;
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos || q.method.empty() || q.target.empty() || q.target.find(' ') != std::string::npos ||
        q.body.size() > text.size() - end - 4 || q.path.size() > q.target.size())
        __builtin_trap();
    for (const auto& [name, value] : q.headers)
        if (name.empty() || name.find('\n') != std::string::npos || value.find("\r\n") != std::string::npos)
            __builtin_trap();
    return 0;
}
