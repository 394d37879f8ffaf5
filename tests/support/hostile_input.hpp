#pragma once

// Hostile input built inside the tests, small to send and large (or deep) once read: a gzip
// stream of zeros, JSON nested in a loop, and the process's peak resident size to hold the
// reader to its limits.

#include <cstddef>
#include <string>

namespace testing_support {

// A gzip stream (zlib, best compression) that decodes to that many zero bytes; about 1 KB per MB.
std::string gzip_of_zeros(std::size_t decoded_size);

// A JSON value nested that deep around 1: "[[[1]]]" or {"a":{"a":1}}.
std::string nested_json(std::size_t depth, bool objects);

// The peak resident size of the process so far (getrusage), in bytes.
std::size_t peak_rss_bytes();

}
