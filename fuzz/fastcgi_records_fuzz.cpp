// The FastCGI record reader and the name-value pair decoder over any bytes a web server could
// send, cut into reads anywhere, and the records the program builds read back; a plain request a
// worker finds at the head of the bytes is the one the hub's reader takes from the same bytes
// (what a worker gives the hub with a connection).
//
// Input: a control byte (bits 0-2: the parameter limit, 64 << n bytes; bits 3-7: how many times
// the stream is sent over, so that the reader's buffer fills and moves), a byte choosing the read
// sizes (from single bytes up), then the bytes of the connection.
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fastcgi/fastcgi_connection.hpp"
#include "fastcgi/fastcgi_records.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace dossierxml::fastcgi;
using dossierxml::fuzz::require;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(const ParamList& list) {
    Pairs pairs;
    for (std::size_t i = 0; i < list.size(); ++i)
        pairs.emplace_back(list[i].first, list[i].second);
    return pairs;
}

// A decoded list holds exactly its bytes, and encoding its pairs decodes to the same pairs.
void check_pairs(const ParamList& list, std::size_t limit) {
    require(list.byte_count() <= limit, "the parameters stay within their limit");
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto [name, value] = list[i];
        bytes +=
            name.size() + value.size() + (name.size() < 128 ? 1 : 4) + (value.size() < 128 ? 1 : 4);
    }
    require(bytes <= list.byte_count(), "the pairs fit in the bytes that brought them");
    const Pairs pairs = pairs_of(list);
    require(pairs_of(decode_pairs(encode_pairs(pairs))) == pairs, "pairs survive a round trip");
}

// What the program would send on a stream reads back as it was.
void check_stream(std::string_view bytes) {
    OutgoingRecords out;
    out.add_stream(RecordType::Stdout, 7, bytes);
    out.end_stream(RecordType::Stdout, 7);
    std::string wire;
    for (const std::string_view piece : out.pieces())
        wire += piece;
    require(wire.size() == out.byte_count() && wire.size() % 8 == 0, "records of whole 8 bytes");
    RecordReader reader;
    std::string back;
    std::size_t at = 0;
    bool ended = false;
    while (!ended) {
        while (const auto record = reader.next()) {
            require(record->type == 6 && record->request_id == 7, "the stream's own records");
            back += record->content;
            ended = record->content.empty();
        }
        if (ended)
            break;
        require(at < wire.size(), "the stream ends with its empty record");
        const std::span<char> room = reader.room();
        const std::size_t n = std::min(room.size(), wire.size() - at);
        std::copy_n(wire.data() + at, n, room.data());
        reader.received(n);
        at += n;
    }
    require(back == bytes, "a stream reads back as written", bytes);
}

// The hub's reader, given `bytes` as a worker gives them with a connection (nothing more arrives
// on it), takes the request `plain` found at their head: the same id, flag and parameters.
void check_hub_takes(std::string_view bytes, const PlainRequest& plain, std::size_t limit) {
    if (bytes.size() > RecordReader::kBufferSize)
        return;
    // One connection for every input, of which the web server's end never writes.
    static const int fd = [] {
        int ends[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends);
        return ends[0];
    }();
    dossierxml::ConnectionLimits limits;
    limits.max_params = limit;
    limits.may_wait_to_write = false;
    dossierxml::FastCgiConnection connection(fd, limits);
    require(connection.add_arrived(bytes), "the bytes fit in the hub's reader");
    std::optional<dossierxml::FastCgiRequest> taken;
    const auto end = connection.take_arrived(taken, nullptr);
    require(!end && taken.has_value(), "the hub's reader takes the worker's plain request");
    require(taken->id() == plain.id && taken->keep_connection() == plain.keep_connection &&
                pairs_of(taken->params()) == pairs_of(plain.params),
            "the hub's reader and the worker's read the same request");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const std::size_t limit = std::size_t{64} << (data[0] & 7);
    const int sends = 1 + (data[0] >> 3);
    const std::string_view once(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string stream;
    for (int i = 0; i < sends; ++i)
        stream += once;
    // Reads of any size, but no more than a few hundred of them per input.
    const std::size_t step = 1 + std::size_t{data[1]} * 37 + stream.size() / 256;

    // A whole plain request at the head of the bytes, as a worker takes one from the connection
    // it keeps: within the bytes, its parameters within the limit, and every shorter cut of the
    // bytes holds none.
    if (const auto plain = plain_request(stream, limit)) {
        require(plain->length >= 3 * kHeaderSize + 8 && plain->length <= stream.size(),
                "a plain request lies within the bytes");
        check_pairs(plain->params, limit);
        require(!plain_request(std::string_view(stream).substr(0, plain->length - 1), limit),
                "a plain request needs its last byte");
        const auto again = plain_request(std::string_view(stream).substr(0, plain->length), limit);
        require(again && again->length == plain->length && again->id == plain->id,
                "a plain request reads the same without what follows it");
        check_hub_takes(std::string_view(stream).substr(0, plain->length), *plain, limit);
    }

    RecordReader reader;
    std::optional<PairDecoder> params;
    std::size_t fed = 0;
    std::size_t consumed = 0;  // where the next record starts in the stream
    try {
        for (;;) {
            while (const auto record = reader.next()) {
                require(record->content.size() <= kMaxContent, "content within 65535 bytes");
                require(record->content == std::string_view(stream).substr(consumed + kHeaderSize,
                                                                           record->content.size()),
                        "a record's content is the bytes behind its header");
                consumed += kHeaderSize + record->content.size() +
                            static_cast<std::uint8_t>(stream[consumed + 6]);
                if (record->type == static_cast<std::uint8_t>(RecordType::Params)) {
                    if (!params)
                        params.emplace(limit);
                    try {
                        if (record->content.empty()) {
                            check_pairs(params->finish(), limit);
                            params.reset();
                        } else {
                            params->add(record->content);
                            require(params->held() <= limit,
                                    "the memory of the parameters so far stays within the limit");
                        }
                    } catch (const ProtocolError&) {
                        params.reset();  // that request's connection would end here
                    }
                } else if (record->type == static_cast<std::uint8_t>(RecordType::GetValues)) {
                    try {
                        check_pairs(decode_pairs(record->content), record->content.size());
                    } catch (const ProtocolError&) {
                    }
                } else if (record->type == static_cast<std::uint8_t>(RecordType::Stdin)) {
                    check_stream(record->content);
                }
            }
            require(consumed <= fed, "no record is given before its bytes arrived");
            require(reader.held() == fed - consumed,
                    "the reader holds the bytes arrived and not given out, no more");
            if (fed == stream.size())
                break;
            const std::span<char> room = reader.room();
            require(!room.empty(), "there is always room for the next bytes");
            const std::size_t n = std::min({step, room.size(), stream.size() - fed});
            std::copy_n(stream.data() + fed, n, room.data());
            reader.received(n);
            fed += n;
        }
        require(reader.empty() == (consumed == stream.size()), "what is held is what is left");
    } catch (const ProtocolError&) {
        // A record of another version: the connection would be closed here.
    }
    return 0;
}
