/*
 * Builds test inputs that are small to send but large once decoded, and reads the process's peak
 * memory so a test can check that a reader stayed within its limits. gzip_of_zeros streams zeros
 * through zlib in 1 MiB chunks, nested_json writes its openers and then its closers, and
 * peak_rss_bytes reads the platform's counter.
 */
#include "support/hostile_input.hpp"

#include <zlib.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <stdexcept>
#include <vector>

namespace testing_support {

std::string gzip_of_zeros(std::size_t decoded_size)
{
    z_stream stream{};
    // 15 + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::vector<unsigned char> zeros(1 << 20, 0);
    std::vector<unsigned char> out(1 << 16);
    std::string gzip;
    // Z_FINISH goes only with the chunk that empties left: 3 MiB gives three 1 MiB chunks and the
    // third one finishes. A size of 0 still runs once and finishes an empty stream.
    std::size_t left = decoded_size;
    int flush = Z_NO_FLUSH;
    do {
        std::size_t take = std::min(left, zeros.size());
        left -= take;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = zeros.data();
        stream.avail_in = static_cast<uInt>(take);
        // deflate is drained until it leaves room in out, because a full out buffer means more
        // output may still be pending.
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            gzip.append(reinterpret_cast<char const*>(out.data()), out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
    return gzip;
}

std::string nested_json(std::size_t depth, bool objects)
{
    std::string text;
    // Each object level costs 6 characters, five for {"a": and one for its closing brace, plus one
    // for the 1.
    text.reserve(depth * 6 + 1);
    for (std::size_t i = 0; i < depth; ++i)
        text += objects ? "{\"a\":" : "[";
    text += '1';
    for (std::size_t i = 0; i < depth; ++i)
        text += objects ? '}' : ']';
    return text;
}

std::size_t peak_rss_bytes()
{
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PeakWorkingSetSize;
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is taken as kilobytes here, hence the factor of 1024.
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
#endif
}

}
