#pragma once
// The one part of a body that a Range header asks for. Only a single range of bytes is served;
// anything else (several ranges, another unit, a value that does not parse, a last byte before
// the first) is answered with the whole body, as a server may. A range that starts past the end
// (or a suffix of none, or any range of an empty body) cannot be served: 416.
#include <cstdint>
#include <string_view>

namespace QELMP::Server {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

enum class RangeAnswer { Whole, Part, Unsatisfiable };

// For a body of `size` bytes; `part` is set when the answer is Part.
RangeAnswer byte_range_of(std::string_view header, std::uint64_t size, ByteRange& part);

}  // namespace QELMP::Server
