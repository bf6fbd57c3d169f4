/*
 * Turns the bytes of a connection into records and name-value pairs, and builds the records sent
 * back. Incoming bytes are written into RecordReader::room(), counted by received() and cut up by
 * next() until it gives nothing; PairDecoder gathers pairs into a ParamList. plain_request walks
 * bytes already held in one pass, with the same read_header and PairDecoder, so both ways agree on
 * where a record ends. Replies start from record_header, and OutgoingRecords lines them up as
 * pieces to write in order. Numbers wider than a byte travel high byte first.
 */
#include "fastcgi/fastcgi_records.hpp"

#include <algorithm>
#include <cstring>

#include "util/invariant.hpp"

namespace dossierxml::fastcgi {
namespace {

// A stream's records carry this much at most: the greatest content that needs no padding.
constexpr std::size_t kStreamPiece = kMaxContent / 8 * 8;
// 4-byte lengths of name-value pairs stop below 2^31: the high bit only marks the long form.
constexpr std::size_t kMaxPairLength = 0x7fffffff;
// Padding pieces point here, so it must outlive every OutgoingRecords. padding_for gives at most
// 7, which these 8 bytes cover.
constexpr char kZeros[8] = {};

// Plain char may be signed: without the cast, a byte such as 0x80 would widen to a negative number
// and spoil the shifts and comparisons below.
std::uint8_t byte_at(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]);
}

// The length of a name or value at `at` (1 byte below 128, else 4 bytes with the high bit set),
// moving `at` past it; nothing, and `at` unchanged, while its bytes have not all arrived.
std::optional<std::size_t> read_length(std::string_view bytes, std::size_t& at) {
    if (at >= bytes.size())
        return std::nullopt;
    const std::uint8_t first = byte_at(bytes, at);
    if ((first & 0x80) == 0) {
        at += 1;
        return first;
    }
    // `at` is below the size here, so the subtraction cannot wrap.
    if (bytes.size() - at < 4)
        return std::nullopt;
    // The marker bit is masked off the first byte: 80 00 01 2C gives 1 * 256 + 44 = 300. A length
    // below 128 written in this long form is accepted too.
    const std::size_t length = (std::size_t{first & 0x7fu} << 24) |
                               (std::size_t{byte_at(bytes, at + 1)} << 16) |
                               (std::size_t{byte_at(bytes, at + 2)} << 8) | byte_at(bytes, at + 3);
    at += 4;
    return length;
}

// The header of the record at the head of `bytes`: what it says, and the bytes the whole record
// takes with its padding (not yet checked against what arrived).
struct Header {
    std::uint8_t version = 0;
    Record record;  // its content cut from `bytes` only once they hold the whole record
    // At most 8 + 65535 + 255 = 65798, which is kMaxRecord.
    std::size_t total = 0;
};

// The header at the head of `bytes`; nothing while its 8 bytes have not all arrived. When the
// whole record has arrived, record.content is its content (else empty).
std::optional<Header> read_header(std::string_view bytes) {
    if (bytes.size() < kHeaderSize)
        return std::nullopt;
    Header header;
    header.version = byte_at(bytes, 0);
    header.record.type = byte_at(bytes, 1);
    header.record.request_id =
        static_cast<std::uint16_t>((byte_at(bytes, 2) << 8) | byte_at(bytes, 3));
    const std::size_t content_length = (std::size_t{byte_at(bytes, 4)} << 8) | byte_at(bytes, 5);
    // Padding counts in the total but not in the content: content 3 and padding 5 make a record of
    // 16 bytes.
    header.total = kHeaderSize + content_length + byte_at(bytes, 6);
    if (bytes.size() >= header.total)
        header.record.content = bytes.substr(kHeaderSize, content_length);
    return header;
}

void write_length(std::string& out, std::size_t length) {
    if (length > kMaxPairLength)
        throw std::length_error("a name or value of 2^31 bytes or more");
    if (length < 0x80) {
        out += static_cast<char>(length);
        return;
    }
    // The check above keeps length >> 24 at 0x7f or less, so the marker bit covers no bit of the
    // length. 300 is written as 80 00 01 2C.
    out += static_cast<char>(0x80 | (length >> 24));
    out += static_cast<char>((length >> 16) & 0xff);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
}

}  // namespace

// The buffer starts uninitialised; only bytes below end_, which received() has counted, are ever
// read.
RecordReader::RecordReader() : buffer_(new char[kBufferSize]) {}

std::span<char> RecordReader::room() {
    if (begin_ == end_) {
        // With nothing held there is nothing to copy: the whole buffer is free again.
        begin_ = end_ = 0;
    } else if (begin_ > kBufferSize - kMaxRecord) {
        // The record begun might not fit behind it: its bytes go to the front.
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Once next() has given nothing, less than a whole record is held, and begin_ is at most
    // kBufferSize - kMaxRecord (65274). So end_ lies before the end of the buffer, and the room
    // left completes even the greatest record.
    DOSSIERXML_INVARIANT(end_ < kBufferSize);
    return {buffer_.get() + end_, kBufferSize - end_};
}

void RecordReader::received(std::size_t count) {
    // Compared with the room left rather than added to end_ first, so a huge count cannot wrap
    // past the check.
    DOSSIERXML_INVARIANT(count <= kBufferSize - end_);
    end_ += count;
}

std::optional<Record> RecordReader::next() {
    const std::string_view held(buffer_.get() + begin_, end_ - begin_);
    const std::optional<Header> header = read_header(held);
    if (!header)
        return std::nullopt;
    // Checked as soon as the 8 header bytes are here: the lengths of a record of another version
    // are not waited for.
    if (header->version != kVersion)
        throw ProtocolError("a record of version " + std::to_string(header->version));
    if (held.size() < header->total)
        return std::nullopt;
    // Only the offset moves. The bytes stay where they are, which keeps the record's content
    // readable until room() reuses the space.
    begin_ += header->total;
    return header->record;
}

std::optional<PlainRequest> plain_request(std::string_view bytes, std::size_t max_params) {
    PlainRequest request;
    // Doubles as the state of the walk: empty until BEGIN_REQUEST has been accepted.
    std::optional<PairDecoder> decoder;
    bool params_ended = false;
    for (std::size_t at = 0;;) {
        const std::string_view rest = bytes.substr(at);
        const std::optional<Header> header = read_header(rest);
        // This also ends the walk when the bytes run out, since an empty rest has no header. Each
        // turn moves `at` by at least 8, so the loop cannot stand still.
        if (!header || header->version != kVersion || rest.size() < header->total)
            return std::nullopt;
        const auto type = static_cast<RecordType>(header->record.type);
        const std::uint16_t id = header->record.request_id;
        const std::string_view content = header->record.content;
        // Moved before the record is judged, so that `at` already counts the closing STDIN record
        // when it becomes the request's length.
        at += header->total;
        if (!decoder) {
            // The first record begins a responder request.
            if (type != RecordType::BeginRequest || id == kManagementId || content.size() != 8 ||
                ((unsigned{byte_at(content, 0)} << 8) | byte_at(content, 1)) != kResponderRole)
                return std::nullopt;
            request.id = id;
            request.keep_connection = (byte_at(content, 2) & kKeepConnection) != 0;
            decoder.emplace(max_params);
            continue;
        }
        if (id != request.id)
            return std::nullopt;
        // ParamsTooLarge derives from ProtocolError, so the one catch covers parameters past the
        // limit as well as malformed ones.
        try {
            if (type == RecordType::Params && !params_ended) {
                if (content.empty()) {
                    request.params = decoder->finish();
                    params_ended = true;
                } else {
                    decoder->add(content);
                }
            } else if (type == RecordType::Stdin && params_ended) {
                // A STDIN record with content is passed over: its bytes count in the length, but
                // the request does not carry them.
                if (content.empty()) {
                    request.length = at;
                    return request;
                }
            } else {
                return std::nullopt;
            }
        } catch (const ProtocolError&) {
            return std::nullopt;
        }
    }
}

std::optional<std::string_view> ParamList::find(std::string_view name) const {
    // Scanned in order of arrival, so with duplicates the earliest pair wins.
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const auto [pair_name, value] = (*this)[i];
        if (pair_name == name)
            return value;
    }
    return std::nullopt;
}

std::pair<std::string_view, std::string_view> ParamList::operator[](std::size_t i) const {
    DOSSIERXML_INVARIANT(i < pairs_.size());
    // Pairs are kept as offsets, not views, because bytes_ changes its memory while the decoder
    // grows it. The views given out here last only as long as the list keeps its bytes.
    const Pair& pair = pairs_[i];
    const std::string_view all = bytes_;
    return {all.substr(pair.name_at, pair.name_size), all.substr(pair.value_at, pair.value_size)};
}

void PairDecoder::add(std::string_view piece) {
    std::string& bytes = list_.bytes_;
    DOSSIERXML_INVARIANT(bytes.size() <= limit_);
    // The invariant above keeps this subtraction from wrapping.
    if (piece.size() > limit_ - bytes.size())
        throw ParamsTooLarge("the parameters pass " + std::to_string(limit_) + " bytes");
    if (bytes.capacity() - bytes.size() < piece.size()) {
        // Grown by doubling, but never past the limit: the limit bounds the memory too. Into a
        // string of its own, since a string's reserve doubles its old room when asked for less,
        // which would pass the limit.
        std::string grown;
        // With a limit of 1000, 600 bytes held and 100 more to come, doubling asks for 1200 and
        // the limit cuts that to 1000. The cut never goes below what is needed, since the check
        // above has already bounded the sum.
        grown.reserve(std::min(limit_, std::max(bytes.size() + piece.size(), 2 * bytes.size())));
        grown.append(bytes);
        bytes.swap(grown);
    }
    bytes.append(piece);

    const std::string_view all = bytes;
    for (;;) {
        // Works on a copy: when the pair is not whole, scanned_ still marks its start and the next
        // add() reads its lengths again.
        std::size_t at = scanned_;
        const auto name_size = read_length(all, at);
        const auto value_size = name_size ? read_length(all, at) : std::nullopt;
        if (!value_size)
            return;
        // What the pair announces must fit in what the limit leaves after its lengths; each
        // length is compared on its own, so that no sum can overflow.
        const std::size_t left = limit_ - at;
        // With a limit of 5 and lengths 1 and 3, `at` is 2 and 3 bytes are left: the name takes 1,
        // the value's 3 exceed the remaining 2, and the pair is refused.
        if (*name_size > left || *value_size > left - *name_size) {
            throw ParamsTooLarge("a parameter announces " + std::to_string(*name_size) + " + " +
                                 std::to_string(*value_size) + " bytes, past the " +
                                 std::to_string(limit_) + " bytes allowed");
        }
        // The sum is now known to be within the limit. The pair is acceptable but its bytes are
        // still on their way.
        if (*name_size + *value_size > all.size() - at)
            return;
        list_.pairs_.push_back({at, *name_size, at + *name_size, *value_size});
        scanned_ = at + *name_size + *value_size;
    }
}

ParamList PairDecoder::finish() {
    // add() consumes every whole pair, so any byte beyond scanned_ belongs to an unfinished one.
    if (scanned_ != list_.bytes_.size())
        throw ProtocolError("the parameters end inside a name-value pair");
    // Together with the emptied list below, this leaves the decoder ready for a new stream under
    // the same limit.
    scanned_ = 0;
    return std::exchange(list_, ParamList());
}

ParamList decode_pairs(std::string_view content) {
    // The limit is the content's own size, so a pair reaching past the end is caught by add() as
    // too large. That is renamed below, because no configured limit was passed; a length cut short
    // comes from finish() as a ProtocolError already.
    PairDecoder decoder(content.size());
    try {
        decoder.add(content);
        return decoder.finish();
    } catch (const ParamsTooLarge&) {
        throw ProtocolError("a name-value pair runs past its record");
    }
}

std::string encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        write_length(out, name.size());
        write_length(out, value.size());
        out += name;
        out += value;
    }
    return out;
}

std::array<char, kHeaderSize> record_header(RecordType type, std::uint16_t request_id,
                                            std::size_t content_length, std::size_t padding) {
    // The length has two bytes in the header: anything greater would silently lose its high bits.
    DOSSIERXML_INVARIANT(content_length <= kMaxContent);
    DOSSIERXML_INVARIANT(padding <= kMaxPadding);
    return {static_cast<char>(kVersion),
            static_cast<char>(type),
            static_cast<char>(request_id >> 8),
            static_cast<char>(request_id & 0xff),
            static_cast<char>(content_length >> 8),
            static_cast<char>(content_length & 0xff),
            static_cast<char>(padding),
            0};
}

std::string build_record(RecordType type, std::uint16_t request_id, std::string_view content) {
    const std::size_t padding = padding_for(content.size());
    const auto header = record_header(type, request_id, content.size(), padding);
    std::string record(header.data(), header.size());
    record += content;
    record.append(padding, '\0');
    return record;
}

std::string end_request_record(std::uint16_t request_id, std::uint32_t app_status,
                               ProtocolStatus status) {
    const char body[8] = {static_cast<char>(app_status >> 24),
                          static_cast<char>((app_status >> 16) & 0xff),
                          static_cast<char>((app_status >> 8) & 0xff),
                          static_cast<char>(app_status & 0xff),
                          static_cast<char>(status),
                          0,
                          0,
                          0};
    return build_record(RecordType::EndRequest, request_id, std::string_view(body, sizeof body));
}

std::string unknown_type_record(std::uint8_t type) {
    const char body[8] = {static_cast<char>(type), 0, 0, 0, 0, 0, 0, 0};
    return build_record(RecordType::UnknownType, kManagementId,
                        std::string_view(body, sizeof body));
}

std::string get_values_result_record(
    const std::vector<std::pair<std::string, std::string>>& values) {
    const std::string content = encode_pairs(values);
    // Checked before build_record, where the same excess would break an invariant instead of
    // giving the caller an exception.
    if (content.size() > kMaxContent)
        throw std::length_error("the values do not fit in one record");
    return build_record(RecordType::GetValuesResult, kManagementId, content);
}

void OutgoingRecords::add_piece(std::string_view piece) {
    // Keeps empty pieces out of the list, such as the padding of a content that is already a
    // multiple of 8.
    if (piece.empty())
        return;
    pieces_.push_back(piece);
    byte_count_ += piece.size();
}

void OutgoingRecords::add_header(const std::array<char, kHeaderSize>& header) {
    // Stored first and viewed second: the piece must point at the kept string, not at the
    // argument, which ends with the call.
    owned_.emplace_back(header.data(), header.size());
    add_piece(owned_.back());
}

void OutgoingRecords::add_record(std::string record) {
    DOSSIERXML_INVARIANT(record.size() >= kHeaderSize);
    owned_.push_back(std::move(record));
    add_piece(owned_.back());
}

void OutgoingRecords::add_stream(RecordType type, std::uint16_t request_id,
                                 std::string_view bytes) {
    // 65529 bytes become a record of 65528 without padding and a record of 1 byte with 7 of
    // padding.
    for (std::size_t at = 0; at < bytes.size(); at += kStreamPiece) {
        const std::string_view content = bytes.substr(at, kStreamPiece);
        const std::size_t padding = padding_for(content.size());
        add_header(record_header(type, request_id, content.size(), padding));
        add_piece(content);
        add_piece(std::string_view(kZeros, padding));
    }
}

void OutgoingRecords::end_stream(RecordType type, std::uint16_t request_id) {
    add_header(record_header(type, request_id, 0, 0));
}

}  // namespace dossierxml::fastcgi
